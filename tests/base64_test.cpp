#include "wire/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "wire/base64_kernels.hpp"

namespace velmor::ipc {

// Found by argument-dependent lookup, so it must live beside the enum.
void PrintTo(Base64Kernel kernel, std::ostream* os) { *os << base64KernelName(kernel); }

namespace {

// Bit-at-a-time encoder, deliberately unlike the library's table and vector
// code, as the reference the fast paths are held against.
std::string ReferenceEncode(const Bytes& in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (std::uint8_t b : in) {
    acc = (acc << 8 | b) & 0xFFFFu;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

Bytes RandomBytes(std::size_t size, std::mt19937& rng) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Error offset of a failed decode, or nullopt when it succeeded. Both
// decoding calls must agree.
std::optional<std::size_t> ErrorOffset(std::string_view text) {
  auto r = Base64Decode(text);
  Bytes buf(Base64DecodedMaxSize(text.size()));
  auto into = Base64DecodeInto(text, buf.data());
  EXPECT_EQ(r.has_value(), into.has_value()) << text;
  if (r) return std::nullopt;
  const std::string& msg = r.error().message();
  if (!into) {
    EXPECT_EQ(into.error().message(), msg);
  }
  constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
  EXPECT_EQ(msg.substr(0, kPrefix.size()), kPrefix) << msg;
  return std::stoul(msg.substr(kPrefix.size()));
}

// Every test runs once per kernel this machine supports (scalar tables,
// SSSE3/AVX2 or NEON), each with the same careful path around it.
class Base64Test : public ::testing::TestWithParam<Base64Kernel> {
 protected:
  void SetUp() override {
    previous_ = activeBase64Kernel();
    ASSERT_TRUE(setBase64Kernel(GetParam()));
  }
  void TearDown() override { EXPECT_TRUE(setBase64Kernel(previous_)); }

 private:
  Base64Kernel previous_ = Base64Kernel::kScalar;
};

TEST_P(Base64Test, EncodesKnownVectorsAndAppends) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(B(plain)), encoded);
  }
  std::string s = "x:";
  Base64Append(B("foob"), s);
  EXPECT_EQ(s, "x:Zm9vYg==");
}

TEST_P(Base64Test, DecodesValidText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"\r\n", ""},
      {"\n\n\r", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"Zm9vYmFy", "foobar"},
      {"//79", "\xff\xfe\xfd"},
      {"+/+/", "\xfb\xff\xbf"},
      // Leftover bits of the last group are ignored.
      {"QR==", "A"},
      {"QUJ=", "AB"},
      // CR and LF are skipped anywhere, inside the padding too.
      {"QQ=\n=", "A"},
      {"\r\nQ\rQ\n=\r=\r\n", "A"},
      {"Zm9v\r\nYmFy\r\n", "foobar"},
  };
  for (const auto& [text, plain] : cases) {
    auto r = Base64Decode(text);
    ASSERT_TRUE(r.has_value()) << "\"" << text << "\": " << r.error().message();
    EXPECT_EQ(*r, B(plain)) << text;
  }
}

TEST_P(Base64Test, RejectsBadTextNamingTheOffset) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"QQ", 2},          // missing padding
      {"QUJ", 3},         //
      {"Q", 1},           //
      {"QQ\r\n", 4},      // CR/LF count toward the offset
      {"QQ=", 3},         // half the padding
      {"QQ=A", 3},        //
      {"Q===", 1},        // padding after one character
      {"=", 0},           //
      {"====", 0},        //
      {"QUJD=", 4},       // padding opening a group
      {"QUJD====", 4},    //
      {"QQ==QQ==", 4},    // text after the padding
      {"QUI=QQ==", 4},    //
      {"QQ===", 4},       //
      {"QQ==\n=", 5},     //
      {"QQ== ", 4},       // whitespace other than CR/LF is not skipped
      {" QQ==", 0},       //
      {"QQ\t==", 2},      //
      {"QU\r\nJ*", 5},    //
      {"QUJD-", 4},       // URL-safe alphabet is not accepted
      {"QUJD_", 4},       //
      {"\xc3\xa9QQ", 0},  // non-ASCII
      {"QQ\0=="sv, 2},    // embedded NUL
  };
  for (const auto& [text, offset] : cases) {
    EXPECT_EQ(ErrorOffset(text), offset) << "\"" << text << "\"";
  }
}

TEST_P(Base64Test, RoundTripsEveryShortLengthAndAllByteValues) {
  std::mt19937 rng(1);
  for (std::size_t size = 0; size <= 200; ++size) {
    // Exactly sized heap buffers, so the sanitizer sees any read or write
    // past either end.
    const Bytes data = RandomBytes(size, rng);
    const std::string expected = ReferenceEncode(data);
    std::vector<char> buf(Base64EncodedSize(size) + 1, '#');
    Base64EncodeInto(data, buf.data());
    EXPECT_EQ(std::string_view(buf.data(), buf.size() - 1), expected) << size;
    EXPECT_EQ(buf.back(), '#') << "wrote past the end, size " << size;

    const std::vector<char> text(expected.begin(), expected.end());
    auto r = Base64Decode(std::string_view(text.data(), text.size()));
    ASSERT_TRUE(r.has_value()) << size << ": " << r.error().message();
    EXPECT_EQ(*r, data) << size;

    Bytes into(Base64DecodedMaxSize(text.size()));
    auto n = Base64DecodeInto(std::string_view(text.data(), text.size()), into.data());
    ASSERT_TRUE(n.has_value()) << size;
    ASSERT_EQ(*n, size);
    into.resize(*n);
    EXPECT_EQ(into, data) << size;
  }
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  for (int shift = 0; shift < 3; ++shift) {
    Bytes rotated(all.begin() + shift, all.end());
    rotated.insert(rotated.end(), all.begin(), all.begin() + shift);
    const std::string text = Base64Encode(rotated);
    EXPECT_EQ(text, ReferenceEncode(rotated));
    EXPECT_EQ(Base64Decode(text), rotated);
  }
}

TEST_P(Base64Test, RoundTripsLargeRandomDataWithAndWithoutLineBreaks) {
  std::mt19937 rng(2);
  for (std::size_t size : {1000u, 4095u, 65537u, 1u << 20}) {
    const Bytes data = RandomBytes(size, rng);
    const std::string text = Base64Encode(data);
    ASSERT_EQ(text, ReferenceEncode(data)) << size;
    EXPECT_EQ(Base64Decode(text), data) << size;

    // Line breaks at random places, clustered and in MIME-like lines.
    std::string broken;
    for (std::size_t i = 0; i < text.size(); ++i) {
      broken += text[i];
      if (rng() % 97 == 0) broken += "\r\n";
      if (i % 76 == 75) broken += '\n';
      if (rng() % 1009 == 0) broken += "\n\n\n\r\r";
    }
    EXPECT_EQ(Base64Decode(broken), data) << size;

    // A line break after every character: every group is decoded by the
    // careful code, across every internal block and slice boundary.
    std::string spaced;
    for (char c : text) spaced.append({c, '\n'});
    EXPECT_EQ(Base64Decode(spaced), data) << size;
  }
}

// Corrupting each position of a long text in turn must be reported at that
// position, whichever path (vector blocks, table blocks, careful tail) the
// position falls into.
TEST_P(Base64Test, FindsAnErrorAtEveryPositionOfALongText) {
  std::mt19937 rng(3);
  const std::string text = Base64Encode(RandomBytes(600, rng));  // 800 characters, no padding
  const char bad[] = {'*', ' ', '\t', '\0', '\x80', '\xff', '-', '_', ',', '.', ':', '@', '[', '`', '{', '\x7f'};
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string t = text;
    for (char c : bad) {
      t[i] = c;
      ASSERT_EQ(ErrorOffset(t), i) << "char " << int(static_cast<unsigned char>(c)) << " at " << i;
    }
    // '=' is a premature end of data: wrong where it stands in the first half
    // of a group, else the character after it is out of place.
    t[i] = '=';
    const std::size_t within = i % 4;
    if (within < 2) {
      ASSERT_EQ(ErrorOffset(t), i) << i;
    } else if (i + 1 < t.size()) {
      ASSERT_EQ(ErrorOffset(t), i + 1) << i;
    }
  }
  // The last group, padded by one '=', is valid and keeps all other bytes.
  std::string t = text;
  t.back() = '=';
  EXPECT_TRUE(Base64Decode(t).has_value());
}

TEST_P(Base64Test, CountsLineBreaksInTheOffset) {
  std::mt19937 rng(4);
  const std::string text = Base64Encode(RandomBytes(300, rng));
  std::string broken;
  for (std::size_t i = 0; i < text.size(); ++i) {
    broken += text[i];
    if (i % 64 == 63) broken += "\r\n";
  }
  for (std::size_t i = 0; i < broken.size(); ++i) {
    if (broken[i] == '\r' || broken[i] == '\n') continue;
    std::string t = broken;
    t[i] = '!';
    ASSERT_EQ(ErrorOffset(t), i) << i;
  }
}

// The vector kernel this machine runs, found here independently of the
// library's own selection: NEON on aarch64, else the widest x86 one the
// processor supports, else the scalar code.
std::string_view thisMachinesKernel() {
#if defined(__aarch64__)
  return "neon";
#elif defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? "avx2" : __builtin_cpu_supports("ssse3") ? "ssse3" : "scalar";
#else
  return "scalar";
#endif
}

// The fastest kernel for this machine is the one the codec picks, so a build
// that lost its vector code (a missing target check, a wrong #if) fails here
// rather than passing on the scalar tables alone.
TEST(Base64KernelTest, PicksTheVectorKernelOfThisArchitecture) {
  const std::vector<Base64Kernel> kernels = base64Kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.front(), Base64Kernel::kScalar);
  EXPECT_EQ(base64KernelName(bestBase64Kernel()), thisMachinesKernel());
#if defined(__aarch64__)
  EXPECT_NE(std::find(kernels.begin(), kernels.end(), Base64Kernel::kNeon), kernels.end());
#elif defined(__x86_64__)
  EXPECT_EQ(std::find(kernels.begin(), kernels.end(), Base64Kernel::kNeon), kernels.end());
#endif
}

// What the codec runs until told otherwise is that kernel too: the choice
// made on first use is the machine's vector kernel, not the scalar code (and
// the kernel tests above, which each pick one, leave it so).
TEST(Base64KernelTest, RunsThatKernelUntilToldOtherwise) {
  EXPECT_EQ(base64KernelName(activeBase64Kernel()), thisMachinesKernel());
}

TEST(WireKernelTest, JsonScannerIsTheVectorOneOfThisArchitecture) {
#if defined(VELMOR_JSON_PORTABLE_SCAN)
  EXPECT_EQ(jsonScanKernelName(), "portable");  // asked for by the build
#elif defined(__aarch64__)
  EXPECT_EQ(jsonScanKernelName(), "neon");
#elif defined(__x86_64__)
  EXPECT_EQ(jsonScanKernelName(), "sse2");
#else
  EXPECT_EQ(jsonScanKernelName(), "portable");
#endif
}

INSTANTIATE_TEST_SUITE_P(Kernels, Base64Test, ::testing::ValuesIn(base64Kernels()),
                         [](const ::testing::TestParamInfo<Base64Kernel>& info) {
                           return std::string(base64KernelName(info.param));
                         });

}  // namespace
}  // namespace velmor::ipc
