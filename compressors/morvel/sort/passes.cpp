// passes.cpp - prefix-doubling suffix sort (tanvik_suffix_sort).
//
// The suffixes are first sorted by their first few symbols: for alphabets of
// up to 256 symbols by the first 30, read from a byte copy of the string
// (the deep first sort, first_sort_deep.cpp), otherwise by a key
// that packs their first r symbols. Then every group of suffixes not yet
// told apart is sorted again by the group number of the suffix h positions
// later, which doubles the depth h with every pass until each suffix stands
// alone.
//
// Working state lives in a Sorter record on the caller's stack, so calls on
// different arrays may run at the same time. The order array I holds the
// suffixes arranged in groups; the symbol array V holds, for each suffix, the
// number of its group: the index in I of the group's last entry.
//
// The threaded sort (team_passes.cpp) cannot share this file's pass,
// which renames groups while it reads group numbers; it shares the first
// sorts, the pivots and the partition, and the inversion.
#include "morvel.h"
#include "sort_internal.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// MORVEL_SORT_PROBE builds a test and benchmark variant that records the
// deepest nesting of tanvik_sort_split and can lower the depth limit, and
// that lets the tests lower the thresholds of the threaded paths; the
// library itself is built without it.
#ifdef MORVEL_SORT_PROBE
namespace morvel_sort {
int probeDepthLimit = -1;
thread_local int probeMaxDepth = 0;
thread_local int64_t probeCompared = 0;
int probeWorstPivot = 0;
int probeRepeatingBlocks = 1;
thread_local int probeRepeatingBlockSorted = 0;
namespace {
int64_t probeTotalCompared = 0;
int64_t probeBudgetsSpent = 0;
double probeWorstRatio = 0.0;
pthread_mutex_t probeRatioLock = PTHREAD_MUTEX_INITIALIZER;
} // namespace

void probe_group_sorted(int64_t compared, int64_t entries) {
  __atomic_fetch_add(&probeTotalCompared, compared, __ATOMIC_RELAXED);
  if (entries < 2) {
    return;
  }
  const double k = static_cast<double>(entries);
  const double ratio = static_cast<double>(compared) / (k * __builtin_log2(k));
  pthread_mutex_lock(&probeRatioLock);
  probeWorstRatio = ratio > probeWorstRatio ? ratio : probeWorstRatio;
  pthread_mutex_unlock(&probeRatioLock);
}

void probe_budget_spent() {
  __atomic_fetch_add(&probeBudgetsSpent, 1, __ATOMIC_RELAXED);
}
} // namespace morvel_sort

extern "C" void morvel_sort_probe_set_worst_pivot(int worst) {
  morvel_sort::probeWorstPivot = worst;
}

// The comparisons counted since the last call: their total in *total, the
// ranges heap sorted in *spent, and the worst ratio of a group's comparisons
// to k log2 k, k its entries, as the result.
extern "C" double morvel_sort_probe_take_comparisons(int64_t *total,
                                                     int64_t *spent) {
  using namespace morvel_sort;
  *total = __atomic_exchange_n(&probeTotalCompared, 0, __ATOMIC_RELAXED);
  *spent = __atomic_exchange_n(&probeBudgetsSpent, 0, __ATOMIC_RELAXED);
  pthread_mutex_lock(&probeRatioLock);
  const double worst = probeWorstRatio;
  probeWorstRatio = 0.0;
  pthread_mutex_unlock(&probeRatioLock);
  return worst;
}

// The one-threaded sort as the estimator runs it: the order alone, the
// symbol array left in no particular state; symbols that are bytes (base 0,
// limit at most 256) are sorted from a byte copy, as the estimator's are,
// and where the sort writes the walk symbols, they are checked against the
// bytes before the suffixes of the order. Returns 1 when it wrote them and
// they agree, 0 when it wrote none, -1 when they disagree.
extern "C" int morvel_sort_probe_sort_order_only(int *symbols, int *order,
                                                 int n, int limit, int base) {
  if (base != 0 || limit > 256) {
    morvel_sort::sort_watched(symbols, order, n, limit, base, nullptr, false);
    return 0;
  }
  auto *const bytes =
      static_cast<unsigned char *>(malloc(static_cast<size_t>(n) + 1));
  if (bytes == nullptr) {
    abort();
  }
  // The symbol array's contents must not be read: garbage in their place.
  for (int i = 0; i < n; ++i) {
    bytes[i] = static_cast<unsigned char>(symbols[i]);
    symbols[i] = static_cast<int>(static_cast<unsigned>(i) * 2654435761U);
  }
  morvel_sort::WalkSymbols walk{nullptr, 0};
  morvel_sort::sort_bytes_watched(bytes, symbols, order, n, nullptr, &walk);
  int agree = walk.bytes != nullptr ? 1 : 0;
  for (int j = 0; agree == 1 && j <= n; ++j) {
    const int suffix = order[j];
    if (walk.bytes[j] != bytes[suffix == 0 ? 0 : suffix - 1] ||
        (suffix == 0) != (j == walk.wholeInput)) {
      agree = -1;
    }
  }
  free(bytes);
  return agree;
}

// Whether strings that repeat one block are sorted from their last two
// blocks (1, the library's way) or like any other (0).
extern "C" void morvel_sort_probe_set_repeating_blocks(int on) {
  morvel_sort::probeRepeatingBlocks = on;
}

// Whether a string was sorted from its last two blocks on this thread since
// the last call.
extern "C" int morvel_sort_probe_take_repeating_block(void) {
  const int sorted = morvel_sort::probeRepeatingBlockSorted;
  morvel_sort::probeRepeatingBlockSorted = 0;
  return sorted;
}

extern "C" void morvel_sort_probe_set_depth_limit(int limit) {
  morvel_sort::probeDepthLimit = limit;
}

extern "C" int morvel_sort_probe_take_max_depth(void) {
  const int deepest = morvel_sort::probeMaxDepth;
  morvel_sort::probeMaxDepth = 0;
  return deepest;
}
#endif

namespace morvel_sort {

namespace {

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

// Records the depth of a block of two or more entries whose keys were all
// `key`, now named `group`: its members agree in the symbols up to the key,
// and in those that the members of the key's group agree in. The key's
// depth is read before the block's is written, as the two may be one.
inline void deepen(Sorter &s, int group, int key) {
  if (s.depths != nullptr) {
    s.depths[group] = static_cast<int>(s.Vh - s.V) + s.depths[key];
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
      deepen(s, g + 1, k0);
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
    int *const b = select_least(s.Vh, a, last);
    // The block's key, read before it is named: it may be the number of
    // the members' own group.
    const int least = key(s, a);
    update_group(s, a, b - 1);
    if (b - a > 1) {
      deepen(s, static_cast<int>(b - 1 - s.I), least);
    }
    a = b;
  }
  if (a == last) {
    s.V[*a] = static_cast<int>(a - s.I);
    *a = -1;
  }
}

// A range of tanvik_sort_split whose budget of splits is spent: heap
// sorted, then the last entry of each block of equal keys marked (the bit
// of the deep first sort's kGroupEnd, free in unsorted entries) and the
// blocks named. All keys are read before the first block is named, so the
// naming needs no order.
void heap_sort_split(Sorter &s, int *first, int count) {
  const int *const Vh = s.Vh;
  heap_sort(first, count, [Vh](int a, int b) { return Vh[a] < Vh[b]; });
  // The blocks' depths are written as their ends are found, from the left:
  // a key that is the number of the range's own group is that of its last
  // block, whose depth is written last.
  const int from = static_cast<int>(first - s.I);
  int previous = Vh[first[0]];
  int blockFirst = 0;
  for (int k = 1; k <= count; ++k) {
    const int next = k < count ? Vh[first[k]] : 0;
    if (k == count || next != previous) {
      if (k - blockFirst > 1) {
        deepen(s, from + k - 1, previous);
      }
      blockFirst = k;
      if (k < count) {
        mark_group_end(first + k - 1);
      }
    }
    previous = next;
  }
  probe_compared(count);
  mark_group_end(first + count - 1);
  name_deep_groups(s.V, s.I, from, from + count);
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
//
// Every split spends one of the budget's levels, whichever part the frame
// goes on with; a range left when it is spent is heap sorted.
void tanvik_sort_split(Sorter &s, int *first, int count, int depth,
                       int budget) {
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
    if (budget == 0) {
      heap_sort_split(s, first, count);
      return;
    }
    --budget;
    int *const x = first;
    const int v = choose_pivot(s.Vh, x, count);
    const PivotParts parts = count >= kPrefetchRange
                                 ? partition_by_pivot<true>(s.Vh, x, count, v)
                                 : partition_by_pivot<false>(s.Vh, x, count, v);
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
        // The smaller keys agree only as far as the range did.
        if (s.depths != nullptr && less > 1) {
          s.depths[g] = static_cast<int>(s.Vh - s.V);
        }
      }
      name_block(s, equalFirst, equalLast);
      if (equalLast > equalFirst) {
        deepen(s, static_cast<int>(equalLast - s.I), v);
      }
      if (greater > 0) {
        tanvik_sort_split(s, equalLast + 1, greater, depth + 1, budget);
      }
      count = less;
      continue;
    }
    if (less > 0) {
      tanvik_sort_split(s, x, less, depth + 1, budget);
    }
    name_block(s, equalFirst, equalLast);
    if (equalLast > equalFirst) {
      deepen(s, static_cast<int>(equalLast - s.I), v);
    }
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

} // namespace

// Sorts the suffixes by their first symbols into groups, as the passes
// expect them; returns the depth reached.
int first_sort(Sorter &s, int *symbols, int *order, int n, int limit, int base,
               SortWatch *watch, bool *complete, bool inverse) {
  const int depth =
      limit - base <= 256
          ? deep_first_sort(symbols, order, n, base, watch, complete, inverse)
          : 0;
  if (depth != 0) {
    return depth;
  }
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
    const ProbedGroup probed(int64_t{n} + 1);
    tanvik_sort_split(s, order, n + 1, 0, split_budget(int64_t{n} + 1));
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

void invert_range(int *order, const int *symbols, int from, int to) {
  // The bound is written as a difference: to + kPrefetchAhead can pass
  // INT_MAX at the longest strings.
  for (int i = from; i < to; ++i) {
    if (i < to - kPrefetchAhead) {
      __builtin_prefetch(order + symbols[i + kPrefetchAhead], 1);
    }
    order[symbols[i]] = i;
  }
}

// From this many entries on, the pass fetches the entries after each group
// and their keys while the group is sorted. Below it the two arrays (32 MiB
// at most) are mostly in the cache after the first pass, and walking every
// entry a second time to fetch it costs more than it saves.
constexpr int kFetchAheadEntries = 1 << 22;

// The passes: every unsorted group is sorted by the group numbers h
// positions on, until one finished run covers the order array (or a watch
// asks the sort to stop). With s.depths each group is sorted by the numbers
// as far on as its members are known to agree, and a block of equal keys
// then agrees that far and as far as the keys' group: every group agrees in
// h symbols at least, so that each pass still doubles h, and groups that
// agree further, as the ones from repeated stretches do, take fewer passes.
// How many passes a string needs is not known before, so the progress
// reported takes each pass to do an eighth of what is left, besides the
// entries it finds finished.
void run_passes(Sorter &s, int n, SortWatch *watch, int64_t from,
                int64_t size) {
  constexpr double kPassShare = 0.125;
  const bool fetchAhead = n >= kFetchAheadEntries;
  int *const I = s.I;
  int *const V = s.V;
  const double entries = static_cast<double>(n) + 1.0;
  double left = 1.0;    // of the unfinished share, by the passes so far
  int64_t finished = 0; // entries of the finished runs stepped over
  while (I[0] >= -n && !watch_stopped(watch)) {
    s.Vh = V + s.h;
    const double unsorted = entries - static_cast<double>(finished);
    const double unfinished = unsorted / entries;
    finished = 0;
    int64_t sorted = 0; // entries of the groups sorted in this pass
    int nextReport = watch != nullptr ? kWatchStep : INT_MAX;
    int p = 0;
    int pending = 0;
    int ahead = 0; // next entry whose suffix and key are to be fetched early
    while (p <= n) {
      const int v = I[p];
      if (v < 0) {
        p -= v;
        pending += v;
        finished -= v;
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
        while (fetchAhead && ahead <= n && ahead - end < kPrefetchAhead) {
          // Without branches: a finished run is stepped over whole, and its
          // marker fetches entry 0, which is harmless.
          const int e = I[ahead];
          const int suffix = e < 0 ? 0 : e;
          __builtin_prefetch(V + suffix, 1);
          __builtin_prefetch(s.Vh + suffix);
          ahead += e < 0 ? -e : 1;
        }
        if (s.depths != nullptr) {
          s.Vh = V + s.depths[end - 1];
        }
        {
          const ProbedGroup probed(end - p);
          tanvik_sort_split(s, I + p, end - p, 0, split_budget(end - p));
        }
        sorted += end - p;
        p = end;
        if (p >= nextReport) {
          const double pass =
              kPassShare * static_cast<double>(sorted) / unsorted;
          watch_step(watch, from, size, 1.0 - unfinished * left * (1.0 - pass));
          if (watch_stopped(watch)) {
            return;
          }
          nextReport = p < INT_MAX - kWatchStep ? p + kWatchStep : INT_MAX;
        }
      }
    }
    if (pending != 0) {
      I[p + pending] = pending;
    }
    left *= 1.0 - kPassShare;
    watch_step(watch, from, size,
               1.0 -
                   (entries - static_cast<double>(finished)) / entries * left);
    // Once 2h reaches n every group is finished and h is not read again;
    // stopping there keeps h within n for every n.
    s.h = s.h > n - s.h ? n : 2 * s.h;
  }
  if (!watch_stopped(watch)) {
    watch_step(watch, from, size, 1.0);
  }
}

// A string that repeats one block of p symbols over and over (s[i] =
// s[i + p] for every i < n - p, p the smallest such) is sorted from its last
// two blocks alone. Suffix j + p is then a proper prefix of suffix j, so it
// comes first, and for j < n - 2p no other suffix lies between them: one
// that did would start with all of suffix j + p, a whole block at least, and
// since the block is no repeat of a shorter one, it would start a whole
// number of blocks from j + p, so before j; but those suffixes are longer
// than j by whole blocks that repeat its end, so they are greater. Hence
// each suffix x of the first of the last two blocks is followed by x - p,
// x - 2p, ... down to the string's start, and the suffixes of the last two
// blocks, a string of 2p symbols, are ordered among themselves like the
// whole string's. Sorting 2p symbols saves the most where the doubling
// passes would cost the most: every suffix of the repeats agrees with the
// ones a block away up to the end.

// The repeating block is looked for only where it leaves at least four
// blocks, so that at most half of the string is sorted.
constexpr int kLeastRepeats = 4;

namespace {

template <typename Symbol>
int64_t disagreement(const Symbol *symbols, int64_t p, int64_t from,
                     int64_t to) {
  // Most candidates disagree within a few symbols; a run that goes on is
  // compared a chunk at a time, which the compiler vectorizes.
  constexpr int64_t kOneByOne = 32;
  constexpr int64_t kChunk = 64;
  int64_t t = from;
  const int64_t oneByOne = std::min(to, from + kOneByOne);
  while (t < oneByOne && symbols[t] == symbols[t + p]) {
    ++t;
  }
  if (t < oneByOne) {
    return t;
  }
  for (; to - t >= kChunk; t += kChunk) {
    int differ = 0;
    for (int64_t j = 0; j < kChunk; ++j) {
      differ |= symbols[t + j] ^ symbols[t + p + j];
    }
    if (differ != 0) {
      break;
    }
  }
  while (t < to && symbols[t] == symbols[t + p]) {
    ++t;
  }
  return t;
}

} // namespace

int64_t first_disagreement(const int *symbols, int64_t p, int64_t from,
                           int64_t to) {
  return disagreement(symbols, p, from, to);
}

// The smallest period p of symbols[0..n-1] with kLeastRepeats * p <= n, or
// 0 when there is none. Candidates are taken in order, each checked up to
// its first mismatch; once the checks have compared n / 2 symbols the
// search gives up (0), so that it costs O(n) on any string.
namespace {

template <typename Symbol>
int smallest_block(const Symbol *symbols, int n, const LongRunCheck *longRuns) {
  const int most = n / kLeastRepeats;
  int64_t budget = n / 2;
  const int first = symbols[0];
  for (int p = 1; p <= most; ++p) {
    if (symbols[p] != first) {
      continue;
    }
    const int64_t length = n - p;
    int64_t t;
    if (longRuns != nullptr && length > longRuns->least) {
      t = disagreement(symbols, p, 1, longRuns->least);
      if constexpr (sizeof(Symbol) == sizeof(int)) {
        if (t == longRuns->least) {
          t = longRuns->find(*longRuns, symbols, p, t, length);
        }
      }
    } else {
      t = disagreement(symbols, p, 1, length);
    }
    if (t == length) {
#ifdef MORVEL_SORT_PROBE
      if (probeRepeatingBlocks == 0) {
        return 0;
      }
      probeRepeatingBlockSorted = 1;
#endif
      return p;
    }
    budget -= t;
    if (budget < 0) {
      return 0;
    }
  }
  return 0;
}

} // namespace

int repeating_block(const int *symbols, int n, const LongRunCheck *longRuns) {
  return smallest_block(symbols, n, longRuns);
}

int repeating_block(const unsigned char *bytes, int n) {
  return smallest_block(bytes, n, nullptr);
}

// Placing. A string of n = m p + s symbols (0 <= s < p) that repeats a
// block of p symbols has the tail of its last two blocks from start =
// n - 2p on. In the tail's order, each head x = start + i of the first of
// the two blocks brings its chain x - p, x - 2p, ... down to the string's
// start: m - 2 suffixes for the first p - s heads, m - 1 for the others.
// The other suffixes of the tail stand alone. So the place of every suffix
// is a count made ahead, and each array is written once, in runs:
// - the place of every tail suffix, written over the tail's inverse (the
//   inverse of a tail suffix is its place);
// - the inverse of the rest: suffix y = x - k p lies k entries after its
//   head x, so a whole block of y takes the head block's places plus k;
// - the order: the chains are runs of it, and the suffixes that stand
//   alone are read off their places.
// Writing the order chain by chain and inverting it after would scatter
// the inverse's writes a block apart: on 1 MiB of one block of 1024 bytes
// repeated that took eleven times as long.

namespace {

// The chains' lengths of a string n = m p + s: short ones of m - 1
// suffixes, head included, for the first p - s heads, m for the others.
struct Chains {
  int64_t start;
  int64_t p;
  int64_t shortHeads;
  int64_t shortLength;

  explicit Chains(Repeats r)
      : start(int64_t{r.n} - 2 * int64_t{r.p}), p(r.p),
        shortHeads(r.p - r.n % r.p), shortLength(r.n / r.p - 1) {}

  // Suffixes the chain of head i adds after it.
  int64_t added(int64_t i) const {
    return shortLength - 1 + (i >= shortHeads ? 1 : 0);
  }
};

// Suffixes added by the chains of the tail's order entries from..to-1.
int64_t chains_added(Repeats r, const Chains &c, int64_t from, int64_t to) {
  const int *tail = r.order + c.start;
  int64_t added = 0;
  for (int64_t t = from; t < to; ++t) {
    if (tail[t] < c.p) {
      added += c.added(tail[t]);
    }
  }
  return added;
}

// symbols[y] for y in from..to-1, all below start, from the head block's
// places at symbols[start..start+p-1].
void invert_chains(Repeats r, const Chains &c, int64_t from, int64_t to) {
  int *symbols = r.symbols;
  const int64_t start = c.start;
  if (c.p == 1) {
    // One chain: suffix y lies start - y entries after the head.
    const int64_t head = symbols[start] + start;
    for (int64_t y = from; y < to; ++y) {
      symbols[y] = static_cast<int>(head - y);
    }
    return;
  }
  // y = start + i - k p with 0 <= i < p: a row of the block, k blocks
  // before the head's.
  int64_t k = (start - from + c.p - 1) / c.p;
  int64_t i = from - start + k * c.p;
  const int *head = symbols + start;
  for (int64_t y = from; y < to; --k, i = 0) {
    const int64_t row = std::min(c.p - i, to - y);
    const int add = static_cast<int>(k);
    int *out = symbols + y - i;
    for (int64_t j = i; j < i + row; ++j) {
      out[j] = head[j] + add;
    }
    y += row;
  }
}

// order[w] for w in from..to-1. Entries 0..n-p-1 of the count are the
// chains, head i's first, in the order of the heads; entries n-p..n are
// the suffixes n-p..n that stand alone.
void place_chains(Repeats r, const Chains &c, int64_t from, int64_t to) {
  const int64_t chained = int64_t{r.n} - c.p;
  const int64_t shortEntries = c.shortHeads * c.shortLength;
  int64_t w = from;
  if (w < chained) {
    int64_t i;
    int64_t k;
    if (w < shortEntries) {
      i = w / c.shortLength;
      k = w % c.shortLength;
    } else {
      i = c.shortHeads + (w - shortEntries) / (c.shortLength + 1);
      k = (w - shortEntries) % (c.shortLength + 1);
    }
    const int64_t last = std::min(to, chained);
    for (; w < last; ++i, k = 0) {
      const int64_t length = c.added(i) + 1;
      const int64_t run = std::min(length - k, last - w);
      int *out = r.order + r.symbols[c.start + i];
      const int64_t x = c.start + i;
      for (int64_t j = k; j < k + run; ++j) {
        out[j] = static_cast<int>(x - j * c.p);
      }
      w += run;
    }
  }
  for (; w < to; ++w) {
    r.order[r.symbols[w]] = static_cast<int>(w);
  }
}

} // namespace

void count_repeats(Repeats r, int self, int size, int64_t *chainSums) {
  const Chains c(r);
  const int64_t tail = 2 * c.p + 1;
  chainSums[self] = chains_added(r, c, slice_start(0, tail, self, size),
                                 slice_start(0, tail, self + 1, size));
}

void place_repeats_tail(Repeats r, int self, int size,
                        const int64_t *chainSums) {
  const Chains c(r);
  const int64_t tail = 2 * c.p + 1;
  const int64_t from = slice_start(0, tail, self, size);
  const int64_t to = slice_start(0, tail, self + 1, size);
  int64_t place = from;
  for (int s = 0; s < self; ++s) {
    place += chainSums[s];
  }
  // The tail's inverse is no longer read: its entries take the places.
  for (int64_t t = from; t < to; ++t) {
    const int i = r.order[c.start + t];
    r.symbols[c.start + i] = static_cast<int>(place);
    place += 1 + (i < c.p ? c.added(i) : 0);
  }
}

int64_t repeats_rest_size(Repeats r) {
  return 2 * (int64_t{r.n} - r.p) + 1;
}

void place_repeats_rest(Repeats r, int64_t from, int64_t to) {
  const Chains c(r);
  if (from < c.start) {
    invert_chains(r, c, from, std::min(to, c.start));
  }
  if (to > c.start) {
    place_chains(r, c, std::max(from, c.start) - c.start, to - c.start);
  }
}

void place_repeats(int *symbols, int *order, int n, int p, bool inverse) {
  const Repeats r{symbols, order, n, p};
  place_repeats_tail(r, 0, 1, nullptr);
  // The work from n - 2p on is the order's.
  place_repeats_rest(r, inverse ? 0 : int64_t{n} - 2 * int64_t{p},
                     repeats_rest_size(r));
}

namespace {

// Sorts a string that repeats a block of p symbols (repeating_block) from
// the suffixes of its last two blocks, sorted in place at the arrays' ends.
void sort_repeating(int *symbols, int *order, int n, int limit, int base, int p,
                    SortWatch *watch, bool inverse) {
  const int start = n - 2 * p;
  sort_watched(symbols + start, order + start, 2 * p, limit, base, watch,
               false);
  if (watch_stopped(watch)) {
    return;
  }
  place_repeats(symbols, order, n, p, inverse);
  watch_step(watch, 0, n, 1.0);
}

} // namespace

void sort_watched(int *symbols, int *order, int n, int limit, int base,
                  SortWatch *watch, bool inverse) {
  if (n == 0) {
    order[0] = 0;
    symbols[0] = 0;
    return;
  }
  const int block = repeating_block(symbols, n);
  if (block != 0) {
    sort_repeating(symbols, order, n, limit, base, block, watch, inverse);
    return;
  }
  Sorter s{.I = order,
           .V = symbols,
           .Vh = symbols,
           .r = 0,
           .h = 0,
           .depthLimit = depth_limit(n)};
  bool complete = false;
  s.h =
      first_sort(s, symbols, order, n, limit, base, watch, &complete, inverse);
  if (complete) {
    return;
  }
  run_passes(s, n, watch, 0, n);
  if (!watch_stopped(watch)) {
    invert_range(order, symbols, 0, n + 1);
  }
}

} // namespace morvel_sort

namespace morvel_sort {

void sort_bytes_watched(const unsigned char *bytes, int *symbols, int *order,
                        int n, SortWatch *watch, WalkSymbols *walk) {
  if (walk != nullptr) {
    walk->bytes = nullptr;
  }
  if (n > 0 && repeating_block(bytes, n) == 0) {
    Sorter s{.I = order,
             .V = symbols,
             .Vh = symbols,
             .r = 0,
             .h = 0,
             .depthLimit = depth_limit(n)};
    bool complete = false;
    const int depth = deep_first_sort(symbols, order, n, 0, watch, &complete,
                                      false, bytes, walk);
    if (depth != 0) {
      if (complete) {
        return;
      }
      s.h = depth;
      run_passes(s, n, watch, 0, n);
      if (!watch_stopped(watch)) {
        invert_range(order, symbols, 0, n + 1);
      }
      return;
    }
  }
  for (int i = 0; i < n; ++i) {
    symbols[i] = bytes[i];
  }
  sort_watched(symbols, order, n, 256, 0, watch, false);
}

} // namespace morvel_sort

extern "C" void tanvik_suffix_sort(int *symbols, int *order, int n, int limit,
                                   int base) {
  morvel_sort::sort_watched(symbols, order, n, limit, base, nullptr);
}

#ifdef MORVEL_SORT_PROBE
namespace {

// Keys that answer comparisons through a hook: key e stands for item e.
struct HookedKeys;

struct HookedKey {
  int item;
  const HookedKeys *keys;

  int compare(HookedKey other) const;
  bool operator<(HookedKey other) const { return compare(other) < 0; }
  bool operator>(HookedKey other) const { return compare(other) > 0; }
  bool operator==(HookedKey other) const { return compare(other) == 0; }
};

struct HookedKeys {
  int (*compare)(int, int, void *);
  void *context;

  HookedKey operator[](int e) const { return HookedKey{e, this}; }
};

int HookedKey::compare(HookedKey other) const {
  return keys->compare(item, other.item, keys->context);
}

// The splits of tanvik_sort_split and sort_marked without their budget:
// the same pivots and partition; below 7 entries, insertion.
void split_hooked(const HookedKeys &keys, int *x, int count) {
  for (;;) {
    if (count < 7) {
      for (int i = 1; i < count; ++i) {
        const int e = x[i];
        int j = i;
        for (; j > 0 && keys[x[j - 1]] > keys[e]; --j) {
          x[j] = x[j - 1];
        }
        x[j] = e;
      }
      return;
    }
    const HookedKey v = morvel_sort::choose_pivot(keys, x, count);
    const morvel_sort::PivotParts parts =
        morvel_sort::partition_by_pivot<false>(keys, x, count, v);
    if (parts.less > 0) {
      split_hooked(keys, x, static_cast<int>(parts.less));
    }
    if (parts.greater == 0) {
      return;
    }
    x += count - parts.greater;
    count = static_cast<int>(parts.greater);
  }
}

} // namespace

// Sorts count items by the pivots and partitions of the ternary split of
// the passes, with compare(a, b, context) in place of the keys, and no
// bound: for an adversary that answers the comparisons.
extern "C" void morvel_sort_probe_split_by_order(
    int *items, int count, int (*compare)(int, int, void *), void *context) {
  split_hooked(HookedKeys{compare, context}, items, count);
}
#endif
