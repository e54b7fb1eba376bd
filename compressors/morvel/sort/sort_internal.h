// sort_internal.h - what the parts of the suffix sorter share. Not
// installed; every name here has hidden visibility, so that the module
// exports only the entries of morvel.h.
//
// The parts:
//   passes.cpp             the single-threaded sort: working record, ternary
//                          split, pivots, the first sorts for wide alphabets,
//                          the pass loop, the inversion
//   first_sort_deep.cpp    the deep first sort for alphabets of at most 256
//                          symbols, whose steps both sorts call
//   complete_sort.cpp      the single-threaded sort's turning suffixes
//                          ordered completely through a string of at most
//                          half the length, a third on typical data; its
//                          steps on ranges of turning cells serve the team's
//   team.cpp               teams of POSIX threads: starting and joining, the
//                          barrier, tickets, the processor count and the rule
//                          for a team's size, shared with the estimator
//   team_passes.cpp        the passes on a team and the threaded entry
//   team_first_sort.cpp    the deep first sort on a team, and the byte copy
//                          that the team's complete sort packs with it
//   team_divide.cpp        large groups split by the whole team, and the
//                          three-way split of a range that the team's deep
//                          first sort shares
//   team_complete_sort.cpp the single-threaded sort's complete scheme on a
//                          team: counts, the turning suffixes' first sort and
//                          reduced string, their slots, the inverse
//   team_induce.cpp        its two induction scans, by blocks read ahead by
//                          the team
#ifndef COMPKIT_MORVEL_SORT_INTERNAL_H
#define COMPKIT_MORVEL_SORT_INTERNAL_H

#include <pthread.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(hidden)

namespace morvel_sort {

// ----- Probe counters (MORVEL_SORT_PROBE builds only) -----
//
// The probe build counts the comparisons of every comparison sort, per
// thread, and for each group sorted the comparisons it took against its
// size; the library itself counts nothing.
#ifdef MORVEL_SORT_PROBE
extern thread_local int64_t probeCompared;
// Whether every pivot is the least key of its range: the adversary's part,
// played by the sorter itself.
extern int probeWorstPivot;
// Adds the comparisons of a group of `entries` entries (0: not a group, the
// team's share of a division) to the totals and its ratio to
// entries * log2(entries) to the worst one.
void probe_group_sorted(int64_t compared, int64_t entries);
// A range spent its budget of splits and was heap sorted.
void probe_budget_spent();

inline void probe_compared(int64_t count) {
  probeCompared += count;
}

// Counts the comparisons made while it lives as those of one group.
class ProbedGroup {
public:
  explicit ProbedGroup(int64_t entries)
      : entries_(entries), from_(probeCompared) {}
  ~ProbedGroup() { probe_group_sorted(probeCompared - from_, entries_); }
  ProbedGroup(const ProbedGroup &) = delete;
  ProbedGroup &operator=(const ProbedGroup &) = delete;

private:
  int64_t entries_;
  int64_t from_;
};
#else
inline void probe_compared(int64_t /*count*/) {}
inline void probe_budget_spent() {}

struct ProbedGroup {
  explicit ProbedGroup(int64_t /*entries*/) {}
};
#endif

// What a watched sort (the estimator's morvelCompressWatched) reports and
// obeys, through plain memory and atomics only: its progress as entries
// reached, 0 to n, unitsPerEntry units each added to *work as they are
// reached, and the stop flag, read between steps. A stopped sort leaves the
// arrays in no particular order.
struct SortWatch {
  size_t *work;
  size_t unitsPerEntry;
  const int *stop;
  int64_t reported; // entries already added to *work
};

// Reports progress up to `reached` entries; never goes back.
inline void watch_finished(SortWatch *watch, int64_t reached) {
  if (watch != nullptr && reached > watch->reported) {
    __atomic_fetch_add(watch->work,
                       static_cast<size_t>(reached - watch->reported) *
                           watch->unitsPerEntry,
                       __ATOMIC_RELAXED);
    watch->reported = reached;
  }
}

inline bool watch_stopped(const SortWatch *watch) {
  return watch != nullptr &&
         __atomic_load_n(watch->stop, __ATOMIC_RELAXED) != 0;
}

// Progress within a step that covers entries from..from+size of a watched
// sort's progress: share (0 to 1) of the step done.
inline void watch_step(SortWatch *watch, int64_t from, int64_t size,
                       double share) {
  if (watch != nullptr) {
    watch_finished(
        watch, from + static_cast<int64_t>(static_cast<double>(size) * share));
  }
}

// Entries between the reports of a long step.
constexpr int kWatchStep = 1 << 18;

// One step of a watched sort, which takes its progress from `from` to
// `from + size` entries.
struct WatchedStep {
  SortWatch *watch; // null when nobody watches
  int64_t from;
  int64_t size;
};

// Reports `done` of a step's `count` items, at every kWatchStep-th item.
inline void step_progress(const WatchedStep &step, int64_t done,
                          int64_t count) {
  if (step.watch != nullptr && (done & (kWatchStep - 1)) == 0) {
    watch_step(step.watch, step.from, step.size,
               static_cast<double>(done) / static_cast<double>(count));
  }
}

// The steps of the single-threaded sort that orders the suffixes completely
// from the turning ones, in their order; complete_sort_step gives each its
// share of the progress.
enum CompleteSortStep : int {
  kPackStep,       // the byte copy
  kCountStep,      // the suffixes counted by kind
  kFillStep,       // the turning suffixes placed by their first two symbols
  kTurningStep,    // and ordered by their first symbols
  kMarkStep,       // the turning bits
  kGatherStep,     // the turning suffixes gathered
  kSpanStep,       // groups whose first symbols hide the next turning
                   // suffix ordered by their spans
  kNameStep,       // the reduced string named
  kReducedStep,    // and sorted by the passes
  kPlaceStep,      // the turning suffixes put back in order
  kAscendingStep,  // the other ascending suffixes induced
  kDescendingStep, // the descending ones
  kInverseStep,    // the inverse written
  kCompleteSortSteps
};

WatchedStep complete_sort_step(SortWatch *watch, int n, CompleteSortStep step);

// tanvik_suffix_sort and tanvik_suffix_sort_threads, watched (null: not).
// Without `inverse` the one-threaded sort leaves the symbol array in no
// particular state: callers that want only the order skip the scattered
// writes of the inverse where it is not a by-product of the passes.
void sort_watched(int *symbols, int *order, int n, int limit, int base,
                  SortWatch *watch, bool inverse = true);
// The estimator's walk symbols, for each entry j of the order the byte
// before suffix order[j]; at wholeInput, the entry of suffix 0, which has
// none, byte 0. They lie in the symbol array; bytes is null where the sort
// wrote none.
struct WalkSymbols {
  const unsigned char *bytes;
  int wholeInput;
};
// The one-threaded sort of n bytes for a caller that wants the order alone,
// as sort_watched(..., false) on the bytes widened into `symbols`; the deep
// first sort copies them straight into its byte copy, and only the other
// paths widen them. With `walk` not null, the sort that orders the suffixes
// completely writes the walk symbols too, as its last scan reads them
// anyway; the other paths set walk->bytes to null.
void sort_bytes_watched(const unsigned char *bytes, int *symbols, int *order,
                        int n, SortWatch *watch, WalkSymbols *walk = nullptr);
void sort_threads_watched(int *symbols, int *order, int n, int limit, int base,
                          int threads, SortWatch *watch);

// ----- The single-threaded core (passes.cpp) -----

struct Sorter {
  int *I;         // order array
  int *V;         // symbol array: keys, then group numbers
  const int *Vh;  // V + h: the key of entry e at depth h is Vh[I[e]]
  int r;          // symbols packed into one key by transform
  int h;          // current depth
  int depthLimit; // frames of tanvik_sort_split that may recurse either way
  // Null, or for each unsorted group's number the symbols its members are
  // known to agree in, h at least; each group is then sorted by the group
  // numbers that far on (see run_passes).
  int *depths = nullptr;
};

// How far ahead of a cursor the key of an entry is fetched into the cache.
constexpr int kPrefetchAhead = 32;
// Ranges from this size on fetch keys ahead while they are split; smaller
// ones were mostly read into the cache by the split that made them.
constexpr int kPrefetchRange = 64;

inline void swapEntries(int *a, int *b) {
  const int t = *a;
  *a = *b;
  *b = t;
}

inline int key(const Sorter &s, const int *e) {
  return s.Vh[*e];
}

// Keys is the symbol array from the depth on (const int *), or in the probe
// build a stand-in whose keys answer comparisons through a hook.
template <typename Keys>
inline int med3(const Keys &Vh, const int *x, int a, int b, int c) {
  const auto ka = Vh[x[a]];
  const auto kb = Vh[x[b]];
  const auto kc = Vh[x[c]];
  if (ka < kb) {
    return kb < kc ? b : (ka < kc ? c : a);
  }
  return kb > kc ? b : (ka > kc ? c : a);
}

// The key of the middle entry for 7, the median of three up to 40 entries,
// the pseudo-median of nine above; keys are Vh[entry].
template <typename Keys>
inline auto choose_pivot(const Keys &Vh, const int *x, int count) {
#ifdef MORVEL_SORT_PROBE
  if (probeWorstPivot != 0) {
    auto least = Vh[x[0]];
    for (int k = 1; k < count; ++k) {
      least = Vh[x[k]] < least ? Vh[x[k]] : least;
    }
    return least;
  }
  probe_compared(count > 40 ? 12 : (count > 7 ? 3 : 0));
#endif
  int middle = count >> 1;
  if (count > 7) {
    int left = 0;
    int right = count - 1;
    if (count > 40) {
      const int step = count >> 3;
      left = med3(Vh, x, left, left + step, left + 2 * step);
      middle = med3(Vh, x, middle - step, middle, middle + step);
      right = med3(Vh, x, right - 2 * step, right - step, right);
    }
    middle = med3(Vh, x, left, middle, right);
  }
  return Vh[x[middle]];
}

// The outer parts that partition_by_pivot leaves around the block of keys
// equal to the pivot.
struct PivotParts {
  ptrdiff_t less;    // entries with keys below the pivot, now first
  ptrdiff_t greater; // entries with keys above the pivot, now last
};

// The ternary partition of count entries by their keys Vh[entry] around the
// pivot v: four cursors, then the two exchanges that move the keys equal to
// the pivot between the smaller and the greater ones. With Prefetch (large
// ranges, whose keys are not yet in the cache) each cursor fetches the key
// of the entry kPrefetchAhead beyond it.
template <bool Prefetch, typename Keys, typename Key>
inline PivotParts partition_by_pivot(const Keys &Vh, int *x, ptrdiff_t count,
                                     Key v) {
  probe_compared(count);
  ptrdiff_t equalLow = 0;
  ptrdiff_t low = 0;
  ptrdiff_t high = count - 1;
  ptrdiff_t equalHigh = count - 1;
  for (;;) {
    while (low <= high) {
      if constexpr (Prefetch) {
        const ptrdiff_t next = low + kPrefetchAhead;
        __builtin_prefetch(Vh + x[next < count ? next : count - 1]);
      }
      const int e = x[low];
      const auto k = Vh[e];
      if (k > v) {
        break;
      }
      // Exchange with the equal-low entry when the key equals the pivot,
      // without a branch: equal keys come unpredictably.
      const int m = x[equalLow];
      const bool equal = k == v;
      x[low] = equal ? m : e;
      x[equalLow] = equal ? e : m;
      equalLow += equal ? 1 : 0;
      ++low;
    }
    while (high >= low) {
      if constexpr (Prefetch) {
        const ptrdiff_t next = high - kPrefetchAhead;
        __builtin_prefetch(Vh + x[next >= 0 ? next : 0]);
      }
      const int e = x[high];
      const auto k = Vh[e];
      if (k < v) {
        break;
      }
      const int m = x[equalHigh];
      const bool equal = k == v;
      x[high] = equal ? m : e;
      x[equalHigh] = equal ? e : m;
      equalHigh -= equal ? 1 : 0;
      --high;
    }
    if (low > high) {
      break;
    }
    swapEntries(x + low, x + high);
    ++low;
    --high;
  }
  ptrdiff_t n = equalLow < low - equalLow ? equalLow : low - equalLow;
  for (ptrdiff_t k = 0; k < n; ++k) {
    swapEntries(x + k, x + low - n + k);
  }
  n = equalHigh - high < count - equalHigh - 1 ? equalHigh - high
                                               : count - equalHigh - 1;
  for (ptrdiff_t k = 0; k < n; ++k) {
    swapEntries(x + low + k, x + count - n + k);
  }
  return PivotParts{low - equalLow, equalHigh - high};
}

// ----- Bounded comparison sorts -----
//
// Every comparison sort of the module splits a range around pivots for at
// most split_budget(k) levels, k the entries of the group it sorts, and
// finishes a range whose budget is spent with heap_sort. A pivot rule that
// looks at a few entries can always be beaten by an adversary (one that
// answers each comparison so as to keep the pivots extreme), and a random
// pivot would make results and work vary from run to run; with the budget
// a group of k entries takes O(k log k) comparisons whatever its order, at
// no cost where the pivots split well.

// Levels of splits that a group of count entries may take: twice the depth
// of balanced splits. Not depth_limit, which bounds the nesting of frames.
inline int split_budget(int64_t count) {
  return count > 1 ? 2 * (63 - __builtin_clzll(static_cast<uint64_t>(count)))
                   : 0;
}

// Sorts count entries in place so that less(entry, entry) holds for none
// that come later: bottom-up heap sort, which takes about count log2 count
// comparisons, no memory and no recursion.
template <typename Less>
inline void heap_sort(int *x, ptrdiff_t count, Less less) {
  probe_budget_spent();
  // Sinks x[root] within x[0..size): the hole goes down along the larger
  // children to a leaf, one comparison a level, then the entry climbs back
  // to its place, which is usually near the bottom.
  auto sink = [&](ptrdiff_t root, ptrdiff_t size) {
    const int e = x[root];
    ptrdiff_t hole = root;
    for (ptrdiff_t child = 2 * hole + 1; child < size; child = 2 * hole + 1) {
      if (child + 1 < size) {
        probe_compared(1);
        if (less(x[child], x[child + 1])) {
          ++child;
        }
      }
      x[hole] = x[child];
      hole = child;
    }
    while (hole > root) {
      const ptrdiff_t parent = (hole - 1) / 2;
      probe_compared(1);
      if (!less(x[parent], e)) {
        break;
      }
      x[hole] = x[parent];
      hole = parent;
    }
    x[hole] = e;
  };
  for (ptrdiff_t root = count / 2; root-- > 0;) {
    sink(root, count);
  }
  for (ptrdiff_t end = count - 1; end > 0; --end) {
    swapEntries(x, x + end);
    sink(0, end);
  }
}

// Moves the entries with the least key Vh[entry] of a..last to the front;
// returns one past them. The step of selection sorts.
inline int *select_least(const int *Vh, int *a, int *last) {
  probe_compared(last - a);
  int f = Vh[*a];
  int *b = a + 1;
  for (int *i = a + 1; i <= last; ++i) {
    const int u = Vh[*i];
    if (u < f) {
      f = u;
      swapEntries(i, a);
      b = a + 1;
    } else if (u == f) {
      swapEntries(i, b);
      ++b;
    }
  }
  return b;
}

// Dijkstra's three-way split of count entries by order(entry), the sign of
// the entry's key against the pivot: the smaller keys first, then the equal
// ones, then the greater. fetch(entry) is called Ahead entries beyond the
// cursor, while that is one not yet read, so that its key can be fetched
// early (Ahead 0: never).
template <int Ahead, typename Order, typename Fetch>
inline PivotParts split_around(int *entries, int count, Order order,
                               Fetch fetch) {
  probe_compared(count);
  int less = 0;
  int i = 0;
  int greater = count - 1;
  while (i <= greater) {
    if (Ahead > 0 && i <= greater - Ahead) {
      fetch(entries[i + Ahead]);
    }
    const int c = order(entries[i]);
    if (c < 0) {
      swapEntries(entries + less++, entries + i++);
    } else if (c > 0) {
      swapEntries(entries + i, entries + greater--);
    } else {
      ++i;
    }
  }
  return PivotParts{less, count - 1 - greater};
}

// Sorts the suffixes by their first symbols into groups, as the passes
// expect them; returns the depth reached. Runs the deep first sort where it
// fits, else transform and bucketsort or the quicksort. Where `complete` is
// not null the deep first sort may order the suffixes completely instead:
// *complete is then set, and the arrays hold the result of the whole sort
// (unless the watch stopped it); the inverse only with `inverse`.
int first_sort(Sorter &s, int *symbols, int *order, int n, int limit, int base,
               SortWatch *watch, bool *complete, bool inverse = true);

// Depth limit of tanvik_sort_split for n + 1 entries.
int depth_limit(int n);

// The doubling passes from depth s.h until every group of the n + 1
// entries is finished, or the watch asks them to stop; they report their
// progress as the step from..from+size of the watch's.
void run_passes(Sorter &s, int n, SortWatch *watch, int64_t from, int64_t size);

// The final inversion of entries from..to-1: order[symbols[i]] = i.
// to <= n + 1, with n + 1 <= INT_MAX.
void invert_range(int *order, const int *symbols, int from, int to);

// ----- Strings that repeat one block (passes.cpp) -----
//
// A string that repeats a block of p symbols, p the smallest period, is
// sorted from the suffixes of its last two blocks: suffix x of the first of
// them is followed by x - p, x - 2p, ... down to the string's start.

// The first t in from..to-1 with symbols[t] != symbols[t + p], or to.
int64_t first_disagreement(const int *symbols, int64_t p, int64_t from,
                           int64_t to);

// Another way to look for a disagreement (first_disagreement) where the
// run of agreement is long, such as on a team: repeating_block hands it
// the rest of a candidate's check once `least` symbols agree.
struct LongRunCheck {
  int64_t (*find)(const LongRunCheck &check, const int *symbols, int64_t p,
                  int64_t from, int64_t to);
  int64_t least;
  int threads;
};

// The smallest period p of symbols[0..n-1] that repeats at least four
// times (4p <= n), or 0 when there is none; O(n) on any string, the same
// with or without `longRuns`.
// The probe build notes a period found as a repeating block sorted, or
// returns 0 while the probe keeps that sort off.
int repeating_block(const int *symbols, int n,
                    const LongRunCheck *longRuns = nullptr);
int repeating_block(const unsigned char *bytes, int n);

// A string of n symbols that repeats a block of p, with the suffixes of
// symbols[n-2p..n-1] and the empty one sorted in place: their order at
// order[n-2p..n] and its inverse at symbols[n-2p..n] (as positions in that
// piece).
struct Repeats {
  int *symbols;
  int *order;
  int n;
  int p;
};

// Writes the whole string's order to order[0..n] and its inverse to
// symbols[0..n]; without `inverse`, only to symbols[n-2p..n].
void place_repeats(int *symbols, int *order, int n, int p, bool inverse = true);

// The same in three steps that a team shares out, with a barrier between
// steps, since each reads what the one before wrote: the first two by
// slice `self` of `size` (chainSums holds an entry per slice), the last by
// any parts from..to-1 of its repeats_rest_size(r) entries' work.
void count_repeats(Repeats r, int self, int size, int64_t *chainSums);
void place_repeats_tail(Repeats r, int self, int size,
                        const int64_t *chainSums);
int64_t repeats_rest_size(Repeats r);
void place_repeats_rest(Repeats r, int64_t from, int64_t to);

// ----- The deep first sort (first_sort_deep.cpp) -----
//
// Orders the suffixes by their first 30 symbols at once (9 or 16 on a team,
// whose layout.words deep_layout sets; deep_first_sort takes four words).
// The symbols are packed into a byte copy in place at the front of the
// symbol array; the rest of the array holds the counters of the first two
// symbols and, per bucket of equal first two symbols, the sort keys of its
// entries. The order array is filled by counting on the first two symbols,
// each bucket is then ordered by a key that packs the next symbols of its
// entries (on one thread only the turning suffixes; the others are placed
// by scans of the sorted order), and the last entry of every group is
// marked in the sign bit of its order entry (kGroupEnd). Only once nothing
// reads the copy any more are the group numbers written over it.

// The first sort orders by two symbols by bucket, then by words of seven
// symbols each, a word only where the words before it left suffixes equal.
constexpr int kWordSymbols = 7;
constexpr int kPairBuckets = 1 << 16;
// Zero bytes after the copy, so that keys near the end read past it safely.
constexpr int kCopyPadding = 16;
// Marks the last entry of a group in the order array during the first sort.
constexpr unsigned kGroupEnd = 0x80000000U;
// Below this many entries a bucket part is sorted by insertion.
constexpr int kInsertionSort = 16;

// A 64-bit key stored in the int arrays: may alias them and need only their
// alignment.
typedef uint64_t __attribute__((__may_alias__, __aligned__(4))) StoredKey;

// The turning positions as bits, 64 to a cell with the count of those in
// the cells before, so that a position's rank costs one fetch. Only the
// single-threaded sort that orders the suffixes completely keeps them.
struct TurningCell {
  uint32_t low;  // bits of positions 64w..64w+31
  uint32_t high; // and 64w+32..64w+63
  int before;
};

static_assert(sizeof(TurningCell) == 3 * sizeof(int), "a cell is three ints");

inline int64_t turning_cells(int n) {
  return static_cast<int64_t>(n) / 64 + 1;
}

inline uint64_t cell_bits(const TurningCell &cell) {
  return (uint64_t{cell.high} << 32) | cell.low;
}

struct DeepLayout {
  unsigned char *copy;  // symbol - base, one byte each, then padding zeros
  int *pairs;           // kPairBuckets counters, then bucket ends
  StoredKey *keys;      // keyCapacity keys of a bucket part
  StoredKey *spareKeys; // keyCapacity keys, the radix sort's other side
  int *spareEntries;    // keyCapacity entries, likewise
  int64_t keyCapacity;
  int words;          // words of kWordSymbols that the sort orders by
  TurningCell *cells; // turning_cells(n) cells at the end of the key room,
                      // or null
};

// Carves the symbol array of n + 1 ints into the copy, the counters and the
// key room; false when they do not fit.
bool deep_layout(int *symbols, int n, DeepLayout &layout);

// The depth that a deep first sort with this layout reaches.
inline int deep_depth(const DeepLayout &layout) {
  return 2 + layout.words * kWordSymbols;
}

// The order of suffix i by its word-th word among those that agree in the
// symbols before it: the word's symbols in the high bytes, the length up to
// the word's end in the low byte. Past the end the copy reads zeros, so a
// shorter suffix that agrees with a longer one sorts first by its length.
inline uint64_t deep_key(const unsigned char *copy, int n, int i, int word) {
  const int from = 2 + word * kWordSymbols;
  uint64_t bytes;
  __builtin_memcpy(&bytes,
                   copy + static_cast<size_t>(i) + static_cast<size_t>(from),
                   sizeof bytes);
  const int rest = n - i;
  const int end = from + kWordSymbols;
  const unsigned length = static_cast<unsigned>(rest < end ? rest : end);
  return (__builtin_bswap64(bytes) & ~uint64_t{0xFF}) | length;
}

// Whether suffixes with this key at this word are still equal and go on to
// the next word.
inline bool takes_next_word(const DeepLayout &layout, uint64_t key, int word) {
  const int wordEnd = 2 + (word + 1) * kWordSymbols;
  return word + 1 < layout.words &&
         (key & 0xFF) == static_cast<uint64_t>(wordEnd);
}

inline void mark_group_end(int *entry) {
  *entry = static_cast<int>(static_cast<unsigned>(*entry) | kGroupEnd);
}

// The key room: two keys of two ints and one entry for each member of a
// bucket part.
constexpr int64_t kIntsPerKey = 5;
// At least a few parts' worth, so that a split part has room for its keys.
constexpr int64_t kLeastKeyCapacity = int64_t{2} * kInsertionSort;

// Lays out the key room in the `ints` ints from `room`; false, with the
// layout unchanged, when it holds fewer than kLeastKeyCapacity keys.
inline bool place_key_room(DeepLayout &layout, int *room, int64_t ints) {
  const int64_t capacity = ints / kIntsPerKey;
  if (capacity < kLeastKeyCapacity) {
    return false;
  }
  layout.keys = reinterpret_cast<StoredKey *>(room);
  layout.spareKeys = layout.keys + capacity;
  layout.spareEntries = reinterpret_cast<int *>(layout.spareKeys + capacity);
  layout.keyCapacity = capacity;
  return true;
}

// The counter of the suffixes that start with symbols first, second.
inline int pair_index(int first, int second) {
  return (first << 8) | second;
}

// Calls visit(start, end) on the slots start..end-1 of the turning suffixes
// of every pair c, d > c, by c and then d, ascending or (Backward) from the
// last. Those of pair c, d start where the slots of pair c, d - 1 end, and
// pairs[pair_index(d, c)] is one past their last once they are placed
// (kind_slots).
template <bool Backward, typename Visit>
inline void walk_turning_slots(const int *pairs, Visit visit) {
  for (int i = 0; i < 255; ++i) {
    const int c = Backward ? 254 - i : i;
    for (int j = c + 1; j < 256; ++j) {
      const int d = Backward ? 256 + c - j : j;
      visit(pairs[pair_index(c, d - 1)], pairs[pair_index(d, c)]);
    }
  }
}

// Places the turning suffixes whose bits cells firstCell..endCell-1 hold at
// their cursors, advancing them: a suffix that starts with c, d at the
// cursor of its turning counter (d, c), or ByBucket at that of its bucket
// (c, d). The positions ascend at each cursor.
template <bool ByBucket>
inline void fill_turning_cells(const unsigned char *copy,
                               const TurningCell *cells, int64_t firstCell,
                               int64_t endCell, int *cursors, int *order,
                               const WatchedStep &step) {
  for (int64_t w = firstCell; w < endCell; ++w) {
    step_progress(step, w - firstCell, endCell - firstCell);
    for (uint64_t word = cell_bits(cells[w]); word != 0; word &= word - 1) {
      const int i = static_cast<int>(w * 64 + __builtin_ctzll(word));
      const int b = ByBucket ? pair_index(copy[i], copy[i + 1])
                             : pair_index(copy[i + 1], copy[i]);
      order[cursors[b]++] = i;
    }
  }
}

inline uint64_t median_of_three(uint64_t a, uint64_t b, uint64_t c) {
  return a < b ? (b < c ? b : (a < c ? c : a)) : (b > c ? b : (a > c ? c : a));
}

// The pivot of count entries by their word-th keys: the pseudo-median of
// nine.
inline uint64_t deep_pivot(const unsigned char *copy, int n, const int *entries,
                           int count, int word) {
#ifdef MORVEL_SORT_PROBE
  if (probeWorstPivot != 0) {
    uint64_t least = deep_key(copy, n, entries[0], word);
    for (int k = 1; k < count; ++k) {
      const uint64_t key = deep_key(copy, n, entries[k], word);
      least = key < least ? key : least;
    }
    return least;
  }
  probe_compared(12);
#endif
  const int step = count >> 3;
  const int middle = count >> 1;
  uint64_t sample[9];
  for (int k = 0; k < 9; ++k) {
    const int at =
        k < 3 ? k * step
              : (k < 6 ? middle + (k - 4) * step : count - 1 - (8 - k) * step);
    sample[k] = deep_key(copy, n, entries[at], word);
  }
  return median_of_three(median_of_three(sample[0], sample[1], sample[2]),
                         median_of_three(sample[3], sample[4], sample[5]),
                         median_of_three(sample[6], sample[7], sample[8]));
}

// Splits count entries three ways by their word-th keys around the pivot v.
inline PivotParts split_by_deep_key(const unsigned char *copy, int n,
                                    int *entries, int count, int word,
                                    uint64_t v) {
  constexpr int kKeyAhead = 16;
  return split_around<kKeyAhead>(
      entries, count,
      [=](int e) {
        const uint64_t k = deep_key(copy, n, e, word);
        return k < v ? -1 : (k > v ? 1 : 0);
      },
      [=](int e) { __builtin_prefetch(copy + e); });
}

// Counts the suffixes from..to-1 by their first two symbols.
void count_pairs(const unsigned char *copy, int from, int to, int *pairs);
// Turns the counts into the first slot of each bucket, from slot `first` on.
void pair_starts(int *pairs, int first);
// Places the suffixes from..to-1 in their buckets, advancing the cursors.
void fill_pairs(const unsigned char *copy, int from, int to, int *cursors,
                int *order);
// Counts the suffixes at the positions below n - 1 of turning cells
// firstCell..endCell-1 by kind (first_sort_deep.cpp tells the kinds and the
// counters): the descending ones by their first symbol into descending, the
// ascending ones into pairs; with cells not null it also sets the cells'
// bits of the turning positions. `down` is whether the suffix after them
// descends (true when that is the one before the end, which descends and is
// counted apart). A range of cells is a range of the string, so that a team
// can share out the count.
void count_by_kind(const unsigned char *copy, int n, int64_t firstCell,
                   int64_t endCell, bool down, int *pairs, int *descending,
                   TurningCell *cells, const WatchedStep &step);
// Lays out each symbol's slots from slot 1 on from the counts of
// count_by_kind: its descending suffixes (descendingStart[c] to
// descendingEnd[c]), then by second symbol d from c on the turning suffixes
// (d > c) and the other ascending ones. The other counters become one past
// the last slot of their pair, the turning counters the first slot of their
// suffixes, or with turningEnds one past their last. Returns one past the
// last slot.
int kind_slots(int *pairs, const int *descending, int *descendingStart,
               int *descendingEnd, bool turningEnds);
// Orders the count >= 1 entries of one bucket part, which agree up to their
// word-th word, and marks the last entry of every group, with the key room
// of the layout. A part larger than the key room takes at most `budget`
// levels of splits (split_budget(count) at most; -1: that many).
void order_bucket_part(const DeepLayout &layout, int n, int *entries, int count,
                       int word, int budget = -1);
// Orders buckets first..last-1 and marks their group ends. bucketEnds[b] is
// one past the last slot of bucket b; bucket 0 starts at slot 1.
void sort_pair_buckets(const DeepLayout &layout, int n, int *order,
                       const int *bucketEnds, int first, int last);
// Numbers the groups of order entries from..to-1, which start and end on
// group boundaries, clears the marks and finishes one-member groups.
void name_deep_groups(int *symbols, int *order, int from, int to);
// The whole deep first sort on one thread; returns the depth reached, or 0
// (the symbols as on entry) when the layout does not fit. With `complete`
// not null it orders the suffixes completely where the reduced string's
// sort fits (complete_sort.cpp), sets *complete and leaves the suffix
// array in the order array and, with `inverse`, the inverse in the symbol
// array. With `bytes` not null the symbols are those bytes (base 0) and the
// symbol array's contents on entry are not read. With `walk` not null (and
// no inverse) a complete order leaves the walk symbols in the symbol array
// and sets *walk; walk->bytes is null otherwise.
int deep_first_sort(int *symbols, int *order, int n, int base, SortWatch *watch,
                    bool *complete, bool inverse = true,
                    const unsigned char *bytes = nullptr,
                    WalkSymbols *walk = nullptr);

// ----- The turning suffixes ordered completely (complete_sort.cpp) -----

// Words of the first sort of the turning suffixes, on one thread and on a
// team: there a deeper first sort costs less than the doubling passes it
// saves, at every length (four words against two: 5-10 % faster at 1 and
// 16 MiB of prose, source and binaries; against one at 128 MiB, 25 % on
// prose).
constexpr int kTurningWords = 4;

// The turning bits of a string of n symbols.
struct TurningBits {
  TurningCell *cells;
  int64_t count;
  int n;
};

// Set bits of a word; written out, since the baseline instruction set has
// no population count and the compiler would call a library routine.
inline int count_bits(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555U;
  x = (x & 0x3333333333333333U) + ((x >> 2) & 0x3333333333333333U);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FU;
  return static_cast<int>((x * 0x0101010101010101U) >> 56);
}

// The index of turning position p among the turning positions, once the
// cells' counts are set.
inline int turning_index(const TurningBits &bits, int p) {
  const TurningCell &cell = bits.cells[p >> 6];
  const uint64_t below = (uint64_t{1} << (p & 63)) - 1;
  return cell.before + count_bits(cell_bits(cell) & below);
}

// How far ahead of the entry it turns index_turning_entry fetches a cell.
constexpr int kIndexAhead = 32;

// Turns order[k], a turning position with its group's mark, into the
// position's index among the turning positions with the mark kept, and
// returns the entry as it was; fetches the cell of the entry kIndexAhead on
// while that lies below `end`.
inline unsigned index_turning_entry(const TurningBits &bits, int *order, int k,
                                    int end) {
  if (k < end - kIndexAhead) {
    const unsigned ahead =
        static_cast<unsigned>(order[k + kIndexAhead]) & ~kGroupEnd;
    __builtin_prefetch(bits.cells + (ahead >> 6));
  }
  const unsigned entry = static_cast<unsigned>(order[k]);
  const auto index = static_cast<unsigned>(
      turning_index(bits, static_cast<int>(entry & ~kGroupEnd)));
  order[k] = static_cast<int>(index | (entry & kGroupEnd));
  return entry;
}

// Sets the count of the turning positions before each of cells
// first..end-1, `before` being those before cell first.
void count_turning(TurningCell *cells, int64_t first, int64_t end, int before,
                   const WatchedStep &step);

// Puts the turning suffixes of cells first..end-1, their counts set, in
// rank order: the j-th turning suffix of the text at order[names[j]], from
// the ranks that the reduced string's sort left in names. m turning
// suffixes in all.
void place_turning_by_rank(const TurningBits &bits, int64_t first, int64_t end,
                           int m, const int *names, int *order,
                           const WatchedStep &step);

// Orders every group of the gathered turning suffixes order[from..to-1]
// (whole groups, their ends marked) whose first `depth` symbols do not show
// where its members' next turning suffixes start by the members' spans, and
// marks the ends of the groups of equal spans.
// The spans that the members of a group of turning suffixes, p among them,
// are known to agree in, given that they agree in their first `depth`
// symbols: at least 1.
int spans_agreed(const TurningBits &bits, int p, int depth);

void order_groups_by_span(const unsigned char *copy, const TurningBits &bits,
                          int *order, int from, int to, int depth,
                          const WatchedStep &step);

// Takes the turning cells from the end of the layout's key room, which
// keeps enough for the first sort; false, with the layout unchanged, when
// the room is too small.
bool reserve_turning_cells(DeepLayout &layout, int *symbols, int n);

// Takes the turning suffixes in their slots, ordered by their first `depth`
// symbols with their group ends marked (pairs as the deep first sort leaves
// them), and the bits of layout.cells set (their counts not yet), and
// orders them completely, each marked as a group of its own.
// Uses the key room and the order array's other slots. Reports its progress
// as its steps of complete_sort_step; returns false when the watch stopped
// it.
bool finish_turning_sort(const DeepLayout &layout, int n, int depth, int *order,
                         const int *pairs, SortWatch *watch);

// ----- Teams of threads (team.cpp) -----
//
// A team is the caller's thread and the threads that one call starts for
// it, all joined before the call returns. Every member runs the same work
// function with its index (0 for the caller's thread) and the team's size,
// which is the number of threads that could be started, so that the work
// is shared out by the size the team really has.
//
// Barrier protocol: every member of a team passes the same barriers in the
// same order. A barrier inside a branch is allowed only where every member
// takes the same branch, decided by values written before an earlier
// barrier (or by the member's index alone where all indexes reach it).

// At most this many threads in a team, the caller's included.
constexpr int kMaxTeam = 64;
// Below this many symbols (bytes) a team costs more than it saves.
constexpr int kThreadCrossover = 1 << 16;

// Processors this process may run on (its CPU affinity).
int processor_count();

// The monotonic clock in nanoseconds, for the waits of a team's members.
int64_t now_nanos();

// The rule for a team's size, for every threaded step of the module and for
// morvelThreadsFor: the threads asked for (0 or less: processor_count()), at
// most kMaxTeam, at most one per quarter of the crossover's length + 1
// suffixes, and 1 below the crossover. `length` is the string's (the
// input's) length.
int team_size(int threads, int64_t length);

// The crossover of team_size; the probe build can lower it.
int thread_crossover();

struct Barrier {
  unsigned arrived;
  unsigned generation; // the word the waiters sleep on
  unsigned count;
  unsigned sleepers; // waiters asleep or about to be
  int64_t spinNanos; // time a waiter spins before it sleeps; adapts
};

void barrier_wait(Barrier &b);

// Takes the next number of a shared counter: work handed out first come,
// first served.
inline int take_ticket(int *counter) {
  return __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
}

struct Crew;

struct CrewMember {
  Crew *crew;
  int index;
};

// The threads of one team and their barrier. Owned by the call that runs
// the team; run_crew fills it.
struct Crew {
  Barrier barrier;
  int size;       // members, the caller's thread included
  unsigned ready; // the word the members sleep on until the team is known
  void (*work)(void *context, int self, int size);
  void *context;
  CrewMember members[kMaxTeam];
  pthread_t threads[kMaxTeam];
};

// Runs work(context, self, size) on a team of up to `threads` threads (the
// caller's as member 0) and returns once every member is done. A thread
// that cannot be started shrinks the team; with none started, work runs
// once, on the caller's thread, with size 1. The barrier's count is the
// team's size. Returns the team's size.
int run_crew(Crew &crew, int threads, void (*work)(void *, int, int),
             void *context);

// ----- The sort on a team (team_passes.cpp, and the team's deep
// first sort and division of large groups) -----

// Units of work of one pass, checkpoints and large groups it can hold.
constexpr int kMaxUnits = 2048;
constexpr int kMaxCheckpoints = 4096;
constexpr int kMaxLarge = 128;
// Chunks of a pass per thread: enough for the faster threads to take more.
constexpr int kChunksPerThread = 16;
// Groups above max(this, unsorted / (kLargeShare * threads)) entries are
// split by the whole team.
constexpr int kMinLarge = 1 << 15;
constexpr int kLargeShare = 4;
// In phase 1 the sign bit of an order entry marks the first entry of a
// final block (the deep first sort's kGroupEnd, the same bit, marks the
// last entry of a group); kPositionBits masks it off.
constexpr int kBlockStart = INT_MIN;
constexpr int kPositionBits = INT_MAX;

enum UnitKind : int {
  kChunk, // whole groups and runs
  kPiece, // part of a large group, or all of it: sorted by one thread
  kEqual, // a slice of one final block of a large group
};

// Built with designated initialisers; the fields that a kind does not use
// are 0.
struct Unit {
  int start = 0; // entries start..end-1
  int end = 0;
  UnitKind kind = kChunk;
  int groupStart = 0; // pieces and slices: the large group's first entry,
  int groupEnd = 0;   // and its last
  int partStart = 0;  // slices: the first and last entry of their block
  int partEnd = 0;
  int budget = 0; // pieces: levels of splits left (split_budget)
  // Filled in phase 2.
  int head = 0;     // finished entries from start on
  int tail = 0;     // first entry of the finished entries that reach end
  int unsorted = 0; // entries of unsorted groups
};

struct Checkpoint {
  int position; // a group's first entry
  int weight;   // unsorted entries from it to the unit's next checkpoint
};

struct LargeGroup {
  int first;
  int last;
};

// Units of the team's deep first sort: they tile the order array, and each
// starts and ends on a group boundary once it is sorted.
enum DeepUnitKind : int {
  kWholeBuckets, // pair buckets firstBucket..lastBucket-1: sorted by one
                 // thread, which starts at entry 0 for the first unit
  kBucketPart,   // a part of a large bucket whose entries agree up to their
                 // word-th word: divided by the team while large, then
                 // sorted by one thread
  kFinalGroup,   // a block of equal keys that no further word tells apart,
                 // its last entry marked: named by the whole team
};

struct DeepUnit {
  int start; // entries start..end-1
  int end;
  DeepUnitKind kind;
  int firstBucket = 0; // whole buckets: firstBucket..lastBucket-1
  int lastBucket = 0;
  int word = 0;   // bucket parts: the word they are ordered by
  int budget = 0; // and the levels of splits left at it (split_budget)
};

// Slices of the bucket order per thread, for sorting and naming.
constexpr int kBucketChunksPerThread = 16;
constexpr int kMaxBucketChunks = kBucketChunksPerThread * kMaxTeam;
// Whole-bucket units, large buckets and the parts that dividing them adds.
constexpr int kMaxDeepUnits = 4 * kMaxBucketChunks;

// The deep first sort as the team runs it. Thread 0 writes the plan (all
// but the tickets) between barriers.
struct DeepFirstSort {
  DeepLayout layout;
  bool taken;       // the layout fits: the deep sort runs
  int countThreads; // threads with counters of their own in the key room
  int sortThreads;  // threads with a share of the key room
  int largeSize;    // bucket parts above it are divided by the team
  int unitCount;
  int dividedUnit;  // the bucket part being divided, or -1
  int nextDivision; // where the search for the next one resumes
  uint64_t pivot;   // the divided part's pivot key
  int sortTicket;   // units claimed for sorting (each unit twice: parts,
                    // then whole buckets)
  int nameTicket;   // units claimed for naming
  DeepUnit units[kMaxDeepUnits];
};

// A run of one symbol that an induction scan leaves to the whole team:
// slots slot + step * u get first - u, for u below count.
struct TeamRun {
  int64_t slot;
  int step;
  int first;
  int count;
};

constexpr int kMaxTeamRuns = 64;

// The complete sort on a team (team_complete_sort.cpp, team_induce.cpp):
// the one-thread sort's scheme with every step shared out. Thread 0 writes
// the plan and the decisions between barriers; each thread writes the slot
// of its own index in the per-thread tables.
struct CompleteTeam {
  DeepLayout layout; // pairs: the kinds' slots, as the one-thread sort has
                     // them once the turning suffixes are placed
  int *compactEnds;  // the turning suffixes' buckets in order[1..m]
  int m;             // turning suffixes
  bool taken;        // the sort fits: it runs
  int countThreads;  // threads with counters of their own in the key room
  int *counters;     // the first thread's counters, in the key room
  bool stopped;      // the watch stopped the sort
  bool allApart;     // the first sort told every turning suffix apart
  int descendingStart[257]; // slots of each symbol's descending suffixes,
  int descendingEnd[256];   // from the first to one past the last
  int descending[256];      // their counts, when one thread counts
  signed char kindAtStart[kMaxTeam]; // each counting range's first suffix:
                                     // 1 descending, 0 ascending, -1 as
                                     // the suffix after the range
  bool allMarked[kMaxTeam];
  int turningBefore[kMaxTeam];  // turning suffixes of the counting ranges
  int groupStart[kMaxTeam + 1]; // ranges of order[1..m] on group starts
  int firstMark[kMaxTeam];      // each naming slice's first marked entry
  int lastMark[kMaxTeam];       // its last, or -1
  bool lastMarked[kMaxTeam];    // whether its last entry is marked
  int largestGroup[kMaxTeam];   // the largest group ending in it
  // The induction scans: blocks of entries that the threads gather, each a
  // slice, before they are placed.
  int blockSize;
  int *induced;                // per entry of the block: the suffix it places,
  uint16_t *keys;              // and the bucket it places it in
  int *sliceCounts;            // two sets, by the block's parity, of kScanKeys
                               // counters per slice, or null
  int firstUnfilled[kMaxTeam]; // each slice's first entry not yet filled,
                               // in scan order, or -1
  int cursors[256];            // the descending scan's next slots
  int64_t frontier;            // its first entry that may still be empty
  int64_t skipTo;              // entries placed in bulk, up to here
  bool scanStopped;            // the watch stopped the scan
  bool directOverlap;          // thread 0's own scan placed in its block
  int directShare;             // of kShareUnits: a team of two's split
  int64_t chainScanned;        // entries of the last chain block scanned
  uint64_t gatherTicks;        // thread 1's time gathering the last split
  TeamRun runs[kMaxTeamRuns];  // long runs of the scan, placed at its end
  int runCount;
};

// One threaded sort: the arrays, the pass's work and the team that does it.
// Fields are written by thread 0 alone between barriers (the plan of a
// pass: h, done, units, unitCount, thresholds, the divided unit and its
// pivot, and the deep first sort's plan), by every thread in a slot of its
// own (sliceParts[self], units[self].start at the first units), or taken
// by tickets (sortTicket, nameTicket, checkpointCount and largeCount count
// up as threads claim work or slots, and the deep first sort's tickets).
// The rest is fixed for the call.
struct Team {
  int *I;
  int *V;
  int n;
  int limit;
  int base;
  int size; // threads in the team
  int h;
  // Null, or as Sorter::depths: each unsorted group is sorted by the group
  // numbers depths[its last entry] on (team_offset).
  int *depths;
  bool done;
  // Whether the pass's units hold a piece large enough to divide: where
  // none does, the pass skips the division and its barrier.
  bool dividing;
  Barrier *barrier;

  Unit units[kMaxUnits];
  int unitCount;
  Checkpoint checkpoints[kMaxCheckpoints];
  int checkpointCount;
  LargeGroup large[kMaxLarge];
  int largeCount;
  int sortTicket;     // units claimed for phase 1 (each unit twice: pieces,
                      // then chunks)
  int nameTicket;     // units claimed for phase 2
  int checkpointStep; // unsorted entries between checkpoints
  int largeSize;      // groups above it are split by the team
  int64_t unsorted;   // unsorted entries at the start of the pass

  DeepFirstSort deep;

  // The piece that the team divides and its pivot.
  int dividedUnit;
  int divisionPivot;
  // Each thread's slice of a range that the team splits around a pivot:
  // its smaller and greater keys (split_three_ways).
  PivotParts sliceParts[kMaxTeam];

  SortWatch *watch; // null when nobody watches
  bool stopped;     // the watch stopped the passes: no inversion follows

  CompleteTeam complete;
};

inline void team_wait(Team &team) {
  barrier_wait(*team.barrier);
}

// How far on the keys of the unsorted group ending at groupEnd are read.
inline int team_offset(const Team &team, int groupEnd) {
  return team.depths != nullptr ? team.depths[groupEnd] : team.h;
}

// Records, in phase 1 of a pass with depths, the depth of each new block of
// two or more entries of one group: the group's offset plus the depth of the
// keys' group. Phase 1 writes no depth that it reads: a block that ends
// inside the group is no group yet, and the group's last block, whose
// number is the group's, leaves its depth at the group's first entry (no
// group's number either) for phase 2 to move (group_depth_moved).
struct BlockDepths {
  int *depths;
  const int *I;
  int offset;
  int groupStart;
  int groupEnd;

  void note(const int *first, const int *last, int key) const {
    if (depths == nullptr || last == first) {
      return;
    }
    const int end = static_cast<int>(last - I);
    depths[end == groupEnd ? groupStart : end] = offset + depths[key];
  }
};

// Phase 2: the group's last block, of two or more entries, takes the depth
// that phase 1 left for it.
inline void group_depth_moved(const Team &team, int groupStart, int groupEnd) {
  if (team.depths != nullptr) {
    team.depths[groupEnd] = team.depths[groupStart];
  }
}

// Where slice `slice` of `slices` starts in count entries from start.
inline int64_t slice_start(int64_t start, int64_t count, int slice,
                           int slices) {
  return start + count * slice / slices;
}

// Groups (and the deep first sort's bucket parts) above this many of
// `entries` entries are divided by a team of `size`.
int large_size(int64_t entries, int size);

// Puts the three classes of start..start+count-1 in place once every thread
// has split its slice (slice_start of team.size slices) around the same
// pivot and recorded its parts in team.sliceParts[self]: the smaller keys
// first, then the equal ones, then the greater. Reads no keys. Every thread
// calls it; it passes three barriers, the first before it reads the slices'
// parts. Returns the parts of the whole range.
PivotParts split_three_ways(Team &team, int start, int count, int self);

// The byte copy of the team's deep first sorts (layout.copy), packed by
// slices through the order array. Every thread calls it; it passes two
// barriers.
void pack_copy_team(Team &team, int self, unsigned char *copy);

// Thread `self`'s share of the deep first sort on the team; every thread
// calls it. Returns false, with the arrays as on entry, when the deep sort
// declines; thread 0 then runs the other first sort alone.
bool deep_first_sort_team(Team &team, int self);

// Whether the watch stops the team's passes (the probe build counts the
// readings, and can raise the flag at a chosen one).
bool passes_stop_seen(const Team &team);

// Splits the pieces larger than team.largeSize by the whole team before
// phase 1: every thread calls it. Thread 0 reads the stop flag before each
// division and stops dividing once it is set.
void divide_large_groups(Team &team, int self);

// The deep first sort's units: planned over the buckets whose ends
// team.deep.layout.pairs holds (bucket 0 from entry 1), divided while large
// and sorted, their group ends marked. Every thread calls it; it ends at a
// barrier.
void sort_bucket_units(Team &team, int self);

// The passes on a team from the state a first sort leaves (groups in
// team.I numbered in team.V, finished entries -1) at depth team.h, until
// every group is finished or the watch stops them (team.stopped). Every
// thread calls it; every member reads the stop flag at each unit it takes
// and every kWatchStep entries within one. Thread 0 reports their progress
// as the step `progress` of the watch's.
void team_passes(Team &team, int self, const WatchedStep &progress);

// Whether the complete sort on a team takes a string of n symbols in
// [base, limit) held in `symbols`.
bool complete_team_fits(int *symbols, int n, int limit, int base);

// Thread `self`'s share of the complete sort on the team; every thread
// calls it. Returns false, with the arrays as on entry, when the sort does
// not fit (complete_team_fits); else the arrays hold the result, unless the
// watch stopped the sort (team.stopped).
bool complete_sort_team(Team &team, int self);

// The induction scans of the complete sort on a team: the other ascending
// suffixes from the turning ones, then the descending ones from all of
// those. Every thread calls them; they end at a barrier.
void induce_ascending_team(Team &team, int self);
void induce_descending_team(Team &team, int self);

// An order entry that no scan has filled yet.
constexpr int kEmptySlot = -1;

// The paths of a threaded sort, which the probe build records.
enum ThreadedPath : int {
  kOneThreadPath = 1, // the single-threaded sort
  kPassesPath = 2,    // the first sort and the passes on the team
  kCompletePath = 3,  // the complete sort on the team
};

// ----- Probe hooks (MORVEL_SORT_PROBE builds only) -----

#ifdef MORVEL_SORT_PROBE
// Phase 2 of one unit (name_unit), for tests that drive it at chosen
// indexes.
void probe_name_unit(Team &team, Unit &unit, bool rename);
extern int probeDepthLimit;
extern thread_local int probeMaxDepth;
extern int probeThreadCrossover;
extern int probeCountersOutside;
extern int probeLeastLarge;
extern int probeThreadedPath; // a ThreadedPath
// How the last threaded sort's reduced string was sorted: 0 without its
// groups' depths (or no reduced string passes), with them on thread 0
// alone, or on the team.
enum ReducedDepths : int { kReducedDepthsAlone = 1, kReducedDepthsTeam = 2 };
extern int probeReducedDepths;
// The stop flag's readings in the team's passes (passes_stop_seen): those
// made, the one from which on the probe raises *probeStopFlag (-1: none),
// the entries between a member's readings (0: kWatchStep), and the passes
// begun, and the readings made before each of the first passes' stop
// decisions.
constexpr int kProbePasses = 8;
extern int64_t probeStopChecks;
extern int64_t probeStopAtCheck;
extern int *probeStopFlag;
extern int probeCheckStep;
extern int probePassesBegun;
extern int64_t probePassChecks[kProbePasses];
extern int probeScanBlock;
// Whether strings that repeat one block take their own sort, and whether
// one did on this thread.
extern int probeRepeatingBlocks;
extern thread_local int probeRepeatingBlockSorted;
#endif

} // namespace morvel_sort

#pragma GCC visibility pop

#endif // COMPKIT_MORVEL_SORT_INTERNAL_H
