#include "common.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "line_reader.hpp"
#include "velmor/ipc/wire.hpp"

namespace velmor::ipc {

void pendingCall::deliver(callResult result) {
  std::lock_guard lock(mu);
  resultChan = std::move(result);
  cv.notify_one();
}

void pendingCall::ContextEnded() {
  std::lock_guard lock(mu);
  contextEnded = true;
  cv.notify_one();
}

ipcCommon::ipcCommon(Registry apis, std::string path, Context context)
    : localApis(std::move(apis)), socketPath(std::move(path)), ctx(std::move(context)) {}

ipcCommon::~ipcCommon() {
  // Wake the reading thread (a closed connection fails its blocked read) and
  // every waiting call; incoming calls still running finish when tasks_ is
  // destroyed, before the connection itself is freed.
  closeConn();
  if (reader_.joinable()) reader_.join();
}

void ipcCommon::attachConn(std::unique_ptr<platform::UnixConn> connection) {
  connOwner_ = std::move(connection);
  conn.store(connOwner_.get(), std::memory_order_release);
  reader_ = std::thread([this] { readConn(); });
}

Value ipcCommon::ConvType(ParamKind param, Value::Kind argKind, Value arg) const {
  return velmor::ipc::ConvType(param, argKind, std::move(arg));
}

std::size_t ipcCommon::pendingCount() {
  std::lock_guard lock(mu);
  return pendingCalls.size();
}

std::expected<Vals, Error> ipcCommon::Call(std::string_view method, Vals params) {
  if (!connected()) return std::unexpected(Error::New("ipc is not connected to remote process socket"));
  if (stopRequested.load(std::memory_order_acquire)) return std::unexpected(Error::New("ipc is stopping"));

  auto call = std::make_shared<pendingCall>();
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu);
    id = nextId++;
    pendingCalls.emplace(id, call);
  }
  if (ctx.CanEnd() && !ctx.AddWaiter(call)) {
    std::lock_guard lock(call->mu);
    call->contextEnded = true;
  }

  if (params) {
    for (Value& param : *params) param = serialize(std::move(param));
  }
  Message msg;
  msg.Type = MsgCall;
  msg.Id = id;
  msg.Method = std::string(method);
  msg.Args = std::move(params);
  // The context is deliberately not consulted before sending: a call whose
  // context has already ended still writes its line.
  if (Error err = sendMsg(msg)) {
    std::lock_guard lock(mu);
    pendingCalls.erase(id);
    return std::unexpected(Error::Wrap("send call: ", std::move(err)));
  }
  msg = Message{};  // free the arguments while waiting

  std::unique_lock lock(call->mu);
  auto ready = [&] { return call->resultChan.has_value() || call->contextEnded; };
  if (auto deadline = ctx.Deadline()) {
    call->cv.wait_until(lock, *deadline, ready);
  } else {
    call->cv.wait(lock, ready);
  }
  if (call->resultChan) {
    callResult result = std::move(*call->resultChan);
    if (result.err) return std::unexpected(std::move(result.err));
    return std::move(result.vals);
  }
  lock.unlock();
  {
    std::lock_guard tableLock(mu);
    pendingCalls.erase(id);
  }
  return std::unexpected(ctx.Err());
}

void ipcCommon::readConn() {
  platform::UnixConn* connection = conn.load(std::memory_order_acquire);
  LineReader reader([connection](char* buffer, std::size_t capacity) { return connection->Read(buffer, capacity); });
  while (auto line = reader.Next()) {
    auto msg = DecodeMessage(*line);
    if (!msg) {
      raiseErr(Error::Wrap("unmarshal message: ", std::move(msg.error())));
      break;
    }
    processMsg(std::move(*msg));
  }
  // Offered after a decoding failure too; the slot is then normally full.
  // A child asked to stop may die with our last bytes unread, which resets
  // the connection instead of ending it: that is its end, not a fault.
  const Error& readErr = reader.error();
  const bool resetWhileStopping =
      stopRequested.load(std::memory_order_acquire) && platform::IsConnectionReset(readErr);
  if (readErr && !resetWhileStopping) raiseErr(readErr);
  readEnded.Fire();
}

void ipcCommon::processMsg(Message msg) {
  switch (msg.Type) {
    case MsgCall:
      tasks_.Submit([this, msg = std::move(msg)]() mutable { handleCall(std::move(msg)); });
      break;
    case MsgResponse:
      handleResponse(std::move(msg));
      break;
    default:
      break;  // other kinds are ignored without reply
  }
}

Error ipcCommon::sendMsg(const Message& msg) {
  std::string line;
  if (Error err = EncodeMessage(msg, line)) return Error::Wrap("marshal message: ", std::move(err));
  line.push_back('\n');
  Error err;
  {
    std::lock_guard lock(writeMu);
    err = conn.load(std::memory_order_acquire)->WriteAll(line);
  }
  if (err) return Error::Wrap("write message: ", std::move(err));
  return {};
}

void ipcCommon::handleResponse(Message msg) {
  std::shared_ptr<pendingCall> call;
  {
    std::lock_guard lock(mu);
    auto it = pendingCalls.find(msg.Id);
    if (it != pendingCalls.end()) {
      call = std::move(it->second);
      pendingCalls.erase(it);
    }
  }
  if (!call) {
    raiseErr(Error::New("received response for unknown call id: " + std::to_string(msg.Id)));
    return;
  }
  callResult result;
  if (!msg.Error.empty()) {
    result.err = Error::New("remote error: " + msg.Error);
  } else {
    result.vals = std::move(msg.Result);
  }
  call->deliver(std::move(result));
}

void ipcCommon::raiseErr(Error err) { errCh.TryPut(std::move(err)); }

void ipcCommon::closeConn() {
  if (platform::UnixConn* connection = conn.load(std::memory_order_acquire)) connection->Close();
  std::unordered_map<std::int64_t, std::shared_ptr<pendingCall>> taken;
  {
    std::lock_guard lock(mu);
    taken.swap(pendingCalls);
  }
  for (auto& entry : taken) {
    entry.second->deliver(callResult{std::nullopt, Error::New("call cancelled due to ipc termination")});
  }
}

std::expected<const PublishedMethod*, Error> ipcCommon::findMethod(std::string_view methodName) const {
  const auto dot = methodName.find('.');
  if (dot == std::string_view::npos || methodName.find('.', dot + 1) != std::string_view::npos) {
    return std::unexpected(Error::New("invalid method: " + std::string(methodName)));
  }
  const std::string_view endpointName = methodName.substr(0, dot);
  const std::string_view name = methodName.substr(dot + 1);
  auto api = localApis.find(endpointName);
  if (api == localApis.end()) return std::unexpected(Error::New("endpoint not found: " + std::string(endpointName)));
  auto method = api->second->methods.find(name);
  if (method == api->second->methods.end()) {
    return std::unexpected(Error::New("method not found: " + std::string(name)));
  }
  return &method->second;
}

void ipcCommon::handleCall(Message msg) {
  // The stop flag is tested here only: a call already executing when it is
  // set still answers.
  if (stopRequested.load(std::memory_order_acquire)) return;
  processingCalls.fetch_add(1, std::memory_order_acq_rel);

  MethodResults outcome;
  try {
    auto method = findMethod(msg.Method);
    if (!method) {
      outcome.error = Error::Wrap("find method: ", std::move(method.error()));
    } else {
      const PublishedMethod& published = **method;
      std::vector<Value> args = msg.Args ? std::move(*msg.Args) : std::vector<Value>{};
      if (published.params.size() != args.size()) {
        outcome.error = Error::New("args count mismatch: expected " + std::to_string(published.params.size()) +
                                   ", got " + std::to_string(args.size()));
      } else {
        for (std::size_t i = 0; i < args.size(); ++i) {
          const Value::Kind kind = args[i].kind();
          args[i] = velmor::ipc::ConvType(published.params[i], kind, std::move(args[i]));
        }
        outcome = published.invoke(args);
      }
    }
  } catch (const std::exception& e) {
    outcome = MethodResults{std::nullopt, Error::New(std::string("handle call panicked: ") + e.what())};
  } catch (...) {
    outcome = MethodResults{std::nullopt, Error::New("handle call panicked: unknown exception")};
  }
  sendResponse(msg.Id, std::move(outcome.values), outcome.error);
  // The very last action, after the response is written.
  processingCalls.fetch_sub(1, std::memory_order_acq_rel);
}

void ipcCommon::sendResponse(std::int64_t id, Vals results, const Error& err) {
  Message msg;
  msg.Type = MsgResponse;
  msg.Id = id;
  msg.Result = std::move(results);
  msg.Error = err.message();
  if (Error sendErr = sendMsg(msg)) {
    raiseErr(Error::Wrap("send response for id=" + std::to_string(id) + ": ", std::move(sendErr)));
  }
}

}  // namespace velmor::ipc
