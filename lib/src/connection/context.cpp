#include "velmor/ipc/context.hpp"

#include "connection/context_access.hpp"

#include <mutex>
#include <vector>

namespace velmor::ipc {

struct Context::State {
  std::optional<Clock::time_point> deadline;
  mutable std::mutex mu;
  bool canceled = false;                       // guarded by mu
  bool endedByDeadline = false;                // guarded by mu: ended as by a deadline
  std::vector<std::weak_ptr<Waiter>> waiters;  // guarded by mu
};

Context Context::WithCancel() { return Context(std::make_shared<State>()); }

Context Context::WithDeadline(Clock::time_point deadline) {
  auto state = std::make_shared<State>();
  state->deadline = deadline;
  return Context(std::move(state));
}

Context Context::WithTimeout(Clock::duration timeout) { return WithDeadline(Clock::now() + timeout); }

void Context::Cancel() const { end(false); }

void Context::end(bool deadlineExceeded) const {
  if (!state_) return;
  std::vector<std::weak_ptr<Waiter>> toWake;
  {
    std::lock_guard lock(state_->mu);
    if (state_->canceled) return;
    // A context past its deadline has already ended; cancelling it later does
    // not change why it ended.
    if (state_->deadline && Clock::now() >= *state_->deadline) return;
    state_->canceled = true;
    state_->endedByDeadline = deadlineExceeded;
    toWake.swap(state_->waiters);
  }
  // Woken outside the lock: a waiter takes its own lock to record the end.
  for (auto& weak : toWake) {
    if (auto waiter = weak.lock()) waiter->ContextEnded();
  }
}

Error Context::Err() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  if (state_->canceled) return state_->endedByDeadline ? ErrContextDeadlineExceeded() : ErrContextCanceled();
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrContextDeadlineExceeded();
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::AddWaiter(const std::shared_ptr<Waiter>& waiter) const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  if (state_->canceled) return false;
  // Drop registrations of waiters that are gone, so a long-lived context
  // used by many calls does not grow without bound.
  std::erase_if(state_->waiters, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
  state_->waiters.push_back(waiter);
  return true;
}

void detail::ContextAccess::End(const Context& ctx, bool deadlineExceeded) { ctx.end(deadlineExceeded); }

}  // namespace velmor::ipc
