// walk_team.cpp - the estimator's walk on a team of threads, with the same
// running cost, to the last bit, as the sequential walk (model_walk.cpp).
//
// The model is adaptive: its list and counts change at every coded position
// and the cost is one chain of double additions in walk order, so neither
// can be cut into independent pieces. But the walk's parts depend on each
// other one way only: the list yields the ranks, the ranks alone drive the
// rank counts and, through their states, the transition counts, and the
// logarithms (about 40 % of the sequential walk) need only the counts. The
// walk on a team is a pipeline along that chain:
//  - the ranker (member 0) steps the move-to-front list and overwrites each
//    walk symbol with its rank, publishing how far the ranks are final;
//  - the modeller (member 1) steps the rank counts and finds the runs on
//    those ranks, writing per coded position a record of the rank, its
//    count, its state's total and the run into a ring of chunks in the
//    suffix array's memory (free once the walk symbols are gathered);
//  - the pricers (the others) take the chunks in order. Each forms the rank
//    and run terms of its chunk; counts the transitions once the chunk
//    before is counted (the counts pass from chunk to chunk); forms the
//    state terms; and adds the terms to the running cost once the chunk
//    before is added. So every term is formed as walkCost forms it and the
//    additions run in walk order, one per term, as there.
// With two members, member 0 ranks and models by turns. A member whose part
// is done becomes a pricer.
#include <emmintrin.h>
#include <math.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "estimator_internal.h"
#include "sort/sort_internal.h"

namespace morvel_estimator {

namespace {

// The integers of one coded position's cost terms.
struct WalkRecord {
  int64_t rankTotal;  // stateRankTotals of the rank's state
  int64_t rankCount;  // the coded rank's count
  uint32_t runLength; // the run charged after it; 0 for none
  uint32_t rank;
};

// Below this many bytes the sequential walk is about as fast or faster (on
// prose, which codes fewest positions, the break-even lies near 256 KiB at
// three to six threads; two threads, where member 0 ranks and models, gain
// less and later).
constexpr int kWalkCrossover = 1 << 18;
constexpr int kWalkCrossoverOfTwo = 1 << 20;

// What the members share. The fields one member writes while others poll
// them lie on cache lines of their own.
struct WalkTeam {
  const BSCI *bsci;
  unsigned char *ranks; // the walk symbols, overwritten by their ranks
  int n;
  int wholeInput;
  WalkShape shape;
  unsigned char *ring; // shape.slots chunks of shape.chunkRecords records
  size_t ringBytes;
  Watch *watch; // reported to by the modeller alone; may be null
  // Set by the modeller when the watch asks the walk to stop.
  alignas(64) int stopping;
  // Published by the ranker: ranks[0..ranked] are final, and ranks[ranked]
  // is not 0 (so no run goes on past it) or ranked is n + 1.
  alignas(64) int ranked;
  // Per slot: the number of the chunk that may next be written into it
  // (set by the pricers); the number + 1 of the chunk it holds, with its
  // length (set by the modeller).
  alignas(64) int slotTurn[kMaxSlots];
  alignas(64) int slotReady[kMaxSlots];
  int slotLength[kMaxSlots];
  alignas(64) int nextChunk; // the next chunk for a pricer to take
  int chunks;                // published when modelled is set
  int modelled;
  alignas(64) int stepped; // chunks whose transitions are counted
  // The transition counts and the current state, stepped chunk by chunk.
  alignas(64) int64_t transitionCounts[MAXSTATES][MAXSTATES];
  int64_t stateTotals[MAXSTATES];
  int state;
  alignas(64) int added; // chunks whose terms are in cost
  double cost;
};

// Waits until ready() holds: spinning briefly, then yielding the processor,
// since the member waited for may be one the system has not scheduled, then
// sleeping in short naps, so that waiting members leave the processors to
// the working ones when there are more threads than processors.
template <typename Ready> void waitUntil(Ready ready) {
  for (int round = 0; !ready(); ++round) {
    if (round < 64) {
      _mm_pause();
    } else if (round < 256) {
      sched_yield();
    } else {
      const timespec nap{0, 20000};
      nanosleep(&nap, nullptr);
    }
  }
}

inline int loadAcquire(const int *value) {
  return __atomic_load_n(value, __ATOMIC_ACQUIRE);
}

inline void storeRelease(int *value, int v) {
  __atomic_store_n(value, v, __ATOMIC_RELEASE);
}

// The move-to-front list of a team walk and how far it has come.
struct Ranker {
  alignas(16) unsigned char storage[16 + kRanks];
  int next;        // the next walk position to rank
  int lastNonZero; // the last walk position ranked with a rank above 0
};

void startRanker(Ranker &ranker) {
  startList(ranker.storage);
  ranker.next = 0;
  ranker.lastNonZero = 0;
}

// Sets to 0 the bytes from `from` on that equal front, up to end at most;
// returns the first position that differs, or end. These are the repeats
// after a rank 0, which the list leaves as they are.
inline int zeroRepeats(unsigned char *bytes, int from, int end,
                       unsigned char front) {
  const __m128i key = _mm_set1_epi8(static_cast<char>(front));
  int i = from;
  while (end - i >= 16) {
    auto *const block = reinterpret_cast<__m128i *>(bytes + i);
    const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(
                                _mm_cmpeq_epi8(_mm_loadu_si128(block), key))) &
                            0xFFFFU;
    if (differ != 0) {
      const int same = __builtin_ctz(differ);
      memset(bytes + i, 0, static_cast<size_t>(same));
      return i + same;
    }
    _mm_storeu_si128(block, _mm_setzero_si128());
    i += 16;
  }
  while (i < end && bytes[i] == front) {
    bytes[i++] = 0;
  }
  return i;
}

// Ranks the next batch of walk positions in place and returns how far the
// ranks may be published.
int rankBatch(WalkTeam &team, Ranker &ranker) {
  unsigned char *const list = ranker.storage + 16;
  unsigned char *const ranks = team.ranks;
  const int end = team.n + 1 - ranker.next > team.shape.rankBatch
                      ? ranker.next + team.shape.rankBatch
                      : team.n + 1;
  // The repeats stop before the whole-input suffix, whose byte is only a
  // placeholder; it is ranked in the loop (at rank 0).
  const int repeatsEnd = team.wholeInput >= ranker.next && team.wholeInput < end
                             ? team.wholeInput
                             : end;
  int lastNonZero = ranker.lastNonZero;
  // As in walkCost, each symbol is searched for before the move of the one
  // before it, and its rank follows from the place found and that move.
  int i = ranker.next;
  int rank = i < end && i != team.wholeInput ? findRank(list, ranks[i]) : 0;
  while (i < end) {
    const unsigned char symbol = list[rank];
    ranks[i] = static_cast<unsigned char>(rank);
    lastNonZero = rank != 0 ? i : lastNonZero;
    int next = i + 1;
    if (rank == 0) {
      next = zeroRepeats(ranks, next, next <= repeatsEnd ? repeatsEnd : end,
                         symbol);
    }
    int nextRank = 0;
    if (next < end && next != team.wholeInput) {
      nextRank = placeAfterMove(findRank(list, ranks[next]), rank);
    }
    moveRanked(list, rank, symbol);
    i = next;
    rank = nextRank;
  }
  ranker.next = end;
  ranker.lastNonZero = lastNonZero;
  return end == team.n + 1 ? end : lastNonZero;
}

// The rank counts of a team walk, and the chunk being written.
struct Modeller {
  Model model;        // its list and transition counts unused
  int next;           // the next walk position to model
  int64_t checkpoint; // where the watch is next reported to and asked
  int chunk;
  int filled; // records in the chunk so far
};

unsigned char *slotOf(const WalkTeam &team, int chunk) {
  return team.ring + static_cast<size_t>(chunk % team.shape.slots) *
                         static_cast<size_t>(team.shape.chunkRecords) *
                         sizeof(WalkRecord);
}

void publishChunk(WalkTeam &team, Modeller &modeller) {
  const int slot = modeller.chunk % team.shape.slots;
  team.slotLength[slot] = modeller.filled;
  storeRelease(&team.slotReady[slot], modeller.chunk + 1);
  ++modeller.chunk;
  modeller.filled = 0;
}

// Models the walk positions up to `to` (exclusive), which the ranker has
// published, writing a record per coded position.
__attribute__((flatten)) void modelUpTo(WalkTeam &team, Modeller &modeller,
                                        int to) {
  const int *const rankToState = team.bsci->rankToState;
  const unsigned char *const ranks = team.ranks;
  const int n = team.n;
  Model &model = modeller.model;
  int i = modeller.next;
  unsigned char *slot = slotOf(team, modeller.chunk);
  while (i < to) {
    if (i >= modeller.checkpoint) {
      reportWalk(team.watch, i, n);
      modeller.checkpoint = int64_t{i} + kWalkCheck;
      if (stopAsked(team.watch)) {
        // The walk ends here; what was modelled is priced, and thrown away.
        storeRelease(&team.stopping, 1);
        i = n + 1;
        break;
      }
    }
    if (modeller.filled == 0) {
      const int chunk = modeller.chunk;
      int *const turn = &team.slotTurn[chunk % team.shape.slots];
      waitUntil([&] { return loadAcquire(turn) == chunk; });
      slot = slotOf(team, chunk);
    }
    const int rank = ranks[i];
    WalkRecord record;
    record.rank = static_cast<uint32_t>(rank);
    record.rankTotal = model.stateRankTotals[rankToState[rank]];
    record.rankCount = model.stretchValue[model.stretchStart[rank]];
    poolRankCounts(model, rankToState, rank);
    const int start = i++;
    record.runLength = 0;
    if (rank == 0 && start < n) {
      // Stops by `to` at the latest: ranks[to] is not 0, or to is n + 1.
      i = endOfRepeats(ranks, i, to, 0, -1);
      record.runLength = static_cast<uint32_t>(i - start);
    }
    memcpy(slot + static_cast<size_t>(modeller.filled) * sizeof record, &record,
           sizeof record);
    if (++modeller.filled == team.shape.chunkRecords) {
      publishChunk(team, modeller);
    }
  }
  modeller.next = i;
}

void finishModel(WalkTeam &team, Modeller &modeller) {
  if (modeller.filled > 0) {
    publishChunk(team, modeller);
  }
  team.chunks = modeller.chunk;
  storeRelease(&team.modelled, 1);
}

void startModeller(const WalkTeam &team, Modeller &modeller) {
  startModel(modeller.model, team.bsci->rankToState);
  modeller.checkpoint =
      team.watch != nullptr ? kWalkCheck : int64_t{team.n} + 1;
  modeller.next = 0;
  modeller.chunk = 0;
  modeller.filled = 0;
}

// Takes chunks in order until there are none left. Per chunk: forms the
// rank and run terms and frees the slot; counts the transitions once the
// chunks before are counted, and forms the state terms; adds the terms once
// the chunks before are added.
void priceChunks(WalkTeam &team) {
  // Per record its terms: the state term (before it is formed, first the
  // rank, then the state total), the rank term and the run term (0 for
  // none); and the transition counts.
  struct Terms {
    double state;
    double rank;
    double run;
  };
  Terms terms[kMaxChunkRecords];
  double transitions[kMaxChunkRecords];
  const int *const rankToState = team.bsci->rankToState;
  for (;;) {
    // A chunk is taken once it is ready, so that no member asleep holds up
    // the chunks after it.
    int chunk = 0;
    bool taken = false;
    waitUntil([&] {
      chunk = loadAcquire(&team.nextChunk);
      if (loadAcquire(&team.slotReady[chunk % team.shape.slots]) == chunk + 1) {
        taken = __atomic_compare_exchange_n(&team.nextChunk, &chunk, chunk + 1,
                                            false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_RELAXED);
        return taken;
      }
      return loadAcquire(&team.modelled) != 0 && chunk >= team.chunks;
    });
    if (!taken) {
      return;
    }
    const int slot = chunk % team.shape.slots;
    const int length = team.slotLength[slot];
    const unsigned char *const records = slotOf(team, chunk);
    for (int k = 0; k < length; ++k) {
      WalkRecord record;
      memcpy(&record, records + static_cast<size_t>(k) * sizeof record,
             sizeof record);
      terms[k].state = record.rank;
      terms[k].rank = logOf(record.rankTotal) - logOf(record.rankCount);
      terms[k].run =
          record.runLength == 0
              ? 0.0
              : logOf(int64_t{record.runLength} + 1) + logOf(record.runLength);
    }
    storeRelease(&team.slotTurn[slot], chunk + team.shape.slots);

    waitUntil([&] { return loadAcquire(&team.stepped) == chunk; });
    int state = team.state;
    for (int k = 0; k < length; ++k) {
      const int previous = state;
      state = rankToState[static_cast<int>(terms[k].state)];
      terms[k].state = static_cast<double>(team.stateTotals[previous]);
      transitions[k] =
          static_cast<double>(team.transitionCounts[previous][state]);
      ++team.transitionCounts[previous][state];
      ++team.stateTotals[previous];
    }
    team.state = state;
    storeRelease(&team.stepped, chunk + 1);
    for (int k = 0; k < length; ++k) {
      terms[k].state = log(terms[k].state) - log(transitions[k]);
    }

    waitUntil([&] { return loadAcquire(&team.added) == chunk; });
    double cost = team.cost;
    for (int k = 0; k < length; ++k) {
      cost += terms[k].state;
      cost += terms[k].rank;
      if (terms[k].run != 0.0) {
        cost += terms[k].run;
      }
    }
    team.cost = cost;
    storeRelease(&team.added, chunk + 1);
  }
}

void walkMember(void *context, int self, int size) {
  WalkTeam &team = *static_cast<WalkTeam *>(context);
  if (size == 1) {
    team.cost = walkCost(team.bsci, team.ranks, team.n, team.wholeInput,
                         team.ring, team.ringBytes, team.watch);
    return;
  }
  if (size == 2 && self == 0) {
    Ranker ranker;
    Modeller modeller;
    startRanker(ranker);
    startModeller(team, modeller);
    while (modeller.next <= team.n) {
      modelUpTo(team, modeller, rankBatch(team, ranker));
    }
    finishModel(team, modeller);
  } else if (self == 0) {
    Ranker ranker;
    startRanker(ranker);
    while (ranker.next <= team.n && loadAcquire(&team.stopping) == 0) {
      storeRelease(&team.ranked, rankBatch(team, ranker));
    }
  } else if (size >= 3 && self == 1) {
    Modeller modeller;
    startModeller(team, modeller);
    while (modeller.next <= team.n) {
      int ranked = 0;
      waitUntil([&] {
        ranked = loadAcquire(&team.ranked);
        return ranked > modeller.next;
      });
      modelUpTo(team, modeller, ranked);
    }
    finishModel(team, modeller);
  }
  priceChunks(team);
}

} // namespace

int walkTeamSize(int threads, int n) {
  if (threads < 2 ||
      n < (threads == 2 ? kWalkCrossoverOfTwo : kWalkCrossover)) {
    return 1;
  }
  return threads < kMaxWalkTeam ? threads : kMaxWalkTeam;
}

double walkCostOnTeam(const BSCI *bsci, unsigned char *walkBytes, int n,
                      int wholeInput, unsigned char *ring, size_t ringBytes,
                      int threads, WalkShape shape, Watch *watch) {
  const size_t chunkBytes =
      static_cast<size_t>(shape.chunkRecords) * sizeof(WalkRecord);
  const size_t slots = ringBytes / chunkBytes;
  shape.slots = slots < static_cast<size_t>(shape.slots)
                    ? static_cast<int>(slots)
                    : shape.slots;
  if (shape.slots < 2) {
    return walkCost(bsci, walkBytes, n, wholeInput, ring, ringBytes, watch);
  }
  WalkTeam team{};
  team.bsci = bsci;
  team.ranks = walkBytes;
  team.n = n;
  team.wholeInput = wholeInput;
  team.shape = shape;
  team.ring = ring;
  team.ringBytes = ringBytes;
  team.watch = watch;
  if (watch != nullptr) {
    clock_gettime(CLOCK_MONOTONIC, &watch->walkStart);
  }
  for (int slot = 0; slot < shape.slots; ++slot) {
    team.slotTurn[slot] = slot;
    team.slotReady[slot] = 0;
  }
  startTransitions(team.transitionCounts, team.stateTotals);
  team.state = bsci->stateCount - 1;
  morvel_sort::Crew crew;
  morvel_sort::run_crew(crew, threads, walkMember, &team);
  return team.cost;
}

} // namespace morvel_estimator
