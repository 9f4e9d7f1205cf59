// Descriptor helpers for tests and benchmarks (POSIX; Linux and macOS).
#include "support/descriptors.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/posix_util.hpp"

namespace velmor::ipc::platform {

// Drains a descriptor to end of stream and lists the process's open descriptors. A read error
// discards the bytes gathered so far and returns only the error.
std::expected<std::string, Error> ReadAll(const Fd& fd) {
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return std::unexpected(PosixError("read", errno));
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<int> OpenDescriptors() {
#if defined(__linux__)
  const char* dirPath = "/proc/self/fd";
#else
  const char* dirPath = "/dev/fd";
#endif
  std::vector<int> fds;
  DIR* dir = ::opendir(dirPath);
  // An unreadable directory gives an empty list, not an error.
  if (dir == nullptr) return fds;
  // The listing itself holds a descriptor, which would otherwise show up in its own result.
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    // Skips "." and "..", which atoi would turn into descriptor 0.
    if (name[0] < '0' || name[0] > '9') continue;
    int fd = std::atoi(name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace velmor::ipc::platform
