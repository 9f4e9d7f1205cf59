// The trace points of one connection, in one place.
//
// Internal to the library. Each point tells the user's hook one step of a
// call (see TraceEvent); without a hook it costs one pointer test, reads no
// clock and allocates nothing. The hook is set before the connection is in
// use and only read afterwards, so the points need no lock. The hook is the
// user's code on the library's threads: what it throws is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "velmor/ipc/common.hpp"
#include "velmor/ipc/error.hpp"

namespace velmor::ipc {

class Tracer {
 public:
  using Clock = std::chrono::steady_clock;

  // Before the connection is used; an empty hook traces nothing.
  void set(TraceHook hook) { hook_ = hook ? std::make_unique<const TraceHook>(std::move(hook)) : nullptr; }
  bool on() const noexcept { return hook_ != nullptr; }

  void callSent(std::int64_t id, std::string_view method, std::size_t bytes) const noexcept {
    if (hook_) [[unlikely]]
      emit(TraceEvent::Kind::kCallSent, id, method, {}, bytes, {});
  }
  void callEnded(std::int64_t id, std::string_view method, Clock::time_point since, const Error& err,
                 std::size_t bytes) const noexcept {
    if (hook_) [[unlikely]]
      emit(TraceEvent::Kind::kCallEnded, id, method, Clock::now() - since, bytes, err);
  }
  void lateAnswer(std::int64_t id, std::size_t bytes) const noexcept {
    if (hook_) [[unlikely]]
      emit(TraceEvent::Kind::kLateAnswer, id, {}, {}, bytes, {});
  }
  void internalError(const Error& err) const noexcept {
    if (hook_) [[unlikely]]
      emit(TraceEvent::Kind::kInternalError, 0, {}, {}, 0, err);
  }
  void incomingStarted(std::int64_t id, std::string_view method, std::size_t bytes) const noexcept {
    if (hook_) [[unlikely]]
      emit(TraceEvent::Kind::kIncomingStarted, id, method, {}, bytes, {});
  }
  void incomingFinished(std::int64_t id, std::string_view method, Clock::time_point since, std::size_t bytes,
                        const Error& err) const noexcept {
    if (hook_) [[unlikely]]
      emit(TraceEvent::Kind::kIncomingFinished, id, method, Clock::now() - since, bytes, err);
  }

 private:
  void emit(TraceEvent::Kind kind, std::int64_t id, std::string_view method, std::chrono::nanoseconds duration,
            std::size_t bytes, const Error& err) const noexcept {
    try {
      TraceEvent event;
      event.kind = kind;
      event.id = id;
      event.method = method;
      event.duration = duration;
      event.bytes = bytes;
      event.error = err;
      (*hook_)(event);
    } catch (...) {}
  }

  std::unique_ptr<const TraceHook> hook_;
};

}  // namespace velmor::ipc
