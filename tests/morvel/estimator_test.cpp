// Tests of morvelCompress through its public entry: the contract of the
// in/out length and of dst, refusals, threads and inputs large enough to
// leave the range of 32-bit counts and of a 32-bit estimate.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

#include "morvel.h"
#include "zero_mapping.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Fast deterministic bytes (xorshift64*), for the large inputs.
void fillRandom(unsigned char *out, size_t size, uint64_t seed) {
  uint64_t x = seed | 1;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const uint64_t word = x * 0x2545F4914F6CDD1DULL;
    std::memcpy(out + i, &word, 8);
  }
  for (; i < size; ++i) {
    out[i] = static_cast<unsigned char>(i * 131);
  }
}

// Prose-like bytes: words of a small vocabulary with spaces and stops.
Bytes wordSalad(size_t size, uint32_t seed) {
  static const char *const words[] = {
      "the",   "of",    "and",   "estimate", "block",  "sort",  "a",
      "to",    "in",    "is",    "that",     "rank",   "state", "count",
      "front", "list",  "walk",  "suffix",   "bytes",  "model", "for",
      "with",  "every", "order", "before",   "length", "run",   "bits"};
  std::mt19937 random(seed);
  Bytes out;
  out.reserve(size + 16);
  while (out.size() < size) {
    const char *w = words[random() % std::size(words)];
    out.insert(out.end(), w, w + std::strlen(w));
    out.push_back(random() % 11 == 0 ? '.' : ' ');
  }
  out.resize(size);
  return out;
}

size_t estimateOf(const Bytes &input) {
  size_t length = 0;
  EXPECT_EQ(morvelCompress(0, input.data(), input.size(), nullptr, &length),
            COMPRESSOR_OK);
  return length;
}

TEST(MorvelCompress, EmptyInputIsZeroBits) {
  size_t length = 12345;
  EXPECT_EQ(morvelCompress(0, nullptr, 0, nullptr, &length), COMPRESSOR_OK);
  EXPECT_EQ(length, 0U);
  const unsigned char byte = 'x';
  length = 12345;
  EXPECT_EQ(morvelCompress(0, &byte, 0, nullptr, &length), COMPRESSOR_OK);
  EXPECT_EQ(length, 0U);
}

// The level, the capacity in *dstlen and dst itself play no part: dst is
// never written, whatever capacity it claims.
TEST(MorvelCompress, IgnoresLevelCapacityAndDst) {
  const Bytes input = wordSalad(5000, 3);
  const size_t expected = estimateOf(input);
  ASSERT_GT(expected, 0U);
  for (const int level : {-1, 0, 9, INT_MAX}) {
    for (const size_t capacity : {size_t{0}, size_t{1}, size_t{64}, SIZE_MAX}) {
      Bytes dst(64, 0xA5);
      size_t length = capacity;
      EXPECT_EQ(morvelCompress(level, input.data(), input.size(), dst.data(),
                               &length),
                COMPRESSOR_OK);
      EXPECT_EQ(length, expected);
      EXPECT_EQ(dst, Bytes(64, 0xA5));
    }
  }
}

// Estimates do not depend on what ran before: the same input gives the same
// estimate before and after other inputs.
TEST(MorvelCompress, IndependentOfEarlierEstimates) {
  const Bytes a = wordSalad(20000, 1);
  const Bytes b = wordSalad(300, 2);
  const size_t first = estimateOf(a);
  estimateOf(b);
  estimateOf(Bytes(100000, 'z'));
  EXPECT_EQ(estimateOf(a), first);
  EXPECT_EQ(estimateOf(b), estimateOf(b));
}

// A length whose n + 1 does not fit an int is refused before anything is
// read or allocated, and the length is set to 0, not left at the capacity.
// The mapping is read-only and never touched, so it costs no memory.
TEST(MorvelCompress, RefusesTooLongInput) {
  const ZeroMapping input(size_t{1} << 31);
  const size_t mapped = input.size();
  const void *src = input.data();
  ASSERT_NE(src, nullptr);
  for (const size_t length :
       {MORVEL_MAX_INPUT + 1, size_t{INT_MAX}, mapped, SIZE_MAX}) {
    size_t out = 777;
    unsigned char dst[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(morvelCompress(0, src, length, dst, &out),
              COMPRESSOR_INPUT_TOO_LARGE)
        << length;
    EXPECT_EQ(out, 0U);
    EXPECT_EQ(dst[0], 1);
  }
}

// Different buffers estimated at once on several threads give the numbers
// one thread gives.
TEST(MorvelCompressThreads, ConcurrentEstimatesMatchSerial) {
  constexpr int kThreads = 4;
  std::vector<Bytes> inputs;
  inputs.reserve(kThreads + 1);
  for (int t = 0; t < kThreads; ++t) {
    inputs.push_back(wordSalad(20000 + 7000 * static_cast<size_t>(t),
                               static_cast<uint32_t>(t)));
  }
  Bytes random(30000);
  fillRandom(random.data(), random.size(), 99);
  inputs.push_back(random);
  std::vector<size_t> serial;
  serial.reserve(inputs.size());
  for (const auto &input : inputs) {
    serial.push_back(estimateOf(input));
  }
  std::vector<std::vector<size_t>> results(inputs.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < inputs.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        size_t length = 0;
        const int status = morvelCompress(0, inputs[t].data(), inputs[t].size(),
                                          nullptr, &length);
        results[t].push_back(status == COMPRESSOR_OK ? length : 0);
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  for (size_t t = 0; t < inputs.size(); ++t) {
    EXPECT_EQ(results[t], std::vector<size_t>(3, serial[t])) << "buffer " << t;
  }
}

// morvelCompressThreads stores the estimate morvelCompress stores, at every
// thread count (0: one per processor), on inputs below the crossover, where
// one thread does all, and above it, where every thread gets work (the walk
// on a team included), on the shapes that stress the model.
TEST(MorvelCompressThreads, EstimatesEqualOneThread) {
  Bytes random(400000);
  fillRandom(random.data(), random.size(), 5);
  Bytes alternating(300000);
  for (size_t i = 0; i < alternating.size(); ++i) {
    alternating[i] = i % 2 == 0 ? 'a' : 'b';
  }
  // Two symbols at random: nearly every position coded at rank 0 or 1, so
  // the counts grow fastest.
  Bytes twoSymbols(1 << 20);
  fillRandom(twoSymbols.data(), twoSymbols.size(), 11);
  for (auto &x : twoSymbols) {
    x = static_cast<unsigned char>('a' + (x & 1));
  }
  // Long runs of a few bytes between random ones.
  Bytes runs(400000);
  fillRandom(runs.data(), runs.size(), 17);
  for (size_t i = 0; i < runs.size();) {
    const size_t next = i + 1 + size_t{runs[i]} * 11U;
    const size_t end = std::min(runs.size(), next);
    std::fill(runs.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              runs.begin() + static_cast<std::ptrdiff_t>(end), runs[i] & 3U);
    i = next;
  }
  const std::vector<Bytes> inputs = {
      Bytes{'a'},           Bytes{'a', 'b'}, wordSalad(1000, 1),
      wordSalad(500000, 2), random,          Bytes(300000, 'q'),
      alternating,          twoSymbols,      runs};
  for (const Bytes &input : inputs) {
    const size_t expected = estimateOf(input);
    for (const int threads : {-1, 0, 1, 2, 3, 8, 64}) {
      size_t length = 0;
      EXPECT_EQ(morvelCompressThreads(threads, 0, input.data(), input.size(),
                                      nullptr, &length),
                COMPRESSOR_OK);
      EXPECT_EQ(length, expected)
          << input.size() << " bytes, " << threads << " threads";
    }
  }
}

// Empty and too long inputs: the statuses and lengths of morvelCompress,
// with nothing read.
TEST(MorvelCompressThreads, EmptyAndTooLongInputs) {
  const ZeroMapping input(size_t{1} << 31);
  ASSERT_NE(input.data(), nullptr);
  size_t length = 99;
  EXPECT_EQ(morvelCompressThreads(8, 0, nullptr, 0, nullptr, &length),
            COMPRESSOR_OK);
  EXPECT_EQ(length, 0U);
  for (const size_t srclen : {MORVEL_MAX_INPUT + 1, SIZE_MAX}) {
    length = 99;
    EXPECT_EQ(
        morvelCompressThreads(8, 0, input.data(), srclen, nullptr, &length),
        COMPRESSOR_INPUT_TOO_LARGE);
    EXPECT_EQ(length, 0U);
  }
}

// The watched entry gives the threaded entry's result and status for every
// input, ends with done == total, and refuses nothing the others accept.
TEST(MorvelCompressThreads, WatchedEqualsUnwatchedAndCountsToTheEnd) {
  const Bytes inputs[] = {
      {}, {'a'}, wordSalad(70000, 3), wordSalad(300000, 4), Bytes(200000, 0)};
  for (const Bytes &input : inputs) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << input.size() << " " << threads);
      size_t expected = 1;
      ASSERT_EQ(morvelCompressThreads(threads, 0, input.data(), input.size(),
                                      nullptr, &expected),
                COMPRESSOR_OK);
      morvel_progress progress{};
      size_t bits = 1;
      EXPECT_EQ(morvelCompressWatched(threads, 0, input.data(), input.size(),
                                      nullptr, &bits, &progress),
                COMPRESSOR_OK);
      EXPECT_EQ(bits, expected);
      size_t done = 0;
      size_t total = 0;
      morvelProgressRead(&progress, &done, &total);
      EXPECT_EQ(done, total);
      EXPECT_GE(total, input.size());
      // Unwatched, it is the threaded entry.
      bits = 1;
      EXPECT_EQ(morvelCompressWatched(threads, 0, input.data(), input.size(),
                                      nullptr, &bits, nullptr),
                COMPRESSOR_OK);
      EXPECT_EQ(bits, expected);
    }
  }
  size_t bits = 1;
  morvel_progress progress{};
  EXPECT_EQ(morvelCompressWatched(2, 0, nullptr, MORVEL_MAX_INPUT + 1, nullptr,
                                  &bits, &progress),
            COMPRESSOR_INPUT_TOO_LARGE);
  EXPECT_EQ(bits, 0u);
  EXPECT_STREQ(compressorStatusName(COMPRESSOR_STOPPED), "stopped");
}

// On one thread the sort reports its progress within its steps, not only
// after them. Its weight is far above the other steps' there, so half the
// total is passed inside it: a reader that polls while a long input is
// estimated sees done take many values below that half, and never fall. The
// reader needs only a few turns during a sort that lasts far longer than its
// pauses. The result is the unwatched one.
TEST(MorvelCompressThreads, WatchedOneThreadMovesWithinTheSort) {
  Bytes input = wordSalad(size_t{8} << 20, 6);
  // Copied stretches, as in source: long repeats for the sort to resolve.
  std::mt19937 random(7);
  for (int copy = 0; copy < 64; ++copy) {
    const size_t length = 4096 + random() % 65536;
    const size_t from = random() % (input.size() - length);
    const size_t to = random() % (input.size() - length);
    std::memmove(input.data() + to, input.data() + from, length);
  }
  size_t expected = 1;
  ASSERT_EQ(morvelCompressThreads(1, 0, input.data(), input.size(), nullptr,
                                  &expected),
            COMPRESSOR_OK);
  morvel_progress progress{};
  std::atomic<bool> returned{false};
  std::vector<size_t> belowHalf;
  bool fell = false;
  std::thread reader([&] {
    size_t last = 0;
    while (!returned.load()) {
      size_t done = 0;
      size_t total = 0;
      morvelProgressRead(&progress, &done, &total);
      fell = fell || done < last;
      last = done;
      if (done > 0 && done < total / 2 &&
          (belowHalf.empty() || belowHalf.back() != done)) {
        belowHalf.push_back(done);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  size_t bits = 1;
  const int status = morvelCompressWatched(1, 0, input.data(), input.size(),
                                           nullptr, &bits, &progress);
  returned.store(true);
  reader.join();
  EXPECT_EQ(status, COMPRESSOR_OK);
  EXPECT_EQ(bits, expected);
  EXPECT_FALSE(fell);
  EXPECT_GE(belowHalf.size(), 5U);
}

// A stop asked before the call, or by another thread while it runs, ends
// it with COMPRESSOR_STOPPED and 0 bits; a reader meanwhile sees done grow
// and never pass the total.
TEST(MorvelCompressThreads, WatchedStopsWhenAsked) {
  const Bytes input = wordSalad(8 << 20, 5);
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    morvel_progress early{};
    morvelProgressStop(&early);
    size_t bits = 1;
    EXPECT_EQ(morvelCompressWatched(threads, 0, input.data(), input.size(),
                                    nullptr, &bits, &early),
              COMPRESSOR_STOPPED);
    EXPECT_EQ(bits, 0u);

    // Stopped as soon as the first step is counted: the sort that follows
    // takes far longer than the reader needs to see it.
    morvel_progress progress{};
    bool ordered = true;
    std::thread watcher([&] {
      size_t done = 0;
      size_t total = 0;
      while (done == 0) {
        morvelProgressRead(&progress, &done, &total);
        ordered = ordered && done <= total;
      }
      morvelProgressStop(&progress);
    });
    bits = 1;
    const int status = morvelCompressWatched(
        threads, 0, input.data(), input.size(), nullptr, &bits, &progress);
    watcher.join();
    EXPECT_EQ(status, COMPRESSOR_STOPPED);
    EXPECT_EQ(bits, 0u);
    EXPECT_TRUE(ordered);
  }
}

// Random bytes cost about 8 bits each, so 270 MiB of them pass 2^31 bits;
// the estimate is stored whole, not wrapped or sign-extended.
TEST(MorvelCompressHuge, EstimatePastTwoToThe31BitsStoredWhole) {
  const size_t size = size_t{270} << 20;
  std::vector<unsigned char> input(size);
  fillRandom(input.data(), size, 2024);
  size_t length = 0;
  ASSERT_EQ(morvelCompress(0, input.data(), size, nullptr, &length),
            COMPRESSOR_OK);
  EXPECT_GT(length, size_t{1} << 31);
  EXPECT_LT(length, size_t{1} << 32);
  const double bitsPerByte =
      static_cast<double>(length) / static_cast<double>(size);
  EXPECT_GT(bitsPerByte, 7.9);
  EXPECT_LT(bitsPerByte, 8.1);
}

} // namespace
