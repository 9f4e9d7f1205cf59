#include "platform/sigint_relay.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include "base/mutex.hpp"
#include "platform/platform.hpp"

namespace velmor::ipc::platform {

namespace {

constexpr char kSignalByte = 'i';
constexpr char kCloseByte = 'q';

// The write end of the process's relay pipe, read by the handler. Set once
// and never closed (see the header). A lock-free atomic is safe to read from
// a signal handler.
std::atomic<int> relayWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onSigint(int /*sig*/) {
  const int savedErrno = errno;
  const int fd = relayWriteFd.load(std::memory_order_relaxed);
  // A full pipe already holds a wake-up; the byte may be dropped.
  if (fd >= 0) (void)!::write(fd, &kSignalByte, 1);
  errno = savedErrno;
}

struct RelayPipe {
  Fd readEnd;  // blocking, so Wait sleeps in read()
  Fd writeEnd;
};

Mutex relayMu;
RelayPipe* relayPipe GUARDED_BY(relayMu) = nullptr;  // made once, never freed
bool relayInstalled GUARDED_BY(relayMu) = false;

// The process's relay pipe, made on first use. The write end does not block:
// the handler must never wait.
std::expected<RelayPipe*, Error> relayPipeLocked() REQUIRES(relayMu) {
  if (relayPipe != nullptr) return relayPipe;
  auto ends = Pipe();
  if (!ends) return std::unexpected(ends.error());
  const int flags = ::fcntl(ends->second.get(), F_GETFL);
  if (flags == -1 || ::fcntl(ends->second.get(), F_SETFL, flags | O_NONBLOCK) == -1) {
    return std::unexpected(PosixError("fcntl O_NONBLOCK", errno));
  }
  relayPipe = new RelayPipe{std::move(ends->first), std::move(ends->second)};
  relayWriteFd.store(relayPipe->writeEnd.get(), std::memory_order_relaxed);
  return relayPipe;
}

// Throws away bytes an earlier relay left unread (SIGINTs after its end).
void drainLocked(const RelayPipe& pipe) REQUIRES(relayMu) {
  const int fd = pipe.readEnd.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return;
  char buffer[256];
  while (::read(fd, buffer, sizeof buffer) > 0) {}
  (void)::fcntl(fd, F_SETFL, flags);
}

}  // namespace

struct SigintRelay::Saved {
  struct sigaction previous {};
};

SigintRelay::SigintRelay(std::unique_ptr<Saved> saved) noexcept : saved_(std::move(saved)) {}

std::expected<std::unique_ptr<SigintRelay>, Error> SigintRelay::install() {
  MutexLock lock(relayMu);
  if (relayInstalled) return std::unexpected(Error::New("SIGINT is already handled by another ipc child object"));
  auto pipe = relayPipeLocked();
  if (!pipe) return std::unexpected(pipe.error());
  drainLocked(**pipe);
  auto saved = std::make_unique<Saved>();
  struct sigaction action {};
  action.sa_handler = onSigint;
  sigemptyset(&action.sa_mask);
  // System calls the signal interrupts go on rather than fail with EINTR in
  // code that does not expect it.
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &saved->previous) == -1) {
    return std::unexpected(PosixError("sigaction SIGINT", errno));
  }
  relayInstalled = true;
  return std::unique_ptr<SigintRelay>(new SigintRelay(std::move(saved)));
}

SigintRelay::~SigintRelay() {
  restore();
  MutexLock lock(relayMu);
  relayInstalled = false;
}

bool SigintRelay::wait() {
  int fd = -1;
  {
    // Made before this relay existed, and never changed since.
    MutexLock lock(relayMu);
    fd = relayPipe->readEnd.get();
  }
  char buffer[64];
  while (!closed_.load(std::memory_order_acquire)) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // cannot happen while the write end lives
    bool signalled = false;
    for (ssize_t i = 0; i < n; ++i) signalled |= buffer[i] == kSignalByte;
    if (signalled && !closed_.load(std::memory_order_acquire)) return true;
  }
  return false;
}

void SigintRelay::close() noexcept {
  closed_.store(true, std::memory_order_release);
  // Wakes a Wait blocked in read(). A full pipe has a reader about to wake
  // anyway, which then sees closed_.
  (void)!::write(relayWriteFd.load(std::memory_order_relaxed), &kCloseByte, 1);
}

void SigintRelay::restore() noexcept {
  if (restored_.exchange(true, std::memory_order_acq_rel)) return;
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) == -1) return;
  const bool ours = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == onSigint;
  if (ours) (void)::sigaction(SIGINT, &saved_->previous, nullptr);
}

}  // namespace velmor::ipc::platform
