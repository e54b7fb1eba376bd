// complete_sort.cpp - the single-threaded sort's turning suffixes
// ordered completely, by the doubling passes on a string of one name per
// turning suffix: at most half as long as the text, and about a third on
// prose, source and binaries.
//
// A turning suffix is followed, some symbols on, by the next turning suffix;
// its span is its symbols up to and including the one after where the next
// turning suffix starts (the last one's span runs to the end of the string,
// the end included as the smallest symbol). Two turning suffixes whose spans
// are equal compare like the turning suffixes after them. When the spans
// differ, the first symbol in which they differ decides; when one span is a
// prefix of the other, it is the smaller. With t the next turning suffix
// after the shorter span's start, the suffix at its last symbol t + 1 is
// descending, as every turning suffix is followed by a descending one. In
// the longer span the suffix at the same offset is ascending: the one
// before it starts with the same two symbols as t, the first below the
// second (t and t + 1, of two kinds, cannot start with equal symbols), so
// it is ascending, and it is no turning suffix, so the one after it is
// ascending too. Descending suffixes come before ascending ones that start
// with the same symbol.
//
// So the turning suffixes sort like the suffixes of the reduced string that
// holds, for each turning suffix in the order of the text, a name: any
// numbering that follows the order of the suffixes and gives equal names
// only to equal spans. The deep first sort's groups of turning suffixes that
// agree in their first symbols serve as names where those symbols show
// where the next turning suffix starts, which then lies equally far on in
// every member; the other groups are ordered by their spans first. The
// reduced string's suffixes are then sorted by the passes, and its ranks
// put the turning suffixes in order.
//
// Memory: the reduced string's order array, m + 1 entries with its empty
// suffix, is the front of the order array, and its names, m entries, the
// part after that: the turning suffixes are at most half of all (every
// other one, in ab...ab), so 2m + 1 <= n + 1. The name of the empty suffix,
// names[m], is never written or read, and that is what keeps the sort in
// bounds: at m = n / 2 (ab...ab of even length) it would be order[n + 1],
// one past the array. It is never read because the last name is given to
// no other turning suffix, since only the last span holds the end, so no
// reduced suffix that reaches the end shares a group and reads it as a
// key. The bits that mark the turning
// suffixes, which give each one's rank in the text and the next one after
// it, take the end of the symbol array's key room.
#include "sort_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morvel_sort {

namespace {

// The turning position after p, or n when there is none.
int next_turning(const TurningBits &bits, int p) {
  int64_t w = p >> 6;
  // Shifting 2 by up to 63 places stays defined and clears every bit at or
  // below p.
  uint64_t above = cell_bits(bits.cells[w]) & ~((uint64_t{2} << (p & 63)) - 1);
  while (above == 0) {
    if (++w >= bits.count) {
      return bits.n;
    }
    above = cell_bits(bits.cells[w]);
  }
  return static_cast<int>(w * 64 + __builtin_ctzll(above));
}

// Whether the first `depth` symbols of turning suffix p show where the next
// turning suffix starts: a rise, then a run of the higher symbol that ends
// in a fall, all within them. p + depth <= n.
bool next_turning_shown(const unsigned char *copy, int p, int depth) {
  const int end = p + depth;
  int q = p + 1;
  while (q + 1 < end) {
    if (copy[q] < copy[q + 1]) {
      const int high = copy[q + 1];
      int r = q + 1;
      while (r < end && copy[r] == high) {
        ++r;
      }
      if (r == end) {
        return false;
      }
      if (copy[r] < high) {
        return true;
      }
      q = r - 1;
    } else {
      ++q;
    }
  }
  return false;
}

// One past the span of turning suffix p: the symbol after the next turning
// suffix's start, or n + 1 for the last, whose span holds the end.
inline int64_t span_end(const TurningBits &bits, int p) {
  const int next = next_turning(bits, p);
  return next < bits.n ? int64_t{next} + 2 : int64_t{bits.n} + 1;
}

// Compares the spans of turning suffixes a and b, which agree in their first
// `depth` symbols: negative, 0 (equal spans) or positive.
int compare_spans(const unsigned char *copy, const TurningBits &bits, int a,
                  int b, int depth) {
  const int64_t n = bits.n;
  const int64_t endA = span_end(bits, a);
  const int64_t endB = span_end(bits, b);
  const int64_t lengthA = endA - a;
  const int64_t lengthB = endB - b;
  const int64_t realA = (endA < n ? endA : n) - a;
  const int64_t realB = (endB < n ? endB : n) - b;
  const int64_t common = realA < realB ? realA : realB;
  if (common > depth) {
    const int order = memcmp(copy + a + depth, copy + b + depth,
                             static_cast<size_t>(common - depth));
    if (order != 0) {
      return order;
    }
  }
  if (lengthA == lengthB) {
    // Only the last span holds the end: one of two equally long spans that
    // agree in their symbols can hold it, and it is the smaller.
    const bool endsA = endA > n;
    const bool endsB = endB > n;
    return endsA == endsB ? 0 : (endsA ? -1 : 1);
  }
  // The shorter span is a prefix of the other, or ends where the other has
  // a symbol: either way it is the smaller.
  return lengthA < lengthB ? -1 : 1;
}

struct SpanOrder {
  const unsigned char *copy;
  const TurningBits *bits;
  int depth;

  int operator()(int a, int b) const {
    return compare_spans(copy, *bits, a, b, depth);
  }
};

// The pivot of sort_by_span: the middle entry.
template <typename Order>
int span_pivot(const Order &order, const int *entries, int count) {
#ifdef MORVEL_SORT_PROBE
  if (probeWorstPivot != 0) {
    int least = entries[0];
    for (int k = 1; k < count; ++k) {
      least = order(entries[k], least) < 0 ? entries[k] : least;
    }
    return least;
  }
#endif
  static_cast<void>(order);
  return entries[count >> 1];
}

// Sorts count turning positions by order(a, b), the sign of a's span
// against b's: three-way quicksort, recursing into the smaller part, for at
// most `budget` levels of splits, then heap sort; insertion below eight.
template <typename Order>
void sort_by_span(const Order &order, int *entries, int count, int budget) {
  while (count > 8) {
    if (budget == 0) {
      heap_sort(entries, count,
                [&order](int a, int b) { return order(a, b) < 0; });
      return;
    }
    --budget;
    const int pivot = span_pivot(order, entries, count);
    const PivotParts parts = split_around<0>(
        entries, count, [&](int e) { return order(e, pivot); }, [](int) {});
    const int less = static_cast<int>(parts.less);
    const int above = static_cast<int>(parts.greater);
    int *const aboveFirst = entries + count - above;
    if (less < above) {
      sort_by_span(order, entries, less, budget);
      entries = aboveFirst;
      count = above;
    } else {
      sort_by_span(order, aboveFirst, above, budget);
      count = less;
    }
  }
  for (int i = 1; i < count; ++i) {
    const int e = entries[i];
    int j = i;
    for (; j > 0 && order(entries[j - 1], e) > 0; --j) {
      probe_compared(1);
      entries[j] = entries[j - 1];
    }
    probe_compared(1);
    entries[j] = e;
  }
}

// Whether every turning suffix in its slot is a group of its own already.
bool turning_all_apart(const int *order, const int *pairs) {
  unsigned all = kGroupEnd;
  walk_turning_slots<false>(pairs, [&](int start, int end) {
    for (int slot = start; slot < end; ++slot) {
      all &= static_cast<unsigned>(order[slot]);
    }
  });
  return all != 0;
}

// Gathers the turning suffixes, sorted by their first symbols with their
// group ends marked, from their slots into order[1..m] in the same order;
// returns m. Slots never lie below the entries gathered so far.
int gather_turning(int *order, const int *pairs, int n,
                   const WatchedStep &step) {
  int m = 0;
  walk_turning_slots<false>(pairs, [&](int start, int end) {
    for (int slot = start; slot < end; ++slot) {
      order[++m] = order[slot];
      step_progress(step, m, n / 2 + 1);
    }
  });
  return m;
}

// The spans that the members of a group of turning suffixes, p among them,
// are known to agree in, given that they agree in their first `depth`
// symbols (p + depth <= n): at least 1, their names' span, and one for each
// turning suffix t after p but the last within those symbols. Each such t
// is followed by another that starts within them, so the run of the higher
// symbol from t + 1 on ends in a fall before it: the kinds of all suffixes
// up to t + 1 are shown, and the members have their turning suffixes at the
// same places up to there. The bits of the turning positions tell it, with
// no symbol read.

// Turns order[1..m] into the reduced string's groups: each entry becomes
// its turning suffix's index in the text order, names[index] the number of
// its group (the index of the group's last entry), and one-member groups
// finished (-1). Entry 0 is the reduced string's empty suffix; its name,
// names[m], is not written (see above). With depths not null, depths[g] of
// each group g of two or more members becomes the spans its members agree
// in, their symbols being spans, of which groups of the same spans are
// parts.
void name_reduced(const TurningBits &bits, int *order, int m, int *names,
                  int depth, int *depths, const WatchedStep &step) {
  constexpr int kNameAhead = 32;
  int groupFirst = 1;
  for (int k = 1; k <= m; ++k) {
    step_progress(step, k, 2 * static_cast<int64_t>(m));
    const unsigned entry = index_turning_entry(bits, order, k, m + 1);
    if ((entry & kGroupEnd) != 0) {
      if (depths != nullptr && k > groupFirst) {
        depths[k] =
            spans_agreed(bits, static_cast<int>(entry & ~kGroupEnd), depth);
      }
      groupFirst = k + 1;
    }
  }
  int first = 1;
  for (int k = 1; k <= m; ++k) {
    step_progress(step, m + static_cast<int64_t>(k),
                  2 * static_cast<int64_t>(m));
    if (k <= m - kNameAhead) {
      const unsigned ahead =
          static_cast<unsigned>(order[k + kNameAhead]) & ~kGroupEnd;
      __builtin_prefetch(names + ahead, 1);
    }
    const unsigned entry = static_cast<unsigned>(order[k]);
    if ((entry & kGroupEnd) == 0) {
      continue;
    }
    order[k] = static_cast<int>(entry & ~kGroupEnd);
    for (int e = first; e <= k; ++e) {
      names[order[e]] = k;
    }
    if (first == k) {
      order[k] = -1;
    }
    first = k + 1;
  }
  order[0] = -1;
}

} // namespace

static_assert(2 + kTurningWords * kWordSymbols <= 64,
              "spans_agreed takes the first sort's depth in one word of bits");

int spans_agreed(const TurningBits &bits, int p, int depth) {
  // The turning positions p + 1 .. p + depth - 1, as bits from p + 1 on.
  const int64_t w = (int64_t{p} + 1) >> 6;
  const int shift = (p + 1) & 63;
  uint64_t window = cell_bits(bits.cells[w]) >> shift;
  if (shift != 0 && w + 1 < bits.count) {
    window |= cell_bits(bits.cells[w + 1]) << (64 - shift);
  }
  window &= (uint64_t{1} << (depth - 1)) - 1;
  const int shown = count_bits(window) - 1;
  return shown > 1 ? shown : 1;
}

void order_groups_by_span(const unsigned char *copy, const TurningBits &bits,
                          int *order, int from, int to, int depth,
                          const WatchedStep &step) {
  const SpanOrder spans{copy, &bits, depth};
  int first = from;
  for (int k = from; k < to; ++k) {
    step_progress(step, k - from, to - from);
    if ((static_cast<unsigned>(order[k]) & kGroupEnd) == 0) {
      continue;
    }
    const int count = k + 1 - first;
    if (count > 1) {
      const int p =
          static_cast<int>(static_cast<unsigned>(order[k]) & ~kGroupEnd);
      if (!next_turning_shown(copy, p, depth)) {
        order[k] = p;
        {
          const ProbedGroup probed(count);
          sort_by_span(spans, order + first, count, split_budget(count));
        }
        for (int e = first; e < k; ++e) {
          if (spans(order[e], order[e + 1]) != 0) {
            mark_group_end(order + e);
          }
        }
        mark_group_end(order + k);
      }
    }
    first = k + 1;
  }
}

void count_turning(TurningCell *cells, int64_t first, int64_t end, int before,
                   const WatchedStep &step) {
  for (int64_t w = first; w < end; ++w) {
    step_progress(step, (w - first) * 64, (end - first) * 64);
    cells[w].before = before;
    before += count_bits(cell_bits(cells[w]));
  }
}

void place_turning_by_rank(const TurningBits &bits, int64_t first, int64_t end,
                           int m, const int *names, int *order,
                           const WatchedStep &step) {
  constexpr int kRankAhead = 32;
  const int from = first < end ? bits.cells[first].before : 0;
  const int stop = end < bits.count ? bits.cells[end].before : m;
  int j = from;
  for (int64_t w = first; w < end; ++w) {
    for (uint64_t word = cell_bits(bits.cells[w]); word != 0;
         word &= word - 1) {
      if (j < stop - kRankAhead) {
        __builtin_prefetch(order + names[j + kRankAhead], 1);
      }
      step_progress(step, j - from, stop - from);
      order[names[j++]] = static_cast<int>(w * 64 + __builtin_ctzll(word));
    }
  }
}

bool reserve_turning_cells(DeepLayout &layout, int *symbols, int n) {
  // A cell is three ints.
  const int64_t cellInts = turning_cells(n) * 3;
  int *const room = reinterpret_cast<int *>(layout.keys);
  const int64_t roomFrom = room - symbols;
  if (!place_key_room(layout, room,
                      static_cast<int64_t>(n) + 1 - roomFrom - cellInts)) {
    return false;
  }
  layout.cells = reinterpret_cast<TurningCell *>(symbols + n + 1 - cellInts);
  return true;
}

bool finish_turning_sort(const DeepLayout &layout, int n, int depth, int *order,
                         const int *pairs, SortWatch *watch) {
  auto step = [&](CompleteSortStep s) {
    return complete_sort_step(watch, n, s);
  };
  if (turning_all_apart(order, pairs)) {
    return true;
  }
  TurningBits bits{layout.cells, turning_cells(n), n};
  count_turning(bits.cells, 0, bits.count, 0, step(kMarkStep));
  const int m = gather_turning(order, pairs, n, step(kGatherStep));
  if (m == 0) {
    return true;
  }
  order_groups_by_span(layout.copy, bits, order, 1, m + 1, depth,
                       step(kSpanStep));
  // names[m], the empty suffix's, would be order[n + 1] at m = n / 2: it is
  // never written or read (see above).
  int *const names = order + m + 1;
  // The groups' depths, one for each entry of the reduced order, take the
  // key room where it holds them.
  int *const depths = layout.keyCapacity * kIntsPerKey >= int64_t{m} + 1
                          ? reinterpret_cast<int *>(layout.keys)
                          : nullptr;
  name_reduced(bits, order, m, names, depth, depths, step(kNameStep));
  Sorter s{.I = order,
           .V = names,
           .Vh = names + 1,
           .r = 0,
           .h = 1,
           .depthLimit = depth_limit(m),
           .depths = depths};
  const WatchedStep passes = step(kReducedStep);
  run_passes(s, m, watch, passes.from, passes.size);
  if (watch_stopped(watch)) {
    return false;
  }
  // names[j] is now the rank of turning suffix j among them, 1..m.
  place_turning_by_rank(bits, 0, bits.count, m, names, order, step(kPlaceStep));
  // Back into their slots, from the last: the k-th smallest lies at slot k
  // or later, so no entry is overwritten before it is moved.
  int k = m;
  walk_turning_slots<true>(pairs, [&](int start, int end) {
    for (int slot = end - 1; slot >= start; --slot) {
      order[slot] = order[k--];
      mark_group_end(order + slot);
    }
  });
  return true;
}

} // namespace morvel_sort

#ifdef MORVEL_SORT_PROBE
namespace {

struct HookedOrder {
  int (*compare)(int, int, void *);
  void *context;

  int operator()(int a, int b) const { return compare(a, b, context); }
};

} // namespace

// Sorts count items as the turning suffixes of a group are sorted by their
// spans, with compare(a, b, context) in place of the spans' order; the
// comparisons count as those of one group.
extern "C" void morvel_sort_probe_sort_by_order(
    int *items, int count, int (*compare)(int, int, void *), void *context) {
  const morvel_sort::ProbedGroup probed(count);
  morvel_sort::sort_by_span(HookedOrder{compare, context}, items, count,
                            morvel_sort::split_budget(count));
}
#endif
