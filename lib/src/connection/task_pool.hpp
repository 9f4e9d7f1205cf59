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
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "connection/mutex.hpp"
#include "velmor/ipc/common.hpp"

namespace velmor::ipc {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(10));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Before the first Submit.
  void SetLimits(const IncomingCallLimits& limits) EXCLUDES(mu_);

  // Starts or queues `task`; never waits. `bytes` is what the task holds
  // while it waits in the queue (counted against maxQueuedBytes).
  void Submit(std::function<void()> task, std::size_t bytes = 0) EXCLUDES(mu_);

  // Whether one more task fits: it would start at once, or the queue is
  // below both of its bounds (so one task always fits an empty queue).
  bool HasRoom() EXCLUDES(mu_);
  // Waits until HasRoom() or Interrupt(); returns HasRoom().
  bool WaitForRoom() EXCLUDES(mu_);
  // Ends every WaitForRoom, now and later.
  void Interrupt() EXCLUDES(mu_);
  // Whether Interrupt() was called: room no longer matters.
  bool Interrupted() EXCLUDES(mu_);

 private:
  struct Queued {
    std::function<void()> task;
    std::size_t bytes;
  };
  using ThreadList = std::list<std::thread>;
  void workerLoop(ThreadList::iterator self) EXCLUDES(mu_);
  std::vector<std::thread> takeExitedLocked() REQUIRES(mu_);
  bool hasRoomLocked() const REQUIRES(mu_);

  const std::chrono::milliseconds idleTimeout_;
  IncomingCallLimits limits_ GUARDED_BY(mu_);
  Mutex mu_;
  CondVar cv_;      // workers wait for tasks
  CondVar roomCv_;  // WaitForRoom waits for room
  std::deque<Queued> tasks_ GUARDED_BY(mu_);
  std::size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  std::size_t idle_ GUARDED_BY(mu_) = 0;     // workers waiting for a task
  std::size_t workers_ GUARDED_BY(mu_) = 0;  // live workers
  bool stopping_ GUARDED_BY(mu_) = false;
  bool interrupted_ GUARDED_BY(mu_) = false;
  ThreadList threads_ GUARDED_BY(mu_);
  std::vector<ThreadList::iterator> exited_ GUARDED_BY(mu_);  // finished workers still to join
};

}  // namespace velmor::ipc
