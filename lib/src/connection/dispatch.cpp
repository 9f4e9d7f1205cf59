// Incoming calls: finding the published method, converting the arguments,
// running the method and answering with its results or its failure text.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection/connection.hpp"
#include "connection/context_access.hpp"
#include "wire/arguments.hpp"
#include "wire/line_base64.hpp"

namespace velmor::ipc {

std::expected<const detail::PublishedMethod*, std::string> Connection::lookupMethod(std::string_view methodName,
                                                                                    std::string_view prefix) const {
  // The failure text is built once, whole: a method name may be as long as
  // a line, and copies of it would add up.
  auto fail = [&](std::string_view what, std::string_view subject) {
    std::string text;
    text.reserve(prefix.size() + what.size() + subject.size());
    text.append(prefix).append(what).append(subject);
    return std::unexpected(std::move(text));
  };
  const auto dot = methodName.find('.');
  if (dot == std::string_view::npos || methodName.find('.', dot + 1) != std::string_view::npos) {
    return fail("invalid method: ", methodName);
  }
  const std::string_view endpointName = methodName.substr(0, dot);
  const std::string_view name = methodName.substr(dot + 1);
  auto api = localApis_.find(endpointName);
  if (api == localApis_.end()) {
    if (endpointName == kReservedEndpoint && name == describe_.name) return &describe_;
    return fail("endpoint not found: ", endpointName);
  }
  auto method = api->second->methods.find(name);
  if (method == api->second->methods.end()) return fail("method not found: ", name);
  return &method->second;
}

bool Connection::wantsDecodedStrings(std::string_view head) {
  const std::optional<LineHead> parsed = ParseLineHead(head);
  if (!parsed) return false;
  if (parsed->type == MsgCall) {
    auto method = lookupMethod(parsed->method, {});
    if (!method) return false;
    return std::ranges::any_of((*method)->params,
                               [](ParamKind kind) { return kind == ParamKind::Blob || kind == ParamKind::Any; });
  }
  if (parsed->type != MsgResponse) return false;
  MutexLock lock(mu_);
  const auto call = pending_.find(parsed->id);
  return call != pending_.end() && call->second->bytesFirstResult;
}

namespace {

constexpr std::string_view kPanicked = "handle call panicked: ";
// Answers up to this size may wait in the writer for the next one.
constexpr std::size_t kDeferredAnswer = 16 * 1024;
// Answers with at least this many bytes of text and byte strings are
// written in pieces as they are encoded.
constexpr std::size_t kPiecedAnswer = 16 * 1024 * 1024;

std::string panicked(std::string_view why) {
  std::string text;
  text.reserve(kPanicked.size() + why.size());
  text.append(kPanicked).append(why);
  return text;
}

// The data of a blob object {"d": ..., "t": "blob"} (those two keys only).
const Value* blobData(const Value& arg) {
  const auto* object = arg.ifObject();
  if (object == nullptr || !object->has_value() || (*object)->size() != 2) return nullptr;
  const auto tag = (*object)->find("t");
  const auto data = (*object)->find("d");
  if (tag == (*object)->end() || data == (*object)->end()) return nullptr;
  const std::string* text = tag->second.ifText();
  return text != nullptr && *text == "blob" ? &data->second : nullptr;
}

// Texts of a long line that the reader decoded as they came in (see
// DecodeMessage) stay bytes only as the data of a blob given to a Blob or
// Value parameter, in the form serialize gives a blob in-process; every
// other text is given back as it was sent.
void restoreDecodedTexts(ParamKind param, Value& arg) {
  const Value* keep = param == ParamKind::Blob || param == ParamKind::Any ? blobData(arg) : nullptr;
  RestoreDecodedTexts(arg, keep);
}

// Accepts every argument for its parameter, in order; the first that does
// not suit is the answer, naming the method as it was called:
// "handle call panicked: TsIpcApi.Div: parameter 1 is text, it wants integer".
std::expected<void, std::string> acceptArguments(std::string_view methodName, const std::vector<ParamKind>& params,
                                                 std::vector<Value>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto accepted = AcceptArgument(params[i], i, std::move(args[i]));
    if (!accepted) {
      std::string why;
      why.reserve(methodName.size() + 2 + accepted.error().size());
      why.append(methodName).append(": ").append(accepted.error());
      return std::unexpected(panicked(why));
    }
    args[i] = std::move(*accepted);
  }
  return {};
}

// Runs the method body. Whatever it throws is its failure, answered the way
// a mismatching argument is.
std::expected<detail::MethodResults, std::string> invokeGuarded(const detail::PublishedMethod& method,
                                                                const Context& ctx, std::vector<Value>& args) {
  try {
    return method.invoke(ctx, args);
  } catch (const std::exception& e) {
    return std::unexpected(panicked(e.what()));
  } catch (...) {
    return std::unexpected(panicked("unknown exception"));
  }
}

}  // namespace

void Connection::restoreDecodedArguments(Message& call) const {
  if (!call.Args) return;
  // An argument that no parameter takes (no such method, too many) is left
  // unused: given back as text all the same.
  const auto method = lookupMethod(call.Method, {});
  for (std::size_t i = 0; i < call.Args->size(); ++i) {
    ParamKind kind = ParamKind::Text;
    if (method) {
      const detail::PublishedMethod& published = **method;
      if (published.anyArguments) {
        kind = ParamKind::Any;
      } else if (i < published.params.size()) {
        kind = published.params[i];
      }
    }
    restoreDecodedTexts(kind, (*call.Args)[i]);
  }
}

void Connection::handleCall(Message msg, std::size_t lineBytes, bool mayDefer) {
  // The stop flag is tested here only: a call already executing when it is
  // set still answers.
  if (stopRequested_.load(std::memory_order_acquire)) return;
  processing_.fetch_add(1, std::memory_order_acq_rel);

  // Only while tracing: the method name outlives the lookup, for the last
  // event.
  std::string tracedMethod;
  std::chrono::steady_clock::time_point tracedSince;
  if (tracer_.on()) [[unlikely]] {
    tracedSince = std::chrono::steady_clock::now();
    tracer_.incomingStarted(msg.Id, msg.Method, lineBytes);
  }

  Vals values;
  std::string errorText;
  // Outside the method body nothing throws for any input but an allocation
  // that fails (a failure text as long as the method text, a large blob
  // decoded); the call is still answered then.
  try {
    std::string methodName = std::move(msg.Method);
    auto method = lookupMethod(methodName, "find method: ");
    // The name stays until the arguments are accepted, which name it when
    // one does not suit; a long name is freed before the method runs.
    const auto releaseName = [&] {
      if (tracer_.on()) [[unlikely]] {
        tracedMethod = std::move(methodName);
      } else {
        methodName = std::string();
      }
    };
    if (!method) {
      releaseName();
      errorText = std::move(method.error());
    } else {
      const detail::PublishedMethod& published = **method;
      std::vector<Value> args = msg.Args ? std::move(*msg.Args) : std::vector<Value>{};
      std::expected<void, std::string> accepted;
      const bool countFits = published.anyArguments || published.params.size() == args.size();
      if (!published.anyArguments && countFits) accepted = acceptArguments(methodName, published.params, args);
      releaseName();
      if (!countFits) {
        errorText = "args count mismatch: expected " + std::to_string(published.params.size()) + ", got " +
                    std::to_string(args.size());
      } else if (!accepted) {
        errorText = std::move(accepted.error());
      } else {
        // A context of its own only for a method that takes one: the others
        // cost no registration.
        const Context ctx = published.takesContext ? beginIncoming(msg.Id) : Context();
        auto outcome = invokeGuarded(published, ctx, args);
        if (published.takesContext) finishIncoming(msg.Id, ctx);
        if (!outcome) {
          errorText = std::move(outcome.error());
        } else {
          values = std::move(outcome->values);
          errorText = outcome->error.message();
        }
      }
    }
  } catch (const std::bad_alloc& e) {
    values.reset();
    errorText = panicked(e.what());
  }
  // The count drops right after the response is written (inside), before
  // any large buffer is freed.
  if (!tracer_.on()) [[likely]] {
    sendResponse(msg.Id, std::move(values), std::move(errorText), &processing_, mayDefer);
    return;
  }
  Error answered = errorText.empty() ? Error() : Error::New(errorText);
  Answered sent = sendResponse(msg.Id, std::move(values), std::move(errorText), &processing_, mayDefer);
  tracer_.incomingFinished(msg.Id, tracedMethod, tracedSince, sent.bytes, sent.err ? sent.err : answered);
}

Connection::Answered Connection::sendResponse(std::int64_t id, Vals results, std::string errorText,
                                              std::atomic<std::int64_t>* doneCounter, bool mayDefer) {
  struct DropCount {
    std::atomic<std::int64_t>* counter;
    void now() {
      if (counter != nullptr) counter->fetch_sub(1, std::memory_order_acq_rel);
      counter = nullptr;
    }
    ~DropCount() { now(); }
  } dropCount{doneCounter};
  Message msg;
  msg.Type = MsgResponse;
  msg.Id = id;
  msg.Result = std::move(results);
  msg.Error = std::move(errorText);
  Answered answered;
  if (PayloadBytesHint(msg.Result) >= kPiecedAnswer && EncodesWithoutFailure(msg.Result)) {
    // A large answer goes out in pieces while it is encoded; answers
    // waiting in the writer go first, to keep the order they were made in.
    flushAnswers();
    CallState state;
    LineWriter::Result written = writeInPieces(msg, state, std::nullopt, answered.bytes, nullptr);
    dropCount.now();
    if (written.outcome != LineWriter::Outcome::kWritten) {
      answered.bytes = 0;
      answered.err = written.messageError();
    }
    reportUnwritten(id, written);
    return answered;
  }
  std::unique_ptr<std::string> line;
  bool spare = false;
  if (Error encodeErr = encodeLine(msg, line, spare)) {
    answered.err = encodeErr;
    raiseErr(Error::Wrap("send response for id=" + std::to_string(id), encodeErr));
    // Answer all the same, so the other side's call does not wait for a
    // response that would never come.
    Message failed;
    failed.Type = MsgResponse;
    failed.Id = id;
    failed.Error = encodeErr.message();
    releaseLine(std::move(line), spare);
    line.reset();
    if (encodeLine(failed, line, spare)) return answered;  // a message of texts always encodes
  }
  msg = Message{};  // the line holds it all now
  if (mayDefer && doneCounter == &processing_ && line->size() <= kDeferredAnswer && writer_->defer(*line, id)) {
    // Still counted until the write that carries it (settleCarried).
    dropCount.counter = nullptr;
    answered.bytes = line->size();
    releaseLine(std::move(line), spare);
    return answered;
  }
  CallState state;
  std::vector<std::int64_t> carried;
  LineWriter::Result written = writer_->write(*line, state, std::nullopt, &carried);
  dropCount.now();
  settleCarried(carried, written);
  if (written.outcome == LineWriter::Outcome::kWritten) {
    answered.bytes = line->size();
  } else {
    answered.err = written.messageError();
  }
  releaseLine(std::move(line), spare);
  reportUnwritten(id, written);
  return answered;
}

void Connection::reportUnwritten(std::int64_t id, const LineWriter::Result& written) {
  // A peer that has gone ends the connection (reading sees it); that is no
  // internal error of ours.
  if (written.outcome != LineWriter::Outcome::kFailed || platform::IsPeerGone(written.err)) return;
  raiseErr(Error::Wrap("send response for id=" + std::to_string(id), written.messageError()));
}

Context Connection::beginIncoming(std::int64_t id) {
  Context ctx = Context::WithCancel();
  bool ended = false;
  {
    MutexLock lock(incomingMu_);
    ended = incomingEnded_;
    // A peer that reuses the id of a call still running reaches only the
    // first with its cancel.
    if (!ended) (void)incoming_.try_emplace(id, ctx);
  }
  if (ended) ctx.Cancel();
  return ctx;
}

void Connection::finishIncoming(std::int64_t id, const Context& ctx) {
  MutexLock lock(incomingMu_);
  auto it = incoming_.find(id);
  if (it != incoming_.end() && detail::ContextAccess::Same(it->second, ctx)) incoming_.erase(it);
}

void Connection::handleCancel(const Message& msg) {
  Context ctx;
  {
    MutexLock lock(incomingMu_);
    auto it = incoming_.find(msg.Id);
    // Finished, crossed by its answer, or never there: nothing to end.
    if (it == incoming_.end()) return;
    ctx = it->second;
  }
  // Ended as the caller's own context ended.
  detail::ContextAccess::End(ctx, msg.Error == ErrContextDeadlineExceeded().message());
}

void Connection::endIncomingContexts() {
  std::vector<Context> running;
  {
    MutexLock lock(incomingMu_);
    incomingEnded_ = true;
    running.reserve(incoming_.size());
    for (const auto& entry : incoming_) running.push_back(entry.second);
  }
  for (const Context& ctx : running) ctx.Cancel();
}

void Connection::sendCancel(std::int64_t id, const Error& why) {
  Message msg;
  msg.Type = MsgCancel;
  msg.Id = id;
  msg.Error = why.message();
  std::string line;
  if (EncodeMessage(msg, line)) return;  // texts always encode
  line.push_back('\n');
  // On a pool thread: the caller that gave up does not wait for room in the
  // socket. A connection closed meanwhile refuses it, which is no fault.
  tasks_.submitNow([this, line = std::move(line)] {
    CallState state;
    (void)writer_->write(line, state, std::nullopt);
  });
}

void Connection::settleCarried(const std::vector<std::int64_t>& ids, const LineWriter::Result& written) {
  if (ids.empty()) return;
  processing_.fetch_sub(static_cast<std::int64_t>(ids.size()), std::memory_order_acq_rel);
  for (std::int64_t id : ids) reportUnwritten(id, written);
}

void Connection::flushAnswers() {
  if (!writer_->hasDeferred()) return;
  CallState state;
  std::vector<std::int64_t> carried;
  LineWriter::Result written = writer_->write({}, state, std::nullopt, &carried);
  settleCarried(carried, written);
}

}  // namespace velmor::ipc
