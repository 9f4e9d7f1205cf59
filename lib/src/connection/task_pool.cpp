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
  roomCv_.notifyAll();
  for (auto& thread : toJoin) {
    if (thread.joinable()) thread.join();
  }
}

void TaskPool::SetLimits(const IncomingCallLimits& limits) {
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

bool TaskPool::HasRoom() {
  MutexLock lock(mu_);
  return hasRoomLocked();
}

bool TaskPool::WaitForRoom() {
  MutexLock lock(mu_);
  while (!interrupted_ && !hasRoomLocked()) roomCv_.wait(lock);
  return hasRoomLocked();
}

void TaskPool::Interrupt() {
  {
    MutexLock lock(mu_);
    interrupted_ = true;
  }
  roomCv_.notifyAll();
}

bool TaskPool::Interrupted() {
  MutexLock lock(mu_);
  return interrupted_;
}

void TaskPool::Submit(std::function<void()> task, std::size_t bytes) {
  std::vector<std::thread> exited;
  bool runInline = false;
  {
    MutexLock lock(mu_);
    exited = takeExitedLocked();
    tasks_.push_back(Queued{std::move(task), bytes});
    queuedBytes_ += bytes;
    // Each idle worker takes one queued task; start a worker for the rest,
    // up to the bound.
    if (tasks_.size() > idle_ && workers_ < limits_.maxThreads) {
      try {
        threads_.emplace_back();
        auto self = std::prev(threads_.end());
        *self = std::thread([this, self] { workerLoop(self); });
        ++workers_;
      } catch (const std::system_error&) {
        threads_.pop_back();
        // Out of threads: the queued task waits for a busy worker, or, with
        // none at all, runs right here.
        if (workers_ == 0) {
          task = std::move(tasks_.back().task);
          queuedBytes_ -= tasks_.back().bytes;
          tasks_.pop_back();
          runInline = true;
        }
      }
    }
  }
  cv_.notifyOne();
  for (auto& thread : exited) thread.join();
  if (runInline) task();
}

void TaskPool::workerLoop(ThreadList::iterator self) {
  MutexLock lock(mu_);
  for (;;) {
    while (!tasks_.empty()) {
      Queued next = std::move(tasks_.front());
      tasks_.pop_front();
      queuedBytes_ -= next.bytes;
      lock.unlock();
      roomCv_.notifyAll();
      next.task();
      next.task = nullptr;  // release captured state before taking the lock
      lock.lock();
    }
    if (stopping_) {
      --workers_;
      return;
    }
    ++idle_;
    const auto idleUntil = std::chrono::steady_clock::now() + idleTimeout_;
    bool woken = true;
    while (tasks_.empty() && !stopping_) {
      if (!cv_.waitUntil(lock, idleUntil)) {
        woken = !tasks_.empty() || stopping_;
        break;
      }
    }
    --idle_;
    if (!woken && !stopping_) {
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
