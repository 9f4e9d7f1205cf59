#include "velmor/ipc/child.hpp"

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/mutex.hpp"
#include "child_impl.hpp"
#include "connection/connection.hpp"
#include "connection/sync.hpp"
#include "platform/platform.hpp"
#include "platform/sigint_relay.hpp"

namespace velmor::ipc {

// Counts the published methods running, so that Wait can return once none
// runs: after that the program may tear down what its endpoints use. Once
// closed, a method that has not begun is not run at all (its answer could
// not be written anyway: the gate closes after the connection).
struct MethodGate {
  // Atomics, so that entering and leaving take no lock; `mu` only pairs the
  // last leave's wake-up with the drain's wait.
  std::atomic<std::int64_t> running{0};
  std::atomic<bool> closed{false};
  Mutex mu;
  CondVar idle;

  void enter() {
    // Sequentially consistent with closeAndDrain: either this sees `closed`
    // or the drain sees this method running.
    running.fetch_add(1, std::memory_order_seq_cst);
    if (closed.load(std::memory_order_seq_cst)) {
      leave();
      throw std::runtime_error("ipc is stopping");
    }
  }
  void leave() {
    if (running.fetch_sub(1, std::memory_order_seq_cst) == 1 && closed.load(std::memory_order_seq_cst)) {
      MutexLock lock(mu);
      idle.notifyAll();
    }
  }
  void closeAndDrain() {
    closed.store(true, std::memory_order_seq_cst);
    MutexLock lock(mu);
    while (running.load(std::memory_order_seq_cst) != 0) idle.wait(lock);
  }
};

namespace {

constexpr std::string_view kSocketFlag = "--ipc-socket";

// The registry with every method run through the gate.
Registry gateMethods(Registry registry, const std::shared_ptr<MethodGate>& gate) {
  for (auto& [name, api] : registry) {
    auto gated = std::make_shared<detail::LocalApi>(*api);
    for (auto& [methodName, method] : gated->methods) {
      method.invoke = [gate, inner = std::move(method.invoke)](auto&&... args) -> decltype(auto) {
        gate->enter();
        struct Leave {
          MethodGate& gate;
          ~Leave() { gate.leave(); }
        } leave{*gate};
        return inner(std::forward<decltype(args)>(args)...);
      };
    }
    api = std::move(gated);
  }
  return registry;
}

// The argument after "--ipc-socket". Only the exact argument counts: a
// parent leaves "--ipc-socket=x" among the program's own arguments and
// appends its own "--ipc-socket" and path after them.
std::expected<std::string, Error> socketPathFromArgs(std::span<const std::string_view> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != kSocketFlag) continue;
    if (i + 1 == args.size()) {
      return std::unexpected(
          Error::New("\"--ipc-socket\" is the last argument: the socket path that should follow it is missing"));
    }
    if (args[i + 1].empty()) {
      return std::unexpected(Error::New("\"--ipc-socket\" is followed by an empty socket path"));
    }
    return std::string(args[i + 1]);
  }
  return std::unexpected(
      Error::New("no \"--ipc-socket\" argument: this program is an ipc child, to be started by its parent, which "
                 "passes --ipc-socket <socket path>"));
}

// The connect failures a started child meets, each told in its own words;
// the errno stays with the error.
Error connectError(const std::string& path, const Error& cause) {
  const int err = cause.errnoValue();
  switch (err) {
    case ENOENT:
      return Error::FromErrno("ipc socket " + path + " does not exist", err);
    case ECONNREFUSED:
      // The system says the same of a path that holds no socket at all.
      if (const std::string kind = platform::NonSocketKind(path); !kind.empty()) {
        return Error::FromErrno("ipc socket " + path + " is not a socket (it is " + kind + ")", err);
      }
      return Error::FromErrno("ipc socket " + path + " refuses the connection (nothing accepts connections on it)",
                              err);
    case ENAMETOOLONG:
      return Error::FromErrno(
          "ipc socket path " + path + " is too long for a socket address (" + std::to_string(path.size()) + " bytes)",
          err);
    default:
      return Error::FromErrno("connect to ipc socket " + path + ": " + cause.message(), err);
  }
}

}  // namespace

namespace detail {

std::vector<std::string_view> argViews(int argc, const char* const* argv) {
  std::vector<std::string_view> out;
  for (int i = 0; i < argc && argv != nullptr; ++i) out.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return out;
}

std::vector<std::string_view> argViews(std::span<const std::string> args) {
  return std::vector<std::string_view>(args.begin(), args.end());
}

std::expected<std::unique_ptr<ChildIPC>, Error> newChild(ChildOptions options, std::span<const std::string_view> args,
                                                         Registry registry) {
  auto path = socketPathFromArgs(args);
  if (!path) return std::unexpected(std::move(path.error()));
  // Installed before connecting, so a SIGINT that comes while we connect is
  // kept for the watcher rather than ending the process.
  std::unique_ptr<platform::SigintRelay> relay;
  if (options.handleSigint) {
    auto installed = platform::SigintRelay::install();
    if (!installed) return std::unexpected(std::move(installed.error()));
    relay = std::move(*installed);
  }
  // Opened before connecting: a child that cannot record never connects.
  std::unique_ptr<Recorder> recorder;
  if (!options.recording.empty()) {
    auto opened = Recorder::Open(options.recording, "child");
    if (!opened) return std::unexpected(std::move(opened.error()));
    recorder = std::move(*opened);
  }
  auto conn = platform::UnixConn::connect(*path);
  if (!conn) return std::unexpected(connectError(*path, conn.error()));

  auto gate = std::make_shared<MethodGate>();
  auto core = std::make_unique<Connection>(gateMethods(std::move(registry), gate), *path, options.context,
                                           options.incomingCallLimits);
  core->setTrace(std::move(options.trace));
  core->setRecorder(std::move(recorder));
  core->attachConn(std::make_unique<platform::UnixConn>(std::move(*conn)));
  return ChildIPC::Impl::own(std::make_unique<ChildIPC::Impl>(std::move(core), std::move(gate), std::move(relay)));
}

}  // namespace detail

ChildIPC::Impl::Impl(std::unique_ptr<Connection> core, std::shared_ptr<MethodGate> gate,
                     std::unique_ptr<platform::SigintRelay> relay)
    : core_(std::move(core)),
      group_(core_->events()),
      stopped_(*group_),
      gate_(std::move(gate)),
      relay_(std::move(relay)) {
  // Joined by the destructor before the core goes away.
  if (relay_) {
    sigintWatcher_ = std::thread([this] {
      if (relay_->wait()) Stop();
    });
  }
}

ChildIPC::Impl::~Impl() {
  if (relay_) {
    relay_->restore();
    relay_->close();
  }
  if (sigintWatcher_.joinable()) sigintWatcher_.join();
  relay_.reset();
  // Closes the connection, joins the reader and waits for the incoming
  // calls still running.
  core_.reset();
}

void ChildIPC::Impl::Stop() {
  core_->setStopRequested(true);
  // Before the close: Wait must see the stop, not the read error our own
  // close gives the reader.
  stopped_.fire();
  core_->closeConn();
}

Error ChildIPC::Impl::Wait() {
  MutexLock waitLock(waitMu_);
  if (waited_) return outcome_;
  Error outcome;
  {
    WakeGroup& group = *group_;
    MutexLock lock(group.mu);
    for (;;) {
      // The stop first: closing the connection makes the reader report a
      // read error of our own making.
      if (stopped_.firedLocked(group)) break;
      if (auto err = core_->takeInternalErrorLocked(group)) {
        outcome = Error::Wrap("ipc internal error", std::move(*err));
        break;
      }
      // The parent closed the connection, or its process has gone.
      if (core_->readEndedLocked(group)) break;
      group.cv.wait(lock);
    }
  }
  core_->closeConn();
  // From here SIGINT no longer means the parent's stop request.
  if (relay_) relay_->restore();
  gate_->closeAndDrain();
  waited_ = true;
  outcome_ = outcome;
  return outcome;
}

// The public face passes everything to Impl, its calls to the core.
ChildIPC::ChildIPC(std::unique_ptr<Impl> impl) noexcept : CoreIpc(*impl->core_), impl_(std::move(impl)) {}
ChildIPC::~ChildIPC() = default;

const std::string& ChildIPC::SocketPath() const noexcept { return impl_->core_->socketPath(); }

void ChildIPC::Stop() { impl_->Stop(); }

Error ChildIPC::Wait() { return impl_->Wait(); }

}  // namespace velmor::ipc
