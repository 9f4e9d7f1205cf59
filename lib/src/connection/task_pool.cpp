#include "connection/task_pool.hpp"

#include <algorithm>
#include <system_error>

namespace velmor::ipc {

TaskPool::TaskPool(std::chrono::milliseconds idleTimeout) : idleTimeout_(idleTimeout) {}

TaskPool::~TaskPool() {
  std::vector<std::thread> toJoin;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    interrupted_ = true;
    for (auto& thread : threads_) toJoin.push_back(std::move(thread));
    threads_.clear();
    exited_.clear();
  }
  cv_.notifyAll();
  watchCv_.notifyAll();
  roomCv_.notifyAll();
  for (auto& thread : toJoin) {
    if (thread.joinable()) thread.join();
  }
}

void TaskPool::setLimits(const IncomingCallLimits& limits) {
  MutexLock lock(mu_);
  limits_ = limits;
  limits_.maxThreads = std::max<std::size_t>(limits_.maxThreads, 1);
  limits_.maxQueuedCalls = std::max<std::size_t>(limits_.maxQueuedCalls, 1);
}

std::vector<std::thread> TaskPool::takeExitedLocked() {
  std::vector<std::thread> out;
  out.reserve(exited_.size());
  for (auto it : exited_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  exited_.clear();
  return out;
}

bool TaskPool::hasRoomLocked() const {
  if (idle_ > tasks_.size() || workers_ < limits_.maxThreads) return true;
  return tasks_.size() < limits_.maxQueuedCalls && queuedBytes_ < limits_.maxQueuedBytes;
}

bool TaskPool::hasRoom() {
  MutexLock lock(mu_);
  return hasRoomLocked();
}

bool TaskPool::waitForRoom() {
  MutexLock lock(mu_);
  while (!interrupted_ && !hasRoomLocked()) roomCv_.wait(lock);
  return hasRoomLocked();
}

void TaskPool::interrupt() {
  {
    MutexLock lock(mu_);
    interrupted_ = true;
  }
  roomCv_.notifyAll();
}

bool TaskPool::interrupted() {
  MutexLock lock(mu_);
  return interrupted_;
}

bool TaskPool::spawnLocked() {
  // The destructor joins only the workers it found.
  if (stopping_) return false;
  try {
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    *self = std::thread([this, self] { workerLoop(self); });
  } catch (const std::system_error&) {
    threads_.pop_back();
    return false;
  }
  ++workers_;
  ++committed_;
  return true;
}

void TaskPool::leaveWatchLocked() {
  watching_ = false;
  // Idle workers other than the watcher that nobody has handed a task yet.
  const std::size_t free = idle_ - 1 - std::min(handed_, idle_ - 1);
  if (free > 0) {
    ++promote_;
    cv_.notifyOne();
  } else if (!stopping_ && tasks_.size() > 1 && workers_ < limits_.maxThreads) {
    // Nobody would watch the tasks left behind the one the watcher takes:
    // a new worker runs them.
    (void)spawnLocked();
  }
}

void TaskPool::submit(std::function<void()> task, std::size_t bytes) { submit(std::move(task), bytes, false); }

void TaskPool::submitNow(std::function<void()> task) { submit(std::move(task), 0, true); }

void TaskPool::submit(std::function<void()> task, std::size_t bytes, bool now) {
  std::vector<std::thread> exited;
  bool runInline = false;
  {
    MutexLock lock(mu_);
    exited = takeExitedLocked();
    const Clock::time_point due = Clock::now() + (now ? Clock::duration::zero() : Clock::duration(kGrace));
    tasks_.push_back(Queued{std::move(task), bytes, due});
    queuedBytes_ += bytes;
    const std::size_t free = idle_ - std::min(idle_, handed_ + (watching_ ? 1 : 0));
    // A task that may not wait is handed to an idle worker, the watcher or a
    // new worker at once, as when no worker is busy.
    const std::size_t busy = now ? 0 : committed_;
    if (busy > 0 && watching_) {
      // A busy worker takes it when done, or the watcher once it is due; the
      // watcher is told only when it would look later than that.
      if (watcherLooksAt_ > due) {
        watcherLooksAt_ = due;
        watchCv_.notifyOne();
      }
    } else if (busy > 0 && free > 0) {
      // The watch is being handed to an idle worker, which looks at the
      // queue first.
    } else if (free > 0) {
      ++handed_;
      ++committed_;
      cv_.notifyOne();
    } else if (watching_ && !watcherHanded_) {
      watcherHanded_ = true;
      ++committed_;
      watchCv_.notifyOne();
    } else if (workers_ < limits_.maxThreads && !spawnLocked() && workers_ == 0) {
      // Out of threads and none at all: the task runs right here.
      task = std::move(tasks_.back().task);
      queuedBytes_ -= tasks_.back().bytes;
      tasks_.pop_back();
      runInline = true;
    }
  }
  for (auto& thread : exited) thread.join();
  if (runInline) task();
}

TaskPool::Ticket TaskPool::submitDeferred(std::function<void()> task, std::chrono::microseconds delay) {
  std::vector<std::thread> exited;
  Ticket ticket = 0;
  {
    MutexLock lock(mu_);
    exited = takeExitedLocked();
    ticket = nextTicket_++;
    ++deferredSubmitted_;
    const Clock::time_point due = Clock::now() + delay;
    tasks_.push_back(Queued{std::move(task), 0, due, ticket});
    if (watching_) {
      // A watcher that looks soon enough anyway is left alone: as a rule the
      // task is taken back long before it is due.
      if (watcherLooksAt_ > due + kStandbyLook) {
        watcherLooksAt_ = due;
        watchCv_.notifyOne();
      }
    } else if (idle_ > std::min(idle_, handed_)) {
      // An idle worker takes the watch.
      ++promote_;
      cv_.notifyOne();
    } else if (workers_ < limits_.maxThreads) {
      // A new worker finds nothing it may begin yet, and watches.
      (void)spawnLocked();
    }
  }
  for (auto& thread : exited) thread.join();
  return ticket;
}

bool TaskPool::reclaim(Ticket ticket) {
  std::function<void()> dropped;  // destroyed after the lock is released
  MutexLock lock(mu_);
  // The newest entries are at the back, and a task is taken back soon.
  for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) {
    if (it->ticket != ticket) continue;
    dropped = std::move(it->task);
    tasks_.erase(std::next(it).base());
    return true;
  }
  return false;
}

std::optional<TaskPool::Queued> TaskPool::takeRunnableLocked(Clock::time_point now) {
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (it->ticket != 0 && it->due > now && !stopping_) continue;
    Queued out = std::move(*it);
    tasks_.erase(it);
    queuedBytes_ -= out.bytes;
    return out;
  }
  return std::nullopt;
}

bool TaskPool::watcherMayTakeLocked(Clock::time_point now) const {
  for (const Queued& queued : tasks_) {
    if (queued.due <= now || (queued.ticket == 0 && committed_ == 0)) return true;
  }
  return false;
}

void TaskPool::workerLoop(ThreadList::iterator self) {
  MutexLock lock(mu_);
  bool committed = true;  // started to run the queue
  for (;;) {
    while (auto runnable = takeRunnableLocked(Clock::now())) {
      Queued next = std::move(*runnable);
      runnable.reset();
      lock.unlock();
      roomCv_.notifyAll();
      next.task();
      next.task = nullptr;  // release captured state before taking the lock
      lock.lock();
    }
    if (committed) {
      --committed_;
      committed = false;
    }
    if (stopping_) {
      --workers_;
      return;
    }
    ++idle_;
    auto idleUntil = Clock::now() + idleTimeout_;
    std::uint64_t deferredSeen = deferredSubmitted_;
    bool watcher = false;
    bool expired = false;
    while (!stopping_) {
      if (!watcher && handed_ > 0) {
        --handed_;
        committed = true;
        break;
      }
      if (!watcher && !watching_) {
        if (promote_ > 0) --promote_;
        watching_ = true;
        watcher = true;
      } else if (!watcher && promote_ > 0) {
        --promote_;  // the watch was taken meanwhile
        continue;
      }
      if (watcher) {
        const auto now = Clock::now();
        if (watcherHanded_) {
          watcherHanded_ = false;
          committed = true;
          break;
        }
        if (watcherMayTakeLocked(now)) {
          ++committed_;
          committed = true;
          break;
        }
        // Deferred tasks keep coming: this worker is in use as their stand-by.
        const bool standby = deferredSubmitted_ != deferredSeen;
        deferredSeen = deferredSubmitted_;
        if (standby) idleUntil = now + idleTimeout_;
        if (tasks_.empty() && now >= idleUntil) {
          expired = true;
          break;
        }
        Clock::time_point looksAt = standby ? now + kStandbyLook : idleUntil;
        for (const Queued& queued : tasks_) looksAt = std::min(looksAt, queued.due);
        watcherLooksAt_ = looksAt;
        (void)watchCv_.waitUntil(lock, watcherLooksAt_);
        watcherLooksAt_ = Clock::time_point::max();
      } else if (!cv_.waitUntil(lock, idleUntil) && handed_ == 0 && promote_ == 0 && watching_) {
        expired = true;
        break;
      }
    }
    if (watcher) leaveWatchLocked();
    --idle_;
    if (expired && !stopping_) {
      // Idle too long: leave, and let the next Submit (or the destructor)
      // join this thread.
      --workers_;
      exited_.push_back(self);
      roomCv_.notifyAll();
      return;
    }
  }
}

}  // namespace velmor::ipc
