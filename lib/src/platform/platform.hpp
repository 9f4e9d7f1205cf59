// The platform seam: every POSIX process, signal and socket call of the
// library goes through here.
//
// Internal to the library. This header uses standard C++ types only; the
// system headers, and every difference between Linux and macOS (close-on-exec
// at creation, SIGPIPE suppression, peer credentials, descriptor inheritance
// on spawn, signal numbering), stay inside platform_posix.cpp.
//
// Every descriptor created here is close-on-exec, so a child started by
// anyone in this process inherits neither a listener nor a connection.
//
// Threading: the free functions may be called from any thread. Each class
// states its own rules below. Errors are `Error` values; nothing throws
// except std::bad_alloc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/ipc/error.hpp"

namespace velmor::ipc::platform {

// An error for a failed system call: message = context + ": " + the text of
// `err` (strerror), errnoValue() = err.
Error PosixError(std::string_view context, int err);

// "use of closed network connection": an operation on a connection or
// listener that this process has closed (or interrupted) itself. Returned
// errors wrap it, so `error.Is(ErrClosedConn())` recognises them.
const Error& ErrClosedConn();

// "os: process already finished": a signal to a child whose end has been
// collected. Returned as is by ChildProcess::Signal.
const Error& ErrProcessDone();

// Whether `err` is a read or write failure because the peer reset the
// connection (ECONNRESET), as happens when a process dies with unread data.
bool IsConnectionReset(const Error& err) noexcept;

// Whether `err` only says that the peer has gone: a reset connection, or a
// write to a socket whose other end is closed (EPIPE).
bool IsPeerGone(const Error& err) noexcept;

// The number of CPUs this process may run on (its affinity mask where the
// system has one), at least 1.
unsigned UsableCpuCount() noexcept;

// Signal numbers the library sends, so callers need no system header.
extern const int kSigInt;
extern const int kSigKill;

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

// Reads `fd` until end of stream (retrying interrupted reads).
std::expected<std::string, Error> ReadAll(const Fd& fd);

// ---------------------------------------------------------------------------
// Waker: wakes a thread blocked in UnixConn::Poll from another thread.
//
// An eventfd on Linux, a non-blocking pipe on macOS. Notify() may be called
// from any thread at any time and never blocks; notifications before a Poll
// are not lost (they stay pending until Drain()). Movable, not copyable.
class Waker {
 public:
  static std::expected<Waker, Error> Create();
  // No descriptor: Notify does nothing, and pollers must not rely on it.
  Waker() noexcept = default;
  bool valid() const noexcept { return readFd_.valid(); }
  Waker(Waker&&) noexcept = default;
  Waker& operator=(Waker&&) noexcept = default;

  void Notify() const noexcept;
  // Clears pending notifications.
  void Drain() const noexcept;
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
// reading task and a writer holding the write lock); Close() may be called
// from any thread at any time, also while they are blocked. WriteAll is not
// atomic with respect to another concurrent WriteAll: serialise writers.
// Destroy it only once no thread uses it; the destructor releases the
// descriptor number, which is why Close() does not.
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
  static std::expected<UnixConn, Error> Connect(const std::string& path);

  // Reads up to `capacity` bytes. 0 means the peer ended the stream. Once
  // Close() was called (before or during the read) the result is an error
  // wrapping ErrClosedConn(), never a plain end of stream.
  std::expected<std::size_t, Error> Read(char* buffer, std::size_t capacity);

  // Writes all of `data`, looping over partial writes. A peer that is gone
  // gives an error ("write: Broken pipe"); SIGPIPE is never raised. After
  // Close() it fails with an error wrapping ErrClosedConn().
  Error WriteAll(std::string_view data);

  // Reads what is there without waiting. `bytes` 0 with `wouldBlock` false
  // is the end of the stream; errors as for Read.
  struct ReadResult {
    std::size_t bytes = 0;
    bool wouldBlock = false;
  };
  std::expected<ReadResult, Error> TryRead(char* buffer, std::size_t capacity);

  // Writes as much of the gathered `slices` as the socket takes now, without
  // waiting; returns the number of bytes written (0 when it is full). A peer
  // that is gone gives an error ("write: Broken pipe"), never SIGPIPE.
  std::expected<std::size_t, Error> TryWrite(const IoSlice* slices, std::size_t count);

  // Waits until the socket is readable (forRead) or writable (!forRead), the
  // waker is notified, or the deadline passes (none: no limit). A closed or
  // failed socket counts as ready, so the next read or write reports it.
  enum class PollResult { kReady, kWoken, kTimeout };
  PollResult Poll(bool forRead, const Waker* waker, std::optional<std::chrono::steady_clock::time_point> deadline);

  // Marks the connection closed and shuts the socket down in both
  // directions, which wakes a Read or WriteAll blocked in another thread.
  // Idempotent; the descriptor itself stays allocated until destruction so
  // its number cannot be reused under a blocked thread.
  void Close() noexcept;
  bool closed() const noexcept;

  // The descriptor, for tests and diagnostics; -1 when moved from.
  int fd() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Two connected sockets (socketpair), both prepared like accepted ones.
std::expected<std::pair<UnixConn, UnixConn>, Error> SocketPair();

// ---------------------------------------------------------------------------
// UnixListener: a listening Unix-domain stream socket at a file-system path.
//
// Threading and shutdown: Accept() runs on one thread (the accepting task).
// Interrupt() and Close() may be called from any thread, also while Accept()
// blocks:
//   - Interrupt() wakes a blocked Accept() and makes this and every later
//     Accept() fail; it only sets a flag and writes to a wake-up pipe, so it
//     is cheap and never blocks.
//   - Close() first interrupts, then waits until no Accept() is running, and
//     only then closes the descriptors and removes the socket file. So the
//     owner may simply call Close() while the accepting task still waits
//     (that task's Accept() returns an error), or, equivalently, call
//     Interrupt(), join the accepting thread, then Close(). No descriptor is
//     ever closed under a thread that still polls it. Close() must not be
//     called from inside Accept() (it would wait for itself).
// The destructor calls Close(); destroy it only after the accepting thread
// has been joined (or never started). Movable; do not move it while in use.
class UnixListener {
 public:
  // Binds a socket at `path` and listens. The path must fit the platform's
  // socket address (sizeof(sockaddr_un::sun_path) - 1 bytes: 103 on macOS,
  // 107 on Linux); a longer one is an error, never truncated. The socket
  // file is made owner-only (0600) before listen(), so no other user can
  // connect at any moment. A file already at `path` makes bind fail; the
  // caller removes stale files first.
  static std::expected<UnixListener, Error> Listen(const std::string& path);

  UnixListener(UnixListener&&) noexcept;
  UnixListener& operator=(UnixListener&&) noexcept;
  ~UnixListener();

  // Waits for a connection from a process of this process's effective user
  // and returns it (close-on-exec, blocking, no SIGPIPE). A connection from
  // another user is closed and waiting goes on. Fails once Interrupt() or
  // Close() was called (error wrapping ErrClosedConn()) or when accept()
  // itself fails (say, out of descriptors).
  std::expected<Fd, Error> Accept();

  void Interrupt() noexcept;
  void Close() noexcept;

  const std::string& path() const noexcept;

  // Test hook: makes Accept() expect peers of user `uid` instead of the
  // effective user id, so a test can watch its own connections be refused.
  // Safe to call while Accept() runs.
  void SetPeerCheckForTesting(std::uint32_t uid) noexcept;

 private:
  struct State;
  explicit UnixListener(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Child processes.

struct SpawnOptions {
  // As the caller named it: without '/', searched in PATH (see LookPath);
  // with '/', used as is (relative to `workingDir` when that is set).
  std::string program;
  // The full argument vector including argv[0]; empty means {program}.
  std::vector<std::string> args;
  // Descriptors in this process that become the child's standard output and
  // error; a negative value means the null device. Standard input is always
  // the null device.
  int stdoutFd = 1;
  int stderrFd = 2;
  // "NAME=value" entries; nullopt inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  // Applied in order on top of `env` (or the inherited environment):
  // "NAME=value" replaces every entry of NAME, "NAME" alone removes them.
  std::vector<std::string> envOverrides;
  // The child's working directory; empty inherits this process's.
  std::string workingDir;
};

// Finds `program` the way Spawn does: a name without '/' is searched in the
// directories of PATH (an empty entry is the current directory; an unset
// PATH searches /usr/bin and /bin) for an executable regular file, giving
// `exec: "NAME": executable file not found in $PATH` when there is none. A
// name with '/' is returned as is if it is an executable regular file, else
// `exec: "NAME": ` + the reason (say, "No such file or directory").
std::expected<std::string, Error> LookPath(const std::string& program);

// A started child. Shared between the thread that waits for it and the
// threads that signal it.
//
// Threading: Signal() from any thread at any time; Wait() exactly once, from
// one thread (the waiter). Signal() never reaches a process that merely
// reuses the pid: Wait() marks the child ended, under the lock Signal()
// holds while it sends, while the child is still an unreaped zombie, and
// reaps it only afterwards.
//
// Destroying a ChildProcess that was never waited for neither signals nor
// reaps the child (it stays a zombie once it ends); owners wait for it.
class ChildProcess {
 public:
  // Starts the child with posix_spawn. It inherits only descriptors 0, 1 and
  // 2, gets an empty signal mask and default handling of SIGINT and SIGPIPE
  // (a parent that ignores them does not pass that on). Errors: LookPath's,
  // or "spawn PATH: " + the reason.
  static std::expected<std::shared_ptr<ChildProcess>, Error> Spawn(const SpawnOptions& options);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const noexcept { return pid_; }

  // Sends `sig` (0 only checks). Fails with ErrProcessDone() once Wait() has
  // seen the child end, sending nothing.
  Error Signal(int sig);

  // Blocks until the child ends, then reaps it and returns how it ended.
  // A second call fails without waiting.
  std::expected<WaitStatus, Error> Wait();

 private:
  explicit ChildProcess(int pid) noexcept : pid_(pid) {}

  const int pid_;
  std::mutex mu_;
  bool ended_ = false;  // guarded by mu_; set before the child is reaped
  std::atomic<bool> waitCalled_{false};
};

// "exit status N"; or "signal: " + SignalDescription(sig), plus
// " (core dumped)" when the child dumped core.
std::string WaitStatusText(const WaitStatus& status);

// A signal's description by its identity (SIGUSR1 is "user defined signal
// 1" on Linux and macOS alike); "signal N" for one outside the known set.
std::string SignalDescription(int sig);

// ---------------------------------------------------------------------------
// Process environment.

int ProcessId();
// The variable's value (possibly empty), or nullopt when unset. Not safe
// against a concurrent setenv/putenv elsewhere in the process.
std::optional<std::string> GetEnv(const char* name);
std::expected<std::string, Error> CurrentDirectory();
// Removes the file (not a directory) at `path`; failure is ignored.
void RemoveFile(const std::string& path);
// Whether users other than this one may remove or rename entries of the
// directory `dir`: it is writable by its group or by others and has no
// sticky bit. False when it cannot be examined (its own errors show later).
bool OthersCanReplaceEntries(const std::string& dir);
// Creates `path` as a directory only this user may enter (0700); fails if
// anything is there already, or if what was made is not such a directory.
Error MakePrivateDirectory(const std::string& path);
// Removes the empty directory at `path`; failure is ignored.
void RemoveDirectory(const std::string& path);
// Test hook: called with the path right after UnixListener::Listen has
// bound its socket, before it changes the file's mode.
void SetAfterBindHookForTesting(void (*hook)(const std::string& path)) noexcept;
// 64 random bits from the system's entropy source.
std::uint64_t RandomSeed();
// The descriptors open in this process, ascending (for tests).
std::vector<int> OpenDescriptors();

}  // namespace velmor::ipc::platform
