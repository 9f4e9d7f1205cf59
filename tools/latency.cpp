/*
 * Formats the figures of a repeated call: LatencyReport sorts its own copy of the samples, picks
 * percentiles by rank and derives the rate from the total time.
 */
#include "latency.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velmor::cli {
namespace {

// The smallest sample at or above `percent` of them.
std::chrono::nanoseconds nearestRank(const std::vector<std::chrono::nanoseconds>& sorted, double percent) {
  // With 4 samples, p50 has rank 2 and p90 has ceil(3.6) = 4, so they read indexes 1 and 3. The
  // clamp needs at least one sample, which the early return in LatencyReport ensures.
  const auto rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::string line(const char* name, std::chrono::nanoseconds d) {
  char text[64];
  std::snprintf(text, sizeof text, "%s: %.1f us\n", name, static_cast<double>(d.count()) / 1e3);
  return text;
}

}  // namespace

std::string LatencyReport(std::vector<std::chrono::nanoseconds> samples, std::chrono::nanoseconds elapsed,
                          std::size_t inflight) {
  std::string report = "calls: " + std::to_string(samples.size()) + ", in flight: " + std::to_string(inflight) + "\n";
  if (samples.empty()) return report;
  std::sort(samples.begin(), samples.end());
  report += line("p50", nearestRank(samples, 50));
  report += line("p90", nearestRank(samples, 90));
  report += line("p99", nearestRank(samples, 99));
  report += line("max", samples.back());
  // The floor of one nanosecond keeps the division below from meeting zero.
  const double seconds = std::max(static_cast<double>(elapsed.count()) / 1e9, 1e-9);
  char rate[64];
  std::snprintf(rate, sizeof rate, "calls/s: %.0f\n", static_cast<double>(samples.size()) / seconds);
  report += rate;
  return report;
}

}  // namespace velmor::cli
