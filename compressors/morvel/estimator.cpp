// estimator.cpp - the block-sort size estimator behind morvelCompress.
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
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "morvel.h"
#include "sort/sort_internal.h"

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
  unsigned char stretchStart[kRanks];
  unsigned char stretchEnd[kRanks];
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
    __assert_fail("0 && \"MAXSTATES should be larger.\"", "morvel", __LINE__,
                  __func__);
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

inline uint64_t matchMask(const __m128i *block, __m128i key) {
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(block), key)));
}

// Bit k set where list[base + k] == symbol, for the 64 bytes from base.
inline uint64_t matchMask64(const unsigned char *list, int base, __m128i key) {
  const auto *block = reinterpret_cast<const __m128i *>(list + base);
  return matchMask(block, key) | (matchMask(block + 1, key) << 16) |
         (matchMask(block + 2, key) << 32) | (matchMask(block + 3, key) << 48);
}

// Position of symbol in the list. Small ranks are found in the first 16
// bytes; otherwise the whole list is compared at once, without a branch on
// where the symbol lies (such branches are mispredicted on incompressible
// data). Every byte value occurs in the list exactly once.
inline int findRank(const unsigned char *list, unsigned char symbol) {
  const __m128i key = _mm_set1_epi8(static_cast<char>(symbol));
  const uint64_t front =
      matchMask(reinterpret_cast<const __m128i *>(list), key);
  if (front != 0) {
    return __builtin_ctzll(front);
  }
  const uint64_t w0 = matchMask64(list, 0, key);
  const uint64_t w1 = matchMask64(list, 64, key);
  const uint64_t w2 = matchMask64(list, 128, key);
  const uint64_t w3 = matchMask64(list, 192, key);
  const int word = (w1 != 0 ? 1 : 0) + (w2 != 0 ? 2 : 0) + (w3 != 0 ? 3 : 0);
  return word * 64 + __builtin_ctzll(w0 | w1 | w2 | w3);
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

// Ranks the symbol in the list and moves it as the model's list moves:
// rank 1 trades places with the front, ranks of 2 or more go to position 1.
inline int rankAndMove(unsigned char *list, unsigned char symbol) {
  const int rank = findRank(list, symbol);
  if (rank == 1) {
    list[1] = list[0];
    list[0] = symbol;
  } else if (rank >= 2) {
    moveToSecond(list, rank, symbol);
  }
  return rank;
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
  const int topStart = model.stretchStart[rank];
  const int topEnd = model.stretchEnd[topStart];
  const int64_t topValue = model.stretchValue[topStart];
  int64_t sum = kRankIncrement + topValue * (rank - topStart + 1);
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
      memset(model.stretchStart + rank + 1, rank + 1,
             static_cast<size_t>(topEnd - rank));
      model.stretchEnd[rank + 1] = static_cast<unsigned char>(topEnd);
      model.stretchValue[rank + 1] = topValue;
    }
  } else if (rank + 1 < kRanks && model.stretchValue[rank + 1] == average) {
    last = model.stretchEnd[rank + 1];
  }
  memset(model.stretchStart + (j + 1), first, static_cast<size_t>(last - j));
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

// The logarithm of a count, from the table when it has or can take it.
inline double logOfCount(LogTable &table, int64_t value) {
  if (value <= table.filled) {
    return tableEntry(table, value);
  }
  if (value - table.filled > 64 || value >= table.capacity) {
    return logOf(value);
  }
  while (table.filled < value) {
    ++table.filled;
    const double entry = logOf(table.filled);
    memcpy(table.memory + static_cast<size_t>(table.filled) * sizeof(double),
           &entry, sizeof entry);
  }
  return tableEntry(table, value);
}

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

double secondsSince(const timespec &from) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - from.tv_sec) +
         static_cast<double>(now.tv_nsec - from.tv_nsec) / 1e9;
}

// The walk has coded positions 0..at-1 of 0..n: done / total becomes the
// share of the estimate's time spent, by the clock. Only the walk's thread
// writes the counters meanwhile.
void reportWalk(Watch *watch, int64_t at, int64_t n) {
  if (watch == nullptr || at <= 0) {
    return;
  }
  const double spent = secondsSince(watch->start);
  const double walked = secondsSince(watch->walkStart);
  const double rest =
      walked * static_cast<double>(n + 1 - at) / static_cast<double>(at);
  const double share = spent / (spent + rest);
  if (!(share > 0.0) || !(share < 1.0)) {
    return;
  }
  size_t *const done = &watch->progress->done;
  const size_t counted = __atomic_load_n(done, __ATOMIC_RELAXED);
  const double target = share * static_cast<double>(watch->total);
  if (target >= static_cast<double>(counted) + 1.0) {
    // Short of the total: the end stores it.
    const auto next = static_cast<size_t>(target);
    __atomic_store_n(done, next < watch->total ? next : watch->total - 1,
                     __ATOMIC_RELAXED);
  } else if (target < static_cast<double>(counted)) {
    const double grown = static_cast<double>(counted) / share;
    if (grown < static_cast<double>(SIZE_MAX / 2)) {
      watch->total = static_cast<size_t>(grown) + 1;
      __atomic_store_n(&watch->progress->total, watch->total, __ATOMIC_RELEASE);
    }
  }
}

void addWork(Watch *watch, size_t units) {
  if (watch != nullptr) {
    __atomic_fetch_add(&watch->progress->done, units, __ATOMIC_RELAXED);
  }
}

// True when the estimate is to stop (and remembers it).
bool stopAsked(Watch *watch) {
  if (watch == nullptr) {
    return false;
  }
  watch->stopped = watch->stopped || __atomic_load_n(&watch->progress->stop,
                                                     __ATOMIC_RELAXED) != 0;
  return watch->stopped;
}

// The model as an estimate starts it: the list in byte order, every rank
// count 1, every transition count 1 but that of state 0 to itself.
__attribute__((always_inline)) inline void startModel(Model &model,
                                                      const int *rankToState) {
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
    model.mtfStorage[16 + k] = static_cast<unsigned char>(k);
    model.stretchStart[k] = 0;
    model.stateRankTotals[rankToState[k]] += 1;
    model.lastRankOfState[rankToState[k]] = k;
  }
  model.stretchEnd[0] = kRanks - 1;
  model.stretchValue[0] = 1;
  memset(model.mtfStorage, 0, 16);
}

// The walk over the n + 1 sorted suffixes: their symbols in walkBytes (the
// entry at wholeInput, the whole-input suffix, is a placeholder for the front
// byte), the suffix array's memory free for the logarithm table. Returns the
// running cost in nats (meaningless when a watch stopped it). Flattened: the
// pooling has two callers now, and a call there costs the walk a few per
// cent.
__attribute__((flatten)) double walkCost(const BSCI *bsci,
                                         const unsigned char *walkBytes, int n,
                                         int wholeInput, unsigned char *scratch,
                                         size_t scratchBytes,
                                         Watch *watch = nullptr) {
  Model model;
  const int *const rankToState = bsci->rankToState;
  startModel(model, rankToState);

  LogTable logs{scratch, 0,
                static_cast<int64_t>(scratchBytes / sizeof(double))};

  unsigned char *const list = model.mtfStorage + 16;
  int state = bsci->stateCount - 1;
  double cost = 0.0;
  int i = 0;
  // One comparison per position when nobody watches.
  int64_t checkpoint = watch != nullptr ? kWalkCheck : int64_t{n} + 1;
  if (watch != nullptr) {
    clock_gettime(CLOCK_MONOTONIC, &watch->walkStart);
  }
  while (i <= n) {
    if (i >= checkpoint) {
      reportWalk(watch, i, n);
      checkpoint = int64_t{i} + kWalkCheck;
      if (stopAsked(watch)) {
        return cost;
      }
    }
    const unsigned char symbol = i == wholeInput ? list[0] : walkBytes[i];
    const int rank = rankAndMove(list, symbol);

    const int previous = state;
    state = rankToState[rank];
    cost += logOfCount(logs, model.stateTotals[previous]) -
            logOfCount(logs, model.transitionCounts[previous][state]);
    ++model.transitionCounts[previous][state];
    ++model.stateTotals[previous];

    cost += logOf(model.stateRankTotals[state]) -
            logOf(model.stretchValue[model.stretchStart[rank]]);
    poolRankCounts(model, rankToState, rank);

    const int start = i++;
    if (rank == 0 && start < n) {
      const unsigned char front = list[0];
      while (i <= n && (walkBytes[i] == front || i == wholeInput)) {
        ++i;
      }
      const int64_t length = i - start;
      cost +=
          (length < logs.filled ? tableEntry(logs, length + 1)
                                : logOf(length + 1)) +
          (length <= logs.filled ? tableEntry(logs, length) : logOf(length));
    }
  }
  return cost;
}

// Gathers the symbol of each walk position from..to-1, the byte before its
// suffix, into walkBytes, so that the walk reads them in order. Returns the
// walk position of the whole-input suffix, which has no byte before it, or
// -1 when it is not among them.
int gatherWalkRange(const unsigned char *data, const int *suffixes, int from,
                    int to, unsigned char *walkBytes) {
  int wholeInput = -1;
  constexpr int kPrefetchDistance = 64;
  for (int i = from; i < to; ++i) {
    // Not i + kPrefetchDistance < to: that sum overflows for n near INT_MAX.
    if (i < to - kPrefetchDistance) {
      const int ahead = suffixes[i + kPrefetchDistance];
      __builtin_prefetch(data + (ahead == 0 ? 0 : ahead - 1));
    }
    const int suffix = suffixes[i];
    wholeInput = suffix == 0 ? i : wholeInput;
    walkBytes[i] = data[suffix == 0 ? 0 : suffix - 1];
  }
  return wholeInput;
}

// The symbols of all n + 1 walk positions; returns the walk position of the
// whole-input suffix.
int gatherWalkBytes(const unsigned char *data, int n, const int *suffixes,
                    unsigned char *walkBytes) {
  const int wholeInput = gatherWalkRange(data, suffixes, 0, n + 1, walkBytes);
  return wholeInput < 0 ? 0 : wholeInput;
}

// ----- Work spread over threads -----
//
// Widening and gathering run on a team of the module (team.cpp),
// sized by its one rule, team_size, as the sort is.

// A job over positions 0..count-1 in independent slices, one per member of
// the team; found collects what the slices report.
struct Job {
  const unsigned char *data;
  BSCI *bsci;
  int count;
  void (*run)(const Job &job, int from, int to, int *found);
  int found[morvel_sort::kMaxTeam];
};

void runMember(void *context, int self, int size) {
  Job &job = *static_cast<Job *>(context);
  const int from =
      static_cast<int>(static_cast<int64_t>(job.count) * self / size);
  const int to =
      static_cast<int>(static_cast<int64_t>(job.count) * (self + 1) / size);
  job.run(job, from, to, &job.found[self]);
}

// Runs the job on a team of up to `threads` threads; returns the team's
// size, the number of slices that reported.
int runJob(Job &job, int threads) {
  for (int &found : job.found) {
    found = -1;
  }
  morvel_sort::Crew crew;
  return morvel_sort::run_crew(crew, threads, runMember, &job);
}

void widenSlice(const Job &job, int from, int to, int * /*found*/) {
  int *const symbols = job.bsci->symbolBuffer;
  const unsigned char *const data = job.data;
  for (int i = from; i < to; ++i) {
    symbols[i] = data[i];
  }
}

void gatherSlice(const Job &job, int from, int to, int *found) {
  *found = gatherWalkRange(
      job.data, job.bsci->suffixBuffer, from, to,
      reinterpret_cast<unsigned char *>(job.bsci->symbolBuffer));
}

// ----- The walk on a team -----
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

// The integers of one coded position's cost terms.
struct WalkRecord {
  int64_t rankTotal;  // stateRankTotals of the rank's state
  int64_t rankCount;  // the coded rank's count
  uint32_t runLength; // the run charged after it; 0 for none
  uint32_t rank;
};

// Chunking of a team walk: the walk positions the ranker publishes at a
// time, the records of a chunk, the chunks of the ring.
struct WalkShape {
  int rankBatch;
  int chunkRecords;
  int slots;
};

constexpr int kMaxChunkRecords = 1024;
constexpr int kMaxSlots = 16;
constexpr WalkShape kWalkShape{16384, kMaxChunkRecords, kMaxSlots};
// Members past 2 price; more than four pricers find little work (the
// pricing of a chunk takes about as long as its modelling) and slow the
// others down.
constexpr int kMaxWalkTeam = 6;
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
  memset(ranker.storage, 0, 16);
  for (int k = 0; k < kRanks; ++k) {
    ranker.storage[16 + k] = static_cast<unsigned char>(k);
  }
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
  for (int i = ranker.next; i < end;) {
    const unsigned char symbol = i == team.wholeInput ? list[0] : ranks[i];
    const int rank = rankAndMove(list, symbol);
    ranks[i] = static_cast<unsigned char>(rank);
    lastNonZero = rank != 0 ? i : lastNonZero;
    ++i;
    if (rank == 0) {
      i = zeroRepeats(ranks, i, i <= repeatsEnd ? repeatsEnd : end, list[0]);
    }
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
      while (i <= n && ranks[i] == 0) {
        ++i;
      }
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

// The threads a walk over n + 1 positions takes from a team of `threads`:
// 1 where the sequential walk is about as fast.
int walkTeamSize(int threads, int n) {
  if (threads < 2 ||
      n < (threads == 2 ? kWalkCrossoverOfTwo : kWalkCrossover)) {
    return 1;
  }
  return threads < kMaxWalkTeam ? threads : kMaxWalkTeam;
}

// walkCost on a team of up to `threads` threads, with the records in the
// ringBytes at ring; overwrites the walk symbols with their ranks.
double walkCostOnTeam(const BSCI *bsci, unsigned char *walkBytes, int n,
                      int wholeInput, unsigned char *ring, size_t ringBytes,
                      int threads, WalkShape shape = kWalkShape,
                      Watch *watch = nullptr) {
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
  for (int state = 0; state < MAXSTATES; ++state) {
    team.stateTotals[state] = 13;
    for (int next = 0; next < MAXSTATES; ++next) {
      team.transitionCounts[state][next] = 1;
    }
  }
  team.transitionCounts[0][0] = 0;
  team.stateTotals[0] = 12;
  team.state = bsci->stateCount - 1;
  morvel_sort::Crew crew;
  morvel_sort::run_crew(crew, threads, walkMember, &team);
  return team.cost;
}

// The estimate in bits of bytes data[0..n-1], n >= 1, once the instance's
// suffix array holds their sorted suffixes; uses up both arrays.
double estimateSorted(BSCI *bsci, const unsigned char *data, int n,
                      int threads = 1, Watch *watch = nullptr) {
  // The symbol array is free after the sort and takes the walk symbols; the
  // suffix array is free once they are gathered.
  auto *const walkBytes = reinterpret_cast<unsigned char *>(bsci->symbolBuffer);
  int wholeInput = 0;
  if (threads <= 1) {
    wholeInput = gatherWalkBytes(data, n, bsci->suffixBuffer, walkBytes);
  } else {
    Job job{data, bsci, n + 1, gatherSlice, {}};
    const int slices = runJob(job, threads);
    for (int k = 0; k < slices; ++k) {
      wholeInput = job.found[k] >= 0 ? job.found[k] : wholeInput;
    }
  }
  auto *const freeMemory =
      reinterpret_cast<unsigned char *>(bsci->suffixBuffer);
  const size_t freeBytes = (static_cast<size_t>(n) + 1) * sizeof(int);
  addWork(watch, static_cast<size_t>(n) * kGatherUnits);
  if (stopAsked(watch)) {
    return 0.0;
  }
  const int walkThreads = walkTeamSize(threads, n);
  const double cost =
      walkThreads > 1
          ? walkCostOnTeam(bsci, walkBytes, n, wholeInput, freeMemory,
                           freeBytes, walkThreads, kWalkShape, watch)
          : walkCost(bsci, walkBytes, n, wholeInput, freeMemory, freeBytes,
                     watch);
  return (log(static_cast<double>(n)) + cost) / kLn2;
}

// Sorts the suffixes of bytes data[0..n-1], n >= 1, in the instance's arrays.
// Returns false when the arrays cannot be grown.
bool sortSuffixes(BSCI *bsci, const unsigned char *data, int n, int threads = 1,
                  Watch *watch = nullptr) {
  if (!growBuffers(bsci, n)) {
    return false;
  }
  if (threads <= 1) {
    for (int i = 0; i < n; ++i) {
      bsci->symbolBuffer[i] = data[i];
    }
  } else {
    // Widened by the team, which also spreads the first touch of the fresh
    // array's pages.
    Job job{data, bsci, n, widenSlice, {}};
    runJob(job, threads);
  }
  addWork(watch, static_cast<size_t>(n) * kWidenUnits);
  if (stopAsked(watch)) {
    return true;
  }
  if (watch == nullptr) {
    if (threads <= 1) {
      tanvik_suffix_sort(bsci->symbolBuffer, bsci->suffixBuffer, n, 256, 0);
    } else {
      tanvik_suffix_sort_threads(bsci->symbolBuffer, bsci->suffixBuffer, n, 256,
                                 0, threads);
    }
    return true;
  }
  // The sort counts its finished entries after every pass and stops
  // between passes when asked; what it has not counted is added after it.
  morvel_sort::SortWatch sortWatch{&watch->progress->done, kSortUnits,
                                   &watch->progress->stop, 0};
  if (threads <= 1) {
    morvel_sort::sort_watched(bsci->symbolBuffer, bsci->suffixBuffer, n, 256, 0,
                              &sortWatch);
  } else {
    morvel_sort::sort_threads_watched(bsci->symbolBuffer, bsci->suffixBuffer, n,
                                      256, 0, threads, &sortWatch);
  }
  const int64_t counted = sortWatch.reported < n ? sortWatch.reported : n;
  addWork(watch, static_cast<size_t>(n - counted) * kSortUnits);
  return true;
}

// Estimates bytes data[0..n-1], n >= 1, on up to `threads` threads (1: the
// caller's alone) and stores the estimate in bits into *bits. Returns
// COMPRESSOR_OK, or COMPRESSOR_OUT_OF_MEMORY when the arrays cannot be
// grown.
int bs_compress(BSCI *bsci, const unsigned char *data, int n, double *bits,
                int threads = 1, Watch *watch = nullptr) {
  if (!sortSuffixes(bsci, data, n, threads, watch)) {
    return COMPRESSOR_OUT_OF_MEMORY;
  }
  if (stopAsked(watch)) {
    return COMPRESSOR_STOPPED;
  }
  *bits = estimateSorted(bsci, data, n, threads, watch);
  return stopAsked(watch) ? COMPRESSOR_STOPPED : COMPRESSOR_OK;
}

// morvelCompress on up to `threads` threads, watched when watch is not null.
int compressOn(int threads, const void *src, size_t srclen, size_t *dstlen,
               Watch *watch = nullptr) {
  if (srclen > kMaxInput) {
    *dstlen = 0;
    return COMPRESSOR_INPUT_TOO_LARGE;
  }
  if (watch != nullptr) {
    clock_gettime(CLOCK_MONOTONIC, &watch->start);
    watch->total = srclen * kUnitsPerByte;
    __atomic_store_n(&watch->progress->total, watch->total, __ATOMIC_RELEASE);
    if (stopAsked(watch)) {
      *dstlen = 0;
      return COMPRESSOR_STOPPED;
    }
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
  const int n = static_cast<int>(srclen);
  const int status = bs_compress(bsci, static_cast<const unsigned char *>(src),
                                 n, &bits, threads, watch);
  freeBSCI(bsci);
  // Every cost term is >= 0, so truncating to size_t truncates toward zero.
  *dstlen = status == COMPRESSOR_OK ? static_cast<size_t>(bits) : 0;
  if (status == COMPRESSOR_OK && watch != nullptr) {
    __atomic_store_n(&watch->progress->done, watch->total, __ATOMIC_RELAXED);
  }
  return status;
}

} // namespace

extern "C" int morvelCompress(int level, const void *src, size_t srclen,
                              void *dst, size_t *dstlen) {
  (void)level;
  (void)dst;
  return compressOn(1, src, srclen, dstlen);
}

extern "C" int morvelCompressThreads(int threads, int level, const void *src,
                                     size_t srclen, void *dst, size_t *dstlen) {
  (void)level;
  (void)dst;
  const int n = srclen > kMaxInput ? 0 : static_cast<int>(srclen);
  return compressOn(morvel_sort::team_size(threads, n), src, srclen, dstlen);
}

extern "C" int morvelThreadsFor(int threads, size_t srclen) {
  const int n = srclen > kMaxInput ? 0 : static_cast<int>(srclen);
  return morvel_sort::team_size(threads, n);
}

extern "C" int morvelCompressWatched(int threads, int level, const void *src,
                                     size_t srclen, void *dst, size_t *dstlen,
                                     morvel_progress *progress) {
  (void)level;
  (void)dst;
  const int n = srclen > kMaxInput ? 0 : static_cast<int>(srclen);
  Watch watch{progress, false, 0, {}, {}};
  return compressOn(morvel_sort::team_size(threads, n), src, srclen, dstlen,
                    progress != nullptr ? &watch : nullptr);
}

extern "C" void morvelProgressRead(const morvel_progress *progress,
                                   size_t *done, size_t *total) {
  // The two are read one after the other: a done ahead of the total read
  // before it is cut to the total.
  const size_t all = __atomic_load_n(&progress->total, __ATOMIC_ACQUIRE);
  const size_t part = __atomic_load_n(&progress->done, __ATOMIC_ACQUIRE);
  *total = all;
  *done = part < all ? part : all;
}

extern "C" void morvelProgressStop(morvel_progress *progress) {
  __atomic_store_n(&progress->stop, 1, __ATOMIC_RELAXED);
}
