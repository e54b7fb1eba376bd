// White-box tests of the estimator: the estimate as a double, before it is
// truncated, and an instance that serves several estimates. The estimator's
// internal functions are reached through its private header, with the
// module's objects linked into this test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "estimator_internal.h"
#include "reference_estimate.h"

namespace {

using namespace morvel_estimator;

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::string &text) {
  return Bytes(text.begin(), text.end());
}

struct Instance {
  BSCI *bsci;
  Instance() : bsci(static_cast<BSCI *>(calloc(1, sizeof(BSCI)))) {
    resetStatistics(bsci);
  }
  ~Instance() { freeBSCI(bsci); }
  Instance(const Instance &) = delete;
  Instance &operator=(const Instance &) = delete;

  double bits(const Bytes &input) {
    double result = -1.0;
    EXPECT_EQ(bs_compress(bsci, input.data(), static_cast<int>(input.size()),
                          &result),
              COMPRESSOR_OK);
    return result;
  }
};

double freshBits(const Bytes &input) {
  return Instance().bits(input);
}

size_t storedEstimate(const Bytes &input) {
  size_t length = 0;
  EXPECT_EQ(morvelCompress(9, input.data(), input.size(), nullptr, &length),
            COMPRESSOR_OK);
  return length;
}

TEST(EstimatorModel, RankToStateTable) {
  Instance instance;
  // First rank of each state 0..12, and one past the last rank.
  const int firstRank[] = {0, 1, 2, 3, 5, 8, 12, 19, 30, 46, 71, 109, 167, 256};
  for (int state = 0; state < 13; ++state) {
    for (int rank = firstRank[state]; rank < firstRank[state + 1]; ++rank) {
      EXPECT_EQ(instance.bsci->rankToState[rank], state) << "rank " << rank;
    }
  }
  EXPECT_EQ(instance.bsci->stateCount, 13);
}

struct KnownEstimate {
  const char *name;
  Bytes input;
  double bits;
  size_t stored;
};

// The five values the estimator is defined by, exact to the last bit.
const std::vector<KnownEstimate> &definingEstimates() {
  static const std::vector<KnownEstimate> cases = {
      {"one byte a", bytesOf("a"), 12.648806949725769, 12},
      {"ab", bytesOf("ab"), 23.481696963890506, 23},
      {"ba", bytesOf("ba"), 22.704089385226958, 22},
      {"aaaa", bytesOf("aaaa"), 21.934209168588016, 21},
      {"one zero byte", Bytes{0}, 6.285402218862249, 6},
  };
  return cases;
}

TEST(EstimatorModel, DefiningValuesExactly) {
  for (const auto &c : definingEstimates()) {
    EXPECT_EQ(freshBits(c.input), c.bits) << c.name;
    EXPECT_EQ(storedEstimate(c.input), c.stored) << c.name;
  }
}

// The cost terms in walk order, added one by one as the model adds them;
// each term is (ln a - ln b) or, for a run of length L, (ln(L + 1) + ln L).
struct Term {
  int64_t a;
  int64_t b;
  bool run;
};

double sumTerms(const std::vector<Term> &terms, int n) {
  double cost = 0.0;
  for (const auto &t : terms) {
    const double la = std::log(static_cast<double>(t.a));
    const double lb = std::log(static_cast<double>(t.b));
    cost += t.run ? la + lb : la - lb;
  }
  return (std::log(static_cast<double>(n)) + cost) / 0.6931471805599453;
}

// Hand-derived walks that reach what the five defining values do not.
// Notation: rank r in state s; tc = transition count, st = state total,
// srt = state rank total, cnt = rank count.
TEST(EstimatorModel, HandDerivedWalks) {
  struct Case {
    const char *name;
    Bytes input;
    std::vector<Term> terms;
    double log2Product; // the same estimate as log2 of the product of terms
  };
  const std::vector<Case> cases = {
      // "babbb": sorted suffixes "", abbb, b, babbb, bb, bbb give the walk
      // symbols b b b <whole input> b a.
      //  b: rank 98, state 12 -> 10: ln 13 - ln 1; srt[10] 38: ln 38 - ln 1;
      //     pooling 0..98 gives 151 / 99 = 1, no change. List: 0 b 1 2 ...
      //  b: rank 1, state 10 -> 1: ln 13 - ln 1; rank cost ln 1 - ln 1;
      //     ranks 0, 1 become 27. List: b 0 1 ...
      //  b: rank 0, state 1 -> 0: ln 13 - ln 1; rank cost ln 27 - ln 27;
      //     rank 0 becomes 79. The run takes in the whole-input suffix,
      //     which repeats the front b, and the next b: L = 3, ln 4 + ln 3.
      //  a: rank 98 (a sits behind the moved b), state 0 -> 10: ln 12 - ln 1;
      //     srt[10] still 38: ln 38 - ln 1. Last position: no run.
      //  Final term ln 5.
      {"whole-input suffix inside a run mid-walk",
       bytesOf("babbb"),
       {{13, 1, false},
        {38, 1, false},
        {13, 1, false},
        {1, 1, false},
        {13, 1, false},
        {27, 27, false},
        {4, 3, true},
        {12, 1, false},
        {38, 1, false}},
       std::log2(13.0 * 38 * 13 * 13 * 4 * 3 * 12 * 38 * 5)},
      // 200 201 202: sorted suffixes "", whole input, "201 202", "202" give
      // the walk symbols 202 <whole input> 200 201.
      //  202: rank 202, state 12 -> 12: ln 13 - ln 1; srt[12] 89: ln 89 - ln 1.
      //       List: 0 202 1 2 ... 201 203 ...
      //  whole input: front 0 at rank 0, state 12 -> 0: ln 14 - ln 1 (st[12]
      //       now 14); rank cost ln 1 - ln 1; rank 0 becomes 53. Run of 1
      //       (200 follows): ln 2 + ln 1.
      //  200: rank 201, state 0 -> 12: ln 12 - ln 1; ln 89 - ln 1. Pooling:
      //       ranks 1..201 (all 1) join, sum 253; rank 0: 53 * 201 >= 253
      //       stops it; 253 / 201 = 1, no change.
      //  201: rank 202, state 12 -> 12 for the second time: ln 15 - ln 2;
      //       ln 89 - ln 1.  Final term ln 3.
      {"ranks in the highest state",
       Bytes{200, 201, 202},
       {{13, 1, false},
        {89, 1, false},
        {14, 1, false},
        {1, 1, false},
        {2, 1, true},
        {12, 1, false},
        {89, 1, false},
        {15, 2, false},
        {89, 1, false}},
       std::log2(13.0 * 89 * 14 * 2 * 12 * 89 * 7.5 * 89 * 3)},
      // 4 1 3 0: sorted suffixes "", "0", "1 3 0", "3 0", whole input give
      // the walk symbols 0 3 4 1 <whole input>.
      //  0: rank 0, state 12 -> 0: ln 13 - ln 1; ln 1 - ln 1; rank 0 becomes
      //     53. Run of 1: ln 2 + ln 1.
      //  3: rank 3, state 0 -> 3: ln 12 - ln 1; srt[3] 2: ln 2 - ln 1.
      //     Pooling: ranks 1..3 join (sum 55); rank 0: 53 * 3 >= 55 stops.
      //     Ranks 1..3 become 55 / 3 = 18; srt[1] 18, srt[2] 18, srt[3] 19.
      //     List: 0 3 1 2 4 ...
      //  4: rank 4, state 3 -> 3: ln 13 - ln 1; ln 19 - ln 1. Pooling: rank 4
      //     (sum 53), then the stretch 3, 2, 1 of 18s joins whole (18 < 53,
      //     36 < 71, 54 < 89; sum 107); rank 0: 53 * 4 >= 107 stops. Ranks
      //     1..4 become 107 / 4 = 26; srt[3] 52. List: 0 4 3 1 2 ...
      //  1: rank 3, state 3 -> 3: ln 14 - ln 2; ln 52 - ln 26. Pooling: ranks
      //     3, 2, 1 (sum 130); 53 * 3 >= 130 stops; they become 43, rank 4
      //     keeps 26.
      //  whole input: front 0 at rank 0, state 3 -> 0: ln 15 - ln 1;
      //     ln 53 - ln 53. Last position: no run.  Final term ln 4.
      {"pooling over several ranks",
       Bytes{4, 1, 3, 0},
       {{13, 1, false},
        {1, 1, false},
        {2, 1, true},
        {12, 1, false},
        {2, 1, false},
        {13, 1, false},
        {19, 1, false},
        {14, 2, false},
        {52, 26, false},
        {15, 1, false},
        {53, 53, false}},
       std::log2(13.0 * 2 * 12 * 2 * 13 * 19 * 7 * 2 * 15 * 4)},
  };
  for (const auto &c : cases) {
    const int n = static_cast<int>(c.input.size());
    const double expected = sumTerms(c.terms, n);
    EXPECT_NEAR(expected, c.log2Product, 1e-9) << c.name;
    EXPECT_EQ(freshBits(c.input), expected) << c.name;
    EXPECT_EQ(storedEstimate(c.input), static_cast<size_t>(expected)) << c.name;
  }
}

// One instance serving estimates of every size in turn, the defining inputs
// among them, gives each the value of a fresh instance: nothing of an earlier
// estimate and nothing of the grown capacity leaks into the next.
TEST(EstimatorModel, ReusedInstanceMatchesFresh) {
  std::mt19937 random(7);
  std::vector<Bytes> inputs;
  for (const auto &c : definingEstimates()) {
    inputs.push_back(c.input);
  }
  for (size_t size : {5000U, 3U, 300U, 1U, 40000U, 17U}) {
    Bytes b(size);
    for (auto &x : b) {
      x = static_cast<unsigned char>(random() % 5);
    }
    inputs.push_back(b);
  }
  Instance shared;
  for (int round = 0; round < 2; ++round) {
    for (const auto &input : inputs) {
      EXPECT_EQ(shared.bits(input), freshBits(input));
    }
    std::reverse(inputs.begin(), inputs.end());
  }
  for (const auto &c : definingEstimates()) {
    EXPECT_EQ(shared.bits(c.input), c.bits) << c.name;
  }
}

TEST(EstimatorModel, CapacityGrowsByTwentyPercentPlusTen) {
  Instance instance;
  const struct {
    int n;
    int capacity;
  } steps[] = {{5, 16}, {16, 29}, {10, 29}, {28, 29}, {100, 130}, {29, 130}};
  for (const auto &step : steps) {
    instance.bits(Bytes(static_cast<size_t>(step.n), 'x'));
    EXPECT_EQ(instance.bsci->bufferCapacity, step.capacity) << "n " << step.n;
  }
}

// The optimised walk against the plain transcription, exactly, on random
// and structured inputs of many shapes.
TEST(EstimatorModel, MatchesPlainTranscription) {
  std::mt19937 random(12345);
  std::vector<Bytes> inputs;
  for (int alphabet : {1, 2, 3, 4, 16, 64, 256}) {
    for (size_t size : {1U, 2U, 3U, 7U, 64U, 255U, 256U, 257U, 1000U, 4000U}) {
      Bytes b(size);
      for (auto &x : b) {
        x = static_cast<unsigned char>(random() %
                                       static_cast<unsigned>(alphabet));
      }
      inputs.push_back(b);
    }
  }
  // Skewed: mostly a few bytes, now and then any byte (ranks of all sizes
  // with long stretches of equal counts).
  for (int k = 0; k < 20; ++k) {
    Bytes b(3000);
    for (auto &x : b) {
      x = random() % 8 == 0 ? static_cast<unsigned char>(random())
                            : static_cast<unsigned char>('a' + random() % 3);
    }
    inputs.push_back(b);
  }
  // Periodic, Fibonacci word, and descending bytes.
  for (size_t period : {1U, 2U, 5U, 97U}) {
    Bytes b(2000);
    for (size_t i = 0; i < b.size(); ++i) {
      b[i] = static_cast<unsigned char>(200 + i % period);
    }
    inputs.push_back(b);
  }
  std::string fib0 = "b";
  std::string fib1 = "a";
  while (fib1.size() < 3000) {
    std::string next = fib1 + fib0;
    fib0 = fib1;
    fib1 = next;
  }
  inputs.push_back(bytesOf(fib1));
  Bytes descending(1024);
  for (size_t i = 0; i < descending.size(); ++i) {
    descending[i] = static_cast<unsigned char>(255 - i % 256);
  }
  inputs.push_back(descending);

  for (const auto &input : inputs) {
    const double expected =
        reference::estimate(input.data(), input.size()).bits;
    EXPECT_EQ(freshBits(input), expected) << "size " << input.size();
    EXPECT_EQ(storedEstimate(input), static_cast<size_t>(expected));
  }
}

// Shapes that stress the model: every position coded at large ranks, long
// runs, few symbols, prose-like bytes, and a few long runs of random
// lengths between random bytes.
std::vector<Bytes> walkShapes(size_t size) {
  std::mt19937 random(77);
  std::vector<Bytes> inputs;
  Bytes any(size);
  for (auto &x : any) {
    x = static_cast<unsigned char>(random());
  }
  inputs.push_back(any);
  inputs.emplace_back(size, 'q');
  Bytes two(size);
  for (auto &x : two) {
    x = static_cast<unsigned char>('a' + (random() & 1));
  }
  inputs.push_back(two);
  Bytes runs;
  while (runs.size() < size) {
    runs.insert(runs.end(), random() % 3000,
                static_cast<unsigned char>(random() % 4));
    runs.push_back(static_cast<unsigned char>(random()));
  }
  runs.resize(size);
  inputs.push_back(runs);
  static const char *const words[] = {"walk ",  "rank ",  "the ",
                                      "run.\n", "state ", "of "};
  Bytes text;
  while (text.size() < size) {
    const char *w = words[random() % std::size(words)];
    text.insert(text.end(), w, w + std::strlen(w));
  }
  text.resize(size);
  inputs.push_back(text);
  return inputs;
}

// Where the one-threaded sort orders the suffixes completely it writes the
// walk symbols itself, watched or not: they are the bytes gathered before
// the sorted suffixes, with the same whole-input position, and the estimate
// from them is the plain model's. Only the string that repeats one symbol
// takes a path that leaves them to the gather.
TEST(EstimatorSteps, SortWritesTheWalkSymbols) {
  for (const Bytes &input : walkShapes(150000)) {
    const int n = static_cast<int>(input.size());
    const bool repeats = std::count(input.begin(), input.end(), input[0]) == n;
    for (const bool watched : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << static_cast<int>(input[1]) << " " << watched);
      Instance instance;
      morvel_progress progress{};
      Watch watch{&progress, false, 0, {}, {}};
      Watch *const w = watched ? &watch : nullptr;
      ASSERT_TRUE(sortSuffixes(instance.bsci, input.data(), n, 1, w));
      const BSCI &bsci = *instance.bsci;
      Bytes gathered(input.size() + 1);
      const int wholeInput =
          gatherWalkBytes(input.data(), n, bsci.suffixBuffer, gathered.data());
      if (repeats) {
        EXPECT_EQ(bsci.sortedWalk, nullptr);
      } else {
        ASSERT_NE(bsci.sortedWalk, nullptr);
        EXPECT_TRUE(
            std::equal(gathered.begin(), gathered.end(), bsci.sortedWalk));
        EXPECT_EQ(bsci.sortedWholeInput, wholeInput);
      }
      const double expected =
          reference::estimate(input.data(), input.size(), bsci.suffixBuffer)
              .bits;
      EXPECT_EQ(estimateSorted(instance.bsci, input.data(), n, 1, w), expected);
    }
  }
}

// The walk's two copies, for CPUs with AVX2 and without, on the same walk
// symbols: the same running cost (where the CPU lacks AVX2, walkCost is the
// second copy and the reference tests check it).
TEST(EstimatorModel, WalkCopiesForEveryCpuAgree) {
  std::vector<Bytes> inputs = walkShapes(20000);
  for (const size_t size : {1U, 2U, 300U}) {
    inputs.push_back(Bytes(walkShapes(size)[0]));
  }
  for (const Bytes &input : inputs) {
    const int n = static_cast<int>(input.size());
    Instance instance;
    ASSERT_TRUE(sortSuffixes(instance.bsci, input.data(), n));
    auto *const walkBytes =
        reinterpret_cast<unsigned char *>(instance.bsci->symbolBuffer);
    const int wholeInput = gatherWalkBytes(
        input.data(), n, instance.bsci->suffixBuffer, walkBytes);
    auto *const scratch =
        reinterpret_cast<unsigned char *>(instance.bsci->suffixBuffer);
    const size_t scratchBytes = (static_cast<size_t>(n) + 1) * sizeof(int);
    EXPECT_EQ(walkCostWithoutAvx2(instance.bsci, walkBytes, n, wholeInput,
                                  scratch, scratchBytes),
              walkCost(instance.bsci, walkBytes, n, wholeInput, scratch,
                       scratchBytes))
        << "size " << n << ", first byte " << static_cast<int>(input[0]);
  }
}

// The walk on a team against the sequential walk, on the same walk symbols,
// with chunkings small enough that the ranker's batches end inside runs,
// records fill many chunks and the ring wraps around: the running cost is
// the same double.
TEST(EstimatorWalkTeam, SameCostAsTheSequentialWalk) {
  const WalkShape shapes[] = {{1, 1, 2}, {7, 3, 2}, {64, 5, 3}, kWalkShape};
  for (const Bytes &input : walkShapes(20000)) {
    const int n = static_cast<int>(input.size());
    Instance instance;
    ASSERT_TRUE(sortSuffixes(instance.bsci, input.data(), n));
    auto *const walkBytes =
        reinterpret_cast<unsigned char *>(instance.bsci->symbolBuffer);
    const int wholeInput = gatherWalkBytes(
        input.data(), n, instance.bsci->suffixBuffer, walkBytes);
    const Bytes symbols(walkBytes, walkBytes + n + 1);
    auto *const ring =
        reinterpret_cast<unsigned char *>(instance.bsci->suffixBuffer);
    const size_t ringBytes = (static_cast<size_t>(n) + 1) * sizeof(int);
    const double expected =
        walkCost(instance.bsci, walkBytes, n, wholeInput, ring, ringBytes);
    for (const WalkShape &shape : shapes) {
      for (const int threads : {1, 2, 3, 4, kMaxWalkTeam}) {
        std::memcpy(walkBytes, symbols.data(), symbols.size());
        EXPECT_EQ(walkCostOnTeam(instance.bsci, walkBytes, n, wholeInput, ring,
                                 ringBytes, threads, shape),
                  expected)
            << "input " << static_cast<int>(input[0]) << ", " << threads
            << " threads, chunks of " << shape.chunkRecords;
      }
    }
  }
}

// Walk symbols made to defeat the segments' guesses, fed to the walk as they
// are (they need not come from a sort): the walk on a team, with segments of
// a few positions to a few thousand, costs the same double as the walk
// alone.
//  - a front that the guessed pair never reaches: after two 'x' the front
//    is 'x', and three bytes in turn never trade places with it, so the
//    scans from the guess and from the true pair never meet and every
//    segment's pair is found by rescanning all of it; an 'x' now and then
//    (at rank 0) shows a wrong front;
//  - the rest of the list far from byte order: bytes in descending order,
//    and a shuffled alphabet again and again, so that every segment's
//    first uses are ranked wrong at first;
//  - runs over many segments, and the whole-input placeholder at the first
//    and the last position of a segment and inside a run.
TEST(EstimatorWalkTeam, SegmentsGuessedWrongCostTheSame) {
  constexpr int kSize = 30000;
  std::mt19937 random(2024);
  struct Case {
    const char *name;
    Bytes symbols;
    int wholeInput;
  };
  std::vector<Case> cases;
  Bytes frontKept(kSize);
  for (int i = 0; i < kSize; ++i) {
    frontKept[static_cast<size_t>(i)] = static_cast<unsigned char>(
        i < 2 || i % 1000 == 999 ? 'x' : 'a' + i % 3);
  }
  cases.push_back({"front never met", frontKept, kSize - 1});
  Bytes descending(kSize);
  for (int i = 0; i < kSize; ++i) {
    descending[static_cast<size_t>(i)] =
        static_cast<unsigned char>(255 - i % 256);
  }
  cases.push_back({"descending", descending, 0});
  Bytes shuffled;
  Bytes alphabet(256);
  for (int k = 0; k < 256; ++k) {
    alphabet[static_cast<size_t>(k)] = static_cast<unsigned char>(k);
  }
  while (shuffled.size() < kSize) {
    std::shuffle(alphabet.begin(), alphabet.end(), random);
    shuffled.insert(shuffled.end(), alphabet.begin(), alphabet.end());
  }
  shuffled.resize(kSize);
  cases.push_back({"shuffled alphabets", shuffled, 97});
  Bytes runs;
  while (runs.size() < kSize) {
    runs.insert(runs.end(), 1 + random() % 5000,
                static_cast<unsigned char>(random() % 3));
    runs.push_back(static_cast<unsigned char>(random()));
  }
  runs.resize(kSize);
  for (const int wholeInput : {0, 96, 97, 193, 4999, kSize - 1}) {
    cases.push_back({"runs", runs, wholeInput});
  }

  const WalkShape shapes[] = {{1, 1, 2}, {97, 5, 3}, {1000, 64, 4}};
  for (const Case &c : cases) {
    const int n = kSize - 1;
    Instance instance;
    std::vector<int> memory(static_cast<size_t>(kSize));
    auto *const ring = reinterpret_cast<unsigned char *>(memory.data());
    const size_t ringBytes = memory.size() * sizeof(int);
    Bytes walkBytes = c.symbols;
    const double expected = walkCost(instance.bsci, walkBytes.data(), n,
                                     c.wholeInput, ring, ringBytes);
    for (const WalkShape &shape : shapes) {
      for (const int threads : {2, 3, kMaxWalkTeam}) {
        walkBytes = c.symbols;
        EXPECT_EQ(walkCostOnTeam(instance.bsci, walkBytes.data(), n,
                                 c.wholeInput, ring, ringBytes, threads, shape),
                  expected)
            << c.name << ", whole input at " << c.wholeInput << ", " << threads
            << " threads, segments of " << shape.segmentLength;
      }
    }
  }
}

// Random bytes over two values code nearly every walk position at rank 0 or
// 1, and those two ranks pool together, so the pooling sum grows by about 39
// per input byte: at 56 MiB it passes 2^31, where 32-bit counts would
// overflow. The estimate equals the plain transcription's, fed with the
// suffix array the estimate itself sorted, and so does the walk on a team.
TEST(EstimatorLarge, CountsBeyondThirtyTwoBits) {
  const size_t size = size_t{56} << 20;
  Bytes input(size);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (size_t i = 0; i < size; i += 64) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const uint64_t word = x * 0x2545F4914F6CDD1DULL;
    for (size_t k = 0; k < 64 && i + k < size; ++k) {
      input[i + k] = static_cast<unsigned char>('a' + ((word >> k) & 1));
    }
  }
  // The estimate's own steps, with the plain model run on the suffix array
  // between the sort and the walk (which reuses the array's memory).
  Instance instance;
  ASSERT_TRUE(
      sortSuffixes(instance.bsci, input.data(), static_cast<int>(size)));
  const auto expected =
      reference::estimate(input.data(), size, instance.bsci->suffixBuffer);
  // The walk symbols, gathered aside for the walk on a team.
  const int n = static_cast<int>(size);
  Bytes symbols(size + 1);
  const int wholeInput = gatherWalkBytes(
      input.data(), n, instance.bsci->suffixBuffer, symbols.data());
  const double bits =
      estimateSorted(instance.bsci, input.data(), static_cast<int>(size));
  EXPECT_GT(expected.largestCount, int64_t{INT32_MAX});
  EXPECT_EQ(bits, expected.bits);
  const double cost = walkCostOnTeam(
      instance.bsci, symbols.data(), n, wholeInput,
      reinterpret_cast<unsigned char *>(instance.bsci->suffixBuffer),
      (size + 1) * sizeof(int), kMaxWalkTeam);
  EXPECT_EQ((std::log(static_cast<double>(n)) + cost) / kLn2, expected.bits);
}

} // namespace
