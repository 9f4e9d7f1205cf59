#include "connection/line_writer.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace velmor::ipc {
namespace {

// At most this many queued lines go into one gathered write.
constexpr std::size_t kMaxSlices = 256;
// Writes a sender whose line is out may still make for lines queued behind.
constexpr std::size_t kMaxExtraWrites = 8;
// The most bytes of deferred lines kept: about what a socket takes at once.
constexpr std::size_t kMaxDeferredBytes = 128 * 1024;

const Error& tornError() {
  // Never destroyed (like every error made once here): objects destroyed at
  // exit, such as a parent held in a static, still use it.
  static const Error& kErr = *new Error(Error::New("write: line abandoned part-way; connection closed"));
  return kErr;
}

}  // namespace

LineWriter::LineWriter(platform::UnixConn& conn, Hooks hooks)
    : conn_(conn), hooks_(std::move(hooks)), wake_(platform::Waker::create().value_or(platform::Waker())) {}

void LineWriter::finishLocked(Request& request, Result result) {
  request.done = true;
  const bool failed = result.outcome != Outcome::kWritten;
  request.result = std::move(result);
  bool wake = true;
  {
    MutexLock lock(request.state->mu);
    request.state->lineDone = true;
    request.state->lineFailed = failed;
    // A written call line whose response is not in yet: its sender sleeps
    // on until the response wakes it.
    if (!failed && request.state->waitsForResult && !request.state->result && !request.keepTurn) wake = false;
  }
  if (wake) request.state->cv.notifyAll();
}

void LineWriter::passTurnLocked() {
  if (queue_.empty()) {
    turnTaken_ = false;
    return;
  }
  CallState& next = *queue_.front()->state;
  {
    MutexLock lock(next.mu);
    next.writeTurn = true;
  }
  next.cv.notifyAll();
}

void LineWriter::refuse(const Error& err) {
  MutexLock lock(mu_);
  if (!broken_) broken_ = err;
  // A write system call under way is settled first: the peer may have its
  // lines already, so they count as written (and are recorded) before the
  // owner goes on to close the connection.
  while (writing_) inFlightCv_.wait(lock);
}

void LineWriter::breakLocked(const Error& err) {
  if (!broken_) broken_ = err;
  for (Request* request : queue_) {
    if (!request->done) finishLocked(*request, Result{Outcome::kFailed, err});
  }
  queue_.clear();
  turnTaken_ = false;
}

void LineWriter::breakWith(const Error& err) {
  MutexLock lock(mu_);
  breakLocked(err);
}

LineWriter::Result LineWriter::tearLocked(const CallState& state) {
  // Given up and taken back on the Mutex itself: the caller's MutexLock
  // owns it again on return, as it expects.
  mu_.unlock();
  if (hooks_.onTorn) hooks_.onTorn(state);
  mu_.lock();
  conn_.close();
  breakLocked(tornError());
  return Result{Outcome::kTorn, {}};
}

LineWriter::Result LineWriter::write(std::string_view line, CallState& state, std::optional<TimePoint> deadline,
                                     std::vector<std::int64_t>* carried) {
  Request request{line, &state, false, false, {}, 0, false, false, {}};
  return writeRequest(request, deadline, carried);
}

bool LineWriter::defer(std::string_view line, std::int64_t tag) {
  MutexLock lock(mu_);
  if (broken_ || deferred_.size() + line.size() > kMaxDeferredBytes) return false;
  deferred_.append(line);
  deferredTags_.push_back(tag);
  hasDeferred_.store(true, std::memory_order_release);
  return true;
}

LineWriter::Result LineWriter::writeFirst(std::string_view piece, CallState& state, std::optional<TimePoint> deadline) {
  Request request{piece, &state, true, false, {}, 0, false, false, {}};
  return writeRequest(request, deadline);
}

LineWriter::Result LineWriter::writeNext(std::string_view piece, bool last, CallState& state,
                                         std::optional<TimePoint> deadline) {
  Request request{piece, &state, !last, true, {}, 0, false, false, {}};
  return writeRequest(request, deadline);
}

std::size_t LineWriter::queuedLines() {
  MutexLock lock(mu_);
  return queue_.size();
}

bool LineWriter::waitOver(const Request& request, const CallState& state) {
  return state.writeTurn || state.contextEnded || state.result ||
         (state.lineDone && (state.lineFailed || !state.waitsForResult || request.keepTurn));
}

void LineWriter::takeDeferredLocked(Request& request, std::vector<std::int64_t>& carried) {
  // Taken under the lock that queues the line: nothing deferred later can
  // go out before these. Taken even when broken, so their tags learn it.
  request.prefix.swap(deferred_);
  carried.swap(deferredTags_);
  deferredTags_.clear();
  hasDeferred_.store(false, std::memory_order_release);
}

bool LineWriter::sleepUntilTurn(const Request& request, CallState& state, std::optional<TimePoint> deadline) {
  bool timedOut = false;
  if (hooks_.onSleep) hooks_.onSleep();
  {
    MutexLock stateLock(state.mu);
    state.sleeping = true;
    while (!waitOver(request, state)) {
      if (!deadline) {
        state.cv.wait(stateLock);
      } else if (!state.cv.waitUntil(stateLock, *deadline)) {
        timedOut = !waitOver(request, state);
        break;
      }
    }
    state.sleeping = false;
  }
  if (hooks_.onWake) hooks_.onWake();
  return timedOut;
}

std::size_t LineWriter::gatherLocked(std::span<platform::IoSlice> slices, std::size_t& sliceCount) {
  std::size_t inFlight = 0;
  sliceCount = 0;
  for (Request* queued : queue_) {
    if (sliceCount + 2 > slices.size()) break;
    // What is left of its deferred lines, then of its own line.
    std::size_t at = queued->written;
    if (at < queued->prefix.size()) {
      slices[sliceCount++] = {queued->prefix.data() + at, queued->prefix.size() - at};
      at = queued->prefix.size();
    }
    const std::size_t lineAt = at - queued->prefix.size();
    if (lineAt < queued->line.size()) {
      slices[sliceCount++] = {queued->line.data() + lineAt, queued->line.size() - lineAt};
    }
    ++inFlight;
    queued->inFlight = true;
    if (queued->keepTurn) break;  // the rest of its line comes before anything else
  }
  return inFlight;
}

LineWriter::Settled LineWriter::settleLocked(std::size_t bytes, Request& request) {
  Settled settled;
  while (bytes > 0 && !queue_.empty()) {
    Request& head = *queue_.front();
    const std::size_t take = std::min(bytes, head.total() - head.written);
    head.written += take;
    bytes -= take;
    if (head.written < head.total()) break;
    queue_.pop_front();
    if (recorder_) [[unlikely]]
      recorder_->wrote(head.prefix, head.line, head.continued, head.keepTurn);
    if (&head == &request) {
      request.done = true;
      request.result = Result{Outcome::kWritten, {}};
    } else {
      settled.turnWithPieces = head.keepTurn;
      finishLocked(head, Result{Outcome::kWritten, {}});
    }
  }
  settled.left = bytes;
  return settled;
}

bool LineWriter::pollForRoom(CallState& state, std::optional<TimePoint> deadline) {
  {
    MutexLock stateLock(state.mu);
    if (state.contextEnded || state.result) return true;
    state.pollWaker = &wake_;
  }
  const auto polled = conn_.poll(false, &wake_, deadline);
  if (polled == platform::UnixConn::PollResult::kWoken) wake_.drain();
  MutexLock stateLock(state.mu);
  state.pollWaker = nullptr;
  return state.contextEnded || state.result || polled == platform::UnixConn::PollResult::kTimeout;
}

// The lock's choreography in one place; the steps it waits or counts in are
// the functions above.
LineWriter::Result LineWriter::writeRequest(Request& request, std::optional<TimePoint> deadline,
                                            std::vector<std::int64_t>* carried) {
  CallState& state = *request.state;
  MutexLock lock(mu_);
  if (carried != nullptr && !deferred_.empty()) takeDeferredLocked(request, *carried);
  if (broken_) return Result{Outcome::kFailed, broken_};
  if (request.total() == 0) return Result{Outcome::kWritten, {}};
  bool holder = false;
  if (request.continued) {
    // The sender holds the turn from its earlier piece: this one goes first.
    queue_.push_front(&request);
    holder = true;
  } else {
    queue_.push_back(&request);
    holder = !turnTaken_;
    turnTaken_ = true;
  }

  // Until the turn comes to this line (or the line is done, or the context
  // ends), wait.
  while (!holder) {
    if (request.done) return request.result;
    lock.unlock();
    const bool timedOut = sleepUntilTurn(request, state, deadline);
    lock.lock();
    if (request.done) return request.result;
    {
      // Read under mu_: the turn is handed over under it.
      MutexLock stateLock(state.mu);
      holder = std::exchange(state.writeTurn, false);
      if (!holder && !timedOut && !state.contextEnded && !state.result) continue;  // woken for nothing
    }
    if (holder) break;
    // The call ended (its context, or the connection's end) while the line
    // waited. Let a write that carries it finish first; the turn may have
    // come to this line meanwhile.
    while (request.inFlight && !request.done) inFlightCv_.wait(lock);
    if (request.done) return request.result;
    {
      MutexLock stateLock(state.mu);
      holder = std::exchange(state.writeTurn, false);
    }
    if (holder) break;  // as the holder it tries once more, then gives up
    if (request.written == 0) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &request));
      return Result{Outcome::kAbandoned, {}};
    }
    // Partly written: the stream is torn.
    return tearLocked(state);
  }

  // Holding the turn: this line is at the head of the queue. Write it with
  // the lines queued behind it, in one system call each time.
  std::array<platform::IoSlice, kMaxSlices> slices;
  std::size_t extraWrites = 0;
  for (;;) {
    std::size_t sliceCount = 0;
    const std::size_t inFlight = gatherLocked(slices, sliceCount);
    writing_ = true;
    lock.unlock();
    auto written = conn_.tryWrite(slices.data(), sliceCount);
    lock.lock();
    for (std::size_t i = 0; i < inFlight && i < queue_.size(); ++i) queue_[i]->inFlight = false;

    if (!written) {
      // The connection takes no more lines: every queued line fails with
      // the same error. (A peer that has gone is noticed by reading, once
      // the answers it sent before are all in.)
      Error err = std::move(written.error());
      breakLocked(err);
      writing_ = false;
      inFlightCv_.notifyAll();
      if (!request.done) return Result{Outcome::kFailed, err};
      return request.result;
    }

    const Settled settled = settleLocked(*written, request);
    writing_ = false;
    inFlightCv_.notifyAll();
    // The turn stays for the next piece (this sender's, or the one whose
    // first piece just went out).
    if (request.done && (request.keepTurn || settled.turnWithPieces)) return request.result;
    if (request.done) {
      // Lines queued meanwhile go out too while the socket takes them whole
      // at once (a few writes that never wait): a hand-over would cost the
      // next sender a wake-up, and under load the turn would spend more time
      // being handed over than writing. A partial write hands over at once.
      const bool tookAll = settled.left == 0 && *written > 0 && !queue_.empty() && queue_.front()->written == 0;
      if (tookAll && extraWrites < kMaxExtraWrites) {
        ++extraWrites;
        continue;
      }
      passTurnLocked();
      return request.result;
    }
    if (*written > 0) continue;  // progress: the socket may take more at once

    // The socket is full: wait for room, a wake-up, or the context's end.
    lock.unlock();
    const bool ended = pollForRoom(state, deadline);
    lock.lock();
    if (request.done) return request.result;
    if (!ended) continue;
    if (request.written == 0 && !request.continued) {
      queue_.pop_front();  // this line is the head
      passTurnLocked();
      return Result{Outcome::kAbandoned, {}};
    }
    return tearLocked(state);
  }
}

}  // namespace velmor::ipc
