// Unix-domain sockets (POSIX; Linux and macOS).
//
// The two systems differ here in: creating descriptors close-on-exec
// atomically (Linux flags vs. fcntl afterwards on macOS), suppressing SIGPIPE
// (MSG_NOSIGNAL per send vs. SO_NOSIGPIPE per socket), reading the peer's
// user id (SO_PEERCRED vs. getpeereid) and O_NONBLOCK inheritance on accept
// (Linux does not pass it on, macOS does).
//
// The macOS branches are only type-checked on Linux (tests/compile_checks/macos_prelude.hpp,
// against stand-ins); they have not been run.
#include "platform/socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/mutex.hpp"
#include "platform/posix_util.hpp"

namespace velmor::ipc::platform {

static_assert(std::is_same_v<uid_t, std::uint32_t>, "peer check hook assumes 32-bit unsigned user ids");

namespace {

// See SetAfterBindHookForTesting.
std::atomic<void (*)(const std::string&)> afterBindHook{nullptr};

// Single reads and writes stay below INT_MAX bytes: macOS rejects larger
// counts with EINVAL, and Linux transfers at most about 2 GiB anyway.
constexpr std::size_t kMaxIoChunk = std::size_t{1} << 30;

#if defined(__linux__)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on every socket instead
#endif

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

Error closedError(std::string_view op) { return Error::Wrap(op, ErrClosedConn()); }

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

}  // namespace

// ---------------------------------------------------------------------------

const Error& ErrClosedConn() {
  // Never destroyed (like every error made once here): objects destroyed at
  // exit, such as a parent held in a static, still use it.
  static const Error& kErr = *new Error(Error::New("use of closed network connection"));
  return kErr;
}

bool IsConnectionReset(const Error& err) noexcept { return err.errnoValue() == ECONNRESET; }

bool IsPeerGone(const Error& err) noexcept {
  const int e = err.errnoValue();
  return e == ECONNRESET || e == EPIPE;
}

// ---------------------------------------------------------------------------
// Waker

std::expected<Waker, Error> Waker::create() {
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

void Waker::notify() const noexcept {
  if (!readFd_.valid()) return;
#if defined(__linux__)
  const std::uint64_t one = 1;
  (void)!::write(readFd_.get(), &one, sizeof one);
#else
  const char byte = 1;
  (void)!::write(writeFd_.get(), &byte, 1);  // a full pipe is already a pending wake-up
#endif
}

void Waker::drain() const noexcept {
  if (!readFd_.valid()) return;
  char buffer[64];
  while (::read(readFd_.get(), buffer, sizeof buffer) > 0) {}
}

// ---------------------------------------------------------------------------
// UnixConn

struct UnixConn::State {
  explicit State(Fd f) : fd(std::move(f)) {}
  Fd fd;  // released only by the destructor, never by close()
  // Set once by close(). Read without a lock: a reader only needs to see it
  // after its own blocking call returns, and shutdown() (issued after the
  // store) is what makes that call return.
  std::atomic<bool> closed{false};
};

UnixConn::UnixConn(Fd fd) : state_(std::make_unique<State>(std::move(fd))) {}
UnixConn::UnixConn(UnixConn&&) noexcept = default;
UnixConn& UnixConn::operator=(UnixConn&&) noexcept = default;
UnixConn::~UnixConn() = default;

std::expected<UnixConn, Error> UnixConn::connect(const std::string& path) {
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

std::string NonSocketKind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == -1 || S_ISSOCK(st.st_mode)) return {};
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "a file of another type";
}

std::expected<std::size_t, Error> UnixConn::read(char* buffer, std::size_t capacity) {
  if (!state_ || state_->closed.load(std::memory_order_acquire)) return std::unexpected(closedError("read"));
  std::size_t chunk = std::min(capacity, kMaxIoChunk);
  ssize_t n = retryOnEintr([&] { return ::read(state_->fd.get(), buffer, chunk); });
  int err = errno;
  // Our own close() ends a blocked read with 0 bytes (or an error); report it
  // as the closed connection it is, not as the peer's end of stream.
  if (n <= 0 && state_->closed.load(std::memory_order_acquire)) return std::unexpected(closedError("read"));
  if (n < 0) return std::unexpected(PosixError("read", err));
  return static_cast<std::size_t>(n);
}

Error UnixConn::writeAll(std::string_view data) {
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

std::expected<UnixConn::ReadResult, Error> UnixConn::tryRead(char* buffer, std::size_t capacity) {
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

std::expected<std::size_t, Error> UnixConn::tryWrite(const IoSlice* slices, std::size_t count) {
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

UnixConn::PollResult UnixConn::poll(bool forRead, const Waker* waker,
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

void UnixConn::close() noexcept {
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
  Fd wakeWrite;  // non-blocking: interrupt() never blocks, even on a full pipe
  std::atomic<std::uint32_t> expectedUid{0};
  // Sticky; read without the lock at each turn of Accept's loop, which is
  // woken through the pipe after the flag is stored.
  std::atomic<bool> interrupted{false};

  // The descriptors above are read without it: close() takes them only once
  // `closed` is set and no accept() is in progress, and none begins after.
  Mutex mu;
  CondVar idle;                        // signalled when `accepting` drops to 0
  int accepting GUARDED_BY(mu) = 0;    // accept() calls in progress
  bool closed GUARDED_BY(mu) = false;  // close() has begun; the fds above are not
                                       // touched by new calls
};

UnixListener::UnixListener(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
UnixListener::UnixListener(UnixListener&&) noexcept = default;
UnixListener& UnixListener::operator=(UnixListener&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
UnixListener::~UnixListener() { close(); }

std::expected<UnixListener, Error> UnixListener::listen(const std::string& path) {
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

std::expected<Fd, Error> UnixListener::accept() {
  State* s = state_.get();
  if (s == nullptr) return std::unexpected(closedError("accept"));
  {
    MutexLock lock(s->mu);
    if (s->closed || s->interrupted.load()) return std::unexpected(closedError("accept"));
    ++s->accepting;
  }
  struct Leave {
    State* s;
    ~Leave() {
      MutexLock lock(s->mu);
      if (--s->accepting == 0) s->idle.notifyAll();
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

void UnixListener::interrupt() noexcept {
  State* s = state_.get();
  if (s == nullptr) return;
  s->interrupted.store(true);
  MutexLock lock(s->mu);
  // Once close() has begun the pipe may be gone; close() has already woken
  // any accept() itself.
  if (s->closed) return;
  char byte = 1;
  // EAGAIN means a wake-up is already pending, which is just as good.
  (void)retryOnEintr([&] { return ::write(s->wakeWrite.get(), &byte, 1); });
}

void UnixListener::close() noexcept {
  State* s = state_.get();
  if (s == nullptr) return;
  interrupt();
  Fd listenFd;
  Fd wakeRead;
  Fd wakeWrite;
  {
    MutexLock lock(s->mu);
    if (s->closed) return;
    s->closed = true;
    // accept() has been woken; let it stop using the descriptors first.
    while (s->accepting != 0) s->idle.wait(lock);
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

void UnixListener::setPeerCheckForTesting(std::uint32_t uid) noexcept {
  if (state_) state_->expectedUid.store(uid);
}

void SetAfterBindHookForTesting(void (*hook)(const std::string& path)) noexcept { afterBindHook.store(hook); }

}  // namespace velmor::ipc::platform
