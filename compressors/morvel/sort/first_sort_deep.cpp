// first_sort_deep.cpp - the deep first sort, for alphabets of at most 256
// symbols: the suffixes ordered by their first 30 symbols at once (9 or 16
// on a team), so that the doubling passes start at that depth. The layout of
// the two arrays during the sort is told in sort_internal.h. The
// single-threaded sort runs it whole (deep_first_sort); the team runs its steps
// by ranges (team_first_sort.cpp).
#include "sort_internal.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace morvel_sort {

#ifdef MORVEL_SORT_PROBE
// The probe can keep the first-two-symbol counters outside the arrays, so
// that strings of a few hundred symbols take the deep first sort. One
// array serves every call: the setting is for callers that sort one string
// at a time.
int probeCountersOutside = 0;
namespace {
int probeCounters[kPairBuckets];
// And it can move the length from which the first sort orders by one word.
int probeTwoWordsBelow = -1;
} // namespace
#endif

namespace {

// The team's deep first sort orders every suffix by two words below this
// length and by one from it on: a long string's copy is read from memory
// rather than the cache, and the second word's reads cost more than the
// pass they save (measured 10 % slower on 128 MiB of source code, no faster
// on prose or binaries). The single-threaded sort takes kTurningWords at
// every length.
constexpr int kTwoWordsBelow = 1 << 25;

// Up to this many entries a bucket part is sorted by comparison: a radix
// pass costs its 256 counters.
constexpr int kRadixPart = 128;

// Packs symbols[0..n-1] - base into bytes 0..n-1 of the same array and zeros
// the padding. Byte i lies in int i / 4, which has already been read, so the
// walk runs in place from the front.
void pack_bytes(int *symbols, int n, int base, const WatchedStep &step) {
  auto *const bytes = reinterpret_cast<unsigned char *>(symbols);
  for (int i = 0; i < n; ++i) {
    step_progress(step, i, n);
    bytes[i] = static_cast<unsigned char>(symbols[i] - base);
  }
  for (int i = 0; i < kCopyPadding; ++i) {
    bytes[static_cast<size_t>(n) + static_cast<size_t>(i)] = 0;
  }
}

inline int pair_at(const unsigned char *copy, int i) {
  return pair_index(copy[i], copy[i + 1]);
}

void radix_keyed(const DeepLayout &layout, int n, StoredKey *keys, int *entries,
                 int count, int word, StoredKey *spareKeys, int *spareEntries,
                 bool inSpare);

// Fetches the word-th keys of count entries into keys.
void fetch_keys(const DeepLayout &layout, int n, StoredKey *keys,
                const int *entries, int count, int word) {
  constexpr int kKeyAhead = 48;
  for (int k = 0; k < count; ++k) {
    if (k < count - kKeyAhead) {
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

// Runs of up to this many keys are sorted by insertion: its branches are
// better predicted than the splits', and the whole run is in the cache
// (measured 5 % faster on the turning suffixes' first sort of 1 MiB of
// prose, source and binaries than from 16 on; 32 and 64 were close).
constexpr int kInsertionKeys = 48;

// Splits count keys and their entries around a pivot without a branch on
// the keys, which are too mixed to predict: each key is written both at the
// next front slot of the spare arrays and at the next back one, and only
// the side it belongs to advances. The keys for which first(k) holds come
// first, the others after them (in reverse order); all then go back home.
// Returns how many come first.
template <typename First>
int split_keyed(StoredKey *keys, int *entries, int count, StoredKey *spareKeys,
                int *spareEntries, First first) {
  int front = 0;
  int back = count - 1;
  for (int i = 0; i < count; ++i) {
    const uint64_t k = keys[i];
    const int e = entries[i];
    const int ahead = static_cast<int>(first(k));
    spareKeys[front] = k;
    spareEntries[front] = e;
    spareKeys[back] = k;
    spareEntries[back] = e;
    front += ahead;
    back -= 1 - ahead;
  }
  for (int i = 0; i < count; ++i) {
    keys[i] = spareKeys[i];
    entries[i] = spareEntries[i];
  }
  return front;
}

// Sorts count keys and their entries together: quicksort down to runs of
// kInsertionKeys, then insertion. Recurses into the smaller part only. The
// spare arrays take count keys and entries while a range is split. When no
// key lies below the pivot, the keys equal to it are split off instead and
// are in order, so that every split makes the range smaller. The
// parts come from the radix sort and hold at most kRadixPart keys, which
// bounds the cost of bad pivots to kRadixPart steps a key.
void quick_sort_keyed(StoredKey *keys, int *entries, int count,
                      StoredKey *spareKeys, int *spareEntries) {
  while (count > kInsertionKeys) {
    const uint64_t v =
        median_of_three(keys[0], keys[count >> 1], keys[count - 1]);
    const int below = split_keyed(keys, entries, count, spareKeys, spareEntries,
                                  [v](uint64_t k) { return k < v; });
    if (below == 0) {
      const int equal =
          split_keyed(keys, entries, count, spareKeys, spareEntries,
                      [v](uint64_t k) { return k <= v; });
      keys += equal;
      entries += equal;
      count -= equal;
      continue;
    }
    if (below < count - below) {
      quick_sort_keyed(keys, entries, below, spareKeys, spareEntries);
      keys += below;
      entries += below;
      count -= below;
    } else {
      quick_sort_keyed(keys + below, entries + below, count - below, spareKeys,
                       spareEntries);
      count = below;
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
  quick_sort_keyed(keys, entries, count, spareKeys, spareEntries);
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

} // namespace

// Carves the symbol array of n + 1 ints into the copy, the counters and the
// key room; false when they do not fit, below 87,599 symbols, where the key
// room (place_key_room) falls below its least. The deep sort was measured
// faster than the old first sort from there on, even with the key room at
// its smallest.
bool deep_layout(int *symbols, int n, DeepLayout &layout) {
  const int64_t copyInts = (static_cast<int64_t>(n) + kCopyPadding + 3) / 4;
  int *pairs = symbols + copyInts;
  int64_t keysFrom = copyInts + kPairBuckets;
#ifdef MORVEL_SORT_PROBE
  if (probeCountersOutside != 0) {
    pairs = probeCounters;
    keysFrom = copyInts;
  }
#endif
  if (!place_key_room(layout, symbols + keysFrom,
                      static_cast<int64_t>(n) + 1 - keysFrom)) {
    return false;
  }
  layout.copy = reinterpret_cast<unsigned char *>(symbols);
  layout.pairs = pairs;
  // The team's words; the single-threaded sort sets its own.
  int twoWordsBelow = kTwoWordsBelow;
#ifdef MORVEL_SORT_PROBE
  if (probeTwoWordsBelow >= 0) {
    twoWordsBelow = probeTwoWordsBelow;
  }
#endif
  layout.words = n < twoWordsBelow ? 2 : 1;
  layout.cells = nullptr;
  return true;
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

namespace {

// A run of count entries with equal word-th keys `key` too large for the
// key room, its members not yet marked: one group, or ordered by the next
// word when there is one and the suffixes reach it.
void finish_large_run(const DeepLayout &layout, int n, int *entries, int count,
                      int word, uint64_t key) {
  if (count > 1 && takes_next_word(layout, key, word)) {
    order_bucket_part(layout, n, entries, count, word + 1);
  } else {
    mark_group_end(entries + count - 1);
  }
}

// A part larger than the key room whose budget of splits is spent: heap
// sorted by keys read from the copy, then each run of equal keys finished.
// A run's members are marked only once the keys after them are read.
void heap_sort_part(const DeepLayout &layout, int n, int *entries, int count,
                    int word) {
  const unsigned char *const copy = layout.copy;
  heap_sort(entries, count, [=](int a, int b) {
    return deep_key(copy, n, a, word) < deep_key(copy, n, b, word);
  });
  int first = 0;
  uint64_t key = deep_key(copy, n, entries[0], word);
  for (int k = 1; k <= count; ++k) {
    const uint64_t next = k < count ? deep_key(copy, n, entries[k], word) : 0;
    if (k == count || next != key) {
      finish_large_run(layout, n, entries + first, k - first, word, key);
      first = k;
      key = next;
    }
  }
  probe_compared(count);
}

} // namespace

// Orders the count >= 1 entries of one bucket part, which agree up to their
// word-th word, and marks the last entry of every group. A part whose keys
// fit in the key room is sorted on copies of its keys; a larger one is split
// around a pivot with keys read from the copy until its outer parts fit,
// for at most `budget` levels, and heap sorted if it still does not fit.
void order_bucket_part(const DeepLayout &layout, int n, int *entries, int count,
                       int word, int budget) {
  const unsigned char *const copy = layout.copy;
  if (count > layout.keyCapacity) {
    const int most = split_budget(count);
    budget = budget < 0 || budget > most ? most : budget;
  }
  while (count > layout.keyCapacity) {
    if (budget == 0) {
      heap_sort_part(layout, n, entries, count, word);
      return;
    }
    --budget;
    const uint64_t v = deep_pivot(copy, n, entries, count, word);
    const PivotParts parts =
        split_by_deep_key(copy, n, entries, count, word, v);
    const int less = static_cast<int>(parts.less);
    const int above = static_cast<int>(parts.greater);
    int *const aboveFirst = entries + count - above;
    // The block equal to the pivot is sorted here, before any of its members
    // is marked.
    finish_large_run(layout, n, entries + less, count - less - above, word, v);
    if (less < above) {
      if (less > 0) {
        order_bucket_part(layout, n, entries, less, word, budget);
      }
      entries = aboveFirst;
      count = above;
    } else {
      if (above > 0) {
        order_bucket_part(layout, n, aboveFirst, above, word, budget);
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
      const ProbedGroup probed(count);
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
    if (e < to - kNameAhead) {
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

// A suffix is descending when it is greater than the suffix after it: its
// first symbol is greater than the next one, or equal to it with the next
// suffix descending. The suffix before the end is descending. An ascending
// suffix followed by a descending one is a turning suffix.
//
// Among the suffixes that start with one symbol the descending ones come
// first, in the order of the suffixes after them. Among the ascending ones
// that start with the same two symbols the turning ones come first, since
// the suffixes after them are descending, and the others follow in the order
// of the suffixes after them. So the single-threaded sort orders only the
// turning suffixes, about a third of all, and places the others by two scans
// of the sorted order: the ascending ones from the right
// (induce_ascending), then the descending ones from the left
// (induce_descending).
//
// The counters: pairs[(c << 8) | d] with c <= d counts the ascending
// suffixes that start with c, d and are not turning, and later ends their
// slots; pairs[(d << 8) | c] with c < d, a pair of no ascending suffix,
// counts the turning ones, and later starts their slots.
//
// The count goes from the last position, each suffix's kind from the one
// after it, and takes no branches on the kinds, which text mixes
// unpredictably: a whole cell of 64 positions takes its kinds at once
// (cell_kinds), which cost 35 instructions a position one at a time.
namespace {

uint64_t reverse_bits(uint64_t x) {
  x = __builtin_bswap64(x);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FU) | ((x & 0x0F0F0F0F0F0F0F0FU) << 4);
  x = ((x >> 2) & 0x3333333333333333U) | ((x & 0x3333333333333333U) << 2);
  return ((x >> 1) & 0x5555555555555555U) | ((x & 0x5555555555555555U) << 1);
}

// The kinds of the 64 suffixes from..from+63, as bits (set for descending),
// given that of suffix from + 64; copy[from + 64] must lie in the string.
// Suffix i descends when its symbol is above the next (a fall), or equal to
// it and suffix i + 1 descends. That runs down the positions like a carry
// up the bits of a sum, so in bit-reversed order it is one: the falls
// generate it, the equal pairs carry it on.
uint64_t cell_kinds(const unsigned char *copy, int64_t from, bool downAfter) {
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  uint64_t falls = 0;
  uint64_t equal = 0;
  for (int q = 0; q < 4; ++q) {
    const unsigned char *const at = copy + from + int64_t{16} * q;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 1));
    const auto fall = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpgt_epi8(_mm_xor_si128(a, bias), _mm_xor_si128(b, bias))));
    const auto same =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    falls |= static_cast<uint64_t>(fall) << (16 * q);
    equal |= static_cast<uint64_t>(same) << (16 * q);
  }
  // Bit j now stands for position from + 63 - j; the kind of from + 64 is
  // the carry into bit 0.
  const uint64_t generate = reverse_bits(falls);
  const uint64_t carry = reverse_bits(equal);
  const uint64_t either = generate | carry;
  const uint64_t sum = either + generate + (downAfter ? 1 : 0);
  // Bit j of carriesIn is the carry into bit j, the kind of position
  // from + 64 - j; the last carry out is worked out from the one before.
  const uint64_t carriesIn = sum ^ either ^ generate;
  const uint64_t top = (generate >> 63) | ((carry >> 63) & (carriesIn >> 63));
  return reverse_bits((carriesIn >> 1) | (top << 63));
}

} // namespace

void count_by_kind(const unsigned char *copy, int n, int64_t firstCell,
                   int64_t endCell, bool down, int *pairs, int *descending,
                   TurningCell *cells, const WatchedStep &step) {
  const int64_t last = int64_t{n} - 1;
  int next = copy[endCell * 64 < last ? endCell * 64 : last];
  for (int64_t w = endCell - 1; w >= firstCell; --w) {
    step_progress(step, endCell - 1 - w, endCell - firstCell);
    const int64_t from = w * 64;
    const int64_t to = from + 64 < last ? from + 64 : last;
    const bool downAfter = down;
    if (to - from == 64) {
      // The kinds at once, bit k for position from + k, and the suffixes
      // of each kind counted by a walk over its bits.
      const uint64_t kinds = cell_kinds(copy, from, downAfter);
      const uint64_t after =
          (kinds >> 1) | (static_cast<uint64_t>(downAfter) << 63);
      const uint64_t turning = ~kinds & after;
      for (uint64_t bits = kinds; bits != 0; bits &= bits - 1) {
        ++descending[copy[from + __builtin_ctzll(bits)]];
      }
      for (uint64_t bits = turning; bits != 0; bits &= bits - 1) {
        const int64_t i = from + __builtin_ctzll(bits);
        ++pairs[pair_index(copy[i + 1], copy[i])];
      }
      for (uint64_t bits = ~kinds & ~after; bits != 0; bits &= bits - 1) {
        const int64_t i = from + __builtin_ctzll(bits);
        ++pairs[pair_index(copy[i], copy[i + 1])];
      }
      if (cells != nullptr) {
        cells[w].low = static_cast<uint32_t>(turning);
        cells[w].high = static_cast<uint32_t>(turning >> 32);
      }
      down = (kinds & 1) != 0;
      next = copy[from];
      continue;
    }
    // The cell that the string's end cuts short, one position at a time:
    // the kinds, shifted in from position to - 1 down, so that bit k is
    // position from + k's once the cell is done; the turning bits follow
    // from them, a shift rather than one for each position.
    uint64_t kinds = 0;
    for (int64_t i = to - 1; i >= from; --i) {
      const int c = copy[i];
      const bool nextDown = down;
      down = (c > next) | ((c == next) & down);
      // The pair (next, c) after a descending suffix, else (c, next); and
      // the counter chosen by an index. Written out, since the compiler
      // turns the plain conditionals into branches.
      const int swap = (next ^ c) & -static_cast<int>(nextDown);
      const int ascending = pair_index(c ^ swap, next ^ swap);
      int *const counters[2] = {pairs + ascending, descending + c};
      ++*counters[static_cast<int>(down)];
      kinds = (kinds << 1) | static_cast<uint64_t>(down);
      next = c;
    }
    if (cells != nullptr) {
      // An ascending suffix followed by a descending one.
      const int length = static_cast<int>(to > from ? to - from : 0);
      uint64_t turning = 0;
      if (length > 0) {
        const uint64_t after =
            (kinds >> 1) | (static_cast<uint64_t>(downAfter) << (length - 1));
        const uint64_t valid =
            length < 64 ? (uint64_t{1} << length) - 1 : ~uint64_t{0};
        turning = ~kinds & after & valid;
      }
      cells[w].low = static_cast<uint32_t>(turning);
      cells[w].high = static_cast<uint32_t>(turning >> 32);
    }
  }
}

int kind_slots(int *pairs, const int *descending, int *descendingStart,
               int *descendingEnd, bool turningEnds) {
  int next = 1;
  for (int c = 0; c < 256; ++c) {
    descendingStart[c] = next;
    next += descending[c];
    descendingEnd[c] = next;
    for (int d = c; d < 256; ++d) {
      if (d > c) {
        const int turning = pairs[pair_index(d, c)];
        next += turning;
        pairs[pair_index(d, c)] = turningEnds ? next : next - turning;
      }
      next += pairs[pair_index(c, d)];
      pairs[pair_index(c, d)] = next;
    }
  }
  return next;
}

namespace {

struct DescendingRegions {
  int start[256]; // first slot of the descending suffixes of each symbol
  int end[256];   // one past their last slot
};

// Places the turning suffixes in their slots, advancing their counters.
void fill_turning(const unsigned char *copy, int n, int *pairs, int *order,
                  const WatchedStep &step) {
  bool down = true;
  int next = -1;
  for (int i = n - 1; i >= 0; --i) {
    step_progress(step, n - 1 - i, n);
    const int c = copy[i];
    const bool nextDown = down;
    down = c > next || (c == next && down);
    if (!down && nextDown) {
      order[pairs[pair_index(next, c)]++] = i;
    }
    next = c;
  }
}

// Orders the turning suffixes of each pair and marks their group ends. Those
// of pair c, d start where the slots of pair c, d - 1 end.
void sort_turning(const DeepLayout &layout, int n, int *order, const int *pairs,
                  const WatchedStep &step) {
  const int first = pairs[pair_index(0, 0)];
  const double entries =
      static_cast<double>(pairs[pair_index(255, 254)] - first) + 1.0;
  int nextReport = step.watch != nullptr ? first + kWatchStep : INT_MAX;
  walk_turning_slots<false>(pairs, [&](int start, int end) {
    if (end > start) {
      const ProbedGroup probed(end - start);
      order_bucket_part(layout, n, order + start, end - start, 0);
    }
    if (end >= nextReport) {
      watch_step(step.watch, step.from, step.size,
                 static_cast<double>(end - first) / entries);
      nextReport = end < INT_MAX - kWatchStep ? end + kWatchStep : INT_MAX;
    }
  });
}

// Scans the ascending slots from the right and puts each ascending suffix
// i - 1 that is not turning in the last free slot of its pair when the scan
// meets suffix i, which comes later. Suffixes placed from one group agree
// one symbol further than it and form one group; a change of group, or the
// first suffix placed in a pair, ends a group. A slot is always filled, and
// its mark set, before the scan reaches it. Without Grouped (the complete
// order, where every group is one suffix) no marks are set.
template <bool Grouped>
void induce_ascending(const unsigned char *copy, int n, int *order, int *pairs,
                      const DescendingRegions &regions,
                      const WatchedStep &step) {
  constexpr int kInduceAhead = 16;
  int lastGroup[256];
  for (int &g : lastGroup) {
    g = -1;
  }
  for (int d = 255; d >= 0; --d) {
    const int from = regions.end[d];
    const int to = d < 255 ? regions.start[d + 1] : n + 1;
    int groupEnd = -1;
    for (int j = to - 1; j >= from; --j) {
      step_progress(step, n - j, n);
      if (j - kInduceAhead >= from) {
        const unsigned ahead =
            static_cast<unsigned>(order[j - kInduceAhead]) & ~kGroupEnd;
        __builtin_prefetch(copy + ahead - 1);
      }
      const unsigned entry = static_cast<unsigned>(order[j]);
      if (Grouped && (entry & kGroupEnd) != 0) {
        groupEnd = j;
      }
      const int suffix = static_cast<int>(entry & ~kGroupEnd);
      if (suffix == 0) {
        continue;
      }
      const int c = copy[suffix - 1];
      if (c > d) {
        continue;
      }
      const int slot = --pairs[pair_index(c, d)];
      unsigned placed = static_cast<unsigned>(suffix - 1);
      if (Grouped && lastGroup[c] != groupEnd) {
        placed |= kGroupEnd;
        lastGroup[c] = groupEnd;
      }
      order[slot] = static_cast<int>(placed);
    }
  }
}

// Scans the order array from the empty suffix on and puts each descending
// suffix i - 1 in the next slot of its symbol's descending region when the
// scan meets suffix i, which comes earlier. Suffixes placed from one group
// agree one symbol further than it and form one group; every other change
// of group ends the one before. A slot is always filled, and its mark set,
// before the scan reaches it. Without Grouped no marks are set, as in
// induce_ascending. Kept out of line: inlined into deep_first_sort, its loop
// took three more instructions a suffix.
//
// With Walk (the complete order, for the estimator) entry j is final when
// the scan meets it, and the byte before its suffix is read anyway: the
// scan writes it to walk[j] (byte 0 for suffix 0, whose entry it returns)
// and clears the entry's mark, so that neither takes a pass of its own.
template <bool Grouped, bool Walk = false>
__attribute__((noinline)) int
induce_descending(const unsigned char *copy, int n, int *order,
                  const DescendingRegions &regions, const WatchedStep &step,
                  unsigned char *walk = nullptr) {
  static_assert(!(Grouped && Walk), "the walk needs the complete order");
  constexpr int kInduceAhead = 16;
  int wholeInput = -1;
  int cursor[256];
  int lastGroup[256];
  for (int c = 0; c < 256; ++c) {
    cursor[c] = regions.start[c];
    lastGroup[c] = -1;
  }
  int groupStart = 0;
  for (int j = 0; j <= n; ++j) {
    step_progress(step, j, n);
    if (j < n - kInduceAhead) {
      // An entry ahead may not be placed yet; fetching from a stale value is
      // harmless.
      const unsigned ahead =
          static_cast<unsigned>(order[j + kInduceAhead]) & ~kGroupEnd;
      __builtin_prefetch(copy + ahead - 1);
    }
    const int suffix =
        static_cast<int>(static_cast<unsigned>(order[j]) & ~kGroupEnd);
    if (Walk) {
      order[j] = suffix;
    }
    if (suffix > 0) {
      const int c = copy[suffix - 1];
      if (Walk) {
        walk[j] = static_cast<unsigned char>(c);
      }
      bool down = true;
      if (suffix < n) {
        const int next = copy[suffix];
        down = c > next || (c == next && j < regions.end[next]);
      }
      if (down) {
        const int slot = cursor[c]++;
        if (Grouped && lastGroup[c] >= 0 && lastGroup[c] != groupStart) {
          mark_group_end(order + slot - 1);
        }
        lastGroup[c] = groupStart;
        order[slot] = suffix - 1;
        if (Grouped && slot + 1 == regions.end[c]) {
          mark_group_end(order + slot);
        }
      }
    } else if (Walk) {
      walk[j] = copy[0];
      wholeInput = j;
    }
    // Read again: placing from entry j may have marked it.
    if (Grouped && (static_cast<unsigned>(order[j]) & kGroupEnd) != 0) {
      groupStart = j + 1;
    }
  }
  return wholeInput;
}

// Where the walk symbols go: after the copy, in room that nothing reads
// once the turning suffixes are in order; null when they do not fit.
unsigned char *walk_room(int *symbols, int n) {
  const size_t from =
      (static_cast<size_t>(n) + kCopyPadding + 63) & ~size_t{63};
  const size_t bytes = (static_cast<size_t>(n) + 1) * sizeof(int);
  return from + static_cast<size_t>(n) + 1 <= bytes
             ? reinterpret_cast<unsigned char *>(symbols) + from
             : nullptr;
}

// Writes the inverse of the complete order, whose entries are all marked,
// and clears the marks.
void invert_marked(int *symbols, int *order, int n, const WatchedStep &step) {
  for (int j = 0; j <= n; ++j) {
    step_progress(step, j, n);
    if (j < n - kPrefetchAhead) {
      const unsigned ahead =
          static_cast<unsigned>(order[j + kPrefetchAhead]) & ~kGroupEnd;
      __builtin_prefetch(symbols + ahead, 1);
    }
    const int suffix =
        static_cast<int>(static_cast<unsigned>(order[j]) & ~kGroupEnd);
    order[j] = suffix;
    symbols[suffix] = j;
  }
}

// Clears the marks of the complete order, whose entries are all marked.
void clear_marks(int *order, int n) {
  for (int j = 0; j <= n; ++j) {
    order[j] = static_cast<int>(static_cast<unsigned>(order[j]) & ~kGroupEnd);
  }
}

} // namespace

WatchedStep complete_sort_step(SortWatch *watch, int n, CompleteSortStep step) {
  // Shares of one thread's time on 16 MiB of prose.
  constexpr double kShares[kCompleteSortSteps] = {0.03, 0.05, 0.04, 0.35, 0.02,
                                                  0.01, 0.02, 0.05, 0.10, 0.03,
                                                  0.05, 0.10, 0.15};
  double from = 0.0;
  for (int s = 0; s < step; ++s) {
    from += kShares[s];
  }
  const double entries = n;
  return WatchedStep{watch, static_cast<int64_t>(entries * from),
                     static_cast<int64_t>(entries * kShares[step])};
}

// The deep first sort of a string of n symbols in [base, base + 256).
// Returns the depth it reached, or 0 when it declined (too short a string);
// the symbols are then as on entry.
int deep_first_sort(int *symbols, int *order, int n, int base, SortWatch *watch,
                    bool *complete, bool inverse, const unsigned char *bytes,
                    WalkSymbols *walk) {
  if (walk != nullptr) {
    walk->bytes = nullptr;
  }
  DeepLayout layout{};
  if (!deep_layout(symbols, n, layout)) {
    return 0;
  }
  layout.words = kTurningWords;
  const bool whole =
      complete != nullptr && reserve_turning_cells(layout, symbols, n);
  auto step = [&](CompleteSortStep s) {
    return complete_sort_step(watch, n, s);
  };
  if (bytes != nullptr) {
    std::memcpy(layout.copy, bytes, static_cast<size_t>(n));
    std::memset(layout.copy + n, 0, kCopyPadding);
  } else {
    pack_bytes(symbols, n, base, step(kPackStep));
  }
  for (int b = 0; b < kPairBuckets; ++b) {
    layout.pairs[b] = 0;
  }
  // The last suffix before the end is descending.
  int descending[256] = {};
  ++descending[layout.copy[n - 1]];
  count_by_kind(layout.copy, n, 0, turning_cells(n), true, layout.pairs,
                descending, layout.cells, step(kCountStep));
  DescendingRegions regions;
  kind_slots(layout.pairs, descending, regions.start, regions.end, false);
  if (whole) {
    fill_turning_cells<false>(layout.copy, layout.cells, 0, turning_cells(n),
                              layout.pairs, order, step(kFillStep));
  } else {
    fill_turning(layout.copy, n, layout.pairs, order, step(kFillStep));
  }
  sort_turning(layout, n, order, layout.pairs, step(kTurningStep));
  if (whole) {
    // A stopped sort returns at the next step with the arrays in no
    // particular order.
    *complete = true;
    if (watch_stopped(watch) ||
        !finish_turning_sort(layout, n, deep_depth(layout), order, layout.pairs,
                             watch) ||
        watch_stopped(watch)) {
      return deep_depth(layout);
    }
  }
  order[0] = static_cast<int>(static_cast<unsigned>(n) | kGroupEnd);
  if (whole) {
    induce_ascending<false>(layout.copy, n, order, layout.pairs, regions,
                            step(kAscendingStep));
    if (watch_stopped(watch)) {
      return deep_depth(layout);
    }
    unsigned char *const walkBytes =
        walk != nullptr && !inverse ? walk_room(symbols, n) : nullptr;
    if (walkBytes != nullptr) {
      const int wholeInput = induce_descending<false, true>(
          layout.copy, n, order, regions, step(kDescendingStep), walkBytes);
      if (!watch_stopped(watch)) {
        *walk = WalkSymbols{walkBytes, wholeInput};
        watch_step(watch, 0, n, 1.0);
      }
      return deep_depth(layout);
    }
    induce_descending<false>(layout.copy, n, order, regions,
                             step(kDescendingStep));
  } else {
    induce_ascending<true>(layout.copy, n, order, layout.pairs, regions,
                           step(kAscendingStep));
    induce_descending<true>(layout.copy, n, order, regions,
                            step(kDescendingStep));
  }
  if (whole) {
    if (!watch_stopped(watch)) {
      if (inverse) {
        invert_marked(symbols, order, n, step(kInverseStep));
      } else {
        clear_marks(order, n);
      }
      watch_step(watch, 0, n, 1.0);
    }
  } else {
    name_deep_groups(symbols, order, 0, n + 1);
  }
  return deep_depth(layout);
}

} // namespace morvel_sort

#ifdef MORVEL_SORT_PROBE
extern "C" void morvel_sort_probe_set_counters_outside(int outside) {
  morvel_sort::probeCountersOutside = outside;
}

// From length n on, the first sort orders by one word; -1 restores the
// library's length.
extern "C" void morvel_sort_probe_set_two_words_below(int n) {
  morvel_sort::probeTwoWordsBelow = n;
}
#endif
