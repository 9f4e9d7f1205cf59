// The read turn: which thread reads the connection, and what it does with
// what it reads.
//
// A caller waiting alone for its response reads for itself; otherwise the
// background loop reads (see Connection). The background loop runs each
// incoming call on its own thread, the one that read it, so a call costs no
// hand-over on its way to the answer: it leaves the read turn free while the
// call runs (a caller may take it at once), and queues a deferred stand-by
// in the task pool that takes the loop over only if the call is still
// running a moment later (it blocks, or waits on the other side). A short
// call takes the stand-by back before it is due, at no wake-up; after a
// long one, whichever thread finds the loop without a runner runs it.
// A call run this way takes one of the pool's slots, so the bound on calls
// running at once holds for these too; with every slot taken the loop
// queues the calls it reads in the pool and reads on. The stand-by takes no
// slot, so reading never waits for a call to end: callers sleeping until
// the loop reads their answers get them however long the calls block.
// Callers that read for themselves hand the incoming calls they meet to the
// pool, so a caller's own deadline is never held up by a method it runs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "connection/connection.hpp"
#include "remote_kind.hpp"
#include "wire/line_base64.hpp"

namespace velmor::ipc {
namespace {

using Clock = Context::Clock;

// How long the background loop stays out of the way of a caller that asked
// for the read turn but is not waiting yet (its line is still going out).
constexpr auto kParkTimeout = std::chrono::microseconds(500);
// The longest the background loop sleeps before it looks at a turn a caller
// holds (a caller that parks the turn wakes it when it would look later).
constexpr std::chrono::microseconds kMaxIdleWait{50'000};
constexpr std::size_t kFanOut = kWakeFanOut;

// Wakes a caller whose result is in; its waker has just queued the callers
// still to be woken (stored toWakeCount_). A caller seen asleep here clears
// `sleeping` only once it has retaken its mu after this thread let go of
// it, so it reads the count as stored (a notify alone orders nothing).
// False when it was awake already: it may have read the count before.
bool wakeSleeper(CallState& call) {
  {
    MutexLock lock(call.mu);
    if (!call.sleeping) return false;
  }
  call.cv.notifyAll();
  return true;
}

}  // namespace

std::expected<Vals, Error> Connection::waitCall(const std::shared_ptr<PendingCall>& call) {
  const auto deadline = call->deadline;
  // A waiter counts itself in sleepers_ before it looks at who reads, and
  // whoever parks the turn looks at sleepers_ after parking it, so one of the
  // two always sees the other (all seq_cst): a waiter never sleeps on a
  // parked turn.
  bool counted = false;
  bool registered = false;  // in followers_, asking for the turn
  auto uncount = [&] {
    if (counted) sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    counted = false;
  };
  for (;;) {
    bool turn = false;
    bool ended = false;
    {
      MutexLock lock(call->mu);
      if (call->result) break;
      turn = std::exchange(call->readTurn, false);
      ended = call->contextEnded || (deadline && Clock::now() >= *deadline);
      if (!turn && !ended && counted) {
        call->sleeping = true;
        while (!call->result && !call->readTurn && !call->contextEnded) {
          if (!deadline) {
            call->cv.wait(lock);
          } else if (!call->cv.waitUntil(lock, *deadline)) {
            break;
          }
        }
        call->sleeping = false;
        continue;
      }
    }
    if (ended && !turn) {
      uncount();
      if (registered) leaveReading(call);
      registered = false;
      // Ended by its own context, the call is remembered as abandoned: its
      // answer may still come, and is no fault of the other side's.
      auto [err, own] = endOfContexts(*call);
      if (forget(call->id, /*abandon=*/own)) {
        helpWake();
        traceEnded(*call, err, 0);
        // Its line went out: the other side may stop working on it.
        sendCancel(call->id, err);
        return std::unexpected(std::move(err));
      }
      // A response or the connection's end took it first and is delivering
      // its result right now.
      MutexLock lock(call->mu);
      call->sleeping = true;
      while (!call->result) call->cv.wait(lock);
      call->sleeping = false;
      break;
    }
    if (!turn) {
      // Wait, reading for everyone when the turn is free, or asking the
      // reading thread for it when waiting alone.
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      counted = true;
      const ReadOwner owner = ownerMirror_.load(std::memory_order_seq_cst);
      const bool alone = sleepers_.load(std::memory_order_seq_cst) == 1;
      if (owner == ReadOwner::kParked || owner == ReadOwner::kFree || (owner == ReadOwner::kBackground && alone)) {
        MutexLock lock(readMu_);
        if (readDone_) {
          // The connection's end delivers the result.
        } else if (readOwner_ == ReadOwner::kParked || readOwner_ == ReadOwner::kFree) {
          setOwnerLocked(ReadOwner::kCaller);
          readHolder_ = call.get();
          turn = true;
        } else if (readOwner_ == ReadOwner::kBackground && followers_.empty()) {
          if (!handoffWanted_) {
            handoffWanted_ = true;
            handoffHint_.store(true, std::memory_order_relaxed);
            readWake_.notify();
          }
          followers_.push_back(call);
          registered = true;
        }
      }
      if (!turn) continue;
    }
    // The read turn is ours (whoever granted it took us off the followers).
    uncount();
    registered = false;
    readTurn_.claim();
    const ReadExit exit = readAsOwner(call.get(), deadline);
    readTurn_.yield();
    MutexLock lock(readMu_);
    if (exit == ReadExit::kStalled) {
      // Waiting for room in the pool is the reading thread's job.
      giveTurnToReadingThreadLocked();
    } else {
      releaseReadTurnLocked();
    }
  }
  uncount();
  if (registered) leaveReading(call);
  helpWake();
  return TakeCallResult(*call, ctx_);
}

void Connection::requestReadTurn() {
  // Only for a caller that will wait alone while the reading thread reads.
  if (ownerMirror_.load(std::memory_order_relaxed) != ReadOwner::kBackground ||
      sleepers_.load(std::memory_order_relaxed) > 0) {
    return;
  }
  MutexLock lock(readMu_);
  if (readDone_ || readOwner_ != ReadOwner::kBackground || !followers_.empty() || handoffWanted_) return;
  handoffWanted_ = true;
  handoffHint_.store(true, std::memory_order_relaxed);
  readWake_.notify();
}

void Connection::setOwnerLocked(ReadOwner owner) {
  readOwner_ = owner;
  ownerMirror_.store(owner, std::memory_order_seq_cst);
}

void Connection::giveTurnToReadingThreadLocked() {
  if (readDone_) return;
  if (!loopRunning_) {
    // The loop's thread is serving a call: it, or its stand-by, takes the
    // turn; a caller that comes first takes it at once.
    setOwnerLocked(ReadOwner::kFree);
    readHolder_ = nullptr;
    return;
  }
  setOwnerLocked(ReadOwner::kBackground);
  readHolder_ = nullptr;
  readingCv_.notifyOne();
}

void Connection::releaseReadTurnLocked() {
  if (readDone_) return;
  if (!loopRunning_ || !followers_.empty() || sleepers_.load(std::memory_order_seq_cst) > 0) {
    // Others wait: the reading thread serves them all.
    giveTurnToReadingThreadLocked();
    return;
  }
  // Park the turn: a caller that comes soon takes it without any wake-up;
  // otherwise the reading thread takes it back after kParkTimeout. It is
  // woken for that only when it would look much later.
  setOwnerLocked(ReadOwner::kParked);
  readHolder_ = nullptr;
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    // A waiter came while the turn was being parked (see waitCall).
    giveTurnToReadingThreadLocked();
    return;
  }
  const auto now = Clock::now();
  parkedAt_ = now;
  if (readerLooksAt_ > now + kParkTimeout) readingCv_.notifyOne();
}

void Connection::grantLocked(std::shared_ptr<PendingCall> next) {
  auto it = std::find(followers_.begin(), followers_.end(), next);
  if (it != followers_.end()) followers_.erase(it);
  setOwnerLocked(ReadOwner::kCaller);
  readHolder_ = next.get();
  {
    MutexLock lock(next->mu);
    next->readTurn = true;
  }
  next->cv.notifyAll();
}

void Connection::leaveReading(const std::shared_ptr<PendingCall>& call) {
  MutexLock lock(readMu_);
  auto it = std::find(followers_.begin(), followers_.end(), call);
  if (it != followers_.end()) followers_.erase(it);
  bool turn = false;
  {
    MutexLock callLock(call->mu);
    turn = std::exchange(call->readTurn, false);
  }
  // Granted the turn on the way out: pass it on.
  if (turn) releaseReadTurnLocked();
}

void Connection::helpWake() {
  // Relaxed is enough: a caller woken through wakeSleeper reads this after
  // retaking its own mu, which its waker took after storing the count.
  if (toWakeCount_.load(std::memory_order_relaxed) == 0) return;
  std::shared_ptr<PendingCall> batch[kFanOut];
  for (;;) {
    std::size_t n = 0;
    {
      MutexLock lock(wakeMu_);
      while (n < kFanOut && !toWake_.empty()) {
        batch[n++] = std::move(toWake_.back());
        toWake_.pop_back();
      }
      toWakeCount_.store(toWake_.size(), std::memory_order_relaxed);
    }
    bool missed = false;
    for (std::size_t i = 0; i < n; ++i) missed = !wakeSleeper(*batch[i]) || missed;
    // A caller that woke by itself may have gone without waking its share:
    // this thread wakes them in its place.
    if (!missed || n == 0) return;
  }
}

void Connection::flushWakes() {
  if (wakeBatch_.empty()) return;
  const std::size_t direct = std::min(fanOut_, wakeBatch_.size());
  if (wakeBatch_.size() > direct) {
    MutexLock lock(wakeMu_);
    for (std::size_t i = direct; i < wakeBatch_.size(); ++i) toWake_.push_back(std::move(wakeBatch_[i]));
    toWakeCount_.store(toWake_.size(), std::memory_order_relaxed);
  }
  bool missed = false;
  for (std::size_t i = 0; i < direct; ++i) missed = !wakeSleeper(*wakeBatch_[i]) || missed;
  wakeBatch_.clear();
  // One of them woke by itself (its deadline, its context's end, a spurious
  // wake-up) before the rest were queued, and may have gone without seeing
  // them.
  if (missed) helpWake();
}

// ---------------------------------------------------------------------------
// Reading

void Connection::readingThread() { backgroundLoop(); }

void Connection::backgroundLoop() {
  MutexLock lock(readMu_);
  // While a caller holds the turn this thread looks at it now and then,
  // ever less often, so that a turn parked by a caller is taken back soon
  // enough without waking this thread for every call.
  std::chrono::microseconds idleWait = kParkTimeout;
  while (!readDone_) {
    switch (readOwner_) {
      case ReadOwner::kFree:
        // Left free by this loop's previous thread, which serves a call:
        // the turn is this loop's again.
        setOwnerLocked(ReadOwner::kBackground);
        break;
      case ReadOwner::kBackground: {
        idleWait = kParkTimeout;
        if (handoffWanted_) {
          handoffWanted_ = false;
          handoffHint_.store(false, std::memory_order_relaxed);
          // A caller waiting alone reads for itself; one about to wait finds
          // the turn parked. With several waiting, reading goes on here.
          if (followers_.size() == 1) {
            grantLocked(followers_.front());
            continue;
          }
          if (followers_.empty() && sleepers_.load(std::memory_order_seq_cst) == 0) {
            setOwnerLocked(ReadOwner::kParked);
            parkedAt_ = Clock::now();
            if (sleepers_.load(std::memory_order_seq_cst) > 0) setOwnerLocked(ReadOwner::kBackground);
            continue;
          }
        }
        lock.unlock();
        // The turn is this thread's (readOwner_ says so): the reader state
        // is its alone until it yields.
        readTurn_.claim();
        const ReadExit exit = readAsOwner(nullptr, std::nullopt);
        std::optional<ServeJob> job;
        if (exit == ReadExit::kServe) job.swap(serveJob_);
        readTurn_.yield();
        // An incoming call runs here, on the thread that read it: no
        // hand-over on the way to its answer.
        const bool stillRunning = !job || serveInline(std::move(*job));
        if (exit == ReadExit::kEnded) flushAnswers();
        lock.lock();
        if (exit == ReadExit::kEnded || !stillRunning) return;
        break;
      }
      case ReadOwner::kParked: {
        idleWait = kParkTimeout;  // callers are busy: look often
        const auto takeBackAt = parkedAt_ + kParkTimeout;
        if (Clock::now() >= takeBackAt) {
          // Nobody came for it.
          if (followers_.size() == 1) {
            grantLocked(followers_.front());
          } else {
            setOwnerLocked(ReadOwner::kBackground);
          }
          break;
        }
        readerLooksAt_ = takeBackAt;
        (void)readingCv_.waitUntil(lock, takeBackAt);
        readerLooksAt_ = Clock::time_point::max();
        break;
      }
      case ReadOwner::kCaller: {
        const auto looksAt = Clock::now() + idleWait;
        readerLooksAt_ = looksAt;
        while (readOwner_ == ReadOwner::kCaller && !readDone_) {
          if (!readingCv_.waitUntil(lock, looksAt)) break;
        }
        readerLooksAt_ = Clock::time_point::max();
        idleWait = std::min(idleWait * 2, kMaxIdleWait);
        break;
      }
    }
  }
}

bool Connection::serveInline(ServeJob job) {
  std::uint64_t epoch = 0;
  {
    MutexLock lock(readMu_);
    loopRunning_ = false;
    epoch = ++serveEpoch_;
    // A caller asking for the turn gets it now; otherwise it stays free
    // for the first caller that comes.
    handoffWanted_ = false;
    handoffHint_.store(false, std::memory_order_relaxed);
    if (!followers_.empty()) {
      grantLocked(followers_.front());
    } else {
      setOwnerLocked(ReadOwner::kFree);
      readHolder_ = nullptr;
    }
  }
  // Should the call take a while (it blocks, or calls the other side), a
  // pool thread takes over the loop, so reading goes on meanwhile; a short
  // one takes the stand-by back before it is due, at no wake-up.
  const TaskPool::Ticket standby = tasks_.submitDeferred([this, epoch] { standIn(epoch); });
  if (job.flushOnly) {
    flushAnswers();
  } else {
    handleCall(std::move(job.msg), job.lineBytes + 1, job.mayDefer);
    tasks_.endHere();
  }
  (void)tasks_.reclaim(standby);
  bool keepsLoop = false;
  bool keepsTurn = false;
  {
    MutexLock lock(readMu_);
    if (!readDone_ && !loopRunning_) {
      keepsLoop = true;
      loopRunning_ = true;
      ++serveEpoch_;  // a stand-by already begun is not wanted
      // The turn too, if nobody took it meanwhile: then this thread reads
      // on and sends the answers waiting in the writer before it reads.
      keepsTurn = readOwner_ == ReadOwner::kFree;
      if (keepsTurn) setOwnerLocked(ReadOwner::kBackground);
    }
  }
  // Otherwise a caller reads, or the stand-by, or nobody (reading is over):
  // the answers waiting in the writer must not wait for them.
  if (!keepsTurn) flushAnswers();
  return keepsLoop;
}

void Connection::standIn(std::uint64_t epoch) {
  {
    MutexLock lock(readMu_);
    if (readDone_ || loopRunning_ || epoch != serveEpoch_) return;
    loopRunning_ = true;
  }
  backgroundLoop();
}

Connection::ReadExit Connection::readAsOwner(PendingCall* self,
                                             const std::optional<Context::Clock::time_point>& deadline) {
  platform::UnixConn& connection = *connOwner_;
  LineReader& reader = *lineReader_;
  for (;;) {
    bool ownResult = false;
    const Dispatch dispatched = dispatchBuffered(self, ownResult);
    flushWakes();
    if (dispatched == Dispatch::kEnded) {
      finishReading();
      return ReadExit::kEnded;
    }
    if (dispatched == Dispatch::kServe) return ReadExit::kServe;
    // Answers left waiting for the next call's go out before this loop
    // reads again or gives the turn up.
    if (self == nullptr && writer_->hasDeferred()) {
      serveJob_ = ServeJob{Message{}, 0, false, /*flushOnly=*/true};
      return ReadExit::kServe;
    }
    if (ownResult) return ReadExit::kOwnResult;
    if (dispatched == Dispatch::kStalled) {
      // The pool's queue is full: reading waits for room (the reading
      // thread does that; a caller gives it the turn and waits as usual).
      if (self != nullptr) return ReadExit::kStalled;
      tasks_.waitForRoom();
      continue;
    }
    if (self != nullptr) {
      MutexLock lock(self->mu);
      if (self->result || self->contextEnded) return ReadExit::kYield;
    } else if (handoffHint_.load(std::memory_order_relaxed)) {
      return ReadExit::kYield;
    }
    if (self != nullptr && deadline && Clock::now() >= *deadline) return ReadExit::kTimeout;

    std::span<char> room = reader.readSpace();
    if (room.empty()) continue;  // reading has ended; the next dispatch says so
    auto got = connection.tryRead(room.data(), room.size());
    if (got && got->wouldBlock && self != nullptr) {
      // Poll for a short, adaptive while before sleeping in the kernel.
      const auto budget = spin_.budget();
      if (budget > SpinPolicy::Nanos::zero()) {
        const auto start = Clock::now();
        do {
          got = connection.tryRead(room.data(), room.size());
        } while (got && got->wouldBlock && Clock::now() - start < budget);
        if (got && got->wouldBlock) {
          spin_.miss();
        } else {
          spin_.hit(std::chrono::duration_cast<SpinPolicy::Nanos>(Clock::now() - start));
        }
      }
    }
    if (!got) {
      reader.end(std::move(got.error()));
      continue;
    }
    if (got->bytes > 0) {
      reader.commit(got->bytes);
      continue;
    }
    if (!got->wouldBlock) {
      reader.end(Error());
      continue;
    }

    // Nothing there: sleep until data, a wake-up, or the deadline.
    if (self != nullptr) {
      MutexLock lock(self->mu);
      if (self->result || self->contextEnded) return ReadExit::kYield;
      self->pollWaker = &readWake_;
    }
    const auto polled = connection.poll(true, &readWake_, self != nullptr ? deadline : std::nullopt);
    if (self != nullptr) {
      MutexLock lock(self->mu);
      self->pollWaker = nullptr;
    }
    if (polled == platform::UnixConn::PollResult::kWoken) readWake_.drain();
    if (polled == platform::UnixConn::PollResult::kTimeout) return ReadExit::kTimeout;
  }
}

Connection::Dispatch Connection::dispatchBuffered(PendingCall* self, bool& ownResult) {
  auto submit = [this](Message msg, std::size_t bytes) {
    // The task learns its line's size with the LF, as on the wire.
    tasks_.submit([this, msg = std::move(msg), bytes]() mutable { handleCall(std::move(msg), bytes + 1); }, bytes);
  };
  // The background loop runs incoming calls itself (see serveInline) while
  // the pool has a slot for them; callers reading for themselves hand them
  // to the pool.
  if (stalledCall_) {
    if (self == nullptr && tasks_.tryBeginHere()) {
      serveJob_ = ServeJob{std::move(*stalledCall_), stalledBytes_, lineReader_->hasPending(), false};
      stalledCall_.reset();
      return Dispatch::kServe;
    }
    if (!tasks_.hasRoom() && !tasks_.interrupted()) return Dispatch::kStalled;
    submit(std::move(*stalledCall_), stalledBytes_);
    stalledCall_.reset();
  }
  if (decodeFailed_) return Dispatch::kEnded;
  LineReader& reader = *lineReader_;
  while (auto line = reader.nextBuffered()) {
    if (recorder_) [[unlikely]]
      recorder_->incoming(*line);
    std::vector<DecodedString> decoded = reader.takeDecodedStrings();
    auto msg = DecodeMessage(*line, decoded);
    const std::size_t lineBytes = line->size();
    reader.releaseHugeBuffer();  // the line's bytes are in msg now
    if (!msg) {
      raiseErr(Error::Wrap("unmarshal message", std::move(msg.error())));
      decodeFailed_ = true;
      return Dispatch::kEnded;
    }
    // The strings the message took are left empty.
    const bool decodedStrings =
        !decoded.empty() && std::ranges::any_of(decoded, [](const DecodedString& s) { return s.bytes.empty(); });
    switch (msg->Type) {
      case MsgCall:
        if (decodedStrings) [[unlikely]]
          restoreDecodedArguments(*msg);
        if (self == nullptr && tasks_.tryBeginHere()) {
          serveJob_ = ServeJob{std::move(*msg), lineBytes, reader.hasPending(), false};
          return Dispatch::kServe;
        }
        if (!tasks_.hasRoom() && !tasks_.interrupted()) {
          stalledCall_ = std::move(*msg);
          stalledBytes_ = lineBytes;
          return Dispatch::kStalled;
        }
        submit(std::move(*msg), lineBytes);
        break;
      case MsgResponse:
        if (handleResponse(std::move(*msg), lineBytes, self, decodedStrings)) ownResult = true;
        break;
      case MsgCancel:
        handleCancel(*msg);
        break;
      default:
        break;  // other kinds are ignored without reply
    }
  }
  return reader.finished() ? Dispatch::kEnded : Dispatch::kMore;
}

bool Connection::handleResponse(Message msg, std::size_t lineBytes, PendingCall* self, bool decodedStrings) {
  std::shared_ptr<PendingCall> call;
  bool late = false;
  {
    MutexLock lock(mu_);
    auto it = pending_.find(msg.Id);
    if (it != pending_.end()) {
      call = std::move(it->second);
      pending_.erase(it);
    } else {
      // The one answer an abandoned call can get; a second one is unknown.
      late = !abandoned_.empty() && abandoned_.erase(msg.Id) > 0;
    }
  }
  if (!call) {
    if (!late) {
      raiseErr(Error::New("received response for unknown call id: " + std::to_string(msg.Id)));
    } else {
      tracer_.lateAnswer(msg.Id, lineBytes + 1);  // with its LF
    }
    return false;
  }
  CallResult result;
  result.fromResponse = true;
  if (!msg.Error.empty()) {
    result.err = RemoteFailure(msg.Error);
  } else {
    result.vals = std::move(msg.Result);
    if (decodedStrings) [[unlikely]] {
      // Texts the reader decoded as they came in are texts again, but for
      // a first result whose caller wants the bytes.
      const bool keep = call->bytesFirstResult && result.vals && !result.vals->empty();
      RestoreDecodedTexts(result.vals, keep ? &result.vals->front() : nullptr);
    }
  }
  traceEnded(*call, result.err, lineBytes + 1);
  if (call.get() == self) {
    MutexLock lock(self->mu);
    self->result = std::move(result);
    return true;
  }
  if (call->deliver(std::move(result), /*wakeLater=*/true)) wakeBatch_.push_back(std::move(call));
  return false;
}

void Connection::finishReading() {
  // A reset connection is the peer's end of stream: a process that dies with
  // our bytes unread resets it instead of closing it.
  const Error& readErr = lineReader_->error();
  if (readErr && !platform::IsConnectionReset(readErr)) raiseErr(readErr);
  terminate();
  {
    MutexLock lock(readMu_);
    readDone_ = true;
    readHolder_ = nullptr;
    followers_.clear();
  }
  readingCv_.notifyAll();
  readEnded_.fire();
}

}  // namespace velmor::ipc
