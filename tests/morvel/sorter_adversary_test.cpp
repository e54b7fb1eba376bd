// The sorter's comparison sorts against adversaries, on the probe build,
// which counts the comparisons of every group it sorts: McIlroy's adversary
// answering the comparisons of the sort by spans, the byte strings it
// orders, and pivots that are always the least key of their range (the
// probe's worst-pivot setting), under which every split peels off one
// block. Each result is checked against an oracle and each group of k
// entries must take at most kBound k log2 k comparisons; a sort without a
// bound takes about k^2 / 2 on these inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "divsufsort.h"
#include "morvel.h"
#include "span_adversary.h"

extern "C" void morvel_sort_probe_set_worst_pivot(int worst);
extern "C" double morvel_sort_probe_take_comparisons(int64_t *total,
                                                     int64_t *spent);
extern "C" void morvel_sort_probe_sort_by_order(
    int *items, int count, int (*compare)(int, int, void *), void *context);
extern "C" void morvel_sort_probe_split_by_order(
    int *items, int count, int (*compare)(int, int, void *), void *context);
extern "C" void morvel_sort_probe_set_counters_outside(int outside);
extern "C" void morvel_sort_probe_set_least_large(int size);
extern "C" void morvel_sort_probe_set_thread_crossover(int n);
extern "C" void morvel_sort_probe_set_repeating_blocks(int on);

namespace {

// Comparisons a group of k entries may take, per k log2 k.
constexpr double kBound = 4.0;

struct Comparisons {
  int64_t total;    // all comparisons counted
  int64_t spent;    // ranges whose budget of splits ran out
  double worstRate; // of a group: comparisons / (k log2 k)
};

Comparisons takeComparisons() {
  Comparisons c{};
  c.worstRate = morvel_sort_probe_take_comparisons(&c.total, &c.spent);
  return c;
}

// The probe's settings for one test, restored after it.
class ProbeSettings {
public:
  // Strings that repeat a block are sorted from their last two blocks
  // only with repeatingBlocks; without, the cases reach the sorts they are
  // made for.
  explicit ProbeSettings(bool worstPivot, bool countersOutside = false,
                         int leastLarge = -1, bool repeatingBlocks = false) {
    morvel_sort_probe_set_worst_pivot(worstPivot ? 1 : 0);
    morvel_sort_probe_set_repeating_blocks(repeatingBlocks ? 1 : 0);
    morvel_sort_probe_set_counters_outside(countersOutside ? 1 : 0);
    morvel_sort_probe_set_least_large(leastLarge);
    // Every length takes the threaded path, however short.
    morvel_sort_probe_set_thread_crossover(0);
    takeComparisons();
  }
  ~ProbeSettings() {
    morvel_sort_probe_set_worst_pivot(0);
    morvel_sort_probe_set_repeating_blocks(1);
    morvel_sort_probe_set_counters_outside(0);
    morvel_sort_probe_set_least_large(-1);
    morvel_sort_probe_set_thread_crossover(-1);
  }
  ProbeSettings(const ProbeSettings &) = delete;
  ProbeSettings &operator=(const ProbeSettings &) = delete;
};

double kLog2k(double k) {
  return k * std::log2(k);
}

// The suffix array of tanvik_suffix_sort (threads 0) or of
// tanvik_suffix_sort_threads, checked to be the inverse of the symbol
// array's result.
std::vector<int> sortOn(const std::vector<int> &symbols, int limit, int base,
                        int threads) {
  std::vector<int> inverse(symbols);
  inverse.push_back(0);
  std::vector<int> order(inverse.size(), -7);
  const int n = static_cast<int>(symbols.size());
  if (threads == 0) {
    tanvik_suffix_sort(inverse.data(), order.data(), n, limit, base);
  } else {
    tanvik_suffix_sort_threads(inverse.data(), order.data(), n, limit, base,
                               threads);
  }
  for (size_t j = 0; j < order.size(); ++j) {
    const int pos = order[j];
    if (pos < 0 || pos > n || inverse[static_cast<size_t>(pos)] != int(j)) {
      ADD_FAILURE() << "not inverse permutations at rank " << j;
      break;
    }
  }
  return order;
}

std::vector<int> bruteForce(const std::vector<int> &symbols) {
  std::vector<int> sa(symbols.size() + 1);
  std::iota(sa.begin(), sa.end(), 0);
  std::sort(sa.begin(), sa.end(), [&](int a, int b) {
    return std::lexicographical_compare(symbols.begin() + a, symbols.end(),
                                        symbols.begin() + b, symbols.end());
  });
  return sa;
}

std::vector<int> divsufsortOracle(const std::vector<int> &symbols) {
  const std::vector<uint8_t> bytes(symbols.begin(), symbols.end());
  std::vector<int> sa(bytes.size() + 1);
  sa[0] = static_cast<int>(bytes.size());
  EXPECT_EQ(divsufsort(bytes.data(), sa.data() + 1,
                       static_cast<saidx_t>(bytes.size())),
            0);
  return sa;
}

int killerCompare(int a, int b, void *context) {
  return static_cast<span_adversary::Killer *>(context)->compare(a, b);
}

// The adversary answers the comparisons of the sort by spans itself.
TEST(SortAdversary, KillerAgainstTheSortBySpans) {
  for (const int count : {9, 100, 5000, 40000}) {
    takeComparisons();
    span_adversary::Killer killer(count);
    std::vector<int> items(static_cast<size_t>(count));
    std::iota(items.begin(), items.end(), 0);
    morvel_sort_probe_sort_by_order(items.data(), count, killerCompare,
                                    &killer);
    const Comparisons c = takeComparisons();
    const std::vector<int> values = killer.values();
    for (size_t i = 1; i < items.size(); ++i) {
      ASSERT_LT(values[static_cast<size_t>(items[i - 1])],
                values[static_cast<size_t>(items[i])])
          << count << " items, at " << i;
    }
    EXPECT_LE(static_cast<double>(c.total), kBound * kLog2k(count))
        << count << " items";
    if (count >= 100) {
      EXPECT_GE(c.spent, 1) << "the adversary never beat the pivots";
    }
  }
}

// The blocks of 40 bytes whose triples the adversary ordered against the
// sort by spans on the middle entry, at 1.6 M bytes: one group of 40,000
// turning suffixes.
TEST(SortAdversary, KillerBlocksAtOnePointSixMillionBytes) {
  const std::vector<uint8_t> bytes =
      span_adversary::killerBlocks(size_t{1600000});
  ASSERT_EQ(bytes.size(), 1600000U);
  const std::vector<int> symbols(bytes.begin(), bytes.end());
  const std::vector<int> expected = divsufsortOracle(symbols);
  for (const int threads : {0, 2, 4}) {
    const ProbeSettings probe(false);
    EXPECT_TRUE(sortOn(symbols, 256, 0, threads) == expected)
        << threads << " threads";
    const Comparisons c = takeComparisons();
    EXPECT_LE(c.worstRate, kBound) << threads << " threads";
    if (threads == 0) {
      EXPECT_GE(c.spent, 1) << "the blocks never beat the pivots";
      EXPECT_LE(static_cast<double>(c.total),
                kBound * kLog2k(40000) + 4.0 * 1600000.0)
          << "in all";
    }
  }
}

// X y_0 X y_1 ... X y_{k-1} with X = k and y the adversary's values against
// the ternary split of the passes (pseudo-median of nine, four cursors):
// the suffixes that start with X are one group after the first sort, whose
// keys in the first pass order like the y.
TEST(SortAdversary, KillerAgainstTheTernarySplit) {
  constexpr int kGroup = 30000;
  span_adversary::Killer killer(kGroup);
  std::vector<int> items(kGroup);
  std::iota(items.begin(), items.end(), 0);
  morvel_sort_probe_split_by_order(items.data(), kGroup, killerCompare,
                                   &killer);
  const std::vector<int> y = killer.values();
  for (size_t i = 1; i < items.size(); ++i) {
    ASSERT_LT(y[static_cast<size_t>(items[i - 1])],
              y[static_cast<size_t>(items[i])]);
  }
  std::vector<int> symbols;
  for (const int value : y) {
    symbols.push_back(kGroup);
    symbols.push_back(value);
  }
  const std::vector<int> expected = bruteForce(symbols);
  // One thread's tanvik_sort_split, a team member's sort_marked, and the
  // team's divisions of the group.
  for (const int leastLarge : {-1, 64}) {
    for (const int threads : {0, 3}) {
      const ProbeSettings probe(false, false, leastLarge);
      EXPECT_TRUE(sortOn(symbols, kGroup + 1, 0, threads) == expected)
          << threads << " threads";
      const Comparisons c = takeComparisons();
      EXPECT_LE(c.worstRate, kBound) << threads << " threads";
      if (leastLarge < 0) {
        EXPECT_GE(c.spent, 1) << "the adversary never beat the pivots";
      }
      EXPECT_LE(static_cast<double>(c.total),
                kBound * kLog2k(kGroup) + 4.0 * 2.0 * kGroup)
          << threads << " threads";
    }
  }
}

// Inputs that reach each comparison sort, sorted with the worst pivots.
struct WorstCase {
  const char *name;
  std::vector<int> symbols;
  std::vector<int> threads; // 0: tanvik_suffix_sort
  int limit = 256;
  int leastLarge = -1;          // teams divide groups above it (-1: as built)
  bool countersOutside = false; // the deep first sort from a few hundred
                                // symbols
  // Whether a team spends the budget too: where few keys differ, the
  // team's divisions take whole blocks of equal keys at a time.
  bool teamSpends = true;
};

std::vector<int> randomSymbols(size_t n, int limit, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int> v(n);
  for (int &x : v) {
    x = static_cast<int>(rng() % static_cast<unsigned>(limit));
  }
  return v;
}

// X y_0 X y_1 ... X y_{k-1}, y a permutation of 0..k-1 and X = k: the
// suffixes that start with X are one group after the first sort, whose
// keys in the first pass are the ranks of the y.
std::vector<int> pairsAfterOneSymbol(int k, uint32_t seed) {
  std::vector<int> y(static_cast<size_t>(k));
  std::iota(y.begin(), y.end(), 0);
  std::shuffle(y.begin(), y.end(), std::mt19937(seed));
  std::vector<int> v;
  for (const int s : y) {
    v.push_back(k);
    v.push_back(s);
  }
  return v;
}

// Blocks [1, 255, x, y] with 254 >= x >= y >= 2 at random: a quarter of
// the suffixes are turning and start with 1, 255, which makes one bucket
// part larger than the deep first sort's key room.
std::vector<int> turningBlocks(size_t blocks, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int> v;
  for (size_t b = 0; b < blocks; ++b) {
    int x = 2 + static_cast<int>(rng() % 253U);
    int y = 2 + static_cast<int>(rng() % 253U);
    if (x < y) {
      std::swap(x, y);
    }
    v.insert(v.end(), {1, 255, x, y});
  }
  return v;
}

std::vector<int> widen(const std::vector<uint8_t> &bytes) {
  return std::vector<int>(bytes.begin(), bytes.end());
}

// A random block of `period` bytes of four values, repeated: long repeats,
// whose groups take many passes.
std::vector<int> repeatedBlock(size_t n, size_t period, uint32_t seed) {
  const std::vector<int> block = randomSymbols(period, 4, seed);
  std::vector<int> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = block[i % period];
  }
  return v;
}

TEST(SortAdversary, WorstPivotsInEveryComparisonSort) {
  const WorstCase cases[] = {
      // The quicksort first sort of a wide alphabet (tanvik_sort_split).
      {.name = "wide quicksort",
       .symbols = randomSymbols(30000, 1 << 20, 1),
       .threads = {0, 3},
       .limit = 1 << 20},
      // One group in the first pass: tanvik_sort_split, or one thread's
      // sort_marked on a team, or the team's division of it.
      {.name = "one group",
       .symbols = pairsAfterOneSymbol(30000, 2),
       .threads = {0, 3, 8},
       .limit = 30001},
      {.name = "one group divided",
       .symbols = pairsAfterOneSymbol(30000, 3),
       .threads = {3, 8},
       .limit = 30001,
       .leastLarge = 64},
      // Groups whose keys lie in the group itself, named after a heap sort.
      {.name = "repeated block",
       .symbols = repeatedBlock(50000, 997, 7),
       .threads = {0, 3},
       .leastLarge = 64,
       .teamSpends = false},
      {.name = "random of four",
       .symbols = randomSymbols(50000, 4, 4),
       .threads = {0, 3},
       .leastLarge = 64},
      // The deep first sort and the complete sort from a few hundred
      // symbols: the sort by spans and the passes on the reduced string.
      {.name = "deep repeated block",
       .symbols = repeatedBlock(20000, 997, 8),
       .threads = {0, 3},
       .leastLarge = 64,
       .countersOutside = true,
       .teamSpends = false},
      {.name = "deep killer blocks",
       .symbols = widen(span_adversary::killerBlocks(20000)),
       .threads = {0, 3},
       .leastLarge = 64,
       .countersOutside = true},
      // A bucket part larger than the key room, split by order_bucket_part
      // or divided by the team's deep first sort.
      {.name = "large bucket part",
       .symbols = turningBlocks(100000, 6),
       .threads = {0, 4},
       .leastLarge = 64},
  };
  for (const WorstCase &w : cases) {
    const bool bytes = w.limit == 256;
    const std::vector<int> expected =
        bytes ? divsufsortOracle(w.symbols) : bruteForce(w.symbols);
    for (const int threads : w.threads) {
      const ProbeSettings probe(true, w.countersOutside, w.leastLarge);
      EXPECT_TRUE(sortOn(w.symbols, w.limit, 0, threads) == expected)
          << w.name << ", " << threads << " threads";
      const Comparisons c = takeComparisons();
      EXPECT_LE(c.worstRate, kBound) << w.name << ", " << threads << " threads";
      if (threads == 0 || w.teamSpends) {
        EXPECT_GE(c.spent, 1) << w.name << ", " << threads << " threads";
      }
      const double n = static_cast<double>(w.symbols.size());
      EXPECT_LE(static_cast<double>(c.total), 2.0 * kBound * kLog2k(n))
          << w.name << ", " << threads << " threads";
    }
    // The repeated blocks again, sorted from their last two.
    const ProbeSettings probe(true, w.countersOutside, w.leastLarge, true);
    EXPECT_TRUE(sortOn(w.symbols, w.limit, 0, 0) == expected) << w.name;
    const Comparisons c = takeComparisons();
    EXPECT_LE(c.worstRate, kBound) << w.name;
    EXPECT_LE(static_cast<double>(c.total),
              2.0 * kBound * kLog2k(static_cast<double>(w.symbols.size())))
        << w.name;
  }
}

} // namespace
