// morvel_sort.cpp - prefix-doubling suffix sort (tanvik_suffix_sort, and
// tanvik_suffix_sort_threads on a team of threads).
//
// The suffixes are first sorted by their first few symbols: for alphabets of
// up to 256 symbols by the first 9 or 16, read from a byte copy of the
// string (the deep first sort below), otherwise by a key that packs their
// first r symbols. Then every group of suffixes not yet told apart is sorted
// again by the group number of the suffix h positions later, which doubles
// the depth h with every pass until each suffix stands alone.
//
// Working state lives in a Sorter record on the caller's stack, so calls on
// different arrays may run at the same time. The order array I holds the
// suffixes arranged in groups; the symbol array V holds, for each suffix, the
// number of its group: the index in I of the group's last entry.
//
// The threaded sort cannot share the single-threaded pass, which renames
// groups while it reads group numbers; how its passes, first sort and
// inversion are shared out, and which hazards that answers, is told at the
// head of its part ("The sort on a team of threads").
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

// ----- Deep first sort for alphabets of at most 256 symbols -----
//
// Orders the suffixes by their first 9 or 16 symbols at once, so that the
// doubling passes start at that depth. The symbols are packed into a byte
// copy in place at the front of the symbol array; the rest of the array holds
// the counters of the first two symbols and, per bucket of equal first two
// symbols, the sort keys of its entries. The order array is filled by
// counting on the first two symbols, each bucket is then ordered by a key
// that packs the next symbols of its entries, and group ends are marked in
// the sign bit of the order entries. Only once nothing reads the copy any
// more are the group numbers written over it.

// The first sort orders by two symbols by bucket, then by words of seven
// symbols each, a word only where the words before it left suffixes equal.
constexpr int kWordSymbols = 7;
// Two words below this length, one from it on: a long string's copy is read
// from memory rather than the cache, and the second word's reads cost more
// than the pass they save (measured 10 % slower on 128 MiB of source code,
// no faster on prose or binaries).
constexpr int kTwoWordsBelow = 1 << 25;
constexpr int kPairBuckets = 1 << 16;
// Zero bytes after the copy, so that keys near the end read past it safely.
constexpr int kCopyPadding = 16;
// Marks the last entry of a group in the order array during the first sort.
constexpr unsigned kGroupEnd = 0x80000000U;

// Below this many entries a bucket part is sorted by insertion.
constexpr int kInsertionSort = 16;
// Up to this many entries a bucket part is sorted by comparison: a radix
// pass costs its 256 counters.
constexpr int kRadixPart = 128;

// A 64-bit key stored in the int arrays: may alias them and need only their
// alignment.
typedef uint64_t __attribute__((__may_alias__, __aligned__(4))) StoredKey;

struct DeepLayout {
  unsigned char *copy;  // symbol - base, one byte each, then padding zeros
  int *pairs;           // kPairBuckets counters, then bucket ends
  StoredKey *keys;      // keyCapacity keys of a bucket part
  StoredKey *spareKeys; // keyCapacity keys, the radix sort's other side
  int *spareEntries;    // keyCapacity entries, likewise
  int64_t keyCapacity;
  int words; // words of kWordSymbols that the sort orders by
};

// Carves the symbol array of n + 1 ints into the copy, the counters and the
// key room; false when they do not fit, below 87,599 symbols. The deep sort
// was measured faster than the old first sort from there on, even with the
// key room at its smallest.
bool deep_layout(int *symbols, int n, DeepLayout &layout) {
  const int64_t copyInts = (static_cast<int64_t>(n) + kCopyPadding + 3) / 4;
  const int64_t keysFrom = copyInts + kPairBuckets;
  // Two keys of two ints and one entry for each member of a bucket part.
  const int64_t capacity = (static_cast<int64_t>(n) + 1 - keysFrom) / 5;
  // At least a few parts' worth, so that a split part has room for its keys.
  constexpr int kLeastCapacity = 2 * kInsertionSort;
  if (capacity < kLeastCapacity) {
    return false;
  }
  layout.copy = reinterpret_cast<unsigned char *>(symbols);
  layout.pairs = symbols + copyInts;
  layout.keys = reinterpret_cast<StoredKey *>(symbols + keysFrom);
  layout.spareKeys = layout.keys + capacity;
  layout.spareEntries = reinterpret_cast<int *>(layout.spareKeys + capacity);
  layout.keyCapacity = capacity;
  layout.words = n < kTwoWordsBelow ? 2 : 1;
  return true;
}

// Packs symbols[0..n-1] - base into bytes 0..n-1 of the same array and zeros
// the padding. Byte i lies in int i / 4, which has already been read, so the
// walk runs in place from the front.
void pack_bytes(int *symbols, int n, int base) {
  auto *const bytes = reinterpret_cast<unsigned char *>(symbols);
  for (int i = 0; i < n; ++i) {
    bytes[i] = static_cast<unsigned char>(symbols[i] - base);
  }
  for (int i = 0; i < kCopyPadding; ++i) {
    bytes[static_cast<size_t>(n) + static_cast<size_t>(i)] = 0;
  }
}

inline int pair_at(const unsigned char *copy, int i) {
  return (static_cast<int>(copy[i]) << 8) | copy[i + 1];
}

// Counts the suffixes from..to-1 by their first two symbols; the end of the
// string counts as a zero byte, which the keys tell apart.
void count_pairs(const unsigned char *copy, int from, int to, int *pairs) {
  for (int i = from; i < to; ++i) {
    ++pairs[pair_at(copy, i)];
  }
}

// Turns the counts into the first slot of each bucket, from slot `first` on.
void pair_starts(int *pairs, int first) {
  int next = first;
  for (int b = 0; b < kPairBuckets; ++b) {
    const int count = pairs[b];
    pairs[b] = next;
    next += count;
  }
}

// Places the suffixes from..to-1 in their buckets, advancing the cursors;
// the positions ascend within each bucket.
void fill_pairs(const unsigned char *copy, int from, int to, int *cursors,
                int *order) {
  for (int i = from; i < to; ++i) {
    order[cursors[pair_at(copy, i)]++] = i;
  }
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

void radix_keyed(const DeepLayout &layout, int n, StoredKey *keys, int *entries,
                 int count, int word, StoredKey *spareKeys, int *spareEntries,
                 bool inSpare);

// Fetches the word-th keys of count entries into keys.
void fetch_keys(const DeepLayout &layout, int n, StoredKey *keys,
                const int *entries, int count, int word) {
  constexpr int kKeyAhead = 48;
  for (int k = 0; k < count; ++k) {
    if (k + kKeyAhead < count) {
      __builtin_prefetch(layout.copy + entries[k + kKeyAhead]);
    }
    keys[k] = deep_key(layout.copy, n, entries[k], word);
  }
}

// A run of count entries with equal word-th keys: one group, or ordered by
// the next word when there is one and the suffixes reach it.
void finish_run(const DeepLayout &layout, int n, StoredKey *keys, int *entries,
                int count, int word, StoredKey *spareKeys, int *spareEntries) {
  if (count > 1 && takes_next_word(layout, keys[0], word)) {
    fetch_keys(layout, n, keys, entries, count, word + 1);
    radix_keyed(layout, n, keys, entries, count, word + 1, spareKeys,
                spareEntries, false);
  } else {
    mark_group_end(entries + count - 1);
  }
}

// Sorts count keys and their entries together: quicksort down to runs of
// kInsertionSort, then insertion. Recurses into the smaller part only.
void quick_sort_keyed(StoredKey *keys, int *entries, int count) {
  while (count > kInsertionSort) {
    const int middle = count >> 1;
    const uint64_t a = keys[0];
    const uint64_t b = keys[middle];
    const uint64_t c = keys[count - 1];
    const uint64_t v =
        a < b ? (b < c ? b : (a < c ? c : a)) : (b > c ? b : (a > c ? c : a));
    // Hoare's split: keys[0..low) <= v <= keys(high..count).
    int low = 0;
    int high = count - 1;
    for (;;) {
      while (keys[low] < v) {
        ++low;
      }
      while (keys[high] > v) {
        --high;
      }
      if (low >= high) {
        break;
      }
      const uint64_t k = keys[low];
      keys[low] = keys[high];
      keys[high] = k;
      swapEntries(entries + low, entries + high);
      ++low;
      --high;
    }
    const int split = high + 1 > low ? high + 1 : low;
    if (split < count - split) {
      quick_sort_keyed(keys, entries, split);
      keys += split;
      entries += split;
      count -= split;
    } else {
      quick_sort_keyed(keys + split, entries + split, count - split);
      count = split;
    }
  }
  for (int i = 1; i < count; ++i) {
    const uint64_t k = keys[i];
    const int e = entries[i];
    int j = i;
    for (; j > 0 && keys[j - 1] > k; --j) {
      keys[j] = keys[j - 1];
      entries[j] = entries[j - 1];
    }
    keys[j] = k;
    entries[j] = e;
  }
}

// Sorts a part too small for a radix pass by comparison, then finishes each
// run of equal keys.
void sort_small_keyed(const DeepLayout &layout, int n, StoredKey *keys,
                      int *entries, int count, int word, StoredKey *spareKeys,
                      int *spareEntries) {
  quick_sort_keyed(keys, entries, count);
  int first = 0;
  for (int i = 0; i < count; ++i) {
    if (i + 1 == count || keys[i] != keys[i + 1]) {
      finish_run(layout, n, keys + first, entries + first, i + 1 - first, word,
                 spareKeys + first, spareEntries + first);
      first = i + 1;
    }
  }
}

// Counts the eight bits at shift of count keys into slots[256]. Two tables take
// alternate keys, so that runs of one byte value, which text is full of, do
// not wait on one counter.
void count_digits(const StoredKey *keys, int count, int shift, int *slots) {
  int other[256] = {};
  for (int b = 0; b < 256; ++b) {
    slots[b] = 0;
  }
  int i = 0;
  for (; i + 1 < count; i += 2) {
    ++slots[(keys[i] >> shift) & 0xFF];
    ++other[(keys[i + 1] >> shift) & 0xFF];
  }
  if (i < count) {
    ++slots[(keys[i] >> shift) & 0xFF];
  }
  for (int b = 0; b < 256; ++b) {
    slots[b] += other[b];
  }
}

// Sorts count word-th keys and their entries together, eight bits at a
// time from the most significant that differs, and finishes each run of
// equal keys. keys and entries are the
// part's home, where it ends sorted; the spare arrays take every other byte's
// distribution, and the part is in them on entry when inSpare is set. Every
// frame sorts by bits at least eight below its caller's or by the next word,
// so at most eight frames a word are live.
void radix_keyed(const DeepLayout &layout, int n, StoredKey *keys, int *entries,
                 int count, int word, StoredKey *spareKeys, int *spareEntries,
                 bool inSpare) {
  StoredKey *const fromKeys = inSpare ? spareKeys : keys;
  int *const fromEntries = inSpare ? spareEntries : entries;
  const uint64_t firstKey = fromKeys[0];
  uint64_t differ = 0;
  if (count > kRadixPart) {
    // Start at the highest byte in which the keys differ: equal keys, which
    // repetitive data gives in long runs, are done in one sweep.
    for (int i = 1; i < count; ++i) {
      differ |= fromKeys[i] ^ firstKey;
    }
  }
  if (differ == 0) {
    if (inSpare) {
      for (int i = 0; i < count; ++i) {
        keys[i] = spareKeys[i];
        entries[i] = spareEntries[i];
      }
    }
    if (count > kRadixPart) {
      finish_run(layout, n, keys, entries, count, word, spareKeys,
                 spareEntries);
    } else {
      sort_small_keyed(layout, n, keys, entries, count, word, spareKeys,
                       spareEntries);
    }
    return;
  }
  StoredKey *const toKeys = inSpare ? keys : spareKeys;
  int *const toEntries = inSpare ? entries : spareEntries;
  // The digit is the eight bits from the highest that differs down, so that
  // no pass is spent on bits that all keys share.
  const int top = 63 - __builtin_clzll(differ);
  const int shift = top >= 7 ? top - 7 : 0;
  int slots[256];
  count_digits(fromKeys, count, shift, slots);
  int next = 0;
  for (int &slot : slots) {
    const int size = slot;
    slot = next;
    next += size;
  }
  for (int i = 0; i < count; ++i) {
    const uint64_t k = fromKeys[i];
    const int slot = slots[(k >> shift) & 0xFF]++;
    toKeys[slot] = k;
    toEntries[slot] = fromEntries[i];
  }
  // Each slot now ends its digit value's run.
  int first = 0;
  for (const int end : slots) {
    const int size = end - first;
    if (size == 1) {
      entries[first] = toEntries[first];
      mark_group_end(entries + first);
    } else if (size > 1) {
      radix_keyed(layout, n, keys + first, entries + first, size, word,
                  spareKeys + first, spareEntries + first, !inSpare);
    }
    first = end;
  }
}

// Orders the count >= 1 entries of one bucket part, which agree up to their
// word-th word, and marks the last entry of every group. A part whose keys
// fit in the key room is sorted on copies of its keys; a larger one is split
// around a pivot with keys read from the copy until its outer parts fit.
void order_bucket_part(const DeepLayout &layout, int n, int *entries, int count,
                       int word) {
  constexpr int kKeyAhead = 16;
  const unsigned char *const copy = layout.copy;
  while (count > layout.keyCapacity) {
    const int step = count >> 3;
    const int middle = count >> 1;
    uint64_t sample[9];
    for (int k = 0; k < 9; ++k) {
      const int at = k < 3 ? k * step
                           : (k < 6 ? middle + (k - 4) * step
                                    : count - 1 - (8 - k) * step);
      sample[k] = deep_key(copy, n, entries[at], word);
    }
    auto median = [](uint64_t a, uint64_t b, uint64_t c) {
      return a < b ? (b < c ? b : (a < c ? c : a))
                   : (b > c ? b : (a > c ? c : a));
    };
    const uint64_t v = median(median(sample[0], sample[1], sample[2]),
                              median(sample[3], sample[4], sample[5]),
                              median(sample[6], sample[7], sample[8]));
    int less = 0;
    int i = 0;
    int greater = count - 1;
    while (i <= greater) {
      if (i + kKeyAhead <= greater) {
        __builtin_prefetch(copy + entries[i + kKeyAhead]);
      }
      const uint64_t k = deep_key(copy, n, entries[i], word);
      if (k < v) {
        swapEntries(entries + less++, entries + i++);
      } else if (k > v) {
        swapEntries(entries + i, entries + greater--);
      } else {
        ++i;
      }
    }
    // The block equal to the pivot is sorted here, before any of its members
    // is marked.
    if (greater - less >= 1 && takes_next_word(layout, v, word)) {
      order_bucket_part(layout, n, entries + less, greater + 1 - less,
                        word + 1);
    } else {
      mark_group_end(entries + greater);
    }
    const int above = count - 1 - greater;
    int *const aboveFirst = entries + greater + 1;
    if (less < above) {
      if (less > 0) {
        order_bucket_part(layout, n, entries, less, word);
      }
      entries = aboveFirst;
      count = above;
    } else {
      if (above > 0) {
        order_bucket_part(layout, n, aboveFirst, above, word);
      }
      count = less;
    }
    if (count == 0) {
      return;
    }
  }
  fetch_keys(layout, n, layout.keys, entries, count, word);
  radix_keyed(layout, n, layout.keys, entries, count, word, layout.spareKeys,
              layout.spareEntries, false);
}

// Orders buckets first..last-1 and marks their group ends. bucketEnds[b] is
// one past the last slot of bucket b; bucket 0 starts at slot 1, after the
// empty suffix.
void sort_pair_buckets(const DeepLayout &layout, int n, int *order,
                       const int *bucketEnds, int first, int last) {
  for (int b = first; b < last; ++b) {
    const int start = b == 0 ? 1 : bucketEnds[b - 1];
    const int count = bucketEnds[b] - start;
    if (count > 0) {
      order_bucket_part(layout, n, order + start, count, 0);
    }
  }
}

// Numbers the groups of order entries from..to-1, which start and end on
// group boundaries, by the index of their last entry, clears the marks and
// finishes one-member groups with -1.
void name_deep_groups(int *symbols, int *order, int from, int to) {
  constexpr int kNameAhead = 32;
  int groupFirst = from;
  for (int e = from; e < to; ++e) {
    if (e + kNameAhead < to) {
      const unsigned ahead =
          static_cast<unsigned>(order[e + kNameAhead]) & ~kGroupEnd;
      __builtin_prefetch(symbols + ahead, 1);
    }
    const unsigned entry = static_cast<unsigned>(order[e]);
    if ((entry & kGroupEnd) == 0) {
      continue;
    }
    for (int k = groupFirst; k < e; ++k) {
      symbols[order[k]] = e;
    }
    const int suffix = static_cast<int>(entry & ~kGroupEnd);
    symbols[suffix] = e;
    order[e] = groupFirst == e ? -1 : suffix;
    groupFirst = e + 1;
  }
}

// The deep first sort of a string of n symbols in [base, base + 256).
// Returns the depth it reached, or 0 when it declined (too short a string);
// the symbols are then as on entry.
int deep_first_sort(int *symbols, int *order, int n, int base) {
  DeepLayout layout{};
  if (!deep_layout(symbols, n, layout)) {
    return 0;
  }
  pack_bytes(symbols, n, base);
  for (int b = 0; b < kPairBuckets; ++b) {
    layout.pairs[b] = 0;
  }
  count_pairs(layout.copy, 0, n, layout.pairs);
  pair_starts(layout.pairs, 1);
  order[0] = static_cast<int>(static_cast<unsigned>(n) | kGroupEnd);
  fill_pairs(layout.copy, 0, n, layout.pairs, order);
  sort_pair_buckets(layout, n, order, layout.pairs, 0, kPairBuckets);
  name_deep_groups(symbols, order, 0, n + 1);
  return 2 + layout.words * kWordSymbols;
}

// Sorts the suffixes by their first symbols into groups, as the passes
// expect them; returns the depth reached.
int first_sort(Sorter &s, int *symbols, int *order, int n, int limit,
               int base) {
  const int depth =
      limit - base <= 256 ? deep_first_sort(symbols, order, n, base) : 0;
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
// and joins.
//
// The deep first sort is shared out by ranges, with barriers between its
// steps. Its byte copy is packed in place from the front, each byte landing
// in an int further down, which a thread with a lower range may not have
// read yet; so the threads first write their bytes into the order array,
// free at that point, and copy them back after a barrier. Each counting
// thread has its own kPairBuckets counters in the key room, which is free
// until the buckets are sorted, and they become its cursors, so that the
// positions still ascend within each bucket. The buckets are sorted in
// slices of whole buckets balanced by entries, each thread with its own
// share of the key room (a part larger than its share is split around a
// pivot as in the single-threaded sort), and named by the same slices once
// every thread is done with the copy, which the naming overwrites. The
// other first sorts, for wider alphabets, run on one thread. The
// single-threaded pass renames the parts of a group while it goes on reading
// group numbers of other suffixes; that is only sound while every reader runs
// behind the renaming, so a shared pass is split in two phases with a barrier
// between them:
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
// Rounds a thread waits at a barrier before it sleeps: the first
// kBarrierPauses spinning, when the team has a processor for each thread,
// the rest yielding the processor.
constexpr int kBarrierSpins = 6000;
constexpr int kBarrierPauses = 2000;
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
  int pauses; // rounds of waiting to spin before yielding the processor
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
  // Spinning, then yielding the processor: a thread the others wait for
  // may be one that the system has not scheduled.
  for (int spin = 0; spin < kBarrierSpins; ++spin) {
    if (__atomic_load_n(&b.generation, __ATOMIC_ACQUIRE) != generation) {
      return;
    }
    if (spin < b.pauses) {
      __builtin_ia32_pause();
    } else {
      sched_yield();
    }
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

// A slice of the deep first sort's buckets and the entries they hold.
struct BucketChunk {
  int firstBucket;
  int lastBucket; // one past the slice's last bucket
  int firstEntry;
  int endEntry; // one past the slice's last entry
};

// Slices of the bucket order handed out for sorting and naming, per thread.
constexpr int kBucketChunksPerThread = 16;
constexpr int kMaxBucketChunks = kBucketChunksPerThread * kMaxTeam;

// The deep first sort as the team runs it.
struct DeepFirstSort {
  DeepLayout layout;
  bool taken;       // the layout fits: the deep sort runs
  int countThreads; // threads with counters of their own in the key room
  int sortThreads;  // threads with a share of the key room
  int chunkCount;
  int chunkTicket;
  BucketChunk chunks[kMaxBucketChunks];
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

  DeepFirstSort deep;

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

  Naming(Team &t, Unit &u) : team(t), unit(u), ahead(u.start) { unit.head = 0; }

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

// ----- The deep first sort on the team -----

// Thread `self`'s share of the deep first sort; all threads call it. Returns
// false, with the arrays as on entry, when the deep sort declines; thread 0
// then runs the other first sort alone.
bool deep_first_sort_team(Team &team, int self) {
  int *const I = team.I;
  int *const V = team.V;
  const int n = team.n;
  DeepFirstSort &deep = team.deep;
  if (self == 0) {
    deep.taken =
        team.limit - team.base <= 256 && deep_layout(V, n, deep.layout);
    if (deep.taken) {
      const int64_t room = static_cast<int64_t>(n) + 1 -
                           (reinterpret_cast<int *>(deep.layout.keys) - V);
      const int64_t counting = room / kPairBuckets;
      deep.countThreads =
          static_cast<int>(counting < team.size ? counting : team.size);
      const int64_t sorting =
          deep.layout.keyCapacity / (int64_t{2} * kInsertionSort);
      deep.sortThreads =
          static_cast<int>(sorting < team.size ? sorting : team.size);
      deep.chunkTicket = 0;
    }
  }
  barrier_wait(team.barrier);
  if (!deep.taken) {
    return false;
  }
  const DeepLayout &layout = deep.layout;
  const int64_t symbols = n;
  // Packed through the order array: bytes written in place would land on
  // ints that a thread further down may not have read yet.
  {
    auto *const staged = reinterpret_cast<unsigned char *>(I);
    const int from = static_cast<int>(slice_start(0, symbols, self, team.size));
    const int to =
        static_cast<int>(slice_start(0, symbols, self + 1, team.size));
    for (int i = from; i < to; ++i) {
      staged[i] = static_cast<unsigned char>(V[i] - team.base);
    }
    barrier_wait(team.barrier);
    __builtin_memcpy(layout.copy + from, staged + from,
                     static_cast<size_t>(to - from));
    if (self == 0) {
      __builtin_memset(layout.copy + n, 0, kCopyPadding);
    }
    barrier_wait(team.barrier);
  }
  // Counts by the first two symbols, each counting thread on its own
  // kPairBuckets counters in the key room, which is free until the buckets
  // are sorted; the counts become each thread's cursors.
  const int counters = deep.countThreads;
  int *const counts = reinterpret_cast<int *>(layout.keys);
  auto countsOf = [&](int t) {
    return counts + static_cast<ptrdiff_t>(t) * kPairBuckets;
  };
  const int countFrom = static_cast<int>(
      slice_start(0, symbols, self, counters > 0 ? counters : 1));
  const int countTo = static_cast<int>(
      slice_start(0, symbols, self + 1, counters > 0 ? counters : 1));
  if (counters <= 1) {
    if (self == 0) {
      for (int b = 0; b < kPairBuckets; ++b) {
        layout.pairs[b] = 0;
      }
      count_pairs(layout.copy, 0, n, layout.pairs);
      pair_starts(layout.pairs, 1);
      I[0] = static_cast<int>(static_cast<unsigned>(n) | kGroupEnd);
      fill_pairs(layout.copy, 0, n, layout.pairs, I);
    }
  } else {
    if (self < counters) {
      int *const own = countsOf(self);
      for (int b = 0; b < kPairBuckets; ++b) {
        own[b] = 0;
      }
      count_pairs(layout.copy, countFrom, countTo, own);
    }
    barrier_wait(team.barrier);
    const int bucketFrom =
        static_cast<int>(slice_start(0, kPairBuckets, self, team.size));
    const int bucketTo =
        static_cast<int>(slice_start(0, kPairBuckets, self + 1, team.size));
    for (int b = bucketFrom; b < bucketTo; ++b) {
      int sum = 0;
      for (int t = 0; t < counters; ++t) {
        int *const c = countsOf(t) + b;
        const int count = *c;
        *c = sum;
        sum += count;
      }
      layout.pairs[b] = sum;
    }
    barrier_wait(team.barrier);
    if (self == 0) {
      pair_starts(layout.pairs, 1);
      I[0] = static_cast<int>(static_cast<unsigned>(n) | kGroupEnd);
    }
    barrier_wait(team.barrier);
    if (self < counters) {
      int *const own = countsOf(self);
      for (int b = 0; b < kPairBuckets; ++b) {
        own[b] += layout.pairs[b];
      }
      fill_pairs(layout.copy, countFrom, countTo, own, I);
    }
    barrier_wait(team.barrier);
    // The last counter's cursors end where the buckets end.
    const int *const last = countsOf(counters - 1);
    for (int b = bucketFrom; b < bucketTo; ++b) {
      layout.pairs[b] = last[b];
    }
  }
  barrier_wait(team.barrier);
  // Chunks of whole buckets, balanced by entries, for sorting and naming;
  // their entry ranges are taken now, as the naming overwrites the counters.
  if (self == 0) {
    int chunks = kBucketChunksPerThread * team.size;
    int bucket = 0;
    deep.chunkCount = 0;
    for (int k = 0; k < chunks && bucket < kPairBuckets; ++k) {
      const int64_t target = slice_start(0, symbols + 1, k + 1, chunks);
      const int first = bucket;
      while (bucket < kPairBuckets && layout.pairs[bucket] <= target) {
        ++bucket;
      }
      if (bucket == first) {
        ++bucket; // a bucket larger than a chunk is a chunk of its own
      }
      BucketChunk &c = deep.chunks[deep.chunkCount++];
      c.firstBucket = first;
      c.lastBucket = bucket;
      c.firstEntry = first == 0 ? 0 : layout.pairs[first - 1];
      c.endEntry = bucket == kPairBuckets ? n + 1 : layout.pairs[bucket - 1];
    }
    if (bucket < kPairBuckets) {
      BucketChunk &c = deep.chunks[deep.chunkCount - 1];
      c.lastBucket = kPairBuckets;
      c.endEntry = n + 1;
    }
  }
  barrier_wait(team.barrier);
  if (self < deep.sortThreads) {
    // Each sorting thread has its own share of the key room.
    DeepLayout own = layout;
    const int64_t share = layout.keyCapacity / deep.sortThreads;
    own.keyCapacity = share;
    own.keys = layout.keys + share * self;
    own.spareKeys = layout.spareKeys + share * self;
    own.spareEntries = layout.spareEntries + share * self;
    for (;;) {
      const int k = take_ticket(&deep.chunkTicket);
      if (k >= deep.chunkCount) {
        break;
      }
      sort_pair_buckets(own, n, I, layout.pairs, deep.chunks[k].firstBucket,
                        deep.chunks[k].lastBucket);
    }
  }
  barrier_wait(team.barrier);
  for (int k = self; k < deep.chunkCount; k += team.size) {
    name_deep_groups(V, I, deep.chunks[k].firstEntry, deep.chunks[k].endEntry);
  }
  return true;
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
  if (deep_first_sort_team(team, self)) {
    if (self == 0) {
      team.h = 2 + team.deep.layout.words * kWordSymbols;
    }
  } else if (self == 0) {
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
  // Each thread gets at least a quarter of the crossover's entries: more
  // threads only wait for each other at the barriers.
  const int64_t most =
      (static_cast<int64_t>(n) + 1) / (thread_crossover() / 4 + 1);
  threads = most < threads ? static_cast<int>(most) : threads;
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
  team->barrier.pauses = started <= processors ? kBarrierPauses : 0;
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
