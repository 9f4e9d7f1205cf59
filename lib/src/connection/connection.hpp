// `Connection`: the side-neutral core of one IPC connection.
//
// It owns the connection once established, runs outgoing calls (ids, the
// pending table, waiting for responses), reads the connection line by line,
// hands responses to their calls, runs incoming calls and answers them.
// Lines go out through a LineWriter (each sender returns as soon as its own
// line is written).
//
// Reading is done by whichever thread holds the read turn. A caller waiting
// alone for its response takes the turn and reads (and dispatches) for
// everyone, so its own response reaches it without a hand-over between
// threads; it first polls the socket briefly (SpinPolicy) before sleeping in
// the kernel. When it has its response it parks the turn, so the next call
// takes it at no cost, and the core's reading thread takes it back if no
// call comes within kParkTimeout. While several callers wait, the reading
// thread reads for all of them; callers it wakes wake others in turn
// (kWakeFanOut each, given more than two CPUs), so no single thread does all
// the waking. The reading thread runs each incoming call it reads itself,
// with a pool stand-by that takes the reading over should the call run long
// (read_turn.cpp says how); callers that read hand incoming calls to the
// pool.
//
// When reading ends for any reason (end of stream, read error, undecodable
// line), or the connection is closed (closeConn, or a line left half-written), the
// connection is over: every pending call fails at once with "call cancelled
// due to ipc termination", and so does every later call.
//
// Threads: users call `Call`/`CallAsync` and wait on futures from any
// thread; the reading thread and pool tasks run the background loop and
// `handleCall`; the controlling thread runs `closeConn`. Lock order: readMu_ or the writer's lock, then mu_,
// then a CallState's mu (see call_state.hpp); readMu_ and the writer's lock
// are never held together. The destructor closes the connection, joins the
// reading thread and waits for every incoming call to finish.
//
// The locks and what they guard are annotated for clang's thread-safety
// analysis. The read turn is `readTurn_`, a Role: granted under readMu_,
// it is claimed by the thread it went to, for as long as it reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "connection/call_core.hpp"
#include "connection/call_state.hpp"
#include "connection/describe.hpp"
#include "connection/line_writer.hpp"
#include "connection/recorder.hpp"
#include "connection/spin_policy.hpp"
#include "connection/sync.hpp"
#include "connection/task_pool.hpp"
#include "connection/tracer.hpp"
#include "platform/platform.hpp"
#include "velmor/ipc/common.hpp"
#include "velmor/ipc/context.hpp"
#include "velmor/ipc/endpoint.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/value.hpp"
#include "wire/codec.hpp"
#include "wire/line_reader.hpp"

namespace velmor::ipc {

// One outgoing call awaiting its response: it leaves the pending table
// exactly once, and only the remover delivers its result.
struct PendingCall final : CallState {
  explicit PendingCall(bool blocking) : CallState(blocking) {}
  // Set by startCall before anyone else sees the call.
  std::int64_t id = 0;
  // The call's own context (one that never ends unless the caller gave
  // one), and the earlier of its deadline and the connection's.
  Context callCtx;
  std::optional<Context::Clock::time_point> deadline;
  // The caller takes a first result that arrived as a long Base64 text as
  // its bytes (detail::BytesFirstResult).
  bool bytesFirstResult = false;
  // Only while tracing: the method, and when the call began.
  std::string tracedMethod;
  Context::Clock::time_point tracedSince{};
};

// How many ids of calls abandoned by their own context are remembered, so
// that their late answers are dropped quietly. An answer later than this
// many abandoned calls counts as one for an unknown id.
inline constexpr std::size_t kAbandonedIdsKept = 4096;

// The text every call gets once the connection is over.
const Error& ErrIpcTerminated();

// Callers a woken caller wakes in turn (with CPUs enough to run them side by
// side; see Connection::fanOut_).
inline constexpr std::size_t kWakeFanOut = 2;

// Takes the delivered result of `call`. A call whose context (its own, or
// the connection's) has ended reports that end, unless a response is what
// ended it.
std::expected<Vals, Error> TakeCallResult(PendingCall& call, const Context& ctx);

// Side-neutral: it makes the calls of whichever side owns it (CallCore).
class Connection final : public detail::CallCore {
 public:
  Connection(Registry localApis, std::string socketPath, Context ctx, IncomingCallLimits limits = {});
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::expected<Vals, Error> call(const Context& callCtx, std::string_view method, Vals params) override;
  CallFuture callAsync(const Context& callCtx, std::string_view method, Vals params) override;

  // Stores the established connection and starts the reading thread. Called
  // once, before the connection is used by anyone else.
  void attachConn(std::unique_ptr<platform::UnixConn> connection);
  // Before attachConn only.
  void setIncomingCallLimits(IncomingCallLimits limits) { limits_ = limits; }
  // The trace hook (see TraceEvent); an empty one traces nothing. Before
  // attachConn only: the hook is then read without a lock.
  void setTrace(TraceHook hook);
  // Records every line both ways (recorder.hpp); a write that fails later
  // is told as an internal error through the trace hook only. Before
  // attachConn only.
  void setRecorder(std::unique_ptr<Recorder> recorder);

  // Queues an internal error for whoever watches the connection; when one
  // is already queued, the new one is dropped.
  void raiseErr(Error err);
  // Closes the connection and fails every pending call; later calls fail
  // with the termination text at once. Idempotent.
  void closeConn() EXCLUDES(mu_);

  // Incoming calls (dispatch.cpp).
  // Runs one incoming call and answers it (pool tasks; the fuzzer calls it
  // directly). `lineBytes`: the size of its line, for the trace. With
  // `mayDefer`, a short answer may wait in the writer for the next one
  // (see flushAnswers).
  void handleCall(Message msg, std::size_t lineBytes = 0, bool mayDefer = false);

  // The stop request: once set, incoming calls that have not begun are
  // dropped unanswered and new outgoing calls fail with "ipc is stopping".
  // Setting it also ends the contexts of the incoming calls running (and of
  // those that begin later).
  void setStopRequested(bool requested) {
    stopRequested_.store(requested, std::memory_order_release);
    if (requested) endIncomingContexts();
  }
  // Ends the contexts of incoming calls now running, and makes those of
  // later ones begin ended. Idempotent.
  void endIncomingContexts() EXCLUDES(incomingMu_);
  bool stopRequested() const noexcept { return stopRequested_.load(std::memory_order_acquire); }

  bool connected() const noexcept { return conn_.load(std::memory_order_acquire) != nullptr; }
  std::size_t pendingCount() EXCLUDES(mu_);
  // Incoming calls still being run or answered.
  std::int64_t processingCount() const noexcept { return processing_.load(std::memory_order_acquire); }
  const std::string& socketPath() const noexcept { return socketPath_; }

  // Internal errors and the end of reading are told through one lock and
  // condition variable, which the owner may share for events of its own
  // (the parent's child watch) to wait for any of them at once. The *Locked
  // ones take the group (*events()) whose lock the caller holds.
  const std::shared_ptr<WakeGroup>& events() const noexcept { return events_; }
  std::optional<Error> takeInternalErrorLocked(WakeGroup& held) REQUIRES(held.mu) {
    return errors_.tryTakeLocked(held);
  }
  std::optional<Error> takeInternalError() { return errors_.tryTake(); }
  bool readEndedLocked(const WakeGroup& held) const REQUIRES(held.mu) { return readEnded_.firedLocked(held); }

  // Waits for `call`'s outcome, reading the connection meanwhile when no one
  // else does. Used by Call and by futures.
  std::expected<Vals, Error> waitCall(const std::shared_ptr<PendingCall>& call) EXCLUDES(readMu_, mu_);

 private:
  friend struct ConnectionAccess;
  // For tests only (ConnectionAccess below).
  Error sendMsg(const Message& msg);
  bool connClosed() const noexcept {
    platform::UnixConn* connection = conn_.load(std::memory_order_acquire);
    return connection != nullptr && connection->closed();
  }
  std::size_t queuedLines() { return writer_ ? writer_->queuedLines() : 0; }
  std::int64_t idsIssued() EXCLUDES(mu_);

  const Registry localApis_;
  // "_ipc.Describe", answered besides the published methods (describe.hpp).
  const detail::PublishedMethod describe_ = MakeDescribeMethod(localApis_);
  const std::string socketPath_;
  const Context ctx_;
  // Written once by attachConn before the reading thread starts; read
  // without `mu_` (acquire pairs with attachConn's release).
  std::atomic<platform::UnixConn*> conn_{nullptr};
  const std::shared_ptr<WakeGroup> events_ = std::make_shared<WakeGroup>();
  OneSlotQueue<Error> errors_{*events_};
  // Fired when reading has stopped for good.
  OneTimeSignal readEnded_{*events_};
  Mutex mu_;
  std::int64_t nextId_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::int64_t, std::shared_ptr<PendingCall>> pending_ GUARDED_BY(mu_);
  // Atomics read without `mu_`: each is a single counter or flag whose
  // readers only need its latest value.
  std::atomic<std::int64_t> processing_{0};
  std::atomic<bool> stopRequested_{false};
  // Contexts of running incoming calls that take one, by id.
  Mutex incomingMu_;
  std::unordered_map<std::int64_t, Context> incoming_ GUARDED_BY(incomingMu_);
  bool incomingEnded_ GUARDED_BY(incomingMu_) = false;  // stopping began, or the connection ended

  // Who holds the read turn.
  enum class ReadOwner {
    kBackground,  // the thread that runs the background loop
    kParked,      // nobody: the background loop stepped aside for a caller about to wait
    kCaller,      // readHolder_
    kFree,        // nobody, and no thread runs the background loop: its thread is
                  // serving an incoming call; a caller may take the turn at once,
                  // the serving thread takes it back, or a stand-by after a while
  };
  // Why a turn at reading ended.
  enum class ReadExit { kOwnResult, kYield, kStalled, kTimeout, kEnded, kServe };
  // What dispatching the buffered lines came to.
  enum class Dispatch { kMore, kStalled, kEnded, kServe };
  // An incoming call the background loop's thread runs itself, and the size
  // of its line.
  struct ServeJob {
    Message msg;
    std::size_t lineBytes = 0;
    // More of the stream was already read: the answer may wait for the
    // next call's (it goes out by the time reading goes on).
    bool mayDefer = false;
    // No call: just write the answers that wait.
    bool flushOnly = false;
  };

  // What became of an answer: the bytes written (0 when none could be), and
  // the failure that was answered instead of the method's, or that kept the
  // answer from being written.
  struct Answered {
    std::size_t bytes = 0;
    Error err;
  };
  // Answers call `id`; drops `doneCounter` (if given) by one right after the
  // line is written, or when nothing could be written.
  Answered sendResponse(std::int64_t id, Vals results, std::string errorText, std::atomic<std::int64_t>* doneCounter,
                        bool mayDefer = false);
  // The contexts of incoming calls whose methods take one (dispatch.cpp).
  Context beginIncoming(std::int64_t id) EXCLUDES(incomingMu_);
  void finishIncoming(std::int64_t id, const Context& ctx) EXCLUDES(incomingMu_);
  // A caller's give-up for call msg.Id: ends its context with the caller's
  // kind; a call not running is no fault.
  void handleCancel(const Message& msg) EXCLUDES(incomingMu_);
  // Tells the other side that call `id`, whose line went out, was given up.
  void sendCancel(std::int64_t id, const Error& why);
  // Writes the answers deferred in the writer, if any. Whoever lets an
  // answer wait there calls this once it has no next call to run at once:
  // the background loop before it reads again, or yields or ends, and a
  // serving thread that does not get the loop back.
  void flushAnswers();
  // Raises "send response for id=N: write message: ..." for an answer whose
  // write failed, unless the peer has gone (reading sees that end).
  void reportUnwritten(std::int64_t id, const LineWriter::Result& written);
  // What became of answers written with another line: their calls are no
  // longer counted as processing, and a failed write is reported per call.
  void settleCarried(const std::vector<std::int64_t>& ids, const LineWriter::Result& written);
  // The method an incoming call names; a failure is its whole text, `prefix`
  // first.
  std::expected<const detail::PublishedMethod*, std::string> lookupMethod(std::string_view methodName,
                                                                          std::string_view prefix) const;
  // Whether the long strings of the line that begins with `head` are worth
  // decoding as it comes in: a call to a method with a Blob or Value
  // parameter, or the answer to a call that takes its first result as
  // bytes (the reader's decode gate). Others would get the texts back.
  bool wantsDecodedStrings(std::string_view head) EXCLUDES(mu_);
  // Gives a call whose line held decoded strings its texts back, except
  // where its method's parameters want the bytes (a blob's data for a Blob
  // or Value parameter).
  void restoreDecodedArguments(Message& call) const;
  // Starts a call: entry checks, id, line written. Returns the call, or its
  // failure.
  std::expected<std::shared_ptr<PendingCall>, Error> startCall(const Context& callCtx, std::string_view method,
                                                               Vals params, bool blocking);
  // Writes a call line with large arguments in pieces (writeInPieces).
  LineWriter::Result writeCallInPieces(Message& msg, PendingCall& call);
  // Encodes msg's line and writes it in pieces of about kPieceBytes, under
  // one writer turn; `beforeLast` hears the line's size just before its
  // last piece goes out, and `lineBytes` is what was handed to the writer.
  // msg must encode for sure (EncodesWithoutFailure); it is left empty.
  LineWriter::Result writeInPieces(Message& msg, CallState& state, std::optional<Context::Clock::time_point> deadline,
                                   std::size_t& lineBytes, const std::function<void(std::size_t)>& beforeLast);
  // Pieces of a line written in pieces.
  static constexpr std::size_t kPieceBytes = 1024 * 1024;
  // The pending table loses `id`; true when it was still there. With
  // `abandon`, the id is then remembered as abandoned (in the same step, so
  // its answer can never fall between the two).
  bool forget(std::int64_t id, bool abandon = false) EXCLUDES(mu_);
  // Why a call whose context has ended gives up, and whether it was the
  // call's own context.
  std::pair<Error, bool> endOfContexts(const PendingCall& call) const;
  // Ends the connection's life for calls: fails every pending call and
  // refuses later ones. Idempotent.
  void terminate() EXCLUDES(mu_);

  // The read turn.
  void readingThread() EXCLUDES(readMu_);
  // The background loop: reads whenever no caller does, and waits while one
  // does. One thread at a time runs it (loopRunning_): the reading thread,
  // or a stand-by pool task that stepped in while that thread served an
  // incoming call. Returns once this thread no longer runs it, or reading
  // has ended.
  void backgroundLoop() EXCLUDES(readMu_);
  // Runs an incoming call on the loop's own thread, with the read turn and
  // the loop left to whoever needs them meanwhile; true when this thread
  // runs the loop again afterwards.
  bool serveInline(ServeJob job) EXCLUDES(readMu_);
  // The stand-by of serveInline: takes over the loop if the call it stands
  // by for (serveEpoch_ == epoch) is still running.
  void standIn(std::uint64_t epoch) EXCLUDES(readMu_);
  ReadExit readAsOwner(PendingCall* self, const std::optional<Context::Clock::time_point>& deadline) REQUIRES(readTurn_)
      EXCLUDES(readMu_);
  Dispatch dispatchBuffered(PendingCall* self, bool& ownResult) REQUIRES(readTurn_);
  // `decodedStrings`: its line held strings decoded as they came in.
  bool handleResponse(Message msg, std::size_t lineBytes, PendingCall* self, bool decodedStrings) REQUIRES(readTurn_)
      EXCLUDES(mu_);
  void finishReading() REQUIRES(readTurn_) EXCLUDES(readMu_);
  void releaseReadTurnLocked() REQUIRES(readMu_);
  void giveTurnToReadingThreadLocked() REQUIRES(readMu_);
  void setOwnerLocked(ReadOwner owner) REQUIRES(readMu_);
  void grantLocked(std::shared_ptr<PendingCall> next) REQUIRES(readMu_);
  void leaveReading(const std::shared_ptr<PendingCall>& call) EXCLUDES(readMu_);
  void requestReadTurn() EXCLUDES(readMu_);
  // Wakes up to kFanOut callers whose results are in.
  void helpWake() EXCLUDES(wakeMu_);
  void flushWakes() REQUIRES(readTurn_) EXCLUDES(wakeMu_);

  // Encodes msg and its LF into `line` (a large line into the spare buffer).
  Error encodeLine(Message& msg, std::unique_ptr<std::string>& line, bool& spare);
  void releaseLine(std::unique_ptr<std::string> line, bool spare);
  // Holds at most one reusable encode buffer for large lines.
  struct SpareLine {
    SpareLine() = default;
    SpareLine(const SpareLine&) = delete;
    SpareLine& operator=(const SpareLine&) = delete;
    ~SpareLine() { delete slot.exchange(nullptr); }
    std::unique_ptr<std::string> take() { return std::unique_ptr<std::string>(slot.exchange(nullptr)); }
    void give(std::unique_ptr<std::string> buffer);
    // Exchanged without a lock: whoever takes the buffer owns it, and a
    // sender that finds the slot empty makes its own.
    std::atomic<std::string*> slot{nullptr};
  };

  // The trace point of a call's end.
  void traceEnded(const PendingCall& call, const Error& err, std::size_t bytes) const noexcept;

  IncomingCallLimits limits_;
  // Set before attachConn, then only read: a plain pointer test per event.
  Tracer tracer_;
  // Set before attachConn, then only read; after tracer_ (its thread tells
  // the tracer) and before writer_ (which holds it).
  std::unique_ptr<Recorder> recorder_;
  bool terminated_ GUARDED_BY(mu_) = false;
  // Ids of calls abandoned by their own context, oldest first in the order
  // (which may still hold ids whose late answer has come since).
  std::unordered_set<std::int64_t> abandoned_ GUARDED_BY(mu_);
  std::deque<std::int64_t> abandonedOrder_ GUARDED_BY(mu_);
  std::unique_ptr<platform::UnixConn> connOwner_;
  std::unique_ptr<LineWriter> writer_;
  SpareLine spareLine_;
  SpinPolicy spin_;
  const std::size_t fanOut_;  // callers the reader wakes itself per chunk

  // The read turn. readMu_ guards who holds it and who waits for it; the
  // reader state after them is guarded by the turn itself (readTurn_),
  // which is handed over under readMu_.
  Mutex readMu_;
  CondVar readingCv_;  // the reading thread waits for its turn
  ReadOwner readOwner_ GUARDED_BY(readMu_) = ReadOwner::kBackground;
  PendingCall* readHolder_ GUARDED_BY(readMu_) = nullptr;
  std::deque<std::shared_ptr<PendingCall>> followers_ GUARDED_BY(readMu_);  // callers waiting for the turn
  bool handoffWanted_ GUARDED_BY(readMu_) = false;
  bool readDone_ GUARDED_BY(readMu_) = false;
  // Some thread runs backgroundLoop (the reading thread, from the start).
  bool loopRunning_ GUARDED_BY(readMu_) = true;
  // Counts hand-overs of the loop, so that a stand-by for a call that
  // has finished since knows it is not wanted.
  std::uint64_t serveEpoch_ GUARDED_BY(readMu_) = 0;
  Context::Clock::time_point parkedAt_ GUARDED_BY(readMu_);
  // When the reading thread next looks at the turn on its own.
  Context::Clock::time_point readerLooksAt_ GUARDED_BY(readMu_) = Context::Clock::time_point::max();
  // Read by the reading thread without readMu_ between lines: a stale value
  // only delays the hand-over by one line.
  std::atomic<bool> handoffHint_{false};
  // Threads waiting for their result, and readOwner_ as seen without
  // readMu_: together they decide where the read turn goes (see waitCall).
  std::atomic<int> sleepers_{0};
  std::atomic<ReadOwner> ownerMirror_{ReadOwner::kBackground};
  platform::Waker readWake_;
  Role readTurn_;
  // Created by attachConn before reading starts; read by the turn's holder.
  std::unique_ptr<LineReader> lineReader_ PT_GUARDED_BY(readTurn_);
  std::optional<Message> stalledCall_ GUARDED_BY(readTurn_);  // decoded, waiting for room in the pool
  std::optional<ServeJob> serveJob_ GUARDED_BY(readTurn_);    // decoded, for the loop's thread to run
  std::size_t stalledBytes_ GUARDED_BY(readTurn_) = 0;
  bool decodeFailed_ GUARDED_BY(readTurn_) = false;
  // Results delivered to sleepers in this chunk.
  std::vector<std::shared_ptr<PendingCall>> wakeBatch_ GUARDED_BY(readTurn_);

  // Callers still to be woken, shared among the woken ones.
  Mutex wakeMu_;
  std::vector<std::shared_ptr<PendingCall>> toWake_ GUARDED_BY(wakeMu_);
  // toWake_.size() as seen without wakeMu_: lets helpWake skip the lock
  // when nobody is left to wake.
  std::atomic<std::size_t> toWakeCount_{0};

  std::thread reader_;
  // Declared last: destroyed first, so tasks finish while the rest lives.
  TaskPool tasks_;
};

// What tests and test children reach in a connection beyond its interface.
struct ConnectionAccess {
  // Writes one line as it is (raw lines, answers to unknown ids).
  static Error sendMsg(Connection& core, const Message& msg) { return core.sendMsg(msg); }
  // Whether the attached connection has been closed (by closeConn, or by a
  // line left half-written).
  static bool connClosed(const Connection& core) noexcept { return core.connClosed(); }
  // Lines queued in the writer, the one being written included.
  static std::size_t queuedLines(Connection& core) { return core.queuedLines(); }
  // Ids handed out so far (the next call's id).
  static std::int64_t idsIssued(Connection& core) { return core.idsIssued(); }
  // Callers asleep until their results are in (none of them reading).
  static int sleepers(const Connection& core) { return core.sleepers_.load(std::memory_order_seq_cst); }
  // Incoming calls waiting in the pool for a thread.
  static std::size_t queuedCalls(Connection& core) { return core.tasks_.waiting(); }
};

}  // namespace velmor::ipc
