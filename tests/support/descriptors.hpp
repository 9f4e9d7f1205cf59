// Descriptor helpers that only tests and benchmarks use, beside the
// library's platform seam and in its namespace, so a test reads the same
// whichever of the two a helper comes from.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "velmor/ipc/error.hpp"

namespace velmor::ipc::platform {

// Reads `fd` until end of stream (retrying interrupted reads).
std::expected<std::string, Error> ReadAll(const Fd& fd);

// The descriptors open in this process, ascending (for tests).
std::vector<int> OpenDescriptors();

}  // namespace velmor::ipc::platform
