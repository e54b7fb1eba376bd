// xzCompressWatched against xzCompress, byte for byte at every capacity, and
// its streams against the xz tool; its counters and its stop flag.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "xz_test_support.h"

using xztest::Bytes;

namespace {

constexpr size_t kPiece = size_t{1} << 16;

struct NamedInput {
  std::string name;
  Bytes bytes;
};

// Prose-like bytes from a small vocabulary.
Bytes wordSalad(size_t n, uint64_t seed) {
  static const char *const kWords[] = {"the",  "block", "sort",   "estimate",
                                       "of",   "and",   "suffix", "stream",
                                       "bits", "a",     "order",  "walk"};
  std::mt19937_64 gen(seed);
  Bytes out;
  while (out.size() < n) {
    const std::string word = kWords[gen() % std::size(kWords)];
    out.insert(out.end(), word.begin(), word.end());
    out.push_back(gen() % 9 == 0 ? '.' : ' ');
  }
  out.resize(n);
  return out;
}

std::vector<NamedInput> inputs() {
  std::vector<NamedInput> all = {
      {"empty", {}},
      {"TOTO TOTO", xztest::bytesOf("TOTO TOTO")},
      {"source text", xztest::readFile(XZ_TEST_TEXT)},
      {"word salad 600k", wordSalad(600000, 3)},
      {"barely compressible 300k", xztest::randomBytesOver(300000, 236, 4)},
  };
  // Around the piece boundaries.
  for (const size_t n :
       {kPiece - 1, kPiece, kPiece + 1, 2 * kPiece, 3 * kPiece + 7}) {
    all.push_back({"random " + std::to_string(n), xztest::randomBytes(n, n)});
  }
  return all;
}

} // namespace

// For every input and a table of capacities (none, a byte, cuts inside and
// at the end of the stream, the bound), the watched call gives xzCompress's
// result, length and bytes: the whole stream when it fits, else as much of
// its start as fits (xzCompress's own tests hold it to that).
TEST(XzCompressWatched, SameResultAsXzCompressAtEveryCapacity) {
  for (const auto &input : inputs()) {
    SCOPED_TRACE(input.name);
    const size_t bound = xzCompressBound(input.bytes.size());
    const auto whole = xztest::compress(input.bytes, bound);
    ASSERT_EQ(whole.status, COMPRESSOR_OK);
    const size_t size = whole.output.size();
    for (const size_t capacity : {size_t{0}, size_t{1}, size_t{12}, size / 3,
                                  size / 2, size - 1, size, size + 1, bound}) {
      SCOPED_TRACE(capacity);
      const bool fits = capacity >= size;
      const xztest::Result expected{
          fits ? COMPRESSOR_OK : COMPRESSOR_DST_TOO_SMALL,
          Bytes(whole.output.begin(),
                whole.output.begin() +
                    static_cast<ptrdiff_t>(std::min(capacity, size)))};
      xz_progress progress{};
      const auto got =
          xztest::compressWatched(input.bytes, capacity, &progress);
      EXPECT_EQ(got.status, expected.status);
      EXPECT_EQ(got.output, expected.output);
      size_t done = 1;
      size_t total = 0;
      xzProgressRead(&progress, &done, &total);
      EXPECT_EQ(total, input.bytes.size());
      if (got.status == COMPRESSOR_OK) {
        EXPECT_EQ(done, total);
      }
    }
    const auto unwatched = xztest::compressWatched(input.bytes, bound, nullptr);
    EXPECT_EQ(unwatched.status, COMPRESSOR_OK);
    EXPECT_EQ(unwatched.output, whole.output);
  }
}

// The tool writes the same stream and reads it back.
TEST(XzCompressWatched, TheXzToolWritesAndDecodesTheSameStream) {
  for (const auto &input : inputs()) {
    SCOPED_TRACE(input.name);
    xz_progress progress{};
    const auto got = xztest::compressWatched(
        input.bytes, xzCompressBound(input.bytes.size()), &progress);
    ASSERT_EQ(got.status, COMPRESSOR_OK);
    EXPECT_EQ(xztest::xzTool(input.bytes), got.output);
    EXPECT_EQ(xztest::xzToolDecode(got.output), input.bytes);
  }
}

TEST(XzCompressWatched, NullSourceIsRefusedAsByXzCompress) {
  uint8_t out[64];
  size_t length = sizeof out;
  xz_progress progress{};
  EXPECT_EQ(xzCompressWatched(9, nullptr, 9, out, &length, &progress),
            COMPRESSOR_LIBRARY_ERROR);
  EXPECT_EQ(length, 0u);
  length = sizeof out;
  EXPECT_EQ(xzCompressWatched(9, nullptr, 0, out, &length, &progress),
            COMPRESSOR_OK);
  EXPECT_EQ(length, 32u);
}

TEST(XzCompressWatched, StopsWhenAsked) {
  // Seconds of work at the strongest preset, unless the call stops.
  const Bytes input = wordSalad(size_t{8} << 20, 5);
  const size_t capacity = xzCompressBound(input.size());

  xz_progress early{};
  xzProgressStop(&early);
  auto got = xztest::compressWatched(input, capacity, &early);
  EXPECT_EQ(got.status, COMPRESSOR_STOPPED);
  EXPECT_TRUE(got.output.empty());
  size_t done = 1;
  size_t total = 0;
  xzProgressRead(&early, &done, &total);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(total, input.size());

  // Stopped as soon as the first piece is counted: the watcher sees it long
  // before the other 127 pieces are coded.
  xz_progress progress{};
  bool ordered = true;
  std::thread watcher([&] {
    size_t seen = 0;
    size_t all = 0;
    while (seen == 0) {
      xzProgressRead(&progress, &seen, &all);
      ordered = ordered && seen <= all;
      std::this_thread::yield();
    }
    xzProgressStop(&progress);
  });
  got = xztest::compressWatched(input, capacity, &progress);
  watcher.join();
  EXPECT_EQ(got.status, COMPRESSOR_STOPPED);
  EXPECT_TRUE(got.output.empty());
  EXPECT_TRUE(ordered);
  xzProgressRead(&progress, &done, &total);
  EXPECT_LT(done, total);
  EXPECT_EQ(done % kPiece, 0u);
}
