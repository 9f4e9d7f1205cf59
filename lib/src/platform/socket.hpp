// Unix-domain sockets: listener, connection, waker, peer credentials, poll.
//
// Internal to the library, part of the platform seam (see platform.hpp).
// Threading: the free functions may be called from any thread; each class
// states its own rules below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fd.hpp"
#include "velmor/ipc/error.hpp"

namespace velmor::ipc::platform {

// "use of closed network connection": an operation on a connection or
// listener that this process has closed (or interrupted) itself. Returned
// errors wrap it, so `error.Is(ErrClosedConn())` recognises them.
const Error& ErrClosedConn();

// Whether `err` is a read or write failure because the peer reset the
// connection (ECONNRESET), as happens when a process dies with unread data.
bool IsConnectionReset(const Error& err) noexcept;

// Whether `err` only says that the peer has gone: a reset connection, or a
// write to a socket whose other end is closed (EPIPE).
bool IsPeerGone(const Error& err) noexcept;

// ---------------------------------------------------------------------------
// Waker: wakes a thread blocked in UnixConn::Poll from another thread.
//
// An eventfd on Linux, a non-blocking pipe on macOS. notify() may be called
// from any thread at any time and never blocks; notifications before a Poll
// are not lost (they stay pending until drain()). Movable, not copyable.
class Waker {
 public:
  static std::expected<Waker, Error> create();
  // No descriptor: Notify does nothing, and pollers must not rely on it.
  Waker() noexcept = default;
  bool valid() const noexcept { return readFd_.valid(); }
  Waker(Waker&&) noexcept = default;
  Waker& operator=(Waker&&) noexcept = default;

  void notify() const noexcept;
  // Clears pending notifications.
  void drain() const noexcept;
  int fd() const noexcept { return readFd_.get(); }

 private:
  Waker(Fd readFd, Fd writeFd) noexcept : readFd_(std::move(readFd)), writeFd_(std::move(writeFd)) {}
  Fd readFd_;
  Fd writeFd_;  // empty with an eventfd, which is both ends
};

// A piece of a gathered write.
struct IoSlice {
  const char* data = nullptr;
  std::size_t size = 0;
};

// ---------------------------------------------------------------------------
// UnixConn: a connected Unix-domain stream socket.
//
// Threading: one reader and one writer may run at the same time (say, the
// reading task and a writer holding the write lock); close() may be called
// from any thread at any time, also while they are blocked. WriteAll is not
// atomic with respect to another concurrent WriteAll: serialise writers.
// Destroy it only once no thread uses it; the destructor releases the
// descriptor number, which is why close() does not.
//
// Movable (the state lives on the heap); a moved-from UnixConn behaves as a
// closed one. Do not move it while another thread uses it.
class UnixConn {
 public:
  // Takes over a connected stream socket, as returned by
  // UnixListener::Accept (which prepares it: close-on-exec, blocking, no
  // SIGPIPE).
  explicit UnixConn(Fd fd);
  UnixConn(UnixConn&&) noexcept;
  UnixConn& operator=(UnixConn&&) noexcept;
  ~UnixConn();

  // Connects to the listener at `path` (used by test children and tools).
  static std::expected<UnixConn, Error> connect(const std::string& path);

  // Reads up to `capacity` bytes. 0 means the peer ended the stream. Once
  // close() was called (before or during the read) the result is an error
  // wrapping ErrClosedConn(), never a plain end of stream.
  std::expected<std::size_t, Error> read(char* buffer, std::size_t capacity);

  // Writes all of `data`, looping over partial writes. A peer that is gone
  // gives an error ("write: Broken pipe"); SIGPIPE is never raised. After
  // close() it fails with an error wrapping ErrClosedConn().
  Error writeAll(std::string_view data);

  // Reads what is there without waiting. `bytes` 0 with `wouldBlock` false
  // is the end of the stream; errors as for Read.
  struct ReadResult {
    std::size_t bytes = 0;
    bool wouldBlock = false;
  };
  std::expected<ReadResult, Error> tryRead(char* buffer, std::size_t capacity);

  // Writes as much of the gathered `slices` as the socket takes now, without
  // waiting; returns the number of bytes written (0 when it is full). A peer
  // that is gone gives an error ("write: Broken pipe"), never SIGPIPE.
  std::expected<std::size_t, Error> tryWrite(const IoSlice* slices, std::size_t count);

  // Waits until the socket is readable (forRead) or writable (!forRead), the
  // waker is notified, or the deadline passes (none: no limit). A closed or
  // failed socket counts as ready, so the next read or write reports it.
  enum class PollResult { kReady, kWoken, kTimeout };
  PollResult poll(bool forRead, const Waker* waker, std::optional<std::chrono::steady_clock::time_point> deadline);

  // Marks the connection closed and shuts the socket down in both
  // directions, which wakes a Read or WriteAll blocked in another thread.
  // Idempotent; the descriptor itself stays allocated until destruction so
  // its number cannot be reused under a blocked thread.
  void close() noexcept;
  bool closed() const noexcept;

  // The descriptor, for tests and diagnostics; -1 when moved from.
  int fd() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What is at `path` when something is there that is not a socket, as
// "a regular file", "a directory", "a FIFO", "a device" or "a file of
// another type" (links followed, as connect follows them); empty when it is
// a socket or cannot be examined. For telling why a connect was refused,
// which the system reports as for a socket nobody accepts on.
std::string NonSocketKind(const std::string& path);

// Two connected sockets (socketpair), both prepared like accepted ones.
std::expected<std::pair<UnixConn, UnixConn>, Error> SocketPair();

// ---------------------------------------------------------------------------
// UnixListener: a listening Unix-domain stream socket at a file-system path.
//
// Threading and shutdown: accept() runs on one thread (the accepting task).
// interrupt() and close() may be called from any thread, also while accept()
// blocks:
//   - interrupt() wakes a blocked accept() and makes this and every later
//     accept() fail; it only sets a flag and writes to a wake-up pipe, so it
//     is cheap and never blocks.
//   - close() first interrupts, then waits until no accept() is running, and
//     only then closes the descriptors and removes the socket file. So the
//     owner may simply call close() while the accepting task still waits
//     (that task's accept() returns an error), or, equivalently, call
//     interrupt(), join the accepting thread, then close(). No descriptor is
//     ever closed under a thread that still polls it. close() must not be
//     called from inside accept() (it would wait for itself).
// The destructor calls close(); destroy it only after the accepting thread
// has been joined (or never started). Movable; do not move it while in use.
class UnixListener {
 public:
  // Binds a socket at `path` and listens. The path must fit the platform's
  // socket address (sizeof(sockaddr_un::sun_path) - 1 bytes: 103 on macOS,
  // 107 on Linux); a longer one is an error, never truncated. The socket
  // file is made owner-only (0600) before listen(), so no other user can
  // connect at any moment. A file already at `path` makes bind fail; the
  // caller removes stale files first.
  static std::expected<UnixListener, Error> listen(const std::string& path);

  UnixListener(UnixListener&&) noexcept;
  UnixListener& operator=(UnixListener&&) noexcept;
  ~UnixListener();

  // Waits for a connection from a process of this process's effective user
  // and returns it (close-on-exec, blocking, no SIGPIPE). A connection from
  // another user is closed and waiting goes on. Fails once interrupt() or
  // close() was called (error wrapping ErrClosedConn()) or when accept()
  // itself fails (say, out of descriptors).
  std::expected<Fd, Error> accept();

  void interrupt() noexcept;
  void close() noexcept;

  const std::string& path() const noexcept;

  // Test hook: makes accept() expect peers of user `uid` instead of the
  // effective user id, so a test can watch its own connections be refused.
  // Safe to call while accept() runs.
  void setPeerCheckForTesting(std::uint32_t uid) noexcept;

 private:
  struct State;
  explicit UnixListener(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// Test hook: called with the path right after UnixListener::Listen has
// bound its socket, before it changes the file's mode.
void SetAfterBindHookForTesting(void (*hook)(const std::string& path)) noexcept;

}  // namespace velmor::ipc::platform
