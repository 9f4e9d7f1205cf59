/*
 * Stateless helpers that fold errors into one, clean and join slash-separated paths purely as
 * text, and end the process with a message on stderr.
 */
#include "velmor/ipc/util.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "velmor/ipc/endpoint.hpp"

namespace velmor::ipc {

Error mergeErr(std::initializer_list<Error> errors) {
  Error acc;
  for (const Error& e : errors) {
    if (!e) continue;
    // The first error is kept unwrapped; Join runs only from the second on.
    acc = acc ? Error::Join(acc, e) : e;
  }
  return acc;
}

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
      // Kept ".." elements can't be popped: "a/../../b" drops "a", keeps one "..", and gives
      // "../b". A rooted path discards the excess, so "/../a" gives "/a".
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

std::string JoinPath(std::string_view first, std::string_view second) {
  // Two empty inputs stay empty, whereas CleanPath alone would give ".".
  if (first.empty()) return second.empty() ? std::string() : CleanPath(second);
  if (second.empty()) return CleanPath(first);
  std::string joined;
  joined.reserve(first.size() + 1 + second.size());
  // A leading slash in `second` doesn't restart the path: "a" and "/b" give "a/b".
  joined.append(first).append("/").append(second);
  return CleanPath(joined);
}

void Panic(std::string_view message) {
  std::string text = "panic: ";
  text.reserve(text.size() + message.size() + 1);
  for (char c : message) {
    text.push_back(c);
    // Indents continuation lines under the "panic: " line.
    if (c == '\n') text.push_back('\t');
  }
  text.push_back('\n');
  // _Exit need not flush stdio buffers, so pending output is written first.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // No clean-up: static destructors could run under threads still in use.
  std::_Exit(2);
}

}  // namespace velmor::ipc
