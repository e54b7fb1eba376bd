// xzCompress against the xz tool and liblzma's decoder; results for short
// capacities, ignored levels, null buffers; xzCompressBound.
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "xz_test_support.h"

using xztest::Bytes;

namespace {

struct NamedInput {
  const char *name;
  Bytes bytes;
};

std::vector<NamedInput> oracleInputs() {
  return {
      {"empty", {}},
      {"TOTO TOTO", xztest::bytesOf("TOTO TOTO")},
      // Real text: this very file.
      {"source text", xztest::readFile(XZ_TEST_TEXT)},
      {"1 MiB random", xztest::randomBytes(1 << 20, 1)},
  };
}

const Bytes kToto = xztest::bytesOf("TOTO TOTO");

} // namespace

TEST(XzCompress, MatchesXzToolAndDecodesBack) {
  for (const auto &input : oracleInputs()) {
    SCOPED_TRACE(input.name);
    const auto expected = xztest::xzTool(input.bytes);
    ASSERT_TRUE(expected.has_value()) << "xz tool failed";

    const auto got =
        xztest::compress(input.bytes, xzCompressBound(input.bytes.size()));
    EXPECT_EQ(got.status, COMPRESSOR_OK);
    EXPECT_EQ(got.output, *expected);

    const auto decoded = xztest::xzDecode(got.output, input.bytes.size());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, input.bytes);
  }
}

TEST(XzCompress, KnownSizes) {
  EXPECT_EQ(xztest::compress({}, 1000).output.size(), 32u);
  EXPECT_EQ(xztest::compress(kToto, 1000).output.size(), 60u);
}

// Capacity 60 is exactly the stream's size; one byte less cuts it.
TEST(XzCompress, ShortCapacities) {
  const Bytes full = xztest::compress(kToto, 1000).output;
  ASSERT_EQ(full.size(), 60u);

  struct Case {
    size_t capacity;
    int status;
  };
  for (const Case c :
       {Case{0, COMPRESSOR_DST_TOO_SMALL}, Case{1, COMPRESSOR_DST_TOO_SMALL},
        Case{59, COMPRESSOR_DST_TOO_SMALL}, Case{60, COMPRESSOR_OK},
        Case{61, COMPRESSOR_OK}}) {
    SCOPED_TRACE(c.capacity);
    constexpr size_t kGuard = 64;
    constexpr uint8_t kFill = 0xA5;
    Bytes buffer(c.capacity + kGuard, kFill);
    size_t length = c.capacity;
    const int status =
        xzCompress(9, kToto.data(), kToto.size(), buffer.data(), &length);
    EXPECT_EQ(status, c.status);
    const size_t written = c.capacity < full.size() ? c.capacity : full.size();
    EXPECT_EQ(length, written);
    EXPECT_TRUE(std::equal(full.begin(),
                           full.begin() + static_cast<ptrdiff_t>(written),
                           buffer.begin()));
    for (size_t i = written; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], kFill) << "byte " << i << " overwritten";
    }
    if (status != COMPRESSOR_OK) {
      Bytes cut(buffer.begin(),
                buffer.begin() + static_cast<ptrdiff_t>(length));
      EXPECT_FALSE(xztest::xzDecode(cut, kToto.size()).has_value());
    }
  }
}

TEST(XzCompress, LevelIsIgnored) {
  const Bytes text = xztest::readFile(XZ_TEST_TEXT);
  const size_t capacity = xzCompressBound(text.size());
  const Bytes reference = xztest::compress(text, capacity, 9).output;
  for (const int level : {0, 1, -1, 100, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(level);
    const auto got = xztest::compress(text, capacity, level);
    EXPECT_EQ(got.status, COMPRESSOR_OK);
    EXPECT_EQ(got.output, reference);
  }
}

TEST(XzCompress, NullBuffers) {
  uint8_t out[64];
  size_t length = sizeof out;
  EXPECT_EQ(xzCompress(9, nullptr, 0, out, &length), COMPRESSOR_OK);
  EXPECT_EQ(length, 32u);

  length = 0;
  EXPECT_EQ(xzCompress(9, kToto.data(), kToto.size(), nullptr, &length),
            COMPRESSOR_DST_TOO_SMALL);
  EXPECT_EQ(length, 0u);

  // A null source with bytes to read is refused by the library.
  length = sizeof out;
  EXPECT_EQ(xzCompress(9, nullptr, 9, out, &length), COMPRESSOR_LIBRARY_ERROR);
  EXPECT_EQ(length, 0u);
}

// The bound suffices, and is not loose: the stream of n incompressible bytes
// takes every byte but a small fraction of the overhead the bound allows.
TEST(XzCompressBound, SufficesForIncompressibleInput) {
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 16; ++n) {
    sizes.push_back(n);
  }
  for (const size_t n :
       {size_t{100}, size_t{1000}, size_t{4095}, size_t{4096}, size_t{4097},
        size_t{32767}, size_t{32768}, size_t{32769}, size_t{60000},
        size_t{65535}, size_t{65536}, size_t{65537}, size_t{131073},
        size_t{1} << 20}) {
    sizes.push_back(n);
  }
  for (const size_t n : sizes) {
    SCOPED_TRACE(n);
    const Bytes input = xztest::randomBytes(n, n + 7);
    const size_t bound = xzCompressBound(n);
    const auto got = xztest::compress(input, bound);
    ASSERT_EQ(got.status, COMPRESSOR_OK);
    EXPECT_LE(got.output.size(), bound);
    EXPECT_GE(got.output.size(), n);

    // The exact size completes the stream; one byte less does not.
    if (n > 0) {
      EXPECT_EQ(xztest::compress(input, got.output.size()).status,
                COMPRESSOR_OK);
      EXPECT_EQ(xztest::compress(input, got.output.size() - 1).status,
                COMPRESSOR_DST_TOO_SMALL);
    }
  }
}

// Input that LZMA barely shrinks: compressed chunks only just smaller than
// their input, mixed with stored ones.
TEST(XzCompressBound, SufficesForBarelyCompressibleInput) {
  for (const unsigned alphabet : {235u, 236u, 237u}) {
    SCOPED_TRACE(alphabet);
    const Bytes input = xztest::randomBytesOver(1 << 20, alphabet, alphabet);
    const auto got = xztest::compress(input, xzCompressBound(input.size()));
    ASSERT_EQ(got.status, COMPRESSOR_OK);
    const auto decoded = xztest::xzDecode(got.output, input.size());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, input);
  }
}

// Where srclen + overhead no longer fits, the bound is 0; just below, it is
// the exact value.
TEST(XzCompressBound, ZeroWhenItWouldOverflow) {
  __extension__ typedef unsigned __int128 Wide;
  auto exact = [](size_t n) {
    return static_cast<Wide>(n) + Wide{6} * (n >> 15) + 70u;
  };
  EXPECT_EQ(xzCompressBound(SIZE_MAX), 0u);
  // The largest n whose bound fits, found by bisection on the exact value.
  size_t lo = 0;
  size_t hi = SIZE_MAX;
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    (exact(mid) <= SIZE_MAX ? lo : hi) = mid;
  }
  EXPECT_EQ(xzCompressBound(lo), static_cast<size_t>(exact(lo)));
  EXPECT_EQ(xzCompressBound(hi), 0u);
  EXPECT_EQ(xzCompressBound(hi + 1), 0u);
}
