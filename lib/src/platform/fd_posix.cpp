// Owned descriptors, pipes and errno texts (POSIX; Linux and macOS).
//
// The systems differ here in creating descriptors close-on-exec atomically
// (Linux flags vs. fcntl afterwards on macOS).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fd.hpp"
#include "platform/posix_util.hpp"

namespace velmor::ipc::platform {

namespace {

// strerror_r comes in two shapes: GNU (returns the text) on glibc with
// _GNU_SOURCE, which g++ and clang++ define; XSI (returns 0 and fills the
// buffer) on macOS. Overloading on the return type accepts either.
[[maybe_unused]] const char* strerrorText(int rc, const char* buffer) { return rc == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* strerrorText(const char* text, const char*) { return text; }

}  // namespace

std::string errnoText(int err) {
  char buffer[256] = {};
  const char* text = strerrorText(::strerror_r(err, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "errno " + std::to_string(err);
  return text;
}

[[maybe_unused]] Error setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags == -1 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) return PosixError("fcntl FD_CLOEXEC", errno);
  return {};
}

Error setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) return PosixError("fcntl O_NONBLOCK", errno);
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) == -1) return PosixError("fcntl O_NONBLOCK", errno);
  return {};
}

Error PosixError(std::string_view context, int err) {
  std::string message(context);
  message += ": ";
  message += errnoText(err);
  return Error::FromErrno(std::move(message), err);
}

void Fd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  // Deliberately not retried on EINTR (see retryOnEintr). On macOS the state
  // after EINTR is unspecified; leaking a descriptor is the safer mistake.
  if (old >= 0 && old != fd) (void)::close(old);
}

std::expected<std::pair<Fd, Fd>, Error> Pipe() {
  int fds[2] = {-1, -1};
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) == -1) return std::unexpected(PosixError("pipe", errno));
  return std::pair{Fd(fds[0]), Fd(fds[1])};
#else
  if (::pipe(fds) == -1) return std::unexpected(PosixError("pipe", errno));
  std::pair<Fd, Fd> ends{Fd(fds[0]), Fd(fds[1])};
  if (Error err = setCloseOnExec(ends.first.get())) return std::unexpected(err);
  if (Error err = setCloseOnExec(ends.second.get())) return std::unexpected(err);
  return ends;
#endif
}

std::expected<Fd, Error> CreateFile(const std::string& path) {
  const int fd = retryOnEintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
  if (fd == -1) return std::unexpected(PosixError("open " + path, errno));
  return Fd(fd);
}

Error WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = retryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n == -1) return PosixError("write", errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace velmor::ipc::platform
