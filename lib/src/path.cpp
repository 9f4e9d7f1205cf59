#include "path.hpp"

#include <vector>

namespace velmor::ipc {

// Not std::filesystem::path::lexically_normal: it keeps a trailing separator
// ("a/b/.." gives "a/"), leaves "" empty, and may read a leading "//" as a
// root name, which the standard leaves to each library (libstdc++ turns
// "///" into "//"). The socket path must come out the same with every
// standard library, so the rules are spelled out here.
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t backtrack = 0;  // leading ".." elements a relative path keeps
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > backtrack) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++backtrack;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) out.push_back('.');  // not `out = "."`: g++ 12 -O3 warns falsely (-Wrestrict)
  return out;
}

// Not std::filesystem's operator/, which starts over at a second part that
// begins with "/" ("a" / "/b" gives "/b").
std::string JoinPath(std::string_view first, std::string_view second) {
  if (first.empty()) return second.empty() ? std::string() : CleanPath(second);
  if (second.empty()) return CleanPath(first);
  std::string joined;
  joined.reserve(first.size() + 1 + second.size());
  joined.append(first).append("/").append(second);
  return CleanPath(joined);
}

std::string AppendPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace velmor::ipc
