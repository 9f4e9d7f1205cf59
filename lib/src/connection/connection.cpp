#include "connection/connection.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmor/ipc/client.hpp"
#include "wire/base64.hpp"

namespace velmor::ipc {
namespace {

using Clock = Context::Clock;

// A line with at least this much payload is encoded into the reusable spare
// buffer; the largest buffer kept for reuse.
constexpr std::size_t kBigLine = 64 * 1024;
constexpr std::size_t kMaxSpareLine = 256 * 1024 * 1024;

// About the size of the JSON text of `value` (exact for a byte string,
// the least for a text), looking one level into objects.
std::size_t encodedSizeHint(const Value& value) {
  if (const auto* text = value.ifText()) return text->size() + 2;
  if (const auto* blob = value.ifBytes(); blob && *blob) return 4 * (((*blob)->size() + 2) / 3) + 2;
  std::size_t size = 16;
  if (const auto* object = value.ifObject(); object && *object) {
    for (const auto& entry : **object) size += entry.first.size() + 4 + encodedSizeHint(entry.second);
  }
  return size;
}

std::size_t encodedSizeHint(const Message& msg) {
  std::size_t size = 96 + msg.Method.size() + msg.Error.size();
  for (const Vals* vals : {&msg.Args, &msg.Result}) {
    if (*vals) {
      for (const Value& value : **vals) size += encodedSizeHint(value) + 1;
    }
  }
  return size;
}

// A call line is written in pieces when two or more arguments are this
// large: the line then never has to be in memory whole next to the
// arguments it is made of.
constexpr std::size_t kPieceArgument = 16 * 1024 * 1024;

bool writtenInPieces(const Vals& args) {
  if (!args || args->size() < 2) return false;
  std::size_t large = 0;
  for (const Value& value : *args) {
    if (encodedSizeHint(value) >= kPieceArgument) ++large;
  }
  // A line that could fail half-way (a NaN somewhere) is encoded whole, so
  // its failure is known before anything is written.
  return large >= 2 && EncodesWithoutFailure(args);
}

Error contextError(const Context& ctx) {
  Error err = ctx.Err();
  return err ? err : ErrContextCanceled();
}

}  // namespace

std::expected<Vals, Error> TakeCallResult(PendingCall& call, const Context& ctx) {
  CallResult result;
  {
    MutexLock lock(call.mu);
    result = std::move(*call.result);
  }
  if (!result.fromResponse && result.err) {
    if (Error ownErr = call.callCtx.Err()) return std::unexpected(std::move(ownErr));
    if (Error ctxErr = ctx.Err()) return std::unexpected(std::move(ctxErr));
  }
  if (result.err) return std::unexpected(std::move(result.err));
  return std::move(result.vals);
}

namespace {

// A future's view of a call in flight.
class CoreFuture final : public detail::FutureSource {
 public:
  CoreFuture(std::shared_ptr<PendingCall> call, Connection* core, Context ctx)
      : call_(std::move(call)), core_(core), ctx_(std::move(ctx)) {}

  bool ready() override {
    MutexLock lock(call_->mu);
    return call_->result.has_value();
  }

  std::expected<Vals, Error> get() override {
    // A finished call never touches the core, which may be gone by now
    // (its end finished every call).
    if (ready()) return TakeCallResult(*call_, ctx_);
    return core_->waitCall(call_);
  }

 private:
  std::shared_ptr<PendingCall> call_;
  Connection* core_;
  Context ctx_;
};

}  // namespace

const Error& ErrIpcTerminated() {
  // Never destroyed (like every error made once here): objects destroyed at
  // exit, such as a parent held in a static, still use it.
  static const Error& kErr = *new Error(Error::New("call cancelled due to ipc termination", Error::Kind::Terminated));
  return kErr;
}

Connection::Connection(Registry apis, std::string path, Context context, IncomingCallLimits limits)
    : localApis_(std::move(apis)),
      socketPath_(std::move(path)),
      ctx_(std::move(context)),
      limits_(limits),
      spin_(platform::UsableCpuCount()),
      // On two CPUs or fewer a chain of woken callers waits for the CPU the
      // reader holds; there the reader wakes them all itself.
      fanOut_(platform::UsableCpuCount() > 2 ? kWakeFanOut : std::numeric_limits<std::size_t>::max()) {}

Connection::~Connection() {
  // Ends every call and wakes the reading thread (a closed connection fails
  // its read); incoming calls still running finish when tasks_ is
  // destroyed, before the connection itself is freed.
  closeConn();
  if (reader_.joinable()) reader_.join();
}

void Connection::attachConn(std::unique_ptr<platform::UnixConn> connection) {
  connOwner_ = std::move(connection);
  auto reader = std::make_unique<LineReader>(nullptr, kMaxMessageLength);
  reader->setDecodeGate([this](std::string_view head) { return wantsDecodedStrings(head); });
  lineReader_ = std::move(reader);
  readWake_ = platform::Waker::create().value_or(platform::Waker());
  LineWriter::Hooks hooks;
  hooks.onSleep = [this] {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    // Nobody may be reading for it (a caller parked the turn): the reading
    // thread takes the turn back now. (Counted first: see waitCall.)
    if (ownerMirror_.load(std::memory_order_seq_cst) != ReadOwner::kParked) return;
    MutexLock lock(readMu_);
    if (readOwner_ == ReadOwner::kParked) giveTurnToReadingThreadLocked();
  };
  hooks.onWake = [this] { sleepers_.fetch_sub(1, std::memory_order_seq_cst); };
  hooks.onTorn = [this](const CallState& torn) {
    // A line torn because the connection had already ended (the peer went
    // away, or closeConn) is that end's doing, not a fault of the stream:
    // every call has the termination text already, and the owner learns how
    // the peer ended from the peer. (terminate marks the end before it ends
    // any call, so such a tear always finds it marked.) Only a line torn by a
    // context's end is an internal error, told by whose context it was.
    bool ended = false;
    {
      MutexLock lock(mu_);
      ended = terminated_;
    }
    terminate();
    if (ended) return;
    // Only call lines can be torn: nothing ends the wait of an answer or a
    // raw line.
    const auto* call = dynamic_cast<const PendingCall*>(&torn);
    const bool connectionCtx = call != nullptr && !call->callCtx.Err() && ctx_.Err();
    raiseErr(Error::New(std::string("write message: ") +
                        (connectionCtx ? "the connection's context ended while a call's line was part-way out"
                                       : "a call ended while its line was part-way out") +
                        "; line abandoned part-way, connection closed"));
  };
  hooks.recorder = recorder_.get();
  writer_ = std::make_unique<LineWriter>(*connOwner_, std::move(hooks));
  tasks_.setLimits(limits_);
  conn_.store(connOwner_.get(), std::memory_order_release);
  reader_ = std::thread([this] { readingThread(); });
}

std::size_t Connection::pendingCount() {
  MutexLock lock(mu_);
  return pending_.size();
}

std::int64_t Connection::idsIssued() {
  MutexLock lock(mu_);
  return nextId_;
}

bool Connection::forget(std::int64_t id, bool abandon) {
  MutexLock lock(mu_);
  if (pending_.erase(id) == 0) return false;
  if (abandon) {
    if (abandonedOrder_.size() >= kAbandonedIdsKept) {
      abandoned_.erase(abandonedOrder_.front());
      abandonedOrder_.pop_front();
    }
    abandoned_.insert(id);
    abandonedOrder_.push_back(id);
  }
  return true;
}

std::pair<Error, bool> Connection::endOfContexts(const PendingCall& call) const {
  // The call's own context first: when both have ended, the caller asked
  // for this bound on this call, and its late answer is then expected.
  if (Error own = call.callCtx.Err()) return {std::move(own), true};
  return {contextError(ctx_), false};
}

void Connection::setTrace(TraceHook hook) { tracer_.set(std::move(hook)); }

void Connection::setRecorder(std::unique_ptr<Recorder> recorder) {
  recorder_ = std::move(recorder);
  // Not raised: a recording that fails must not end the connection's life.
  if (recorder_) recorder_->setOnFailure([this](const Error& err) { tracer_.internalError(err); });
}

void Connection::traceEnded(const PendingCall& call, const Error& err, std::size_t bytes) const noexcept {
  tracer_.callEnded(call.id, call.tracedMethod, call.tracedSince, err, bytes);
}

std::string_view TraceKindName(TraceEvent::Kind kind) noexcept {
  switch (kind) {
    case TraceEvent::Kind::kCallSent:
      return "call-sent";
    case TraceEvent::Kind::kCallEnded:
      return "call-ended";
    case TraceEvent::Kind::kLateAnswer:
      return "late-answer";
    case TraceEvent::Kind::kIncomingStarted:
      return "incoming-started";
    case TraceEvent::Kind::kIncomingFinished:
      return "incoming-finished";
    case TraceEvent::Kind::kInternalError:
      return "internal-error";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------
// Outgoing calls

std::expected<Vals, Error> Connection::call(const Context& callCtx, std::string_view method, Vals params) {
  auto call = startCall(callCtx, method, std::move(params), /*blocking=*/true);
  if (!call) return std::unexpected(std::move(call.error()));
  return waitCall(*call);
}

CallFuture Connection::callAsync(const Context& callCtx, std::string_view method, Vals params) {
  auto call = startCall(callCtx, method, std::move(params), /*blocking=*/false);
  if (!call) return CallFuture(std::unexpected(std::move(call.error())));
  return CallFuture(std::make_shared<CoreFuture>(std::move(*call), this, ctx_));
}

std::expected<std::shared_ptr<PendingCall>, Error> Connection::startCall(const Context& callCtx,
                                                                         std::string_view method, Vals params,
                                                                         bool blocking) {
  if (!connected()) return std::unexpected(Error::New("ipc is not connected to remote process socket"));
  if (stopRequested_.load(std::memory_order_acquire))
    return std::unexpected(Error::New("ipc is stopping", Error::Kind::Stopping));

  auto call = std::make_shared<PendingCall>(blocking);
  call->bytesFirstResult = detail::BytesFirstResult::take();
  call->deadline = ctx_.Deadline();
  if (callCtx.CanEnd()) {
    call->callCtx = callCtx;
    const auto own = callCtx.Deadline();
    if (own && (!call->deadline || *own < *call->deadline)) call->deadline = own;
  }
  if (tracer_.on()) [[unlikely]] {
    call->tracedMethod = std::string(method);
    call->tracedSince = Clock::now();
  }
  {
    MutexLock lock(mu_);
    if (terminated_) return std::unexpected(ErrIpcTerminated());
    call->id = nextId_++;
    pending_.emplace(call->id, call);
  }
  // Either context ending wakes the call the same way.
  bool endedBefore = false;
  for (const Context* ctx : {&ctx_, static_cast<const Context*>(&call->callCtx)}) {
    if (ctx->CanEnd() && !detail::ContextAccess::AddWaiter(*ctx, call)) {
      MutexLock lock(call->mu);
      call->contextEnded = true;
      endedBefore = true;
    }
  }
  // A call whose context had ended already still writes its line, and then
  // fails with that context's error whatever the other side does: its id is
  // given up before the line goes out, so an answer finds it gone (a late
  // one, or an unknown one) every time, not only when it comes after the
  // caller looked.
  Error endedErr;
  if (endedBefore) {
    auto [err, own] = endOfContexts(*call);
    endedErr = std::move(err);
    (void)forget(call->id, /*abandon=*/own);
  }
  // Whatever fails the call from here on ends it for the trace too.
  auto fail = [&](Error err) -> std::expected<std::shared_ptr<PendingCall>, Error> {
    traceEnded(*call, err, 0);
    return std::unexpected(std::move(err));
  };

  if (params) {
    for (Value& param : *params) param = serialize(std::move(param));
  }
  Message msg;
  msg.Type = MsgCall;
  msg.Id = call->id;
  msg.Method = std::string(method);
  msg.Args = std::move(params);
  // The context is deliberately not consulted before sending: a call whose
  // context has already ended still writes its line when it can go at once.
  LineWriter::Result written;
  if (writtenInPieces(msg.Args)) {
    requestReadTurn();
    written = writeCallInPieces(msg, *call);
  } else {
    std::unique_ptr<std::string> line;
    bool spare = false;
    if (Error err = encodeLine(msg, line, spare)) {
      forget(call->id);
      return fail(Error::Wrap("send call", std::move(err)));
    }
    msg = Message{};  // free the arguments while waiting
    // Told before the write, so it comes before the answer's event.
    tracer_.callSent(call->id, call->tracedMethod, line->size());
    // The reading thread steps aside meanwhile, so this caller can read its
    // own response. Not for a call that does not wait now: waking the
    // reading thread for each of a burst of them would cost a system call
    // apiece, and the reading thread delivers their results anyway.
    if (call->waitsForResult && !endedBefore) requestReadTurn();
    written = writer_->write(*line, *call, call->deadline);
    releaseLine(std::move(line), spare);
  }
  switch (written.outcome) {
    case LineWriter::Outcome::kWritten:
      if (endedBefore) {
        sendCancel(call->id, endedErr);
        return fail(std::move(endedErr));
      }
      return call;
    case LineWriter::Outcome::kFailed:
      // A connection closed by us, or by a peer that has gone, ends its
      // calls with the termination text, however far this call's line had
      // come (whether the write or the read notices a peer's end first is
      // a race of no meaning to the caller).
      if (written.err.Is(platform::ErrClosedConn()) || platform::IsPeerGone(written.err)) {
        forget(call->id);
        return fail(ErrIpcTerminated());
      }
      if (forget(call->id) || endedBefore) {
        return fail(Error::Wrap("send call", written.messageError()));
      }
      break;
    case LineWriter::Outcome::kAbandoned:
    case LineWriter::Outcome::kTorn:
      // Nothing of the line went out, or the connection is closed: no
      // answer can come, so the id need not be remembered.
      if (forget(call->id) || endedBefore) return fail(endOfContexts(*call).first);
      break;
  }
  // The connection's end took the call out of the table first; its result
  // tells the rest.
  return call;
}

LineWriter::Result Connection::writeCallInPieces(Message& msg, PendingCall& call) {
  // Told before the last piece: no answer can come before the line is whole.
  const auto traceSent = [&](std::size_t lineBytes) { tracer_.callSent(call.id, call.tracedMethod, lineBytes); };
  std::size_t lineBytes = 0;
  return writeInPieces(msg, call, call.deadline, lineBytes, traceSent);
}

LineWriter::Result Connection::writeInPieces(Message& msg, CallState& state,
                                             std::optional<Context::Clock::time_point> deadline, std::size_t& lineBytes,
                                             const std::function<void(std::size_t)>& beforeLast) {
  // The peer reads one piece while the next is encoded, each piece is still
  // in cache when it is copied to the socket, and the line is never whole
  // in memory; each argument or result is freed once written. The pieces go
  // out under one writer turn, so no other line comes between them.
  LineWriter::Result written{LineWriter::Outcome::kWritten, {}};
  bool first = true;
  bool stopped = false;
  (void)EncodeLineInPieces(
      msg, kPieceBytes,
      [&](std::string_view piece, bool last) {
        if (last && beforeLast) beforeLast(lineBytes + piece.size());
        lineBytes += piece.size();
        if (first) {
          written = last ? writer_->write(piece, state, deadline) : writer_->writeFirst(piece, state, deadline);
        } else {
          written = writer_->writeNext(piece, last, state, deadline);
        }
        first = false;
        return written.outcome == LineWriter::Outcome::kWritten;
      },
      stopped);
  msg = Message{};
  return written;
}

void Connection::terminate() {
  std::unordered_map<std::int64_t, std::shared_ptr<PendingCall>> taken;
  {
    MutexLock lock(mu_);
    if (terminated_) return;
    terminated_ = true;
    taken.swap(pending_);
  }
  for (auto& entry : taken) {
    traceEnded(*entry.second, ErrIpcTerminated(), 0);
    entry.second->deliver(CallResult{std::nullopt, ErrIpcTerminated(), false});
  }
  // Reading no longer waits for room for incoming calls: it is about to end.
  tasks_.interrupt();
  // Methods still running learn that nobody waits for their answers.
  endIncomingContexts();
}

void Connection::raiseErr(Error err) {
  // Traced before the queue may drop it: the trace is where lost ones show.
  tracer_.internalError(err);
  errors_.tryPut(std::move(err));
}

void Connection::closeConn() {
  // No line may start from here on: an incoming call that ends because the
  // calls below end (a method waiting on one of them) must not answer over
  // a connection that is being closed, or the peer would see that answer
  // or the end depending on which thread ran first. Then the calls, so a
  // call whose write fails on the closed connection finds itself already
  // ended by it.
  if (writer_) writer_->refuse(Error::Wrap("write", platform::ErrClosedConn()));
  terminate();
  if (platform::UnixConn* connection = conn_.load(std::memory_order_acquire)) connection->close();
  spareLine_.take();  // a send still running may return one; the destructor frees it
  if (recorder_) [[unlikely]]
    recorder_->flush();  // the recording is whole once the connection is closed
}

// ---------------------------------------------------------------------------
// Writing

void Connection::SpareLine::give(std::unique_ptr<std::string> buffer) {
  if (!buffer || buffer->capacity() > kMaxSpareLine) return;
  std::string* expected = nullptr;
  if (slot.compare_exchange_strong(expected, buffer.get(), std::memory_order_acq_rel)) buffer.release();
}

Error Connection::encodeLine(Message& msg, std::unique_ptr<std::string>& line, bool& spare) {
  // A large line is encoded into the core's spare buffer when it is free:
  // its pages are already mapped, while a fresh block of this size comes
  // straight from the kernel (and goes back on free) and costs far more to
  // touch than to fill. Its size is reserved up front, so it never grows by
  // copying, and each argument is freed once written: a large call holds its
  // payload about once, not two or three times.
  spare = PayloadBytesHint(msg.Args) + PayloadBytesHint(msg.Result) + msg.Error.size() + msg.Method.size() >= kBigLine;
  if (spare && !line) line = spareLine_.take();
  if (!line) line = std::make_unique<std::string>();
  line->clear();
  if (spare) line->reserve(encodedSizeHint(msg) + 1);
  if (Error err = EncodeMessageDraining(msg, *line)) return Error::Wrap("marshal message", std::move(err));
  line->push_back('\n');
  return {};
}

void Connection::releaseLine(std::unique_ptr<std::string> line, bool spare) {
  if (spare) spareLine_.give(std::move(line));
}

Error Connection::sendMsg(const Message& msg) {
  std::unique_ptr<std::string> line;
  bool spare = false;
  Message copy = msg;
  if (Error err = encodeLine(copy, line, spare)) {
    releaseLine(std::move(line), spare);
    return err;
  }
  CallState state;
  LineWriter::Result written = writer_->write(*line, state, std::nullopt);
  releaseLine(std::move(line), spare);
  if (written.outcome != LineWriter::Outcome::kWritten) return written.messageError();
  return {};
}

}  // namespace velmor::ipc
