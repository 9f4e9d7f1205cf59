#include "task_pool.hpp"

#include <system_error>

namespace velmor::ipc {

TaskPool::TaskPool(std::chrono::milliseconds idleTimeout) : idleTimeout_(idleTimeout) {}

TaskPool::~TaskPool() {
  std::vector<std::thread> toJoin;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& thread : threads_) toJoin.push_back(std::move(thread));
    threads_.clear();
    exited_.clear();
  }
  cv_.notify_all();
  for (auto& thread : toJoin) {
    if (thread.joinable()) thread.join();
  }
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

void TaskPool::Submit(std::function<void()> task) {
  std::vector<std::thread> exited;
  bool runInline = false;
  {
    std::lock_guard lock(mu_);
    exited = takeExitedLocked();
    tasks_.push_back(std::move(task));
    // Each idle worker takes one queued task; start a worker for the rest.
    if (tasks_.size() > idle_) {
      try {
        threads_.emplace_back();
        auto self = std::prev(threads_.end());
        *self = std::thread([this, self] { workerLoop(self); });
      } catch (const std::system_error&) {
        threads_.pop_back();
        // Out of threads: the queued task waits for a busy worker, or, with
        // none at all, runs right here.
        if (threads_.empty()) {
          task = std::move(tasks_.back());
          tasks_.pop_back();
          runInline = true;
        }
      }
    }
  }
  cv_.notify_one();
  for (auto& thread : exited) thread.join();
  if (runInline) task();
}

void TaskPool::workerLoop(ThreadList::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release captured state before taking the lock
      lock.lock();
    }
    if (stopping_) return;
    ++idle_;
    const bool woken = cv_.wait_for(lock, idleTimeout_, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woken && !stopping_) {
      // Idle too long: leave, and let the next Submit (or the destructor)
      // join this thread.
      exited_.push_back(self);
      return;
    }
  }
}

}  // namespace velmor::ipc
