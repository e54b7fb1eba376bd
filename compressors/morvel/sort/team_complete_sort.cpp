// team_complete_sort.cpp - the complete sort on a team: the scheme of the
// single-threaded sort (first_sort_deep.cpp, complete_sort.cpp) with each
// step shared out between barriers.
//
//  1. The byte copy, packed through the order array (as the team's deep
//     first sort does it), and the suffixes counted by kind over ranges of
//     whole turning cells, each counting thread with counters of its own in
//     the key room. A range's kinds depend on the suffix after it: each
//     thread first finds the kind of its range's first suffix where the
//     range shows it (it does unless the range is one run of a symbol), and
//     each takes the kind after its range from the ranges to its right.
//  2. The turning suffixes gathered in order[1..m] by their first two
//     symbols, each thread's in the bucket's part that its counts give it;
//     the buckets' ends go after them (m <= n / 2, as no two turning
//     suffixes are neighbours), where the team's deep first sort reads them
//     and orders the turning suffixes by their first 30 symbols.
//  3. As on one thread: groups whose symbols do not show where the next
//     turning suffix starts ordered by their spans, each range of whole
//     groups by one thread; the reduced string named by slices, with each
//     group's depth (the spans its members agree in) in the key room; its
//     passes on the team, each group sorted by the numbers that far on;
//     its ranks put the turning suffixes in order.
//  4. The turning suffixes moved to their slots (through the key room, by
//     slices, when it holds them; else from the last on one thread), every
//     other slot marked empty, and the two induction scans
//     (team_induce.cpp).
//  5. The inverse, by slices.
//
// The watch: thread 0 reports the end of each step and reads the stop flag
// for the whole team, which learns the decision at the next barrier.
#include "sort_internal.h"

#include <climits>
#include <cstddef>
#include <cstdint>

namespace morvel_sort {

namespace {

#ifdef MORVEL_SORT_PROBE
// Strings too short for the buckets' ends after the turning suffixes keep
// them here while the probe keeps the counters outside the arrays.
int probeCompactEnds[kPairBuckets];
#endif

// A counting thread's counters: the pairs' as the one-thread sort counts
// them, then the descending suffixes' by their first symbol.
constexpr int kCounterInts = kPairBuckets + 256;

// Whether counter b counts turning suffixes: those starting with c < d are
// counted at (d, c).
inline bool turning_counter(int b) {
  return (b >> 8) > (b & 0xFF);
}

inline int slice_of(int64_t start, int64_t count, int slice, int slices) {
  return static_cast<int>(slice_start(start, count, slice, slices));
}

// Thread 0 reports the end of `step` and reads the stop flag; every thread
// learns the decision after the barrier.
bool step_done(Team &team, int self, CompleteSortStep step) {
  if (self == 0) {
    const WatchedStep s = complete_sort_step(team.watch, team.n, step);
    watch_finished(team.watch, s.from + s.size);
    team.complete.stopped = watch_stopped(team.watch);
  }
  team_wait(team);
  return team.complete.stopped;
}

// The layout of the complete sort, without writing the arrays; false when
// it does not fit.
bool complete_layout(int *symbols, int n, int limit, int base,
                     DeepLayout &layout, int **compactEnds) {
  if (limit - base > 256 || n < 2 || !deep_layout(symbols, n, layout)) {
    return false;
  }
  layout.words = kTurningWords;
  if (!reserve_turning_cells(layout, symbols, n)) {
    return false;
  }
  *compactEnds = nullptr; // after the turning suffixes, once m is known
#ifdef MORVEL_SORT_PROBE
  if (probeCountersOutside != 0) {
    *compactEnds = probeCompactEnds;
    return true;
  }
#endif
  return int64_t{n} - n / 2 > int64_t{kPairBuckets};
}

// ----- Step 1: the copy and the counts -----

// The counting range of thread t of `threads`: whole cells, and the
// positions in them below n - 1 (the suffix before the end is counted
// apart).
struct CountRange {
  int64_t firstCell;
  int64_t endCell;
  int from;
  int to;
};

CountRange count_range(int n, int t, int threads) {
  const int64_t cells = turning_cells(n);
  CountRange r{};
  r.firstCell = slice_start(0, cells, t, threads);
  r.endCell = slice_start(0, cells, t + 1, threads);
  const int64_t last = int64_t{n} - 1;
  r.from = static_cast<int>(r.firstCell * 64 < last ? r.firstCell * 64 : last);
  r.to = static_cast<int>(r.endCell * 64 < last ? r.endCell * 64 : last);
  return r;
}

// The kind of suffix `from` as symbols from..to show it: 1 descending, 0
// ascending, -1 that of suffix `to` (all equal up to it). to <= n - 1.
signed char kind_shown(const unsigned char *copy, int from, int to, int n) {
  for (int q = from; q < to; ++q) {
    if (copy[q] != copy[q + 1]) {
      return copy[q] > copy[q + 1] ? 1 : 0;
    }
  }
  return to >= n - 1 ? 1 : -1;
}

int *counters_of(const CompleteTeam &ct, int t) {
  return ct.counters + static_cast<ptrdiff_t>(t) * kCounterInts;
}

// Every counting thread counts its range with its own counters.
void count_together(Team &team, int self) {
  CompleteTeam &ct = team.complete;
  const unsigned char *const copy = ct.layout.copy;
  const int n = team.n;
  const bool counting = self < ct.countThreads;
  const CountRange r = count_range(n, self, ct.countThreads);
  if (counting) {
    ct.kindAtStart[self] = kind_shown(copy, r.from, r.to, n);
  }
  team_wait(team);
  if (counting) {
    bool down = true;
    if (r.to < n - 1) {
      int t = self + 1;
      while (ct.kindAtStart[t] < 0) {
        ++t;
      }
      down = ct.kindAtStart[t] == 1;
    }
    int *const own = counters_of(ct, self);
    for (int b = 0; b < kCounterInts; ++b) {
      own[b] = 0;
    }
    if (self == ct.countThreads - 1) {
      ++own[kPairBuckets + copy[n - 1]];
    }
    count_by_kind(copy, n, r.firstCell, r.endCell, down, own,
                  own + kPairBuckets, ct.layout.cells, WatchedStep{});
  }
  team_wait(team);
  // The totals into the pairs' counters, and each thread's turning suffixes'
  // offset within their bucket into its own.
  const int first = slice_of(0, kPairBuckets, self, team.size);
  const int last = slice_of(0, kPairBuckets, self + 1, team.size);
  for (int b = first; b < last; ++b) {
    int sum = 0;
    for (int t = 0; t < ct.countThreads; ++t) {
      int *const c = counters_of(ct, t) + b;
      const int count = *c;
      if (turning_counter(b)) {
        *c = sum;
      }
      sum += count;
    }
    ct.layout.pairs[b] = sum;
  }
  const int firstSymbol = slice_of(0, 256, self, team.size);
  const int lastSymbol = slice_of(0, 256, self + 1, team.size);
  for (int c = firstSymbol; c < lastSymbol; ++c) {
    int sum = 0;
    for (int t = 0; t < ct.countThreads; ++t) {
      sum += counters_of(ct, t)[kPairBuckets + c];
    }
    ct.descending[c] = sum;
  }
  team_wait(team);
}

// Thread 0: where the turning suffixes' buckets start in order[1..m], into
// the compact ends (which hold the starts until the fill), and the kinds'
// slots from the totals, as the one-thread sort lays them out once the
// turning suffixes are placed: pairs (d, c) with c < d end the turning
// suffixes of c, d, the other pairs end their ascending suffixes.
void plan_slots(Team &team) {
  CompleteTeam &ct = team.complete;
  int *const pairs = ct.layout.pairs;
  int m = 0;
  for (int b = 0; b < kPairBuckets; ++b) {
    m += turning_counter(b) ? pairs[b] : 0;
  }
  ct.m = m;
  if (ct.compactEnds == nullptr) {
    ct.compactEnds = team.I + m + 1;
  }
  int next = 1;
  for (int b = 0; b < kPairBuckets; ++b) {
    ct.compactEnds[b] = next;
    const int c = b >> 8;
    const int d = b & 0xFF;
    if (c < d) {
      next += pairs[pair_index(d, c)];
    }
  }
  ct.descendingStart[256] = kind_slots(pairs, ct.descending, ct.descendingStart,
                                       ct.descendingEnd, true);
}

// Steps 1 and 2 up to the first sort: the counts, the slots and the turning
// suffixes gathered by bucket, with the compact ends set.
void count_and_gather(Team &team, int self) {
  CompleteTeam &ct = team.complete;
  const unsigned char *const copy = ct.layout.copy;
  const int n = team.n;
  if (ct.countThreads <= 1) {
    if (self == 0) {
      for (int b = 0; b < kPairBuckets; ++b) {
        ct.layout.pairs[b] = 0;
      }
      for (int &c : ct.descending) {
        c = 0;
      }
      ++ct.descending[copy[n - 1]];
      count_by_kind(copy, n, 0, turning_cells(n), true, ct.layout.pairs,
                    ct.descending, ct.layout.cells, WatchedStep{});
      plan_slots(team);
      fill_turning_cells<true>(copy, ct.layout.cells, 0, turning_cells(n),
                               ct.compactEnds, team.I, WatchedStep{});
    }
    team_wait(team);
    return;
  }
  count_together(team, self);
  if (self == 0) {
    plan_slots(team);
  }
  team_wait(team);
  if (self < ct.countThreads) {
    int *const own = counters_of(ct, self);
    for (int b = 0; b < kPairBuckets; ++b) {
      if (turning_counter(b)) {
        own[b] += ct.compactEnds[pair_index(b & 0xFF, b >> 8)];
      }
    }
    const CountRange r = count_range(n, self, ct.countThreads);
    fill_turning_cells<false>(copy, ct.layout.cells, r.firstCell, r.endCell,
                              own, team.I, WatchedStep{});
  }
  team_wait(team);
  if (self == 0) {
    // The starts become ends: each bucket ends where the next one starts.
    int *const ends = ct.compactEnds;
    for (int b = 0; b + 1 < kPairBuckets; ++b) {
      ends[b] = ends[b + 1];
    }
    ends[kPairBuckets - 1] = ct.m + 1;
  }
  team_wait(team);
}

// ----- Step 3: the reduced string -----

// Thread self's slice of the turning cells.
void cell_slice(const Team &team, int self, int64_t &first, int64_t &end) {
  const int64_t cells = turning_cells(team.n);
  first = slice_start(0, cells, self, team.size);
  end = slice_start(0, cells, self + 1, team.size);
}

// The turning positions before each cell, by slices.
void count_turning_team(Team &team, int self) {
  CompleteTeam &ct = team.complete;
  const TurningCell *const cells = ct.layout.cells;
  int64_t first = 0;
  int64_t end = 0;
  cell_slice(team, self, first, end);
  int total = 0;
  for (int64_t w = first; w < end; ++w) {
    total += count_bits(cell_bits(cells[w]));
  }
  ct.turningBefore[self] = total;
  team_wait(team);
  total = 0;
  for (int t = 0; t < self; ++t) {
    total += ct.turningBefore[t];
  }
  count_turning(ct.layout.cells, first, end, total, WatchedStep{});
}

// Whether every turning suffix is a group of its own after the first sort.
bool turning_all_apart(Team &team, int self) {
  CompleteTeam &ct = team.complete;
  const int from = slice_of(1, ct.m, self, team.size);
  const int to = slice_of(1, ct.m, self + 1, team.size);
  unsigned all = kGroupEnd;
  for (int k = from; k < to; ++k) {
    all &= static_cast<unsigned>(team.I[k]);
  }
  ct.allMarked[self] = all != 0;
  team_wait(team);
  bool apart = true;
  for (int t = 0; t < team.size; ++t) {
    apart = apart && ct.allMarked[t];
  }
  return apart;
}

inline bool marked(int entry) {
  return (static_cast<unsigned>(entry) & kGroupEnd) != 0;
}

// Ranges of whole groups of order[1..m], about equal: each slice's start
// moved to the next group start.
void group_ranges(Team &team, int self) {
  CompleteTeam &ct = team.complete;
  const int *const order = team.I;
  int k = slice_of(1, ct.m, self, team.size);
  if (k > 1) {
    while (k <= ct.m && !marked(order[k - 1])) {
      ++k;
    }
  }
  ct.groupStart[self] = k;
  if (self == 0) {
    ct.groupStart[team.size] = ct.m + 1;
  }
  team_wait(team);
}

// The reduced string's largest group, once every naming slice has noted
// its own; the team's passes sort the reduced string where it holds no more
// than a quarter of it (reduced_passes).
int largest_reduced_group(const Team &team) {
  int largest = 0;
  for (int t = 0; t < team.size; ++t) {
    largest = team.complete.largestGroup[t] > largest
                  ? team.complete.largestGroup[t]
                  : largest;
  }
  return largest;
}

bool reduced_on_team(const Team &team) {
  return largest_reduced_group(team) <= team.complete.m / 4;
}

// The reduced string's groups, as name_reduced makes them on one thread:
// each entry of order[1..m] its turning suffix's index in the text order,
// names[index] the index of its group's last entry, one-member groups
// finished. First the indexes, by slices, noting each slice's marks; then
// the names, each slice from its end, its last group's end found in the
// slices after it. With depths not null, depths[g] of each group g of two
// or more members becomes the spans its members agree in (a group that
// begins in the slice before may be one member alone, which is harmless).
// Where the team's passes follow, the first entry of each group of two or
// more members keeps the sign bit (kBlockStart): their first walk
// (first_units) then finds where each group ends from the order alone,
// without a scattered read of its number.
void name_reduced_team(Team &team, int self, int *names, int *depths) {
  CompleteTeam &ct = team.complete;
  int *const order = team.I;
  const TurningBits bits{ct.layout.cells, turning_cells(team.n), team.n};
  const int from = slice_of(1, ct.m, self, team.size);
  const int to = slice_of(1, ct.m, self + 1, team.size);
  constexpr int kNameAhead = 32;
  int firstMark = -1;
  int lastMark = -1;
  int largest = 0; // the largest group that starts and ends in the slice
  for (int k = from; k < to; ++k) {
    const unsigned entry = index_turning_entry(bits, order, k, to);
    if ((entry & kGroupEnd) != 0) {
      // lastMark is -1 before the slice's first mark.
      if (depths != nullptr && lastMark != k - 1) {
        depths[k] = spans_agreed(bits, static_cast<int>(entry & ~kGroupEnd),
                                 deep_depth(ct.layout));
      }
      if (firstMark < 0) {
        firstMark = k;
      } else if (k - lastMark > largest) {
        largest = k - lastMark;
      }
      lastMark = k;
    }
  }
  ct.firstMark[self] = firstMark;
  ct.lastMark[self] = lastMark;
  ct.lastMarked[self] = from < to && marked(order[to - 1]);
  team_wait(team);
  if (firstMark >= 0) {
    // The group that ends at the slice's first mark starts after the last
    // mark before the slice.
    int before = 0;
    for (int t = self - 1; t >= 0 && before == 0; --t) {
      before = ct.lastMark[t] > 0 ? ct.lastMark[t] : 0;
    }
    largest = firstMark - before > largest ? firstMark - before : largest;
  }
  ct.largestGroup[self] = largest;
  team_wait(team);
  const int startMark = reduced_on_team(team) ? kBlockStart : 0;
  if (from < to) {
    int groupEnd = -1; // the first marked entry from `to` on
    for (int t = self + 1; t < team.size && groupEnd < 0; ++t) {
      groupEnd = ct.firstMark[t];
    }
    bool markedBefore = true; // whether entry from - 1 ends a group
    for (int t = self - 1; t >= 0; --t) {
      if (slice_of(1, ct.m, t, team.size) <
          slice_of(1, ct.m, t + 1, team.size)) {
        markedBefore = ct.lastMarked[t];
        break;
      }
    }
    for (int k = to - 1; k >= from; --k) {
      if (k > from + kNameAhead) {
        const unsigned ahead =
            static_cast<unsigned>(order[k - kNameAhead]) & ~kGroupEnd;
        __builtin_prefetch(names + ahead, 1);
      }
      const unsigned entry = static_cast<unsigned>(order[k]);
      const int index = static_cast<int>(entry & ~kGroupEnd);
      if ((entry & kGroupEnd) != 0) {
        groupEnd = k;
      }
      names[index] = groupEnd;
      const bool first = k == from ? markedBefore : marked(order[k - 1]);
      if (!first) {
        order[k] = index;
      } else {
        order[k] = (entry & kGroupEnd) != 0 ? -1 : index | startMark;
      }
    }
  }
  if (self == 0) {
    order[0] = -1;
  }
  team_wait(team);
}

// The turning suffixes in rank order into order[1..m], from the ranks the
// reduced string's passes left in names, by slices of the cells.
void place_by_rank_team(Team &team, int self, const int *names) {
  const CompleteTeam &ct = team.complete;
  int64_t first = 0;
  int64_t end = 0;
  cell_slice(team, self, first, end);
  const TurningBits bits{ct.layout.cells, turning_cells(team.n), team.n};
  place_turning_by_rank(bits, first, end, ct.m, names, team.I, WatchedStep{});
  team_wait(team);
}

// ----- Step 4: the slots -----

// Thread 0: moves the turning suffixes, in order in order[1..m], to their
// slots from the last, and marks every other slot empty: the k-th lies at
// slot k or later, and the slots above a bucket's hold no entry still to be
// moved.
void move_alone(Team &team) {
  const CompleteTeam &ct = team.complete;
  int *const order = team.I;
  int k = ct.m;
  int top = team.n + 1;
  walk_turning_slots<true>(ct.layout.pairs, [&](int start, int end) {
    for (int slot = end; slot < top; ++slot) {
      order[slot] = kEmptySlot;
    }
    for (int slot = end - 1; slot >= start; --slot) {
      order[slot] =
          static_cast<int>(static_cast<unsigned>(order[k--]) & ~kGroupEnd);
    }
    top = start;
  });
  for (int slot = 1; slot < top; ++slot) {
    order[slot] = kEmptySlot;
  }
  order[0] = team.n;
}

// The same by slices through the key room, which holds m + 1 ints.
void move_together(Team &team, int self, int *room) {
  const CompleteTeam &ct = team.complete;
  int *const order = team.I;
  const int *const pairs = ct.layout.pairs;
  const int from = slice_of(1, ct.m, self, team.size);
  const int to = slice_of(1, ct.m, self + 1, team.size);
  for (int k = from; k < to; ++k) {
    room[k] = static_cast<int>(static_cast<unsigned>(order[k]) & ~kGroupEnd);
  }
  team_wait(team);
  const int64_t entries = int64_t{team.n} + 1;
  const int emptyFrom = slice_of(0, entries, self, team.size);
  const int emptyTo = slice_of(0, entries, self + 1, team.size);
  for (int j = emptyFrom; j < emptyTo; ++j) {
    order[j] = kEmptySlot;
  }
  team_wait(team);
  if (self == 0) {
    order[0] = team.n;
  }
  int k = 1; // the rank of the bucket's first turning suffix
  walk_turning_slots<false>(pairs, [&](int start, int end) {
    const int lo = k > from ? k : from;
    const int hi = k + (end - start) < to ? k + (end - start) : to;
    for (int r = lo; r < hi; ++r) {
      order[start + (r - k)] = room[r];
    }
    k += end - start;
  });
  team_wait(team);
}

// ----- Step 5 -----

void invert_team(Team &team, int self) {
  const int64_t entries = int64_t{team.n} + 1;
  invert_range(team.V, team.I, slice_of(0, entries, self, team.size),
               slice_of(0, entries, self + 1, team.size));
  team_wait(team);
}

// Thread 0: whether the sort fits, and its plan.
void plan_complete(Team &team) {
  CompleteTeam &ct = team.complete;
  ct.taken = complete_layout(team.V, team.n, team.limit, team.base, ct.layout,
                             &ct.compactEnds);
  ct.stopped = false;
  if (!ct.taken) {
    return;
  }
  ct.counters = reinterpret_cast<int *>(ct.layout.keys);
  const int64_t room = reinterpret_cast<int *>(ct.layout.cells) - ct.counters;
  const int64_t counting = room / kCounterInts;
  ct.countThreads =
      static_cast<int>(counting < team.size ? counting : team.size);
}

// The reduced string's passes over order[0..m] and names: on the team, or
// on thread 0 where one group holds more than a quarter of the string
// (periodic strings), which the team's passes split a piece at a time, a
// barrier for each, and sort no faster than one thread.
bool reduced_passes(Team &team, int self, int *names, int *depths) {
  int *const order = team.I;
  const int n = team.n;
  const int m = team.complete.m;
  const bool onTeam = reduced_on_team(team);
#ifdef MORVEL_SORT_PROBE
  if (self == 0) {
    const int path = onTeam ? kReducedDepthsTeam : kReducedDepthsAlone;
    __atomic_store_n(&probeReducedDepths, depths != nullptr ? path : 0,
                     __ATOMIC_RELAXED);
  }
#endif
  if (!onTeam) {
    if (self == 0) {
      Sorter s{.I = order,
               .V = names,
               .Vh = names + 1,
               .r = 0,
               .h = 1,
               .depthLimit = depth_limit(m),
               .depths = depths};
      const WatchedStep passes =
          complete_sort_step(team.watch, n, kReducedStep);
      run_passes(s, m, team.watch, passes.from, passes.size);
      team.stopped = watch_stopped(team.watch);
    }
    team_wait(team);
    return !team.stopped;
  }
  team_wait(team);
  if (self == 0) {
    team.I = order;
    team.V = names;
    team.n = team.complete.m;
    team.h = 1;
    team.depths = depths;
  }
  team_wait(team);
  team_passes(team, self);
  team_wait(team);
  if (self == 0) {
    team.V = reinterpret_cast<int *>(team.complete.layout.copy);
    team.n = n;
    team.depths = nullptr;
  }
  team_wait(team);
  return !team.stopped;
}

} // namespace

bool complete_team_fits(int *symbols, int n, int limit, int base) {
  DeepLayout layout{};
  int *compact = nullptr;
  return complete_layout(symbols, n, limit, base, layout, &compact);
}

bool complete_sort_team(Team &team, int self) {
  CompleteTeam &ct = team.complete;
  if (self == 0) {
    plan_complete(team);
  }
  team_wait(team);
  if (!ct.taken) {
    return false;
  }
  pack_copy_team(team, self, ct.layout.copy);
  if (step_done(team, self, kPackStep)) {
    return true;
  }
  count_and_gather(team, self);
  if (step_done(team, self, kFillStep)) {
    return true;
  }
  if (self == 0) {
    DeepFirstSort &deep = team.deep;
    deep.layout = ct.layout;
    deep.layout.pairs = ct.compactEnds;
    deep.taken = true;
    const int64_t sorting =
        deep.layout.keyCapacity / (int64_t{2} * kInsertionSort);
    deep.sortThreads =
        static_cast<int>(sorting < team.size ? sorting : team.size);
  }
  team_wait(team);
  if (ct.m > 0) {
    sort_bucket_units(team, self);
  }
  if (step_done(team, self, kTurningStep)) {
    return true;
  }
  int *const order = team.I;
  const int m = ct.m;
  if (m > 0 && !turning_all_apart(team, self)) {
    count_turning_team(team, self);
    group_ranges(team, self);
    const TurningBits bits{ct.layout.cells, turning_cells(team.n), team.n};
    order_groups_by_span(ct.layout.copy, bits, order, ct.groupStart[self],
                         ct.groupStart[self + 1], deep_depth(ct.layout),
                         WatchedStep{nullptr, 0, 0});
    if (step_done(team, self, kSpanStep)) {
      return true;
    }
    int *const names = order + m + 1;
    // The groups' depths take the key room where it holds them.
    int *const depths = ct.layout.keyCapacity * kIntsPerKey >= int64_t{m} + 1
                            ? reinterpret_cast<int *>(ct.layout.keys)
                            : nullptr;
    name_reduced_team(team, self, names, depths);
    if (!reduced_passes(team, self, names, depths) ||
        step_done(team, self, kReducedStep)) {
      team.stopped = true;
      return true;
    }
    place_by_rank_team(team, self, names);
  }
  const int64_t room =
      int64_t{team.n} + 1 - (reinterpret_cast<int *>(ct.layout.keys) - team.V);
  if (room > m) {
    move_together(team, self, reinterpret_cast<int *>(ct.layout.keys));
  } else {
    if (self == 0) {
      move_alone(team);
    }
    team_wait(team);
  }
  if (step_done(team, self, kPlaceStep)) {
    return true;
  }
  induce_ascending_team(team, self);
  if (step_done(team, self, kAscendingStep)) {
    return true;
  }
  induce_descending_team(team, self);
  if (step_done(team, self, kDescendingStep)) {
    return true;
  }
  invert_team(team, self);
  step_done(team, self, kInverseStep);
  return true;
}

} // namespace morvel_sort
