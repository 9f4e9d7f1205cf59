#include "connection/connection.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wire/base64.hpp"

namespace velmor::ipc {
namespace {

using Clock = Context::Clock;

// Callers a woken caller wakes in turn (with CPUs enough to run them side by
// side; see fanOut_).
constexpr std::size_t kFanOut = 2;
// How long the reading thread stays out of the way of a caller that asked
// for the read turn but is not waiting yet (its line is still going out).
constexpr auto kParkTimeout = std::chrono::microseconds(500);
// The longest the reading thread sleeps before it looks at a turn a caller
// holds (a caller that parks the turn wakes it when it would look later).
constexpr std::chrono::microseconds kMaxIdleWait{50'000};
// A line with at least this much payload is encoded into the reusable spare
// buffer; the largest buffer kept for reuse.
constexpr std::size_t kBigLine = 64 * 1024;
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

// A call line is written argument by argument when two or more arguments
// are this large: the line then never has to be in memory whole next to the
// arguments it is made of.
constexpr std::size_t kPieceArgument = 16 * 1024 * 1024;
// Such a line goes out in pieces of about this size (a piece may run over by
// a small value, or by a text argument, which is encoded whole), and a byte
// string is encoded at least this much at a time.
constexpr std::size_t kPieceBytes = 1024 * 1024;
constexpr std::size_t kPieceSlack = 64 * 1024;
constexpr std::size_t kMinBase64Slice = 3 * 1024;

// Whether `value` always encodes (no double, which might not be finite),
// so a line of it cannot fail half-way through.
bool alwaysEncodes(const Value& value) {
  if (value.ifDouble() != nullptr || value.ifList() != nullptr) return false;
  if (const auto* object = value.ifObject(); object && *object) {
    for (const auto& entry : **object) {
      if (entry.second.ifText() == nullptr && entry.second.ifBytes() == nullptr) return false;
    }
  }
  return true;
}

bool writtenInPieces(const Vals& args) {
  if (!args || args->size() < 2) return false;
  std::size_t large = 0;
  for (const Value& value : *args) {
    if (!alwaysEncodes(value)) return false;
    if (encodedSizeHint(value) >= kPieceArgument) ++large;
  }
  return large >= 2;
}

Error contextError(const Context& ctx) {
  Error err = ctx.Err();
  return err ? err : ErrContextCanceled();
}

// Takes the delivered result of `call`. A call whose context (its own, or
// the connection's) has ended reports that end, unless a response is what
// ended it.
std::expected<Vals, Error> takeResult(PendingCall& call, const Context& ctx) {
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

// A future's view of a call in flight.
class CoreFuture final : public CallFuture::Source {
 public:
  CoreFuture(std::shared_ptr<PendingCall> call, Connection* core, Context ctx)
      : call_(std::move(call)), core_(core), ctx_(std::move(ctx)) {}

  bool Ready() override {
    MutexLock lock(call_->mu);
    return call_->result.has_value();
  }

  std::expected<Vals, Error> Get() override {
    // A finished call never touches the core, which may be gone by now
    // (its end finished every call).
    if (Ready()) return takeResult(*call_, ctx_);
    return core_->waitCall(call_);
  }

 private:
  std::shared_ptr<PendingCall> call_;
  Connection* core_;
  Context ctx_;
};

// Wakes a caller whose result is in; its waker has just queued the callers
// still to be woken (stored toWakeCount_). A caller seen asleep here clears
// `sleeping` only once it has retaken its mu after this thread let go of
// it, so it reads the count as stored (a notify alone orders nothing).
// False when it was awake already: it may have read the count before.
bool wakeSleeper(CallState& call) {
  {
    MutexLock lock(call.mu);
    if (!call.sleeping) return false;
  }
  call.cv.notifyAll();
  return true;
}

}  // namespace

std::expected<Vals, Error> CallFuture::Get() {
  if (outcome_) {
    auto out = std::move(*outcome_);
    outcome_.reset();
    return out;
  }
  if (!source_) return std::unexpected(Error::New("call future holds no call"));
  auto source = std::move(source_);
  return source->Get();
}

const Error& ErrIpcTerminated() {
  static const Error kErr = Error::New("call cancelled due to ipc termination", Error::Kind::Terminated);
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
      fanOut_(platform::UsableCpuCount() > 2 ? kFanOut : std::numeric_limits<std::size_t>::max()) {}

Connection::~Connection() {
  // Ends every call and wakes the reading thread (a closed connection fails
  // its read); incoming calls still running finish when tasks_ is
  // destroyed, before the connection itself is freed.
  closeConn();
  if (reader_.joinable()) reader_.join();
}

void Connection::attachConn(std::unique_ptr<platform::UnixConn> connection) {
  connOwner_ = std::move(connection);
  lineReader_ = std::make_unique<LineReader>(nullptr, maxMessageLength);
  readWake_ = platform::Waker::Create().value_or(platform::Waker());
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
  hooks.onTorn = [this] {
    terminate();
    raiseErr(
        Error::New("write message: a call ended while its line was part-way out; line abandoned part-way, "
                   "connection closed"));
  };
  writer_ = std::make_unique<LineWriter>(*connOwner_, std::move(hooks));
  tasks_.SetLimits(limits_);
  conn_.store(connOwner_.get(), std::memory_order_release);
  reader_ = std::thread([this] { readingThread(); });
}

Value Connection::ConvType(ParamKind param, Value::Kind argKind, Value arg) const {
  return velmor::ipc::ConvType(param, argKind, std::move(arg));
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

void Connection::setTrace(TraceHook hook) {
  if (hook) {
    trace_ = std::make_unique<const TraceHook>(std::move(hook));
  } else {
    trace_.reset();
  }
}

void Connection::trace(const TraceEvent& event) const noexcept {
  // The hook is the user's code on the library's threads: what it throws
  // must not unwind through them.
  try {
    (*trace_)(event);
  } catch (...) {}
}

void Connection::traceEnded(const PendingCall& call, const Error& err, std::size_t bytes) const noexcept {
  TraceEvent event;
  event.kind = TraceEvent::Kind::kCallEnded;
  event.id = call.id;
  event.method = call.tracedMethod;
  event.duration = Clock::now() - call.tracedSince;
  event.bytes = bytes;
  event.error = err;
  trace(event);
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

std::expected<Vals, Error> Connection::Call(std::string_view method, Vals params) {
  return Call(Context(), method, std::move(params));
}

CallFuture Connection::CallAsync(std::string_view method, Vals params) {
  return CallAsync(Context(), method, std::move(params));
}

std::expected<Vals, Error> Connection::Call(const Context& callCtx, std::string_view method, Vals params) {
  auto call = startCall(callCtx, method, std::move(params), /*blocking=*/true);
  if (!call) return std::unexpected(std::move(call.error()));
  return waitCall(*call);
}

CallFuture Connection::CallAsync(const Context& callCtx, std::string_view method, Vals params) {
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
  call->deadline = ctx_.Deadline();
  if (callCtx.CanEnd()) {
    call->callCtx = callCtx;
    const auto own = callCtx.Deadline();
    if (own && (!call->deadline || *own < *call->deadline)) call->deadline = own;
  }
  if (trace_) [[unlikely]] {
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
  for (const Context* ctx : {&ctx_, static_cast<const Context*>(&call->callCtx)}) {
    if (ctx->CanEnd() && !ctx->AddWaiter(call)) {
      MutexLock lock(call->mu);
      call->contextEnded = true;
    }
  }
  // Whatever fails the call from here on ends it for the trace too.
  auto fail = [&](Error err) -> std::expected<std::shared_ptr<PendingCall>, Error> {
    if (trace_) [[unlikely]]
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
    if (trace_) [[unlikely]] {
      TraceEvent event;
      event.kind = TraceEvent::Kind::kCallSent;
      event.id = call->id;
      event.method = call->tracedMethod;
      event.bytes = line->size();
      trace(event);
    }
    // The reading thread steps aside meanwhile, so this caller can read its
    // own response.
    requestReadTurn();
    written = writer_->Write(*line, *call, call->deadline);
    releaseLine(std::move(line), spare);
  }
  switch (written.outcome) {
    case LineWriter::Outcome::kWritten:
      return call;
    case LineWriter::Outcome::kFailed:
      // A connection closed by us ends its calls with the termination text,
      // however far this call's line had come.
      if (written.err.Is(platform::ErrClosedConn())) {
        forget(call->id);
        return fail(ErrIpcTerminated());
      }
      if (forget(call->id)) {
        return fail(Error::Wrap("send call", Error::Wrap("write message", std::move(written.err))));
      }
      break;
    case LineWriter::Outcome::kAbandoned:
    case LineWriter::Outcome::kTorn:
      // Nothing of the line went out, or the connection is closed: no
      // answer can come, so the id need not be remembered.
      if (forget(call->id)) return fail(endOfContexts(*call).first);
      break;
  }
  // The connection's end took the call out of the table first; its result
  // tells the rest.
  return call;
}

LineWriter::Result Connection::writeCallInPieces(Message& msg, PendingCall& call) {
  // The same bytes as EncodeMessage writes for a call, in pieces of about
  // kPieceBytes: a byte string is encoded a slice at a time, so the peer
  // reads one piece while the next is encoded, each piece is still in cache
  // when it is copied to the socket, and the text of an argument is never
  // whole in memory. Each argument is freed once written.
  const auto deadline = call.deadline;
  std::size_t lineBytes = 0;  // for the trace
  std::vector<Value>& args = *msg.Args;
  std::string piece;
  piece.reserve(kPieceBytes + kPieceSlack);
  piece.append("{\"type\":1,\"id\":").append(std::to_string(msg.Id)).append(",\"method\":");
  (void)EncodeValue(Value(std::move(msg.Method)), piece);
  piece.append(",\"args\":[");
  bool first = true;
  LineWriter::Result written{LineWriter::Outcome::kWritten, {}};
  // Writes the piece when it is full (or `always`); false once a write did
  // not go through (`written` tells how).
  auto flush = [&](bool always) {
    if (!always && piece.size() < kPieceBytes) return true;
    lineBytes += piece.size();
    written = first ? writer_->WriteFirst(piece, call, deadline) : writer_->WriteNext(piece, false, call, deadline);
    first = false;
    piece.clear();
    return written.outcome == LineWriter::Outcome::kWritten;
  };
  // A byte string as writeValue puts it, "<Base64>", in slices of whole
  // 3-byte groups (the last one excepted), which encode to the same text as
  // the whole.
  auto putBytes = [&](const Bytes& bytes) {
    piece.push_back('"');
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t room = piece.size() < kPieceBytes ? kPieceBytes - piece.size() : 0;
      std::size_t take = std::min(bytes.size() - at, std::max(room / 4 * 3, kMinBase64Slice));
      if (at + take < bytes.size()) take -= take % 3;
      const std::size_t old = piece.size();
      const std::size_t size = old + Base64EncodedSize(take);
      // The callback returns `size` itself: g++ 12 passes the capacity.
      piece.resize_and_overwrite(size, [&](char* data, std::size_t) noexcept {
        Base64EncodeInto(std::span<const std::uint8_t>(bytes.data() + at, take), data + old);
        return size;
      });
      at += take;
      if (!flush(false)) return false;
    }
    piece.push_back('"');
    return true;
  };
  // `value` as EncodeValue writes it; byte strings, alone or as members of
  // an object (a blob), go slice by slice.
  auto putValue = [&](const Value& value) {
    if (const auto* bytes = value.ifBytes(); bytes && *bytes) return putBytes(**bytes);
    const auto* object = value.ifObject();
    if (object == nullptr || !*object || (*object)->empty()) {
      (void)EncodeValue(value, piece);  // cannot fail: see writtenInPieces
      return true;
    }
    piece.push_back('{');
    bool firstMember = true;
    for (const auto& [key, member] : **object) {
      if (!firstMember) piece.push_back(',');
      firstMember = false;
      (void)EncodeValue(Value(std::string_view(key)), piece);
      piece.push_back(':');
      if (const auto* bytes = member.ifBytes(); bytes && *bytes) {
        if (!putBytes(**bytes)) return false;
      } else {
        (void)EncodeValue(member, piece);
      }
    }
    piece.push_back('}');
    return true;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) piece.push_back(',');
    if (!putValue(args[i]) || !flush(false)) return written;
    args[i] = Value();
  }
  msg = Message{};
  // The line's first piece goes out as such even when the rest fits with
  // the tail.
  if (first && !flush(true)) return written;
  piece.append("],\"result\":null,\"error\":\"\"}\n");
  // Told before the last piece: no answer can come before the line is whole.
  if (trace_) [[unlikely]] {
    TraceEvent event;
    event.kind = TraceEvent::Kind::kCallSent;
    event.id = call.id;
    event.method = call.tracedMethod;
    event.bytes = lineBytes + piece.size();
    trace(event);
  }
  return writer_->WriteNext(piece, true, call, deadline);
}

std::expected<Vals, Error> Connection::waitCall(const std::shared_ptr<PendingCall>& call) {
  const auto deadline = call->deadline;
  // A waiter counts itself in sleepers_ before it looks at who reads, and
  // whoever parks the turn looks at sleepers_ after parking it, so one of the
  // two always sees the other (all seq_cst): a waiter never sleeps on a
  // parked turn.
  bool counted = false;
  bool registered = false;  // in followers_, asking for the turn
  auto uncount = [&] {
    if (counted) sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    counted = false;
  };
  for (;;) {
    bool turn = false;
    bool ended = false;
    {
      MutexLock lock(call->mu);
      if (call->result) break;
      turn = std::exchange(call->readTurn, false);
      ended = call->contextEnded || (deadline && Clock::now() >= *deadline);
      if (!turn && !ended && counted) {
        call->sleeping = true;
        while (!call->result && !call->readTurn && !call->contextEnded) {
          if (!deadline) {
            call->cv.wait(lock);
          } else if (!call->cv.waitUntil(lock, *deadline)) {
            break;
          }
        }
        call->sleeping = false;
        continue;
      }
    }
    if (ended && !turn) {
      uncount();
      if (registered) leaveReading(call);
      registered = false;
      // Ended by its own context, the call is remembered as abandoned: its
      // answer may still come, and is no fault of the other side's.
      auto [err, own] = endOfContexts(*call);
      if (forget(call->id, /*abandon=*/own)) {
        helpWake();
        if (trace_) [[unlikely]]
          traceEnded(*call, err, 0);
        return std::unexpected(std::move(err));
      }
      // A response or the connection's end took it first and is delivering
      // its result right now.
      MutexLock lock(call->mu);
      call->sleeping = true;
      while (!call->result) call->cv.wait(lock);
      call->sleeping = false;
      break;
    }
    if (!turn) {
      // Wait, reading for everyone when the turn is free, or asking the
      // reading thread for it when waiting alone.
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      counted = true;
      const ReadOwner owner = ownerMirror_.load(std::memory_order_seq_cst);
      const bool alone = sleepers_.load(std::memory_order_seq_cst) == 1;
      if (owner == ReadOwner::kParked || owner == ReadOwner::kFree || (owner == ReadOwner::kBackground && alone)) {
        MutexLock lock(readMu_);
        if (readDone_) {
          // The connection's end delivers the result.
        } else if (readOwner_ == ReadOwner::kParked || readOwner_ == ReadOwner::kFree) {
          setOwnerLocked(ReadOwner::kCaller);
          readHolder_ = call.get();
          turn = true;
        } else if (readOwner_ == ReadOwner::kBackground && followers_.empty()) {
          if (!handoffWanted_) {
            handoffWanted_ = true;
            handoffHint_.store(true, std::memory_order_relaxed);
            readWake_.Notify();
          }
          followers_.push_back(call);
          registered = true;
        }
      }
      if (!turn) continue;
    }
    // The read turn is ours (whoever granted it took us off the followers).
    uncount();
    registered = false;
    readTurn_.claim();
    const ReadExit exit = readAsOwner(call.get(), deadline);
    readTurn_.yield();
    MutexLock lock(readMu_);
    if (exit == ReadExit::kStalled) {
      // Waiting for room in the pool is the reading thread's job.
      giveTurnToReadingThreadLocked();
    } else {
      releaseReadTurnLocked();
    }
  }
  uncount();
  if (registered) leaveReading(call);
  helpWake();
  return takeResult(*call, ctx_);
}

void Connection::requestReadTurn() {
  // Only for a caller that will wait alone while the reading thread reads.
  if (ownerMirror_.load(std::memory_order_relaxed) != ReadOwner::kBackground ||
      sleepers_.load(std::memory_order_relaxed) > 0) {
    return;
  }
  MutexLock lock(readMu_);
  if (readDone_ || readOwner_ != ReadOwner::kBackground || !followers_.empty() || handoffWanted_) return;
  handoffWanted_ = true;
  handoffHint_.store(true, std::memory_order_relaxed);
  readWake_.Notify();
}

void Connection::setOwnerLocked(ReadOwner owner) {
  readOwner_ = owner;
  ownerMirror_.store(owner, std::memory_order_seq_cst);
}

void Connection::giveTurnToReadingThreadLocked() {
  if (readDone_) return;
  if (!loopRunning_) {
    // The loop's thread is serving a call: it, or its stand-by, takes the
    // turn; a caller that comes first takes it at once.
    setOwnerLocked(ReadOwner::kFree);
    readHolder_ = nullptr;
    return;
  }
  setOwnerLocked(ReadOwner::kBackground);
  readHolder_ = nullptr;
  readingCv_.notifyOne();
}

void Connection::releaseReadTurnLocked() {
  if (readDone_) return;
  if (!loopRunning_ || !followers_.empty() || sleepers_.load(std::memory_order_seq_cst) > 0) {
    // Others wait: the reading thread serves them all.
    giveTurnToReadingThreadLocked();
    return;
  }
  // Park the turn: a caller that comes soon takes it without any wake-up;
  // otherwise the reading thread takes it back after kParkTimeout. It is
  // woken for that only when it would look much later.
  setOwnerLocked(ReadOwner::kParked);
  readHolder_ = nullptr;
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    // A waiter came while the turn was being parked (see waitCall).
    giveTurnToReadingThreadLocked();
    return;
  }
  const auto now = Clock::now();
  parkedAt_ = now;
  if (readerLooksAt_ > now + kParkTimeout) readingCv_.notifyOne();
}

void Connection::grantLocked(std::shared_ptr<PendingCall> next) {
  auto it = std::find(followers_.begin(), followers_.end(), next);
  if (it != followers_.end()) followers_.erase(it);
  setOwnerLocked(ReadOwner::kCaller);
  readHolder_ = next.get();
  {
    MutexLock lock(next->mu);
    next->readTurn = true;
  }
  next->cv.notifyAll();
}

void Connection::leaveReading(const std::shared_ptr<PendingCall>& call) {
  MutexLock lock(readMu_);
  auto it = std::find(followers_.begin(), followers_.end(), call);
  if (it != followers_.end()) followers_.erase(it);
  bool turn = false;
  {
    MutexLock callLock(call->mu);
    turn = std::exchange(call->readTurn, false);
  }
  // Granted the turn on the way out: pass it on.
  if (turn) releaseReadTurnLocked();
}

void Connection::helpWake() {
  // Relaxed is enough: a caller woken through wakeSleeper reads this after
  // retaking its own mu, which its waker took after storing the count.
  if (toWakeCount_.load(std::memory_order_relaxed) == 0) return;
  std::shared_ptr<PendingCall> batch[kFanOut];
  for (;;) {
    std::size_t n = 0;
    {
      MutexLock lock(wakeMu_);
      while (n < kFanOut && !toWake_.empty()) {
        batch[n++] = std::move(toWake_.back());
        toWake_.pop_back();
      }
      toWakeCount_.store(toWake_.size(), std::memory_order_relaxed);
    }
    bool missed = false;
    for (std::size_t i = 0; i < n; ++i) missed = !wakeSleeper(*batch[i]) || missed;
    // A caller that woke by itself may have gone without waking its share:
    // this thread wakes them in its place.
    if (!missed || n == 0) return;
  }
}

void Connection::flushWakes() {
  if (wakeBatch_.empty()) return;
  const std::size_t direct = std::min(fanOut_, wakeBatch_.size());
  if (wakeBatch_.size() > direct) {
    MutexLock lock(wakeMu_);
    for (std::size_t i = direct; i < wakeBatch_.size(); ++i) toWake_.push_back(std::move(wakeBatch_[i]));
    toWakeCount_.store(toWake_.size(), std::memory_order_relaxed);
  }
  bool missed = false;
  for (std::size_t i = 0; i < direct; ++i) missed = !wakeSleeper(*wakeBatch_[i]) || missed;
  wakeBatch_.clear();
  // One of them woke by itself (its deadline, its context's end, a spurious
  // wake-up) before the rest were queued, and may have gone without seeing
  // them.
  if (missed) helpWake();
}

// ---------------------------------------------------------------------------
// Reading

void Connection::readingThread() { backgroundLoop(); }

void Connection::backgroundLoop() {
  MutexLock lock(readMu_);
  // While a caller holds the turn this thread looks at it now and then,
  // ever less often, so that a turn parked by a caller is taken back soon
  // enough without waking this thread for every call.
  std::chrono::microseconds idleWait = kParkTimeout;
  while (!readDone_) {
    switch (readOwner_) {
      case ReadOwner::kFree:
        // Left free by this loop's previous thread, which serves a call:
        // the turn is this loop's again.
        setOwnerLocked(ReadOwner::kBackground);
        break;
      case ReadOwner::kBackground: {
        idleWait = kParkTimeout;
        if (handoffWanted_) {
          handoffWanted_ = false;
          handoffHint_.store(false, std::memory_order_relaxed);
          // A caller waiting alone reads for itself; one about to wait finds
          // the turn parked. With several waiting, reading goes on here.
          if (followers_.size() == 1) {
            grantLocked(followers_.front());
            continue;
          }
          if (followers_.empty() && sleepers_.load(std::memory_order_seq_cst) == 0) {
            setOwnerLocked(ReadOwner::kParked);
            parkedAt_ = Clock::now();
            if (sleepers_.load(std::memory_order_seq_cst) > 0) setOwnerLocked(ReadOwner::kBackground);
            continue;
          }
        }
        lock.unlock();
        // The turn is this thread's (readOwner_ says so): the reader state
        // is its alone until it yields.
        readTurn_.claim();
        const ReadExit exit = readAsOwner(nullptr, std::nullopt);
        std::optional<ServeJob> job;
        if (exit == ReadExit::kServe) job.swap(serveJob_);
        readTurn_.yield();
        // An incoming call runs here, on the thread that read it: no
        // hand-over on the way to its answer.
        const bool stillRunning = !job || serveInline(std::move(*job));
        lock.lock();
        if (exit == ReadExit::kEnded || !stillRunning) return;
        break;
      }
      case ReadOwner::kParked: {
        idleWait = kParkTimeout;  // callers are busy: look often
        const auto takeBackAt = parkedAt_ + kParkTimeout;
        if (Clock::now() >= takeBackAt) {
          // Nobody came for it.
          if (followers_.size() == 1) {
            grantLocked(followers_.front());
          } else {
            setOwnerLocked(ReadOwner::kBackground);
          }
          break;
        }
        readerLooksAt_ = takeBackAt;
        (void)readingCv_.waitUntil(lock, takeBackAt);
        readerLooksAt_ = Clock::time_point::max();
        break;
      }
      case ReadOwner::kCaller: {
        const auto looksAt = Clock::now() + idleWait;
        readerLooksAt_ = looksAt;
        while (readOwner_ == ReadOwner::kCaller && !readDone_) {
          if (!readingCv_.waitUntil(lock, looksAt)) break;
        }
        readerLooksAt_ = Clock::time_point::max();
        idleWait = std::min(idleWait * 2, kMaxIdleWait);
        break;
      }
    }
  }
}

bool Connection::serveInline(ServeJob job) {
  std::uint64_t epoch = 0;
  {
    MutexLock lock(readMu_);
    loopRunning_ = false;
    epoch = ++serveEpoch_;
    // A caller asking for the turn gets it now; otherwise it stays free
    // for the first caller that comes.
    handoffWanted_ = false;
    handoffHint_.store(false, std::memory_order_relaxed);
    if (!followers_.empty()) {
      grantLocked(followers_.front());
    } else {
      setOwnerLocked(ReadOwner::kFree);
      readHolder_ = nullptr;
    }
  }
  // Should the call take a while (it blocks, or calls the other side), a
  // pool thread takes over the loop, so reading goes on meanwhile; a short
  // one takes the stand-by back before it is due, at no wake-up.
  const TaskPool::Ticket standby = tasks_.SubmitDeferred([this, epoch] { standIn(epoch); });
  handleCall(std::move(job.msg), job.lineBytes + 1);
  (void)tasks_.Reclaim(standby);
  MutexLock lock(readMu_);
  if (readDone_ || loopRunning_) return false;  // the stand-by has the loop now
  loopRunning_ = true;
  ++serveEpoch_;  // a stand-by already begun is not wanted
  return true;
}

void Connection::standIn(std::uint64_t epoch) {
  {
    MutexLock lock(readMu_);
    if (readDone_ || loopRunning_ || epoch != serveEpoch_) return;
    loopRunning_ = true;
  }
  backgroundLoop();
}

Connection::ReadExit Connection::readAsOwner(PendingCall* self,
                                             const std::optional<Context::Clock::time_point>& deadline) {
  platform::UnixConn& connection = *connOwner_;
  LineReader& reader = *lineReader_;
  for (;;) {
    bool ownResult = false;
    const Dispatch dispatched = dispatchBuffered(self, ownResult);
    flushWakes();
    if (dispatched == Dispatch::kEnded) {
      finishReading();
      return ReadExit::kEnded;
    }
    if (dispatched == Dispatch::kServe) return ReadExit::kServe;
    if (ownResult) return ReadExit::kOwnResult;
    if (dispatched == Dispatch::kStalled) {
      // The pool's queue is full: reading waits for room (the reading
      // thread does that; a caller gives it the turn and waits as usual).
      if (self != nullptr) return ReadExit::kStalled;
      tasks_.WaitForRoom();
      continue;
    }
    if (self != nullptr) {
      MutexLock lock(self->mu);
      if (self->result || self->contextEnded) return ReadExit::kYield;
    } else if (handoffHint_.load(std::memory_order_relaxed)) {
      return ReadExit::kYield;
    }
    if (self != nullptr && deadline && Clock::now() >= *deadline) return ReadExit::kTimeout;

    std::span<char> room = reader.ReadSpace();
    if (room.empty()) continue;  // reading has ended; the next dispatch says so
    auto got = connection.TryRead(room.data(), room.size());
    if (got && got->wouldBlock && self != nullptr) {
      // Poll for a short, adaptive while before sleeping in the kernel.
      const auto budget = spin_.Budget();
      if (budget > SpinPolicy::Nanos::zero()) {
        const auto start = Clock::now();
        do {
          got = connection.TryRead(room.data(), room.size());
        } while (got && got->wouldBlock && Clock::now() - start < budget);
        if (got && got->wouldBlock) {
          spin_.Miss();
        } else {
          spin_.Hit(std::chrono::duration_cast<SpinPolicy::Nanos>(Clock::now() - start));
        }
      }
    }
    if (!got) {
      reader.End(std::move(got.error()));
      continue;
    }
    if (got->bytes > 0) {
      reader.Commit(got->bytes);
      continue;
    }
    if (!got->wouldBlock) {
      reader.End(Error());
      continue;
    }

    // Nothing there: sleep until data, a wake-up, or the deadline.
    if (self != nullptr) {
      MutexLock lock(self->mu);
      if (self->result || self->contextEnded) return ReadExit::kYield;
      self->pollWaker = &readWake_;
    }
    const auto polled = connection.Poll(true, &readWake_, self != nullptr ? deadline : std::nullopt);
    if (self != nullptr) {
      MutexLock lock(self->mu);
      self->pollWaker = nullptr;
    }
    if (polled == platform::UnixConn::PollResult::kWoken) readWake_.Drain();
    if (polled == platform::UnixConn::PollResult::kTimeout) return ReadExit::kTimeout;
  }
}

Connection::Dispatch Connection::dispatchBuffered(PendingCall* self, bool& ownResult) {
  auto submit = [this](Message msg, std::size_t bytes) {
    // The task learns its line's size with the LF, as on the wire.
    tasks_.Submit([this, msg = std::move(msg), bytes]() mutable { handleCall(std::move(msg), bytes + 1); }, bytes);
  };
  // The background loop runs incoming calls itself (see serveInline);
  // callers reading for themselves hand them to the pool.
  if (stalledCall_) {
    if (self == nullptr) {
      serveJob_ = ServeJob{std::move(*stalledCall_), stalledBytes_};
      stalledCall_.reset();
      return Dispatch::kServe;
    }
    if (!tasks_.HasRoom() && !tasks_.Interrupted()) return Dispatch::kStalled;
    submit(std::move(*stalledCall_), stalledBytes_);
    stalledCall_.reset();
  }
  if (decodeFailed_) return Dispatch::kEnded;
  LineReader& reader = *lineReader_;
  while (auto line = reader.NextBuffered()) {
    auto msg = DecodeMessage(*line);
    const std::size_t lineBytes = line->size();
    reader.ReleaseHugeBuffer();  // the line's bytes are in msg now
    if (!msg) {
      raiseErr(Error::Wrap("unmarshal message", std::move(msg.error())));
      decodeFailed_ = true;
      return Dispatch::kEnded;
    }
    switch (msg->Type) {
      case MsgCall:
        if (self == nullptr) {
          serveJob_ = ServeJob{std::move(*msg), lineBytes};
          return Dispatch::kServe;
        }
        if (!tasks_.HasRoom() && !tasks_.Interrupted()) {
          stalledCall_ = std::move(*msg);
          stalledBytes_ = lineBytes;
          return Dispatch::kStalled;
        }
        submit(std::move(*msg), lineBytes);
        break;
      case MsgResponse:
        if (handleResponse(std::move(*msg), lineBytes, self)) ownResult = true;
        break;
      default:
        break;  // other kinds are ignored without reply
    }
  }
  return reader.finished() ? Dispatch::kEnded : Dispatch::kMore;
}

bool Connection::handleResponse(Message msg, std::size_t lineBytes, PendingCall* self) {
  std::shared_ptr<PendingCall> call;
  bool late = false;
  {
    MutexLock lock(mu_);
    auto it = pending_.find(msg.Id);
    if (it != pending_.end()) {
      call = std::move(it->second);
      pending_.erase(it);
    } else {
      // The one answer an abandoned call can get; a second one is unknown.
      late = !abandoned_.empty() && abandoned_.erase(msg.Id) > 0;
    }
  }
  if (!call) {
    if (!late) {
      raiseErr(Error::New("received response for unknown call id: " + std::to_string(msg.Id)));
    } else if (trace_) [[unlikely]] {
      TraceEvent event;
      event.kind = TraceEvent::Kind::kLateAnswer;
      event.id = msg.Id;
      event.bytes = lineBytes + 1;  // with its LF
      trace(event);
    }
    return false;
  }
  CallResult result;
  result.fromResponse = true;
  if (!msg.Error.empty()) {
    result.err = Error::New("remote error: " + msg.Error, Error::Kind::Remote);
  } else {
    result.vals = std::move(msg.Result);
  }
  if (trace_) [[unlikely]]
    traceEnded(*call, result.err, lineBytes + 1);
  if (call.get() == self) {
    MutexLock lock(self->mu);
    self->result = std::move(result);
    return true;
  }
  if (call->deliver(std::move(result), /*wakeLater=*/true)) wakeBatch_.push_back(std::move(call));
  return false;
}

void Connection::finishReading() {
  // A reset connection is the peer's end of stream: a process that dies with
  // our bytes unread resets it instead of closing it.
  const Error& readErr = lineReader_->error();
  if (readErr && !platform::IsConnectionReset(readErr)) raiseErr(readErr);
  terminate();
  {
    MutexLock lock(readMu_);
    readDone_ = true;
    readHolder_ = nullptr;
    followers_.clear();
  }
  readingCv_.notifyAll();
  readEnded_.Fire();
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
    if (trace_) [[unlikely]]
      traceEnded(*entry.second, ErrIpcTerminated(), 0);
    entry.second->deliver(CallResult{std::nullopt, ErrIpcTerminated(), false});
  }
  // Reading no longer waits for room for incoming calls: it is about to end.
  tasks_.Interrupt();
}

void Connection::raiseErr(Error err) {
  // Traced before the queue may drop it: the trace is where lost ones show.
  if (trace_) [[unlikely]] {
    TraceEvent event;
    event.kind = TraceEvent::Kind::kInternalError;
    event.error = err;
    trace(event);
  }
  errors_.TryPut(std::move(err));
}

void Connection::closeConn() {
  // No line may start from here on: an incoming call that ends because the
  // calls below end (a method waiting on one of them) must not answer over
  // a connection that is being closed, or the peer would see that answer
  // or the end depending on which thread ran first. Then the calls, so a
  // call whose write fails on the closed connection finds itself already
  // ended by it.
  if (writer_) writer_->Refuse(Error::Wrap("write", platform::ErrClosedConn()));
  terminate();
  if (platform::UnixConn* connection = conn_.load(std::memory_order_acquire)) connection->Close();
  spareLine_.take();  // a send still running may return one; the destructor frees it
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
  spare = payloadHint(msg.Args) + payloadHint(msg.Result) + msg.Error.size() + msg.Method.size() >= kBigLine;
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
  LineWriter::Result written = writer_->Write(*line, state, std::nullopt);
  releaseLine(std::move(line), spare);
  if (written.outcome != LineWriter::Outcome::kWritten) return Error::Wrap("write message", written.err);
  return {};
}

}  // namespace velmor::ipc
