// Runs tasks on reused threads, one thread per task in flight.
//
// Every submitted task starts at once on a thread of its own: an idle worker
// when there is one, otherwise a new one. So a task may block (even wait for
// another task) without starving the rest, exactly as if each had been given
// a fresh thread, but without paying for thread creation on every call.
// Workers idle for `idleTimeout` exit. Submit is safe from any thread; the
// destructor waits for every task to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace velmor::ipc {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(10));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  using ThreadList = std::list<std::thread>;
  void workerLoop(ThreadList::iterator self);
  std::vector<std::thread> takeExitedLocked();

  const std::chrono::milliseconds idleTimeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::size_t idle_ = 0;                     // workers waiting for a task; guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  ThreadList threads_;                       // guarded by mu_
  std::vector<ThreadList::iterator> exited_; // finished workers still to join; guarded by mu_
};

}  // namespace velmor::ipc
