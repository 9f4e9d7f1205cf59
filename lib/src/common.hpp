// `ipcCommon`: the side-neutral core of one IPC connection.
//
// It owns the connection once established, reads it line by line on a
// reading thread, hands responses to waiting calls, runs each incoming call
// on a task of its own, and writes whole lines, one writer at a time.
// Writers combine: one sender writes the lines queued by every concurrent
// sender (see submitLine).
//
// Threads: users call `Call` from any thread; the reading thread runs
// `readConn`, `processMsg` and `handleResponse`; pool tasks run `handleCall`;
// the controlling thread runs `closeConn`. `mu` guards `nextId` and
// `pendingCalls`; `writeMu` guards the write queue and the writer role (the
// writer writes without it, alone by its role); no two of these locks, nor a
// call's or a write request's own lock, are ever held together. The
// destructor closes the connection, joins the reading thread and waits for
// every incoming call to finish.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform.hpp"
#include "sync.hpp"
#include "task_pool.hpp"
#include "velmor/ipc/common.hpp"
#include "velmor/ipc/context.hpp"
#include "velmor/ipc/endpoint.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

// Outcome of one outgoing call.
struct callResult {
  Vals vals;  // absent on failure
  Error err;  // absent on success
};

// One outgoing call awaiting its response. `resultChan` receives at most one
// result: only the remover of the call from `pendingCalls` delivers, and a
// call leaves the table once.
struct pendingCall final : Context::Waiter {
  void deliver(callResult result);
  void ContextEnded() override;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<callResult> resultChan;  // the one slot; guarded by mu
  bool contextEnded = false;             // guarded by mu
  // Set by the writer once the call's line has been written or has failed.
  bool written = false;  // guarded by mu
  Error writeErr;        // guarded by mu
};

// Side-neutral: it implements `IpcCommon` for whichever side owns it.
class ipcCommon final : public IpcCommon {
 public:
  ipcCommon(Registry localApis, std::string socketPath, Context ctx, IncomingCallLimits limits = {});
  ~ipcCommon() override;
  ipcCommon(const ipcCommon&) = delete;
  ipcCommon& operator=(const ipcCommon&) = delete;

  using IpcCommon::Call;
  std::expected<Vals, Error> Call(std::string_view method, Vals params) override;
  Value ConvType(ParamKind param, Value::Kind argKind, Value arg) const override;

  // Stores the established connection and starts the reading thread. Called
  // once, before the connection is used by anyone else.
  void attachConn(std::unique_ptr<platform::UnixConn> connection);
  // Before attachConn only.
  void setIncomingCallLimits(IncomingCallLimits limits) { limits_ = limits; }

  void readConn();
  void processMsg(Message msg);
  Error sendMsg(const Message& msg);
  void handleResponse(Message msg);
  void raiseErr(Error err);
  void closeConn();

  // Incoming calls (dispatch).
  std::expected<const PublishedMethod*, Error> findMethod(std::string_view methodName) const;
  void handleCall(Message msg);
  void sendResponse(std::int64_t id, Vals results, const Error& err);

  bool connected() const noexcept { return conn.load(std::memory_order_acquire) != nullptr; }
  std::size_t pendingCount();

  const Registry localApis;
  const std::string socketPath;
  // Written once by attachConn before the reading thread starts; read
  // without `mu` (acquire pairs with attachConn's release).
  std::atomic<platform::UnixConn*> conn{nullptr};
  // Wakes whoever waits for internal errors (and, in the parent, for the
  // child's end): both share one lock and condition variable.
  const std::shared_ptr<WakeGroup> events = std::make_shared<WakeGroup>();
  OneSlotQueue<Error> errCh{*events};
  // Fired when the reading thread has stopped for good.
  OneTimeSignal readEnded{*events};
  std::int64_t nextId = 0;  // guarded by mu
  std::unordered_map<std::int64_t, std::shared_ptr<pendingCall>> pendingCalls;  // guarded by mu
  // Atomics read without `mu`: each is a single counter or flag whose
  // readers only need its latest value.
  std::atomic<std::int64_t> processingCalls{0};
  std::atomic<bool> stopRequested{false};
  std::mutex mu;
  std::mutex writeMu;
  const Context ctx;

 private:
  // One encoded line (LF included) waiting for whichever sender is the
  // writer. Shared with the writer, which reports the write's result after
  // releasing writeMu, so the woken sender finds no lock held. For a call the
  // result goes to the pendingCall, whose caller waits there for its
  // response too; otherwise to `done` and `err`.
  struct writeRequest {
    std::unique_ptr<std::string> line;
    bool spare = false;  // line is a large-line buffer: offer it for reuse after the write
    std::shared_ptr<pendingCall> call;
    std::mutex mu;
    std::condition_variable cv;
    Error err;          // guarded by mu
    bool done = false;  // guarded by mu
  };
  // Holds at most one reusable encode buffer for large lines; frees it on
  // destruction.
  struct spareLine {
    spareLine() = default;
    spareLine(const spareLine&) = delete;
    spareLine& operator=(const spareLine&) = delete;
    ~spareLine() { delete slot.exchange(nullptr); }
    std::unique_ptr<std::string> take() { return std::unique_ptr<std::string>(slot.exchange(nullptr)); }
    void give(std::unique_ptr<std::string> buffer);
    std::atomic<std::string*> slot{nullptr};
  };

  // Encodes msg and its LF into request.line.
  Error encodeLine(const Message& msg, writeRequest& request);
  // Queues the request and, if no other sender is writing, writes until the
  // queue is empty.
  void submitLine(std::shared_ptr<writeRequest> request);
  // Reports the write's result to the request's sender.
  void completeLine(writeRequest& request, const Error& err);

  IncomingCallLimits limits_;
  std::unique_ptr<platform::UnixConn> connOwner_;
  // Flat-combining writer state, guarded by writeMu. writeBatch_ and
  // batchBuffer_ belong to the active writer, which uses them unlocked.
  std::vector<std::shared_ptr<writeRequest>> writeQueue_;
  bool writerActive_ = false;
  std::vector<std::shared_ptr<writeRequest>> writeBatch_;
  std::string batchBuffer_;
  spareLine spareLine_;
  std::thread reader_;
  // Declared last: destroyed first, so tasks finish while the rest lives.
  TaskPool tasks_;
};

}  // namespace velmor::ipc
