// How long a thread waiting for a response polls the socket before it
// sleeps in the kernel.
//
// Internal to the library. A response that comes within a few tens of
// microseconds is fastest picked up by a thread that never went to sleep:
// a wake-up across CPUs costs more than the wait. Polling only pays when
// responses do come that fast, and costs a CPU that another process (the
// peer itself) may need, so the budget adapts: each wait that got its data
// while polling keeps the budget at about twice what it took; each wait that
// polled in vain shrinks it, down to off; while off, one wait in
// kProbeEvery tries again. With a single usable CPU it never polls.
// Safe from any thread (relaxed atomics: a stale budget is harmless).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmor::ipc {

class SpinPolicy {
 public:
  using Nanos = std::chrono::nanoseconds;
  static constexpr Nanos kMaxBudget{50'000};
  static constexpr Nanos kInitialBudget{30'000};
  static constexpr Nanos kMinBudget{3'000};
  static constexpr std::uint32_t kProbeEvery = 64;

  explicit SpinPolicy(unsigned usableCpus) : enabled_(usableCpus > 1) {}

  // How long this wait may poll; zero: block at once.
  Nanos budget() {
    if (!enabled_) return Nanos::zero();
    const auto budget = budgetNs_.load(std::memory_order_relaxed);
    if (budget > 0) return Nanos(budget);
    if (probe_.fetch_add(1, std::memory_order_relaxed) % kProbeEvery == 0) return kInitialBudget;
    return Nanos::zero();
  }

  // The poll got data after `waited`.
  void hit(Nanos waited) {
    const std::int64_t want =
        std::clamp<std::int64_t>(2 * waited.count() + kMinBudget.count(), kMinBudget.count(), kMaxBudget.count());
    const auto budget = budgetNs_.load(std::memory_order_relaxed);
    if (want > budget) budgetNs_.store(want, std::memory_order_relaxed);
  }

  // The poll used its whole budget without data.
  void miss() {
    const auto budget = budgetNs_.load(std::memory_order_relaxed);
    const auto shrunk = budget / 2;
    budgetNs_.store(shrunk < kMinBudget.count() ? 0 : shrunk, std::memory_order_relaxed);
  }

 private:
  const bool enabled_;
  std::atomic<std::int64_t> budgetNs_{kInitialBudget.count()};
  std::atomic<std::uint32_t> probe_{0};
};

}  // namespace velmor::ipc
