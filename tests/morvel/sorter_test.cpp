// Tests of tanvik_suffix_sort against a brute-force comparison sort (small
// inputs, any alphabet) and libdivsufsort (byte strings of any size).
//
// Built twice: as is, against the library, and with MORVEL_SORT_PROBE against
// a variant of the sorter that records its deepest recursion. The probe
// build forces the bounded-stack path of every split (depth limit 0) and
// checks after every sort that the recursion stayed within log2(n + 1) + 1
// frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "divsufsort.h"
#include "morvel.h"

#ifdef MORVEL_SORT_PROBE
extern "C" void morvel_sort_probe_set_depth_limit(int limit);
extern "C" int morvel_sort_probe_take_max_depth(void);
extern "C" void morvel_sort_probe_set_thread_crossover(int n);
extern "C" void morvel_sort_probe_set_counters_outside(int outside);
extern "C" int morvel_sort_probe_first_sort_entries(int64_t *entries,
                                                    int64_t *largest,
                                                    int capacity);
extern "C" void morvel_sort_probe_set_least_large(int size);
extern "C" void morvel_sort_probe_set_scan_block(int entries);
extern "C" int morvel_sort_probe_threaded_path(void);
extern "C" int64_t morvel_sort_probe_direct_entries(void);
extern "C" void morvel_sort_probe_set_rescan_direct(int rescan);
extern "C" int morvel_sort_probe_reduced_depths(void);
extern "C" void morvel_sort_probe_set_repeating_blocks(int on);
extern "C" int morvel_sort_probe_take_repeating_block(void);
extern "C" void morvel_sort_probe_set_least_repeats_on_team(int n);
extern "C" int morvel_sort_probe_sort_order_only(int *symbols, int *order,
                                                 int n, int limit, int base);
#endif

namespace {

#ifdef MORVEL_SORT_PROBE
class ProbeEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    morvel_sort_probe_set_depth_limit(0);
    // Every length takes the threaded path, however short.
    morvel_sort_probe_set_thread_crossover(0);
  }
};

const ::testing::Environment *const probeEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProbeEnvironment);

int floorLog2(unsigned x) {
  int l = -1;
  for (; x != 0; x >>= 1) {
    ++l;
  }
  return l;
}
#endif

struct Sorted {
  std::vector<int> order;   // suffix array, n + 1 entries
  std::vector<int> inverse; // inverse suffix array, n + 1 entries
};

// The entry after each array, which the sort must leave as it found it:
// the arrays hold n + 1 entries and not one more.
constexpr int kGuard = 0x5EA1ED;

void addGuards(Sorted &s) {
  s.inverse.push_back(kGuard);
  s.order.push_back(kGuard);
}

void expectGuardsAndDrop(Sorted &s) {
  EXPECT_EQ(s.inverse.back(), kGuard) << "written past the symbol array";
  EXPECT_EQ(s.order.back(), kGuard) << "written past the order array";
  s.inverse.pop_back();
  s.order.pop_back();
}

#ifdef MORVEL_SORT_PROBE
// What the calling thread's last order-only sort did with the walk
// symbols: 1 written and right, 0 none written, -1 written wrong. Threads
// of their own sort at once in the concurrent-calls test.
thread_local int lastWalkSymbols = 0;
#endif

// Sorts with both arrays' unused parts filled with garbage.
Sorted sortSymbolsOnce(const std::vector<int> &symbols, int limit, int base,
                       uint32_t garbageSeed) {
  const int n = static_cast<int>(symbols.size());
  std::mt19937 rng(garbageSeed);
  Sorted s;
  s.inverse.assign(symbols.begin(), symbols.end());
  s.inverse.push_back(static_cast<int>(rng()));
  s.order.resize(symbols.size() + 1);
  for (int &e : s.order) {
    e = static_cast<int>(rng());
  }
  addGuards(s);
#ifdef MORVEL_SORT_PROBE
  morvel_sort_probe_take_max_depth();
#endif
  tanvik_suffix_sort(s.inverse.data(), s.order.data(), n, limit, base);
#ifdef MORVEL_SORT_PROBE
  EXPECT_LE(morvel_sort_probe_take_max_depth(),
            floorLog2(static_cast<unsigned>(n) + 1U) + 1)
      << "n " << n;
  // The estimator's sort, which skips the inverse, gives the same order
  // and stays inside the arrays.
  Sorted orderOnly;
  orderOnly.inverse.assign(symbols.begin(), symbols.end());
  orderOnly.inverse.push_back(static_cast<int>(rng()));
  orderOnly.order.assign(symbols.size() + 1, static_cast<int>(rng()));
  addGuards(orderOnly);
  lastWalkSymbols = morvel_sort_probe_sort_order_only(
      orderOnly.inverse.data(), orderOnly.order.data(), n, limit, base);
  EXPECT_GE(lastWalkSymbols, 0) << "the sort's walk symbols differ, n " << n;
  expectGuardsAndDrop(orderOnly);
  expectGuardsAndDrop(s);
  EXPECT_TRUE(orderOnly.order == s.order) << "the order-only sort differs";
#else
  expectGuardsAndDrop(s);
#endif
  return s;
}

// sortOnce(); in the probe build a string that repeats one block, which
// takes a sort of its own, is sorted the other way too, and both must agree,
// so that the periodic strings of these tests reach both.
template <typename Sort> Sorted sortedBothWays(Sort sortOnce) {
#ifdef MORVEL_SORT_PROBE
  morvel_sort_probe_take_repeating_block();
#endif
  Sorted s = sortOnce();
#ifdef MORVEL_SORT_PROBE
  if (morvel_sort_probe_take_repeating_block() != 0) {
    morvel_sort_probe_set_repeating_blocks(0);
    const Sorted other = sortOnce();
    morvel_sort_probe_set_repeating_blocks(1);
    EXPECT_TRUE(other.order == s.order) << "the repeating blocks' sort differs";
    EXPECT_TRUE(other.inverse == s.inverse);
  }
#endif
  return s;
}

Sorted sortSymbols(const std::vector<int> &symbols, int limit, int base,
                   uint32_t garbageSeed = 1) {
  return sortedBothWays(
      [&] { return sortSymbolsOnce(symbols, limit, base, garbageSeed); });
}

Sorted sortBytes(const std::vector<uint8_t> &bytes) {
  return sortSymbols(std::vector<int>(bytes.begin(), bytes.end()), 256, 0);
}

// tanvik_suffix_sort_threads on up to `threads` threads, with garbage in the
// arrays as sortSymbols leaves it.
Sorted sortSymbolsOnThreadsOnce(const std::vector<int> &symbols, int limit,
                                int base, int threads) {
  const int n = static_cast<int>(symbols.size());
  std::mt19937 rng(static_cast<uint32_t>(threads));
  Sorted s;
  s.inverse.assign(symbols.begin(), symbols.end());
  s.inverse.push_back(static_cast<int>(rng()));
  s.order.resize(symbols.size() + 1);
  for (int &e : s.order) {
    e = static_cast<int>(rng());
  }
  addGuards(s);
  tanvik_suffix_sort_threads(s.inverse.data(), s.order.data(), n, limit, base,
                             threads);
  expectGuardsAndDrop(s);
  return s;
}

// sortSymbolsOnThreadsOnce, both ways as by sortSymbols, so that the
// team's sorts see the periodic strings of these tests; the probe's path is
// then that of the other way.
Sorted sortSymbolsOnThreads(const std::vector<int> &symbols, int limit,
                            int base, int threads) {
  return sortedBothWays(
      [&] { return sortSymbolsOnThreadsOnce(symbols, limit, base, threads); });
}

// The thread counts every threaded test runs: one thread is the
// single-threaded sort, 3 splits unevenly, 64 is the most a team has.
const int kThreadCounts[] = {1, 2, 3, 8, 64};

// Both arrays equal, entry for entry, those of the single-threaded sort for
// every thread count; returns the single-threaded result.
Sorted expectSameOnThreads(const std::vector<int> &symbols, int limit,
                           int base) {
  Sorted one = sortSymbols(symbols, limit, base);
  for (const int threads : kThreadCounts) {
    const Sorted team = sortSymbolsOnThreads(symbols, limit, base, threads);
    EXPECT_TRUE(team.order == one.order) << threads << " threads";
    EXPECT_TRUE(team.inverse == one.inverse) << threads << " threads";
  }
  return one;
}

// Plain lexicographic sort of the n + 1 suffixes, the end smallest.
std::vector<int> bruteForce(const std::vector<int> &symbols) {
  const int n = static_cast<int>(symbols.size());
  std::vector<int> sa(symbols.size() + 1);
  std::iota(sa.begin(), sa.end(), 0);
  std::sort(sa.begin(), sa.end(), [&](int a, int b) {
    while (a < n && b < n) {
      if (symbols[static_cast<size_t>(a)] != symbols[static_cast<size_t>(b)]) {
        return symbols[static_cast<size_t>(a)] <
               symbols[static_cast<size_t>(b)];
      }
      ++a;
      ++b;
    }
    return a == n && b != n;
  });
  return sa;
}

// libdivsufsort's suffix array, with the empty suffix put in front.
std::vector<int> divsufsortOracle(const std::vector<uint8_t> &bytes) {
  std::vector<int> sa(bytes.size() + 1);
  sa[0] = static_cast<int>(bytes.size());
  if (!bytes.empty()) {
    EXPECT_EQ(divsufsort(bytes.data(), sa.data() + 1,
                         static_cast<saidx_t>(bytes.size())),
              0);
  }
  return sa;
}

// The layout every result must have, whatever the oracle says.
void expectInversePermutations(const Sorted &s) {
  const size_t count = s.order.size();
  ASSERT_EQ(s.inverse.size(), count);
  const int n = static_cast<int>(count) - 1;
  EXPECT_EQ(s.order[0], n);
  EXPECT_EQ(s.inverse[static_cast<size_t>(n)], 0);
  std::vector<char> seen(count, 0);
  for (size_t j = 0; j < count; ++j) {
    const int pos = s.order[j];
    ASSERT_GE(pos, 0);
    ASSERT_LE(pos, n);
    ASSERT_FALSE(seen[static_cast<size_t>(pos)]) << "position " << pos;
    seen[static_cast<size_t>(pos)] = 1;
    ASSERT_EQ(s.inverse[static_cast<size_t>(pos)], static_cast<int>(j));
  }
}

void expectBruteForce(const std::vector<int> &symbols, int limit, int base) {
  const Sorted s = sortSymbols(symbols, limit, base);
  expectInversePermutations(s);
  EXPECT_EQ(s.order, bruteForce(symbols));
}

void expectDivsufsort(const std::vector<uint8_t> &bytes) {
  const Sorted s = sortBytes(bytes);
  expectInversePermutations(s);
  EXPECT_TRUE(s.order == divsufsortOracle(bytes));
}

std::vector<int> randomSymbols(size_t n, int low, int high, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(low, high);
  std::vector<int> v(n);
  for (int &x : v) {
    x = dist(rng);
  }
  return v;
}

std::vector<uint8_t> randomBytes(size_t n, int distinct, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (uint8_t &b : v) {
    b = static_cast<uint8_t>(
        'a' + static_cast<int>(rng() % static_cast<unsigned>(distinct)));
  }
  return v;
}

// Periodic and near-periodic strings over 'a' and 'b'.
std::vector<uint8_t> repeated(size_t n) {
  return std::vector<uint8_t>(n, 'a');
}

std::vector<uint8_t> alternating(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = i % 2 == 0 ? 'a' : 'b';
  }
  return v;
}

std::vector<uint8_t> fibonacci(size_t n) {
  std::string a = "a";
  std::string b = "ab";
  while (b.size() < n) {
    std::string next = b + a;
    a = std::move(b);
    b = std::move(next);
  }
  return std::vector<uint8_t>(b.begin(),
                              b.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<uint8_t> thueMorse(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = __builtin_popcountll(i) % 2 == 0 ? 'a' : 'b';
  }
  return v;
}

std::vector<int> widen(const std::vector<uint8_t> &bytes) {
  return std::vector<int>(bytes.begin(), bytes.end());
}

TEST(SuffixSortLayout, SmallCasesGiveTheirArrays) {
  struct Case {
    std::vector<int> symbols;
    std::vector<int> order;
    std::vector<int> inverse;
  };
  const std::vector<Case> cases = {
      {{}, {0}, {0}},
      {{200}, {1, 0}, {1, 0}},
      {{7, 7, 7, 7, 7}, {5, 4, 3, 2, 1, 0}, {5, 4, 3, 2, 1, 0}},
      {{98, 97, 110, 97, 110, 97},
       {6, 5, 3, 1, 0, 4, 2},
       {4, 3, 6, 2, 5, 1, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.symbols));
    const Sorted s = sortSymbols(c.symbols, 256, 0);
    EXPECT_EQ(s.order, c.order);
    EXPECT_EQ(s.inverse, c.inverse);
  }
}

TEST(SuffixSortLayout, GarbageInTheArraysDoesNotMatter) {
  const std::vector<int> symbols = widen(randomBytes(1000, 3, 5));
  const Sorted first = sortSymbols(symbols, 256, 0, 1);
  for (uint32_t seed = 2; seed < 6; ++seed) {
    const Sorted again = sortSymbols(symbols, 256, 0, seed);
    EXPECT_EQ(again.order, first.order);
    EXPECT_EQ(again.inverse, first.inverse);
  }
}

// Every length from 0 to 300 over 1, 2, 4 and 256 symbols, with the alphabet
// tight (limit - base = the symbols used) and as bytes: the two choose
// different first sorts and packings.
TEST(SuffixSortBruteForce, RandomStringsOfEveryShortLength) {
  uint32_t seed = 1;
  for (const int alphabet : {1, 2, 4, 256}) {
    for (int n = 0; n <= 300; ++n) {
      const std::vector<int> symbols =
          randomSymbols(static_cast<size_t>(n), 0, alphabet - 1, seed++);
      SCOPED_TRACE("alphabet " + std::to_string(alphabet) + " n " +
                   std::to_string(n));
      expectBruteForce(symbols, alphabet, 0);
      expectBruteForce(symbols, 256, 0);
    }
  }
}

TEST(SuffixSortBruteForce, ShortPeriodicStrings) {
  for (const size_t n : {2U, 3U, 7U, 40U, 41U, 255U, 256U, 1000U, 3000U}) {
    SCOPED_TRACE(n);
    expectBruteForce(widen(repeated(n)), 256, 0);
    expectBruteForce(widen(alternating(n)), 256, 0);
    expectBruteForce(widen(fibonacci(n)), 256, 0);
    expectBruteForce(widen(thueMorse(n)), 256, 0);
    // The same strings over a two-symbol alphabet pack more symbols a key.
    std::vector<int> two = widen(fibonacci(n));
    for (int &x : two) {
      x -= 'a';
    }
    expectBruteForce(two, 2, 0);
  }
}

// Symbols sort like their codes whatever the base, up to alphabets as wide
// as an int allows (one field of 31 bits per key).
TEST(SuffixSortBruteForce, AnyBaseAndAlphabetWidth) {
  struct Range {
    int base;
    int limit;
  };
  const std::vector<Range> ranges = {
      {-5, 5},
      {-1, 0},
      {1000, 1255},
      {0, 255},
      {0, 257},
      {0, 511},
      {0, 512},
      {0, 65536},
      {-300000, 300000},
      {0, INT_MAX},
      {INT_MIN + 1, 0},
      {-1, INT_MAX - 1},
      {INT_MAX - 3, INT_MAX},
  };
  uint32_t seed = 100;
  for (const Range &range : ranges) {
    for (const size_t n : {1U, 5U, 50U, 500U, 5000U}) {
      SCOPED_TRACE(std::to_string(range.base) + ".." +
                   std::to_string(range.limit) + " n " + std::to_string(n));
      // All symbols, then few distinct ones at both ends of the range.
      expectBruteForce(randomSymbols(n, range.base, range.limit - 1, seed++),
                       range.limit, range.base);
      std::vector<int> ends = randomSymbols(n, 0, 2, seed++);
      for (int &x : ends) {
        x = x == 0 ? range.base : (x == 1 ? range.limit - 1 : range.base + 1);
        x = std::min(x, range.limit - 1);
      }
      expectBruteForce(ends, range.limit, range.base);
    }
  }
}

// Lengths where the first sort changes from quicksort to bucket sort and
// where the bucket sort packs one more byte per key.
TEST(SuffixSortDivsufsort, LengthsWherePackingChanges) {
  for (const size_t n : {255U, 256U, 257U, 131327U, 131328U, 131329U}) {
    SCOPED_TRACE(n);
    expectDivsufsort(randomBytes(n, 256, static_cast<uint32_t>(n)));
    expectDivsufsort(randomBytes(n, 2, static_cast<uint32_t>(n) + 1));
    expectDivsufsort(randomBytes(n, 20, static_cast<uint32_t>(n) + 2));
  }
}

// Byte strings long enough for the first sort by several symbols at once,
// in the shapes that stress its hand-over to the doubling passes: suffixes
// sharing long prefixes within the first symbols, every byte value, and
// endings whose last suffixes are shorter than the first sort's depth.
TEST(SuffixSortDivsufsort, DeepFirstSortHandOver) {
  constexpr size_t kLength = 140000;
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"run", repeated(kLength)});
  {
    // Runs of every length from 1 to 40 of random bytes.
    std::mt19937 rng(3);
    std::vector<uint8_t> runs;
    while (runs.size() < kLength) {
      runs.insert(runs.end(), 1 + rng() % 40, static_cast<uint8_t>(rng()));
    }
    cases.push_back({"runs", runs});
  }
  for (size_t period = 1; period <= 16; ++period) {
    std::vector<uint8_t> block =
        randomBytes(period, 256, 40 + static_cast<uint32_t>(period));
    std::vector<uint8_t> periodic(kLength);
    for (size_t i = 0; i < kLength; ++i) {
      periodic[i] = block[i % period];
    }
    cases.push_back({"period " + std::to_string(period), periodic});
  }
  {
    std::vector<uint8_t> every(kLength);
    for (size_t i = 0; i < kLength; ++i) {
      every[i] = static_cast<uint8_t>(i);
    }
    cases.push_back({"all byte values in turn", every});
    std::vector<uint8_t> zeros = randomBytes(kLength, 256, 7);
    for (size_t i = 0; i < kLength; i += 3) {
      zeros[i] = 0;
    }
    cases.push_back({"all byte values, many zeros", zeros});
  }
  // Every ending of up to 32 equal bytes (past the end of every word of the
  // first sort) after a few-symbol text, with the byte value 0 (which reads
  // like the end past the string) and others.
  for (const int tailByte : {0, 97, 255}) {
    for (size_t tail = 0; tail <= 32; ++tail) {
      std::vector<uint8_t> bytes = randomBytes(kLength, 3, 9);
      for (uint8_t &b : bytes) {
        b = static_cast<uint8_t>(b - 'a');
      }
      bytes.insert(bytes.end(), tail, static_cast<uint8_t>(tailByte));
      cases.push_back(
          {"tail of " + std::to_string(tail) + " x " + std::to_string(tailByte),
           bytes});
    }
  }
  // The ending repeats the text's start, so the last suffixes agree with
  // earlier ones for all of their length.
  for (size_t tail = 1; tail <= 32; ++tail) {
    std::vector<uint8_t> bytes = randomBytes(kLength, 2, 11);
    bytes.insert(bytes.end(), bytes.begin(),
                 bytes.begin() + static_cast<std::ptrdiff_t>(tail));
    cases.push_back(
        {"start repeated at the end, " + std::to_string(tail), bytes});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expectDivsufsort(c.bytes);
  }
}

// The same bytes as symbols from other bases, with the alphabet exactly the
// 256 byte values or one wider (which keeps the old first sort).
TEST(SuffixSortDivsufsort, DeepFirstSortAnyBase) {
  const std::vector<uint8_t> bytes = randomBytes(150000, 5, 21);
  const std::vector<int> expected = divsufsortOracle(bytes);
  for (const int base : {-128, 1000, INT_MIN + 1, INT_MAX - 257}) {
    for (const int width : {256, 257}) {
      SCOPED_TRACE("base " + std::to_string(base) + " width " +
                   std::to_string(width));
      std::vector<int> symbols = widen(bytes);
      for (int &x : symbols) {
        x += base;
      }
      const Sorted s = sortSymbols(symbols, base + width, base);
      expectInversePermutations(s);
      EXPECT_TRUE(s.order == expected);
    }
  }
}

// The shortest strings that leave room for the deep first sort's counters
// and keys, where that room holds only a few dozen keys and larger buckets
// are split around pivots first, and the longest ones without it.
TEST(SuffixSortDivsufsort, DeepFirstSortAtItsShortestLength) {
  for (const size_t n : {87597U, 87598U, 87599U, 87600U, 87610U}) {
    SCOPED_TRACE(n);
    expectDivsufsort(randomBytes(n, 256, 51));
    expectDivsufsort(randomBytes(n, 3, 52));
    expectDivsufsort(repeated(n));
    expectDivsufsort(thueMorse(n));
  }
}

// From 93,443 symbols on (and at 93,439 already, where 93,440 to 93,442
// need one cell more), the key room that the byte copy and the 65,536
// pair counters leave holds the bits that mark the turning suffixes and the
// counts before each word of them (three ints for every 64 symbols, and
// three more) besides the least room for the first sort's keys: there the
// turning suffixes' order is completed through the reduced string and all
// others are induced from it. Below, the doubling passes run over every
// suffix after the induction.
TEST(SuffixSortDivsufsort, CompleteTurningSortAtItsShortestLength) {
  for (const size_t n : {93438U, 93439U, 93440U, 93442U, 93443U, 93600U}) {
    SCOPED_TRACE(n);
    expectDivsufsort(randomBytes(n, 256, 61));
    expectDivsufsort(randomBytes(n, 3, 62));
    expectDivsufsort(repeated(n));
    expectDivsufsort(thueMorse(n));
  }
}

#ifdef MORVEL_SORT_PROBE
// Where the estimator's sort orders the suffixes completely, its last scan
// writes the walk symbols, which sortSymbolsOnce checks against the bytes
// before the suffixes of the order: here with the whole input's suffix
// first (a string that starts with its only smallest byte), last (its only
// largest) and anywhere, and the empty suffix's byte at the end of the
// string's smallest or largest.
TEST(SuffixSortDivsufsort, EstimatorSortWritesTheWalkSymbols) {
  for (const size_t n : {93439U, 93600U, 1U << 20}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> lowFirst = randomBytes(n, 200, 63);
    lowFirst.front() = 0;
    lowFirst.back() = 255;
    std::vector<uint8_t> highFirst = randomBytes(n, 3, 64);
    highFirst.front() = 255;
    highFirst.back() = 0;
    for (const std::vector<uint8_t> &bytes :
         {lowFirst, highFirst, randomBytes(n, 256, 65), randomBytes(n, 2, 66),
          thueMorse(n), fibonacci(n)}) {
      lastWalkSymbols = 0;
      expectDivsufsort(bytes);
      EXPECT_EQ(lastWalkSymbols, 1);
    }
  }
}
#endif

struct NamedBytes {
  std::string name;
  std::vector<uint8_t> bytes;
};

// n bytes of block repeated.
std::vector<uint8_t> cycled(const std::vector<uint8_t> &block, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = block[i % block.size()];
  }
  return v;
}

std::vector<uint8_t> rise(int from, int to) {
  std::vector<uint8_t> v;
  for (int b = from; b <= to; ++b) {
    v.push_back(static_cast<uint8_t>(b));
  }
  return v;
}

// bytes with its last symbols replaced by ending (by its last ones only,
// when it is longer).
std::vector<uint8_t> endingIn(std::vector<uint8_t> bytes,
                              const std::vector<uint8_t> &ending) {
  const size_t kept = std::min(bytes.size(), ending.size());
  std::copy(ending.end() - static_cast<std::ptrdiff_t>(kept), ending.end(),
            bytes.end() - static_cast<std::ptrdiff_t>(kept));
  return bytes;
}

// Strings of n bytes whose turning suffixes (an ascending suffix followed by
// a descending one) lie further apart than the first sort's 30 symbols, so
// that those symbols do not show where the next one starts, or whose last
// turning suffix reaches the end of the string; and strings with no turning
// suffix, with one, and with one at every other symbol.
std::vector<NamedBytes> farTurningShapes(size_t n) {
  std::vector<NamedBytes> shapes;
  // One turning suffix, before the top, in every rise 0, 1, ..., k.
  for (const int k : {10, 29, 30, 31, 60, 255}) {
    shapes.push_back({"rises to " + std::to_string(k), cycled(rise(0, k), n)});
  }
  for (const size_t run : {28U, 29U, 30U, 31U, 32U, 33U, 100U}) {
    std::vector<uint8_t> block(run, 'a');
    block.push_back('b');
    shapes.push_back({"runs of " + std::to_string(run), cycled(block, n)});
  }
  {
    std::mt19937 rng(71);
    std::vector<uint8_t> runs;
    while (runs.size() < n) {
      runs.insert(runs.end(), 1 + rng() % 80, 'a');
      runs.push_back(static_cast<uint8_t>('b' + rng() % 3));
    }
    runs.resize(n);
    shapes.push_back({"runs of random lengths", runs});
  }
  {
    std::vector<uint8_t> powers(n, 'a');
    for (size_t i = 1; i < n; i *= 2) {
      powers[i] = 'b';
    }
    shapes.push_back({"b at every power of two", powers});
  }
  {
    // Periods of 79 and 95, each holding turning suffixes near and far apart.
    std::vector<uint8_t> block(31, 'a');
    block.push_back('b');
    block.insert(block.end(), 5, 'a');
    block.push_back('c');
    block.insert(block.end(), 40, 'a');
    block.push_back('b');
    shapes.push_back({"period 79 of runs", cycled(block, n)});
    std::vector<uint8_t> rises = rise(0, 29);
    const std::vector<uint8_t> longer = rise(1, 65);
    rises.insert(rises.end(), longer.begin(), longer.end());
    shapes.push_back({"period 95 of rises", cycled(rises, n)});
  }
  const std::vector<uint8_t> text = randomBytes(n, 3, 72);
  shapes.push_back(
      {"ends in a run below", endingIn(text, std::vector<uint8_t>(200, 'a'))});
  shapes.push_back(
      {"ends in a run above", endingIn(text, std::vector<uint8_t>(200, 'z'))});
  shapes.push_back({"ends in a rise", endingIn(text, rise(0, 255))});
  shapes.push_back(
      {"ends in a rise from the text", endingIn(text, rise(99, 160))});
  {
    std::vector<uint8_t> fall(n);
    for (size_t i = 0; i < n; ++i) {
      fall[i] = static_cast<uint8_t>(255 - i * 256 / n);
    }
    shapes.push_back({"no turning suffix", fall});
  }
  // As many turning suffixes as there can be: every other one.
  shapes.push_back({"turning at every other symbol", alternating(n)});
  shapes.push_back({"one turning suffix, last but one",
                    endingIn(repeated(n), std::vector<uint8_t>(1, 'b'))});
  shapes.push_back({"one turning suffix, halfway",
                    endingIn(repeated(n), std::vector<uint8_t>(n / 2, 'b'))});
  return shapes;
}

TEST(SuffixSortDivsufsort, TurningSuffixesFurtherApartThanTheFirstSort) {
  for (const NamedBytes &shape : farTurningShapes(200000)) {
    SCOPED_TRACE(shape.name);
    expectDivsufsort(shape.bytes);
  }
}

// Lengths where the old first sort packs one more byte per key, which the
// deep first sort now takes.
TEST(SuffixSortDivsufsort, DeepFirstSortAtPackingLengths) {
  for (const size_t n : {131327U, 131328U}) {
    SCOPED_TRACE(n);
    expectDivsufsort(randomBytes(n, 256, 31));
    expectDivsufsort(randomBytes(n, 4, 32));
    expectDivsufsort(fibonacci(n));
  }
}

TEST(SuffixSortDivsufsort, LongPeriodicStrings) {
  for (const size_t n : {131328U, 1000000U}) {
    SCOPED_TRACE(n);
    expectDivsufsort(repeated(n));
    expectDivsufsort(alternating(n));
    expectDivsufsort(fibonacci(n));
    expectDivsufsort(thueMorse(n));
  }
}

// Strings that repeat one block, which are sorted from their last two
// blocks from four blocks on, and the same strings with one symbol changed,
// which are not: blocks that repeat a shorter one, lengths about four
// blocks, and a last block cut short.
TEST(SuffixSortBruteForce, StringsThatRepeatABlock) {
  uint32_t seed = 90;
  std::vector<std::vector<int>> blocks = {{7}, {1, 2}, {2, 1}, {3, 1, 2}};
  for (const int size : {5, 16, 17, 64}) {
    for (const int alphabet : {2, 256}) {
      blocks.push_back(
          randomSymbols(static_cast<size_t>(size), 0, alphabet - 1, seed++));
    }
  }
  // A block that is two of a shorter one: the period is the shorter.
  blocks.push_back({1, 2, 1, 2});
  for (const std::vector<int> &block : blocks) {
    const size_t p = block.size();
    for (const size_t n :
         {4 * p - 1, 4 * p, 4 * p + 1, 4 * p + p / 2, 10 * p + 3, 300 * p}) {
      std::vector<int> symbols(n);
      for (size_t i = 0; i < n; ++i) {
        symbols[i] = block[i % p];
      }
      SCOPED_TRACE("block of " + std::to_string(p) + ", n " +
                   std::to_string(n));
      // The brute force takes time quadratic in the length of the repeats.
      auto expectRight = [n](const std::vector<int> &v) {
        if (n <= 2000) {
          expectBruteForce(v, 256, 0);
        } else {
          expectDivsufsort(std::vector<uint8_t>(v.begin(), v.end()));
        }
      };
      expectRight(symbols);
      for (const size_t changed : {size_t{0}, n / 2, n - 1}) {
        std::vector<int> near = symbols;
        near[changed] = 255 - near[changed];
        SCOPED_TRACE("changed at " + std::to_string(changed));
        expectRight(near);
      }
    }
  }
#ifdef MORVEL_SORT_PROBE
  // Which strings take the repeating blocks' sort.
  auto takes = [](const std::vector<uint8_t> &bytes) {
    morvel_sort_probe_take_repeating_block();
    sortSymbolsOnce(widen(bytes), 256, 0, 1);
    return morvel_sort_probe_take_repeating_block() != 0;
  };
  const std::vector<uint8_t> block = randomBytes(100, 256, 91);
  auto cycle = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
      v[i] = block[i % block.size()];
    }
    return v;
  };
  EXPECT_TRUE(takes(cycle(400)));
  EXPECT_TRUE(takes(cycle(100000)));
  EXPECT_FALSE(takes(cycle(399)));
  std::vector<uint8_t> near = cycle(100000);
  near[99999] ^= 1;
  EXPECT_FALSE(takes(near));
  EXPECT_TRUE(takes(alternating(1000)));
  EXPECT_FALSE(takes(fibonacci(1000)));
#endif
}

// Long strings that repeat a block, and the same with the last symbol
// changed, against divsufsort: blocks of prose-like bytes much longer than
// the first sort's depth, so that the doubling passes would see long groups.
TEST(SuffixSortDivsufsort, LongStringsThatRepeatABlock) {
  for (const size_t p : {1000U, 65536U}) {
    const std::vector<uint8_t> block = randomBytes(p, 4, 92);
    std::vector<uint8_t> bytes(1000000);
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = block[i % p];
    }
    SCOPED_TRACE(p);
    expectDivsufsort(bytes);
    bytes.back() = 'z';
    expectDivsufsort(bytes);
  }
}

// Text-like data with long repeats: lines drawn from a small vocabulary.
TEST(SuffixSortDivsufsort, RepetitiveLines) {
  std::mt19937 rng(9);
  const std::vector<std::string> words = {"int ",
                                          "return ",
                                          "while (",
                                          "for (",
                                          "i < n",
                                          "; ++i) ",
                                          "{\n",
                                          "}\n",
                                          "  ",
                                          "x[i] = ",
                                          "0;\n",
                                          "const ",
                                          "static_cast<int>(",
                                          "\n"};
  std::vector<uint8_t> bytes;
  while (bytes.size() < 2000000) {
    const std::string &w = words[rng() % words.size()];
    bytes.insert(bytes.end(), w.begin(), w.end());
    if (rng() % 50 == 0 && bytes.size() > 5000) {
      // Copy an earlier stretch to make long repeats.
      const size_t from = rng() % (bytes.size() - 4000);
      std::vector<uint8_t> copy(bytes.begin() + static_cast<long>(from),
                                bytes.begin() + static_cast<long>(from) + 4000);
      bytes.insert(bytes.end(), copy.begin(), copy.end());
    }
  }
  expectDivsufsort(bytes);
}

TEST(SuffixSortThreads, ConcurrentCallsMatchOneThread) {
  std::vector<std::vector<uint8_t>> inputs;
  for (uint32_t t = 0; t < 8; ++t) {
    switch (t % 4) {
    case 0:
      inputs.push_back(randomBytes(200000 + t, 256, t));
      break;
    case 1:
      inputs.push_back(randomBytes(150000 + t, 3, t));
      break;
    case 2:
      inputs.push_back(fibonacci(100000 + t));
      break;
    default:
      inputs.push_back(randomBytes(200 + t, 4, t));
      break;
    }
  }
  std::vector<Sorted> alone;
  alone.reserve(inputs.size());
  for (const auto &in : inputs) {
    alone.push_back(sortBytes(in));
  }
  std::vector<Sorted> together(inputs.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < inputs.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        together[t] = sortBytes(inputs[t]);
      }
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  for (size_t t = 0; t < inputs.size(); ++t) {
    EXPECT_TRUE(together[t].order == alone[t].order) << "thread " << t;
    EXPECT_TRUE(together[t].inverse == alone[t].inverse) << "thread " << t;
  }
}

// Seven bytes in eight zero and random bytes between, as in binaries: the
// pair bucket of two zero bytes holds three quarters of the suffixes.
std::vector<uint8_t> mostlyZero(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n, 0);
  std::mt19937 rng(seed);
  for (uint8_t &b : v) {
    if (rng() % 8 == 0) {
      b = static_cast<uint8_t>(rng());
    }
  }
  return v;
}

#ifdef MORVEL_SORT_PROBE
// Short inputs, which the library sorts on one thread, through the team (the
// probe build sets the crossover to 0): lengths around the pivot choices and
// the first sorts' switch, every alphabet and base.
TEST(SuffixSortThreads, ShortInputsMatchOneThread) {
  uint32_t seed = 7;
  for (const int alphabet : {1, 2, 4, 256}) {
    for (const int n : {0, 1, 2, 3, 6, 7, 8, 13, 40, 41, 100, 255, 256, 300}) {
      SCOPED_TRACE("alphabet " + std::to_string(alphabet) + " n " +
                   std::to_string(n));
      const std::vector<int> symbols =
          randomSymbols(static_cast<size_t>(n), 0, alphabet - 1, seed++);
      EXPECT_EQ(expectSameOnThreads(symbols, alphabet, 0).order,
                bruteForce(symbols));
      expectSameOnThreads(symbols, 256, 0);
    }
  }
  for (const size_t n : {2U, 7U, 41U, 256U, 1000U, 3000U}) {
    SCOPED_TRACE(n);
    for (const auto &bytes :
         {repeated(n), alternating(n), fibonacci(n), thueMorse(n)}) {
      EXPECT_EQ(expectSameOnThreads(widen(bytes), 256, 0).order,
                bruteForce(widen(bytes)));
    }
  }
  struct Range {
    int base;
    int limit;
  };
  for (const Range &range : {Range{-5, 5}, Range{1000, 1255}, Range{0, 65536},
                             Range{0, INT_MAX}, Range{INT_MIN + 1, 0}}) {
    for (const size_t n : {1U, 50U, 5000U}) {
      SCOPED_TRACE(std::to_string(range.base) + ".." +
                   std::to_string(range.limit) + " n " + std::to_string(n));
      const std::vector<int> symbols =
          randomSymbols(n, range.base, range.limit - 1, seed++);
      EXPECT_EQ(expectSameOnThreads(symbols, range.limit, range.base).order,
                bruteForce(symbols));
    }
  }
}

// Keeps the deep first sort's counters outside the arrays while it lives,
// so that strings of a few hundred symbols take the deep first sort and the
// complete sort of the turning suffixes.
class CountersOutside {
public:
  CountersOutside() { morvel_sort_probe_set_counters_outside(1); }
  ~CountersOutside() { morvel_sort_probe_set_counters_outside(0); }
  CountersOutside(const CountersOutside &) = delete;
  CountersOutside &operator=(const CountersOutside &) = delete;
};

// The far-apart turning suffixes at lengths where the reduced string is
// short: no turning suffix, one, a few, all in groups ordered by their
// spans; and random strings, from just below the length that leaves room
// for the keys (218 symbols with the counters outside). The brute force
// compares periodic suffixes symbol by symbol, so the longest strings are
// checked against libdivsufsort instead.
TEST(SuffixSortBruteForce, ShortStringsThroughTheReducedString) {
  const CountersOutside outside;
  uint32_t seed = 80;
  for (const size_t n : {200U, 217U, 218U, 219U, 300U, 1000U, 2000U, 5000U}) {
    std::vector<NamedBytes> cases = farTurningShapes(n);
    cases.push_back({"random bytes", randomBytes(n, 256, seed++)});
    cases.push_back({"random of 3", randomBytes(n, 3, seed++)});
    cases.push_back({"Thue-Morse", thueMorse(n)});
    cases.push_back({"Fibonacci", fibonacci(n)});
    for (const NamedBytes &c : cases) {
      SCOPED_TRACE(c.name + ", n " + std::to_string(n));
      if (n <= 1000) {
        expectBruteForce(widen(c.bytes), 256, 0);
      } else {
        expectDivsufsort(c.bytes);
      }
    }
  }
}

// The paths of a threaded sort (morvel_sort_probe_threaded_path).
constexpr int kOneThreadPath = 1;
constexpr int kPassesPath = 2;
constexpr int kCompletePath = 3;
// morvel_sort_probe_reduced_depths: the team's passes took the depths.
constexpr int kReducedDepthsAlone = 1;
constexpr int kReducedDepthsTeam = 2;

// Sets the least size of a group that the team divides while it lives.
class LeastLarge {
public:
  explicit LeastLarge(int size) { morvel_sort_probe_set_least_large(size); }
  ~LeastLarge() { morvel_sort_probe_set_least_large(-1); }
  LeastLarge(const LeastLarge &) = delete;
  LeastLarge &operator=(const LeastLarge &) = delete;
};

// Checks that no thread of the last team ordered a task larger than
// `share` entries alone in its first sort, and that they ordered more than
// that in all.
void expectFirstSortShared(int threads, int64_t share) {
  int64_t entries[64] = {};
  int64_t largest[64] = {};
  ASSERT_EQ(morvel_sort_probe_first_sort_entries(entries, largest, 64),
            threads);
  int64_t total = 0;
  for (int t = 0; t < threads; ++t) {
    EXPECT_LE(largest[t], share)
        << "thread " << t << " ordered " << entries[t] << " entries";
    total += entries[t];
  }
  EXPECT_GT(total, share);
}

// A bucket larger than a thread's share is divided by the whole team in the
// first sort. The first sort of every suffix, which the team runs where the
// complete sort does not fit: on a mostly-zero string, whose zero pairs fill
// one bucket (three quarters of the entries). The turning suffixes' first
// sort in the complete sort: on blocks "AB" and a symbol below 'A', whose
// turning suffixes all start with "AB". The entries each thread ordered
// depend on how the system scheduled the threads, which took their tasks by
// ticket: a thread that runs while others wait takes more, so they are only
// shown.
TEST(SuffixSortThreads, DominantBucketIsShared) {
  {
    const LeastLarge least(1);
    const std::vector<uint8_t> bytes = mostlyZero(120000, 9);
    const std::vector<int> symbols = widen(bytes);
    const Sorted one = sortSymbols(symbols, 256, 0);
    EXPECT_TRUE(one.order == divsufsortOracle(bytes));
    for (const int threads : {3, 4, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, every suffix");
      const Sorted team = sortSymbolsOnThreads(symbols, 256, 0, threads);
      EXPECT_EQ(morvel_sort_probe_threaded_path(), kPassesPath);
      EXPECT_TRUE(team.order == one.order);
      EXPECT_TRUE(team.inverse == one.inverse);
      expectFirstSortShared(threads,
                            static_cast<int64_t>(bytes.size() + 1) / threads);
    }
  }
  std::vector<uint8_t> bytes;
  std::mt19937 rng(10);
  while (bytes.size() < (size_t{1} << 21)) {
    bytes.push_back('A');
    bytes.push_back('B');
    bytes.push_back(static_cast<uint8_t>(rng() % 'A'));
  }
  const std::vector<int> symbols = widen(bytes);
  const Sorted one = sortSymbols(symbols, 256, 0);
  EXPECT_TRUE(one.order == divsufsortOracle(bytes));
  const int64_t turning = static_cast<int64_t>(bytes.size() / 3);
  for (const int threads : {2, 3, 4, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads, turning suffixes");
    const Sorted team = sortSymbolsOnThreads(symbols, 256, 0, threads);
    EXPECT_EQ(morvel_sort_probe_threaded_path(), kCompletePath);
    EXPECT_TRUE(team.order == one.order);
    EXPECT_TRUE(team.inverse == one.inverse);
    expectFirstSortShared(threads, (turning + 1) / threads);
  }
}

// Runs of random symbols and lengths up to `longest`.
std::vector<uint8_t> randomRuns(size_t n, int distinct, int longest,
                                uint32_t seed) {
  std::vector<uint8_t> v;
  std::mt19937 rng(seed);
  while (v.size() < n) {
    const auto symbol = static_cast<uint8_t>(
        'a' + static_cast<int>(rng() % static_cast<unsigned>(distinct)));
    const size_t length = 1 + rng() % static_cast<unsigned>(longest);
    v.insert(v.end(), std::min(length, n - v.size()), symbol);
  }
  return v;
}

// The complete sort on a team at lengths of a few hundred to a few thousand
// symbols (its counters outside the arrays): no turning suffix (one symbol
// repeated), turning suffixes all apart after their first sort (random
// bytes), reduced strings of every kind (periodic strings, runs, a
// dominant symbol), runs placed in bulk by either scan; with the library's
// blocks of the induction scans and with blocks of one, seven and 64
// entries, which also leave runs from that length on to the team and cut
// the blocks at the descending scan's frontier and the chains that thread
// 0 places alone to a quarter and a half of a block; and, on two threads,
// blocks that thread 0 scans half of as one thread does, also taken as if
// it had placed in the other half, which it then scans too.
TEST(SuffixSortThreads, CompleteSortOnTeamAtShortLengths) {
  const CountersOutside outside;
  std::vector<std::vector<uint8_t>> inputs;
  uint32_t seed = 40;
  for (const size_t n : {240U, 300U, 1000U, 5000U}) {
    for (const int distinct : {1, 2, 4, 200}) {
      inputs.push_back(randomBytes(n, distinct, seed++));
    }
    inputs.push_back(alternating(n));
    inputs.push_back(fibonacci(n));
    inputs.push_back(thueMorse(n));
    inputs.push_back(mostlyZero(n, seed++));
    inputs.push_back(randomRuns(n, 3, 40, seed++));
    inputs.push_back(randomRuns(n, 200, 300, seed++));
  }
  struct Run {
    int block;
    int threads;
    bool rescan = false; // thread 0's part scans taken as if they overlapped
  };
  const Run runs[] = {{-1, 2}, {-1, 3}, {-1, 8},       {1, 3}, {7, 2},
                      {7, 8},  {64, 2}, {64, 2, true}, {64, 4}};
  int64_t direct = 0; // entries that thread 0 of a team of two scanned
  for (const auto &bytes : inputs) {
    const std::vector<int> symbols = widen(bytes);
    const Sorted one = sortSymbols(symbols, 256, 0);
    for (const Run &run : runs) {
      // Blocks of a few entries take a barrier each: short strings only.
      if (run.block > 0 && run.block < 64 && bytes.size() > 1000) {
        continue;
      }
      SCOPED_TRACE("n " + std::to_string(bytes.size()) + " block " +
                   std::to_string(run.block) + " threads " +
                   std::to_string(run.threads) + ": " +
                   std::string(bytes.begin(), bytes.begin() + 8));
      morvel_sort_probe_set_scan_block(run.block);
      morvel_sort_probe_set_rescan_direct(run.rescan ? 1 : 0);
      const Sorted team = sortSymbolsOnThreads(symbols, 256, 0, run.threads);
      morvel_sort_probe_set_rescan_direct(0);
      morvel_sort_probe_set_scan_block(-1);
      EXPECT_EQ(morvel_sort_probe_threaded_path(), kCompletePath);
      EXPECT_TRUE(team.order == one.order);
      EXPECT_TRUE(team.inverse == one.inverse);
      if (run.threads == 2) {
        direct += morvel_sort_probe_direct_entries();
      }
    }
  }
  // Blocks before the frontier were shared by a team of two's other split.
  EXPECT_GT(direct, 0);
}

// The reduced string's passes on a team with its groups' known depths, the
// team dividing every group it can: stretches repeated with a few changes
// (groups that agree far beyond the first sort's depth), runs, and texts of
// few symbols; each against one thread and divsufsort. The repeated
// stretches are sorted by the team's passes at every length, short ones
// included; the others may leave a group too large to share out (sorted on
// thread 0, which some must be) or none to sort.
TEST(SuffixSortThreads, ReducedPassesWithDepthsOnTeam) {
  const CountersOutside outside;
  struct Input {
    std::vector<uint8_t> bytes;
    bool echoes;
  };
  std::vector<Input> inputs;
  uint32_t seed = 70;
  for (const size_t n : {400U, 3000U, 20000U, 140000U}) {
    for (const size_t period : {n / 40, n / 5}) {
      std::vector<uint8_t> repeated = randomBytes(period, 4, seed++);
      std::mt19937 rng(seed++);
      while (repeated.size() < n) {
        const size_t at = repeated.size() - period;
        repeated.push_back(rng() % 97 == 0 ? static_cast<uint8_t>(rng() % 4)
                                           : repeated[at]);
      }
      inputs.push_back({repeated, true});
    }
    inputs.push_back({randomRuns(n, 3, 12, seed++), false});
    inputs.push_back({randomBytes(n, 2, seed++), false});
    inputs.push_back({fibonacci(n), false});
    // A block of five repeated, one symbol changed halfway: a group of
    // nearly every turning suffix.
    std::vector<uint8_t> nearly(n);
    for (size_t i = 0; i < n; ++i) {
      nearly[i] = static_cast<uint8_t>("abaac"[i % 5]);
    }
    nearly[n / 2] = 'b';
    inputs.push_back({nearly, false});
  }
  int alone = 0; // sorts whose reduced string had one group too large
  for (const auto &input : inputs) {
    const std::vector<uint8_t> &bytes = input.bytes;
    const std::vector<int> symbols = widen(bytes);
    const Sorted one = sortSymbols(symbols, 256, 0);
    EXPECT_TRUE(one.order == divsufsortOracle(bytes));
    for (const int least : {-1, 2, 40}) {
      const LeastLarge large(least);
      for (const int threads : {2, 3, 8}) {
        SCOPED_TRACE("n " + std::to_string(bytes.size()) + " least large " +
                     std::to_string(least) + " threads " +
                     std::to_string(threads) + ": " +
                     std::string(bytes.begin(), bytes.begin() + 8));
        const Sorted team = sortSymbolsOnThreads(symbols, 256, 0, threads);
        EXPECT_EQ(morvel_sort_probe_threaded_path(), kCompletePath);
        if (input.echoes) {
          EXPECT_EQ(morvel_sort_probe_reduced_depths(), kReducedDepthsTeam);
        }
        alone += morvel_sort_probe_reduced_depths() == kReducedDepthsAlone;
        EXPECT_TRUE(team.order == one.order);
        EXPECT_TRUE(team.inverse == one.inverse);
      }
    }
  }
  EXPECT_GT(alone, 0);
}

// A string that repeats one block on a team: the chains of whole blocks and
// the inversion (by the team on long strings), with the last two blocks
// sorted by one thread (short blocks) or by the team's complete sort (blocks
// of 70,000 symbols).
TEST(SuffixSortThreads, StringsThatRepeatABlock) {
  struct Case {
    size_t block;
    size_t n;
  };
  // From 2^22 symbols on the team places the chains and inverts.
  const Case cases[] = {{1, 300000},     {3, 200001},         {70000, 280000},
                        {70000, 300000}, {5, (1U << 22) + 3}, {1, 1U << 22}};
  for (const Case &c : cases) {
    const std::vector<uint8_t> block = randomBytes(c.block, 200, 93);
    std::vector<int> symbols(c.n);
    for (size_t i = 0; i < c.n; ++i) {
      symbols[i] = block[i % c.block];
    }
    const Sorted one = sortSymbols(symbols, 256, 0);
    for (const int threads : {2, 3, 8}) {
      SCOPED_TRACE("block " + std::to_string(c.block) + ", n " +
                   std::to_string(c.n) + ", " + std::to_string(threads) +
                   " threads");
      morvel_sort_probe_take_repeating_block();
      // The library's team sorts the last two blocks from a MiB on.
      morvel_sort_probe_set_least_repeats_on_team(c.block > 65536 ? 0 : -1);
      const Sorted team = sortSymbolsOnThreadsOnce(symbols, 256, 0, threads);
      morvel_sort_probe_set_least_repeats_on_team(-1);
      EXPECT_NE(morvel_sort_probe_take_repeating_block(), 0);
      if (c.block > 65536) {
        EXPECT_EQ(morvel_sort_probe_threaded_path(), kCompletePath);
      }
      EXPECT_TRUE(team.order == one.order);
      EXPECT_TRUE(team.inverse == one.inverse);
    }
  }
}

// The team's placing of a string that repeats one block, at short lengths
// (the probe lets a team place them from any length, and has it check a
// candidate period from an eighth of them on): every remainder of n by
// the period, heads whose chains are cut short, and near misses whose
// disagreement only the team's check of a long run sees. The team must
// take the period just when one thread does.
TEST(SuffixSortThreads, TeamPlacesStringsThatRepeatABlock) {
  std::vector<std::vector<int>> blocks = {{7}, {1, 2}, {3, 1, 2}, {1, 2, 1, 3}};
  uint32_t seed = 94;
  for (const size_t size : {size_t{5}, size_t{17}, size_t{64}}) {
    blocks.push_back(randomSymbols(size, 0, 255, seed++));
  }
  morvel_sort_probe_set_least_repeats_on_team(0);
  for (const std::vector<int> &block : blocks) {
    const size_t p = block.size();
    for (const size_t n : {4 * p, 4 * p + 1, 5 * p - 1, 10 * p + 3, 97 * p + 1,
                           size_t{3000}, size_t{20000}}) {
      if (n < 4 * p) {
        continue;
      }
      std::vector<int> symbols(n);
      for (size_t i = 0; i < n; ++i) {
        symbols[i] = block[i % p];
      }
      for (const size_t changed : {n, size_t{0}, n / 2, n - 1}) {
        std::vector<int> v = symbols;
        if (changed < n) {
          v[changed] = 255 - v[changed];
        }
        morvel_sort_probe_take_repeating_block();
        const Sorted one = sortSymbolsOnce(v, 256, 0, 1);
        const int periodic = morvel_sort_probe_take_repeating_block();
        EXPECT_EQ(periodic != 0, changed == n);
        for (const int threads : {2, 3, 8, n == 20000 ? 64 : 8}) {
          SCOPED_TRACE("block " + std::to_string(p) + ", n " +
                       std::to_string(n) + ", changed at " +
                       std::to_string(changed) + ", " +
                       std::to_string(threads) + " threads");
          const Sorted team = sortSymbolsOnThreadsOnce(v, 256, 0, threads);
          EXPECT_EQ(morvel_sort_probe_take_repeating_block(), periodic);
          EXPECT_TRUE(team.order == one.order);
          EXPECT_TRUE(team.inverse == one.inverse);
        }
      }
    }
  }
  morvel_sort_probe_set_least_repeats_on_team(-1);
}

// Which path a threaded sort takes with the library's layout: the complete
// sort for bytes from 131,073 symbols on, at two threads too; below, the
// first sort and the passes from three threads on and one thread's sort
// for two; wider alphabets on the passes.
TEST(SuffixSortThreads, PathsByLengthAndAlphabet) {
  struct Case {
    size_t n;
    int limit;
    int threads;
    int path;
  };
  for (const Case &c :
       {Case{131073, 256, 2, kCompletePath},
        Case{131073, 256, 8, kCompletePath}, Case{131072, 256, 8, kPassesPath},
        Case{131072, 256, 2, kOneThreadPath}, Case{200000, 257, 2, kPassesPath},
        Case{200000, 257, 8, kPassesPath}}) {
    SCOPED_TRACE(std::to_string(c.n) + " symbols below " +
                 std::to_string(c.limit) + " on " + std::to_string(c.threads));
    const std::vector<int> symbols =
        randomSymbols(c.n, 0, c.limit - 1, static_cast<uint32_t>(c.n));
    sortSymbolsOnThreads(symbols, c.limit, 0, c.threads);
    EXPECT_EQ(morvel_sort_probe_threaded_path(), c.path);
  }
}
#endif

// Inputs above the crossover, where every thread of a team gets work: the
// first sort's packings, periodic strings whose groups stay large for many
// passes (an all-equal input is one group of n entries), text with long
// repeats, and wide alphabets with negative bases.
TEST(SuffixSortThreads, LargeInputsMatchOneThread) {
  for (const auto &bytes :
       {randomBytes(131328, 256, 1), randomBytes(131328, 2, 2),
        randomBytes(400000, 20, 3), repeated(400000), alternating(400000),
        alternating(200000), fibonacci(400000), thueMorse(400000),
        mostlyZero(400000, 12)}) {
    SCOPED_TRACE(std::string(bytes.begin(), bytes.begin() + 8));
    EXPECT_TRUE(expectSameOnThreads(widen(bytes), 256, 0).order ==
                divsufsortOracle(bytes));
  }
  std::vector<int> wide = randomSymbols(200000, -300000, 299999, 4);
  expectSameOnThreads(wide, 300000, -300000);
  std::vector<int> ends = randomSymbols(300000, 0, 2, 5);
  for (int &x : ends) {
    x = x == 0 ? INT_MIN + 1 : (x == 1 ? -1 : INT_MIN + 2);
  }
  expectSameOnThreads(ends, 0, INT_MIN + 1);
  expectSameOnThreads(randomSymbols(300000, 0, 65535, 6), 65536, 0);
}

// Lines of a small vocabulary with copied stretches, as text and source are.
TEST(SuffixSortThreads, RepetitiveLinesMatchOneThread) {
  std::mt19937 rng(11);
  const std::vector<std::string> words = {"int ",  "return ", "while (",
                                          "for (", "i < n",   "; ++i) ",
                                          "{\n",   "}\n",     "x[i] = "};
  std::vector<uint8_t> bytes;
  while (bytes.size() < 1000000) {
    const std::string &w = words[rng() % words.size()];
    bytes.insert(bytes.end(), w.begin(), w.end());
    if (rng() % 40 == 0 && bytes.size() > 20000) {
      const size_t from = rng() % (bytes.size() - 20000);
      const std::vector<uint8_t> copy(bytes.begin() + static_cast<long>(from),
                                      bytes.begin() + static_cast<long>(from) +
                                          20000);
      bytes.insert(bytes.end(), copy.begin(), copy.end());
    }
  }
  EXPECT_TRUE(expectSameOnThreads(widen(bytes), 256, 0).order ==
              divsufsortOracle(bytes));
}

// Real files of this machine, concatenated in sorted path order, until the
// input is long enough for the bucket sort to pack three bytes per key.
std::vector<uint8_t> systemFiles(size_t wanted) {
  std::vector<std::filesystem::path> paths;
  for (const char *root : {"/usr/include", "/usr/lib"}) {
    std::error_code ec;
    auto it = std::filesystem::recursive_directory_iterator(
        root, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code typeError;
      if (it->is_regular_file(typeError) && !it->is_symlink(typeError)) {
        paths.push_back(it->path());
      }
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<uint8_t> bytes;
  bytes.reserve(wanted);
  for (const auto &path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      continue;
    }
    const size_t before = bytes.size();
    bytes.resize(wanted);
    in.read(reinterpret_cast<char *>(bytes.data() + before),
            static_cast<std::streamsize>(wanted - before));
    bytes.resize(before + static_cast<size_t>(in.gcount()));
    if (bytes.size() == wanted) {
      break;
    }
  }
  return bytes;
}

TEST(SuffixSortLarge, SystemFilesWithThreeBytesPerKey) {
  const size_t wanted = 67240192 + 4096;
  const std::vector<uint8_t> bytes = systemFiles(wanted);
  ASSERT_EQ(bytes.size(), wanted) << "not enough readable system files";
  expectDivsufsort(bytes);
}

// The lengths where the old first sort packs a third byte per key, as a
// text-like string of few symbols; the deep first sort orders strings this
// long by one word of symbols after the first two.
TEST(SuffixSortLarge, DeepFirstSortAtThreeBytesPerKey) {
  for (const size_t n : {67240191U, 67240192U}) {
    SCOPED_TRACE(n);
    expectDivsufsort(randomBytes(n, 12, static_cast<uint32_t>(n)));
  }
}

// From 32 Mi symbols on the deep first sort orders by one word fewer; the
// team's passes must start at the depth it reached.
TEST(SuffixSortLarge, TeamAtOneWordFirstSort) {
  const std::vector<int> symbols = widen(randomBytes((1U << 25) + 4096, 20, 8));
  const Sorted one = sortSymbols(symbols, 256, 0);
  for (const int threads : {3, 8}) {
    const Sorted team = sortSymbolsOnThreads(symbols, 256, 0, threads);
    EXPECT_TRUE(team.order == one.order) << threads << " threads";
    EXPECT_TRUE(team.inverse == one.inverse) << threads << " threads";
  }
}

} // namespace
