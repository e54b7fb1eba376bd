// xzCompressBound on large incompressible inputs, where a bound that counts
// full 64 KiB chunks falls short (24 MiB of random bytes end exactly at
// lzma_stream_buffer_bound). Each case takes tens of seconds.
#include <gtest/gtest.h>

#include "xz_test_support.h"

using xztest::Bytes;

namespace {

void expectBoundSuffices(const Bytes &input) {
  const size_t bound = xzCompressBound(input.size());
  const auto got = xztest::compress(input, bound);
  ASSERT_EQ(got.status, COMPRESSOR_OK);
  EXPECT_LE(got.output.size(), bound);
  const auto decoded = xztest::xzDecode(got.output, input.size());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, input);
}

} // namespace

TEST(XzCompressBoundLarge, Random24MiB) {
  const Bytes input = xztest::randomBytes(size_t{24} << 20, 24);
  ASSERT_GT(xzCompressBound(input.size()),
            lzma_stream_buffer_bound(input.size()));
  expectBoundSuffices(input);
}

TEST(XzCompressBoundLarge, Random64MiB) {
  expectBoundSuffices(xztest::randomBytes(size_t{64} << 20, 64));
}

TEST(XzCompressBoundLarge, BarelyCompressible16MiB) {
  expectBoundSuffices(xztest::randomBytesOver(size_t{16} << 20, 236, 16));
}
