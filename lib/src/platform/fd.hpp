// Owned descriptors and the error of a failed system call: what the socket
// and process parts of the platform seam (platform.hpp) share.
//
// Internal to the library; standard C++ types only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/ipc/error.hpp"

namespace velmor::ipc::platform {

// An error for a failed system call: message = context + ": " + the text of
// `err` (strerror), errnoValue() = err.
Error PosixError(std::string_view context, int err);

// ---------------------------------------------------------------------------
// Fd: an owned file descriptor. Move-only; the empty state holds -1 (default
// constructed, moved from, or released). Closing ignores errors and never
// retries (see reset()). Not synchronised: one owner at a time.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership without closing; the Fd becomes empty.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// A pipe: {read end, write end}, both close-on-exec and blocking.
std::expected<std::pair<Fd, Fd>, Error> Pipe();

// A file made empty for writing, close-on-exec and blocking; one it creates
// is for its owner only (mode 0600: it may hold what a private socket
// carried), one that exists keeps its mode. Fails with "open PATH:
// <strerror>".
std::expected<Fd, Error> CreateFile(const std::string& path);
// Writes the whole of `data` to the blocking descriptor `fd`, going on after
// short writes and signals. Fails with "write: <strerror>".
Error WriteFully(int fd, std::string_view data);

}  // namespace velmor::ipc::platform
