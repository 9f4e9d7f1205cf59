/*
 * Reads and writes whole files through C stdio, turning a failure into a text that names the
 * action, the path and the system's reason.
 */
#include "files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace velmor::cli {
namespace {

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string failure(const std::string& what, const std::string& path, int err) {
  return "cannot " + what + " " + path + ": " + std::strerror(err);
}

}  // namespace

std::expected<std::string, std::string> ReadWholeFile(const std::string& path) {
  std::unique_ptr<std::FILE, CloseFile> owned;
  // Standard input stays outside `owned`, so returning does not close it.
  std::FILE* f = stdin;
  if (path != "-") {
    owned.reset(std::fopen(path.c_str(), "rb"));
    if (!owned) return std::unexpected(failure("read", path, errno));
    f = owned.get();
  }
  std::string contents;
  char buffer[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    contents.append(buffer, n);
    // A short read means end of file or an error; ferror after the loop tells which.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(f)) return std::unexpected(failure("read", path, errno));
  return contents;
}

std::expected<void, std::string> WriteWholeFile(const std::string& path, std::span<const unsigned char> bytes) {
  // "wb" empties an existing file here, before any byte is written. The deleter closes the file on
  // the early return below; release() later hands it to the explicit fclose, so it is not closed
  // twice.
  std::unique_ptr<std::FILE, CloseFile> f(std::fopen(path.c_str(), "wb"));
  if (!f) return std::unexpected(failure("write", path, errno));
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
    return std::unexpected(failure("write", path, errno));
  }
  // fclose flushes; a full disk may only show there.
  if (std::fclose(f.release()) != 0) return std::unexpected(failure("write", path, errno));
  return {};
}

}  // namespace velmor::cli
