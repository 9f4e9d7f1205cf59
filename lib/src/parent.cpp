#include "velmor/ipc/parent.hpp"

#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "base/mutex.hpp"
#include "command_check.hpp"
#include "connection/connection.hpp"
#include "connection/sync.hpp"
#include "merge_err.hpp"
#include "path.hpp"
#include "platform/platform.hpp"

namespace velmor::ipc {

// What the waiter shares with the parent object. It is held by the waiter
// thread too, so a parent destroyed while its child still runs leaves the
// (detached) waiter nothing freed to touch.
struct ChildWatch {
  explicit ChildWatch(std::shared_ptr<WakeGroup> g) : group(std::move(g)), cmdDone(*group) {}

  std::shared_ptr<WakeGroup> group;  // shared with the core's errCh
  std::shared_ptr<platform::ChildProcess> child;
  OneTimeSignal cmdDone;
  Error cmdErr;  // written before cmdDone fires; read only after
  std::thread waiter;

  // The owner's callback. The parent's destructor takes it away under
  // callbackMu (waiting for a run in progress), so once the destructor has
  // returned the waiter never calls into the owner's code again.
  Mutex callbackMu;
  CondVar callbackDone;
  std::function<void()> onEnd GUARDED_BY(callbackMu);
  bool callbackRunning GUARDED_BY(callbackMu) = false;
  std::thread::id waiterId GUARDED_BY(callbackMu);  // the waiter's

  void runCallback() EXCLUDES(callbackMu) {
    std::function<void()> callback;
    {
      MutexLock lock(callbackMu);
      if (!onEnd) return;
      callback = onEnd;
      callbackRunning = true;
    }
    callback();
    {
      MutexLock lock(callbackMu);
      callbackRunning = false;
    }
    callbackDone.notifyAll();
  }

  // Ends every later run of the callback and waits for one in progress,
  // unless the caller is that run (a callback that destroys the parent).
  void dropCallback() EXCLUDES(callbackMu) {
    MutexLock lock(callbackMu);
    onEnd = nullptr;
    if (std::this_thread::get_id() == waiterId) return;
    while (callbackRunning) callbackDone.wait(lock);
  }
};

namespace {

constexpr std::string_view kReservedArgument = "--ipc-socket";

// The process's generator of socket and directory names.
struct NameRandom {
  Mutex mu;
  std::mt19937_64 generator GUARDED_BY(mu){platform::RandomSeed()};
};

std::uint64_t nextRandom63() {
  static NameRandom random;
  MutexLock lock(random.mu);
  return random.generator() >> 1;
}

struct SocketLocation {
  std::string path;
  std::string privateDir;  // empty, or the directory Start creates for the socket
};

// The private socket directory's name, "vipc-" and 8 random base-36
// characters. It is short because its length adds to the socket file's in a
// socket address of at most 107 bytes (103 on macOS): with the longest file
// name (43 bytes) it leaves room for a TMPDIR of 49 bytes (47 on macOS).
// Nobody can guess it before Start makes it, and Start fails rather than use
// a directory that is already there.
std::string privateDirName() {
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uint64_t random = nextRandom63();
  std::string name = "vipc-";
  for (int i = 0; i < 8; ++i) {
    name.push_back(kDigits[random % kDigits.size()]);
    random /= kDigits.size();
  }
  return name;
}

SocketLocation chooseSocketPath() {
  std::string dir = platform::GetEnv("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  const std::string file =
      "velmor-ipc-" + std::to_string(platform::ProcessId()) + "-" + std::to_string(nextRandom63()) + ".sock";
  // In a directory where other users may remove and replace our file (one
  // they can write without the sticky bit), another user could put a socket
  // of their own at our path between bind and the child's connect. There the
  // socket goes into a directory of our own (0700, made by Start), under the
  // same file name.
  if (platform::OthersCanReplaceEntries(dir)) {
    const std::string privateDir = JoinPath(dir, privateDirName());
    return {JoinPath(privateDir, file), privateDir};
  }
  return {JoinPath(dir, file), {}};
}

// The connection the accepting task hands over, or why it has none.
struct ConnResult {
  std::expected<platform::Fd, Error> conn;
};

Error notStarted() { return Error::New("ipc child process has not been started"); }

// What the platform layer runs for `cmd`: every field of the public command
// has its counterpart there, with the same meaning.
platform::SpawnOptions spawnOptionsOf(const Command& cmd) {
  return platform::SpawnOptions{
      .program = cmd.program,
      .args = cmd.args,
      .stdoutFd = cmd.stdoutFd,
      .stderrFd = cmd.stderrFd,
      .env = cmd.env,
      .envOverrides = cmd.envOverrides,
      .workingDir = cmd.workingDir,
      .newProcessGroup = cmd.processGroup,
  };
}

Error acceptConn(Connection& core, ChildWatch& watch, platform::UnixListener& listener,
                 OneSlotQueue<ConnResult>& accepted, std::thread& acceptor, std::chrono::nanoseconds timeout);

using Clock = std::chrono::steady_clock;

// `now` + `span`, or none when that is beyond the clock's range (a wait that
// long has no end worth a timer); a span of zero or less is `now` itself.
std::optional<Clock::time_point> deadlineAfter(Clock::time_point now, std::chrono::nanoseconds span) {
  if (span <= std::chrono::nanoseconds::zero()) return now;
  if (std::chrono::duration_cast<Clock::duration>(span) >= Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(span);
}

// A duration as "2s", "300ms", "250us" or "10ns": the coarsest unit that
// shows it whole.
std::string durationText(std::chrono::nanoseconds span) {
  using namespace std::chrono;
  if (span % seconds(1) == nanoseconds::zero()) return std::to_string(duration_cast<seconds>(span).count()) + "s";
  if (span % milliseconds(1) == nanoseconds::zero()) {
    return std::to_string(duration_cast<milliseconds>(span).count()) + "ms";
  }
  if (span % microseconds(1) == nanoseconds::zero()) {
    return std::to_string(duration_cast<microseconds>(span).count()) + "us";
  }
  return std::to_string(span.count()) + "ns";
}

}  // namespace

struct VELMOR_IPC_HIDDEN ParentIPC::Impl {
  Impl(Context ctx, Command cmd, Registry registry, std::string socketPath);
  ~Impl();

  // Hands the finished object to its user (only Impl may construct one).
  static std::unique_ptr<ParentIPC> own(std::unique_ptr<Impl> impl) {
    return std::unique_ptr<ParentIPC>(new ParentIPC(std::move(impl)));
  }

  Error Start();
  Error Stop();
  Error Wait(std::optional<std::chrono::nanoseconds> limit);
  void OnChildEnd(std::function<void()> callback);
  void SetIncomingCallLimits(IncomingCallLimits limits);
  void SetTrace(TraceHook hook);
  void SetRecording(std::string path);

  Error Shutdown(std::chrono::nanoseconds grace);
  Error Kill();
  // Applies what NewParentWithOptions was given.
  static void configure(ParentIPC& parent, ParentOptions& options);

  Error waitLoop(std::optional<std::chrono::nanoseconds> limit);
  // Removes the socket file, and the private directory it may lie in.
  void removeSocketFiles();

  // Shutdown's steps. Waits up to `grace` for the calls in flight both ways
  // to finish, or for the child's end.
  void awaitCallsDone(std::chrono::nanoseconds grace);
  // Ends the contexts of incoming calls still running, so that methods which
  // watch theirs give up before the connection closes under them. (Setting
  // the stop flag has done so already; this says it where Shutdown needs it.)
  void endIncomingCallContexts() { core_->endIncomingContexts(); }
  // Waits for the child's end, at most `limit` (none: without limit); true
  // once it has ended.
  bool awaitChildEnd(std::optional<std::chrono::nanoseconds> limit);
  // What Wait would make of the child's end; `killed`: Shutdown's SIGKILL
  // was sent after `grace`.
  Error classifyShutdownEnd(bool killed, std::chrono::nanoseconds grace);

  std::unique_ptr<Connection> core_;   // the connection core, owned
  Command cmd_;                        // the parent's own copy of the caller's; Start runs it
  std::shared_ptr<ChildWatch> watch_;  // the child, cmdDone and cmdErr; shared with the waiter
  enum class Phase { kConstructed, kStarted, kWaited };
  Phase phase_ = Phase::kConstructed;
  // Where Start records the connection (empty: nowhere).
  std::string recordingPath_;
  // Where other users could replace the socket file, the directory of our
  // own that holds it (made by Start, removed with the file); else empty.
  std::string privateDir_;
  // How long Start waits for the child to connect.
  std::chrono::nanoseconds connectTimeout_ = defaultAcceptTimeout;
  // The first Shutdown's outcome, which later ones return.
  std::optional<Error> shutdownResult_;
};

Command MakeCommand(std::string program, std::vector<std::string> args) {
  Command cmd;
  cmd.args.reserve(args.size() + 3);
  cmd.args.push_back(program);
  for (auto& arg : args) cmd.args.push_back(std::move(arg));
  cmd.program = std::move(program);
  return cmd;
}

std::expected<std::unique_ptr<ParentIPC>, Error> detail::newParent(Context ctx, Command& cmd, Registry registry) {
  SocketLocation location = chooseSocketPath();
  std::string& socketPath = location.path;
  cmd.stdoutFd = 1;
  cmd.stderrFd = 2;
  for (const std::string& arg : cmd.args) {
    if (arg == kReservedArgument) {
      return std::unexpected(
          Error::New("you should not use `" + std::string(kReservedArgument) + "` argument in your command"));
    }
  }
  cmd.args.emplace_back(kReservedArgument);
  cmd.args.push_back(socketPath);
  // From here on the caller's object is the caller's alone: the parent runs
  // a copy, which the caller changes through command().
  auto impl =
      std::make_unique<ParentIPC::Impl>(std::move(ctx), Command(cmd), std::move(registry), std::move(socketPath));
  impl->privateDir_ = std::move(location.privateDir);
  return ParentIPC::Impl::own(std::move(impl));
}

std::expected<std::unique_ptr<ParentIPC>, Error> detail::newParentWithOptions(ParentOptions options, Command& cmd,
                                                                              Registry registry) {
  auto parent = newParent(std::move(options.context), cmd, std::move(registry));
  if (parent) ParentIPC::Impl::configure(**parent, options);
  return parent;
}

void ParentIPC::Impl::configure(ParentIPC& parent, ParentOptions& options) {
  Impl& impl = *parent.impl_;
  impl.connectTimeout_ = options.connectTimeout;
  impl.SetIncomingCallLimits(options.incomingCallLimits);
  impl.SetTrace(std::move(options.trace));
  impl.SetRecording(std::move(options.recording));
}

ParentIPC::Impl::Impl(Context ctx, Command cmd, Registry registry, std::string socketPath)
    : core_(std::make_unique<Connection>(std::move(registry), std::move(socketPath), std::move(ctx))),
      cmd_(std::move(cmd)),
      watch_(std::make_shared<ChildWatch>(core_->events())) {}

void ParentIPC::Impl::removeSocketFiles() {
  platform::RemoveFile(core_->socketPath());
  if (!privateDir_.empty()) platform::RemoveDirectory(privateDir_);
}

ParentIPC::Impl::~Impl() {
  // The core's destructor closes the connection and joins its threads. The
  // owner's callback is taken away first: a waiter that outlives this object
  // (the child still runs) only reaps the child, touching nothing but what
  // it owns itself. The waiter is joined when the child has ended, else left
  // to finish on its own, leaving the child running.
  watch_->dropCallback();
  if (watch_->waiter.joinable()) {
    if (watch_->waiter.get_id() == std::this_thread::get_id()) {
      watch_->waiter.detach();  // destroyed from inside the callback
    } else if (watch_->cmdDone.fired()) {
      watch_->waiter.join();
    } else {
      watch_->waiter.detach();
    }
  }
}

void ParentIPC::Impl::OnChildEnd(std::function<void()> callback) {
  MutexLock lock(watch_->callbackMu);
  watch_->onEnd = std::move(callback);
}

void ParentIPC::Impl::SetIncomingCallLimits(IncomingCallLimits limits) {
  if (phase_ == Phase::kConstructed) core_->setIncomingCallLimits(limits);
}

void ParentIPC::Impl::SetTrace(TraceHook hook) {
  if (phase_ == Phase::kConstructed) core_->setTrace(std::move(hook));
}

void ParentIPC::Impl::SetRecording(std::string path) {
  if (phase_ == Phase::kConstructed) recordingPath_ = std::move(path);
}

Error ParentIPC::Impl::Start() {
  if (phase_ != Phase::kConstructed) return Error::New("ipc has already been started");
  phase_ = Phase::kStarted;
  if (!recordingPath_.empty()) {
    auto recorder = Recorder::Open(recordingPath_, "parent");
    if (!recorder) return std::move(recorder.error());
    core_->setRecorder(std::move(*recorder));
  }

  platform::RemoveFile(core_->socketPath());
  if (!privateDir_.empty()) {
    if (Error err = platform::MakePrivateDirectory(privateDir_)) return Error::Wrap("listen unix socket", err);
  }
  auto listener = platform::UnixListener::listen(core_->socketPath());
  if (!listener) {
    removeSocketFiles();
    return Error::Wrap("listen unix socket", std::move(listener.error()));
  }

  // However Start returns from here on, the accepting task is woken and
  // joined, and the listener closed, which removes the socket file. The
  // queue the task delivers into is declared first, so it outlives the task.
  OneSlotQueue<ConnResult> accepted(*core_->events());
  std::thread acceptor;
  struct ListenerCloser {
    Impl& parent;
    platform::UnixListener& listener;
    std::thread& acceptor;
    ~ListenerCloser() {
      listener.interrupt();
      if (acceptor.joinable()) acceptor.join();
      listener.close();  // removes the socket file
      parent.removeSocketFiles();
    }
  } closer{*this, *listener, acceptor};

  // The command as it stands now; later changes to it are not looked at.
  const Command& cmd = cmd_;
  if (Error err = CheckCommand(cmd)) return Error::Wrap("cmd start", std::move(err));
  auto child = platform::ChildProcess::spawn(spawnOptionsOf(cmd));
  if (!child) return Error::Wrap("cmd start", std::move(child.error()));
  watch_->child = std::move(*child);

  watch_->waiter = std::thread([watch = watch_] {
    {
      MutexLock lock(watch->callbackMu);
      watch->waiterId = std::this_thread::get_id();
    }
    auto status = watch->child->wait();
    if (!status) {
      watch->cmdErr = std::move(status.error());
    } else if (status->exitCode != 0) {
      watch->cmdErr = Error::FromWaitStatus(platform::WaitStatusText(*status), *status);
    }
    watch->cmdDone.fire();
    watch->runCallback();
  });

  return acceptConn(*core_, *watch_, *listener, accepted, acceptor, connectTimeout_);
}

namespace {

// Starts the accepting task and waits for the first of: a connection, an
// accept error, the child's end, or `timeout` (defaultAcceptTimeout unless
// the options said otherwise). A connection the task delivers after another
// way was taken is closed with `accepted`.
Error acceptConn(Connection& core, ChildWatch& watch, platform::UnixListener& listener,
                 OneSlotQueue<ConnResult>& accepted, std::thread& acceptor, std::chrono::nanoseconds timeout) {
  acceptor = std::thread([&accepted, &listener] { accepted.tryPut(ConnResult{listener.accept()}); });
  const auto deadline = deadlineAfter(Clock::now(), timeout).value_or(Clock::time_point::max());
  WakeGroup& group = *core.events();
  MutexLock lock(group.mu);
  for (;;) {
    if (auto result = accepted.tryTakeLocked(group)) {
      lock.unlock();
      if (!result->conn) {
        (void)watch.child->signal(platform::kSigKill);
        return Error::Wrap("accept", std::move(result->conn.error()));
      }
      core.attachConn(std::make_unique<platform::UnixConn>(std::move(*result->conn)));
      return {};
    }
    if (watch.cmdDone.firedLocked(group)) {
      lock.unlock();
      Error cause = watch.cmdErr ? watch.cmdErr : Error::FromWaitStatus("exit status 0", WaitStatus{.exitCode = 0});
      return Error::Wrap("cmd exited before accepting connection", std::move(cause));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      (void)watch.child->signal(platform::kSigKill);
      return Error::New("accept timeout");
    }
    (void)group.cv.waitUntil(lock, deadline);
  }
}

}  // namespace

Error ParentIPC::Impl::Stop() {
  if (!watch_->child) return notStarted();
  if (core_->pendingCount() > 0) return Error::New("there are calls pending", Error::Kind::Busy);
  if (core_->processingCount() > 0) return Error::New("there are calls processing", Error::Kind::Busy);
  core_->setStopRequested(true);
  if (Error err = watch_->child->signal(platform::kSigInt)) return Error::Wrap("send SIGINT", std::move(err));
  return Wait(std::nullopt);
}

Error ParentIPC::Impl::Wait(std::optional<std::chrono::nanoseconds> limit) {
  if (!watch_->child) return notStarted();
  if (phase_ == Phase::kWaited) return Error::New("ipc has already been waited for");
  phase_ = Phase::kWaited;
  Error retErr = waitLoop(limit);
  core_->closeConn();
  removeSocketFiles();
  return retErr;
}

Error ParentIPC::Impl::waitLoop(std::optional<std::chrono::nanoseconds> limit) {
  using Clock = std::chrono::steady_clock;
  Error retErr;
  WakeGroup& group = *core_->events();
  for (;;) {
    // A fresh timer each pass. A limit too large to add to the clock (up to
    // 2^63-1 ns) means no timer at all rather than an overflowed, early one.
    std::optional<Clock::time_point> deadline;
    if (limit) {
      const auto now = Clock::now();
      if (*limit <= std::chrono::nanoseconds::zero()) {
        deadline = now;
      } else if (std::chrono::duration_cast<Clock::duration>(*limit) < Clock::time_point::max() - now) {
        deadline = now + std::chrono::duration_cast<Clock::duration>(*limit);
      }
    }
    MutexLock lock(group.mu);
    for (;;) {
      if (auto err = core_->takeInternalErrorLocked(group)) {
        return mergeErr({retErr, Error::Wrap("ipc internal error", std::move(*err))});
      }
      if (watch_->cmdDone.firedLocked(group)) {
        lock.unlock();
        const Error& cmdErr = watch_->cmdErr;
        if (!cmdErr) return retErr;
        const auto status = cmdErr.waitStatus();
        const bool requestedInterrupt = status && status->signal == platform::kSigInt && core_->stopRequested();
        if (requestedInterrupt) return retErr;
        return mergeErr({retErr, Error::Wrap("cmd wait", cmdErr)});
      }
      if (deadline && Clock::now() >= *deadline) break;
      if (deadline) {
        (void)group.cv.waitUntil(lock, *deadline);
      } else {
        group.cv.wait(lock);
      }
    }
    lock.unlock();
    core_->setStopRequested(true);
    if (Error err = watch_->child->signal(platform::kSigInt)) {
      if (err.Is(platform::ErrProcessDone())) {
        // The child has just ended and the waiter is about to fire cmdDone:
        // that end is what gets classified. Signalling on (a zero limit
        // passes in a tight loop) would only pile up this same failure.
        limit.reset();
        continue;
      }
      retErr = mergeErr({retErr, Error::Wrap("send SIGINT", std::move(err))});
    }
  }
}

Error ParentIPC::Impl::Kill() {
  if (!watch_->child) return notStarted();
  if (Error err = watch_->child->signal(platform::kSigKill)) return Error::Wrap("send SIGKILL", std::move(err));
  return {};
}

Error ParentIPC::Impl::Shutdown(std::chrono::nanoseconds grace) {
  if (shutdownResult_) return *shutdownResult_;
  if (!watch_->child) return notStarted();
  platform::ChildProcess& child = *watch_->child;
  grace = std::max(grace, std::chrono::nanoseconds::zero());
  // A Wait (or Stop) that ran before has closed the connection and reported
  // what was raised until then; what came after follows from that close.
  const bool waitedBefore = phase_ == Phase::kWaited;
  phase_ = Phase::kWaited;
  core_->setStopRequested(true);
  // Asked before any signal, so that whatever the child started in its group
  // goes with it however it ends from here on. (A child reaped before this
  // Shutdown took its group's id along: what is left there is out of reach.)
  (void)child.killGroupOnEnd();

  awaitCallsDone(grace);
  endIncomingCallContexts();
  // An internal error raised up to here is the peer's or ours; the ones that
  // follow from closing the connection (answers that can no longer be
  // written) are not, so the queue is not looked at again.
  std::optional<Error> internalErr = waitedBefore ? std::nullopt : core_->takeInternalError();
  core_->closeConn();

  Error signalErr;
  bool killed = false;
  if (!watch_->cmdDone.fired()) {
    if (Error err = child.signal(platform::kSigInt); err && !err.Is(platform::ErrProcessDone())) {
      signalErr = Error::Wrap("send SIGINT", std::move(err));
    }
    if (!awaitChildEnd(grace)) {
      if (Error err = child.signal(platform::kSigKill); err && !err.Is(platform::ErrProcessDone())) {
        // Nothing else can end it: say so rather than wait for good.
        signalErr = mergeErr({signalErr, Error::Wrap("send SIGKILL", std::move(err))});
      } else {
        killed = !err;
        (void)awaitChildEnd(std::nullopt);
      }
    }
  }
  removeSocketFiles();

  Error outcome =
      watch_->cmdDone.fired() ? classifyShutdownEnd(killed, grace) : Error::New("shutdown: the child did not end");
  if (internalErr) outcome = mergeErr({Error::Wrap("ipc internal error", std::move(*internalErr)), outcome});
  shutdownResult_ = mergeErr({signalErr, outcome});
  return *shutdownResult_;
}

void ParentIPC::Impl::awaitCallsDone(std::chrono::nanoseconds grace) {
  // The core tells nobody when its counts of calls change, so they are
  // looked at every millisecond; the child's end wakes the wait at once.
  constexpr auto kLookEvery = std::chrono::milliseconds(1);
  const std::optional<Clock::time_point> deadline = deadlineAfter(Clock::now(), grace);
  WakeGroup& group = *core_->events();
  for (;;) {
    if (core_->pendingCount() == 0 && core_->processingCount() == 0) return;
    MutexLock lock(group.mu);
    if (watch_->cmdDone.firedLocked(group)) return;
    const auto now = Clock::now();
    if (deadline && now >= *deadline) return;
    (void)group.cv.waitUntil(lock, deadline ? std::min(*deadline, now + kLookEvery) : now + kLookEvery);
  }
}

bool ParentIPC::Impl::awaitChildEnd(std::optional<std::chrono::nanoseconds> limit) {
  const std::optional<Clock::time_point> deadline = limit ? deadlineAfter(Clock::now(), *limit) : std::nullopt;
  WakeGroup& group = *core_->events();
  MutexLock lock(group.mu);
  while (!watch_->cmdDone.firedLocked(group)) {
    if (!deadline) {
      group.cv.wait(lock);
    } else if (Clock::now() >= *deadline) {
      return false;
    } else {
      (void)group.cv.waitUntil(lock, *deadline);
    }
  }
  return true;
}

Error ParentIPC::Impl::classifyShutdownEnd(bool killed, std::chrono::nanoseconds grace) {
  // As waitLoop classifies: the stop flag is set, so an end by SIGINT is
  // clean.
  const Error& cmdErr = watch_->cmdErr;
  if (!cmdErr) return {};
  const auto status = cmdErr.waitStatus();
  if (status && status->signal == platform::kSigInt && core_->stopRequested()) return {};
  Error err = Error::Wrap("cmd wait", cmdErr);
  // Only an end by our own SIGKILL is told as the kill; a child that died
  // otherwise meanwhile is reported as Wait would.
  if (killed && status && status->signal == platform::kSigKill) {
    return Error::Wrap("shutdown: killed after " + durationText(grace) + " grace", std::move(err), Error::Kind::Killed);
  }
  return err;
}

// The public face passes everything to Impl, its calls to the core.
ParentIPC::ParentIPC(std::unique_ptr<Impl> impl) noexcept : CoreIpc(*impl->core_), impl_(std::move(impl)) {}
ParentIPC::~ParentIPC() = default;

Error ParentIPC::Start() { return impl_->Start(); }
Error ParentIPC::Stop() { return impl_->Stop(); }
Error ParentIPC::Wait(std::optional<std::chrono::nanoseconds> limit) { return impl_->Wait(limit); }
Error ParentIPC::Shutdown(std::chrono::nanoseconds grace) { return impl_->Shutdown(grace); }
Error ParentIPC::Kill() { return impl_->Kill(); }
void ParentIPC::OnChildEnd(std::function<void()> callback) { impl_->OnChildEnd(std::move(callback)); }
void ParentIPC::SetIncomingCallLimits(IncomingCallLimits limits) { impl_->SetIncomingCallLimits(limits); }
void ParentIPC::SetTrace(TraceHook hook) { impl_->SetTrace(std::move(hook)); }
void ParentIPC::SetRecording(std::string path) { impl_->SetRecording(std::move(path)); }

Command& ParentIPC::command() noexcept { return impl_->cmd_; }
const Command& ParentIPC::command() const noexcept { return impl_->cmd_; }

const std::string& ParentIPC::SocketPath() const noexcept { return impl_->core_->socketPath(); }

int ParentIPC::Pid() const noexcept { return impl_->watch_->child ? impl_->watch_->child->pid() : 0; }

}  // namespace velmor::ipc
