// What the POSIX sources of the platform seam share: the EINTR retry, errno
// texts and descriptor flags. Internal to platform/ and the test support
// library; the rest of the library uses the seam's headers (platform.hpp).
#pragma once

#include <cerrno>
#include <string>

#include "velmor/ipc/error.hpp"

#if !defined(__linux__) && !defined(__APPLE__)
#error "the platform seam supports Linux and macOS"
#endif

namespace velmor::ipc::platform {

// Retries a system call that failed with EINTR (a signal arrived while it
// blocked). Not for close(): Linux releases the descriptor even when close()
// reports EINTR, so a retry could close a number another thread has just been
// given. Not for connect() either; see UnixConn::Connect.
template <typename Call>
auto retryOnEintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto rc = call();
    if (rc != -1 || errno != EINTR) return rc;
  }
}

// strerror's text for `err`, or "errno N" when the system has none.
std::string errnoText(int err);

// Sets FD_CLOEXEC (where a descriptor could not be created with it).
Error setCloseOnExec(int fd);
// Sets or clears O_NONBLOCK.
Error setNonBlocking(int fd, bool on);

}  // namespace velmor::ipc::platform
