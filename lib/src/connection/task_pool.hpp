// Runs tasks on reused threads, one thread per task in flight, up to a bound.
//
// A submitted task starts on a thread of its own while fewer than
// `maxThreads` tasks run; beyond that it waits in a queue for the next free
// slot. So a task may block (even wait for another task) without starving
// the rest, as if each had a fresh thread, as long as the bound is not
// reached, and a flood of tasks costs queue memory instead of threads. A
// submitter may also run a task on its own thread in one of the slots
// (tryBeginHere, endHere), so that the bound covers those too. The owner
// keeps the queue bounded by asking hasRoom() before it submits more.
// Workers idle for `idleTimeout` exit.
//
// Starting a task on an idle worker costs a wake-up, which costs more than a
// short task itself. So while some worker runs a task, a task submitted
// meanwhile may wait up to `kGrace` in the queue: the busy worker takes it
// when it is done, and a run of short tasks costs one wake-up instead of one
// each. A task still queued after `kGrace` is taken by an idle worker that
// watches the queue (or a new one), whatever the busy workers do, so a task
// that blocks holds the tasks behind it back for at most that long. A task
// submitted while no worker runs one starts at once.
//
// A deferred task (SubmitDeferred) is a stand-by: it starts only once it is
// due, taken by the watcher or by a worker that has just finished a task,
// and its submitter may take it back (Reclaim) while it has not begun. So a
// thread that is about to do something that may block can arrange for
// another thread to step in only if it is still busy a moment later, at the
// cost of a queue entry instead of a wake-up. Deferred tasks, and the short
// ones of submitNow, are outside the bound: one that is due starts even
// while every slot is taken (a thread is started for it if need be), since
// a stand-by is to keep things going while the tasks in the slots block.
// The watcher looks at the queue at least every kStandbyLook while deferred
// tasks keep coming, and is woken only when it would look later than that.
//
// Every method is safe from any thread; the destructor runs every queued
// task (deferred ones too, due or not) and waits for all of them to finish.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "velmor/ipc/common.hpp"

namespace velmor::ipc {

class TaskPool {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest a task waits in the queue while workers are idle.
  static constexpr std::chrono::microseconds kGrace{100};
  // How often the watcher looks at the queue while deferred tasks keep
  // coming (each one is taken back by its submitter, as a rule).
  static constexpr std::chrono::microseconds kStandbyLook{1000};
  using Ticket = std::uint64_t;

  explicit TaskPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(10));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Before the first Submit.
  void setLimits(const IncomingCallLimits& limits) EXCLUDES(mu_);

  // Starts or queues `task`; never waits. `bytes` is what the task holds
  // while it waits in the queue (counted against maxQueuedBytes).
  void submit(std::function<void()> task, std::size_t bytes = 0) EXCLUDES(mu_);
  // The same for a short task that must not wait for a busy worker nor for
  // a slot (it starts on a thread at once, as when no worker is busy).
  void submitNow(std::function<void()> task) EXCLUDES(mu_);

  // Queues `task` to start once `delay` has passed, unless Reclaim takes it
  // back first. Never waits and never runs the task at once; it may start a
  // worker to watch for it.
  Ticket submitDeferred(std::function<void()> task, std::chrono::microseconds delay = kGrace) EXCLUDES(mu_);
  // Takes a deferred task back if no worker has begun it; true if it did.
  bool reclaim(Ticket ticket) EXCLUDES(mu_);

  // Takes a slot for a task the caller runs itself, if one is free (and no
  // queued task waits for it); endHere gives it back.
  bool tryBeginHere() EXCLUDES(mu_);
  void endHere() EXCLUDES(mu_);

  // Whether one more task fits: a slot is free for it, or the queue is
  // below both of its bounds (so one task always fits an empty queue).
  bool hasRoom() EXCLUDES(mu_);
  // Waits until hasRoom() or interrupt(); returns hasRoom().
  bool waitForRoom() EXCLUDES(mu_);
  // Ends every WaitForRoom, now and later.
  void interrupt() EXCLUDES(mu_);
  // Whether interrupt() was called: room no longer matters.
  bool interrupted() EXCLUDES(mu_);
  // Tasks waiting in the queue, deferred ones not counted (for tests).
  std::size_t waiting() EXCLUDES(mu_);

 private:
  struct Queued {
    std::function<void()> task;
    std::size_t bytes;
    Clock::time_point due;  // when an idle worker takes it, if no busy one has
    Ticket ticket = 0;      // deferred tasks only: not begun before `due`
    bool bounded = true;    // runs in a slot (all but deferred and submitNow tasks)
  };
  // Whether a worker may begin `queued` now: a bounded task while a slot is
  // free, any other once it is due (once stopping, any task at all).
  bool mayBeginLocked(const Queued& queued, Clock::time_point now) const REQUIRES(mu_);
  // Removes and returns the first task a worker may begin now, counting it
  // as running.
  std::optional<Queued> takeRunnableLocked(Clock::time_point now) REQUIRES(mu_);
  // Whether the watcher may begin a queued task now.
  bool watcherMayTakeLocked(Clock::time_point now) const REQUIRES(mu_);
  using ThreadList = std::list<std::thread>;
  void submit(std::function<void()> task, std::size_t bytes, bool now) EXCLUDES(mu_);
  // Gets a worker to a queued task due at `due` (an idle one, the watcher,
  // or a new one), unless a busy one may take it within its grace
  // (`mayWait`). True when the caller is to run it itself instead (no
  // thread could be had at all).
  bool startLocked(Clock::time_point due, bool bounded, bool mayWait) REQUIRES(mu_);
  // Sees that one idle worker watches the queue, promoting one of the
  // `idleOthers` that nobody has handed a task, or, with none and
  // `tasksLeft` tasks to watch, starting one.
  void ensureWatchLocked(std::size_t idleOthers, std::size_t tasksLeft) REQUIRES(mu_);
  // Whether a new worker may be started for the queue: for a task outside
  // the bound always, otherwise while slots are left that nobody has
  // been committed to.
  bool maySpawnLocked(bool bounded) const REQUIRES(mu_);
  bool slotFreeLocked() const REQUIRES(mu_) { return running_ < limits_.maxThreads; }
  std::size_t boundedQueuedLocked() const REQUIRES(mu_) { return tasks_.size() - queuedExempt_; }
  void workerLoop(ThreadList::iterator self) EXCLUDES(mu_);
  // Starts a worker that runs queued tasks at once; false when the system
  // has no thread to give.
  bool spawnLocked() REQUIRES(mu_);
  // The watcher gives its role up (to run a task, or to exit): another idle
  // worker takes it, or, with none free and tasks still queued, a new one.
  void leaveWatchLocked() REQUIRES(mu_);
  std::vector<std::thread> takeExitedLocked() REQUIRES(mu_);
  bool hasRoomLocked() const REQUIRES(mu_);

  const std::chrono::milliseconds idleTimeout_;
  IncomingCallLimits limits_ GUARDED_BY(mu_);
  Mutex mu_;
  CondVar cv_;       // idle workers wait to be handed a task or the watch
  CondVar watchCv_;  // the watcher waits for the first queued task to be due
  CondVar roomCv_;   // WaitForRoom waits for room
  std::deque<Queued> tasks_ GUARDED_BY(mu_);
  std::size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  std::size_t queuedExempt_ GUARDED_BY(mu_) = 0;  // of tasks_, those outside the bound
  // Bounded tasks running: on workers, or on their submitters' threads
  // (here_ of them). At most limits_.maxThreads.
  std::size_t running_ GUARDED_BY(mu_) = 0;
  std::size_t here_ GUARDED_BY(mu_) = 0;
  std::size_t exemptRunning_ GUARDED_BY(mu_) = 0;  // workers running a task outside the bound
  std::size_t idle_ GUARDED_BY(mu_) = 0;     // workers waiting for a task
  std::size_t workers_ GUARDED_BY(mu_) = 0;  // live workers
  // Workers running tasks, or woken (or started) to run them: while one of
  // them runs or is to run a bounded task, a new task may wait for it.
  std::size_t committed_ GUARDED_BY(mu_) = 0;
  std::size_t handed_ GUARDED_BY(mu_) = 0;      // wake-ups of idle workers to run a task, not yet taken
  std::size_t promote_ GUARDED_BY(mu_) = 0;     // wake-ups of idle workers to take the watch
  bool watching_ GUARDED_BY(mu_) = false;       // one idle worker watches the queue
  bool watcherHanded_ GUARDED_BY(mu_) = false;  // the watcher is to run a task at once
  Clock::time_point watcherLooksAt_ GUARDED_BY(mu_) = Clock::time_point::max();
  bool stopping_ GUARDED_BY(mu_) = false;
  Ticket nextTicket_ GUARDED_BY(mu_) = 1;
  // Deferred tasks submitted so far: while more keep coming the watcher
  // looks every kStandbyLook instead of sleeping until idle.
  std::uint64_t deferredSubmitted_ GUARDED_BY(mu_) = 0;
  bool interrupted_ GUARDED_BY(mu_) = false;
  ThreadList threads_ GUARDED_BY(mu_);
  std::vector<ThreadList::iterator> exited_ GUARDED_BY(mu_);  // finished workers still to join
};

}  // namespace velmor::ipc
