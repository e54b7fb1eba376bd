// model_walk.cpp - the estimator's model: the rank-to-state table, and the
// sequential walk that codes the Burrows-Wheeler sequence through it. The
// model's list, pooling and logarithms are inline in estimator_internal.h,
// which the walk's team shares.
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

// Flattened, so that the list, the pooling and the logarithms are inlined:
// a call there costs the walk a few per cent.
__attribute__((flatten)) double walkCost(const BSCI *bsci,
                                         const unsigned char *walkBytes, int n,
                                         int wholeInput, unsigned char *scratch,
                                         size_t scratchBytes, Watch *watch) {
  Model model;
  const int *const rankToState = bsci->rankToState;
  startModel(model, rankToState);

  LogTable logs{scratch, 0,
                static_cast<int64_t>(scratchBytes / sizeof(double))};

  const int sharedRank = firstSharedRank(rankToState);

  unsigned char *const list = model.mtfStorage + 16;
  int state = bsci->stateCount - 1;
  double cost = 0.0;
  int i = 0;
  // One comparison per position when nobody watches.
  int64_t checkpoint = watch != nullptr ? kWalkCheck : int64_t{n} + 1;
  if (watch != nullptr) {
    clock_gettime(CLOCK_MONOTONIC, &watch->walkStart);
  }
  // The symbol of each coded position is searched for in the list before
  // the move of the position before it, and its rank follows from the
  // place found and that move: so the search does not wait for the move's
  // stores, and the two overlap.
  int rank = wholeInput == 0 ? 0 : findRank(list, walkBytes[0]);
  while (i <= n) {
    if (i >= checkpoint) {
      reportWalk(watch, i, n);
      checkpoint = int64_t{i} + kWalkCheck;
      if (stopAsked(watch)) {
        return cost;
      }
    }
    const unsigned char symbol = list[rank];
    // The next coded position: after a rank 0, past the repeats of the
    // front, which the move leaves in place.
    int next = i + 1;
    if (rank == 0 && i < n) {
      next = endOfRepeats(walkBytes, next, n + 1, symbol, wholeInput);
    }
    // The whole-input suffix takes the front byte, at rank 0.
    int nextRank = 0;
    if (next <= n && next != wholeInput) {
      nextRank = placeAfterMove(findRank(list, walkBytes[next]), rank);
    }
    moveRanked(list, rank, symbol);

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

} // namespace morvel_estimator
