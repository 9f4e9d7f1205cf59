/*
 * Builds errors as trees and searches them. Each factory fills a Rep and moves it into an Error;
 * Wrap and Join put the earlier errors into the new Rep's causes and copy their texts into its
 * message. An Error without a Rep is the absent one, for which the accessors return empty
 * defaults. Accessors read the outermost Rep only, while Is and FindWaitStatus go down through the
 * causes, depth first.
 */
#include "velmor/ipc/error.hpp"

#include "merge_err.hpp"

namespace velmor::ipc {

struct VELMOR_IPC_HIDDEN Error::Rep {
  std::string message;
  std::vector<Error> causes;
  int errnoValue = 0;
  std::optional<WaitStatus> waitStatus;
  Kind kind = Kind::Other;
  // Other also stands for "none given" here, so Is(Kind) does not match on it.
  Kind remoteKind = Kind::Other;
};

namespace {
const std::string kEmpty;
}  // namespace

Error Error::New(std::string message, Kind kind) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = kind;
  return Error(std::move(rep));
}

Error Error::Remote(std::string message, Kind remoteKind) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = Kind::Remote;
  rep->remoteKind = remoteKind;
  return Error(std::move(rep));
}

Error Error::FromErrno(std::string message, int errnoValue) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->errnoValue = errnoValue;
  return Error(std::move(rep));
}

Error Error::FromWaitStatus(std::string message, WaitStatus status) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->waitStatus = status;
  return Error(std::move(rep));
}

Error Error::Wrap(std::string_view context, Error cause) {
  // Read before the call below: arguments are evaluated in no fixed order, so the move could empty
  // cause first.
  const Kind kind = cause.kind();  // Other for an absent cause
  return Wrap(context, std::move(cause), kind);
}

Error Error::Wrap(std::string_view context, Error cause, Kind kind) {
  auto rep = std::make_shared<Rep>();
  rep->kind = kind;
  // An absent cause still gives a present error, with the context as its whole message and no
  // causes.
  if (!cause) {
    rep->message = std::string(context);
    return Error(std::move(rep));
  }
  rep->message.reserve(context.size() + 2 + cause.message().size());
  rep->message.append(context).append(": ").append(cause.message());
  // A changed kind leaves the remote kind behind: a Remote error carrying Canceled, wrapped as
  // Killed, reports remoteKind() Other, yet Is(Canceled) still finds it in the causes.
  if (kind == cause.kind()) rep->remoteKind = cause.remoteKind();
  rep->causes.push_back(std::move(cause));
  return Error(std::move(rep));
}

Error Error::Join(Error first, Error second) {
  auto rep = std::make_shared<Rep>();
  rep->message.reserve(first.message().size() + 2 + second.message().size());
  rep->message.append(first.message()).append("; ").append(second.message());
  rep->kind = first.kind() == second.kind() ? first.kind() : Kind::Other;
  if (first.remoteKind() == second.remoteKind()) rep->remoteKind = first.remoteKind();
  rep->causes.push_back(std::move(first));
  rep->causes.push_back(std::move(second));
  return Error(std::move(rep));
}

Error mergeErr(std::initializer_list<Error> errors) {
  Error acc;
  for (const Error& e : errors) {
    // Join does not test for absent errors; it would add an empty text and an empty cause.
    if (!e) continue;
    // Folds to the left: a, b, c become Join(Join(a, b), c), with the message "a; b; c".
    acc = acc ? Error::Join(acc, e) : e;
  }
  return acc;
}

const std::string& Error::message() const noexcept { return rep_ ? rep_->message : kEmpty; }

// The span points into the Rep, so it is valid only while some Error still holds that Rep.
std::span<const Error> Error::causes() const noexcept {
  if (!rep_) return {};
  return rep_->causes;
}

Error::Kind Error::kind() const noexcept { return rep_ ? rep_->kind : Kind::Other; }

Error::Kind Error::remoteKind() const noexcept { return rep_ ? rep_->remoteKind : Kind::Other; }

int Error::errnoValue() const noexcept { return rep_ ? rep_->errnoValue : 0; }

std::optional<WaitStatus> Error::waitStatus() const noexcept {
  if (!rep_) return std::nullopt;
  return rep_->waitStatus;
}

// Error chains are short (a handful of layers), so plain recursion is fine.
bool Error::Is(const Error& target) const noexcept {
  if (!rep_ || !target.rep_) return false;
  // Identity decides, not text: two errors made separately with equal messages do not match.
  if (rep_ == target.rep_) return true;
  for (const Error& cause : rep_->causes) {
    if (cause.Is(target)) return true;
  }
  return false;
}

bool Error::Is(Kind kind) const noexcept {
  if (!rep_) return false;
  if (rep_->kind == kind || (rep_->remoteKind == kind && kind != Kind::Other)) return true;
  for (const Error& cause : rep_->causes) {
    if (cause.Is(kind)) return true;
  }
  return false;
}

std::optional<WaitStatus> Error::FindWaitStatus() const noexcept {
  if (!rep_) return std::nullopt;
  // The outermost status wins. Wrap and Join do not copy it upwards, so waitStatus() on a wrapped
  // error is empty where this search succeeds.
  if (rep_->waitStatus) return rep_->waitStatus;
  for (const Error& cause : rep_->causes) {
    if (auto status = cause.FindWaitStatus()) return status;
  }
  return std::nullopt;
}

const Error& ErrContextCanceled() {
  // Never destroyed (like every error made once here): objects destroyed at
  // exit, such as a parent held in a static, still use it.
  static const Error& error = *new Error(Error::New("context canceled", Error::Kind::Canceled));
  return error;
}

const Error& ErrContextDeadlineExceeded() {
  static const Error& error = *new Error(Error::New("context deadline exceeded", Error::Kind::DeadlineExceeded));
  return error;
}

}  // namespace velmor::ipc
