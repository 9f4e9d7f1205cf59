// Memory advice: huge pages for large fresh blocks.
//
// A block of tens of MiB comes from the kernel as its own mapping and goes
// back to it on free, so every call that decodes a large string or byte
// string faults it in again, 4 KiB at a time: the page faults, not the
// copying, are then most of the cost. Advising the whole 2 MiB pages inside
// such a block lets the kernel back them with huge pages where it can (the
// system's transparent-huge-page setting decides), one fault per 2 MiB.
// Only pages wholly inside the block are advised, so no memory outside it is
// touched or kept; the bytes are cleared by the kernel all the same. Where
// there is no such advice this does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velmor::ipc::platform {

// Blocks below this stay as they are: they may come from the allocator's
// heap, which is reused without faults.
inline constexpr std::size_t kHugePageAdviceFrom = std::size_t{8} << 20;

// Call before the block's bytes are first written.
inline void AdviseHugePages(void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size < kHugePageAdviceFrom) return;
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
  // Advice only: a kernel that refuses it leaves the block as it was.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace velmor::ipc::platform
