// The latency figures of --repeat.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace velmor::cli {

// The summary printed after `samples.size()` calls that took `elapsed` in
// all, `inflight` at a time: p50, p90, p99 (nearest rank) and the maximum,
// in microseconds, then calls per second; one figure a line.
std::string LatencyReport(std::vector<std::chrono::nanoseconds> samples, std::chrono::nanoseconds elapsed,
                          std::size_t inflight);

}  // namespace velmor::cli
