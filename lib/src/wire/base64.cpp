// Standard Base64 (RFC 4648 alphabet, "=" padding).
//
// Both directions run in two layers. A block kernel (AVX2, SSSE3, NEON, or
// portable tables) handles the bulk: whole groups of plain alphabet
// characters. Everything else goes through the careful per-character code,
// which alone knows about CR/LF, padding and error positions:
//  - A decode kernel stops in front of the first block that holds anything
//    but alphabet characters and leaves it alone; the careful code then
//    decodes one group (skipping line breaks, handling the final padding) or
//    reports the exact offset of the offending character, after which the
//    kernel is tried again. So a stray line break costs a few scalar steps,
//    and error positions never depend on which kernel ran.
//  - Encode kernels do whole 3-byte groups; the padded tail is scalar.
// The x86 kernels are compiled with target attributes and chosen at run time,
// so the library itself needs nothing beyond baseline x86-64.
#include "wire/base64.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>

#include "platform/memory.hpp"
#include "wire/base64_kernels.hpp"
#include "wire/json_scan.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELMOR_BASE64_X86 1
#include <immintrin.h>
#elif defined(__aarch64__)
#define VELMOR_BASE64_NEON 1
#include <arm_neon.h>
#endif

namespace velmor::ipc {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// kPairs[2*i], kPairs[2*i+1]: the two characters of the 12-bit value i, so
// the scalar encoder does two lookups per three bytes instead of four.
constexpr std::array<char, 8192> kPairs = [] {
  std::array<char, 8192> t{};
  for (std::size_t i = 0; i < 4096; ++i) {
    t[2 * i] = kAlphabet[i >> 6];
    t[2 * i + 1] = kAlphabet[i & 63];
  }
  return t;
}();

constexpr std::uint8_t kBad = 0xFF;
// Sextet value of each alphabet character, kBad for everything else.
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}();

// kQuad[k][c]: character c at position k of a group, already shifted into
// place in the 24-bit group value. A character outside the alphabet sets bits
// above 24, so OR-ing several groups and testing once finds any of them.
constexpr std::uint32_t kBadBits = 0xFF000000u;
constexpr std::array<std::array<std::uint32_t, 256>, 4> kQuad = [] {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t c = 0; c < 256; ++c) {
      t[k][c] = kValues[c] == kBad ? kBadBits : std::uint32_t{kValues[c]} << (18 - 6 * k);
    }
  }
  return t;
}();

inline std::uint32_t quadValue(const unsigned char* p) noexcept {
  return kQuad[0][p[0]] | kQuad[1][p[1]] | kQuad[2][p[2]] | kQuad[3][p[3]];
}

inline void put3(std::uint8_t* out, std::uint32_t v) noexcept {
  out[0] = static_cast<std::uint8_t>(v >> 16);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v);
}

// ---------------------------------------------------------------------------
// Block kernels.
//
// encode(in, n, out): encodes whole 3-byte groups from the front of in[0, n),
// writing exactly 4 characters per group; returns the input bytes consumed.
// It may leave groups for the scalar code, never reads past in + n.
//
// decode(in, n, out, room): decodes whole groups of alphabet characters from
// the front of in[0, n); returns the characters consumed (a multiple of 4),
// having written 3 bytes per group. It may write junk up to out + room past
// the bytes it reports. Anything outside the alphabet (CR, LF, "=") ends it.
// ---------------------------------------------------------------------------

// Loads 8 bytes as a big-endian number, so the first byte is the top one.
inline std::uint64_t loadBigEndian64(const void* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// Stores the top 6 bytes of `v`, most significant first, and 2 junk bytes.
inline void storeTop6(std::uint8_t* out, std::uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(out, &v, 8);
}

inline std::uint64_t pairAt(std::uint64_t index) noexcept {
  std::uint16_t pair;
  std::memcpy(&pair, &kPairs[2 * index], 2);
  return pair;
}

std::size_t encodeScalar(const std::uint8_t* in, std::size_t n, char* out) noexcept {
  std::size_t i = 0;
  // Six bytes (of an 8-byte load) at a time: four pair lookups, one store.
  for (; i + 8 <= n; i += 6, out += 8) {
    const std::uint64_t v = loadBigEndian64(in + i);
    const std::uint64_t a = pairAt(v >> 52), b = pairAt((v >> 40) & 0xFFF);
    const std::uint64_t c = pairAt((v >> 28) & 0xFFF), d = pairAt((v >> 16) & 0xFFF);
    // The pairs are in memory order; keep them so in the word.
    const std::uint64_t chars =
        std::endian::native == std::endian::little ? a | b << 16 | c << 32 | d << 48 : a << 48 | b << 32 | c << 16 | d;
    std::memcpy(out, &chars, 8);
  }
  for (; i + 3 <= n; i += 3, out += 4) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (v & 0xFFF)], 2);
  }
  return i;
}

std::size_t decodeScalar(const unsigned char* in, std::size_t n, std::uint8_t* out, std::size_t room) noexcept {
  std::size_t i = 0;
  std::size_t o = 0;
  // Four groups per check while they are clean, stored as two 6-byte halves
  // of 8-byte stores; then single groups up to the first one that is not.
  for (; i + 16 <= n && o + 14 <= room; i += 16, o += 12) {
    const std::uint32_t a = quadValue(in + i), b = quadValue(in + i + 4);
    const std::uint32_t c = quadValue(in + i + 8), d = quadValue(in + i + 12);
    if ((a | b | c | d) & kBadBits) break;
    storeTop6(out + o, (std::uint64_t{a} << 24 | b) << 16);
    storeTop6(out + o + 6, (std::uint64_t{c} << 24 | d) << 16);
  }
  for (; i + 4 <= n; i += 4, o += 3) {
    const std::uint32_t a = quadValue(in + i);
    if (a & kBadBits) break;
    put3(out + o, a);
  }
  return i;
}

#if defined(VELMOR_BASE64_X86)

// The x86 kernels share one scheme, per 128-bit lane:
// Encode: spread each 3 input bytes (a b c) over a 32-bit word as b a c b, so
// that the 16-bit halves hold "ab" and "bc"; two multiplies move the four
// sextets into the four bytes; then sextet -> character is one add of an
// offset chosen by range (A-Z, a-z, 0-9, +, /) through a 16-entry shuffle.
// Decode: validity from two 16-entry shuffles on the high and low nibbles
// (a bit set in both means "not in the alphabet"), sextet = char + offset
// chosen by the high nibble ("/" moved to its own slot), then two multiply-
// adds pack four sextets into 24 bits and a shuffle puts the bytes in order.

#define VELMOR_LANE(...) __VA_ARGS__, __VA_ARGS__

// Encode: byte order b a c b for each input group of a lane.
#define VELMOR_ENC_SPREAD 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10
// Encode: offset to add per range index (see encodeToAscii).
#define VELMOR_ENC_OFFSETS 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0
// Decode: bits per low nibble of the high-nibble classes it is invalid in.
#define VELMOR_DEC_LO 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A
// Decode: class bit per high nibble (0x2: "+/", 0x3: digits, 0x4/0x6:
// letters from 1, 0x5/0x7: letters up to 0xA, anything else: never valid).
#define VELMOR_DEC_HI 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10
// Decode: offset per high nibble; slot 1 is "/" (high nibble 2 minus one).
#define VELMOR_DEC_SHIFT 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0
// Decode: the three bytes of each 32-bit word, most significant first.
#define VELMOR_DEC_PACK 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1

__attribute__((target("avx2"))) inline __m256i encodeToAscii256(__m256i spread) noexcept {
  const __m256i t0 = _mm256_and_si256(spread, _mm256_set1_epi32(0x0FC0FC00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(spread, _mm256_set1_epi32(0x003F03F0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  const __m256i sextets = _mm256_or_si256(t1, t3);
  // Range index: 0 for 26..51, 1..12 for 52..63, 13 for 0..25.
  __m256i index = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
  const __m256i below26 = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), sextets);
  index = _mm256_or_si256(index, _mm256_and_si256(below26, _mm256_set1_epi8(13)));
  const __m256i offsets = _mm256_setr_epi8(VELMOR_LANE(VELMOR_ENC_OFFSETS));
  return _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, index));
}

__attribute__((target("avx2"))) std::size_t encodeAvx2(const std::uint8_t* in, std::size_t n, char* out) noexcept {
  const __m256i spread = _mm256_setr_epi8(VELMOR_LANE(VELMOR_ENC_SPREAD));
  std::size_t i = 0;
  // Two 16-byte loads, 12 bytes used from each: the second ends at in + 28.
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), encodeToAscii256(_mm256_shuffle_epi8(v, spread)));
  }
  return i;
}

__attribute__((target("avx2"))) std::size_t decodeAvx2(const unsigned char* in, std::size_t n, std::uint8_t* out,
                                                       std::size_t room) noexcept {
  const __m256i lutLo = _mm256_setr_epi8(VELMOR_LANE(VELMOR_DEC_LO));
  const __m256i lutHi = _mm256_setr_epi8(VELMOR_LANE(VELMOR_DEC_HI));
  const __m256i lutShift = _mm256_setr_epi8(VELMOR_LANE(VELMOR_DEC_SHIFT));
  const __m256i pack = _mm256_setr_epi8(VELMOR_LANE(VELMOR_DEC_PACK));
  const __m256i compact = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  std::size_t i = 0;
  std::size_t o = 0;
  // 32 characters give 24 bytes; the store writes 32.
  for (; i + 32 <= n && o + 32 <= room; i += 32, o += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i lo = _mm256_and_si256(v, nibble);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(lutLo, lo), _mm256_shuffle_epi8(lutHi, hi));
    if (!_mm256_testz_si256(bad, bad)) break;
    const __m256i shift = _mm256_shuffle_epi8(lutShift, _mm256_add_epi8(hi, _mm256_cmpeq_epi8(v, slash)));
    const __m256i sextets = _mm256_add_epi8(v, shift);
    const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), compact);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), bytes);
  }
  return i;
}

__attribute__((target("ssse3"))) std::size_t encodeSsse3(const std::uint8_t* in, std::size_t n, char* out) noexcept {
  const __m128i spread = _mm_setr_epi8(VELMOR_ENC_SPREAD);
  const __m128i offsets = _mm_setr_epi8(VELMOR_ENC_OFFSETS);
  std::size_t i = 0;
  // One 16-byte load, 12 bytes used.
  for (; i + 16 <= n; i += 12, out += 16) {
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    const __m128i t1 = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i t3 = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    const __m128i sextets = _mm_or_si128(t1, t3);
    __m128i index = _mm_subs_epu8(sextets, _mm_set1_epi8(51));
    const __m128i below26 = _mm_cmpgt_epi8(_mm_set1_epi8(26), sextets);
    index = _mm_or_si128(index, _mm_and_si128(below26, _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(sextets, _mm_shuffle_epi8(offsets, index));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
  }
  return i;
}

__attribute__((target("ssse3"))) std::size_t decodeSsse3(const unsigned char* in, std::size_t n, std::uint8_t* out,
                                                         std::size_t room) noexcept {
  const __m128i lutLo = _mm_setr_epi8(VELMOR_DEC_LO);
  const __m128i lutHi = _mm_setr_epi8(VELMOR_DEC_HI);
  const __m128i lutShift = _mm_setr_epi8(VELMOR_DEC_SHIFT);
  const __m128i pack = _mm_setr_epi8(VELMOR_DEC_PACK);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i slash = _mm_set1_epi8('/');
  std::size_t i = 0;
  std::size_t o = 0;
  // 16 characters give 12 bytes; the store writes 16.
  for (; i + 16 <= n && o + 16 <= room; i += 16, o += 12) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(v, 4), nibble);
    const __m128i lo = _mm_and_si128(v, nibble);
    const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(lutLo, lo), _mm_shuffle_epi8(lutHi, hi));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) break;
    const __m128i shift = _mm_shuffle_epi8(lutShift, _mm_add_epi8(hi, _mm_cmpeq_epi8(v, slash)));
    const __m128i sextets = _mm_add_epi8(v, shift);
    const __m128i pairs = _mm_maddubs_epi16(sextets, _mm_set1_epi32(0x01400140));
    const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_shuffle_epi8(words, pack));
  }
  return i;
}

#undef VELMOR_LANE
#undef VELMOR_ENC_SPREAD
#undef VELMOR_ENC_OFFSETS
#undef VELMOR_DEC_LO
#undef VELMOR_DEC_HI
#undef VELMOR_DEC_SHIFT
#undef VELMOR_DEC_PACK

#endif  // VELMOR_BASE64_X86

#if defined(VELMOR_BASE64_NEON)

// NEON's de-interleaving loads and stores do the byte shuffling: vld3 splits
// 48 bytes into the a, b, c of 16 groups, vst4 interleaves the four character
// registers again (and the reverse for decoding). The 64-entry table lookup
// maps sextets to characters directly; decoding looks characters up in the
// two 64-entry halves of the ASCII table, anything >= 0x80 being invalid.

std::size_t encodeNeon(const std::uint8_t* in, std::size_t n, char* out) noexcept {
  const auto* alphabet = reinterpret_cast<const std::uint8_t*>(kAlphabet);
  uint8x16x4_t table;
  table.val[0] = vld1q_u8(alphabet);
  table.val[1] = vld1q_u8(alphabet + 16);
  table.val[2] = vld1q_u8(alphabet + 32);
  table.val[3] = vld1q_u8(alphabet + 48);
  const uint8x16_t low6 = vdupq_n_u8(63);
  std::size_t i = 0;
  for (; i + 48 <= n; i += 48, out += 64) {
    const uint8x16x3_t b = vld3q_u8(in + i);
    uint8x16x4_t s;
    s.val[0] = vshrq_n_u8(b.val[0], 2);
    s.val[1] = vandq_u8(vorrq_u8(vshlq_n_u8(b.val[0], 4), vshrq_n_u8(b.val[1], 4)), low6);
    s.val[2] = vandq_u8(vorrq_u8(vshlq_n_u8(b.val[1], 2), vshrq_n_u8(b.val[2], 6)), low6);
    s.val[3] = vandq_u8(b.val[2], low6);
    uint8x16x4_t c;
    c.val[0] = vqtbl4q_u8(table, s.val[0]);
    c.val[1] = vqtbl4q_u8(table, s.val[1]);
    c.val[2] = vqtbl4q_u8(table, s.val[2]);
    c.val[3] = vqtbl4q_u8(table, s.val[3]);
    vst4q_u8(reinterpret_cast<std::uint8_t*>(out), c);
  }
  return i;
}

inline uint8x16x4_t loadTable64(const std::uint8_t* p) noexcept {
  uint8x16x4_t t;
  t.val[0] = vld1q_u8(p);
  t.val[1] = vld1q_u8(p + 16);
  t.val[2] = vld1q_u8(p + 32);
  t.val[3] = vld1q_u8(p + 48);
  return t;
}

std::size_t decodeNeon(const unsigned char* in, std::size_t n, std::uint8_t* out, std::size_t room) noexcept {
  const uint8x16x4_t lower = loadTable64(kValues.data());
  const uint8x16x4_t upper = loadTable64(kValues.data() + 64);
  const uint8x16_t k64 = vdupq_n_u8(64);
  const uint8x16_t highBit = vdupq_n_u8(0x80);
  std::size_t i = 0;
  std::size_t o = 0;
  for (; i + 64 <= n && o + 48 <= room; i += 64, o += 48) {
    const uint8x16x4_t c = vld4q_u8(in + i);
    uint8x16x4_t s;
    uint8x16_t bad = vdupq_n_u8(0);
    for (int k = 0; k < 4; ++k) {
      // Out-of-range indices give 0 (tbl) or keep the value (tbx), so each
      // character is looked up in exactly one half; >= 0x80 falls through
      // both and is caught by its high bit.
      s.val[k] = vqtbx4q_u8(vqtbl4q_u8(lower, c.val[k]), upper, vsubq_u8(c.val[k], k64));
      bad = vorrq_u8(bad, vorrq_u8(s.val[k], vandq_u8(c.val[k], highBit)));
    }
    if (vmaxvq_u8(bad) > 63) break;
    uint8x16x3_t b;
    b.val[0] = vorrq_u8(vshlq_n_u8(s.val[0], 2), vshrq_n_u8(s.val[1], 4));
    b.val[1] = vorrq_u8(vshlq_n_u8(s.val[1], 4), vshrq_n_u8(s.val[2], 2));
    b.val[2] = vorrq_u8(vshlq_n_u8(s.val[2], 6), s.val[3]);
    vst3q_u8(out + o, b);
  }
  return i;
}

#endif  // VELMOR_BASE64_NEON

struct Kernels {
  Base64Kernel id;
  std::size_t (*encode)(const std::uint8_t* in, std::size_t n, char* out) noexcept;
  std::size_t (*decode)(const unsigned char* in, std::size_t n, std::uint8_t* out, std::size_t room) noexcept;
};

constexpr Kernels kScalarKernels{Base64Kernel::kScalar, encodeScalar, decodeScalar};
#if defined(VELMOR_BASE64_X86)
constexpr Kernels kSsse3Kernels{Base64Kernel::kSsse3, encodeSsse3, decodeSsse3};
constexpr Kernels kAvx2Kernels{Base64Kernel::kAvx2, encodeAvx2, decodeAvx2};
#endif
#if defined(VELMOR_BASE64_NEON)
constexpr Kernels kNeonKernels{Base64Kernel::kNeon, encodeNeon, decodeNeon};
#endif

const Kernels* kernelsFor(Base64Kernel kernel) noexcept {
  switch (kernel) {
    case Base64Kernel::kScalar:
      return &kScalarKernels;
    case Base64Kernel::kSsse3:
#if defined(VELMOR_BASE64_X86)
      __builtin_cpu_init();
      return __builtin_cpu_supports("ssse3") ? &kSsse3Kernels : nullptr;
#else
      return nullptr;
#endif
    case Base64Kernel::kAvx2:
#if defined(VELMOR_BASE64_X86)
      // Also checks that the OS saves the AVX registers.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") ? &kAvx2Kernels : nullptr;
#else
      return nullptr;
#endif
    case Base64Kernel::kNeon:
#if defined(VELMOR_BASE64_NEON)
      return &kNeonKernels;
#else
      return nullptr;
#endif
  }
  return nullptr;
}

const Kernels* bestKernels() noexcept {
  for (Base64Kernel k : {Base64Kernel::kNeon, Base64Kernel::kAvx2, Base64Kernel::kSsse3}) {
    if (const Kernels* found = kernelsFor(k)) return found;
  }
  return &kScalarKernels;
}

// Chosen on first use. Every choice is valid and gives the same results, so
// a race between two first uses is harmless, and relaxed order suffices.
std::atomic<const Kernels*> gKernels{nullptr};

const Kernels& kernels() noexcept {
  const Kernels* k = gKernels.load(std::memory_order_relaxed);
  if (k == nullptr) {
    k = bestKernels();
    gKernels.store(k, std::memory_order_relaxed);
  }
  return *k;
}

// ---------------------------------------------------------------------------
// Careful scalar code.
// ---------------------------------------------------------------------------

void encodeTail(const std::uint8_t* in, std::size_t rest, char* out) noexcept {
  if (rest == 0) return;
  const std::uint32_t v = std::uint32_t{in[0]} << 16 | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0u);
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

enum class Step { kGroup, kEnd, kError };

inline bool isLineBreak(unsigned char c) noexcept { return c == '\r' || c == '\n'; }

// Decodes one group of four significant characters from text[pos] on
// (skipping CR/LF), or the final padded group, or finds the end of the text.
// On kError, `pos` is the offset of the offending character, or the text's
// length when the text ends inside a group or inside the padding.
Step decodeGroup(const unsigned char* text, std::size_t size, std::size_t& pos, std::uint8_t* out,
                 std::size_t& o) noexcept {
  std::uint32_t v = 0;
  int n = 0;
  while (n < 4) {
    if (pos == size) return n == 0 ? Step::kEnd : Step::kError;  // missing padding
    const unsigned char c = text[pos];
    if (isLineBreak(c)) {
      ++pos;
      continue;
    }
    const std::uint8_t s = kValues[c];
    if (s != kBad) {
      v = v << 6 | s;
      ++n;
      ++pos;
      continue;
    }
    // Padding is only allowed after two or three characters of a group.
    if (c != '=' || n < 2) return Step::kError;
    ++pos;
    if (n == 2) {
      while (pos < size && isLineBreak(text[pos])) ++pos;
      if (pos == size || text[pos] != '=') return Step::kError;
      ++pos;
    }
    // Only line breaks may follow the padding.
    while (pos < size && isLineBreak(text[pos])) ++pos;
    if (pos != size) return Step::kError;
    // The bits below the last whole byte are ignored, zero or not.
    if (n == 2) {
      out[o++] = static_cast<std::uint8_t>(v >> 4);
    } else {
      out[o++] = static_cast<std::uint8_t>(v >> 10);
      out[o++] = static_cast<std::uint8_t>(v >> 2);
    }
    return Step::kEnd;
  }
  put3(out + o, v);
  o += 3;
  return Step::kGroup;
}

// Decodes text[pos, ...) into out[o, room) until the text ends (kEnd), an
// error (kError, `pos` names the offset), or `pos` reaches `end` at a group
// boundary (kGroup). Kernels see text up to `end` only; the careful code
// completes a group across `end` and handles the end of the text. Writes stay
// below `room`, which must hold 3 bytes per group starting before `end`.
Step decodeRun(const Kernels& k, const unsigned char* p, std::size_t size, std::size_t end, std::size_t& pos,
               std::uint8_t* buf, std::size_t room, std::size_t& o) noexcept {
  for (;;) {
    // The careful code may have gone past `end` (a group across it).
    if (pos < end) {
      std::size_t used = k.decode(p + pos, end - pos, buf + o, room - o);
      pos += used;
      o += used / 4 * 3;
      if (k.id != Base64Kernel::kScalar) {
        // Whatever the vector kernel left (a short tail, or the block in
        // front of a line break) may still be mostly clean groups.
        used = decodeScalar(p + pos, end - pos, buf + o, room - o);
        pos += used;
        o += used / 4 * 3;
      }
    }
    if (pos >= end && end < size) return Step::kGroup;
    const Step step = decodeGroup(p, size, pos, buf, o);
    if (step != Step::kGroup) return step;
  }
}

// Characters decoded per slice by Base64Decode.
constexpr std::size_t kSlice = 16384;

Error errorAt(std::size_t pos) { return Error::New("illegal base64 data at input byte " + std::to_string(pos)); }

}  // namespace

std::vector<Base64Kernel> base64Kernels() {
  std::vector<Base64Kernel> out;
  for (Base64Kernel k : {Base64Kernel::kScalar, Base64Kernel::kSsse3, Base64Kernel::kAvx2, Base64Kernel::kNeon}) {
    if (kernelsFor(k) != nullptr) out.push_back(k);
  }
  return out;
}

Base64Kernel activeBase64Kernel() noexcept { return kernels().id; }

Base64Kernel bestBase64Kernel() noexcept { return bestKernels()->id; }

std::string_view jsonScanKernelName() noexcept { return json::kScanKernelName; }

bool setBase64Kernel(Base64Kernel kernel) noexcept {
  const Kernels* k = kernelsFor(kernel);
  if (k == nullptr) return false;
  gKernels.store(k, std::memory_order_relaxed);
  return true;
}

std::string_view base64KernelName(Base64Kernel kernel) noexcept {
  switch (kernel) {
    case Base64Kernel::kScalar:
      return "scalar";
    case Base64Kernel::kSsse3:
      return "ssse3";
    case Base64Kernel::kAvx2:
      return "avx2";
    case Base64Kernel::kNeon:
      return "neon";
  }
  return "unknown";
}

void Base64EncodeInto(std::span<const std::uint8_t> in, char* out) noexcept {
  const Kernels& k = kernels();
  std::size_t done = k.encode(in.data(), in.size(), out);
  if (k.id != Base64Kernel::kScalar) {
    done += encodeScalar(in.data() + done, in.size() - done, out + done / 3 * 4);
  }
  encodeTail(in.data() + done, in.size() - done, out + done / 3 * 4);
}

void Base64Append(std::span<const std::uint8_t> in, std::string& out) {
  const std::size_t old = out.size();
  const std::size_t size = old + Base64EncodedSize(in.size());
  // Plain resize: g++ 12's resize_and_overwrite hands the callback the
  // capacity rather than the requested size, which would keep stray bytes.
  out.resize(size);
  Base64EncodeInto(in, out.data() + old);
}

std::string Base64Encode(std::span<const std::uint8_t> in) {
  std::string out;
  Base64Append(in, out);
  return out;
}

std::expected<Bytes, Error> Base64Decode(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const std::size_t maxSize = Base64DecodedMaxSize(size);
  // The result grows slice by slice within one allocation, so each slice is
  // zero-filled (by resize) and decoded while it is in cache, instead of a
  // separate pass over the whole output first.
  Bytes out;
  out.reserve(maxSize);
  platform::AdviseHugePages(out.data(), maxSize);
  const Kernels& k = kernels();
  std::size_t pos = 0;
  std::size_t o = 0;
  for (;;) {
    const std::size_t end = size - pos > kSlice ? pos + kSlice : size;
    // Groups that start before `end`: at most one per 4 characters, plus one
    // that runs past `end` over line breaks.
    const std::size_t want = std::min(maxSize, o + ((end - pos) / 4 + 1) * 3);
    if (want > out.size()) out.resize(want);
    const Step step = decodeRun(k, p, size, end, pos, out.data(), out.size(), o);
    if (step == Step::kError) return std::unexpected(errorAt(pos));
    if (step == Step::kEnd) break;
  }
  out.resize(o);
  return out;
}

std::expected<std::size_t, Error> Base64DecodeInto(std::string_view text, std::uint8_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t pos = 0;
  std::size_t o = 0;
  const Step step = decodeRun(kernels(), p, size, size, pos, out, Base64DecodedMaxSize(size), o);
  if (step == Step::kError) return std::unexpected(errorAt(pos));
  return o;
}

}  // namespace velmor::ipc
