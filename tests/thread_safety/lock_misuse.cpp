// Compiled by the thread-safety check (CMakeLists.txt beside it) once per
// case, never linked. With no case defined every lock is used as annotated
// and the file must compile; each VELMOR_CASE_* breaks one rule, on the
// library's own types where it can, and must be refused by -Wthread-safety.
// So a build in which the annotations quietly expand to nothing (or lose
// their arguments) fails the check instead of passing unchecked.
#include "base/mutex.hpp"
#include "connection/call_state.hpp"
#include "connection/sync.hpp"

namespace velmor::ipc {

struct Counter {
  Mutex mu;
  int value GUARDED_BY(mu) = 0;
  void bumpLocked() REQUIRES(mu) { ++value; }
};

struct TurnHolder {
  Role turn;
  int state GUARDED_BY(turn) = 0;
};

void usedAsAnnotated(CallState& call, Counter& counter, WakeGroup& group, OneTimeSignal& signal, TurnHolder& holder) {
  {
    MutexLock lock(call.mu);
    call.contextEnded = true;
    while (!call.result) call.cv.wait(lock);
  }
  {
    MutexLock lock(counter.mu);
    counter.bumpLocked();
    lock.unlock();
    lock.lock();
    ++counter.value;
  }
  {
    MutexLock lock(group.mu);
    (void)signal.firedLocked(group);
  }
  holder.turn.claim();
  ++holder.state;
  holder.turn.yield();
}

#if defined(VELMOR_CASE_FIELD_WITHOUT_LOCK)
void misuse(CallState& call) { call.contextEnded = true; }
#elif defined(VELMOR_CASE_FIELD_AFTER_UNLOCK)
void misuse(Counter& counter) {
  MutexLock lock(counter.mu);
  lock.unlock();
  ++counter.value;
}
#elif defined(VELMOR_CASE_LOCKED_CALL_WITHOUT_LOCK)
void misuse(WakeGroup& group, OneTimeSignal& signal) { (void)signal.firedLocked(group); }
#elif defined(VELMOR_CASE_TURN_NOT_CLAIMED)
void misuse(TurnHolder& holder) { ++holder.state; }
#elif defined(VELMOR_CASE_LOCK_LEFT_HELD)
void misuse(Counter& counter) { counter.mu.lock(); }
#endif

}  // namespace velmor::ipc
