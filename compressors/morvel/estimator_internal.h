// estimator_internal.h - what the parts of the block-sort size estimator
// share. Not installed; every name here has hidden visibility, so that the
// module exports only the entries of morvel.h.
//
// An estimate sorts the suffixes of the input, walks the Burrows-Wheeler
// sequence through a move-to-front list and sums the ideal code lengths of
// an adaptive two-level model: the state of each rank given the previous
// state, then the rank within its state; runs of rank 0 are charged by their
// length. The result is exact to the last bit of the double: every cost term
// is formed and added in walk order, as the model defines it. The speed-ups
// (the list kept as each symbol's place in it on one thread, and searched
// with vectors on a team; rank counts kept as stretches of equal values)
// change how the model is stored, never a value it yields.
//
// The parts:
//   estimator_internal.h  the instance record; the model, its list, pooling
//                         and logarithms, inline here because the walk and
//                         the walk's team call them at every position (the
//                         build has no link-time optimisation)
//   model_walk.cpp        the rank-to-state table and the sequential walk
//   walk_team.cpp         the walk on a team: the list ranked in segments
//                         side by side, the modeller, the pricers, the adder
//                         and the ring of records between them
//   watch.cpp             progress and stop of a watched estimate
//   entries.cpp           widening, sorting and gathering (alone or on a
//                         team), the choice of threads, and the plain,
//                         threaded and watched entries of morvel.h
// The suffix sorter and the teams of threads are in sort/ (sort_internal.h).
#ifndef COMPKIT_MORVEL_ESTIMATOR_INTERNAL_H
#define COMPKIT_MORVEL_ESTIMATOR_INTERNAL_H

#include <emmintrin.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "morvel.h"

#pragma GCC visibility push(hidden)

namespace morvel_estimator {

// Number of model states the per-estimate tables have room for.
constexpr int MAXSTATES = 13;
// Move-to-front ranks, one per byte value.
constexpr int kRanks = 256;
// Added to the rank counts for every coded rank.
constexpr int64_t kRankIncrement = 52;
// ln 2, to turn nats into bits.
constexpr double kLn2 = 0.6931471805599453;

// One estimator instance: the rank-to-state table and the two arrays the
// suffix sorter works in. Created zero-filled; owns both arrays.
struct BSCI {
  int rankToState[kRanks];
  int stateCount;
  int *symbolBuffer;
  int *suffixBuffer;
  int bufferCapacity; // entries of each array; 0 while there are none
  // The walk symbols where the sort left them in the symbol array, and the
  // walk position of the whole-input suffix; null where they are gathered.
  const unsigned char *sortedWalk;
  int sortedWholeInput;
};

// ----- The model (model_walk.cpp and the inline helpers below) -----

// Fills the rank-to-state table and the state count.
void resetStatistics(BSCI *bsci);

// The adaptive model of one estimate; lives on the stack of the walk.
//
// The rank counts are non-increasing and change only by pooling, which sets
// a range of ranks to one value, so they are kept as stretches of equal
// counts: stretchStart[k] is the first rank of the stretch that holds rank k;
// stretchEnd[s] and stretchValue[s], read at a stretch's first rank s only,
// are its last rank and its count.
struct Model {
  // The move-to-front list is mtfStorage + 16: the 16 bytes before it let
  // the list's shift read one byte before position 0.
  alignas(16) unsigned char mtfStorage[16 + kRanks];
  // 16 bytes past the ranks, for setRanks's vector stores.
  unsigned char stretchStart[kRanks + 16];
  unsigned char stretchEnd[kRanks];
  int64_t stretchValue[kRanks];
  int64_t stateRankTotals[MAXSTATES];
  int64_t transitionCounts[MAXSTATES][MAXSTATES];
  int64_t stateTotals[MAXSTATES];
  int lastRankOfState[MAXSTATES];
};

// Every list position's number, a byte each, in the list's 16-byte blocks.
struct ListPositions {
  alignas(16) unsigned char at[kRanks];
};

constexpr ListPositions makeListPositions() {
  ListPositions positions{};
  for (int k = 0; k < kRanks; ++k) {
    positions.at[k] = static_cast<unsigned char>(k);
  }
  return positions;
}

inline constexpr ListPositions kListPositions = makeListPositions();

// The positions in block k of the list that hold the key, with their
// numbers there, 0 elsewhere.
inline __m128i matchedPositions(const __m128i *blocks, int k, __m128i key) {
  return _mm_and_si128(
      _mm_cmpeq_epi8(_mm_load_si128(blocks + k), key),
      _mm_load_si128(reinterpret_cast<const __m128i *>(kListPositions.at) + k));
}

// Position of symbol in the list. Small ranks are found in the first 16
// bytes; otherwise blocks 1 to 15 are compared at once, without a branch on
// where the symbol lies (such branches are mispredicted on incompressible
// data): each block's matches masked with their positions, and the blocks
// ORed together, leave one nonzero byte, since every byte value occurs in the
// list exactly once, and the sum of the bytes is the rank.
inline int findRank(const unsigned char *list, unsigned char symbol) {
  const __m128i key = _mm_set1_epi8(static_cast<char>(symbol));
  const auto *const blocks = reinterpret_cast<const __m128i *>(list);
  const auto front = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(blocks), key)));
  if (front != 0) {
    return __builtin_ctz(front);
  }
  __m128i quarters[4];
  for (int q = 0; q < 4; ++q) {
    const __m128i low = _mm_or_si128(
        q == 0 ? _mm_setzero_si128() : matchedPositions(blocks, 4 * q, key),
        matchedPositions(blocks, 4 * q + 1, key));
    const __m128i high = _mm_or_si128(matchedPositions(blocks, 4 * q + 2, key),
                                      matchedPositions(blocks, 4 * q + 3, key));
    quarters[q] = _mm_or_si128(low, high);
  }
  const __m128i matched = _mm_or_si128(_mm_or_si128(quarters[0], quarters[1]),
                                       _mm_or_si128(quarters[2], quarters[3]));
  // Sums of each half's bytes, in the low 16 bits of each 64-bit half.
  const __m128i sums = _mm_sad_epu8(matched, _mm_setzero_si128());
  return _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
}

// The list update for a rank of 2 or more: the symbol moves to position 1,
// the bytes at positions 1..rank - 1 move one place back, the front stays.
// Ranks below 16 (most ranks of compressible data) are done in one vector
// register, blending the first 16 bytes with a copy of themselves read one
// byte lower (list[-1] must be readable); larger ones by memmove.
inline void moveToSecond(unsigned char *list, int rank, unsigned char symbol) {
  if (rank >= 16) {
    memmove(list + 2, list + 1, static_cast<size_t>(rank - 1));
    list[1] = symbol;
    return;
  }
  const unsigned char front = list[0];
  const __m128i positions =
      _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i current =
      _mm_load_si128(reinterpret_cast<const __m128i *>(list));
  const __m128i lower =
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(list - 1));
  const __m128i above =
      _mm_cmpgt_epi8(positions, _mm_set1_epi8(static_cast<char>(rank)));
  _mm_store_si128(reinterpret_cast<__m128i *>(list),
                  _mm_or_si128(_mm_and_si128(above, current),
                               _mm_andnot_si128(above, lower)));
  list[0] = front;
  list[1] = symbol;
}

// Moves the symbol at position rank as the model's list moves: rank 1
// trades places with the front, ranks of 2 or more go to position 1.
inline void moveRanked(unsigned char *list, int rank, unsigned char symbol) {
  if (rank == 1) {
    list[1] = list[0];
    list[0] = symbol;
  } else if (rank >= 2) {
    moveToSecond(list, rank, symbol);
  }
}

// The rank of the byte at position place of the list once the byte at
// position moved has been moved (moveRanked). In flags and masks, not
// conditions: the compiler made branches of those, and they were the walk's
// most mispredicted on compressible data, where both ranks vary.
inline int placeAfterMove(int place, int moved) {
  const int shiftedBack =
      static_cast<int>(place >= 1) & static_cast<int>(place < moved);
  const int frontSwapped =
      static_cast<int>(moved == 1) & static_cast<int>(place == 0);
  const int after = place + shiftedBack + frontSwapped;
  const int movedTo = static_cast<int>(moved >= 2);
  const int isMoved = -static_cast<int>(place == moved);
  return after ^ ((after ^ movedTo) & isMoved);
}

// The first position from `from` on, up to end (exclusive) at most, whose
// byte differs from front, taking position skip for one that equals it: the
// repeats after a rank 0, 16 bytes at a time, so that a run costs no branch
// per byte. Reads bytes[from..end-1] only.
inline int endOfRepeats(const unsigned char *bytes, int from, int end,
                        unsigned char front, int skip) {
  const __m128i key = _mm_set1_epi8(static_cast<char>(front));
  int i = from;
  while (end - i >= 16) {
    unsigned differ =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i)),
            key))) &
        0xFFFFU;
    const auto offset = static_cast<unsigned>(skip - i);
    if (offset < 16) {
      differ &= ~(1U << offset);
    }
    if (differ != 0) {
      return i + __builtin_ctz(differ);
    }
    i += 16;
  }
  while (i < end && (bytes[i] == front || i == skip)) {
    ++i;
  }
  return i;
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

// Sets bytes[0..count-1] to value, count >= 1; the 16 bytes from bytes must
// be writable. Most spans of stretch starts are a few ranks wide, and a call
// of memset with a size that varies costs a mispredicted branch or two.
inline void setRanks(unsigned char *bytes, int count, unsigned char value) {
  if (count > 16) {
    memset(bytes, value, static_cast<size_t>(count));
    return;
  }
  const __m128i positions =
      _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i inside =
      _mm_cmplt_epi8(positions, _mm_set1_epi8(static_cast<char>(count)));
  auto *const block = reinterpret_cast<__m128i *>(bytes);
  const __m128i kept = _mm_andnot_si128(inside, _mm_loadu_si128(block));
  _mm_storeu_si128(
      block,
      _mm_or_si128(kept, _mm_and_si128(
                             inside, _mm_set1_epi8(static_cast<char>(value)))));
}

// The rank count update after coding rank: 52 is pooled with the counts of
// rank, rank - 1, ... while the next count is below the group's mean, and the
// group is set to the truncated mean. Within a stretch of equal counts c whose
// top is rank j, the test c * (rank - j') < sum' gives the same answer for
// every j' of the stretch (both sides grow by c per rank), so stretches join
// or stop whole; the stretch holding rank always joins.
inline void poolRankCounts(Model &model, const int *rankToState, int rank) {
  const int topStart = model.stretchStart[rank];
  const int topEnd = model.stretchEnd[topStart];
  const int64_t topValue = model.stretchValue[topStart];
  int64_t sum = kRankIncrement + topValue * (rank - topStart + 1);
  // Most often on compressible data the coded rank starts its stretch and
  // pools alone: the count below it is above its new one, so nothing joins
  // and no stretch merges (the counts above it are at most its old one), and
  // the pool is one addition, with the ranks above it in its stretch, if
  // any, split off as a stretch of their own. (On random bytes the test is
  // mispredicted about as often as it holds, and costs the walk a few per
  // cent.)
  if (topStart == rank &&
      (rank == 0 || model.stretchValue[model.stretchStart[rank - 1]] > sum)) {
    model.stretchValue[rank] = sum;
    model.stateRankTotals[rankToState[rank]] += kRankIncrement;
    if (topEnd > rank) {
      setRanks(model.stretchStart + rank + 1, topEnd - rank,
               static_cast<unsigned char>(rank + 1));
      model.stretchEnd[rank] = static_cast<unsigned char>(rank);
      model.stretchEnd[rank + 1] = static_cast<unsigned char>(topEnd);
      model.stretchValue[rank + 1] = topValue;
    }
    return;
  }
  int j = topStart - 1;
  while (j >= 0) {
    const int start = model.stretchStart[j];
    const int64_t value = model.stretchValue[start];
    if (value * (rank - j) >= sum) {
      break;
    }
    sum += value * (j - start + 1);
    j = start - 1;
  }
  const int width = rank - j;
  // Most pools take the coded rank alone; a 32-bit division is much faster
  // than a 64-bit one and suffices until the counts pass 2^32.
  const int64_t average =
      width == 1          ? sum
      : sum <= UINT32_MAX ? static_cast<int64_t>(static_cast<uint32_t>(sum) /
                                                 static_cast<uint32_t>(width))
                          : sum / width;

  // State rank totals: every pooled rank moves from its count to the average.
  // When all lie in one state (most pools: the states of ranks of 12 or more
  // are 7 to 89 ranks wide) its total moves by the pooled ranks' new sum less
  // their old one, which is sum less the increment.
  const int state = rankToState[rank];
  if (rankToState[j + 1] == state) {
    model.stateRankTotals[state] += average * width - (sum - kRankIncrement);
  } else {
    if (average != topValue) {
      addToStateTotals(model, rankToState, topStart, rank, average - topValue);
    }
    for (int last = topStart - 1; last > j;) {
      const int start = model.stretchStart[last];
      const int64_t delta = average - model.stretchValue[start];
      if (delta != 0) {
        addToStateTotals(model, rankToState, start, last, delta);
      }
      last = start - 1;
    }
  }

  // The pooled ranks j + 1..rank form one stretch, joined with its
  // neighbours when they hold the same count so that stretches stay long.
  int first = j + 1;
  int last = rank;
  if (j >= 0 && model.stretchValue[model.stretchStart[j]] == average) {
    first = model.stretchStart[j];
  }
  if (topEnd > rank) {
    // The ranks above the coded one in its stretch keep their count.
    if (topValue == average) {
      last = topEnd;
    } else {
      setRanks(model.stretchStart + rank + 1, topEnd - rank,
               static_cast<unsigned char>(rank + 1));
      model.stretchEnd[rank + 1] = static_cast<unsigned char>(topEnd);
      model.stretchValue[rank + 1] = topValue;
    }
  } else if (rank + 1 < kRanks && model.stretchValue[rank + 1] == average) {
    last = model.stretchEnd[rank + 1];
  }
  setRanks(model.stretchStart + (j + 1), last - j,
           static_cast<unsigned char>(first));
  model.stretchEnd[first] = static_cast<unsigned char>(last);
  model.stretchValue[first] = average;
}

inline double logOf(int64_t value) {
  return log(static_cast<double>(value));
}

// Natural logarithms of 1, 2, 3, ..., filled on demand. The transition
// counts and state totals grow by 1 with every use, so their logarithms are
// those of consecutive integers, and each is computed once instead of once
// per use. The table lives in memory the estimate no longer needs (the
// suffix array, once the walk symbols are gathered); it is accessed through
// memcpy because that memory held ints before.
struct LogTable {
  unsigned char *memory;
  int64_t filled;   // entries 1..filled hold their logarithm
  int64_t capacity; // entries the memory has room for
};

inline double tableEntry(const LogTable &table, int64_t value) {
  double result;
  memcpy(&result, table.memory + static_cast<size_t>(value) * sizeof(double),
         sizeof result);
  return result;
}

// Entries the table is filled ahead of the count that asks for them: the
// counts that reach past the table come one above it at a time, and a test
// that fails at every such count is mispredicted at every other position
// where two counts grow by turns.
constexpr int64_t kLogTableAhead = 64;

// The logarithm of a count, from the table when it has or can take it.
inline double logOfCount(LogTable &table, int64_t value) {
  if (__builtin_expect(value <= table.filled, 1)) {
    return tableEntry(table, value);
  }
  if (value - table.filled > 64 || value >= table.capacity) {
    return logOf(value);
  }
  const int64_t ahead = value + kLogTableAhead < table.capacity
                            ? value + kLogTableAhead
                            : table.capacity - 1;
  while (table.filled < ahead) {
    ++table.filled;
    const double entry = logOf(table.filled);
    memcpy(table.memory + static_cast<size_t>(table.filled) * sizeof(double),
           &entry, sizeof entry);
  }
  return tableEntry(table, value);
}

// The logarithm of a value, from the table when it holds it.
inline double logFromTable(const LogTable &table, int64_t value) {
  return value <= table.filled ? tableEntry(table, value) : logOf(value);
}

// Table entries below this (1 MiB of them) are read for the rank term. Its
// counts are not walked one by one as the step counts are: on incompressible
// data the 256 rank counts lie scattered over a range of values that grows
// with the walk, and entries beyond the caches cost more than the logarithms.
constexpr int64_t kRankTermTable = int64_t{1} << 17;

// The logarithm of a rank count or state's total: from the table when it
// holds it and the entry is below kRankTermTable.
inline double logOfRankCount(const LogTable &table, int64_t value) {
  return value <= table.filled && value < kRankTermTable
             ? tableEntry(table, value)
             : logOf(value);
}

// The rank term ln total - ln count. On incompressible data the rank counts
// stay below the largest step count, so in the table, and below
// kRankTermTable for the first million or so positions.
inline double rankTerm(const LogTable &table, int64_t total, int64_t count) {
  return logOfRankCount(table, total) - logOfRankCount(table, count);
}

// The first rank that shares its state with another (3). Each rank below it
// is a state of its own, whose total is the rank's count: its rank term is
// ln x - ln x = +0.0, and adding it leaves the running cost as it is (which
// is never -0.0), so the walk skips the term and its two logarithms for
// these ranks, most coded ranks on compressible data.
inline int firstSharedRank(const int *rankToState) {
  int rank = 0;
  while (rank + 1 < kRanks && rankToState[rank] != rankToState[rank + 1]) {
    ++rank;
  }
  return rank;
}

// The move-to-front list in byte order, in storage + 16, with the 16 bytes
// before it (read by the list's shift) zero.
inline void startList(unsigned char *storage) {
  memset(storage, 0, 16);
  for (int k = 0; k < kRanks; ++k) {
    storage[16 + k] = static_cast<unsigned char>(k);
  }
}

// The transition counts as an estimate starts them: 1 each but that of
// state 0 to itself, which is never coded; totals[s] is the sum of row s.
inline void startTransitions(int64_t (&counts)[MAXSTATES][MAXSTATES],
                             int64_t (&totals)[MAXSTATES]) {
  for (int state = 0; state < MAXSTATES; ++state) {
    totals[state] = MAXSTATES;
    for (int next = 0; next < MAXSTATES; ++next) {
      counts[state][next] = 1;
    }
  }
  counts[0][0] = 0;
  totals[0] = MAXSTATES - 1;
}

// The model as an estimate starts it: the list in byte order, every rank
// count 1, the transition counts as startTransitions leaves them.
__attribute__((always_inline)) inline void startModel(Model &model,
                                                      const int *rankToState) {
  startList(model.mtfStorage);
  startTransitions(model.transitionCounts, model.stateTotals);
  for (int state = 0; state < MAXSTATES; ++state) {
    model.stateRankTotals[state] = 0;
  }
  memset(model.stretchStart, 0, sizeof model.stretchStart);
  for (int k = 0; k < kRanks; ++k) {
    model.stateRankTotals[rankToState[k]] += 1;
    model.lastRankOfState[rankToState[k]] = k;
  }
  model.stretchEnd[0] = kRanks - 1;
  model.stretchValue[0] = 1;
}

// ----- The watch (watch.cpp) -----

// What a watched estimate reports and obeys (morvelCompressWatched): work
// done in the units of its total, and the stop flag, checked between steps
// and every kWalkCheck walk positions. Null for the unwatched entries.
//
// Before the walk, work is counted in units per byte of each step, roughly
// their shares of one thread's time on prose and source. The walk's share
// varies most (from a tenth on one thread and prose, where runs skip most
// positions, to three quarters on eight threads and random bytes, where the
// sort is quick and every position is coded), so during the walk the share
// is taken from the clock: the time spent over that time plus the walk's
// rest at its rate so far. done follows it upwards; when the steps before
// were counted too high, the total grows instead, so that done never falls.
struct Watch {
  morvel_progress *progress;
  bool stopped;
  size_t total;
  timespec start;
  timespec walkStart;
};

constexpr size_t kWidenUnits = 1;
constexpr size_t kSortUnits = 12;
constexpr size_t kGatherUnits = 1;
constexpr size_t kWalkUnits = 2;
constexpr size_t kUnitsPerByte =
    kWidenUnits + kSortUnits + kGatherUnits + kWalkUnits;
constexpr int kWalkCheck = 1 << 16;

// The walk has coded positions 0..at-1 of 0..n: done / total becomes the
// share of the estimate's time spent, by the clock. Only the walk's thread
// writes the counters meanwhile.
void reportWalk(Watch *watch, int64_t at, int64_t n);

// Adds units of work done; nothing when watch is null.
void addWork(Watch *watch, size_t units);

// True when the estimate is to stop (and remembers it).
bool stopAsked(Watch *watch);

// ----- The walk (model_walk.cpp) -----

// The walk over the n + 1 sorted suffixes: their symbols in walkBytes (the
// entry at wholeInput, the whole-input suffix, is a placeholder for the front
// byte), the suffix array's memory free for the logarithm table. Returns the
// running cost in nats (meaningless when a watch stopped it).
double walkCost(const BSCI *bsci, const unsigned char *walkBytes, int n,
                int wholeInput, unsigned char *scratch, size_t scratchBytes,
                Watch *watch = nullptr);

// walkCost's copy for CPUs without AVX2, which walkCost takes there; the
// same cost on every CPU.
double walkCostWithoutAvx2(const BSCI *bsci, const unsigned char *walkBytes,
                           int n, int wholeInput, unsigned char *scratch,
                           size_t scratchBytes, Watch *watch = nullptr);

// ----- The walk's team (walk_team.cpp) -----

// Chunking of a team walk: the fewest walk positions of a segment (the
// pieces the list is ranked in, side by side), the records of a chunk, the
// chunks of the ring.
struct WalkShape {
  int segmentLength;
  int chunkRecords;
  int slots;
};

constexpr int kMaxChunkRecords = 1024;
constexpr int kMaxSlots = 32;
constexpr WalkShape kWalkShape{1 << 16, kMaxChunkRecords, kMaxSlots};
// One member models, the others rank segments and price; past eight, the
// modeller alone sets the pace.
constexpr int kMaxWalkTeam = 8;

// The threads a walk over n + 1 positions takes from a team of `threads`:
// 1 where the sequential walk is about as fast.
int walkTeamSize(int threads, int n);

// walkCost on a team of up to `threads` threads, with the segments' records
// and the ring of chunks in the ringBytes at ring (memory aligned as an int
// is, such as the suffix array's); overwrites the walk symbols with their
// ranks.
double walkCostOnTeam(const BSCI *bsci, unsigned char *walkBytes, int n,
                      int wholeInput, unsigned char *ring, size_t ringBytes,
                      int threads, WalkShape shape = kWalkShape,
                      Watch *watch = nullptr);

// walkCostOnTeam with the walk symbols gathered by the team itself, segment
// by segment, from the input data[0..n-1] and its sorted suffixes (which
// stay unchanged), into walkBytes; the segments and the ring go into the
// memoryBytes at memory, which must not overlap either.
double gatherAndWalkOnTeam(const BSCI *bsci, const unsigned char *data, int n,
                           const int *suffixes, unsigned char *walkBytes,
                           unsigned char *memory, size_t memoryBytes,
                           int threads, WalkShape shape = kWalkShape,
                           Watch *watch = nullptr);

// ----- The entries' steps (entries.cpp) -----

// The seconds of an estimate's own steps, for a benchmark that tells the
// walk from the sort inside one call: the sort with the arrays' growth (and
// the widening on a team), then the rest (gathering and the walk). While
// timeSteps has set a record, bs_compress stores into it; it is null
// otherwise, and the entries then read no clock. Set it only while no
// other thread estimates.
struct StepTimes {
  double sort;
  double rest;
};

// Points the step clock at times, or stops it (null, the default).
void timeSteps(StepTimes *times);

// Releases both arrays and the instance.
void freeBSCI(BSCI *bsci);

// The symbols of walk positions from..to-1, the byte before each suffix of
// suffixes[from..to-1], into walkBytes; returns the walk position of the
// whole-input suffix, which has no byte before it, or -1 when it is not
// among them.
int gatherWalkRange(const unsigned char *data, const int *suffixes, int from,
                    int to, unsigned char *walkBytes);

// The symbols of all n + 1 walk positions, the byte before each suffix of
// suffixes[0..n]; returns the walk position of the whole-input suffix.
int gatherWalkBytes(const unsigned char *data, int n, const int *suffixes,
                    unsigned char *walkBytes);

// Sorts the suffixes of bytes data[0..n-1], n >= 1, in the instance's arrays.
// Returns false when the arrays cannot be grown.
bool sortSuffixes(BSCI *bsci, const unsigned char *data, int n, int threads = 1,
                  Watch *watch = nullptr);

// The estimate in bits of bytes data[0..n-1], n >= 1, once the instance's
// suffix array holds their sorted suffixes; uses up both arrays.
double estimateSorted(BSCI *bsci, const unsigned char *data, int n,
                      int threads = 1, Watch *watch = nullptr);

// Estimates bytes data[0..n-1], n >= 1, on up to `threads` threads (1: the
// caller's alone) and stores the estimate in bits into *bits. Returns
// COMPRESSOR_OK, or COMPRESSOR_OUT_OF_MEMORY when the arrays cannot be
// grown.
int bs_compress(BSCI *bsci, const unsigned char *data, int n, double *bits,
                int threads = 1, Watch *watch = nullptr);

} // namespace morvel_estimator

#pragma GCC visibility pop

#endif // COMPKIT_MORVEL_ESTIMATOR_INTERNAL_H
