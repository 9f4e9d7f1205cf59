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
  const std::size_t queued = boundedQueuedLocked();
  if (running_ + queued < limits_.maxThreads) return true;
  return queued < limits_.maxQueuedCalls && queuedBytes_ < limits_.maxQueuedBytes;
}

bool TaskPool::tryBeginHere() {
  MutexLock lock(mu_);
  // Not ahead of the queued tasks that wait for a slot.
  if (stopping_ || running_ + boundedQueuedLocked() >= limits_.maxThreads) return false;
  ++running_;
  ++here_;
  return true;
}

void TaskPool::endHere() {
  std::vector<std::thread> exited;
  std::optional<Queued> runHere;
  {
    MutexLock lock(mu_);
    exited = takeExitedLocked();
    --running_;
    --here_;
    // A task that waited for a slot starts in this one (right here when no
    // thread can be had at all).
    if (boundedQueuedLocked() > 0 && startLocked(Clock::now(), /*bounded=*/true, /*mayWait=*/false)) {
      const auto first = std::ranges::find(tasks_, true, &Queued::bounded);
      runHere = std::move(*first);
      tasks_.erase(first);
      queuedBytes_ -= runHere->bytes;
      ++running_;
      ++here_;
    }
  }
  roomCv_.notifyAll();
  for (auto& thread : exited) thread.join();
  if (!runHere) return;
  runHere->task();
  MutexLock lock(mu_);
  --running_;
  --here_;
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

std::size_t TaskPool::waiting() {
  MutexLock lock(mu_);
  return boundedQueuedLocked();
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

bool TaskPool::maySpawnLocked(bool bounded) const {
  if (!bounded) return true;
  // Workers committed to the queue, but for those running tasks outside
  // the bound, may each be about to take a slot.
  return committed_ - exemptRunning_ + here_ < limits_.maxThreads;
}

void TaskPool::ensureWatchLocked(std::size_t idleOthers, std::size_t tasksLeft) {
  if (watching_ || stopping_) return;
  if (idleOthers > 0) {
    // Idle workers always have a watcher among them.
    ++promote_;
    cv_.notifyOne();
  } else if (tasksLeft > 0 && (queuedExempt_ > 0 || (slotFreeLocked() && maySpawnLocked(true)))) {
    // Nobody would watch the tasks left in the queue: a new worker does.
    (void)spawnLocked();
  }
}

void TaskPool::leaveWatchLocked() {
  watching_ = false;
  // An idle worker that nobody has handed a task yet takes the watch over,
  // or a new one if tasks are left behind the one the watcher takes.
  ensureWatchLocked(idle_ - 1 - std::min(handed_, idle_ - 1), tasks_.empty() ? 0 : tasks_.size() - 1);
}

void TaskPool::submit(std::function<void()> task, std::size_t bytes) { submit(std::move(task), bytes, false); }

void TaskPool::submitNow(std::function<void()> task) { submit(std::move(task), 0, true); }

bool TaskPool::startLocked(Clock::time_point due, bool bounded, bool mayWait) {
  const std::size_t free = idle_ - std::min(idle_, handed_ + (watching_ ? 1 : 0));
  // A worker running a task outside the bound (a stand-by, as a rule) is
  // not one to wait for.
  const std::size_t busy = mayWait ? committed_ - exemptRunning_ : 0;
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
  } else if (maySpawnLocked(bounded) && !spawnLocked() && workers_ == 0) {
    // Out of threads and none at all.
    return true;
  }
  return false;
}

void TaskPool::submit(std::function<void()> task, std::size_t bytes, bool now) {
  std::vector<std::thread> exited;
  bool runInline = false;
  {
    MutexLock lock(mu_);
    exited = takeExitedLocked();
    const Clock::time_point due = Clock::now() + (now ? Clock::duration::zero() : Clock::duration(kGrace));
    tasks_.push_back(Queued{std::move(task), bytes, due, 0, /*bounded=*/!now});
    queuedBytes_ += bytes;
    if (now) ++queuedExempt_;
    // A task that may not wait is handed to an idle worker, the watcher or a
    // new worker at once, as when no worker is busy. A bounded task finding
    // every slot taken waits for the one that ends first (its worker takes
    // the next task, as does endHere).
    if ((now || slotFreeLocked()) && startLocked(due, /*bounded=*/!now, /*mayWait=*/!now)) {
      // The task runs right here.
      task = std::move(tasks_.back().task);
      queuedBytes_ -= tasks_.back().bytes;
      if (now) --queuedExempt_;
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
    tasks_.push_back(Queued{std::move(task), 0, due, ticket, /*bounded=*/false});
    ++queuedExempt_;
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
    } else {
      // A new worker finds nothing it may begin yet, and watches; even with
      // every slot taken, as the stand-by does not take one.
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
    --queuedExempt_;
    return true;
  }
  return false;
}

bool TaskPool::mayBeginLocked(const Queued& queued, Clock::time_point now) const {
  if (stopping_) return true;
  return queued.bounded ? slotFreeLocked() : queued.due <= now;
}

std::optional<TaskPool::Queued> TaskPool::takeRunnableLocked(Clock::time_point now) {
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (!mayBeginLocked(*it, now)) continue;
    Queued out = std::move(*it);
    tasks_.erase(it);
    queuedBytes_ -= out.bytes;
    if (out.bounded) {
      ++running_;
    } else {
      --queuedExempt_;
      ++exemptRunning_;
    }
    return out;
  }
  return std::nullopt;
}

bool TaskPool::watcherMayTakeLocked(Clock::time_point now) const {
  // A bounded task is taken at once while no worker runs one (it would
  // wait for nobody), otherwise once it is due.
  const bool noneBusy = committed_ == exemptRunning_;
  for (const Queued& queued : tasks_) {
    if (!mayBeginLocked(queued, now)) continue;
    if (!queued.bounded || queued.due <= now || noneBusy) return true;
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
      // Tasks left behind this long one want a watcher of their own.
      if (!next.bounded && !tasks_.empty()) ensureWatchLocked(idle_ - std::min(idle_, handed_), tasks_.size());
      lock.unlock();
      roomCv_.notifyAll();
      next.task();
      next.task = nullptr;  // release captured state before taking the lock
      lock.lock();
      if (next.bounded) {
        --running_;
      } else {
        --exemptRunning_;
      }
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
        // Bounded tasks that wait for a slot are not its to look at: whoever
        // gives a slot up starts them.
        for (const Queued& queued : tasks_) {
          if (!queued.bounded || slotFreeLocked()) looksAt = std::min(looksAt, queued.due);
        }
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
