// `ipcCommon`: the side-neutral core of one IPC connection.
//
// It owns the connection once established, runs outgoing calls (ids, the
// pending table, waiting for responses), reads the connection line by line,
// hands responses to their calls, runs each incoming call on a task of its
// own and answers it. Lines go out through a LineWriter (each sender returns
// as soon as its own line is written).
//
// Reading is done by whichever thread holds the read turn. A caller waiting
// alone for its response takes the turn and reads (and dispatches) for
// everyone, so its own response reaches it without a hand-over between
// threads; it first polls the socket briefly (SpinPolicy) before sleeping in
// the kernel. When it has its response it parks the turn, so the next call
// takes it at no cost, and the core's reading thread takes it back if no
// call comes within kParkTimeout. While several callers wait, the reading
// thread reads for all of them; callers it wakes wake others in turn
// (kFanOut each, given more than two CPUs), so no single thread does all
// the waking.
//
// When reading ends for any reason (end of stream, read error, undecodable
// line), or the connection is closed (closeConn, or a line left half-written), the
// connection is over: every pending call fails at once with "call cancelled
// due to ipc termination", and so does every later call.
//
// Threads: users call `Call`/`CallAsync` and wait on futures from any
// thread; the reading thread; pool tasks run `handleCall`; the controlling
// thread runs `closeConn`. Lock order: readMu_ or the writer's lock, then mu,
// then a CallState's mu (see call_state.hpp); readMu_ and the writer's lock
// are never held together. The destructor closes the connection, joins the
// reading thread and waits for every incoming call to finish.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "call_state.hpp"
#include "line_reader.hpp"
#include "line_writer.hpp"
#include "platform.hpp"
#include "spin_policy.hpp"
#include "sync.hpp"
#include "task_pool.hpp"
#include "velmor/ipc/common.hpp"
#include "velmor/ipc/context.hpp"
#include "velmor/ipc/endpoint.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/value.hpp"
#include "velmor/ipc/wire.hpp"

namespace velmor::ipc {

// One outgoing call awaiting its response: it leaves the pending table
// exactly once, and only the remover delivers its result.
struct pendingCall final : CallState {
  std::int64_t id = 0;
};

// The text every call gets once the connection is over.
const Error& ErrIpcTerminated();

// Side-neutral: it implements `IpcCommon` for whichever side owns it.
class ipcCommon final : public IpcCommon {
 public:
  ipcCommon(Registry localApis, std::string socketPath, Context ctx, IncomingCallLimits limits = {});
  ~ipcCommon() override;
  ipcCommon(const ipcCommon&) = delete;
  ipcCommon& operator=(const ipcCommon&) = delete;

  using IpcCommon::Call;
  using IpcCommon::CallAsync;
  std::expected<Vals, Error> Call(std::string_view method, Vals params) override;
  CallFuture CallAsync(std::string_view method, Vals params) override;
  Value ConvType(ParamKind param, Value::Kind argKind, Value arg) const override;

  // Stores the established connection and starts the reading thread. Called
  // once, before the connection is used by anyone else.
  void attachConn(std::unique_ptr<platform::UnixConn> connection);
  // Before attachConn only.
  void setIncomingCallLimits(IncomingCallLimits limits) { limits_ = limits; }

  Error sendMsg(const Message& msg);
  void raiseErr(Error err);
  // Closes the connection and fails every pending call; later calls fail
  // with the termination text at once. Idempotent.
  void closeConn();

  // Incoming calls (dispatch).
  std::expected<const PublishedMethod*, Error> findMethod(std::string_view methodName) const;
  void handleCall(Message msg);
  void sendResponse(std::int64_t id, Vals results, const Error& err);
  // Also drops `doneCounter` (if given) by one right after the line is
  // written, or when nothing could be written.
  void sendResponse(std::int64_t id, Vals results, std::string errorText, std::atomic<std::int64_t>* doneCounter);

  bool connected() const noexcept { return conn.load(std::memory_order_acquire) != nullptr; }
  std::size_t pendingCount();

  // Waits for `call`'s outcome, reading the connection meanwhile when no one
  // else does. Used by Call and by futures.
  std::expected<Vals, Error> waitCall(const std::shared_ptr<pendingCall>& call);

  const Registry localApis;
  const std::string socketPath;
  // Written once by attachConn before the reading thread starts; read
  // without `mu` (acquire pairs with attachConn's release).
  std::atomic<platform::UnixConn*> conn{nullptr};
  // Wakes whoever waits for internal errors (and, in the parent, for the
  // child's end): both share one lock and condition variable.
  const std::shared_ptr<WakeGroup> events = std::make_shared<WakeGroup>();
  OneSlotQueue<Error> errCh{*events};
  // Fired when reading has stopped for good.
  OneTimeSignal readEnded{*events};
  std::int64_t nextId = 0;                                                      // guarded by mu
  std::unordered_map<std::int64_t, std::shared_ptr<pendingCall>> pendingCalls;  // guarded by mu
  // Atomics read without `mu`: each is a single counter or flag whose
  // readers only need its latest value.
  std::atomic<std::int64_t> processingCalls{0};
  std::atomic<bool> stopRequested{false};
  std::mutex mu;
  const Context ctx;

 private:
  // Who holds the read turn.
  enum class ReadOwner {
    kBackground,  // the reading thread
    kParked,      // nobody: the reading thread stepped aside for a caller about to wait
    kCaller,      // readHolder_
  };
  // Why a turn at reading ended.
  enum class ReadExit { kOwnResult, kYield, kStalled, kTimeout, kEnded };
  // What dispatching the buffered lines came to.
  enum class Dispatch { kMore, kStalled, kEnded };

  // findMethod's lookup; a failure is its whole text, `prefix` first.
  std::expected<const PublishedMethod*, std::string> lookupMethod(std::string_view methodName,
                                                                  std::string_view prefix) const;
  // Starts a call: entry checks, id, line written. Returns the call, or its
  // failure.
  std::expected<std::shared_ptr<pendingCall>, Error> startCall(std::string_view method, Vals params, bool blocking);
  // Writes a call line of several large arguments one argument at a time.
  LineWriter::Result writeCallInPieces(Message& msg, pendingCall& call);
  // The pending table loses `id`; true when it was still there.
  bool forget(std::int64_t id);
  // Ends the connection's life for calls: fails every pending call and
  // refuses later ones. Idempotent.
  void terminate();

  // The read turn.
  void readingThread();
  ReadExit readAsOwner(pendingCall* self, const std::optional<Context::Clock::time_point>& deadline);
  Dispatch dispatchBuffered(pendingCall* self, bool& ownResult);
  bool handleResponse(Message msg, pendingCall* self);
  void finishReading();
  void releaseReadTurnLocked();
  void giveTurnToReadingThreadLocked();
  void setOwnerLocked(ReadOwner owner);
  void grantLocked(std::shared_ptr<pendingCall> next);
  void leaveReading(const std::shared_ptr<pendingCall>& call);
  void requestReadTurn();
  // Wakes up to kFanOut callers whose results are in.
  void helpWake();
  void flushWakes();

  // Encodes msg and its LF into `line` (a large line into the spare buffer).
  Error encodeLine(Message& msg, std::unique_ptr<std::string>& line, bool& spare);
  void releaseLine(std::unique_ptr<std::string> line, bool spare);
  // Holds at most one reusable encode buffer for large lines.
  struct spareLine {
    spareLine() = default;
    spareLine(const spareLine&) = delete;
    spareLine& operator=(const spareLine&) = delete;
    ~spareLine() { delete slot.exchange(nullptr); }
    std::unique_ptr<std::string> take() { return std::unique_ptr<std::string>(slot.exchange(nullptr)); }
    void give(std::unique_ptr<std::string> buffer);
    std::atomic<std::string*> slot{nullptr};
  };

  IncomingCallLimits limits_;
  bool terminated_ = false;  // guarded by mu
  std::unique_ptr<platform::UnixConn> connOwner_;
  std::unique_ptr<LineWriter> writer_;
  spareLine spareLine_;
  SpinPolicy spin_;
  const std::size_t fanOut_;  // callers the reader wakes itself per chunk

  // The read turn. readMu_ guards the fields below it; the reader state
  // after them belongs to the turn's holder (handed over under readMu_).
  std::mutex readMu_;
  std::condition_variable readingCv_;  // the reading thread waits for its turn
  ReadOwner readOwner_ = ReadOwner::kBackground;
  pendingCall* readHolder_ = nullptr;
  std::deque<std::shared_ptr<pendingCall>> followers_;  // callers waiting for the turn
  bool handoffWanted_ = false;
  bool readDone_ = false;
  Context::Clock::time_point parkedAt_;
  // When the reading thread next looks at the turn on its own.
  Context::Clock::time_point readerLooksAt_ = Context::Clock::time_point::max();
  // Read by the reading thread without readMu_ between lines: a stale value
  // only delays the hand-over by one line.
  std::atomic<bool> handoffHint_{false};
  // Threads waiting for their result, and readOwner_ as seen without
  // readMu_: together they decide where the read turn goes (see waitCall).
  std::atomic<int> sleepers_{0};
  std::atomic<ReadOwner> ownerMirror_{ReadOwner::kBackground};
  platform::Waker readWake_;
  std::unique_ptr<LineReader> lineReader_;
  std::optional<Message> stalledCall_;  // decoded, waiting for room in the pool
  std::size_t stalledBytes_ = 0;
  bool decodeFailed_ = false;
  std::vector<std::shared_ptr<pendingCall>> wakeBatch_;  // results delivered to sleepers in this chunk

  // Callers still to be woken, shared among the woken ones.
  std::mutex wakeMu_;
  std::vector<std::shared_ptr<pendingCall>> toWake_;  // guarded by wakeMu_
  std::atomic<std::size_t> toWakeCount_{0};

  std::thread reader_;
  // Declared last: destroyed first, so tasks finish while the rest lives.
  TaskPool tasks_;
};

}  // namespace velmor::ipc
