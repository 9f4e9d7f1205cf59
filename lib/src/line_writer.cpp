#include "line_writer.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velmor::ipc {
namespace {

// At most this many queued lines go into one gathered write.
constexpr std::size_t kMaxSlices = 256;

}  // namespace

LineWriter::LineWriter(platform::UnixConn& conn, Hooks hooks)
    : conn_(conn), hooks_(std::move(hooks)), wake_(platform::Waker::Create().value_or(platform::Waker())) {}

bool LineWriter::contextEnded(CallState& state, const std::optional<TimePoint>& deadline) {
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return true;
  std::lock_guard lock(state.mu);
  return state.contextEnded;
}

void LineWriter::finishLocked(Request& request, Result result) {
  request.done = true;
  request.result = std::move(result);
  {
    std::lock_guard lock(request.state->mu);
    request.state->lineDone = true;
  }
  request.state->cv.notify_all();
}

void LineWriter::passTurnLocked() {
  if (queue_.empty()) {
    turnTaken_ = false;
    return;
  }
  CallState& next = *queue_.front()->state;
  {
    std::lock_guard lock(next.mu);
    next.writeTurn = true;
  }
  next.cv.notify_all();
}

void LineWriter::breakLocked(const Error& err) {
  if (!broken_) broken_ = err;
  for (Request* request : queue_) {
    if (!request->done) finishLocked(*request, Result{Outcome::kFailed, err});
  }
  queue_.clear();
  turnTaken_ = false;
}

void LineWriter::Break(const Error& err) {
  std::lock_guard lock(mu_);
  breakLocked(err);
}

LineWriter::Result LineWriter::Write(std::string_view line, CallState& state, std::optional<TimePoint> deadline) {
  Request request{line, &state, 0, false, false, {}};
  std::unique_lock lock(mu_);
  if (broken_) return Result{Outcome::kFailed, broken_};
  queue_.push_back(&request);
  bool holder = !turnTaken_;
  turnTaken_ = true;
  std::array<platform::IoSlice, kMaxSlices> slices;

  for (;;) {
    if (request.done) return request.result;

    if (!holder) {
      // Wait for the line to be written by the turn holder, for the turn
      // itself, or for the context's end.
      lock.unlock();
      bool timedOut = false;
      {
        std::unique_lock stateLock(state.mu);
        auto ready = [&] { return state.lineDone || state.writeTurn || state.contextEnded; };
        if (deadline) {
          timedOut = !state.cv.wait_until(stateLock, *deadline, ready);
        } else {
          state.cv.wait(stateLock, ready);
        }
      }
      lock.lock();
      if (request.done) return request.result;
      {
        // Read under mu_: the turn is handed over under it.
        std::lock_guard stateLock(state.mu);
        holder = std::exchange(state.writeTurn, false);
        if (!holder && !timedOut && !state.contextEnded) continue;  // woken for nothing
      }
      if (holder) continue;
      // The context ended while the line waited. Let a write that carries
      // it finish first; the turn may have come to this line meanwhile.
      inFlightCv_.wait(lock, [&] { return !request.inFlight || request.done; });
      if (request.done) return request.result;
      {
        std::lock_guard stateLock(state.mu);
        holder = std::exchange(state.writeTurn, false);
      }
      if (holder) continue;  // as the holder it tries once more, then gives up
      if (request.written == 0) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), &request));
        return Result{Outcome::kAbandoned, {}};
      }
      // Partly written and not (yet) ours to continue: the stream is torn.
      holder = true;
      lock.unlock();
      if (hooks_.onTorn) hooks_.onTorn();
      lock.lock();
      conn_.Close();
      breakLocked(Error::New("write: line abandoned part-way; connection closed"));
      return Result{Outcome::kTorn, {}};
    }

    // Holding the turn: this line is at the head of the queue. Write it with
    // the lines queued behind it in one system call.
    std::size_t inFlight = 0;
    for (Request* queued : queue_) {
      if (inFlight == kMaxSlices) break;
      slices[inFlight++] = {queued->line.data() + queued->written, queued->line.size() - queued->written};
      queued->inFlight = true;
    }
    lock.unlock();
    auto written = conn_.TryWrite(slices.data(), inFlight);
    lock.lock();
    for (std::size_t i = 0; i < inFlight && i < queue_.size(); ++i) queue_[i]->inFlight = false;
    inFlightCv_.notify_all();

    if (!written) {
      // The connection takes no more lines. Let the owner react first (so
      // the outcome of calls is settled before queued senders wake), then
      // fail every queued line with the same error.
      Error err = std::move(written.error());
      if (!broken_) broken_ = err;
      lock.unlock();
      if (hooks_.onWriteError) hooks_.onWriteError(err);
      lock.lock();
      breakLocked(err);
      return Result{Outcome::kFailed, err};
    }

    std::size_t bytes = *written;
    while (bytes > 0 && !queue_.empty()) {
      Request& head = *queue_.front();
      const std::size_t take = std::min(bytes, head.line.size() - head.written);
      head.written += take;
      bytes -= take;
      if (head.written < head.line.size()) break;
      queue_.pop_front();
      if (&head == &request) {
        request.done = true;
        request.result = Result{Outcome::kWritten, {}};
      } else {
        finishLocked(head, Result{Outcome::kWritten, {}});
      }
    }
    if (request.done) {
      passTurnLocked();
      return request.result;
    }
    if (*written > 0) continue;  // progress: the socket may take more at once

    // The socket is full: wait for room, a wake-up, or the context's end.
    lock.unlock();
    bool ended = false;
    {
      std::lock_guard stateLock(state.mu);
      ended = state.contextEnded;
      if (!ended) state.pollWaker = &wake_;
    }
    if (!ended) {
      const auto polled = conn_.Poll(false, &wake_, deadline);
      if (polled == platform::UnixConn::PollResult::kWoken) wake_.Drain();
      std::lock_guard stateLock(state.mu);
      state.pollWaker = nullptr;
      ended = state.contextEnded || polled == platform::UnixConn::PollResult::kTimeout;
    }
    lock.lock();
    if (request.done) return request.result;
    if (!ended) continue;
    if (request.written == 0) {
      queue_.pop_front();  // this line is the head
      passTurnLocked();
      return Result{Outcome::kAbandoned, {}};
    }
    lock.unlock();
    if (hooks_.onTorn) hooks_.onTorn();
    lock.lock();
    conn_.Close();
    breakLocked(Error::New("write: line abandoned part-way; connection closed"));
    return Result{Outcome::kTorn, {}};
  }
}

}  // namespace velmor::ipc
