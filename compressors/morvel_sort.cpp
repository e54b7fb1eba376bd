// morvel_sort.cpp - prefix-doubling suffix sort (tanvik_suffix_sort).
//
// The suffixes are first sorted by a key that packs their first r symbols;
// then every group of suffixes not yet told apart is sorted again by the
// group number of the suffix h positions later, which doubles the depth h
// with every pass until each suffix stands alone.
//
// Working state lives in a Sorter record on the caller's stack, so calls on
// different arrays may run at the same time. The order array I holds the
// suffixes arranged in groups; the symbol array V holds, for each suffix, the
// number of its group: the index in I of the group's last entry.
#include "morvel.h"

#include <pthread.h>
#include <sched.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// MORVEL_SORT_PROBE builds a test and benchmark variant that records the
// deepest nesting of tanvik_sort_split and can lower the depth limit; the
// library itself is built without it.
#ifdef MORVEL_SORT_PROBE
namespace {
int probeDepthLimit = -1;
thread_local int probeMaxDepth = 0;
} // namespace

extern "C" void morvel_sort_probe_set_depth_limit(int limit) {
  probeDepthLimit = limit;
}

extern "C" int morvel_sort_probe_take_max_depth(void) {
  const int deepest = probeMaxDepth;
  probeMaxDepth = 0;
  return deepest;
}
#endif

namespace {

struct Sorter {
  int *I;         // order array
  int *V;         // symbol array: keys, then group numbers
  const int *Vh;  // V + h: the key of entry e at depth h is Vh[I[e]]
  int r;          // symbols packed into one key by transform
  int h;          // current depth
  int depthLimit; // frames of tanvik_sort_split that may recurse either way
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

// Names the group first..last (inclusive) by the index of its last entry; a
// one-member group is finished and marked -1.
void update_group(Sorter &s, int *first, int *last) {
  const int g = static_cast<int>(last - s.I);
  for (int *e = first; e <= last; ++e) {
    s.V[*e] = g;
  }
  if (first == last) {
    *first = -1;
  }
}

// update_group for a block split off by tanvik_sort_split. The members of a
// range not yet named all hold one number; when it is already the block's,
// the writes are skipped (a block that ends where its group ends keeps its
// number). In the first sort the symbol entries hold keys, not numbers.
void name_block(Sorter &s, int *first, int *last) {
  if (s.h > 0 && first != last && s.V[*first] == static_cast<int>(last - s.I)) {
    return;
  }
  update_group(s, first, last);
}

// Sorts fewer than 7 entries by repeated selection of the smallest key.
void select_tanvik_sort_split(Sorter &s, int *first, int count) {
  if (count == 2) {
    // The common case, with the branches of the general loop taken out.
    const int k0 = key(s, first);
    const int k1 = key(s, first + 1);
    const int g = static_cast<int>(first - s.I);
    if (k0 == k1) {
      s.V[first[0]] = g + 1;
      s.V[first[1]] = g + 1;
      return;
    }
    if (k1 < k0) {
      swapEntries(first, first + 1);
    }
    s.V[first[0]] = g;
    s.V[first[1]] = g + 1;
    first[0] = -1;
    first[1] = -1;
    return;
  }
  int *a = first;
  int *const last = first + count - 1;
  while (a < last) {
    int f = key(s, a);
    int *b = a + 1;
    for (int *i = a + 1; i <= last; ++i) {
      const int u = key(s, i);
      if (u < f) {
        f = u;
        swapEntries(i, a);
        b = a + 1;
      } else if (u == f) {
        swapEntries(i, b);
        ++b;
      }
    }
    update_group(s, a, b - 1);
    a = b;
  }
  if (a == last) {
    s.V[*a] = static_cast<int>(a - s.I);
    *a = -1;
  }
}

inline int med3(const Sorter &s, const int *x, int a, int b, int c) {
  const int ka = key(s, x + a);
  const int kb = key(s, x + b);
  const int kc = key(s, x + c);
  if (ka < kb) {
    return kb < kc ? b : (ka < kc ? c : a);
  }
  return kb > kc ? b : (ka > kc ? c : a);
}

// The key of the middle entry for 7, the median of three up to 40 entries,
// the pseudo-median of nine above.
int choose_pivot(const Sorter &s, const int *x, int count) {
  int middle = count >> 1;
  if (count > 7) {
    int left = 0;
    int right = count - 1;
    if (count > 40) {
      const int step = count >> 3;
      left = med3(s, x, left, left + step, left + 2 * step);
      middle = med3(s, x, middle - step, middle, middle + step);
      right = med3(s, x, right - 2 * step, right - step, right);
    }
    middle = med3(s, x, left, middle, right);
  }
  return key(s, x + middle);
}

struct Split {
  ptrdiff_t less;    // entries with keys below the pivot, now first
  ptrdiff_t greater; // entries with keys above the pivot, now last
};

// Steps of the ternary split itself: four cursors, then the two exchanges
// that move the keys equal to the pivot between the smaller and the greater
// ones. With Prefetch (large ranges, whose keys are not yet in the cache)
// each cursor fetches the key of the entry kPrefetchAhead beyond it.
template <bool Prefetch>
inline Split split(const int *Vh, int *x, ptrdiff_t count, int v) {
  ptrdiff_t equalLow = 0;
  ptrdiff_t low = 0;
  ptrdiff_t high = count - 1;
  ptrdiff_t equalHigh = count - 1;
  for (;;) {
    while (low <= high) {
      if (Prefetch) {
        const ptrdiff_t next = low + kPrefetchAhead;
        __builtin_prefetch(Vh + x[next < count ? next : count - 1]);
      }
      const int e = x[low];
      const int k = Vh[e];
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
      if (Prefetch) {
        const ptrdiff_t next = high - kPrefetchAhead;
        __builtin_prefetch(Vh + x[next >= 0 ? next : 0]);
      }
      const int e = x[high];
      const int k = Vh[e];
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
  return Split{low - equalLow, equalHigh - high};
}

// Ternary split quicksort of count entries from first at the current depth:
// smaller keys, then the block of keys equal to the pivot is named, then the
// greater keys, looping on the greater part. Group numbers change in place,
// so naming must go from left to right: a member not yet named still holds
// the number of the whole group, which is right only while every group named
// so far lies to its left.
//
// Recursing into the smaller-keys part can nest as deep as the input is long,
// so past depthLimit frames a smaller-keys part larger than the greater one
// is looped on instead. To keep the left-to-right rule, its members are first
// named as one block, by the index of the block's last entry, which is how
// any unsorted group is numbered; the greater part is then sorted in a frame
// of its own. In the first sort (h = 0) every entry reads only its own key,
// so the order of naming does not matter there and no block is named.
void tanvik_sort_split(Sorter &s, int *first, int count, int depth) {
#ifdef MORVEL_SORT_PROBE
  if (depth + 1 > probeMaxDepth) {
    probeMaxDepth = depth + 1;
  }
#endif
  for (;;) {
    if (count < 7) {
      select_tanvik_sort_split(s, first, count);
      return;
    }
    int *const x = first;
    const int v = choose_pivot(s, x, count);
    const Split parts = count >= kPrefetchRange
                            ? split<true>(s.Vh, x, count, v)
                            : split<false>(s.Vh, x, count, v);
    const int less = static_cast<int>(parts.less);
    const int greater = static_cast<int>(parts.greater);
    int *const equalFirst = x + less;
    int *const equalLast = x + count - greater - 1;
    if (less > greater && depth >= s.depthLimit) {
      if (s.h > 0) {
        const int g = static_cast<int>(equalFirst - 1 - s.I);
        for (const int *e = x; e < equalFirst; ++e) {
          s.V[*e] = g;
        }
      }
      name_block(s, equalFirst, equalLast);
      if (greater > 0) {
        tanvik_sort_split(s, equalLast + 1, greater, depth + 1);
      }
      count = less;
      continue;
    }
    if (less > 0) {
      tanvik_sort_split(s, x, less, depth + 1);
    }
    name_block(s, equalFirst, equalLast);
    if (greater == 0) {
      return;
    }
    first = equalLast + 1;
    count = greater;
  }
}

inline int code(const int *symbols, int t, int base) {
  return symbols[t] - base + 1;
}

// Packs the first r symbol codes of every suffix into one key of r fields of
// w bits each, no key above keyLimit; compacts the keys to 0..result-1 when
// the key range fits in the order array. Leaves keys in symbols[0..n], with
// symbols[n] = 0, and returns the size of the compacted key alphabet (0 when
// the keys are packed directly).
int transform(Sorter &s, int *symbols, int *order, int n, int limit, int base,
              int keyLimit) {
  const int alphabet = limit - base;
  int w = 0;
  for (unsigned copy = static_cast<unsigned>(alphabet); copy != 0; copy >>= 1) {
    ++w;
  }
  const int fieldsMax = INT_MAX >> w;
  int k0 = 0;
  int kmax = 0;
  int r = 0;
  while (r < n && kmax <= fieldsMax) {
    const int c = (kmax << w) | alphabet;
    if (c > keyLimit) {
      break;
    }
    k0 = (k0 << w) | code(symbols, r, base);
    kmax = c;
    ++r;
  }
  s.r = r;
  const int mask = r > 0 ? static_cast<int>((1U << ((r - 1) * w)) - 1U) : 0;
  symbols[n] = base - 1;
  int result;
  if (kmax <= n) {
    for (int i = 0; i <= kmax; ++i) {
      order[i] = 0;
    }
    int c = k0;
    for (int t = r; t <= n; ++t) {
      order[c] = 1;
      c = ((c & mask) << w) | code(symbols, t, base);
    }
    for (int t = 1; t < r; ++t) {
      order[c] = 1;
      c = (c & mask) << w;
    }
    int next = 1;
    for (int i = 0; i <= kmax; ++i) {
      if (order[i] != 0) {
        order[i] = next++;
      }
    }
    result = next;
    c = k0;
    for (int i = 0; i <= n - r; ++i) {
      symbols[i] = order[c];
      c = ((c & mask) << w) | code(symbols, i + r, base);
    }
    for (int i = n - r + 1; i < n; ++i) {
      symbols[i] = order[c];
      c = (c & mask) << w;
    }
  } else {
    int c = k0;
    for (int i = 0; i <= n - r; ++i) {
      symbols[i] = c;
      c = ((c & mask) << w) | code(symbols, i + r, base);
    }
    for (int i = n - r + 1; i < n; ++i) {
      symbols[i] = c;
      c = (c & mask) << w;
    }
    // The key alphabet would be kmax + 1, which passes INT_MAX for an
    // alphabet of 2^31 - 1 symbols; only the bucket path, which always
    // compacts, reads the result, so none is formed here.
    result = 0;
  }
  symbols[n] = 0;
  return result;
}

// First sort by keys 0..alphabet-1, each occurring at least once (as the
// compaction leaves them). Afterwards the groups stand in ascending key
// order, the positions ascend within each group, every symbol entry holds its
// group number and one-member groups are marked -1.
//
// The arrangement is that of linked lists threaded through the symbol array
// and handed slots from n down; it is reached here by counting instead, in
// sequential passes over the symbols, because walking the lists jumps across
// the whole array once per suffix.
void bucketsort(int *symbols, int *order, int n, int alphabet) {
  for (int c = 0; c < alphabet; ++c) {
    order[c] = 0;
  }
  for (int i = 0; i <= n; ++i) {
    ++order[symbols[i]];
  }
  // Each key's group number: the index of the group's last entry.
  int last = -1;
  for (int c = 0; c < alphabet; ++c) {
    last += order[c];
    order[c] = last;
  }
  for (int i = 0; i <= n; ++i) {
    symbols[i] = order[symbols[i]];
  }
  // The last entry of each group becomes its fill cursor, starting at the
  // group's first entry, or -1 for a one-member group. A group's last entry
  // lies at or above its key, so the entries still to be read below survive.
  for (int c = alphabet - 1; c >= 0; --c) {
    const int g = order[c];
    const int start = c > 0 ? order[c - 1] + 1 : 0;
    order[g] = start == g ? -1 : start;
  }
  for (int i = 0; i <= n; ++i) {
    const int g = symbols[i];
    const int slot = order[g];
    if (slot >= 0) {
      order[g] = slot + 1;
      order[slot] = i;
    }
  }
}

// Sorts the suffixes by their first symbols into groups, as the passes
// expect them; returns the depth reached.
int first_sort(Sorter &s, int *symbols, int *order, int n, int limit,
               int base) {
  if (n >= limit - base) {
    const int alphabet = transform(s, symbols, order, n, limit, base, n);
    bucketsort(symbols, order, n, alphabet);
  } else {
    transform(s, symbols, order, n, limit, base, INT_MAX);
    for (int i = 0; i <= n; ++i) {
      order[i] = i;
    }
    s.h = 0;
    s.Vh = symbols;
    tanvik_sort_split(s, order, n + 1, 0);
  }
  return s.r;
}

// Depth limit of tanvik_sort_split for n + 1 entries: twice the depth of a
// balanced split; past it only the smaller part of a split is recursed into,
// so at most 3 log2(n + 1) + 1 frames are live.
int depth_limit(int n) {
  int limit = 0;
  for (unsigned m = static_cast<unsigned>(n) + 1U; m > 1U; m >>= 1) {
    limit += 2;
  }
#ifdef MORVEL_SORT_PROBE
  if (probeDepthLimit >= 0) {
    limit = probeDepthLimit;
  }
#endif
  return limit;
}

} // namespace

extern "C" void tanvik_suffix_sort(int *symbols, int *order, int n, int limit,
                                   int base) {
  if (n == 0) {
    order[0] = 0;
    symbols[0] = 0;
    return;
  }
  Sorter s{order, symbols, symbols, 0, 0, depth_limit(n)};
  s.h = first_sort(s, symbols, order, n, limit, base);
  int *const I = order;
  int *const V = symbols;
  while (I[0] >= -n) {
    s.Vh = V + s.h;
    int p = 0;
    int pending = 0;
    int ahead = 0; // next entry whose suffix and key are to be fetched early
    while (p <= n) {
      const int v = I[p];
      if (v < 0) {
        p -= v;
        pending += v;
      } else {
        if (pending != 0) {
          I[p + pending] = pending;
          pending = 0;
        }
        const int end = V[v] + 1;
        // While this group is sorted, bring in the entries that follow it.
        if (ahead < end) {
          ahead = end;
        }
        while (ahead <= n && ahead - end < kPrefetchAhead) {
          // Without branches: a finished run is stepped over whole, and its
          // marker fetches entry 0, which is harmless.
          const int e = I[ahead];
          const int suffix = e < 0 ? 0 : e;
          __builtin_prefetch(V + suffix, 1);
          __builtin_prefetch(s.Vh + suffix);
          ahead += e < 0 ? -e : 1;
        }
        tanvik_sort_split(s, I + p, end - p, 0);
        p = end;
      }
    }
    if (pending != 0) {
      I[p + pending] = pending;
    }
    // Once 2h reaches n every group is finished and h is not read again;
    // stopping there keeps h within n for every n.
    s.h = s.h > n - s.h ? n : 2 * s.h;
  }
  for (int i = 0; i <= n; ++i) {
    if (i < n - kPrefetchAhead) {
      __builtin_prefetch(I + V[i + kPrefetchAhead], 1);
    }
    I[V[i]] = i;
  }
}

namespace {

// ----- The sort on a team of threads -----
//
// tanvik_suffix_sort_threads runs the same first sort, then passes in which
// every unsorted group is ordered by the group numbers h positions on, and
// the same final inversion, on a team of POSIX threads that the call starts
// and joins. The single-threaded pass renames the parts of a group while it
// goes on reading group numbers of other suffixes; that is only sound while
// every reader runs behind the renaming, so a shared pass is split in two
// phases with a barrier between them:
//
//  - Phase 1 orders the unsorted groups by their keys V[I[e] + h]. Nobody
//    writes V in this phase; a thread writes only order entries of the
//    ranges it took. Where a block of equal keys ends up (it is final: no
//    sort reads it again), the sign bit of its first entry is set, except
//    at the first entry of its group. Unsorted entries all hold positions,
//    so the bit is free; the keys that the sorts read are all in entries
//    not yet marked, and everything that reads an entry after phase 1 masks
//    the bit.
//  - Phase 2 names the new parts: each part's members get the index of its
//    last entry as their group number, one-member parts become finished
//    entries, and the finished entries are merged into runs. A thread
//    writes V only for the suffixes of the ranges it took, which are its
//    own, and reads V only for the first entry of a group of its ranges,
//    before it renames that group.
//
// Work is handed out in units, ranges of the order array that tile it in
// order and start at a group or run start: chunks of whole groups, balanced
// by the unsorted entries they hold (phase 2 leaves checkpoints every so
// many unsorted entries, from which the next pass's chunks are cut), and
// the pieces of a large group. A group larger than a thread's share (an
// all-equal input is one group of n entries) would leave the team waiting
// on one thread, so it is split by all threads together before phase 1: a
// pivot, then each thread partitions a slice of the group and the
// misplaced entries are exchanged in parallel, first by "at most the pivot"
// and then, within that, by "below the pivot". The block of keys equal to
// the pivot is final; the other two are split again while large, and then
// sorted by one thread each. Its pieces are named in phase 2 as units of
// their own, and so are slices of a large equal block.
//
// Finished runs: each unit merges the runs within itself and reports the
// run at its start and the run at its end; after phase 2 one thread joins
// the runs across unit boundaries, so that every maximal finished stretch
// is one run whose first entry holds its negated length, as the
// single-threaded pass leaves it, and the walks jump over it in one step.
// Every negative entry, stale ones inside a run included, is the negated
// length of a finished stretch starting there, so a walk may start at any
// finished entry. The sort ends when no unsorted entry is left, which is
// when entry 0 holds -(n + 1).
//
// Memory: the caller's two arrays and a team record of fixed size, from
// the heap; without it, or without a second thread, the call is the
// single-threaded sort.

// At most this many threads, the caller's included.
constexpr int kMaxTeam = 64;
// Below this many suffixes a team costs more than it saves.
constexpr int kThreadCrossover = 1 << 16;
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
// Rounds a thread spins at a barrier before it sleeps, when the team has a
// processor for each thread; a larger team sleeps at once.
constexpr int kBarrierSpins = 4000;
constexpr int kMark = INT_MIN;
constexpr int kUnmask = INT_MAX;

#ifdef MORVEL_SORT_PROBE
int probeThreadCrossover = -1;
#endif

int thread_crossover() {
#ifdef MORVEL_SORT_PROBE
  if (probeThreadCrossover >= 0) {
    return probeThreadCrossover;
  }
#endif
  return kThreadCrossover;
}

struct Barrier {
  pthread_mutex_t mutex;
  pthread_cond_t wake;
  unsigned arrived;
  unsigned generation;
  unsigned count;
  int spins; // rounds to spin before sleeping
};

void barrier_wait(Barrier &b) {
  const unsigned generation = __atomic_load_n(&b.generation, __ATOMIC_ACQUIRE);
  if (__atomic_add_fetch(&b.arrived, 1U, __ATOMIC_ACQ_REL) == b.count) {
    __atomic_store_n(&b.arrived, 0U, __ATOMIC_RELAXED);
    pthread_mutex_lock(&b.mutex);
    __atomic_store_n(&b.generation, generation + 1U, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&b.wake);
    pthread_mutex_unlock(&b.mutex);
    return;
  }
  for (int spin = 0; spin < b.spins; ++spin) {
    if (__atomic_load_n(&b.generation, __ATOMIC_ACQUIRE) != generation) {
      return;
    }
    __builtin_ia32_pause();
  }
  pthread_mutex_lock(&b.mutex);
  while (__atomic_load_n(&b.generation, __ATOMIC_ACQUIRE) == generation) {
    pthread_cond_wait(&b.wake, &b.mutex);
  }
  pthread_mutex_unlock(&b.mutex);
}

inline int take_ticket(int *counter) {
  return __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
}

enum UnitKind : int {
  kChunk, // whole groups and runs
  kPiece, // part of a large group, or all of it: sorted by one thread
  kEqual, // a slice of one final block of a large group
};

struct Unit {
  int start; // entries start..end-1
  int end;
  UnitKind kind;
  int groupStart; // pieces and slices: the large group's first entry,
  int groupEnd;   // and its last
  int partStart;  // slices: the first and last entry of their block
  int partEnd;
  // Filled in phase 2.
  int head;     // finished entries from start on
  int tail;     // first entry of the finished entries that reach end
  int unsorted; // entries of unsorted groups
};

struct Checkpoint {
  int position; // a group's first entry
  int weight;   // unsorted entries from it to the unit's next checkpoint
};

struct LargeGroup {
  int first;
  int last;
};

struct Team;

struct Worker {
  Team *team;
  int index;
};

struct Team {
  int *I;
  int *V;
  int n;
  int limit;
  int base;
  int size;
  int h;
  bool done;
  Barrier barrier;
  int ready;
  Worker workers[kMaxTeam];
  pthread_t threads[kMaxTeam];

  Unit units[kMaxUnits];
  int unitCount;
  Checkpoint checkpoints[kMaxCheckpoints];
  int checkpointCount;
  LargeGroup large[kMaxLarge];
  int largeCount;
  int tickets[2];
  int checkpointStep; // unsorted entries between checkpoints
  int largeSize;      // groups above it are split by the team
  int64_t unsorted;   // unsorted entries at the start of the pass

  // The group split by the team, and the counts of its slices.
  int splitUnit;
  int splitPivot;
  int sliceCounts[kMaxTeam];
};

// ----- Phase 1 -----

inline void mark_block(int *first, const int *noMark) {
  if (first != noMark) {
    *first |= kMark;
  }
}

// Orders fewer than 7 entries by repeated selection, marking each block.
void select_marked(const int *Vh, int *first, int count, const int *noMark) {
  int *a = first;
  int *const last = first + count - 1;
  while (a < last) {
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
    mark_block(a, noMark);
    a = b;
  }
  if (a == last) {
    mark_block(a, noMark);
  }
}

// Ternary split quicksort of count entries by their keys Vh[entry], which
// marks the first entry of every final block but noMark. Nothing is named,
// so the parts may be sorted in any order: the smaller one is recursed
// into, the larger looped on.
void sort_marked(const int *Vh, int *first, int count, const int *noMark) {
  const Sorter s{nullptr, nullptr, Vh, 0, 0, 0};
  for (;;) {
    if (count < 7) {
      if (count > 0) {
        select_marked(Vh, first, count, noMark);
      }
      return;
    }
    const int v = choose_pivot(s, first, count);
    const Split parts = count >= kPrefetchRange
                            ? split<true>(Vh, first, count, v)
                            : split<false>(Vh, first, count, v);
    const int less = static_cast<int>(parts.less);
    const int greater = static_cast<int>(parts.greater);
    int *const equalFirst = first + less;
    int *const greaterFirst = first + count - greater;
    mark_block(equalFirst, noMark);
    if (less < greater) {
      sort_marked(Vh, first, less, noMark);
      first = greaterFirst;
      count = greater;
    } else {
      sort_marked(Vh, greaterFirst, greater, noMark);
      count = less;
    }
  }
}

// Phase 1 of a chunk: sorts each of its unsorted groups.
void sort_chunk(const Team &team, const Unit &u) {
  int *const I = team.I;
  const int *const V = team.V;
  const int *const Vh = V + team.h;
  int p = u.start;
  int ahead = p;
  while (p < u.end) {
    const int v = I[p];
    if (v < 0) {
      p -= v;
      continue;
    }
    const int end = V[v] + 1;
    if (ahead < end) {
      ahead = end;
    }
    while (ahead < u.end && ahead - end < kPrefetchAhead) {
      const int e = I[ahead];
      const int suffix = e < 0 ? 0 : e;
      __builtin_prefetch(Vh + suffix);
      ahead += e < 0 ? -e : 1;
    }
    sort_marked(Vh, I + p, end - p, I + p);
    p = end;
  }
}

// ----- Phase 2 -----

// What the naming of one unit reports, and where it leaves checkpoints.
struct Naming {
  Team &team;
  Unit &unit;
  int runStart = -1; // first entry of the finished stretch in progress
  int unsorted = 0;
  int checkpoint = -1; // index of the open checkpoint, -1 for none
  int weight = 0;
  bool checkpointsFull = false;

  int ahead; // next entry whose group number is fetched into the cache

  Naming(Team &t, Unit &u) : team(t), unit(u), ahead(u.start) {
    unit.head = 0;
  }

  // Fetches the symbol entries of the suffixes up to kPrefetchAhead entries
  // beyond e, jumping over finished runs; entries not yet reached are
  // unchanged, so their run lengths hold.
  void prefetchTo(int e) {
    const int *const I = team.I;
    while (ahead < unit.end && ahead - e < kPrefetchAhead) {
      const int x = I[ahead];
      if (x >= -team.n - 1 && x < 0) {
        ahead -= x;
      } else {
        __builtin_prefetch(team.V + (x & kUnmask), 1);
        ++ahead;
      }
    }
  }

  void finished(int p) {
    if (runStart < 0) {
      runStart = p;
    }
  }

  void closeRun(int p) {
    if (runStart >= 0) {
      team.I[runStart] = runStart - p;
      if (runStart == unit.start) {
        unit.head = p - runStart;
      }
      runStart = -1;
    }
  }

  void closeCheckpoint() {
    if (checkpoint >= 0) {
      team.checkpoints[checkpoint].weight = weight;
    }
    checkpoint = -1;
    weight = 0;
  }

  // An unsorted group first..first+size-1 of the next pass.
  void unsortedPart(int first, int size) {
    closeRun(first);
    unsorted += size;
    if (size > team.largeSize) {
      const int k = take_ticket(&team.largeCount);
      if (k < kMaxLarge) {
        team.large[k] = LargeGroup{first, first + size - 1};
        return;
      }
    }
    if ((checkpoint < 0 && !checkpointsFull) || weight >= team.checkpointStep) {
      closeCheckpoint();
      if (!checkpointsFull) {
        const int k = take_ticket(&team.checkpointCount);
        if (k < kMaxCheckpoints) {
          team.checkpoints[k] = Checkpoint{first, 0};
          checkpoint = k;
        } else {
          checkpointsFull = true;
        }
      }
    }
    weight += size;
  }

  void finish() {
    closeCheckpoint();
    if (runStart >= 0) {
      team.I[runStart] = runStart - unit.end;
      if (runStart == unit.start) {
        unit.head = unit.end - runStart;
      }
      unit.tail = runStart;
      runStart = -1;
    } else {
      unit.tail = unit.end;
    }
    unit.unsorted = unsorted;
  }
};

// Names the parts of entries first..stop-1 of one group whose last entry is
// groupEnd: a part starts at first and at every marked entry. The members
// of the last part of the group keep their number.
void name_parts(Naming &naming, int first, int stop, int groupEnd) {
  int *const I = naming.team.I;
  int *const V = naming.team.V;
  int a = first;
  while (a < stop) {
    naming.prefetchTo(a);
    int b = a + 1;
    while (b < stop && I[b] >= 0) {
      ++b;
    }
    const int last = b - 1;
    const int suffix = I[a] & kUnmask;
    if (a == last) {
      V[suffix] = a;
      I[a] = -1;
      naming.finished(a);
    } else {
      I[a] = suffix;
      if (last != groupEnd) {
        for (int e = a; e <= last; ++e) {
          naming.prefetchTo(e);
          V[I[e]] = last;
        }
      }
      naming.unsortedPart(a, b - a);
    }
    a = b;
  }
}

// Phase 2 of a unit; with rename false (after the first sort) only its runs
// are merged and its groups counted.
void name_unit(Team &team, Unit &u, bool rename) {
  Naming naming(team, u);
  int *const I = team.I;
  int *const V = team.V;
  if (u.kind == kPiece) {
    name_parts(naming, u.start, u.end, u.groupEnd);
  } else if (u.kind == kEqual) {
    if (u.start == u.partStart) {
      I[u.start] &= kUnmask;
      naming.unsortedPart(u.partStart, u.partEnd - u.partStart + 1);
    }
    if (u.partEnd != u.groupEnd) {
      for (int e = u.start; e < u.end; ++e) {
        if (e + kPrefetchAhead < u.end) {
          __builtin_prefetch(V + I[e + kPrefetchAhead], 1);
        }
        V[I[e]] = u.partEnd;
      }
    }
  } else {
    int p = u.start;
    while (p < u.end) {
      const int v = I[p];
      if (v < 0) {
        naming.finished(p);
        p -= v;
        continue;
      }
      const int last = V[v];
      if (rename) {
        name_parts(naming, p, last + 1, last);
      } else {
        naming.unsortedPart(p, last - p + 1);
      }
      p = last + 1;
    }
  }
  naming.finish();
}

// Joins the finished runs across unit boundaries and totals the unsorted
// entries (one thread, after phase 2).
int64_t join_runs(Team &team) {
  int *const I = team.I;
  int open = -1;
  int64_t unsorted = 0;
  for (int k = 0; k < team.unitCount; ++k) {
    const Unit &u = team.units[k];
    unsorted += u.unsorted;
    if (open >= 0) {
      if (u.head == u.end - u.start) {
        continue;
      }
      I[open] = open - (u.start + u.head);
      open = -1;
    }
    if (u.tail < u.end) {
      open = u.tail;
    }
  }
  if (open >= 0) {
    I[open] = open - (team.n + 1);
  }
  return unsorted;
}

// ----- Units -----

// Shell sorts of the few checkpoints and large groups of a pass.
void sort_checkpoints(Checkpoint *c, int count) {
  for (int gap = count / 2; gap > 0; gap /= 2) {
    for (int i = gap; i < count; ++i) {
      const Checkpoint t = c[i];
      int j = i;
      for (; j >= gap && c[j - gap].position > t.position; j -= gap) {
        c[j] = c[j - gap];
      }
      c[j] = t;
    }
  }
}

void sort_large(LargeGroup *g, int count) {
  for (int i = 1; i < count; ++i) {
    const LargeGroup t = g[i];
    int j = i;
    for (; j > 0 && g[j - 1].first > t.first; --j) {
      g[j] = g[j - 1];
    }
    g[j] = t;
  }
}

void add_unit(Team &team, int start, int end, UnitKind kind, int groupStart,
              int groupEnd) {
  Unit &u = team.units[team.unitCount++];
  u = Unit{start, end, kind, groupStart, groupEnd, 0, 0, 0, 0, 0};
}

// Cuts the next pass's units from the checkpoints and large groups that
// phase 2 left, and clears both for the next phase 2.
void build_units(Team &team) {
  const int checkpoints = team.checkpointCount < kMaxCheckpoints
                              ? team.checkpointCount
                              : kMaxCheckpoints;
  const int large = team.largeCount < kMaxLarge ? team.largeCount : kMaxLarge;
  sort_checkpoints(team.checkpoints, checkpoints);
  sort_large(team.large, large);
  int64_t weights = 0;
  for (int c = 0; c < checkpoints; ++c) {
    weights += team.checkpoints[c].weight;
  }
  int chunks = kChunksPerThread * team.size;
  if (chunks > kMaxUnits / 2) {
    chunks = kMaxUnits / 2;
  }
  const int64_t target = weights / chunks + 1;
  team.unitCount = 0;
  int start = 0;
  int64_t gathered = 0;
  int c = 0;
  int g = 0;
  while (c < checkpoints || g < large) {
    if (g < large && (c == checkpoints ||
                      team.large[g].first < team.checkpoints[c].position)) {
      const LargeGroup &group = team.large[g++];
      if (group.first > start) {
        add_unit(team, start, group.first, kChunk, 0, 0);
      }
      add_unit(team, group.first, group.last + 1, kPiece, group.first,
               group.last);
      start = group.last + 1;
      gathered = 0;
      continue;
    }
    const Checkpoint &point = team.checkpoints[c++];
    if (gathered >= target && point.position > start) {
      add_unit(team, start, point.position, kChunk, 0, 0);
      start = point.position;
      gathered = 0;
    }
    gathered += point.weight;
  }
  if (start <= team.n) {
    add_unit(team, start, team.n + 1, kChunk, 0, 0);
  }
  team.checkpointCount = 0;
  team.largeCount = 0;
  team.tickets[0] = 0;
  team.tickets[1] = 0;
}

// Thresholds of the pass that begins with `unsorted` unsorted entries.
void set_thresholds(Team &team, int64_t unsorted) {
  team.unsorted = unsorted;
  const int64_t share = unsorted / (int64_t{kLargeShare} * team.size);
  team.largeSize = share > kMinLarge ? static_cast<int>(share) : kMinLarge;
  const int64_t step = unsorted / (kMaxCheckpoints / 2) + 1;
  team.checkpointStep = static_cast<int>(step);
}

// ----- Splitting a large group together -----

inline int64_t slice_start(int64_t start, int64_t count, int slice,
                           int slices) {
  return start + count * slice / slices;
}

// Moves the entries whose keys satisfy the test to the front of a slice;
// returns how many there are.
template <bool OrEqual>
int partition_slice(const int *Vh, int *x, int count, int v) {
  int low = 0;
  int high = count - 1;
  for (;;) {
    while (low <= high) {
      const int next = low + kPrefetchAhead;
      __builtin_prefetch(Vh + x[next < count ? next : count - 1]);
      const int k = Vh[x[low]];
      if (OrEqual ? k > v : k >= v) {
        break;
      }
      ++low;
    }
    while (low < high) {
      const int next = high - kPrefetchAhead;
      __builtin_prefetch(Vh + x[next >= 0 ? next : 0]);
      const int k = Vh[x[high]];
      if (OrEqual ? k <= v : k < v) {
        break;
      }
      --high;
    }
    if (low >= high) {
      return low;
    }
    swapEntries(x + low, x + high);
    ++low;
    --high;
  }
}

// After every slice of start..start+count-1 has its selected entries in
// front (team.sliceCounts), exchanges the unselected entries among the
// first `selected` with the selected ones after them. The k-th of the one
// kind trades with the k-th of the other; thread `self` takes its share of
// the k.
void exchange_misplaced(Team &team, int start, int count, int selected,
                        int self) {
  const int slices = team.size;
  const int64_t boundary = static_cast<int64_t>(start) + selected;
  int64_t misplaced = 0;
  for (int t = 0; t < slices; ++t) {
    const int64_t from =
        slice_start(start, count, t, slices) + team.sliceCounts[t];
    const int64_t to = slice_start(start, count, t + 1, slices);
    const int64_t end = to < boundary ? to : boundary;
    misplaced += end > from ? end - from : 0;
  }
  const int64_t first = misplaced * self / slices;
  const int64_t last = misplaced * (self + 1) / slices;
  if (first == last) {
    return;
  }
  // Cursors over the unselected entries in front (left) and the selected
  // ones behind (right), both in slice order.
  int left = 0;
  int64_t leftAt = 0;
  int64_t leftEnd = 0;
  int right = 0;
  int64_t rightAt = 0;
  int64_t rightEnd = 0;
  auto leftRange = [&](int t, int64_t &from, int64_t &to) {
    from = slice_start(start, count, t, slices) + team.sliceCounts[t];
    to = slice_start(start, count, t + 1, slices);
    to = to < boundary ? to : boundary;
  };
  auto rightRange = [&](int t, int64_t &from, int64_t &to) {
    from = slice_start(start, count, t, slices);
    from = from > boundary ? from : boundary;
    to = slice_start(start, count, t, slices) + team.sliceCounts[t];
  };
  // Skip to the first of this thread's k on both sides.
  int64_t skip = first;
  for (;; ++left) {
    leftRange(left, leftAt, leftEnd);
    const int64_t size = leftEnd > leftAt ? leftEnd - leftAt : 0;
    if (skip < size) {
      leftAt += skip;
      break;
    }
    skip -= size;
  }
  skip = first;
  for (;; ++right) {
    rightRange(right, rightAt, rightEnd);
    const int64_t size = rightEnd > rightAt ? rightEnd - rightAt : 0;
    if (skip < size) {
      rightAt += skip;
      break;
    }
    skip -= size;
  }
  int *const I = team.I;
  for (int64_t k = first; k < last; ++k) {
    while (leftAt >= leftEnd) {
      leftRange(++left, leftAt, leftEnd);
    }
    while (rightAt >= rightEnd) {
      rightRange(++right, rightAt, rightEnd);
    }
    swapEntries(I + leftAt++, I + rightAt++);
  }
}

// Thread `self`'s part in partitioning start..start+count-1 by the test,
// with the barriers around it; returns the number of selected entries.
template <bool OrEqual>
int partition_together(Team &team, int start, int count, int v, int self) {
  const int64_t from = slice_start(start, count, self, team.size);
  const int64_t to = slice_start(start, count, self + 1, team.size);
  const int *const Vh = team.V + team.h;
  team.sliceCounts[self] =
      to > from ? partition_slice<OrEqual>(Vh, team.I + from,
                                           static_cast<int>(to - from), v)
                : 0;
  barrier_wait(team.barrier);
  int selected = 0;
  for (int t = 0; t < team.size; ++t) {
    selected += team.sliceCounts[t];
  }
  exchange_misplaced(team, start, count, selected, self);
  barrier_wait(team.barrier);
  return selected;
}

// The first piece that the team is to split, or -1; the pivot with it.
void choose_split(Team &team) {
  team.splitUnit = -1;
  if (team.unitCount + 2 + team.size > kMaxUnits) {
    return;
  }
  for (int k = 0; k < team.unitCount; ++k) {
    const Unit &u = team.units[k];
    if (u.kind == kPiece && u.end - u.start > team.largeSize) {
      team.splitUnit = k;
      const Sorter s{nullptr, nullptr, team.V + team.h, 0, 0, 0};
      team.splitPivot = choose_pivot(s, team.I + u.start, u.end - u.start);
      return;
    }
  }
}

// Replaces the split piece by its smaller keys, the slices of its block of
// equal keys and its greater keys.
void replace_split(Team &team, int less, int equal) {
  const Unit piece = team.units[team.splitUnit];
  const int count = piece.end - piece.start;
  const int greater = count - less - equal;
  int slices = equal > 1 ? (equal - 1) / team.largeSize + 1 : 1;
  const int room = kMaxUnits - team.unitCount - 2;
  slices = slices < room ? slices : room;
  const int added = (less > 0 ? 1 : 0) + slices + (greater > 0 ? 1 : 0);
  Unit *const at = team.units + team.splitUnit;
  const int after = team.unitCount - team.splitUnit - 1;
  __builtin_memmove(at + added, at + 1,
                    static_cast<size_t>(after) * sizeof(Unit));
  team.unitCount += added - 1;
  Unit *u = at;
  const int equalStart = piece.start + less;
  const int equalEnd = equalStart + equal - 1;
  if (less > 0) {
    *u++ = Unit{
        piece.start, equalStart, kPiece, piece.groupStart, piece.groupEnd, 0, 0,
        0,           0,          0};
  }
  if (equal == 1) {
    *u++ = Unit{equalStart,
                equalStart + 1,
                kPiece,
                piece.groupStart,
                piece.groupEnd,
                0,
                0,
                0,
                0,
                0};
  } else {
    for (int k = 0; k < slices; ++k) {
      const int from =
          equalStart +
          static_cast<int>(static_cast<int64_t>(equal) * k / slices);
      const int to = equalStart + static_cast<int>(static_cast<int64_t>(equal) *
                                                   (k + 1) / slices);
      *u++ = Unit{from,
                  to,
                  kEqual,
                  piece.groupStart,
                  piece.groupEnd,
                  equalStart,
                  equalEnd,
                  0,
                  0,
                  0};
    }
  }
  if (greater > 0) {
    *u++ = Unit{equalEnd + 1,
                piece.end,
                kPiece,
                piece.groupStart,
                piece.groupEnd,
                0,
                0,
                0,
                0,
                0};
  }
}

void split_large_groups(Team &team, int self) {
  for (;;) {
    if (self == 0) {
      choose_split(team);
    }
    barrier_wait(team.barrier);
    if (team.splitUnit < 0) {
      return;
    }
    const Unit &piece = team.units[team.splitUnit];
    const int start = piece.start;
    const int count = piece.end - piece.start;
    const int v = team.splitPivot;
    const int atMost = partition_together<true>(team, start, count, v, self);
    const int less = partition_together<false>(team, start, atMost, v, self);
    if (self == 0) {
      replace_split(team, less, atMost - less);
    }
  }
}

// ----- The team -----

// A walk may start at entry q of the first sort's result if q is finished
// or the first of its group; otherwise at the entry after its group.
int walk_start(const Team &team, int q) {
  const int *const I = team.I;
  const int *const V = team.V;
  if (q > team.n || I[q] < 0 || q == 0 || I[q - 1] < 0 ||
      V[I[q - 1]] != V[I[q]]) {
    return q;
  }
  return V[I[q]] + 1;
}

void run_team(Team &team, int self) {
  if (self == 0) {
    Sorter s{team.I, team.V, team.V, 0, 0, depth_limit(team.n)};
    team.h = first_sort(s, team.V, team.I, team.n, team.limit, team.base);
  }
  barrier_wait(team.barrier);

  // Runs and groups of the first sort, from even starts.
  const int64_t entries = static_cast<int64_t>(team.n) + 1;
  team.units[self].start = walk_start(
      team, static_cast<int>(slice_start(0, entries, self, team.size)));
  barrier_wait(team.barrier);
  if (self == 0) {
    team.unitCount = team.size;
    set_thresholds(team, entries);
    for (int t = 0; t < team.size; ++t) {
      Unit &u = team.units[t];
      u.end = t + 1 < team.size ? team.units[t + 1].start : team.n + 1;
      u.kind = kChunk;
      if (u.end < u.start) {
        u.end = u.start;
      }
    }
    team.checkpointCount = 0;
    team.largeCount = 0;
  }
  barrier_wait(team.barrier);
  name_unit(team, team.units[self], false);
  barrier_wait(team.barrier);

  for (;;) {
    if (self == 0) {
      const int64_t unsorted = join_runs(team);
      team.done = unsorted == 0;
      if (!team.done) {
        build_units(team);
        set_thresholds(team, unsorted);
      }
    }
    barrier_wait(team.barrier);
    if (team.done) {
      break;
    }
    split_large_groups(team, self);
    // Pieces first: they are the larger tasks.
    for (;;) {
      const int k = take_ticket(&team.tickets[0]);
      if (k >= 2 * team.unitCount) {
        break;
      }
      const Unit &u = team.units[k % team.unitCount];
      if (k < team.unitCount && u.kind == kPiece) {
        sort_marked(team.V + team.h, team.I + u.start, u.end - u.start,
                    team.I + u.groupStart);
      } else if (k >= team.unitCount && u.kind == kChunk) {
        sort_chunk(team, u);
      }
    }
    barrier_wait(team.barrier);
    for (;;) {
      const int k = take_ticket(&team.tickets[1]);
      if (k >= team.unitCount) {
        break;
      }
      name_unit(team, team.units[k], true);
    }
    barrier_wait(team.barrier);
    if (self == 0) {
      team.h = team.h > team.n - team.h ? team.n : 2 * team.h;
    }
  }

  int *const I = team.I;
  const int *const V = team.V;
  const int from = static_cast<int>(slice_start(0, entries, self, team.size));
  const int to = static_cast<int>(slice_start(0, entries, self + 1, team.size));
  for (int i = from; i < to; ++i) {
    if (i + kPrefetchAhead < to) {
      __builtin_prefetch(I + V[i + kPrefetchAhead], 1);
    }
    I[V[i]] = i;
  }
}

void *worker_main(void *argument) {
  Worker &worker = *static_cast<Worker *>(argument);
  Team &team = *worker.team;
  pthread_mutex_lock(&team.barrier.mutex);
  while (__atomic_load_n(&team.ready, __ATOMIC_ACQUIRE) == 0) {
    pthread_cond_wait(&team.barrier.wake, &team.barrier.mutex);
  }
  pthread_mutex_unlock(&team.barrier.mutex);
  if (worker.index < team.size) {
    run_team(team, worker.index);
  }
  return nullptr;
}

// Processors this process may run on.
int affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

} // namespace

#ifdef MORVEL_SORT_PROBE
extern "C" void morvel_sort_probe_set_thread_crossover(int n) {
  probeThreadCrossover = n;
}
#endif

extern "C" void tanvik_suffix_sort_threads(int *symbols, int *order, int n,
                                           int limit, int base, int threads) {
  const int processors = affinity_count();
  if (threads <= 0) {
    threads = processors;
  }
  threads = threads < kMaxTeam ? threads : kMaxTeam;
  if (threads <= 1 || n < thread_crossover()) {
    tanvik_suffix_sort(symbols, order, n, limit, base);
    return;
  }
  auto *team = static_cast<Team *>(malloc(sizeof(Team)));
  if (team == nullptr) {
    tanvik_suffix_sort(symbols, order, n, limit, base);
    return;
  }
  team->I = order;
  team->V = symbols;
  team->n = n;
  team->limit = limit;
  team->base = base;
  team->ready = 0;
  team->barrier.arrived = 0;
  team->barrier.generation = 0;
  pthread_mutex_init(&team->barrier.mutex, nullptr);
  pthread_cond_init(&team->barrier.wake, nullptr);
  int started = 1;
  for (int t = 1; t < threads; ++t) {
    team->workers[t] = Worker{team, t};
    if (pthread_create(&team->threads[t], nullptr, worker_main,
                       &team->workers[t]) != 0) {
      break;
    }
    ++started;
  }
  pthread_mutex_lock(&team->barrier.mutex);
  team->size = started;
  team->barrier.count = static_cast<unsigned>(started);
  team->barrier.spins = started <= processors ? kBarrierSpins : 0;
  __atomic_store_n(&team->ready, 1, __ATOMIC_RELEASE);
  pthread_cond_broadcast(&team->barrier.wake);
  pthread_mutex_unlock(&team->barrier.mutex);
  if (started == 1) {
    tanvik_suffix_sort(symbols, order, n, limit, base);
  } else {
    run_team(*team, 0);
  }
  for (int t = 1; t < started; ++t) {
    pthread_join(team->threads[t], nullptr);
  }
  pthread_cond_destroy(&team->barrier.wake);
  pthread_mutex_destroy(&team->barrier.mutex);
  free(team);
}
