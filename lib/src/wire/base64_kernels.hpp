// Selection of the Base64 block kernels, and the names of the wire code's
// vector kernels (internal).
//
// The codec picks the best kernel the CPU supports on first use. Tests and
// benchmarks switch kernels to cover and compare every path the machine can
// run; every kernel gives identical results, so switching while other threads
// encode or decode is harmless.
#pragma once

#include <string_view>
#include <vector>

namespace velmor::ipc {

enum class Base64Kernel { kScalar, kSsse3, kAvx2, kNeon };

// The kernels this machine can run, the portable scalar one first.
std::vector<Base64Kernel> base64Kernels();
// The kernel in use (selecting the best one if none was chosen yet).
Base64Kernel activeBase64Kernel() noexcept;
// Uses `kernel` from now on; false (and no change) if it cannot run here.
bool setBase64Kernel(Base64Kernel kernel) noexcept;
std::string_view base64KernelName(Base64Kernel kernel) noexcept;
// The kernel the codec picks on first use on this machine: the fastest one
// it can run, whatever setBase64Kernel chose since.
Base64Kernel bestBase64Kernel() noexcept;

// The JSON string scanner compiled into the library (json_scan.hpp), as the
// library's own code sees it: "sse2", "neon" or "portable".
std::string_view jsonScanKernelName() noexcept;

}  // namespace velmor::ipc
