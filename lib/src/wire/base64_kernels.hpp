// Selection of the Base64 block kernels (internal).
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

}  // namespace velmor::ipc
