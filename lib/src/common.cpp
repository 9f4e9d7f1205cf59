#include "common.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "line_reader.hpp"
#include "velmor/ipc/wire.hpp"

namespace velmor::ipc {

void pendingCall::deliver(callResult result) {
  {
    std::lock_guard lock(mu);
    resultChan = std::move(result);
  }
  // After unlocking, so the woken caller does not block on mu at once; the
  // deliverer holds the call through its shared_ptr.
  cv.notify_one();
}

void pendingCall::ContextEnded() {
  std::lock_guard lock(mu);
  contextEnded = true;
  cv.notify_one();
}

ipcCommon::ipcCommon(Registry apis, std::string path, Context context, IncomingCallLimits limits)
    : localApis(std::move(apis)), socketPath(std::move(path)), ctx(std::move(context)), limits_(limits) {}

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
  auto request = std::make_shared<writeRequest>();
  if (Error err = encodeLine(msg, *request)) {
    std::lock_guard lock(mu);
    pendingCalls.erase(id);
    return std::unexpected(Error::Wrap("send call: ", std::move(err)));
  }
  msg = Message{};  // free the arguments while waiting
  request->call = call;
  submitLine(std::move(request));

  // One wait for both the write and the response: the write's outcome comes
  // first (a failed write fails the call whatever else happened), then the
  // response or the end of the context.
  std::unique_lock lock(call->mu);
  auto ready = [&] { return call->written && (call->writeErr || call->resultChan.has_value() || call->contextEnded); };
  if (auto deadline = ctx.Deadline()) {
    if (!call->cv.wait_until(lock, *deadline, ready)) {
      // The deadline passed; a line still being written is waited for.
      call->contextEnded = true;
      call->cv.wait(lock, ready);
    }
  } else {
    call->cv.wait(lock, ready);
  }
  if (call->writeErr) {
    Error err = std::move(call->writeErr);
    lock.unlock();
    std::lock_guard tableLock(mu);
    pendingCalls.erase(id);
    return std::unexpected(Error::Wrap("send call: ", Error::Wrap("write message: ", std::move(err))));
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

namespace {

// A line at least this long is written alone, straight from its own buffer;
// shorter ones are copied together into one batch of at most kBatchBytes.
constexpr std::size_t kBigLine = 64 * 1024;
constexpr std::size_t kBatchBytes = 256 * 1024;
// Largest encode buffer kept for reuse between large lines.
constexpr std::size_t kMaxSpareLine = 256 * 1024 * 1024;

std::size_t flatPayload(const Value& value) {
  if (const auto* text = value.ifText()) return text->size();
  if (const auto* blob = value.ifBytes(); blob && *blob) return (*blob)->size();
  return 0;
}

// Bytes of text and byte strings directly in `vals`, or one level down in an
// object (a blob argument {"d": bytes, "t": "blob"}): enough to tell a
// message that carries a blob; deeper ones are just not recognised.
std::size_t payloadHint(const Vals& vals) {
  std::size_t bytes = 0;
  if (!vals) return bytes;
  for (const Value& value : *vals) {
    bytes += flatPayload(value);
    if (const auto* object = value.ifObject(); object && *object) {
      for (const auto& entry : **object) bytes += flatPayload(entry.second);
    }
  }
  return bytes;
}

}  // namespace

void ipcCommon::spareLine::give(std::unique_ptr<std::string> buffer) {
  if (!buffer || buffer->capacity() > kMaxSpareLine) return;
  std::string* expected = nullptr;
  if (slot.compare_exchange_strong(expected, buffer.get(), std::memory_order_acq_rel)) buffer.release();
}

Error ipcCommon::encodeLine(const Message& msg, writeRequest& request) {
  // A large line is encoded into the core's spare buffer when it is free:
  // its pages are already mapped, while a fresh block of this size comes
  // straight from the kernel (and goes back on free) and costs far more to
  // touch than to fill.
  request.spare = payloadHint(msg.Args) + payloadHint(msg.Result) + msg.Error.size() >= kBigLine;
  if (request.spare) request.line = spareLine_.take();
  if (!request.line) request.line = std::make_unique<std::string>();
  std::string& line = *request.line;
  line.clear();
  if (Error err = EncodeMessage(msg, line)) {
    if (request.spare) spareLine_.give(std::move(request.line));
    return Error::Wrap("marshal message: ", std::move(err));
  }
  line.push_back('\n');
  return {};
}

Error ipcCommon::sendMsg(const Message& msg) {
  auto request = std::make_shared<writeRequest>();
  if (Error err = encodeLine(msg, *request)) return err;
  submitLine(request);
  std::unique_lock lock(request->mu);
  request->cv.wait(lock, [&] { return request->done; });
  if (request->err) return Error::Wrap("write message: ", std::move(request->err));
  return {};
}

// Flat combining: a sender queues its line and, when no other sender is
// writing, becomes the writer and writes every queued line, in queue order,
// until the queue is empty; the others sleep until the write that carried
// their line is over and get its result. Under many concurrent senders this
// turns one syscall and one lock hand-off per line into one per batch. Lines
// stay whole and in order, and a write that blocks holds up every sender,
// exactly as one lock around each write would.
void ipcCommon::submitLine(std::shared_ptr<writeRequest> request) {
  std::unique_lock lock(writeMu);
  writeQueue_.push_back(std::move(request));
  if (writerActive_) return;
  writerActive_ = true;
  platform::UnixConn* connection = conn.load(std::memory_order_acquire);
  while (!writeQueue_.empty()) {
    writeBatch_.swap(writeQueue_);
    lock.unlock();
    for (std::size_t first = 0; first < writeBatch_.size();) {
      // One big line alone, or a run of small ones that fits one batch.
      std::size_t last = first + 1;
      std::size_t bytes = writeBatch_[first]->line->size();
      if (bytes < kBigLine) {
        while (last < writeBatch_.size() && writeBatch_[last]->line->size() < kBigLine &&
               bytes + writeBatch_[last]->line->size() <= kBatchBytes) {
          bytes += writeBatch_[last++]->line->size();
        }
      }
      Error err;
      if (last - first == 1) {
        err = connection->WriteAll(*writeBatch_[first]->line);
      } else {
        batchBuffer_.clear();
        for (std::size_t i = first; i < last; ++i) batchBuffer_.append(*writeBatch_[i]->line);
        err = connection->WriteAll(batchBuffer_);
      }
      for (std::size_t i = first; i < last; ++i) completeLine(*writeBatch_[i], err);
      first = last;
    }
    writeBatch_.clear();
    lock.lock();
  }
  writerActive_ = false;
}

void ipcCommon::completeLine(writeRequest& request, const Error& err) {
  if (request.spare) {
    spareLine_.give(std::move(request.line));
  } else {
    request.line.reset();
  }
  if (const auto& call = request.call) {
    // The caller sleeps until its line is written and then its response
    // (or a failure) is there: wake it only if that is already the case,
    // else the delivery of the response wakes it, once.
    bool wake = false;
    {
      std::lock_guard lock(call->mu);
      call->written = true;
      call->writeErr = err;
      wake = err || call->resultChan.has_value() || call->contextEnded;
    }
    if (wake) call->cv.notify_one();
    return;
  }
  {
    std::lock_guard lock(request.mu);
    request.err = err;
    request.done = true;
  }
  request.cv.notify_one();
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
  spareLine_.take();  // a send still running may return one; the destructor frees it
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
