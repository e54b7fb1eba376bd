// The threaded sort and estimate when threads cannot be started. Thread
// creation in this binary goes through the wrappers below (linked with
// -Wl,--wrap=pthread_create,--wrap=pthread_join), which can fail chosen
// calls and count the threads started and not yet joined.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <vector>

#include "morvel.h"

extern "C" {
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                          void *(*start)(void *), void *argument);
int __real_pthread_join(pthread_t thread, void **result);
}

namespace {

struct StartLog {
  std::atomic<int> calls{0};
  std::atomic<int> running{0}; // started and not yet joined
  std::atomic<int> peak{0};    // the most running at once
  int failOnly = 0;            // 1-based call to fail alone; 0 for none
  int failFrom = 0;            // 1-based call from which all fail; 0 none
};
StartLog starts;

} // namespace

extern "C" {
int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                          void *(*start)(void *), void *argument) {
  const int call = ++starts.calls;
  if (call == starts.failOnly ||
      (starts.failFrom > 0 && call >= starts.failFrom)) {
    return EAGAIN;
  }
  const int status = __real_pthread_create(thread, attributes, start, argument);
  if (status == 0) {
    const int running = ++starts.running;
    int peak = starts.peak;
    while (running > peak &&
           !starts.peak.compare_exchange_weak(peak, running)) {
    }
  }
  return status;
}
int __wrap_pthread_join(pthread_t thread, void **result) {
  const int status = __real_pthread_join(thread, result);
  if (status == 0) {
    --starts.running;
  }
  return status;
}
}

namespace {

constexpr int kThreads = 8;
// Of those, the walk takes all eight (its most).
constexpr int kWalkThreads = 8;

struct Failing {
  Failing(int only, int from) {
    starts.calls = 0;
    starts.failOnly = only;
    starts.failFrom = from;
  }
  ~Failing() {
    starts.failOnly = 0;
    starts.failFrom = 0;
  }
  Failing(const Failing &) = delete;
  Failing &operator=(const Failing &) = delete;
};

std::vector<unsigned char> wordSalad(size_t size) {
  static const char *const words[] = {"sort ", "walk ", "rank ", "state ",
                                      "the ",  "of ",   "a ",    "run.\n"};
  std::mt19937 random(3);
  std::vector<unsigned char> out;
  while (out.size() < size) {
    const char *w = words[random() % 8];
    while (*w != 0) {
      out.push_back(static_cast<unsigned char>(*w++));
    }
  }
  out.resize(size);
  return out;
}

struct Arrays {
  std::vector<int> symbols;
  std::vector<int> order;
  bool operator==(const Arrays &other) const {
    return symbols == other.symbols && order == other.order;
  }
};

Arrays sortOn(const std::vector<unsigned char> &bytes, int threads) {
  Arrays a{std::vector<int>(bytes.begin(), bytes.end()),
           std::vector<int>(bytes.size() + 1)};
  a.symbols.push_back(0);
  const int n = static_cast<int>(bytes.size());
  if (threads == 1) {
    tanvik_suffix_sort(a.symbols.data(), a.order.data(), n, 256, 0);
  } else {
    tanvik_suffix_sort_threads(a.symbols.data(), a.order.data(), n, 256, 0,
                               threads);
  }
  return a;
}

// Whichever thread fails to start, and when none does, the sort goes on
// with the team it has, down to the caller's thread alone, to the same
// arrays; no thread outlives the call. A string long enough to repeat one
// block on a team starts two teams: one checks the period, one places.
TEST(SuffixSortThreadStart, FailedThreadsGiveTheSameArrays) {
  std::vector<unsigned char> repeats((1U << 22) + 3);
  for (size_t i = 0; i < repeats.size(); ++i) {
    repeats[i] = static_cast<unsigned char>("morvel"[i % 6]);
  }
  for (const std::vector<unsigned char> &bytes : {wordSalad(400000), repeats}) {
    const Arrays one = sortOn(bytes, 1);
    const int teams = bytes.size() == repeats.size() ? 2 : 1;
    for (int call = 1; call < teams * kThreads; ++call) {
      for (const bool alone : {true, false}) {
        SCOPED_TRACE(std::to_string(bytes.size()) + " bytes, " +
                     std::to_string(call) + (alone ? " alone" : " onwards"));
        Arrays team;
        {
          const Failing failing(alone ? call : 0, alone ? 0 : call);
          team = sortOn(bytes, kThreads);
        }
        EXPECT_TRUE(team == one);
        EXPECT_EQ(starts.running, 0);
      }
    }
  }
}

// A string that repeats one block is sorted from its last two blocks, then
// placed. Below 2^22 symbols all of it stays on the caller's thread, as
// the team would only cost its start: no thread is started, whatever the
// block. From there the team checks the period and places (two teams), and
// last two blocks of a MiB or more are sorted by a team of their own.
TEST(SuffixSortThreadStart, RepeatsStartThreadsOnlyWhereTheTeamGains) {
  struct Case {
    size_t n;
    size_t block;
    int calls;
  };
  for (const Case &c :
       {Case{1U << 20, 1, 0}, Case{1U << 20, 2, 0}, Case{1U << 20, 17, 0},
        Case{(1U << 20) + 5, 1024, 0}, Case{1U << 20, 1U << 17, 0},
        Case{(1U << 22) - 1, 3, 0}, Case{1U << 21, 1U << 19, kThreads - 1},
        Case{(1U << 22) + 3, 6, 2 * (kThreads - 1)}}) {
    SCOPED_TRACE(std::to_string(c.n) + " bytes, block " +
                 std::to_string(c.block));
    std::mt19937 random(static_cast<uint32_t>(c.block));
    std::vector<unsigned char> block(c.block);
    for (unsigned char &b : block) {
      b = static_cast<unsigned char>(1 + random() % 255);
    }
    std::vector<unsigned char> bytes(c.n);
    for (size_t i = 0; i < c.n; ++i) {
      bytes[i] = block[i % c.block];
    }
    const Arrays one = sortOn(bytes, 1);
    Arrays team;
    int calls = 0;
    {
      const Failing counting(0, 0);
      team = sortOn(bytes, kThreads);
      calls = starts.calls;
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(team == one);
  }
}

// The estimate starts threads three times (widening, sort, and the walk,
// which gathers its symbols too); a failure at any one of its starts, or at
// all of them, changes nothing.
TEST(MorvelCompressThreadStart, FailedThreadsGiveTheSameEstimate) {
  const std::vector<unsigned char> input = wordSalad(300000);
  size_t expected = 0;
  ASSERT_EQ(morvelCompress(0, input.data(), input.size(), nullptr, &expected),
            COMPRESSOR_OK);
  int calls = 0;
  {
    const Failing failing(0, 0);
    size_t length = 0;
    ASSERT_EQ(morvelCompressThreads(kThreads, 0, input.data(), input.size(),
                                    nullptr, &length),
              COMPRESSOR_OK);
    EXPECT_EQ(length, expected);
    calls = starts.calls;
  }
  EXPECT_EQ(calls, 2 * (kThreads - 1) + kWalkThreads - 1);
  for (int call = 0; call <= calls; ++call) {
    SCOPED_TRACE(call);
    size_t length = 0;
    int status = -1;
    {
      const Failing failing(call, call == 0 ? 1 : 0);
      status = morvelCompressThreads(kThreads, 0, input.data(), input.size(),
                                     nullptr, &length);
    }
    EXPECT_EQ(status, COMPRESSOR_OK);
    EXPECT_EQ(length, expected);
    EXPECT_EQ(starts.running, 0);
  }
}

// Short inputs get the team that morvelThreadsFor names, however many
// threads are asked for: at most one per 16,384 bytes, none below 65,536,
// in the sort and in every threaded step of the estimate.
TEST(MorvelThreadsFor, ShortInputsStartNoMoreThreadsThanTheRule) {
  for (const size_t size : {size_t{1000}, size_t{65535}, size_t{65536},
                            size_t{100000}, size_t{300000}}) {
    SCOPED_TRACE(size);
    const int team = morvelThreadsFor(64, size);
    EXPECT_GE(team, 1);
    EXPECT_LE(static_cast<size_t>(team), size < 65536 ? 1 : size / 16384);
    const std::vector<unsigned char> input = wordSalad(size);
    size_t expected = 0;
    ASSERT_EQ(morvelCompress(0, input.data(), size, nullptr, &expected),
              COMPRESSOR_OK);
    {
      const Failing counting(0, 0);
      starts.peak = 0;
      size_t length = 0;
      ASSERT_EQ(
          morvelCompressThreads(64, 0, input.data(), size, nullptr, &length),
          COMPRESSOR_OK);
      EXPECT_EQ(length, expected);
      EXPECT_EQ(starts.peak, team - 1);
      if (team == 1) {
        EXPECT_EQ(starts.calls, 0);
      }
    }
    {
      const Failing counting(0, 0);
      starts.peak = 0;
      sortOn(input, 64);
      EXPECT_EQ(starts.calls, team - 1);
    }
  }
  EXPECT_EQ(morvelThreadsFor(64, 65536), 3);
  EXPECT_EQ(morvelThreadsFor(1, size_t{1} << 30), 1);
  EXPECT_EQ(morvelThreadsFor(200, size_t{1} << 30), 64);
  EXPECT_EQ(morvelThreadsFor(8, MORVEL_MAX_INPUT + 1), 1);
}

} // namespace
