// xzCompress keeps no state: concurrent calls on separate buffers give the
// bytes that calls one after another give.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "xz_test_support.h"

using xztest::Bytes;

// Compresses four inputs one after another, then again from four threads at once, three rounds
// each, and expects identical streams. Inputs differ in length, alphabet and seed, so output mixed
// up between threads would show.
TEST(XzCompressThreads, ConcurrentCallsMatchSerialOnes) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::vector<Bytes> inputs;
  std::vector<Bytes> expected;
  for (int t = 0; t < kThreads; ++t) {
    Bytes input = xztest::randomBytesOver(20000 + 1000 * static_cast<size_t>(t),
                                          static_cast<unsigned>(4 + 60 * t),
                                          static_cast<uint64_t>(t));
    expected.push_back(
        xztest::compress(input, xzCompressBound(input.size())).output);
    inputs.push_back(std::move(input));
  }

  // Sized before the threads start, so each thread appends only to its own inner vector and no
  // lock is needed.
  std::vector<std::vector<Bytes>> got(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; the vectors captured by reference outlive the
    // joins.
    threads.emplace_back([&, t] {
      const Bytes &input = inputs[static_cast<size_t>(t)];
      for (int r = 0; r < kRounds; ++r) {
        got[static_cast<size_t>(t)].push_back(
            xztest::compress(input, xzCompressBound(input.size())).output);
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  for (size_t t = 0; t < kThreads; ++t) {
    for (const Bytes &output : got[t]) {
      EXPECT_EQ(output, expected[t]) << "thread " << t;
    }
  }
}
