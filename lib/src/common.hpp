// `ipcCommon`: the side-neutral core of one IPC connection.
//
// It owns the connection once established, reads it line by line on a
// reading thread, hands responses to waiting calls, runs each incoming call
// on a task of its own, and writes whole lines under `writeMu`.
//
// Threads: users call `Call` from any thread; the reading thread runs
// `readConn`, `processMsg` and `handleResponse`; pool tasks run `handleCall`;
// the controlling thread runs `closeConn`. `mu` guards `nextId` and
// `pendingCalls`; `writeMu` is held while one line is written; the two are
// never held together. The destructor closes the connection, joins the
// reading thread and waits for every incoming call to finish.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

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
};

// Side-neutral: it implements `IpcCommon` for whichever side owns it.
class ipcCommon final : public IpcCommon {
 public:
  ipcCommon(Registry localApis, std::string socketPath, Context ctx);
  ~ipcCommon() override;
  ipcCommon(const ipcCommon&) = delete;
  ipcCommon& operator=(const ipcCommon&) = delete;

  using IpcCommon::Call;
  std::expected<Vals, Error> Call(std::string_view method, Vals params) override;
  Value ConvType(ParamKind param, Value::Kind argKind, Value arg) const override;

  // Stores the established connection and starts the reading thread. Called
  // once, before the connection is used by anyone else.
  void attachConn(std::unique_ptr<platform::UnixConn> connection);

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
  std::unique_ptr<platform::UnixConn> connOwner_;
  std::thread reader_;
  // Declared last: destroyed first, so tasks finish while the rest lives.
  TaskPool tasks_;
};

}  // namespace velmor::ipc
