#include "velmor/ipc/context.hpp"

#include <vector>

#include "base/mutex.hpp"
#include "connection/context_access.hpp"

namespace velmor::ipc {

struct Context::State {
  // Set before the state is shared, then only read.
  std::optional<Clock::time_point> deadline;
  Mutex mu;
  bool canceled GUARDED_BY(mu) = false;
  bool endedByDeadline GUARDED_BY(mu) = false;  // ended as by a deadline
  std::vector<std::weak_ptr<detail::ContextWaiter>> waiters GUARDED_BY(mu);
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
  std::vector<std::weak_ptr<detail::ContextWaiter>> toWake;
  {
    MutexLock lock(state_->mu);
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
    if (auto waiter = weak.lock()) waiter->onContextEnded();
  }
}

Error Context::Err() const {
  if (!state_) return {};
  MutexLock lock(state_->mu);
  if (state_->canceled) return state_->endedByDeadline ? ErrContextDeadlineExceeded() : ErrContextCanceled();
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrContextDeadlineExceeded();
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool detail::ContextAccess::AddWaiter(const Context& ctx, const std::shared_ptr<ContextWaiter>& waiter) {
  if (!ctx.state_) return true;
  Context::State& state = *ctx.state_;
  MutexLock lock(state.mu);
  if (state.canceled) return false;
  // Drop registrations of waiters that are gone, so a long-lived context
  // used by many calls does not grow without bound.
  std::erase_if(state.waiters, [](const std::weak_ptr<ContextWaiter>& w) { return w.expired(); });
  state.waiters.push_back(waiter);
  return true;
}

void detail::ContextAccess::End(const Context& ctx, bool deadlineExceeded) { ctx.end(deadlineExceeded); }

}  // namespace velmor::ipc
