// POSIX implementation of the platform seam (Linux and macOS).
//
// The two systems differ here in: creating descriptors close-on-exec
// atomically (Linux flags vs. fcntl afterwards on macOS), suppressing SIGPIPE
// (MSG_NOSIGNAL per send vs. SO_NOSIGPIPE per socket), reading the peer's
// user id (SO_PEERCRED vs. getpeereid), O_NONBLOCK inheritance on accept
// (Linux does not pass it on, macOS does), limiting a spawned child to
// descriptors 0-2 (a closefrom file action vs. POSIX_SPAWN_CLOEXEC_DEFAULT)
// and signal numbering (handled by naming signals, never numbering them).
#include "platform/platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/uio.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/eventfd.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <type_traits>

#if defined(__APPLE__)
#include <crt_externs.h>  // _NSGetEnviron: `environ` is not visible to dylibs on macOS
#elif !defined(__linux__)
#error "platform_posix.cpp supports Linux and macOS"
#endif

#if defined(__linux__)
extern char** environ;
#endif

namespace velmor::ipc::platform {

static_assert(std::is_same_v<uid_t, std::uint32_t>, "peer check hook assumes 32-bit unsigned user ids");

const int kSigInt = SIGINT;
const int kSigKill = SIGKILL;

namespace {

// See SetAfterBindHookForTesting.
std::atomic<void (*)(const std::string&)> afterBindHook{nullptr};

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

// strerror_r comes in two shapes: GNU (returns the text) on glibc with
// _GNU_SOURCE, which g++ and clang++ define; XSI (returns 0 and fills the
// buffer) on macOS. Overloading on the return type accepts either.
[[maybe_unused]] const char* strerrorText(int rc, const char* buffer) { return rc == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* strerrorText(const char* text, const char*) { return text; }

std::string errnoText(int err) {
  char buffer[256] = {};
  const char* text = strerrorText(::strerror_r(err, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "errno " + std::to_string(err);
  return text;
}

// Single reads and writes stay below INT_MAX bytes: macOS rejects larger
// counts with EINVAL, and Linux transfers at most about 2 GiB anyway.
constexpr std::size_t kMaxIoChunk = std::size_t{1} << 30;

#if defined(__linux__)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on every socket instead
#endif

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

// Makes a freshly obtained socket ready for UnixConn: close-on-exec,
// blocking, and (macOS) no SIGPIPE on writes to a vanished peer. On Linux the
// descriptor already is close-on-exec and blocking (SOCK_CLOEXEC / accept4
// without SOCK_NONBLOCK), and sends carry MSG_NOSIGNAL.
Error prepareConnSocket([[maybe_unused]] int fd) {
#if defined(__APPLE__)
  if (Error err = setCloseOnExec(fd)) return err;
  // An accepted socket inherits O_NONBLOCK from the (non-blocking) listener.
  if (Error err = setNonBlocking(fd, false)) return err;
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == -1) {
    return PosixError("setsockopt SO_NOSIGPIPE", errno);
  }
#endif
  return {};
}

// A new close-on-exec AF_UNIX stream socket.
std::expected<Fd, Error> newStreamSocket(bool nonBlocking) {
#if defined(__linux__)
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd == -1) return std::unexpected(PosixError("socket", errno));
  return Fd(fd);
#else
  // macOS has no SOCK_CLOEXEC. Our own spawns use POSIX_SPAWN_CLOEXEC_DEFAULT,
  // so the short window before fcntl cannot leak this descriptor to them.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return std::unexpected(PosixError("socket", errno));
  if (Error err = setCloseOnExec(fd.get())) return std::unexpected(err);
  if (nonBlocking) {
    if (Error err = setNonBlocking(fd.get(), true)) return std::unexpected(err);
  }
  return fd;
#endif
}

struct SocketAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

// The address for `path`, refusing (never truncating) a path that does not
// fit sun_path together with its terminating zero byte.
std::expected<SocketAddress, Error> socketAddress(const std::string& op, const std::string& path) {
  SocketAddress a;
  constexpr std::size_t kMaxPath = sizeof(a.addr.sun_path) - 1;
  if (path.empty()) return std::unexpected(Error::FromErrno(op + ": empty socket path", EINVAL));
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(Error::FromErrno(op + ": socket path contains a NUL byte", EINVAL));
  }
  if (path.size() > kMaxPath) {
    return std::unexpected(Error::FromErrno(op + " " + path + ": socket path too long (" + std::to_string(path.size()) +
                                                " bytes, the limit is " + std::to_string(kMaxPath) + ")",
                                            ENAMETOOLONG));
  }
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
#if defined(__APPLE__)
  a.addr.sun_len = static_cast<decltype(a.addr.sun_len)>(a.length);
#endif
  return a;
}

Error closedError(std::string_view op) { return Error::Wrap(std::string(op) + ": ", ErrClosedConn()); }

// The effective user id of the process at the other end of `fd`, as recorded
// when it connected.
std::optional<std::uint32_t> peerUid(int fd) {
#if defined(__linux__)
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == -1 || length != sizeof cred) return std::nullopt;
  return cred.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) == -1) return std::nullopt;
  return uid;
#endif
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// 0 when `path` is a regular file this process may execute, else the errno
// that explains why not.
int executableError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == -1) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  // AT_EACCESS: judge by the effective ids, the ones exec uses.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == -1) return errno;
  return 0;
}

Error lookupError(const std::string& program, int err) {
  return Error::FromErrno("exec: \"" + program + "\": " + errnoText(err), err);
}

char** currentEnviron() {
#if defined(__APPLE__)
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

// Owners of the posix_spawn attribute and file-action objects.
struct SpawnAttr {
  posix_spawnattr_t attr;
  int rc = ::posix_spawnattr_init(&attr);
  ~SpawnAttr() {
    if (rc == 0) ::posix_spawnattr_destroy(&attr);
  }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  int rc = ::posix_spawn_file_actions_init(&actions);
  ~FileActions() {
    if (rc == 0) ::posix_spawn_file_actions_destroy(&actions);
  }
};

Error spawnSetupError(const char* what, int rc) { return PosixError(std::string("spawn: ") + what, rc); }

// Makes descriptor `target` of the child a copy of our `source`, or the null
// device when `source` is negative.
int addStreamAction(posix_spawn_file_actions_t* actions, int source, int target, int nullMode) {
  if (source < 0) return ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", nullMode, 0);
  if (source == target) {
#if defined(__APPLE__)
    // With POSIX_SPAWN_CLOEXEC_DEFAULT only named descriptors survive;
    // inherit_np names it and also clears FD_CLOEXEC. (dup2 onto itself
    // would keep a close-on-exec flag.)
    return ::posix_spawn_file_actions_addinherit_np(actions, source);
#else
    // glibc (2.29+) clears FD_CLOEXEC for a dup2 onto the same number.
    return ::posix_spawn_file_actions_adddup2(actions, source, target);
#endif
  }
  return ::posix_spawn_file_actions_adddup2(actions, source, target);
}

}  // namespace

// ---------------------------------------------------------------------------

Error PosixError(std::string_view context, int err) {
  std::string message(context);
  message += ": ";
  message += errnoText(err);
  return Error::FromErrno(std::move(message), err);
}

const Error& ErrClosedConn() {
  static const Error kErr = Error::New("use of closed network connection");
  return kErr;
}

bool IsConnectionReset(const Error& err) noexcept { return err.errnoValue() == ECONNRESET; }

bool IsPeerGone(const Error& err) noexcept {
  const int e = err.errnoValue();
  return e == ECONNRESET || e == EPIPE;
}

unsigned UsableCpuCount() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

const Error& ErrProcessDone() {
  static const Error kErr = Error::New("os: process already finished");
  return kErr;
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

// ---------------------------------------------------------------------------
// Waker

std::expected<Waker, Error> Waker::Create() {
#if defined(__linux__)
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd == -1) return std::unexpected(PosixError("eventfd", errno));
  return Waker(Fd(fd), Fd());
#else
  int fds[2];
  if (::pipe(fds) == -1) return std::unexpected(PosixError("pipe", errno));
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  for (int fd : fds) {
    if (Error err = setCloseOnExec(fd)) return std::unexpected(err);
    if (Error err = setNonBlocking(fd, true)) return std::unexpected(err);
  }
  return Waker(std::move(readEnd), std::move(writeEnd));
#endif
}

void Waker::Notify() const noexcept {
  if (!readFd_.valid()) return;
#if defined(__linux__)
  const std::uint64_t one = 1;
  (void)!::write(readFd_.get(), &one, sizeof one);
#else
  const char byte = 1;
  (void)!::write(writeFd_.get(), &byte, 1);  // a full pipe is already a pending wake-up
#endif
}

void Waker::Drain() const noexcept {
  if (!readFd_.valid()) return;
  char buffer[64];
  while (::read(readFd_.get(), buffer, sizeof buffer) > 0) {}
}

// ---------------------------------------------------------------------------
// UnixConn

struct UnixConn::State {
  explicit State(Fd f) : fd(std::move(f)) {}
  Fd fd;  // released only by the destructor, never by Close()
  // Set once by Close(). Read without a lock: a reader only needs to see it
  // after its own blocking call returns, and shutdown() (issued after the
  // store) is what makes that call return.
  std::atomic<bool> closed{false};
};

UnixConn::UnixConn(Fd fd) : state_(std::make_unique<State>(std::move(fd))) {}
UnixConn::UnixConn(UnixConn&&) noexcept = default;
UnixConn& UnixConn::operator=(UnixConn&&) noexcept = default;
UnixConn::~UnixConn() = default;

std::expected<UnixConn, Error> UnixConn::Connect(const std::string& path) {
  auto address = socketAddress("connect", path);
  if (!address) return std::unexpected(address.error());
  auto fd = newStreamSocket(false);
  if (!fd) return std::unexpected(fd.error());
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address->addr), address->length) == -1) {
    int err = errno;
    if (err != EINTR) return std::unexpected(PosixError("connect " + path, err));
    // An interrupted connect() goes on in the kernel; calling it again would
    // fail with EALREADY. Wait for it to finish and read its outcome instead.
    pollfd p{fd->get(), POLLOUT, 0};
    if (retryOnEintr([&] { return ::poll(&p, 1, -1); }) == -1) {
      return std::unexpected(PosixError("connect " + path, errno));
    }
    int soError = 0;
    socklen_t length = sizeof soError;
    if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &soError, &length) == -1) soError = errno;
    if (soError != 0) return std::unexpected(PosixError("connect " + path, soError));
  }
  if (Error err = prepareConnSocket(fd->get())) return std::unexpected(err);
  return UnixConn(std::move(*fd));
}

std::expected<std::size_t, Error> UnixConn::Read(char* buffer, std::size_t capacity) {
  if (!state_ || state_->closed.load(std::memory_order_acquire)) return std::unexpected(closedError("read"));
  std::size_t chunk = std::min(capacity, kMaxIoChunk);
  ssize_t n = retryOnEintr([&] { return ::read(state_->fd.get(), buffer, chunk); });
  int err = errno;
  // Our own Close() ends a blocked read with 0 bytes (or an error); report it
  // as the closed connection it is, not as the peer's end of stream.
  if (n <= 0 && state_->closed.load(std::memory_order_acquire)) return std::unexpected(closedError("read"));
  if (n < 0) return std::unexpected(PosixError("read", err));
  return static_cast<std::size_t>(n);
}

Error UnixConn::WriteAll(std::string_view data) {
  if (!state_) return closedError("write");
  do {
    if (state_->closed.load(std::memory_order_acquire)) return closedError("write");
    std::size_t chunk = std::min(data.size(), kMaxIoChunk);
    ssize_t n = retryOnEintr([&] { return ::send(state_->fd.get(), data.data(), chunk, kSendFlags); });
    if (n < 0) {
      int err = errno;
      if (state_->closed.load(std::memory_order_acquire)) return closedError("write");
      return PosixError("write", err);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  } while (!data.empty());
  return {};
}

std::expected<UnixConn::ReadResult, Error> UnixConn::TryRead(char* buffer, std::size_t capacity) {
  if (!state_ || state_->closed.load(std::memory_order_acquire)) return std::unexpected(closedError("read"));
  std::size_t chunk = std::min(capacity, kMaxIoChunk);
  ssize_t n = retryOnEintr([&] { return ::recv(state_->fd.get(), buffer, chunk, MSG_DONTWAIT); });
  int err = errno;
  if (n <= 0 && state_->closed.load(std::memory_order_acquire)) return std::unexpected(closedError("read"));
  if (n < 0) {
    if (err == EAGAIN || err == EWOULDBLOCK) return ReadResult{0, true};
    return std::unexpected(PosixError("read", err));
  }
  return ReadResult{static_cast<std::size_t>(n), false};
}

std::expected<std::size_t, Error> UnixConn::TryWrite(const IoSlice* slices, std::size_t count) {
  if (!state_ || state_->closed.load(std::memory_order_acquire)) return std::unexpected(closedError("write"));
  // At most IOV_MAX pieces and kMaxIoChunk bytes per call; the caller loops.
  constexpr std::size_t kMaxSlices = 512;
  iovec iov[kMaxSlices];
  std::size_t n = 0, total = 0;
  for (; n < count && n < kMaxSlices && total < kMaxIoChunk; ++n) {
    const std::size_t size = std::min(slices[n].size, kMaxIoChunk - total);
    iov[n].iov_base = const_cast<char*>(slices[n].data);
    iov[n].iov_len = size;
    total += size;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(n);
  ssize_t written = retryOnEintr([&] { return ::sendmsg(state_->fd.get(), &msg, kSendFlags | MSG_DONTWAIT); });
  if (written < 0) {
    int err = errno;
    if (state_->closed.load(std::memory_order_acquire)) return std::unexpected(closedError("write"));
    if (err == EAGAIN || err == EWOULDBLOCK) return std::size_t{0};
    return std::unexpected(PosixError("write", err));
  }
  return static_cast<std::size_t>(written);
}

UnixConn::PollResult UnixConn::Poll(bool forRead, const Waker* waker,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!state_ || state_->closed.load(std::memory_order_acquire)) return PollResult::kReady;
  if (waker != nullptr && !waker->valid()) {
    // Without a working waker, wake up now and then so the caller can look
    // at what it waits for.
    const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    if (!deadline || *deadline > soon) deadline = soon;
    waker = nullptr;
  }
  pollfd fds[2] = {{state_->fd.get(), static_cast<short>(forRead ? POLLIN : POLLOUT), 0},
                   {waker ? waker->fd() : -1, POLLIN, 0}};
  const nfds_t count = waker ? 2 : 1;
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return PollResult::kTimeout;
      // Rounded up, so a wait never ends before the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
    }
    int rc = ::poll(fds, count, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return PollResult::kReady;  // let the read or write report the failure
    }
    if (rc == 0) {
      if (!deadline || std::chrono::steady_clock::now() >= *deadline) return PollResult::kTimeout;
      continue;
    }
    if (fds[0].revents != 0) return PollResult::kReady;
    return PollResult::kWoken;
  }
}

void UnixConn::Close() noexcept {
  if (!state_) return;
  if (state_->closed.exchange(true, std::memory_order_acq_rel)) return;
  // Wakes a read or write blocked in another thread (close() would not, and
  // would free the number for reuse under it). ENOTCONN after the peer left
  // is harmless.
  (void)::shutdown(state_->fd.get(), SHUT_RDWR);
}

bool UnixConn::closed() const noexcept { return !state_ || state_->closed.load(std::memory_order_acquire); }

int UnixConn::fd() const noexcept { return state_ ? state_->fd.get() : -1; }

std::expected<std::pair<UnixConn, UnixConn>, Error> SocketPair() {
  int fds[2] = {-1, -1};
#if defined(__linux__)
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == -1) {
    return std::unexpected(PosixError("socketpair", errno));
  }
#else
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == -1) return std::unexpected(PosixError("socketpair", errno));
#endif
  Fd a(fds[0]);
  Fd b(fds[1]);
  if (Error err = prepareConnSocket(a.get())) return std::unexpected(err);
  if (Error err = prepareConnSocket(b.get())) return std::unexpected(err);
  return std::pair{UnixConn(std::move(a)), UnixConn(std::move(b))};
}

// ---------------------------------------------------------------------------
// UnixListener

struct UnixListener::State {
  std::string path;
  Fd listenFd;  // non-blocking, so a connection that vanishes between poll
                // and accept cannot leave Accept stuck where Interrupt can't reach
  Fd wakeRead;
  Fd wakeWrite;  // non-blocking: Interrupt() never blocks, even on a full pipe
  std::atomic<std::uint32_t> expectedUid{0};
  // Sticky; read without the lock at each turn of Accept's loop, which is
  // woken through the pipe after the flag is stored.
  std::atomic<bool> interrupted{false};

  std::mutex mu;
  std::condition_variable idle;  // signalled when `accepting` drops to 0
  int accepting = 0;             // guarded by mu: Accept() calls in progress
  bool closed = false;           // guarded by mu: Close() has begun; the fds
                                 // above are not touched by new calls
};

UnixListener::UnixListener(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
UnixListener::UnixListener(UnixListener&&) noexcept = default;
UnixListener& UnixListener::operator=(UnixListener&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
UnixListener::~UnixListener() { Close(); }

std::expected<UnixListener, Error> UnixListener::Listen(const std::string& path) {
  auto address = socketAddress("bind", path);
  if (!address) return std::unexpected(address.error());
  auto fd = newStreamSocket(true);
  if (!fd) return std::unexpected(fd.error());
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address->addr), address->length) == -1) {
    return std::unexpected(PosixError("bind " + path, errno));
  }
  // The file now exists; any failure below removes it again.
  auto fail = [&](Error err) {
    ::unlink(path.c_str());
    return std::unexpected(std::move(err));
  };
  if (auto hook = afterBindHook.load()) hook(path);
  // Owner-only before listen(): until then nobody can connect, so no other
  // user ever gets a connection in. fchmod() would not do: on Linux it does
  // not reach the file-system node of a socket. The name is never followed
  // through a link someone planted in its place (a root parent would change
  // another file's mode): AT_SYMLINK_NOFOLLOW refuses a link on Linux and
  // changes the link itself on macOS, and either way the name must still be
  // a socket of ours afterwards.
  if (::fchmodat(AT_FDCWD, path.c_str(), S_IRUSR | S_IWUSR, AT_SYMLINK_NOFOLLOW) == -1) {
    const int err = errno;
    // Without /proc, Linux cannot apply the mode without following: then
    // only a socket of ours is given the plain chmod.
    struct stat st {};
    const bool ours = ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
    if (!((err == EOPNOTSUPP || err == ENOTSUP) && ours) || ::chmod(path.c_str(), S_IRUSR | S_IWUSR) == -1) {
      return fail(PosixError("chmod " + path, err));
    }
  }
  {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == -1 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      return fail(Error::New("bind " + path + ": the path no longer holds our socket"));
    }
  }
  if (::listen(fd->get(), SOMAXCONN) == -1) return fail(PosixError("listen " + path, errno));
  auto wake = Pipe();
  if (!wake) return fail(wake.error());
  if (Error err = setNonBlocking(wake->second.get(), true)) return fail(err);

  auto state = std::make_unique<State>();
  state->path = path;
  state->listenFd = std::move(*fd);
  state->wakeRead = std::move(wake->first);
  state->wakeWrite = std::move(wake->second);
  state->expectedUid.store(::geteuid());
  return UnixListener(std::move(state));
}

std::expected<Fd, Error> UnixListener::Accept() {
  State* s = state_.get();
  if (s == nullptr) return std::unexpected(closedError("accept"));
  {
    std::lock_guard lock(s->mu);
    if (s->closed || s->interrupted.load()) return std::unexpected(closedError("accept"));
    ++s->accepting;
  }
  struct Leave {
    State* s;
    ~Leave() {
      std::lock_guard lock(s->mu);
      if (--s->accepting == 0) s->idle.notify_all();
    }
  } leave{s};

  for (;;) {
    if (s->interrupted.load()) return std::unexpected(closedError("accept"));
    pollfd fds[2] = {{s->listenFd.get(), POLLIN, 0}, {s->wakeRead.get(), POLLIN, 0}};
    if (retryOnEintr([&] { return ::poll(fds, 2, -1); }) == -1) return std::unexpected(PosixError("poll", errno));
    if (fds[1].revents != 0 || s->interrupted.load()) return std::unexpected(closedError("accept"));
    if (fds[0].revents == 0) continue;

#if defined(__linux__)
    Fd conn(retryOnEintr([&] { return ::accept4(s->listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
#else
    Fd conn(retryOnEintr([&] { return ::accept(s->listenFd.get(), nullptr, nullptr); }));
#endif
    if (!conn) {
      int err = errno;
      // Nothing to take after all (the connector gave up): wait again.
      if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO) continue;
      return std::unexpected(PosixError("accept", err));
    }
    if (Error err = prepareConnSocket(conn.get())) return std::unexpected(err);
    // The file mode already keeps other users out; this also refuses one
    // that got in some other way (say, a descriptor passed along).
    std::optional<std::uint32_t> uid = peerUid(conn.get());
    if (!uid || *uid != s->expectedUid.load()) continue;  // `conn` closes here
    return conn;
  }
}

void UnixListener::Interrupt() noexcept {
  State* s = state_.get();
  if (s == nullptr) return;
  s->interrupted.store(true);
  std::lock_guard lock(s->mu);
  // Once Close() has begun the pipe may be gone; Close() has already woken
  // any Accept() itself.
  if (s->closed) return;
  char byte = 1;
  // EAGAIN means a wake-up is already pending, which is just as good.
  (void)retryOnEintr([&] { return ::write(s->wakeWrite.get(), &byte, 1); });
}

void UnixListener::Close() noexcept {
  State* s = state_.get();
  if (s == nullptr) return;
  Interrupt();
  Fd listenFd;
  Fd wakeRead;
  Fd wakeWrite;
  {
    std::unique_lock lock(s->mu);
    if (s->closed) return;
    s->closed = true;
    // Accept() has been woken; let it stop using the descriptors first.
    s->idle.wait(lock, [s] { return s->accepting == 0; });
    listenFd = std::move(s->listenFd);
    wakeRead = std::move(s->wakeRead);
    wakeWrite = std::move(s->wakeWrite);
  }
  listenFd.reset();
  ::unlink(s->path.c_str());
}

const std::string& UnixListener::path() const noexcept {
  static const std::string kNone;
  return state_ ? state_->path : kNone;
}

void UnixListener::SetPeerCheckForTesting(std::uint32_t uid) noexcept {
  if (state_) state_->expectedUid.store(uid);
}

// ---------------------------------------------------------------------------
// Child processes

std::expected<std::string, Error> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (int err = executableError(program)) return std::unexpected(lookupError(program, err));
    return program;
  }
  if (!program.empty()) {
    // execvp's fallback when PATH is unset.
    const std::string searchPath = GetEnv("PATH").value_or("/usr/bin:/bin");
    std::size_t begin = 0;
    for (;;) {
      std::size_t end = searchPath.find(':', begin);
      std::string dir = searchPath.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
      std::string candidate = joinPath(dir.empty() ? "." : dir, program);
      if (executableError(candidate) == 0) return candidate;
      if (end == std::string::npos) break;
      begin = end + 1;
    }
  }
  return std::unexpected(Error::FromErrno("exec: \"" + program + "\": executable file not found in $PATH", ENOENT));
}

std::expected<std::shared_ptr<ChildProcess>, Error> ChildProcess::Spawn(const SpawnOptions& options) {
  // Resolve the executable. With a working directory, a relative program
  // path means a file there, and every relative result is made absolute so
  // the child's chdir cannot change what gets executed.
  std::string path;
  const std::string& program = options.program;
  if (!options.workingDir.empty()) {
    // The child's chdir failing would read like a missing program; say so
    // up front instead.
    struct stat st {};
    const int err = ::stat(options.workingDir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (err != 0) return std::unexpected(PosixError("chdir " + options.workingDir, err));
  }
  if (!options.workingDir.empty() && program.find('/') != std::string::npos && program.front() != '/') {
    path = joinPath(options.workingDir, program);
    if (int err = executableError(path)) return std::unexpected(lookupError(program, err));
  } else {
    auto found = LookPath(program);
    if (!found) return std::unexpected(found.error());
    path = std::move(*found);
  }
  if (!options.workingDir.empty() && path.front() != '/') {
    auto cwd = CurrentDirectory();
    if (!cwd) return std::unexpected(cwd.error());
    path = joinPath(*cwd, path);
  }

  // argv and envp as the C arrays posix_spawn wants; it does not write
  // through the pointers despite their type.
  std::vector<std::string> argStorage = options.args.empty() ? std::vector<std::string>{program} : options.args;
  std::vector<char*> argv;
  argv.reserve(argStorage.size() + 1);
  for (std::string& arg : argStorage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStorage;
  std::vector<char*> envp;
  char** envArray = currentEnviron();
  if (options.env || !options.envOverrides.empty()) {
    if (options.env) {
      envStorage = *options.env;
    } else {
      for (char** entry = envArray; *entry != nullptr; ++entry) envStorage.emplace_back(*entry);
    }
    for (const std::string& change : options.envOverrides) {
      const std::string_view name = std::string_view(change).substr(0, change.find('='));
      std::erase_if(envStorage, [&](const std::string& entry) {
        return entry.size() >= name.size() && entry.compare(0, name.size(), name) == 0 &&
               (entry.size() == name.size() || entry[name.size()] == '=');
      });
      if (name.size() < change.size()) envStorage.push_back(change);
    }
    envp.reserve(envStorage.size() + 1);
    for (std::string& entry : envStorage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    envArray = envp.data();
  }

  // A stream source among 0-2 other than its own target would be overwritten
  // by another action first (say stdout -> our 2 and stderr -> our 1), so
  // such sources are copied above 2 for the duration of the spawn.
  std::vector<Fd> copies;
  auto streamSource = [&](int fd, int target) -> std::expected<int, Error> {
    if (fd < 0 || fd > 2 || fd == target) return fd;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy == -1) return std::unexpected(PosixError("spawn: dup", errno));
    copies.emplace_back(copy);
    return copy;
  };
  auto outSource = streamSource(options.stdoutFd, 1);
  if (!outSource) return std::unexpected(outSource.error());
  auto errSource = streamSource(options.stderrFd, 2);
  if (!errSource) return std::unexpected(errSource.error());

  FileActions fa;
  if (fa.rc != 0) return std::unexpected(spawnSetupError("file actions", fa.rc));
  int rc = addStreamAction(&fa.actions, *outSource, 1, O_WRONLY);
  if (rc == 0) rc = addStreamAction(&fa.actions, *errSource, 2, O_WRONLY);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && !options.workingDir.empty()) {
#if defined(__APPLE__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"  // newer SDKs prefer the non-_np name
#endif
    rc = ::posix_spawn_file_actions_addchdir_np(&fa.actions, options.workingDir.c_str());
#if defined(__APPLE__)
#pragma clang diagnostic pop
#endif
  }
#if defined(__linux__) && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Close everything above 2 in the child, also descriptors that other code
  // in this process opened without close-on-exec.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
#endif
  // (Older C libraries: our own descriptors are close-on-exec regardless.)
  if (rc != 0) return std::unexpected(spawnSetupError("file actions", rc));

  SpawnAttr attr;
  if (attr.rc != 0) return std::unexpected(spawnSetupError("attributes", attr.rc));
  // A caller that blocks signals or ignores SIGINT/SIGPIPE must not pass that
  // on: the child is stopped with SIGINT, and a child ignoring SIGPIPE would
  // behave unlike when started from a shell.
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // Only the descriptors named by file actions (0, 1, 2) are inherited.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  rc = ::posix_spawnattr_setsigmask(&attr.attr, &mask);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr.attr, static_cast<short>(flags));
  if (rc != 0) return std::unexpected(spawnSetupError("attributes", rc));

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path.c_str(), &fa.actions, &attr.attr, argv.data(), envArray);
  if (rc != 0) return std::unexpected(PosixError("spawn " + path, rc));
  return std::shared_ptr<ChildProcess>(new ChildProcess(static_cast<int>(pid)));
}

ChildProcess::~ChildProcess() = default;

Error ChildProcess::Signal(int sig) {
  // Held while sending, so Wait() cannot mark the child ended (and then reap
  // it, freeing the pid) between our check and kill().
  std::lock_guard lock(mu_);
  if (ended_) return ErrProcessDone();
  if (::kill(static_cast<pid_t>(pid_), sig) == -1) return PosixError("kill", errno);
  return {};
}

std::expected<WaitStatus, Error> ChildProcess::Wait() {
  if (waitCalled_.exchange(true)) return std::unexpected(Error::New("wait: already waited for this process"));
  // Wait without reaping: the child stays a zombie and keeps its pid, so a
  // Signal() racing with us still reaches the right process.
  siginfo_t info{};
  int rc = retryOnEintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); });
  int waitidErr = errno;
  {
    // Marked ended even if waitid failed: the child may have been reaped
    // behind our back (SIGCHLD ignored), and then its pid is not ours.
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  if (rc == -1) return std::unexpected(PosixError("waitid", waitidErr));
  int status = 0;
  pid_t reaped = retryOnEintr([&] { return ::waitpid(static_cast<pid_t>(pid_), &status, 0); });
  if (reaped == -1) return std::unexpected(PosixError("wait", errno));
  WaitStatus result;
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
#ifdef WCOREDUMP
    result.coreDumped = WCOREDUMP(status) != 0;
#endif
  }
  return result;
}

std::string SignalDescription(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/BPT trap";
    case SIGABRT:
      return "abort trap";
#ifdef SIGEMT
    case SIGEMT:
      return "EMT trap";
#endif
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGBUS:
      return "bus error";
    case SIGSEGV:
      return "segmentation fault";
    case SIGSYS:
      return "bad system call";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGURG:
      return "urgent I/O condition";
    case SIGSTOP:
      return "suspended (signal)";
    case SIGTSTP:
      return "suspended";
    case SIGCONT:
      return "continued";
    case SIGCHLD:
      return "child exited";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGIO:
      return "I/O possible";
    case SIGXCPU:
      return "cputime limit exceeded";
    case SIGXFSZ:
      return "filesize limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window size changes";
#ifdef SIGINFO
    case SIGINFO:
      return "information request";
#endif
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "signal " + std::to_string(sig);
  }
}

std::string WaitStatusText(const WaitStatus& status) {
  if (status.signal == 0) return "exit status " + std::to_string(status.exitCode);
  std::string text = "signal: " + SignalDescription(status.signal);
  if (status.coreDumped) text += " (core dumped)";
  return text;
}

// ---------------------------------------------------------------------------
// Process environment

int ProcessId() { return static_cast<int>(::getpid()); }

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<std::string, Error> CurrentDirectory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return std::unexpected(PosixError("getcwd", errno));
    buffer.resize(buffer.size() * 2);
  }
}

void RemoveFile(const std::string& path) { (void)::unlink(path.c_str()); }

bool OthersCanReplaceEntries(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == -1 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

Error MakePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), S_IRWXU) == -1) return PosixError("mkdir " + path, errno);
  // mkdir does not follow a link at the last element, and nobody else can
  // enter it; still, check what is there before a socket goes in.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == -1) return PosixError("lstat " + path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Error::New("mkdir " + path + ": not a private directory of this user");
  }
  return {};
}

void RemoveDirectory(const std::string& path) { (void)::rmdir(path.c_str()); }

void SetAfterBindHookForTesting(void (*hook)(const std::string& path)) noexcept { afterBindHook.store(hook); }

std::uint64_t RandomSeed() {
  std::uint64_t seed = 0;
  if (::getentropy(&seed, sizeof seed) == 0) return seed;
  // No entropy source (a very old kernel or a sandbox): the time and pid
  // still differ from run to run, which is all a seed for file names needs.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000007u ^ static_cast<std::uint64_t>(now.tv_nsec) ^
         (static_cast<std::uint64_t>(::getpid()) << 40);
}

std::vector<int> OpenDescriptors() {
#if defined(__linux__)
  const char* dirPath = "/proc/self/fd";
#else
  const char* dirPath = "/dev/fd";
#endif
  std::vector<int> fds;
  DIR* dir = ::opendir(dirPath);
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    int fd = std::atoi(name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace velmor::ipc::platform
