// Byte scanners shared by the JSON writer and reader.
//
// Both sides spend almost all their time on long runs of plain ASCII inside
// strings (Base64 payloads above all), so finding the next byte that needs
// attention is done 16 bytes at a time with SSE2 or NEON, or 8 bytes at a
// time with portable word arithmetic elsewhere. Pure functions.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// VELMOR_JSON_PORTABLE_SCAN forces the word-at-a-time path (to test it on
// machines that have vectors).
#if defined(VELMOR_JSON_PORTABLE_SCAN)
#elif defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMOR_JSON_SSE2 1
#elif defined(__aarch64__) || defined(_M_ARM64)
#include <arm_neon.h>
#define VELMOR_JSON_NEON 1
#endif

namespace velmor::ipc::json {

// The scanner compiled in: "sse2", "neon" or "portable".
#if defined(VELMOR_JSON_SSE2)
inline constexpr std::string_view kScanKernelName = "sse2";
#elif defined(VELMOR_JSON_NEON)
inline constexpr std::string_view kScanKernelName = "neon";
#else
inline constexpr std::string_view kScanKernelName = "portable";
#endif

// The one place where the byte sets are defined; the vector loops below test
// the same sets with a few compares.
constexpr bool needsDecodeAttention(unsigned char c) noexcept { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; }
constexpr bool needsEncodeAttention(unsigned char c) noexcept {
  return needsDecodeAttention(c) || c == '<' || c == '>' || c == '&';
}

namespace scan_detail {

template <bool kEncode>
constexpr std::array<bool, 256> makeTable() {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    table[c] = kEncode ? needsEncodeAttention(b) : needsDecodeAttention(b);
  }
  return table;
}

template <bool kEncode>
inline constexpr std::array<bool, 256> kTable = makeTable<kEncode>();

#if !defined(VELMOR_JSON_SSE2) && !defined(VELMOR_JSON_NEON)
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
// Non-zero exactly when some byte of x is zero (exact as a yes/no answer).
constexpr std::uint64_t hasZeroByte(std::uint64_t x) noexcept { return (x - kOnes) & ~x & kHighs; }
constexpr std::uint64_t hasByte(std::uint64_t x, unsigned char c) noexcept { return hasZeroByte(x ^ (kOnes * c)); }
#endif

template <bool kEncode>
inline std::size_t findAttention(const unsigned char* p, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(VELMOR_JSON_SSE2)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  auto special = [&](const unsigned char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Signed compare: bytes 0x80..0xFF are negative, so one compare catches
    // both the control characters and every non-ASCII byte.
    __m128i m =
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if constexpr (kEncode) {
      m = _mm_or_si128(
          m, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    }
    return m;
  };
  // Most strings are short: look at one block before going wide.
  if (n >= 16) {
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special(p)));
    if (mask != 0) return static_cast<std::size_t>(std::countr_zero(mask));
    i = 16;
  }
  // Four blocks per round keep the loop bound by memory bandwidth on long runs.
  for (; i + 64 <= n; i += 64) {
    const __m128i m0 = special(p + i);
    const __m128i m1 = special(p + i + 16);
    const __m128i m2 = special(p + i + 32);
    const __m128i m3 = special(p + i + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3))) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special(p + i)));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
#elif defined(VELMOR_JSON_NEON)
  const uint8x16_t quote = vdupq_n_u8('"');
  const uint8x16_t backslash = vdupq_n_u8('\\');
  const uint8x16_t space = vdupq_n_u8(0x20);
  const uint8x16_t printableSpan = vdupq_n_u8(0x60);
  auto special = [&](const unsigned char* at) {
    const uint8x16_t v = vld1q_u8(at);
    // v - 0x20 (wrapping) >= 0x60 exactly for bytes outside 0x20..0x7F.
    uint8x16_t m =
        vorrq_u8(vcgeq_u8(vsubq_u8(v, space), printableSpan), vorrq_u8(vceqq_u8(v, quote), vceqq_u8(v, backslash)));
    if constexpr (kEncode) {
      m = vorrq_u8(m, vorrq_u8(vceqq_u8(v, vdupq_n_u8('<')),
                               vorrq_u8(vceqq_u8(v, vdupq_n_u8('>')), vceqq_u8(v, vdupq_n_u8('&')))));
    }
    return m;
  };
  if (n >= 16) {
    const std::uint64_t bits = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(special(p)), 4)), 0);
    if (bits != 0) return static_cast<std::size_t>(std::countr_zero(bits) >> 2);
    i = 16;
  }
  for (; i + 64 <= n; i += 64) {
    const uint8x16_t m =
        vorrq_u8(vorrq_u8(special(p + i), special(p + i + 16)), vorrq_u8(special(p + i + 32), special(p + i + 48)));
    if (vmaxvq_u8(m) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    const uint8x16_t m = special(p + i);
    // Narrow each byte of the mask to 4 bits: bit 4k is byte k.
    const std::uint64_t bits = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(m), 4)), 0);
    if (bits != 0) return i + static_cast<std::size_t>(std::countr_zero(bits) >> 2);
  }
#else
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    std::uint64_t m = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | hasByte(w, '"') | hasByte(w, '\\');
    if constexpr (kEncode) m |= hasByte(w, '<') | hasByte(w, '>') | hasByte(w, '&');
    if (m != 0) break;  // the byte loop below finds which one
  }
#endif
  for (; i < n; ++i) {
    if (kTable<kEncode>[p[i]]) return i;
  }
  return n;
}

}  // namespace scan_detail

// Index of the first byte in p[0, n) that a string reader must look at
// (quote, backslash, control character or non-ASCII), or n.
inline std::size_t findDecodeAttention(const unsigned char* p, std::size_t n) noexcept {
  return scan_detail::findAttention<false>(p, n);
}

// Index of the first byte in p[0, n) that the writer cannot copy unchanged
// (the decode set plus < > &), or n.
inline std::size_t findEncodeAttention(const unsigned char* p, std::size_t n) noexcept {
  return scan_detail::findAttention<true>(p, n);
}

// Length of the well-formed UTF-8 sequence at p (whose first byte is >= 0x80),
// or 0 when that first byte does not start one. Overlong forms, encoded
// surrogates (U+D800..U+DFFF) and code points above U+10FFFF are not
// well-formed (RFC 3629, Unicode table 3-7).
inline std::size_t utf8SequenceLength(const unsigned char* p, std::size_t available) noexcept {
  const unsigned c = p[0];
  auto cont = [&](std::size_t k) { return (p[k] & 0xC0u) == 0x80u; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (available >= 2 && cont(1)) ? 2 : 0;
  if (c < 0xF0) {
    if (available < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && cont(2)) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (available < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && cont(2) && cont(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace velmor::ipc::json
