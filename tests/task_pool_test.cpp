// The pool that runs incoming calls: a task never waits for good behind
// another task that blocks, every task runs once, and the destructor runs
// what is still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/task_pool.hpp"
#include "support/wait_until.hpp"

namespace velmor::ipc {
namespace {

using namespace std::chrono_literals;

// Bound for what must happen at once; only a hang exceeds it.
constexpr auto kLiveness = 10s;

// Counts tasks that have started; waits for a count.
class Started {
 public:
  void mark(std::size_t i) {
    std::lock_guard lock(mu_);
    started_[i] = true;
    cv_.notify_all();
  }
  bool waitFor(std::size_t i) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLiveness, [&] { return started_[i]; });
  }
  explicit Started(std::size_t n) : started_(n, false) {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> started_;
};

// Task i blocks until task i+1 has started, so each waits for one submitted
// after it: they end only if no task stays queued behind a busy one. Run on
// a fresh pool, on one whose workers are all idle (so the tasks may wait for
// the busy one a while), and on one with fewer idle workers than tasks.
TEST(TaskPoolTest, TasksQueuedBehindBlockedTasksStillRun) {
  struct Case {
    std::size_t chain;
    std::size_t warmWorkers;
  };
  for (const Case c : {Case{2, 0}, Case{8, 0}, Case{2, 4}, Case{8, 16}, Case{8, 3}, Case{32, 2}}) {
    // What the tasks use outlives the pool, whose destructor waits for them.
    Started warm(c.warmWorkers), done(c.warmWorkers), started(c.chain + 1);
    std::atomic<bool> timedOut{false};
    {
      TaskPool pool;
      // Workers that have all run a task and gone idle.
      for (std::size_t i = 0; i < c.warmWorkers; ++i) {
        pool.submit([&, i] {
          warm.mark(i);
          for (std::size_t j = 0; j < c.warmWorkers; ++j) EXPECT_TRUE(warm.waitFor(j));
          done.mark(i);
        });
      }
      for (std::size_t i = 0; i < c.warmWorkers; ++i) ASSERT_TRUE(done.waitFor(i));
      for (std::size_t i = 0; i <= c.chain; ++i) {
        pool.submit([&, i] {
          started.mark(i);
          if (i < c.chain && !started.waitFor(i + 1)) timedOut = true;
        });
      }
      for (std::size_t i = 0; i <= c.chain; ++i) {
        EXPECT_TRUE(started.waitFor(i)) << "task " << i << ", chain " << c.chain << ", warm " << c.warmWorkers;
      }
    }
    EXPECT_FALSE(timedOut) << "chain " << c.chain << ", warm " << c.warmWorkers;
  }
}

// Tasks that all block until the last one submitted has started, on pools
// with idle workers to spare: the last one never waits for the blocked
// ones, however the earlier ones were handed out (to idle workers, or to
// the one watching the queue once their grace had passed).
TEST(TaskPoolTest, TasksWaitingForALaterOneDoNotHoldItBack) {
  for (const std::size_t warmWorkers : {std::size_t{3}, std::size_t{4}, std::size_t{8}}) {
    for (const std::size_t waiters : {std::size_t{2}, std::size_t{3}}) {
      SCOPED_TRACE(std::to_string(waiters) + " waiters, " + std::to_string(warmWorkers) + " idle workers");
      Started warm(warmWorkers), done(warmWorkers), started(waiters + 1);
      std::atomic<bool> timedOut{false};
      {
        TaskPool pool;
        for (std::size_t i = 0; i < warmWorkers; ++i) {
          pool.submit([&, i] {
            warm.mark(i);
            for (std::size_t j = 0; j < warmWorkers; ++j) EXPECT_TRUE(warm.waitFor(j));
            done.mark(i);
          });
        }
        for (std::size_t i = 0; i < warmWorkers; ++i) ASSERT_TRUE(done.waitFor(i));
        for (std::size_t i = 0; i < waiters; ++i) {
          pool.submit([&, i] {
            started.mark(i);
            if (!started.waitFor(waiters)) timedOut = true;
          });
          // Each one has begun before the next comes (the later ones after
          // their grace, on the watcher).
          ASSERT_TRUE(started.waitFor(i));
        }
        pool.submit([&] { started.mark(waiters); });
        EXPECT_TRUE(started.waitFor(waiters)) << "the last task waited for the blocked ones";
      }
      EXPECT_FALSE(timedOut);
    }
  }
}

// Many short tasks from one thread, some while others run: each runs
// exactly once, and those still queued when the pool goes run before the
// destructor returns.
TEST(TaskPoolTest, EveryTaskRunsOnceAndTheDestructorRunsTheQueue) {
  constexpr std::size_t kTasks = 20000;
  std::vector<std::atomic<int>> runs(kTasks);
  {
    TaskPool pool;
    for (std::size_t i = 0; i < kTasks; ++i) pool.submit([&runs, i] { runs[i].fetch_add(1); });
  }
  std::size_t wrong = 0;
  for (auto& r : runs) wrong += r.load() != 1;
  EXPECT_EQ(wrong, 0u);
}

// With one thread allowed, tasks queue behind the running one (there is
// nobody else to run them) and all run in order once it is done.
TEST(TaskPoolTest, OneThreadRunsTheQueueInOrder) {
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    TaskPool pool;
    pool.setLimits(IncomingCallLimits{.maxThreads = 1});
    pool.submit([&] {
      released.wait();
      std::lock_guard lock(mu);
      order.push_back(0);
    });
    for (int i = 1; i <= 5; ++i) {
      pool.submit([&, i] {
        std::lock_guard lock(mu);
        order.push_back(i);
      });
    }
    release.set_value();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// A deferred task is a stand-by: taken back in time it never runs; left
// queued it runs once, and not before its delay, whether the pool had
// workers (idle, or busy with a task that blocks) or none at all.
TEST(TaskPoolTest, DeferredTaskRunsOnlyIfNotTakenBackAndNotBeforeItsDelay) {
  enum class Pool { kFresh, kIdleWorker, kBusyWorker };
  for (Pool shape : {Pool::kFresh, Pool::kIdleWorker, Pool::kBusyWorker}) {
    SCOPED_TRACE(static_cast<int>(shape));
    TaskPool pool;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    if (shape == Pool::kIdleWorker) {
      std::promise<void> ran;
      pool.submit([&] { ran.set_value(); });
      ran.get_future().wait();
    } else if (shape == Pool::kBusyWorker) {
      pool.submit([released] { released.wait(); });
    }
    std::atomic<int> takenBackRuns{0};
    // Due only long after the test: taken back in time however slow the machine.
    const TaskPool::Ticket takenBack =
        pool.submitDeferred([&] { ++takenBackRuns; }, std::chrono::duration_cast<std::chrono::microseconds>(1h));
    EXPECT_TRUE(pool.reclaim(takenBack));
    EXPECT_FALSE(pool.reclaim(takenBack)) << "taken back twice";

    constexpr auto kDelay = 20ms;
    std::promise<std::chrono::steady_clock::time_point> began;
    const auto submitted = std::chrono::steady_clock::now();
    const TaskPool::Ticket kept =
        pool.submitDeferred([&] { began.set_value(std::chrono::steady_clock::now()); }, kDelay);
    auto start = began.get_future();
    ASSERT_EQ(start.wait_for(kLiveness), std::future_status::ready) << "the stand-by never ran";
    EXPECT_GE(start.get() - submitted, kDelay);
    EXPECT_FALSE(pool.reclaim(kept)) << "taken back after it began";
    release.set_value();
    EXPECT_EQ(takenBackRuns, 0);
  }
}

// With every slot taken, by a task that blocks on a worker or by one that
// its submitter runs itself, a task waits for a slot and none is run here;
// a due stand-by still runs (it needs no slot), and the waiting task starts
// once the slot is given back.
TEST(TaskPoolTest, StandByRunsWhileEverySlotIsTakenAndWaitingTasksGetTheFreedSlot) {
  for (const bool takenHere : {false, true}) {
    SCOPED_TRACE(takenHere ? "slot taken by its submitter" : "slot taken by a pool task");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> standby, waiting;
    auto standbyRan = standby.get_future();
    auto waitingRan = waiting.get_future();
    TaskPool pool;
    pool.setLimits(IncomingCallLimits{.maxThreads = 1});
    std::promise<void> blocking;
    if (takenHere) {
      ASSERT_TRUE(pool.tryBeginHere());
    } else {
      pool.submit([&, released] {
        blocking.set_value();
        released.wait();
      });
      blocking.get_future().wait();
    }
    EXPECT_FALSE(pool.tryBeginHere()) << "a second slot";
    pool.submit([&] { waiting.set_value(); });
    (void)pool.submitDeferred([&] { standby.set_value(); }, 1ms);
    EXPECT_EQ(standbyRan.wait_for(kLiveness), std::future_status::ready) << "the stand-by waited for a slot";
    EXPECT_EQ(pool.waiting(), 1u);
    EXPECT_EQ(waitingRan.wait_for(0ms), std::future_status::timeout) << "ran beyond the bound";
    if (takenHere) {
      pool.endHere();
    } else {
      release.set_value();
    }
    EXPECT_EQ(waitingRan.wait_for(kLiveness), std::future_status::ready) << "never got the freed slot";
    if (takenHere) release.set_value();
  }
}

// Several threads use the pool at once in every way: tasks that each block
// until the next one submitted after them has started, slots taken by the
// submitter itself, stand-bys taken back or left to run, and short tasks
// that must not wait. Every task runs, none waits for good behind a blocked
// one, and the slots in use never exceed the bound.
TEST(TaskPoolTest, MixedUseFromManyThreadsRunsEveryTaskWithinTheBound) {
  constexpr std::size_t kMaxThreads = 16, kSubmitters = 6, kRounds = 200;
  std::atomic<std::size_t> inSlots{0}, mostInSlots{0}, ran{0}, submitted{0};
  std::atomic<bool> stuck{false};
  const auto enterSlot = [&] {
    const std::size_t now = inSlots.fetch_add(1) + 1;
    std::size_t most = mostInSlots.load();
    while (now > most && !mostInSlots.compare_exchange_weak(most, now)) {}
  };
  {
    TaskPool pool;
    pool.setLimits(IncomingCallLimits{.maxThreads = kMaxThreads});
    std::vector<std::thread> submitters;
    for (std::size_t t = 0; t < kSubmitters; ++t) {
      submitters.emplace_back([&, t] {
        for (std::size_t round = 0; round < kRounds && !stuck; ++round) {
          // A pair: the first blocks until the second has started.
          auto second = std::make_shared<std::promise<void>>();
          std::shared_future<void> secondStarted = second->get_future().share();
          pool.submit([&, secondStarted] {
            enterSlot();
            if (secondStarted.wait_for(kLiveness) != std::future_status::ready) stuck = true;
            inSlots.fetch_sub(1);
            ++ran;
          });
          pool.submit([&, second] {
            enterSlot();
            second->set_value();
            inSlots.fetch_sub(1);
            ++ran;
          });
          submitted += 2;
          if (round % 3 == t % 3 && pool.tryBeginHere()) {
            enterSlot();
            std::this_thread::yield();
            inSlots.fetch_sub(1);
            pool.endHere();
          }
          const TaskPool::Ticket standby = pool.submitDeferred([&] { ++ran; }, std::chrono::microseconds(round % 50));
          if (round % 2 == 0 && pool.reclaim(standby)) {
            --submitted;  // taken back: it never runs
          }
          ++submitted;
          pool.submitNow([&] { ++ran; });
          ++submitted;
        }
      });
    }
    for (auto& thread : submitters) thread.join();
    EXPECT_TRUE(WaitUntil([&] { return ran == submitted; }, kLiveness)) << ran << " of " << submitted << " tasks ran";
  }
  EXPECT_FALSE(stuck) << "a task waited for good behind a blocked one";
  EXPECT_EQ(ran, submitted);
  EXPECT_LE(mostInSlots, kMaxThreads);
}

// The destructor runs deferred tasks still queued, due or not.
TEST(TaskPoolTest, DestructorRunsDeferredTasksStillQueued) {
  std::atomic<int> runs{0};
  {
    TaskPool pool;
    (void)pool.submitDeferred([&] { ++runs; }, std::chrono::duration_cast<std::chrono::microseconds>(1h));
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace velmor::ipc
