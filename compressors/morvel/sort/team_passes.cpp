// team_passes.cpp - the sort on a team of threads
// (tanvik_suffix_sort_threads).
//
// Where it fits, the team runs the single-threaded sort's complete scheme
// (team_complete_sort.cpp), whose reduced string it sorts with the passes
// here. Elsewhere the call runs the same first sort, then passes in which
// every unsorted group is ordered by the group numbers h positions on, and
// the same final inversion, on a team of POSIX threads that it starts and
// joins (team.cpp). The deep first sort is shared out by ranges
// (team_first_sort.cpp); the other first sorts, for wider alphabets, run
// on one thread.
//
// The single-threaded pass renames the parts of a group while it goes on
// reading group numbers of other suffixes; that is only sound while every
// reader runs behind the renaming, so a shared pass is split in two phases
// with a barrier between them:
//
//  - Phase 1 orders the unsorted groups by their keys V[I[e] + h], or,
//    for the complete sort's reduced string, by the keys as far on as each
//    group's members are known to agree (BlockDepths). Nobody writes V in
//    this phase; a thread writes only order entries of the
//    ranges it took. Where a block of equal keys ends up (it is final: no
//    sort reads it again), the sign bit of its first entry is set
//    (kBlockStart), except at the first entry of its group. Unsorted
//    entries all hold positions, so the bit is free; the keys that the sorts
//    read are all in entries not yet marked, and everything that reads an
//    entry after phase 1 masks the bit.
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
// the pieces of a large group, which the whole team divides first
// (team_divide.cpp).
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
#include "morvel.h"
#include "sort_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace morvel_sort {

#ifdef MORVEL_SORT_PROBE
int probeLeastLarge = -1;
int probeThreadedPath = 0;
int probeReducedDepths = 0;
#endif

namespace {

// Records the path of a threaded sort for the probe.
inline void took_path(int path) {
#ifdef MORVEL_SORT_PROBE
  __atomic_store_n(&probeThreadedPath, path, __ATOMIC_RELAXED);
#else
  (void)path;
#endif
}

// ----- Phase 1 -----

inline void mark_block(int *first, const int *noMark) {
  if (first != noMark) {
    *first |= kBlockStart;
  }
}

// Orders fewer than 7 entries by repeated selection, marking each block.
void select_marked(const int *Vh, int *first, int count, const int *noMark,
                   const BlockDepths &depths) {
  int *a = first;
  int *const last = first + count - 1;
  while (a < last) {
    int *const b = select_least(Vh, a, last);
    depths.note(a, b - 1, Vh[*a]);
    mark_block(a, noMark);
    a = b;
  }
  if (a == last) {
    mark_block(a, noMark);
  }
}

// A range of sort_marked whose budget of splits is spent: heap sorted, then
// the first entry of each block of equal keys marked once its key is read.
void heap_sort_marked(const int *Vh, int *first, int count, const int *noMark,
                      const BlockDepths &depths) {
  heap_sort(first, count, [Vh](int a, int b) { return Vh[a] < Vh[b]; });
  int previous = Vh[first[0]];
  int blockFirst = 0;
  mark_block(first, noMark);
  for (int k = 1; k < count; ++k) {
    const int next = Vh[first[k]];
    if (next != previous) {
      depths.note(first + blockFirst, first + k - 1, previous);
      mark_block(first + k, noMark);
      blockFirst = k;
    }
    previous = next;
  }
  depths.note(first + blockFirst, first + count - 1, previous);
  probe_compared(count);
}

// Ternary split quicksort of count entries by their keys Vh[entry], which
// marks the first entry of every final block but noMark. Nothing is named,
// so the parts may be sorted in any order: the smaller one is recursed
// into, the larger looped on. Every split spends one of the budget's
// levels; a range left when it is spent is heap sorted.
void sort_marked(const int *Vh, int *first, int count, const int *noMark,
                 const BlockDepths &depths, int budget) {
  for (;;) {
    if (count < 7) {
      if (count > 0) {
        select_marked(Vh, first, count, noMark, depths);
      }
      return;
    }
    if (budget == 0) {
      heap_sort_marked(Vh, first, count, noMark, depths);
      return;
    }
    --budget;
    const int v = choose_pivot(Vh, first, count);
    const PivotParts parts =
        count >= kPrefetchRange
            ? partition_by_pivot<true>(Vh, first, count, v)
            : partition_by_pivot<false>(Vh, first, count, v);
    const int less = static_cast<int>(parts.less);
    const int greater = static_cast<int>(parts.greater);
    int *const equalFirst = first + less;
    int *const greaterFirst = first + count - greater;
    depths.note(equalFirst, greaterFirst - 1, v);
    mark_block(equalFirst, noMark);
    if (less < greater) {
      sort_marked(Vh, first, less, noMark, depths, budget);
      first = greaterFirst;
      count = greater;
    } else {
      sort_marked(Vh, greaterFirst, greater, noMark, depths, budget);
      count = less;
    }
  }
}

// Phase 1 of a chunk: sorts each of its unsorted groups.
void sort_chunk(const Team &team, const Unit &u) {
  int *const I = team.I;
  const int *const V = team.V;
  const int *Vh = V + team.h;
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
      // The group number, which tells where the group ends, and the key.
      __builtin_prefetch(V + suffix);
      __builtin_prefetch(Vh + suffix);
      ahead += e < 0 ? -e : 1;
    }
    const BlockDepths depths{team.depths, I, team_offset(team, end - 1), p,
                             end - 1};
    if (team.depths != nullptr) {
      Vh = V + depths.offset;
    }
    {
      const ProbedGroup probed(end - p);
      sort_marked(Vh, I + p, end - p, I + p, depths, split_budget(end - p));
    }
    p = end;
  }
}

// ----- Phase 2 -----

// Whether an entry of the first walk is the marked first entry of a group
// (name_reduced_team), not a run: the reduced string has fewer than 2^30
// entries, so a marked position lies below every run length.
inline bool marked_start(const Team &team, int entry) {
  return int64_t{entry} < -int64_t{team.n} - 1;
}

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
  // unchanged, so their run lengths hold. From 2^30 symbols on, a block
  // start (kBlockStart | position) can look like a run length: the jump is
  // then taken in 64 bits and ends at the unit's end, which only stops the
  // fetching early.
  void prefetchTo(int e) {
    const int *const I = team.I;
    while (ahead < unit.end && ahead - e < kPrefetchAhead) {
      const int x = I[ahead];
      if (x >= -team.n - 1 && x < 0) {
        const int64_t next = static_cast<int64_t>(ahead) - x;
        ahead = next < unit.end ? static_cast<int>(next) : unit.end;
      } else {
        __builtin_prefetch(team.V + (x & kPositionBits), 1);
        ++ahead;
      }
    }
  }

  // Entry p is finished: it opens a run unless one is open.
  void addFinished(int p) {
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
void name_parts(Naming &naming, int first, int stop, int groupStart,
                int groupEnd) {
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
    const int suffix = I[a] & kPositionBits;
    if (a == last) {
      V[suffix] = a;
      I[a] = -1;
      naming.addFinished(a);
    } else {
      I[a] = suffix;
      if (last == groupEnd) {
        group_depth_moved(naming.team, groupStart, groupEnd);
      } else {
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
    name_parts(naming, u.start, u.end, u.groupStart, u.groupEnd);
  } else if (u.kind == kEqual) {
    if (u.start == u.partStart) {
      I[u.start] &= kPositionBits;
      naming.unsortedPart(u.partStart, u.partEnd - u.partStart + 1);
      if (u.partEnd == u.groupEnd) {
        group_depth_moved(team, u.groupStart, u.groupEnd);
      }
    }
    if (u.partEnd != u.groupEnd) {
      for (int e = u.start; e < u.end; ++e) {
        if (e < u.end - kPrefetchAhead) {
          __builtin_prefetch(V + I[e + kPrefetchAhead], 1);
        }
        V[I[e]] = u.partEnd;
      }
    }
  } else {
    int p = u.start;
    while (p < u.end) {
      const int v = I[p];
      if (v < 0 && !rename && marked_start(team, v)) {
        // The group's other members follow it up to the next finished or
        // marked entry.
        I[p] = v & kPositionBits;
        int end = p + 1;
        while (end < u.end && I[end] >= 0) {
          ++end;
        }
        naming.unsortedPart(p, end - p);
        p = end;
        continue;
      }
      if (v < 0) {
        naming.addFinished(p);
        p -= v;
        continue;
      }
      const int last = V[v];
      if (rename) {
        name_parts(naming, p, last + 1, p, last);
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
  team.units[team.unitCount++] =
      Unit{.start = start,
           .end = end,
           .kind = kind,
           .groupStart = groupStart,
           .groupEnd = groupEnd,
           .budget = kind == kPiece ? split_budget(end - start) : 0};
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
  team.sortTicket = 0;
  team.nameTicket = 0;
}

// Thresholds of the pass that begins with `unsorted` unsorted entries.
void set_thresholds(Team &team, int64_t unsorted) {
  team.unsorted = unsorted;
  team.largeSize = large_size(unsorted, team.size);
  const int64_t step = unsorted / (kMaxCheckpoints / 2) + 1;
  team.checkpointStep = static_cast<int>(step);
}

// ----- The team -----

// A walk may start at entry q of the first sort's result if q is finished
// or the first of its group; otherwise at the entry after its group.
int walk_start(const Team &team, int q) {
  const int *const I = team.I;
  const int *const V = team.V;
  if (q > team.n || I[q] < 0 || q == 0) {
    return q;
  }
  const int before = I[q - 1];
  if ((before < 0 && !marked_start(team, before)) ||
      V[before & kPositionBits] != V[I[q]]) {
    return q;
  }
  return V[I[q]] + 1;
}

// The first sort, on the team where it is the deep one; leaves team.h at
// the depth it reached.
void first_sort_team(Team &team, int self) {
  if (deep_first_sort_team(team, self)) {
    if (self == 0) {
      team.h = deep_depth(team.deep.layout);
    }
  } else if (self == 0) {
    Sorter s{.I = team.I,
             .V = team.V,
             .Vh = team.V,
             .r = 0,
             .h = 0,
             .depthLimit = depth_limit(team.n)};
    team.h = first_sort(s, team.V, team.I, team.n, team.limit, team.base,
                        nullptr, nullptr);
  }
  team_wait(team);
}

// The first units: one per thread, from even starts moved to the next group
// or run start; their runs are merged and their groups counted, which leaves
// the checkpoints and large groups of the first pass. After the reduced
// string's naming, whose groups start at marked entries (name_reduced_team),
// the walk finds each group's end in the order, as the entry before the
// next negative one.
void first_units(Team &team, int self) {
  const int64_t entries = static_cast<int64_t>(team.n) + 1;
  team.units[self].start = walk_start(
      team, static_cast<int>(slice_start(0, entries, self, team.size)));
  team_wait(team);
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
  team_wait(team);
  name_unit(team, team.units[self], false);
  team_wait(team);
}

// Phase 1 of a pass: pieces first, as they are the larger tasks, then
// chunks; every unit's ticket comes up twice.
void sort_units(Team &team) {
  for (;;) {
    const int k = take_ticket(&team.sortTicket);
    if (k >= 2 * team.unitCount) {
      break;
    }
    const Unit &u = team.units[k % team.unitCount];
    if (k < team.unitCount && u.kind == kPiece) {
      // The levels a division left, and no more than the piece's own.
      const int count = u.end - u.start;
      const int most = split_budget(count);
      const BlockDepths depths{team.depths, team.I,
                               team_offset(team, u.groupEnd), u.groupStart,
                               u.groupEnd};
      const ProbedGroup probed(count);
      sort_marked(team.V + depths.offset, team.I + u.start, count,
                  team.I + u.groupStart, depths,
                  u.budget < most ? u.budget : most);
    } else if (k >= team.unitCount && u.kind == kChunk) {
      sort_chunk(team, u);
    }
  }
}

// Phase 2 of a pass.
void name_units(Team &team) {
  for (;;) {
    const int k = take_ticket(&team.nameTicket);
    if (k >= team.unitCount) {
      break;
    }
    name_unit(team, team.units[k], true);
  }
}

// The passes, until no unsorted entry is left.
void run_passes_team(Team &team, int self) {
  for (;;) {
    if (self == 0) {
      const int64_t unsorted = join_runs(team);
      watch_finished(team.watch, int64_t{team.n} + 1 - unsorted);
      // Decided here for the whole team: a member that read the flag
      // itself could see it later than the others.
      team.stopped = unsorted != 0 && watch_stopped(team.watch);
      team.done = unsorted == 0 || team.stopped;
      if (!team.done) {
        build_units(team);
        set_thresholds(team, unsorted);
        team.dividing = false;
        for (int k = 0; k < team.unitCount && !team.dividing; ++k) {
          const Unit &u = team.units[k];
          team.dividing = u.kind == kPiece &&
                          u.end - u.start > team.largeSize && u.budget > 0;
        }
      }
    }
    team_wait(team);
    if (team.done) {
      return;
    }
    if (team.dividing) {
      divide_large_groups(team, self);
    }
    sort_units(team);
    team_wait(team);
    name_units(team);
    team_wait(team);
    if (self == 0) {
      team.h = team.h > team.n - team.h ? team.n : 2 * team.h;
    }
  }
}

} // namespace

void team_passes(Team &team, int self) {
  first_units(team, self);
  run_passes_team(team, self);
}

namespace {

// Every member's share of the sort.
void sort_on_team(void *context, int self, int size) {
  Team &team = *static_cast<Team *>(context);
  if (size == 1) {
    // No thread could be started.
    took_path(kOneThreadPath);
    sort_watched(team.V, team.I, team.n, team.limit, team.base, team.watch);
    return;
  }
  if (self == 0) {
    team.size = size;
  }
  // Thread 0 writes the size before the first barrier; nobody reads it
  // before then.
  team_wait(team);
  if (complete_sort_team(team, self)) {
    if (self == 0) {
      took_path(kCompletePath);
    }
    return;
  }
  if (self == 0) {
    took_path(kPassesPath);
  }
  first_sort_team(team, self);
  first_units(team, self);
  run_passes_team(team, self);
  if (team.stopped) {
    // The group numbers are no permutation yet: inverting them would have
    // the members write the same entries.
    return;
  }
  const int64_t entries = static_cast<int64_t>(team.n) + 1;
  invert_range(team.I, team.V,
               static_cast<int>(slice_start(0, entries, self, team.size)),
               static_cast<int>(slice_start(0, entries, self + 1, team.size)));
}

// The team record and its crew, from the heap in one piece: together too
// large for a thread's stack.
struct TeamCall {
  Team team;
  Crew crew;
};

// The placing of a string that repeats one block on a team: the three
// steps of place_repeats, a barrier between them; the last, nearly all of
// the work, in chunks taken first come, first served, so that a thread the
// system runs late leaves its share to the others.
struct RepeatsOnTeam {
  Repeats repeats;
  Barrier *barrier;
  int nextChunk;
  int64_t chainSums[kMaxTeam];
};

constexpr int64_t kRepeatsChunk = 1 << 16;

void place_repeats_on_team(void *context, int self, int size) {
  RepeatsOnTeam &r = *static_cast<RepeatsOnTeam *>(context);
  if (size > 1) {
    count_repeats(r.repeats, self, size, r.chainSums);
    barrier_wait(*r.barrier);
  }
  place_repeats_tail(r.repeats, self, size, r.chainSums);
  if (size > 1) {
    barrier_wait(*r.barrier);
  }
  const int64_t work = repeats_rest_size(r.repeats);
  for (int64_t from = take_ticket(&r.nextChunk) * kRepeatsChunk; from < work;
       from = take_ticket(&r.nextChunk) * kRepeatsChunk) {
    place_repeats_rest(r.repeats, from, std::min(work, from + kRepeatsChunk));
  }
}

#ifdef MORVEL_SORT_PROBE
int probeLeastRepeatsOnTeam = -1;
#endif

// Below this the team's start costs more than it saves. With the team
// from 2^19 on, at 1 MiB eight threads took 1.16 to 1.45 times one
// thread's time on one byte and on blocks of 17 and 1024 bytes repeated,
// whose placing is bound by the memory; on two and three bytes they took
// 0.5 to 0.7 times on a quiet machine, but with eight busy loops beside
// them 3.5 to 18 times on all five, where a thread that starts late holds
// up the team at its barriers.
constexpr int kLeastRepeatsOnTeam = 1 << 22;

int least_repeats_on_team() {
#ifdef MORVEL_SORT_PROBE
  if (probeLeastRepeatsOnTeam >= 0) {
    return probeLeastRepeatsOnTeam;
  }
#endif
  return kLeastRepeatsOnTeam;
}

// The last two blocks of a repeating string are sorted on the team from
// this length.
int least_tail_on_team() {
#ifdef MORVEL_SORT_PROBE
  if (probeLeastRepeatsOnTeam >= 0) {
    return 0;
  }
#endif
  return 1 << 20;
}

// A candidate period's check on a team: chunks in order, taken first come,
// first served, and no new one once a disagreement is known before it. So
// the team compares the symbols up to the first disagreement and at most a
// chunk more per thread.
struct Agreement {
  const int *symbols;
  int64_t p;
  int64_t from;
  int64_t to;
  int nextChunk;
  int64_t first; // the lowest disagreement found, `to` while none
};

constexpr int64_t kAgreementChunk = 1 << 14;

void find_disagreement_on_team(void *context, int /*self*/, int /*size*/) {
  Agreement &a = *static_cast<Agreement *>(context);
  for (;;) {
    const int64_t t = a.from + take_ticket(&a.nextChunk) * kAgreementChunk;
    if (t >= a.to || __atomic_load_n(&a.first, __ATOMIC_RELAXED) <= t) {
      return;
    }
    const int64_t last = std::min(a.to, t + kAgreementChunk);
    const int64_t found = first_disagreement(a.symbols, a.p, t, last);
    if (found < last) {
      int64_t known = __atomic_load_n(&a.first, __ATOMIC_RELAXED);
      while (found < known &&
             !__atomic_compare_exchange_n(&a.first, &known, found, true,
                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      }
      return;
    }
  }
}

int64_t find_disagreement_team(const LongRunCheck &check, const int *symbols,
                               int64_t p, int64_t from, int64_t to) {
  Agreement a{symbols, p, from, to, 0, to};
  auto *crew = static_cast<Crew *>(malloc(sizeof(Crew)));
  if (crew == nullptr) {
    return first_disagreement(symbols, p, from, to);
  }
  run_crew(*crew, check.threads, find_disagreement_on_team, &a);
  free(crew);
  return a.first;
}

// The period of a string on a team (repeating_block): a candidate's check
// goes on on the team once this many symbols agree, so at most 32 checks
// do (a check's symbols count against the search's n / 2).
int repeating_block_team(const int *symbols, int n, int threads) {
  if (n < least_repeats_on_team()) {
    return repeating_block(symbols, n);
  }
  int64_t least = std::max(int64_t{1} << 20, int64_t{n} / 64);
#ifdef MORVEL_SORT_PROBE
  if (probeLeastRepeatsOnTeam >= 0) {
    least = std::max(64, n / 8);
  }
#endif
  const LongRunCheck check{find_disagreement_team, least, threads};
  return repeating_block(symbols, n, &check);
}

// A string that repeats one block of p symbols (repeating_block): the last
// two blocks sorted by the team where they are long enough, then both
// arrays written once (place_repeats), by the team on long strings. One
// thread's sort of all of it costs less than the team's sort of every suffix (a
// quarter of the time on 16 MiB of one 64 KiB block repeated, at eight
// threads).
void sort_repeating_team(int *symbols, int *order, int n, int limit, int base,
                         int p, int threads, SortWatch *watch) {
  const int start = n - 2 * p;
  // The last two blocks repeat one of half their length, where the older
  // team path's doubling passes go deep: on the 131,072 symbols of rep-16M's
  // it took three times one thread's time. The team's complete sort does
  // not, but below a MiB it gains little over one thread, and on a loaded
  // machine it lost (16 MiB of a block of 2^17 two-valued bytes repeated).
  if (2 * p >= least_tail_on_team() &&
      complete_team_fits(symbols + start, 2 * p, limit, base)) {
    sort_threads_watched(symbols + start, order + start, 2 * p, limit, base,
                         threads, watch);
  } else {
    took_path(kOneThreadPath);
    sort_watched(symbols + start, order + start, 2 * p, limit, base, watch,
                 false);
  }
  if (watch_stopped(watch)) {
    return;
  }
  auto *crew = n >= least_repeats_on_team()
                   ? static_cast<Crew *>(malloc(sizeof(Crew)))
                   : nullptr;
  if (crew == nullptr) {
    place_repeats(symbols, order, n, p);
  } else {
    RepeatsOnTeam r{{symbols, order, n, p}, &crew->barrier, 0, {}};
    run_crew(*crew, threads, place_repeats_on_team, &r);
    free(crew);
  }
  watch_step(watch, 0, n, 1.0);
}

} // namespace

#ifdef MORVEL_SORT_PROBE
void probe_name_unit(Team &team, Unit &unit, bool rename) {
  name_unit(team, unit, rename);
}
#endif

void sort_threads_watched(int *symbols, int *order, int n, int limit, int base,
                          int threads, SortWatch *watch) {
  threads = team_size(threads, n);
#ifdef MORVEL_SORT_PROBE
  __atomic_store_n(&probeReducedDepths, 0, __ATOMIC_RELAXED);
#endif
  // For bytes one thread's complete sort from the turning suffixes beats a
  // team of two that sorts every suffix (at 16 MiB of prose, source and
  // binaries a team of two took 1.15-1.25 times as long, three 0.8 times);
  // the team's complete sort, where it fits, beats both.
  if (threads <= 1 || (threads == 2 && limit - base <= 256 &&
                       !complete_team_fits(symbols, n, limit, base))) {
    took_path(kOneThreadPath);
    sort_watched(symbols, order, n, limit, base, watch);
    return;
  }
  const int block = repeating_block_team(symbols, n, threads);
  if (block != 0) {
    // The path of the last two blocks' sort is the one the probe keeps.
    sort_repeating_team(symbols, order, n, limit, base, block, threads, watch);
    return;
  }
  auto *call = static_cast<TeamCall *>(malloc(sizeof(TeamCall)));
  if (call == nullptr) {
    took_path(kOneThreadPath);
    sort_watched(symbols, order, n, limit, base, watch);
    return;
  }
  Team &team = call->team;
  team.I = order;
  team.V = symbols;
  team.n = n;
  team.limit = limit;
  team.base = base;
  team.barrier = &call->crew.barrier;
  team.watch = watch;
  team.stopped = false;
  team.depths = nullptr;
  run_crew(call->crew, threads, sort_on_team, &team);
  free(call);
}

} // namespace morvel_sort

extern "C" void tanvik_suffix_sort_threads(int *symbols, int *order, int n,
                                           int limit, int base, int threads) {
  morvel_sort::sort_threads_watched(symbols, order, n, limit, base, threads,
                                    nullptr);
}

#ifdef MORVEL_SORT_PROBE
extern "C" void morvel_sort_probe_set_least_large(int size) {
  morvel_sort::probeLeastLarge = size;
}

// The path of the last threaded sort: 1 one thread, 2 the first sort and
// the passes on the team, 3 the complete sort on the team; 0 before any.
extern "C" int morvel_sort_probe_threaded_path(void) {
  return __atomic_load_n(&morvel_sort::probeThreadedPath, __ATOMIC_RELAXED);
}

// The length from which a team places a string that repeats one block
// (and from which its check of a period and its sort of the last two blocks
// take their least lengths); below 0 the library's.
extern "C" void morvel_sort_probe_set_least_repeats_on_team(int n) {
  morvel_sort::probeLeastRepeatsOnTeam = n;
}

// How the last threaded sort's reduced string was sorted: 2 by the team's
// passes with the groups' known depths, 1 with them on one thread of the
// team, 0 with the plain doubling, or no reduced string sorted.
extern "C" int morvel_sort_probe_reduced_depths(void) {
  return __atomic_load_n(&morvel_sort::probeReducedDepths, __ATOMIC_RELAXED);
}
#endif
