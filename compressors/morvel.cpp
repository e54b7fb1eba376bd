// morvel.cpp - the block-sort size estimator behind morvelCompress.
//
// An estimate sorts the suffixes of the input, walks the Burrows-Wheeler
// sequence through a move-to-front list and sums the ideal code lengths of
// an adaptive two-level model: the state of each rank given the previous
// state, then the rank within its state; runs of rank 0 are charged by their
// length. The result is exact to the last bit of the double: every cost term
// is formed and added in walk order, as the model defines it. The speed-ups
// below (a vector search of the list, rank counts kept as stretches of equal
// values) change how the model is stored, never a value it yields.
#include <emmintrin.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "morvel.h"

// The C library's assertion report, called directly so that the internal
// check stays in force whether or not NDEBUG is defined.
extern "C" void __assert_fail(const char *assertion, const char *file,
                              unsigned int line, const char *function) noexcept
    __attribute__((__noreturn__));

namespace {

// Number of model states the per-estimate tables have room for.
constexpr int MAXSTATES = 13;
// Move-to-front ranks, one per byte value.
constexpr int kRanks = 256;
// The double nearest to ln 1.532: rank r lies in state ln(r + 1) / this.
constexpr double kStateBase = 0.4265740713183996;
// Added to the rank counts for every coded rank.
constexpr int64_t kRankIncrement = 52;
// Growth of the two arrays: capacity = n * factor + slack.
constexpr double kGrowthFactor = 1.2;
constexpr double kGrowthSlack = 10.0;
// ln 2, to turn nats into bits.
constexpr double kLn2 = 0.6931471805599453;

// The longest input: the sorter counts its n + 1 suffixes in an int.
constexpr size_t kMaxInput = MORVEL_MAX_INPUT;

// One estimator instance: the rank-to-state table and the two arrays the
// suffix sorter works in. Created zero-filled; owns both arrays.
struct BSCI {
  int rankToState[kRanks];
  int stateCount;
  int *symbolBuffer;
  int *suffixBuffer;
  int bufferCapacity; // entries of each array; 0 while there are none
};

// The adaptive model of one estimate; lives on the stack of bs_compress.
//
// The rank counts are non-increasing and change only by pooling, which sets
// a whole range of ranks to one value, so they are kept as stretches of equal
// counts: bit k of stretchStarts marks rank k as the first rank of a stretch,
// and stretchValue[k] holds that stretch's count (read only at stretch
// starts). Rank 0 always starts a stretch.
struct Model {
  alignas(16) unsigned char mtfList[kRanks];
  uint64_t stretchStarts[kRanks / 64];
  int64_t stretchValue[kRanks];
  int64_t stateRankTotals[MAXSTATES];
  int64_t transitionCounts[MAXSTATES][MAXSTATES];
  int64_t stateTotals[MAXSTATES];
  int lastRankOfState[MAXSTATES];
};

void resetStatistics(BSCI *bsci) {
  int previous = 0;
  int gapSum = 0;
  for (int rank = 0; rank < kRanks; ++rank) {
    const double v = log(static_cast<double>(rank) + 1.0) / kStateBase;
    const int f = static_cast<int>(v);
    if (f - previous > 1) {
      gapSum += f - previous - 1;
    }
    bsci->rankToState[rank] = f - gapSum;
    previous = f;
  }
  bsci->stateCount = bsci->rankToState[kRanks - 1] + 1;
  if (bsci->stateCount > MAXSTATES) {
    __assert_fail("0 && \"MAXSTATES should be larger.\"", __FILE_NAME__,
                  __LINE__, __func__);
  }
}

void freeBSCI(BSCI *bsci) {
  // Both pointers are released even while the capacity is still 0: a failed
  // growth may have left the first array resized and the second not.
  free(bsci->symbolBuffer);
  free(bsci->suffixBuffer);
  bsci->symbolBuffer = nullptr;
  bsci->suffixBuffer = nullptr;
  bsci->bufferCapacity = 0;
  free(bsci);
}

// Grows both arrays to hold n + 1 entries. Returns false when memory cannot
// be had; the arrays are then left for freeBSCI to release.
bool growBuffers(BSCI *bsci, int n) {
  if (bsci->bufferCapacity >= n + 1) {
    return true;
  }
  const double grown = static_cast<double>(n) * kGrowthFactor + kGrowthSlack;
  const int capacity =
      grown >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(grown);
  const size_t bytes = static_cast<size_t>(capacity) * sizeof(int);
  // realloc, not calloc: the slack beyond n + 1 entries is never touched, so
  // it costs no resident memory.
  void *symbols = realloc(bsci->symbolBuffer, bytes);
  if (symbols == nullptr) {
    return false;
  }
  bsci->symbolBuffer = static_cast<int *>(symbols);
  void *suffixes = realloc(bsci->suffixBuffer, bytes);
  if (suffixes == nullptr) {
    return false;
  }
  bsci->suffixBuffer = static_cast<int *>(suffixes);
  bsci->bufferCapacity = capacity;
  return true;
}

// Position of symbol in the list: four 16-byte compares per 64 bytes.
inline int findRank(const unsigned char *list, unsigned char symbol) {
  const __m128i key = _mm_set1_epi8(static_cast<char>(symbol));
  for (int base = 0;; base += 64) {
    const auto *block = reinterpret_cast<const __m128i *>(list + base);
    const auto m0 = static_cast<uint64_t>(static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(block), key))));
    const auto m1 = static_cast<uint64_t>(static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(block + 1), key))));
    const auto m2 = static_cast<uint64_t>(static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(block + 2), key))));
    const auto m3 = static_cast<uint64_t>(static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(block + 3), key))));
    const uint64_t mask = m0 | (m1 << 16) | (m2 << 32) | (m3 << 48);
    if (mask != 0) {
      return base + __builtin_ctzll(mask);
    }
  }
}

// First rank of the stretch that holds rank.
inline int stretchStartOf(const Model &model, int rank) {
  int word = rank >> 6;
  uint64_t bits = model.stretchStarts[word] & (~0ULL >> (63 - (rank & 63)));
  while (bits == 0) {
    bits = model.stretchStarts[--word];
  }
  return word * 64 + 63 - __builtin_clzll(bits);
}

inline void setStretchStart(Model &model, int rank) {
  model.stretchStarts[rank >> 6] |= 1ULL << (rank & 63);
}

inline void clearStretchStart(Model &model, int rank) {
  model.stretchStarts[rank >> 6] &= ~(1ULL << (rank & 63));
}

// Clears the start marks of ranks first..last (first <= last).
void clearStretchStarts(Model &model, int first, int last) {
  for (int word = first >> 6; word <= last >> 6; ++word) {
    const int low = word == first >> 6 ? first & 63 : 0;
    const int high = word == last >> 6 ? last & 63 : 63;
    const uint64_t mask = (~0ULL >> (63 - high)) & (~0ULL << low);
    model.stretchStarts[word] &= ~mask;
  }
}

// Adds delta to the count of every rank first..last, as seen by the state
// rank totals.
inline void addToStateTotals(Model &model, const int *rankToState, int first,
                             int last, int64_t delta) {
  int state = rankToState[first];
  for (;;) {
    const int end = last < model.lastRankOfState[state]
                        ? last
                        : model.lastRankOfState[state];
    model.stateRankTotals[state] += delta * (end - first + 1);
    if (end == last) {
      return;
    }
    first = end + 1;
    ++state;
  }
}

// The rank count update after coding rank: 52 is pooled with the counts of
// rank, rank - 1, ... while the next count is below the group's mean, and the
// group is set to the truncated mean. Within a stretch of equal counts c whose
// top is rank j, the test c * (rank - j') < sum' gives the same answer for
// every j' of the stretch (both sides grow by c per rank), so stretches join
// or stop whole; the stretch holding rank always joins.
void poolRankCounts(Model &model, const int *rankToState, int rank) {
  const int topStart = stretchStartOf(model, rank);
  const int64_t topValue = model.stretchValue[topStart];
  int64_t sum = kRankIncrement + topValue * (rank - topStart + 1);
  int j = topStart - 1;
  while (j >= 0) {
    const int start = stretchStartOf(model, j);
    const int64_t value = model.stretchValue[start];
    if (value * (rank - j) >= sum) {
      break;
    }
    sum += value * (j - start + 1);
    j = start - 1;
  }
  const int64_t average = sum / (rank - j);

  // State rank totals: every pooled rank moves from its count to the average.
  for (int last = rank; last > j;) {
    const int start = last == rank ? topStart : stretchStartOf(model, last);
    const int64_t delta = average - model.stretchValue[start];
    if (delta != 0) {
      addToStateTotals(model, rankToState, start, last, delta);
    }
    last = start - 1;
  }

  // Ranks above the pooled group keep their count: split the top stretch.
  if (rank + 1 < kRanks) {
    const int nextStart = stretchStartOf(model, rank + 1);
    if (nextStart != rank + 1) {
      setStretchStart(model, rank + 1);
      model.stretchValue[rank + 1] = topValue;
    }
  }
  if (j + 2 <= rank) {
    clearStretchStarts(model, j + 2, rank);
  }
  setStretchStart(model, j + 1);
  model.stretchValue[j + 1] = average;
  // Keep the stretches maximal so that later pools take few steps.
  if (rank + 1 < kRanks && model.stretchValue[rank + 1] == average) {
    clearStretchStart(model, rank + 1);
  }
  if (j >= 0 && model.stretchValue[stretchStartOf(model, j)] == average) {
    clearStretchStart(model, j + 1);
  }
}

inline double logOf(int64_t value) {
  return log(static_cast<double>(value));
}

// Estimates bytes data[0..n-1], n >= 1, and stores the estimate in bits into
// *bits. Returns COMPRESSOR_OK, or COMPRESSOR_OUT_OF_MEMORY when the arrays
// cannot be grown.
int bs_compress(BSCI *bsci, const unsigned char *data, int n, double *bits) {
  if (!growBuffers(bsci, n)) {
    return COMPRESSOR_OUT_OF_MEMORY;
  }
  int *const symbols = bsci->symbolBuffer;
  const int *const suffixes = bsci->suffixBuffer;
  for (int i = 0; i < n; ++i) {
    symbols[i] = data[i];
  }
  tanvik_suffix_sort(bsci->symbolBuffer, bsci->suffixBuffer, n, 256, 0);

  // The symbol of each walk position, the byte before its suffix, gathered
  // into the symbol array (free after the sort) so that the walk reads it in
  // order. The whole-input suffix has no byte before it: its walk position
  // (wholeInput) takes the front byte of the list when it is reached.
  auto *const walkBytes = reinterpret_cast<unsigned char *>(symbols);
  int wholeInput = 0;
  for (int i = 0; i <= n; ++i) {
    const int suffix = suffixes[i];
    wholeInput = suffix == 0 ? i : wholeInput;
    walkBytes[i] = data[suffix == 0 ? 0 : suffix - 1];
  }

  Model model;
  const int *const rankToState = bsci->rankToState;
  for (int state = 0; state < MAXSTATES; ++state) {
    model.stateRankTotals[state] = 0;
    model.stateTotals[state] = 13;
    for (int next = 0; next < MAXSTATES; ++next) {
      model.transitionCounts[state][next] = 1;
    }
  }
  model.transitionCounts[0][0] = 0;
  model.stateTotals[0] = 12;
  for (int k = 0; k < kRanks; ++k) {
    model.mtfList[k] = static_cast<unsigned char>(k);
    model.stretchValue[k] = 1;
    model.stateRankTotals[rankToState[k]] += 1;
    model.lastRankOfState[rankToState[k]] = k;
  }
  memset(model.stretchStarts, 0, sizeof model.stretchStarts);
  setStretchStart(model, 0);

  unsigned char *const list = model.mtfList;
  int state = bsci->stateCount - 1;
  double cost = 0.0;
  int i = 0;
  while (i <= n) {
    const unsigned char symbol = i == wholeInput ? list[0] : walkBytes[i];
    const int rank = findRank(list, symbol);
    if (rank == 1) {
      list[1] = list[0];
      list[0] = symbol;
    } else if (rank >= 2) {
      memmove(list + 2, list + 1, static_cast<size_t>(rank - 1));
      list[1] = symbol;
    }

    const int previous = state;
    state = rankToState[rank];
    cost += logOf(model.stateTotals[previous]) -
            logOf(model.transitionCounts[previous][state]);
    ++model.transitionCounts[previous][state];
    ++model.stateTotals[previous];

    cost += logOf(model.stateRankTotals[state]) -
            logOf(model.stretchValue[stretchStartOf(model, rank)]);
    poolRankCounts(model, rankToState, rank);

    const int start = i++;
    if (rank == 0 && start < n) {
      const unsigned char front = list[0];
      while (i <= n && (walkBytes[i] == front || i == wholeInput)) {
        ++i;
      }
      const int64_t length = i - start;
      cost += logOf(length + 1) + logOf(length);
    }
  }
  *bits = (log(static_cast<double>(n)) + cost) / kLn2;
  return COMPRESSOR_OK;
}

} // namespace

extern "C" int morvelCompress(int level, const void *src, size_t srclen,
                              void *dst, size_t *dstlen) {
  (void)level;
  (void)dst;
  if (srclen > kMaxInput) {
    *dstlen = 0;
    return COMPRESSOR_INPUT_TOO_LARGE;
  }
  if (srclen == 0) {
    *dstlen = 0;
    return COMPRESSOR_OK;
  }
  auto *bsci = static_cast<BSCI *>(calloc(1, sizeof(BSCI)));
  if (bsci == nullptr) {
    *dstlen = 0;
    return COMPRESSOR_OUT_OF_MEMORY;
  }
  resetStatistics(bsci);
  double bits = 0.0;
  const int status = bs_compress(bsci, static_cast<const unsigned char *>(src),
                                 static_cast<int>(srclen), &bits);
  freeBSCI(bsci);
  // Every cost term is >= 0, so truncating to size_t truncates toward zero.
  *dstlen = status == COMPRESSOR_OK ? static_cast<size_t>(bits) : 0;
  return status;
}
