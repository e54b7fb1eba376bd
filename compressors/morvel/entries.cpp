// entries.cpp - the estimator's entries: morvelCompress, its threaded and
// watched forms, and the steps of one estimate around the walk: the arrays'
// growth, the widening of the bytes, the sort, and the gathering of the walk
// symbols, each alone or on a team of threads, whose size the entries
// choose by the module's one rule.
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include "estimator_internal.h"
#include "morvel.h"
#include "sort/sort_internal.h"

namespace morvel_estimator {

namespace {

// Growth of the two arrays: capacity = n * factor + slack.
constexpr double kGrowthFactor = 1.2;
constexpr double kGrowthSlack = 10.0;

// The longest input: the sorter counts its n + 1 suffixes in an int.
constexpr size_t kMaxInput = MORVEL_MAX_INPUT;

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

// Widening and gathering run on a team of the module (sort/team.cpp),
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

} // namespace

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

// Gathered into an array of their own, so that the walk reads them in order.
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

int gatherWalkBytes(const unsigned char *data, int n, const int *suffixes,
                    unsigned char *walkBytes) {
  const int wholeInput = gatherWalkRange(data, suffixes, 0, n + 1, walkBytes);
  return wholeInput < 0 ? 0 : wholeInput;
}

double estimateSorted(BSCI *bsci, const unsigned char *data, int n, int threads,
                      Watch *watch) {
  // The symbol array is free after the sort and takes the walk symbols,
  // unless the one-threaded sort has left them there already; the suffix
  // array is free once they are gathered.
  auto *const walkBytes = reinterpret_cast<unsigned char *>(bsci->symbolBuffer);
  const int walkThreads = walkTeamSize(threads, n);
  if (walkThreads > 1) {
    // The team gathers segment by segment while it walks, and keeps its
    // records in the symbol array behind the walk symbols.
    addWork(watch, static_cast<size_t>(n) * kGatherUnits);
    const size_t walkEnd = (static_cast<size_t>(n) + 1 + 63) & ~size_t{63};
    const size_t symbolBytes = (static_cast<size_t>(n) + 1) * sizeof(int);
    const double cost = gatherAndWalkOnTeam(
        bsci, data, n, bsci->suffixBuffer, walkBytes, walkBytes + walkEnd,
        symbolBytes - walkEnd, walkThreads, kWalkShape, watch);
    return (log(static_cast<double>(n)) + cost) / kLn2;
  }
  const unsigned char *walkSymbols = walkBytes;
  int wholeInput = 0;
  // The sort wrote them on its last scan of the order, where they cost one
  // store each instead of a read that misses the cache.
  if (bsci->sortedWalk != nullptr) {
    walkSymbols = bsci->sortedWalk;
    wholeInput = bsci->sortedWholeInput;
  } else if (threads <= 1) {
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
  const double cost =
      walkCost(bsci, walkSymbols, n, wholeInput, freeMemory, freeBytes, watch);
  return (log(static_cast<double>(n)) + cost) / kLn2;
}

bool sortSuffixes(BSCI *bsci, const unsigned char *data, int n, int threads,
                  Watch *watch) {
  bsci->sortedWalk = nullptr;
  if (!growBuffers(bsci, n)) {
    return false;
  }
  // One thread's sort takes the bytes as they are.
  if (threads > 1) {
    // Widened by the team, which also spreads the first touch of the fresh
    // array's pages.
    Job job{data, bsci, n, widenSlice, {}};
    runJob(job, threads);
  }
  addWork(watch, static_cast<size_t>(n) * kWidenUnits);
  if (stopAsked(watch)) {
    return true;
  }
  // The walk needs the order alone: the symbol array takes the walk
  // symbols next, so the one-threaded sort writes no inverse into it, and
  // where it can, the walk symbols themselves.
  morvel_sort::WalkSymbols walk{nullptr, 0};
  if (watch == nullptr) {
    if (threads <= 1) {
      morvel_sort::sort_bytes_watched(data, bsci->symbolBuffer,
                                      bsci->suffixBuffer, n, nullptr, &walk);
      bsci->sortedWalk = walk.bytes;
      bsci->sortedWholeInput = walk.wholeInput;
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
    morvel_sort::sort_bytes_watched(data, bsci->symbolBuffer,
                                    bsci->suffixBuffer, n, &sortWatch, &walk);
    bsci->sortedWalk = walk.bytes;
    bsci->sortedWholeInput = walk.wholeInput;
  } else {
    morvel_sort::sort_threads_watched(bsci->symbolBuffer, bsci->suffixBuffer, n,
                                      256, 0, threads, &sortWatch);
  }
  const int64_t counted = sortWatch.reported < n ? sortWatch.reported : n;
  addWork(watch, static_cast<size_t>(n - counted) * kSortUnits);
  return true;
}

namespace {

StepTimes *stepTimes = nullptr;

double secondsOf(const timespec &from, const timespec &to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) +
         static_cast<double>(to.tv_nsec - from.tv_nsec) * 1e-9;
}

} // namespace

void timeSteps(StepTimes *times) {
  stepTimes = times;
}

int bs_compress(BSCI *bsci, const unsigned char *data, int n, double *bits,
                int threads, Watch *watch) {
  StepTimes *const times = stepTimes;
  timespec start{};
  timespec sorted{};
  if (times != nullptr) {
    clock_gettime(CLOCK_MONOTONIC, &start);
  }
  if (!sortSuffixes(bsci, data, n, threads, watch)) {
    return COMPRESSOR_OUT_OF_MEMORY;
  }
  if (stopAsked(watch)) {
    return COMPRESSOR_STOPPED;
  }
  if (times != nullptr) {
    clock_gettime(CLOCK_MONOTONIC, &sorted);
  }
  *bits = estimateSorted(bsci, data, n, threads, watch);
  if (times != nullptr) {
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    times->sort = secondsOf(start, sorted);
    times->rest = secondsOf(sorted, end);
  }
  return stopAsked(watch) ? COMPRESSOR_STOPPED : COMPRESSOR_OK;
}

namespace {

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

} // namespace morvel_estimator

using morvel_estimator::compressOn;
using morvel_estimator::kMaxInput;
using morvel_estimator::Watch;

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
