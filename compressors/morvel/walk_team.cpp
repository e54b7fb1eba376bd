// walk_team.cpp - the estimator's walk on a team of threads, with the same
// running cost, to the last bit, as the sequential walk (model_walk.cpp).
//
// The model is adaptive: its counts change at every coded position and the
// cost is one chain of double additions in walk order. But the walk's parts
// depend on each other one way only: the list yields the ranks, the ranks
// alone drive the rank counts and, through their states, the transition
// counts, and the logarithms need only the counts. The walk on a team is a
// pipeline along that chain, whose first stage is itself split:
//  - the ranks. The walk positions are cut into segments, which members
//    gather (when the team gathers the walk symbols) and rank side by side,
//    each from a list it guesses (below), overwriting the walk symbols with
//    their ranks;
//  - the modeller (member 0) takes the segments in order, puts right what
//    the guess got wrong, steps the rank counts and the transition counts
//    and finds the runs on the ranks, writing into a ring of chunks in free
//    memory what only it knows: the two counts of each rank term, and the
//    state and transition counts at each chunk's start;
//  - the pricers (every member with nothing to rank) replay a chunk's
//    states, transitions and runs from its final ranks and form its terms
//    as walkCost forms them, chunks side by side;
//  - the adder (member 1) adds the terms of the chunks to the running cost
//    in walk order, one addition per term as there, and frees their slots.
//
// Why a segment can be ranked from a guess. The list's update looks at its
// front two bytes alone: a byte at the front changes nothing, the second
// trades places with the front, any other byte becomes the second, pushing
// the second to the head of the rest of the list. So the front pair after a
// position follows from the pair before it and the byte, and the rest of
// the list holds the bytes pushed into it, latest first, then those never
// pushed, in the order they had. The pairs come first: each segment's bytes
// are scanned from the pair (0, 1) as soon as they are gathered, and the
// true pair is then passed along the segments in order, rescanning each from
// it only until the two scans meet, which on real data takes a few bytes
// (and at worst the segment: every byte is scanned at most three times). A
// segment is then ranked from its true pair and the rest in byte order.
// Every rank comes out right but those of the bytes used for the first time
// in the segment that were not in its pair (at most 254; their ranks count
// the untouched rest before them), and every list after them agrees with
// the true one but in the order of the untouched bytes. The ranker records
// those first uses, and the modeller, which knows the true list at the
// segment's start, puts them right in a few hundred steps.
#include <emmintrin.h>
#include <math.h>
#include <new>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "estimator_internal.h"
#include "sort/sort_internal.h"

namespace morvel_estimator {

namespace {

// The counts of a coded rank's term, which only the modeller knows: written
// for the ranks that share their state (from firstSharedRank on) alone,
// since each rank below is alone in its state and its term is +0.0. The
// rank counts do not fit in 32 bits.
struct RankRecord {
  int64_t rankTotal; // stateRankTotals of the rank's state
  int64_t rankCount; // the coded rank's count
};

static_assert(sizeof(RankRecord) == 16, "a record is one vector store");

// What a chunk's pricer needs besides its records: the walk positions it
// covers and the state and transition counts at its start. The pricer
// replays the states, the transitions and the runs from the final ranks,
// so that the modeller need not store them. The state counts start at 13
// and grow by one per coded position, so they stay below 2^32.
struct ChunkHead {
  int from;       // the first coded position
  int startState; // the state of the rank coded before it
  uint32_t stateTotals[MAXSTATES];
  uint32_t transitions[MAXSTATES][MAXSTATES];
};

// A slot of the ring: the head, then the records of up to chunkRecords
// coded positions, then their terms, at most two each (the state term, then
// the rank term or the run term; a rank term of +0.0 is left out, which
// leaves the running cost as it is, since it is never -0.0).
constexpr size_t kHeadBytes = (sizeof(ChunkHead) + 63) & ~size_t{63};
constexpr int kTermsPerPosition = 2;

size_t slotBytes(WalkShape shape) {
  return kHeadBytes +
         static_cast<size_t>(shape.chunkRecords) *
             (sizeof(RankRecord) + kTermsPerPosition * sizeof(double));
}

// Below this many bytes the sequential walk is about as fast or faster (on
// prose, which codes fewest positions, the break-even lies near 256 KiB at
// three to six threads; two threads gain less and later).
constexpr int kWalkCrossover = 1 << 18;
constexpr int kWalkCrossoverOfTwo = 1 << 20;

// At most this many segments: enough that each member ranks several, so
// that the members finish together and the modeller starts early.
constexpr int kMaxSegments = 256;

// The front two bytes of the move-to-front list.
struct Pair {
  unsigned char front;
  unsigned char second;
};

constexpr Pair kStartPair{0, 1};

inline bool samePair(Pair a, Pair b) {
  return a.front == b.front && a.second == b.second;
}

// The front pair once symbol has been ranked and moved.
inline Pair stepPair(Pair pair, unsigned char symbol) {
  const bool isFront = symbol == pair.front;
  const bool isSecond = symbol == pair.second;
  Pair next;
  next.front = isSecond ? pair.second : pair.front;
  next.second = isFront ? pair.second : (isSecond ? pair.front : symbol);
  return next;
}

// What one segment of walk positions hands the modeller. Lives in the free
// memory beside the ring.
struct Segment {
  int from; // walk positions from..to-1
  int to;
  int wholeInput;  // the whole-input suffix's position in it, or -1
  int lastNonZero; // the last position ranked above 0, or -1
  int firstUses;   // bytes used first in the segment, not of its pair
  Pair guessedEnd; // the pair at the end, scanned from kStartPair
  Pair start;      // the true pair at the start
  unsigned char endList[kRanks]; // the list at the end, as ranked
  unsigned char firstUseBytes[kRanks - 2];
  int firstUsePositions[kRanks - 2];
};

// The fields that one member writes while others poll them, in groups on
// cache lines of their own.
struct alignas(64) Tickets {
  int nextScan;    // the next segment to scan for its pairs
  int nextSegment; // the next segment to rank
};

struct alignas(64) Settling {
  // Segments whose true start pair is set, and may become ranks; the
  // segments claimed for setting it; the true pair after the last set.
  int pairsKnown;
  int settleClaim;
  Pair settledPair;
  // Set by the modeller when the watch asks the walk to stop.
  int stopping;
};

struct alignas(64) Chunks {
  int nextChunk; // the next chunk for a pricer to take
  int chunks;    // published when modelled is set
  int modelled;
};

struct alignas(64) Sum {
  int added; // chunks whose terms are in cost
  double cost;
};

// What the members share.
struct WalkTeam {
  const BSCI *bsci;
  unsigned char *ranks; // the walk symbols, overwritten by their ranks
  // When the team gathers: the input and its sorted suffixes.
  const unsigned char *data;
  const int *suffixes;
  unsigned char *memory; // the free memory: the segments, then the ring
  size_t memoryBytes;
  unsigned char *ring; // shape.slots slots of slotBytes(shape)
  Segment *segments;
  morvel_sort::Crew *crew;
  Watch *watch; // reported to by the modeller alone; may be null
  int n;
  int wholeInput; // -1 while the team gathers the walk symbols itself
  int segmentCount;
  int sharedRank; // firstSharedRank: the first rank that has a record
  WalkShape shape;
  Tickets tickets;
  Settling settling;
  // Per segment: 1 once its symbols are gathered and its pairs scanned.
  alignas(64) int segmentScanned[kMaxSegments];
  // Per segment: 1 once it is ranked (by a member other than the modeller).
  alignas(64) int segmentRanked[kMaxSegments];
  // Per slot: the number of the chunk that may next be written into it
  // (set by the adder); the number + 1 of the chunk it holds, with the end
  // of its walk positions (past the last coded position's run; set by the
  // modeller); the number + 1 of the chunk whose terms it holds, with their
  // number (set by the pricers).
  alignas(64) int slotTurn[kMaxSlots];
  alignas(64) int slotReady[kMaxSlots];
  int slotEnd[kMaxSlots];
  alignas(64) int slotPriced[kMaxSlots];
  int slotTerms[kMaxSlots];
  // The pricers' table of logarithms, in the memory behind the ring: block
  // k holds the entries of k * kLogBlock .. (k + 1) * kLogBlock - 1 once
  // logBlockState[k] is kBlockReady.
  unsigned char *logTable;
  int *logBlockState;
  int64_t logBlocks;
  Chunks chunking;
  Sum sum;
};

// A member that finds nothing to do spins for at most kSpinNanos, then
// sleeps in short naps, so that waiting members leave the processors to
// the working ones on a machine busier than the team. It naps at once when
// it finds it lost its processor while spinning (two looks at the clock
// kPreemptedNanos apart). No sched_yield: on a busy machine it can hand
// the processor to another program for a whole time slice.
constexpr int64_t kSpinNanos = 50000;
constexpr int64_t kPreemptedNanos = 20000;
constexpr int kPausesPerLook = 16;

// One member's wait since it last found work.
struct Waiting {
  int rounds = 0;
  bool napping = false;
  int64_t since = 0;
  int64_t last = 0;
};

// One round of waiting.
void pauseFor(Waiting &waiting) {
  if (!waiting.napping) {
    if (waiting.rounds % kPausesPerLook == 0) {
      const int64_t now = morvel_sort::now_nanos();
      if (waiting.rounds == 0) {
        waiting.since = now;
      } else if (now - waiting.since >= kSpinNanos ||
                 now - waiting.last >= kPreemptedNanos) {
        waiting.napping = true;
      }
      waiting.last = now;
    }
    ++waiting.rounds;
    if (!waiting.napping) {
      _mm_pause();
      return;
    }
  }
  const timespec nap{0, 20000};
  nanosleep(&nap, nullptr);
}

// Waits until ready() holds.
template <typename Ready> void waitUntil(Ready ready) {
  for (Waiting waiting; !ready();) {
    pauseFor(waiting);
  }
}

inline int loadAcquire(const int *value) {
  return __atomic_load_n(value, __ATOMIC_ACQUIRE);
}

inline void storeRelease(int *value, int v) {
  __atomic_store_n(value, v, __ATOMIC_RELEASE);
}

// ----- The ranks -----

// The front pair after the walk positions from..to-1, from pair; the
// whole-input suffix, which takes the front at rank 0, changes nothing.
Pair scanPairs(const unsigned char *bytes, int from, int to, int wholeInput,
               Pair pair) {
  const int split = wholeInput >= from && wholeInput < to ? wholeInput : to;
  for (int i = from; i < split; ++i) {
    pair = stepPair(pair, bytes[i]);
  }
  for (int i = split + 1; i < to; ++i) {
    pair = stepPair(pair, bytes[i]);
  }
  return pair;
}

// The true pair at the end of a segment, from the true pair at its start:
// the scan from there runs beside the scan from kStartPair until the two
// meet, from where on they agree.
Pair settlePair(const WalkTeam &team, const Segment &segment, Pair pair) {
  Pair guessed = kStartPair;
  for (int i = segment.from; i < segment.to; ++i) {
    if (samePair(pair, guessed)) {
      return segment.guessedEnd;
    }
    if (i != segment.wholeInput) {
      pair = stepPair(pair, team.ranks[i]);
      guessed = stepPair(guessed, team.ranks[i]);
    }
  }
  return pair;
}

// Sets the true start pair of the segments in order, as far as they are
// scanned, unless another member is at it. The stores and loads of the
// counts are sequentially consistent: a member that scans the next segment
// while another sets the last pair either sees it set or is seen.
void settlePairs(WalkTeam &team) {
  for (;;) {
    const int k = __atomic_load_n(&team.settling.pairsKnown, __ATOMIC_SEQ_CST);
    if (k >= team.segmentCount ||
        __atomic_load_n(&team.segmentScanned[k], __ATOMIC_SEQ_CST) == 0) {
      return;
    }
    int expected = k;
    if (!__atomic_compare_exchange_n(&team.settling.settleClaim, &expected,
                                     k + 1, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
      return;
    }
    Segment &segment = team.segments[k];
    const Pair pair = k == 0 ? kStartPair : team.settling.settledPair;
    segment.start = pair;
    team.settling.settledPair = samePair(pair, kStartPair)
                                    ? segment.guessedEnd
                                    : settlePair(team, segment, pair);
    // Only now may the segment's bytes become ranks.
    __atomic_store_n(&team.settling.pairsKnown, k + 1, __ATOMIC_SEQ_CST);
  }
}

// Gathers the symbols of the next segment not yet taken (when the team
// gathers), scans its pairs from kStartPair, and sets what pairs it can.
// False when every segment is taken.
bool scanSegment(WalkTeam &team) {
  const int k = morvel_sort::take_ticket(&team.tickets.nextScan);
  if (k >= team.segmentCount) {
    return false;
  }
  Segment &segment = team.segments[k];
  if (team.data != nullptr) {
    segment.wholeInput = gatherWalkRange(team.data, team.suffixes, segment.from,
                                         segment.to, team.ranks);
  } else {
    segment.wholeInput =
        team.wholeInput >= segment.from && team.wholeInput < segment.to
            ? team.wholeInput
            : -1;
  }
  segment.guessedEnd = scanPairs(team.ranks, segment.from, segment.to,
                                 segment.wholeInput, kStartPair);
  __atomic_store_n(&team.segmentScanned[k], 1, __ATOMIC_SEQ_CST);
  settlePairs(team);
  return true;
}

// Waits until segment k's true start pair is set, scanning segments
// meanwhile, so that no member waits for a scan that nobody makes.
void waitForPair(WalkTeam &team, int k) {
  for (Waiting waiting; loadAcquire(&team.settling.pairsKnown) <= k;) {
    if (scanSegment(team)) {
      waiting = Waiting{};
    } else {
      pauseFor(waiting);
    }
  }
}

// The guessed list of a segment: its pair, then the other bytes in order.
void guessList(Pair pair, unsigned char *list) {
  list[0] = pair.front;
  list[1] = pair.second;
  int place = 2;
  for (int k = 0; k < kRanks; ++k) {
    if (k != pair.front && k != pair.second) {
      list[place++] = static_cast<unsigned char>(k);
    }
  }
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

// Ranks the segment's walk positions in place, from the list at list, and
// leaves the list as it stands at the segment's end. From a guessed list
// (kGuessed) it records the first use of every byte not of the segment's
// pair.
template <bool kGuessed>
__attribute__((flatten)) void
rankSegment(const WalkTeam &team, Segment &segment, unsigned char *list) {
  unsigned char *const ranks = team.ranks;
  const int end = segment.to;
  const int wholeInput = segment.wholeInput;
  // The repeats stop before the whole-input suffix, whose byte is only a
  // placeholder; it is ranked in the loop (at rank 0).
  const int repeatsEnd = wholeInput >= 0 ? wholeInput : end;
  bool used[kRanks] = {};
  used[list[0]] = true;
  used[list[1]] = true;
  int firstUses = 0;
  int lastNonZero = -1;
  // As in walkCost, each symbol is searched for before the move of the one
  // before it, and its rank follows from the place found and that move.
  int i = segment.from;
  int rank = i < end && i != wholeInput ? findRank(list, ranks[i]) : 0;
  while (i < end) {
    const unsigned char symbol = list[rank];
    if (kGuessed && !used[symbol]) {
      used[symbol] = true;
      segment.firstUseBytes[firstUses] = symbol;
      segment.firstUsePositions[firstUses] = i;
      ++firstUses;
    }
    ranks[i] = static_cast<unsigned char>(rank);
    lastNonZero = rank != 0 ? i : lastNonZero;
    int next = i + 1;
    if (rank == 0) {
      next = zeroRepeats(ranks, next, next <= repeatsEnd ? repeatsEnd : end,
                         symbol);
    }
    int nextRank = 0;
    if (next < end && next != wholeInput) {
      nextRank = placeAfterMove(findRank(list, ranks[next]), rank);
    }
    moveRanked(list, rank, symbol);
    i = next;
    rank = nextRank;
  }
  segment.lastNonZero = lastNonZero;
  segment.firstUses = firstUses;
}

// A member's segment: ranked from its guessed list, once its pair is known.
void rankGuessed(WalkTeam &team, int k) {
  Segment &segment = team.segments[k];
  waitForPair(team, k);
  alignas(16) unsigned char storage[16 + kRanks] = {};
  unsigned char *const list = storage + 16;
  guessList(segment.start, list);
  rankSegment<true>(team, segment, list);
  memcpy(segment.endList, list, kRanks);
  storeRelease(&team.segmentRanked[k], 1);
}

// The modeller, on a segment a member ranked from its guess: list holds the
// true list at the segment's start and becomes the one at its end; the
// ranks of the first uses are put right. The guess left the used bytes (the
// pair's and the first uses) at the front of every list, in their true
// order, and the others behind them in byte order instead of list's.
void settleSegment(const WalkTeam &team, const Segment &segment,
                   unsigned char *list) {
  unsigned char guessed[kRanks];
  guessList(segment.start, guessed);
  if (memcmp(guessed, list, kRanks) == 0) {
    memcpy(list, segment.endList, kRanks);
    return;
  }
  // Bit p of rest: list[2 + p] has not been used yet.
  uint64_t rest[4] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0},
                      (uint64_t{1} << (kRanks - 2 - 192)) - 1};
  unsigned char place[kRanks];
  for (int p = 2; p < kRanks; ++p) {
    place[list[p]] = static_cast<unsigned char>(p - 2);
  }
  for (int k = 0; k < segment.firstUses; ++k) {
    const int p = place[segment.firstUseBytes[k]];
    const int word = p >> 6;
    const uint64_t bit = uint64_t{1} << (p & 63);
    int before = __builtin_popcountll(rest[word] & (bit - 1));
    for (int w = 0; w < word; ++w) {
      before += __builtin_popcountll(rest[w]);
    }
    // The used bytes before it: the pair and the first uses so far.
    team.ranks[segment.firstUsePositions[k]] =
        static_cast<unsigned char>(2 + k + before);
    rest[word] &= ~bit;
  }
  unsigned char end[kRanks];
  const int used = 2 + segment.firstUses;
  memcpy(end, segment.endList, static_cast<size_t>(used));
  int at = used;
  for (int p = 0; p < kRanks - 2; ++p) {
    if ((rest[p >> 6] >> (p & 63) & 1) != 0) {
      end[at++] = list[2 + p];
    }
  }
  memcpy(list, end, kRanks);
}

// ----- The modeller -----

// The rank counts of a team walk, and the chunk being written.
struct Modeller {
  Model model;        // its list unused
  int state;          // the state of the rank coded last
  int next;           // the next walk position to model
  int end;            // past the last coded position's run
  int64_t checkpoint; // where the watch is next reported to and asked
  int chunk;
  int coded;  // coded positions in the chunk so far
  int filled; // records in the chunk so far
};

unsigned char *slotOf(const WalkTeam &team, int chunk) {
  return team.ring +
         static_cast<size_t>(chunk % team.shape.slots) * slotBytes(team.shape);
}

// Writes a record into a slot past the caches: the slot's lines were last
// held by the pricers and the adder, and ordinary stores would wait for each
// line to come over from them (most of the modeller's time).
inline void writeRecord(unsigned char *to, int64_t rankTotal,
                        int64_t rankCount) {
  _mm_stream_si128(reinterpret_cast<__m128i *>(to),
                   _mm_set_epi64x(rankCount, rankTotal));
}

// Writes the head of a chunk that starts at walk position from, past the
// caches as the records are.
void writeHead(unsigned char *slot, int from, int state, const Model &model) {
  alignas(16) unsigned char bytes[kHeadBytes] = {};
  ChunkHead head;
  head.from = from;
  head.startState = state;
  for (int s = 0; s < MAXSTATES; ++s) {
    head.stateTotals[s] = static_cast<uint32_t>(model.stateTotals[s]);
    for (int next = 0; next < MAXSTATES; ++next) {
      head.transitions[s][next] =
          static_cast<uint32_t>(model.transitionCounts[s][next]);
    }
  }
  memcpy(bytes, &head, sizeof head);
  for (size_t at = 0; at < kHeadBytes; at += 16) {
    _mm_stream_si128(
        reinterpret_cast<__m128i *>(slot + at),
        _mm_load_si128(reinterpret_cast<const __m128i *>(bytes + at)));
  }
}

void publishChunk(WalkTeam &team, Modeller &modeller) {
  const int slot = modeller.chunk % team.shape.slots;
  // The records' stores are not ordered with the release below.
  _mm_sfence();
  team.slotEnd[slot] = modeller.end;
  storeRelease(&team.slotReady[slot], modeller.chunk + 1);
  ++modeller.chunk;
  modeller.coded = 0;
  modeller.filled = 0;
}

// Ranks the modeller fetches ahead of the one it models.
constexpr int kRanksAhead = 512;

// Models the walk positions up to `to` (exclusive), whose ranks are final,
// writing a record per coded position of a rank from team.sharedRank on.
// ranks[to] is not 0, or to is n + 1, so that no run goes on past it.
__attribute__((flatten)) void modelUpTo(WalkTeam &team, Modeller &modeller,
                                        int to) {
  const int *const rankToState = team.bsci->rankToState;
  const unsigned char *const ranks = team.ranks;
  const int n = team.n;
  const int sharedRank = team.sharedRank;
  // The model and counters in locals, which the records' stores cannot
  // reach, so that they stay in registers and need not be read again.
  Model model = modeller.model;
  int state = modeller.state;
  int coded = modeller.coded;
  int filled = modeller.filled;
  int64_t checkpoint = modeller.checkpoint;
  int i = modeller.next;
  const int prefetchEnd = n + 1 - kRanksAhead;
  bool stopped = false;
  unsigned char *records = slotOf(team, modeller.chunk) + kHeadBytes;
  while (i < to) {
    if (i >= checkpoint) {
      reportWalk(team.watch, i, n);
      checkpoint = int64_t{i} + kWalkCheck;
      if (stopAsked(team.watch)) {
        // The walk ends here; what was modelled is priced, and thrown away.
        storeRelease(&team.settling.stopping, 1);
        stopped = true;
        break;
      }
    }
    if (coded == 0) {
      const int chunk = modeller.chunk;
      int *const turn = &team.slotTurn[chunk % team.shape.slots];
      waitUntil([&] { return loadAcquire(turn) == chunk; });
      unsigned char *const slot = slotOf(team, chunk);
      writeHead(slot, i, state, model);
      records = slot + kHeadBytes;
    }
    // The ranks were last written by the members that ranked them, and
    // come over from their caches.
    if (i < prefetchEnd) {
      __builtin_prefetch(ranks + i + kRanksAhead);
    }
    const int rank = ranks[i];
    const int previous = state;
    state = rankToState[rank];
    ++model.transitionCounts[previous][state];
    ++model.stateTotals[previous];
    if (rank >= sharedRank) {
      writeRecord(records + static_cast<size_t>(filled) * sizeof(RankRecord),
                  model.stateRankTotals[state],
                  model.stretchValue[model.stretchStart[rank]]);
      ++filled;
    }
    poolRankCounts(model, rankToState, rank);
    const int start = i++;
    if (rank == 0 && start < n) {
      i = endOfRepeats(ranks, i, to, 0, -1);
    }
    if (++coded == team.shape.chunkRecords) {
      modeller.end = i;
      publishChunk(team, modeller);
      coded = 0;
      filled = 0;
    }
  }
  modeller.model = model;
  modeller.state = state;
  modeller.coded = coded;
  modeller.filled = filled;
  modeller.checkpoint = checkpoint;
  modeller.end = i;
  modeller.next = stopped ? n + 1 : i;
}

// Member 0: the segments in order, each ranked by the modeller itself when
// no member has taken it yet (from the true list, so that nothing needs
// putting right) and put right otherwise, then modelled as far as its ranks
// allow.
void modelSegments(WalkTeam &team) {
  Modeller modeller;
  startModel(modeller.model, team.bsci->rankToState);
  modeller.state = team.bsci->stateCount - 1;
  modeller.checkpoint =
      team.watch != nullptr ? kWalkCheck : int64_t{team.n} + 1;
  modeller.next = 0;
  modeller.end = 0;
  modeller.chunk = 0;
  modeller.coded = 0;
  modeller.filled = 0;
  alignas(16) unsigned char storage[16 + kRanks];
  startList(storage);
  unsigned char *const list = storage + 16;
  int settled = 0; // ranks[0..settled-1] are final, ranks[settled] not 0
  for (int k = 0; k < team.segmentCount && modeller.next <= team.n; ++k) {
    Segment &segment = team.segments[k];
    int expected = k;
    if (__atomic_compare_exchange_n(&team.tickets.nextSegment, &expected, k + 1,
                                    false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED)) {
      waitForPair(team, k);
      rankSegment<false>(team, segment, list);
    } else {
      waitUntil([&] { return loadAcquire(&team.segmentRanked[k]) != 0; });
      settleSegment(team, segment, list);
    }
    settled = segment.lastNonZero >= 0 ? segment.lastNonZero : settled;
    modelUpTo(team, modeller,
              k + 1 == team.segmentCount ? team.n + 1 : settled);
  }
  if (modeller.coded > 0) {
    publishChunk(team, modeller);
  }
  team.chunking.chunks = modeller.chunk;
  storeRelease(&team.chunking.modelled, 1);
}

// ----- The pricers and the adder -----

// The pricers' logarithms come from a table, as walkCost's do, where it
// holds them: the state counts grow by one with every use, so that each
// entry serves many uses. Its blocks are filled by the first pricer that
// needs one; the others meanwhile compute what they need.
constexpr int kLogBlockShift = 13;
constexpr int64_t kLogBlock = int64_t{1} << kLogBlockShift;
constexpr int kBlockFilling = 1;
constexpr int kBlockReady = 2;

// Fills block k of the table unless another member has taken it; true
// when it is filled.
__attribute__((noinline)) bool fillLogBlock(WalkTeam &team, int64_t k) {
  int *const state = team.logBlockState + k;
  int expected = 0;
  if (!__atomic_compare_exchange_n(state, &expected, kBlockFilling, false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    return loadAcquire(state) == kBlockReady;
  }
  // Entry 0 is never asked for; it holds ln 1 like entry 1.
  for (int64_t value = k * kLogBlock; value < (k + 1) * kLogBlock; ++value) {
    const double entry = logOf(value > 0 ? value : 1);
    memcpy(team.logTable + static_cast<size_t>(value) * sizeof entry, &entry,
           sizeof entry);
  }
  storeRelease(state, kBlockReady);
  return true;
}

// The logarithm of a count, from the table when it holds it or can.
inline double countLog(WalkTeam &team, int64_t value) {
  const int64_t k = value >> kLogBlockShift;
  if (k < team.logBlocks &&
      (loadAcquire(team.logBlockState + k) == kBlockReady ||
       fillLogBlock(team, k))) {
    double result;
    memcpy(&result, team.logTable + static_cast<size_t>(value) * sizeof result,
           sizeof result);
    return result;
  }
  return logOf(value);
}

// The logarithm of a rank count or state's total: from the table below
// kRankTermTable only, as in walkCost.
inline double rankCountLog(WalkTeam &team, int64_t value) {
  return value < kRankTermTable ? countLog(team, value) : logOf(value);
}

// Prices the next chunk when it is ready: replays its coded positions from
// their ranks, as the modeller walked them, and forms their terms as
// walkCost forms them, the rank terms from the records. False when no chunk
// was ready.
__attribute__((flatten)) bool priceChunk(WalkTeam &team) {
  int chunk = loadAcquire(&team.chunking.nextChunk);
  const int slot = chunk % team.shape.slots;
  if (loadAcquire(&team.slotReady[slot]) != chunk + 1 ||
      !__atomic_compare_exchange_n(&team.chunking.nextChunk, &chunk, chunk + 1,
                                   false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    return false;
  }
  const int *const rankToState = team.bsci->rankToState;
  const unsigned char *const ranks = team.ranks;
  const int n = team.n;
  const int sharedRank = team.sharedRank;
  const int end = team.slotEnd[slot];
  unsigned char *const bytes = slotOf(team, chunk);
  ChunkHead head;
  memcpy(&head, bytes, sizeof head);
  const unsigned char *record = bytes + kHeadBytes;
  unsigned char *const terms =
      bytes + kHeadBytes +
      static_cast<size_t>(team.shape.chunkRecords) * sizeof(RankRecord);
  int count = 0;
  const auto addTerm = [&](double term) {
    memcpy(terms + static_cast<size_t>(count) * sizeof term, &term,
           sizeof term);
    ++count;
  };
  int state = head.startState;
  for (int i = head.from; i < end;) {
    const int rank = ranks[i];
    const int previous = state;
    state = rankToState[rank];
    addTerm(countLog(team, int64_t{head.stateTotals[previous]}) -
            countLog(team, int64_t{head.transitions[previous][state]}));
    ++head.transitions[previous][state];
    ++head.stateTotals[previous];
    if (rank >= sharedRank) {
      RankRecord counts;
      memcpy(&counts, record, sizeof counts);
      record += sizeof counts;
      addTerm(rankCountLog(team, counts.rankTotal) -
              rankCountLog(team, counts.rankCount));
    }
    const int start = i++;
    if (rank == 0 && start < n) {
      i = endOfRepeats(ranks, i, end, 0, -1);
      const int64_t length = i - start;
      addTerm(countLog(team, length + 1) + countLog(team, length));
    }
  }
  team.slotTerms[slot] = count;
  storeRelease(&team.slotPriced[slot], chunk + 1);
  return true;
}

// The adder adds the next chunk's terms to the running cost once they are
// formed, and frees the slot. False when they are not formed yet.
bool addChunk(WalkTeam &team) {
  const int chunk = team.sum.added;
  const int slot = chunk % team.shape.slots;
  if (loadAcquire(&team.slotPriced[slot]) != chunk + 1) {
    return false;
  }
  const int count = team.slotTerms[slot];
  const unsigned char *const terms =
      slotOf(team, chunk) + kHeadBytes +
      static_cast<size_t>(team.shape.chunkRecords) * sizeof(RankRecord);
  double cost = team.sum.cost;
  for (int k = 0; k < count; ++k) {
    double term;
    memcpy(&term, terms + static_cast<size_t>(k) * sizeof term, sizeof term);
    cost += term;
  }
  team.sum.cost = cost;
  team.sum.added = chunk + 1;
  storeRelease(&team.slotTurn[slot], chunk + team.shape.slots);
  return true;
}

// A member's work until everything is modelled and added: for the adder
// (member 1), the next chunk's terms; then a chunk to price, since the
// modeller waits for the slots; then a segment to rank whose pair is known
// (the adder only on a team of two, where it is the only other member);
// then a segment to gather and scan (not the adder either, which would hold
// up the ring for as long).
void serve(WalkTeam &team, int self, int size) {
  const bool adder = self == 1;
  const bool ranker = !adder || size == 2;
  for (Waiting waiting;;) {
    if (adder && addChunk(team)) {
      waiting = Waiting{};
      continue;
    }
    if (priceChunk(team)) {
      waiting = Waiting{};
      continue;
    }
    const bool stopping = loadAcquire(&team.settling.stopping) != 0;
    if (ranker && !stopping &&
        __atomic_load_n(&team.tickets.nextSegment, __ATOMIC_RELAXED) <
            loadAcquire(&team.settling.pairsKnown)) {
      const int k = morvel_sort::take_ticket(&team.tickets.nextSegment);
      if (k < team.segmentCount) {
        rankGuessed(team, k);
        waiting = Waiting{};
        continue;
      }
    }
    if (ranker && !stopping && scanSegment(team)) {
      waiting = Waiting{};
      continue;
    }
    if (loadAcquire(&team.chunking.modelled) != 0) {
      if (adder
              ? team.sum.added >= team.chunking.chunks
              : loadAcquire(&team.chunking.nextChunk) >= team.chunking.chunks) {
        return;
      }
    }
    pauseFor(waiting);
  }
}

void walkMember(void *context, int self, int size) {
  WalkTeam &team = *static_cast<WalkTeam *>(context);
  if (size == 1) {
    if (team.data != nullptr) {
      team.wholeInput =
          gatherWalkBytes(team.data, team.n, team.suffixes, team.ranks);
    }
    team.sum.cost = walkCost(team.bsci, team.ranks, team.n, team.wholeInput,
                             team.memory, team.memoryBytes, team.watch);
    return;
  }
  if (self == 0) {
    modelSegments(team);
  }
  serve(team, self, size);
}

} // namespace

int walkTeamSize(int threads, int n) {
  if (threads < 2 ||
      n < (threads == 2 ? kWalkCrossoverOfTwo : kWalkCrossover)) {
    return 1;
  }
  return threads < kMaxWalkTeam ? threads : kMaxWalkTeam;
}

namespace {

// walkCostOnTeam and gatherAndWalkOnTeam: the walk symbols are given, or
// gathered by the team from data and suffixes when data is not null.
double walkOnTeam(const BSCI *bsci, const unsigned char *data,
                  const int *suffixes, unsigned char *walkBytes, int n,
                  int wholeInput, unsigned char *ring, size_t ringBytes,
                  int threads, WalkShape shape, Watch *watch) {
  // The segments first, then the ring of at least two chunks.
  const int64_t positions = int64_t{n} + 1;
  const int64_t fewest = shape.segmentLength > 0 ? shape.segmentLength : 1;
  const int64_t wanted = (positions + fewest - 1) / fewest;
  int64_t segments = wanted < kMaxSegments ? wanted : kMaxSegments;
  const size_t chunkBytes = slotBytes(shape);
  const size_t segmentBytes = sizeof(Segment);
  // The ring starts on a cache line (its records are stored 16 bytes at a
  // time, aligned) and has room for two chunks at least.
  const size_t least = 2 * chunkBytes + 64;
  const size_t room =
      ringBytes > least ? (ringBytes - least) / segmentBytes : 0;
  segments = static_cast<size_t>(segments) < room ? segments
                                                  : static_cast<int64_t>(room);
  if (segments < 1) {
    if (data != nullptr) {
      wholeInput = gatherWalkBytes(data, n, suffixes, walkBytes);
    }
    return walkCost(bsci, walkBytes, n, wholeInput, ring, ringBytes, watch);
  }
  const uintptr_t segmentsEnd = reinterpret_cast<uintptr_t>(ring) +
                                static_cast<size_t>(segments) * segmentBytes;
  const size_t ringStart =
      ((segmentsEnd + 63) & ~uintptr_t{63}) - reinterpret_cast<uintptr_t>(ring);
  const size_t slots = (ringBytes - ringStart) / chunkBytes;
  shape.slots = slots < static_cast<size_t>(shape.slots)
                    ? static_cast<int>(slots)
                    : shape.slots;
  // Behind the ring, the table's block states, then as many of its blocks
  // as there is room for, up to the largest count (a state total reaches
  // n + 13 at most, a run n + 1).
  const size_t ringEnd =
      ringStart + static_cast<size_t>(shape.slots) * chunkBytes;
  const size_t blockBytes = static_cast<size_t>(kLogBlock) * sizeof(double);
  const size_t tableRoom =
      ringBytes - ringEnd > 128 ? ringBytes - ringEnd - 128 : 0;
  int64_t logBlocks =
      static_cast<int64_t>(tableRoom / (blockBytes + sizeof(int)));
  const int64_t blocksUsed = ((int64_t{n} + MAXSTATES) >> kLogBlockShift) + 1;
  logBlocks = logBlocks < blocksUsed ? logBlocks : blocksUsed;

  WalkTeam team{};
  team.bsci = bsci;
  team.ranks = walkBytes;
  team.n = n;
  team.wholeInput = data != nullptr ? -1 : wholeInput;
  team.data = data;
  team.suffixes = suffixes;
  team.shape = shape;
  team.memory = ring;
  team.memoryBytes = ringBytes;
  team.ring = ring + ringStart;
  team.logBlocks = logBlocks;
  if (logBlocks > 0) {
    // Both on cache lines of their own, as offsets from ring.
    const uintptr_t base = reinterpret_cast<uintptr_t>(ring);
    const size_t statesAt = ((base + ringEnd + 63) & ~uintptr_t{63}) - base;
    const size_t tableAt =
        ((base + statesAt + static_cast<size_t>(logBlocks) * sizeof(int) + 63) &
         ~uintptr_t{63}) -
        base;
    team.logBlockState = reinterpret_cast<int *>(ring + statesAt);
    memset(team.logBlockState, 0, static_cast<size_t>(logBlocks) * sizeof(int));
    team.logTable = ring + tableAt;
  }
  team.segments = reinterpret_cast<Segment *>(ring);
  team.segmentCount = static_cast<int>(segments);
  team.sharedRank = firstSharedRank(bsci->rankToState);
  team.watch = watch;
  const int64_t length = (positions + segments - 1) / segments;
  for (int k = 0; k < team.segmentCount; ++k) {
    auto *const segment =
        new (ring + static_cast<size_t>(k) * segmentBytes) Segment{};
    const int64_t from = length * k;
    const int64_t to = from + length;
    segment->from = static_cast<int>(from < positions ? from : positions);
    segment->to = static_cast<int>(to < positions ? to : positions);
  }
  if (watch != nullptr) {
    clock_gettime(CLOCK_MONOTONIC, &watch->walkStart);
  }
  for (int slot = 0; slot < shape.slots; ++slot) {
    team.slotTurn[slot] = slot;
  }
  morvel_sort::Crew crew;
  team.crew = &crew;
  morvel_sort::run_crew(crew, threads, walkMember, &team);
  return team.sum.cost;
}

} // namespace

double walkCostOnTeam(const BSCI *bsci, unsigned char *walkBytes, int n,
                      int wholeInput, unsigned char *ring, size_t ringBytes,
                      int threads, WalkShape shape, Watch *watch) {
  return walkOnTeam(bsci, nullptr, nullptr, walkBytes, n, wholeInput, ring,
                    ringBytes, threads, shape, watch);
}

double gatherAndWalkOnTeam(const BSCI *bsci, const unsigned char *data, int n,
                           const int *suffixes, unsigned char *walkBytes,
                           unsigned char *memory, size_t memoryBytes,
                           int threads, WalkShape shape, Watch *watch) {
  return walkOnTeam(bsci, data, suffixes, walkBytes, n, 0, memory, memoryBytes,
                    threads, shape, watch);
}

} // namespace morvel_estimator
