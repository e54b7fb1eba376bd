// model_walk.cpp - the estimator's model: the rank-to-state table, and the
// sequential walk that codes the Burrows-Wheeler sequence through it, its
// list kept as each symbol's place. The model's pooling and logarithms, and
// the list the walk's team searches, are inline in estimator_internal.h.
#include <math.h>
#include <stdint.h>
#include <time.h>

#include "estimator_internal.h"

// The C library's assertion report, called directly so that the internal
// check stays in force whether or not NDEBUG is defined.
extern "C" void __assert_fail(const char *assertion, const char *file,
                              unsigned int line, const char *function) noexcept
    __attribute__((__noreturn__));

namespace morvel_estimator {

namespace {

// The double nearest to ln 1.532: rank r lies in state ln(r + 1) / this.
constexpr double kStateBase = 0.4265740713183996;

} // namespace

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
    __assert_fail("0 && \"MAXSTATES should be larger.\"", "morvel", __LINE__,
                  __func__);
  }
}

namespace {

// The move-to-front list kept as each symbol's position in it, less one
// (mod 256, so the front's is 255): the rank of a symbol is one load, and a
// move of rank r >= 2 adds one to every entry below r - 1, which is 256 byte
// comparisons in vector registers, the same work for every rank. On random
// bytes, whose ranks spread over the whole list, this is several times
// faster than a search of the list and a move of rank - 1 bytes.
struct ListPlaces {
  alignas(32) unsigned char below[kRanks];
};

// The blocks of places a vector register holds: 32 bytes with AVX2, 16
// with SSE2 (gcc splits wider generic vectors into bytes there).
typedef unsigned char PlaceBlock16 __attribute__((vector_size(16)));
typedef unsigned char PlaceBlock32 __attribute__((vector_size(32)));

// The list in byte order: symbol s at position s.
void startPlaces(ListPlaces &places) {
  for (int s = 0; s < kRanks; ++s) {
    places.below[s] = static_cast<unsigned char>(s - 1);
  }
}

// The move of the symbol at position rank >= 2 to position 1: the symbols
// at positions 1..rank - 1, whose entries are 0..rank - 2, move one back.
template <typename PlaceBlock>
inline void moveToSecondPlace(ListPlaces &places, int rank,
                              unsigned char symbol) {
  const PlaceBlock limit = static_cast<PlaceBlock>(
      PlaceBlock{} + static_cast<unsigned char>(rank - 2));
  auto *const blocks = reinterpret_cast<PlaceBlock *>(places.below);
  for (size_t k = 0; k < kRanks / sizeof(PlaceBlock); ++k) {
    const PlaceBlock entries = blocks[k];
    blocks[k] = entries - static_cast<PlaceBlock>(entries <= limit);
  }
  places.below[symbol] = 0;
}

// The sequential walk, the list kept as places. Inlined into one copy for
// CPUs with AVX2 and one without; both give the same ranks.
template <typename PlaceBlock>
__attribute__((always_inline)) inline double
walkPlaces(const BSCI *bsci, const unsigned char *walkBytes, int n,
           int wholeInput, unsigned char *scratch, size_t scratchBytes,
           Watch *watch) {
  Model model;
  const int *const rankToState = bsci->rankToState;
  startModel(model, rankToState);
  ListPlaces places;
  startPlaces(places);
  unsigned char front = 0;

  LogTable logs{scratch, 0,
                static_cast<int64_t>(scratchBytes / sizeof(double))};

  const int sharedRank = firstSharedRank(rankToState);

  int state = bsci->stateCount - 1;
  double cost = 0.0;
  int i = 0;
  // One comparison per position when nobody watches.
  int64_t checkpoint = watch != nullptr ? kWalkCheck : int64_t{n} + 1;
  if (watch != nullptr) {
    clock_gettime(CLOCK_MONOTONIC, &watch->walkStart);
  }
  // The rank of each coded position is read before the move of the
  // position before it, and follows from the place read and that move: so
  // the load does not wait for the move's stores, and the two overlap.
  int rank = wholeInput == 0
                 ? 0
                 : static_cast<unsigned char>(places.below[walkBytes[0]] + 1);
  while (i <= n) {
    if (i >= checkpoint) {
      reportWalk(watch, i, n);
      checkpoint = int64_t{i} + kWalkCheck;
      if (stopAsked(watch)) {
        return cost;
      }
    }
    // The whole-input suffix takes the front byte, at rank 0.
    const unsigned char symbol = rank == 0 ? front : walkBytes[i];
    // The next coded position: after a rank 0, past the repeats of the
    // front, which the move leaves in place.
    int next = i + 1;
    if (rank == 0 && i < n) {
      next = endOfRepeats(walkBytes, next, n + 1, symbol, wholeInput);
    }
    int nextRank = 0;
    if (next <= n && next != wholeInput) {
      nextRank = placeAfterMove(
          static_cast<unsigned char>(places.below[walkBytes[next]] + 1), rank);
    }
    if (rank == 1) {
      places.below[front] = 0;
      places.below[symbol] = 255;
      front = symbol;
    } else if (rank >= 2) {
      moveToSecondPlace<PlaceBlock>(places, rank, symbol);
    }

    const int previous = state;
    state = rankToState[rank];
    cost += logOfCount(logs, model.stateTotals[previous]) -
            logOfCount(logs, model.transitionCounts[previous][state]);
    ++model.transitionCounts[previous][state];
    ++model.stateTotals[previous];

    // Tested on the rank, which is known early, rather than on the counts.
    if (rank >= sharedRank) {
      cost += rankTerm(logs, model.stateRankTotals[state],
                       model.stretchValue[model.stretchStart[rank]]);
    }
    poolRankCounts(model, rankToState, rank);

    if (rank == 0 && i < n) {
      const int64_t length = next - i;
      cost += logFromTable(logs, length + 1) + logFromTable(logs, length);
    }
    i = next;
    rank = nextRank;
  }
  return cost;
}

// Flattened, so that the list, the pooling and the logarithms are inlined:
// a call there costs the walk a few per cent.
__attribute__((flatten, target("avx2"))) double
walkWithAvx2(const BSCI *bsci, const unsigned char *walkBytes, int n,
             int wholeInput, unsigned char *scratch, size_t scratchBytes,
             Watch *watch) {
  return walkPlaces<PlaceBlock32>(bsci, walkBytes, n, wholeInput, scratch,
                                  scratchBytes, watch);
}

__attribute__((flatten)) double
walkWithSse2(const BSCI *bsci, const unsigned char *walkBytes, int n,
             int wholeInput, unsigned char *scratch, size_t scratchBytes,
             Watch *watch) {
  return walkPlaces<PlaceBlock16>(bsci, walkBytes, n, wholeInput, scratch,
                                  scratchBytes, watch);
}

} // namespace

double walkCostWithoutAvx2(const BSCI *bsci, const unsigned char *walkBytes,
                           int n, int wholeInput, unsigned char *scratch,
                           size_t scratchBytes, Watch *watch) {
  return walkWithSse2(bsci, walkBytes, n, wholeInput, scratch, scratchBytes,
                      watch);
}

double walkCost(const BSCI *bsci, const unsigned char *walkBytes, int n,
                int wholeInput, unsigned char *scratch, size_t scratchBytes,
                Watch *watch) {
  if (__builtin_cpu_supports("avx2")) {
    return walkWithAvx2(bsci, walkBytes, n, wholeInput, scratch, scratchBytes,
                        watch);
  }
  return walkWithSse2(bsci, walkBytes, n, wholeInput, scratch, scratchBytes,
                      watch);
}

} // namespace morvel_estimator
