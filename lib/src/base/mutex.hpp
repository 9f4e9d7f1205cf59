// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis can follow, plus `Role` for a turn that no lock
// stands behind.
//
// They are thin: Mutex is a std::mutex, MutexLock a std::unique_lock over it
// and CondVar a std::condition_variable, all inline, so a lock, an unlock or
// a wait costs what the standard ones cost. CondVar takes no predicate: a
// predicate would run in a lambda, which the analysis checks as a function
// of its own that holds no lock; waiters write the loop themselves, with the
// guarded fields in plain sight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.hpp"

namespace velmor::ipc {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis the lock is held where it cannot see it (the caller
  // locked it under another name). Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope; unlock() and lock() give it up and take it
// back in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// Waits give the lock up and take it back before they return, so to the
// analysis the lock stays held across them.
class CondVar {
 public:
  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // False once `deadline` has passed; true when woken before it (perhaps
  // spuriously: the caller checks its condition again either way).
  template <class Clock, class Duration>
  bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A capability with no lock behind it: a turn (at reading, say) that one
// thread at a time holds, handed from thread to thread by a protocol of
// flags under some mutex. The analysis cannot follow such a hand-over, so
// the thread that has been granted the turn declares it with claim(), and
// with yield() when it is done; between the two it may touch what the turn
// guards. Both cost nothing at run time.
class CAPABILITY("role") Role {
 public:
  void claim() ACQUIRE() {}
  void yield() RELEASE() {}
};

}  // namespace velmor::ipc
