// Writes whole lines to one connection, one sender at a time, each sender
// returning as soon as its own line is out.
//
// Internal to the library. Senders queue their lines in order. The sender at
// the head of the queue holds the writer's turn: it writes its own line
// together with every line queued behind it in one gathered, non-blocking
// write. As soon as its own line is wholly written it hands the turn to the
// sender of the next unfinished line and returns (after at most a few more
// gathered writes of lines queued meanwhile, each of which the socket takes
// whole at once and none of which waits: handing the turn over costs the
// next sender a wake-up); so a sender never waits for another sender's line,
// and each one learns the outcome of its own. A
// blocking call whose line another sender wrote is not woken for that: it
// sleeps on until its response is in too.
// While the socket is full the turn holder waits for room in poll(); a
// sender whose call ends meanwhile (its context's deadline or cancel, or a
// result delivered by the connection's end) stops waiting: a line not yet
// begun leaves the queue, a line partly written makes the stream unusable,
// which the owner is told about (`onTorn`) before the connection is closed
// and every other queued line fails.
//
// write() is safe from any number of threads. The writer never holds its
// lock across a system call, and calls its hooks without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "connection/call_state.hpp"
#include "connection/recorder.hpp"
#include "platform/platform.hpp"
#include "velmor/ipc/error.hpp"

namespace velmor::ipc {

class LineWriter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Hooks {
    // A line was abandoned part-way; called once, with the state of the
    // sender whose line it was, before the connection is closed and the
    // other queued lines fail.
    std::function<void(const CallState&)> onTorn;
    // A queued sender goes to sleep until its line is out and (when it
    // waitsForResult) its result is in; onWake when it wakes.
    std::function<void()> onSleep;
    std::function<void()> onWake;
    // Told each line once it is wholly written (null: no recording).
    Recorder* recorder = nullptr;
  };

  LineWriter(platform::UnixConn& conn, Hooks hooks);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  enum class Outcome {
    kWritten,    // the whole line is in the socket
    kFailed,     // not written: `err` says why
    kAbandoned,  // the call ended before any byte went out
    kTorn,       // the call ended part-way; the connection is closed
  };
  struct Result {
    Outcome outcome = Outcome::kWritten;
    Error err;
    // The failure as the connection reports it: "write message: <err>".
    Error messageError() const { return Error::Wrap("write message", err); }
  };

  // From now on every Write fails at once with `err`; lines already queued
  // or on their way are left to finish (or to fail with the connection).
  // Returns once a write system call under way has been settled.
  void refuse(const Error& err) EXCLUDES(mu_);

  // Writes `line` (LF included). `state` is the sender's: its contextEnded
  // flag, or `deadline`, ends the wait early; the writer also uses its
  // lineDone/writeTurn flags and pollWaker. With `carried`, the line takes
  // the deferred lines (see Defer) with it, ahead of itself, and their tags
  // go to *carried: their outcome is this line's. Only a sender whose line
  // cannot be abandoned (no deadline, a state whose context never ends)
  // passes `carried`, so deferred lines are never dropped unwritten. An
  // empty line with `carried` writes just the deferred ones.
  Result write(std::string_view line, CallState& state, std::optional<TimePoint> deadline,
               std::vector<std::int64_t>* carried = nullptr);

  // Keeps a copy of `line` to go out with the next Write that carries
  // deferred lines (so several short lines cost one system call), tagged
  // with `tag` for whoever learns their outcome. False when it was not kept
  // (the writer is broken, or enough is deferred already): write it then.
  // Whoever defers must make sure such a Write follows.
  bool defer(std::string_view line, std::int64_t tag) EXCLUDES(mu_);
  // Whether lines are deferred (a hint: read without the lock).
  bool hasDeferred() const noexcept { return hasDeferred_.load(std::memory_order_acquire); }

  // A line written in pieces, so the whole of it never has to be in memory
  // at once: WriteFirst writes the first piece like a line and keeps the
  // turn on success (no other line can come between the pieces);
  // WriteNext writes each further piece, the last one with `last` (which
  // gives the turn up). A call that ends between or during the pieces tears
  // the line (kTorn). Called by one sender, in that order, up to the last
  // piece or the first that fails: senders write in pieces only a line that
  // is sure to encode, so nothing else stops them between pieces.
  Result writeFirst(std::string_view piece, CallState& state, std::optional<TimePoint> deadline);
  Result writeNext(std::string_view piece, bool last, CallState& state, std::optional<TimePoint> deadline);

  // Fails every queued line, and every later one, with `err`.
  void breakWith(const Error& err) EXCLUDES(mu_);

  // Lines queued now, the one being written included (tests wait on it to
  // order senders).
  std::size_t queuedLines() EXCLUDES(mu_);

 private:
  // One sender's line. `line`, `state`, `keepTurn` and `continued` are
  // fixed; the rest is under mu_ (a nested type cannot name it for the
  // analysis).
  struct Request {
    std::string_view line;
    CallState* state;
    bool keepTurn = false;    // more pieces of the same line follow
    bool continued = false;   // a later piece: the line has begun
    std::string prefix;       // deferred lines it carries, written before `line`
    std::size_t written = 0;  // of prefix, then line
    bool inFlight = false;    // part of the write system call now running
    bool done = false;
    Result result;
    std::size_t total() const { return prefix.size() + line.size(); }
  };

  void finishLocked(Request& request, Result result) REQUIRES(mu_);
  void passTurnLocked() REQUIRES(mu_);
  void breakLocked(const Error& err) REQUIRES(mu_);
  // Closes the connection for `state`'s line, left half-written. Gives mu_
  // up while it calls onTorn.
  Result tearLocked(const CallState& state) REQUIRES(mu_);
  Result writeRequest(Request& request, std::optional<TimePoint> deadline, std::vector<std::int64_t>* carried = nullptr)
      EXCLUDES(mu_);
  // writeRequest's steps. The deferred lines and their tags become the
  // request's prefix and *carried.
  void takeDeferredLocked(Request& request, std::vector<std::int64_t>& carried) REQUIRES(mu_);
  // Sleeps until the request's turn may have come or its call ended; true
  // when the deadline passed first.
  bool sleepUntilTurn(const Request& request, CallState& state, std::optional<TimePoint> deadline) EXCLUDES(mu_);
  // The unwritten bytes of the queue's head and of the lines behind it, as
  // slices for one write (stopping after a line whose pieces keep the
  // turn); marks them in flight and returns how many requests they cover.
  std::size_t gatherLocked(std::span<platform::IoSlice> slices, std::size_t& sliceCount) REQUIRES(mu_);
  // Counts `bytes` written against the queue's head and beyond, finishing
  // each line wholly written.
  struct Settled {
    std::size_t left = 0;         // bytes past the queue (none, normally)
    bool turnWithPieces = false;  // another sender's first piece went out: the turn is its
  };
  Settled settleLocked(std::size_t bytes, Request& request) REQUIRES(mu_);
  // Waits in poll() for room in the socket; true when the call ended or
  // the deadline passed instead.
  bool pollForRoom(CallState& state, std::optional<TimePoint> deadline) EXCLUDES(mu_);
  // Whether a sender waiting for its turn may stop waiting.
  static bool waitOver(const Request& request, const CallState& state) REQUIRES(state.mu);

  platform::UnixConn& conn_;
  const Hooks hooks_;
  Recorder* const recorder_ = hooks_.recorder;
  platform::Waker wake_;  // wakes the turn holder out of poll() when its context ends

  Mutex mu_;
  CondVar inFlightCv_;  // a write system call has ended, or has been settled
  // A write system call is under way, or its bytes are not yet counted
  // against the lines.
  bool writing_ GUARDED_BY(mu_) = false;
  std::deque<Request*> queue_ GUARDED_BY(mu_);
  bool turnTaken_ GUARDED_BY(mu_) = false;
  Error broken_ GUARDED_BY(mu_);
  std::string deferred_ GUARDED_BY(mu_);
  std::vector<std::int64_t> deferredTags_ GUARDED_BY(mu_);
  // !deferred_.empty(), for hasDeferred() without the lock.
  std::atomic<bool> hasDeferred_{false};
};

}  // namespace velmor::ipc
