// Runs tasks on reused threads, one thread per task in flight, up to a bound.
//
// A submitted task starts at once on a thread of its own (an idle worker
// when there is one, otherwise a new one) while fewer than `maxThreads`
// workers exist; beyond that it waits in a queue for the next free worker.
// So a task may block (even wait for another task) without starving the rest,
// as if each had a fresh thread, as long as the bound is not reached, and a
// flood of tasks costs queue memory instead of threads. The owner keeps the
// queue bounded by asking HasRoom() before it submits more. Workers idle for
// `idleTimeout` exit.
//
// Submit, HasRoom, WaitForRoom and Interrupt are safe from any thread; the
// destructor runs every queued task and waits for all of them to finish.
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

#include "velmor/ipc/common.hpp"

namespace velmor::ipc {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(10));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Before the first Submit.
  void SetLimits(const IncomingCallLimits& limits);

  // Starts or queues `task`; never waits. `bytes` is what the task holds
  // while it waits in the queue (counted against maxQueuedBytes).
  void Submit(std::function<void()> task, std::size_t bytes = 0);

  // Whether one more task fits: it would start at once, or the queue is
  // below both of its bounds (so one task always fits an empty queue).
  bool HasRoom();
  // Waits until HasRoom() or Interrupt(); returns HasRoom().
  bool WaitForRoom();
  // Ends every WaitForRoom, now and later.
  void Interrupt();
  // Whether Interrupt() was called: room no longer matters.
  bool Interrupted();

 private:
  struct Queued {
    std::function<void()> task;
    std::size_t bytes;
  };
  using ThreadList = std::list<std::thread>;
  void workerLoop(ThreadList::iterator self);
  std::vector<std::thread> takeExitedLocked();
  bool hasRoomLocked() const;

  const std::chrono::milliseconds idleTimeout_;
  IncomingCallLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;                // workers wait for tasks
  std::condition_variable roomCv_;            // WaitForRoom waits for room
  std::deque<Queued> tasks_;                  // guarded by mu_
  std::size_t queuedBytes_ = 0;               // guarded by mu_
  std::size_t idle_ = 0;                      // workers waiting for a task; guarded by mu_
  std::size_t workers_ = 0;                   // live workers; guarded by mu_
  bool stopping_ = false;                     // guarded by mu_
  bool interrupted_ = false;                  // guarded by mu_
  ThreadList threads_;                        // guarded by mu_
  std::vector<ThreadList::iterator> exited_;  // finished workers still to join; guarded by mu_
};

}  // namespace velmor::ipc
