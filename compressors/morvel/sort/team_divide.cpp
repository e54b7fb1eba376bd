// team_divide.cpp - a group larger than a thread's share (an
// all-equal string is one group of n entries) would leave the team waiting
// on one thread, so before phase 1 the whole team splits it: a pivot, then
// each thread splits a slice of the group three ways, reading each key once,
// and the misplaced entries are exchanged in parallel without reading keys
// again, first the smaller keys to the front, then the greater ones to the
// back. The block of keys equal to the pivot is final; the other two are
// split again while large, and then sorted by one thread each. Its pieces
// are named in phase 2 as units of their own, and so are slices of a large
// equal block. The deep first sort divides its large buckets with the same
// exchanges (team_first_sort.cpp).
#include "sort_internal.h"

#include <cstddef>
#include <cstdint>

namespace morvel_sort {

namespace {

// ----- Putting three classes in place -----

// Classes of the entries of a range split around a pivot.
constexpr int kSmaller = 0;
constexpr int kEqualKey = 1;
constexpr int kGreater = 2;

// A stretch of entries of one class.
struct ClassRun {
  int64_t start; // entries start..end-1
  int64_t end;
  int cls;
};

// Three runs a slice; an exchange cuts each run at the boundary and fills
// its misplaced part with stretches of the other side, at most one for each
// run there: three times as many runs, and one more.
constexpr int kMaxClassRuns = 9 * kMaxTeam + 1;

// The entries of a range as runs in order, adjacent runs of one class
// joined.
struct ClassRuns {
  ClassRun runs[kMaxClassRuns];
  int count = 0;

  void add(int64_t start, int64_t end, int cls) {
    if (start >= end) {
      return;
    }
    ClassRun *const last = count > 0 ? runs + count - 1 : nullptr;
    if (last != nullptr && last->cls == cls && last->end == start) {
      last->end = end;
      return;
    }
    runs[count++] = ClassRun{start, end, cls};
  }
};

// The runs of a range whose slices hold their smaller keys, then their
// equal ones, then their greater ones (team.sliceParts).
void slice_runs(const Team &team, int start, int count, ClassRuns &list) {
  for (int t = 0; t < team.size; ++t) {
    const int64_t from = slice_start(start, count, t, team.size);
    const int64_t to = slice_start(start, count, t + 1, team.size);
    const PivotParts &parts = team.sliceParts[t];
    list.add(from, from + parts.less, kSmaller);
    list.add(from + parts.less, to - parts.greater, kEqualKey);
    list.add(to - parts.greater, to, kGreater);
  }
}

// An exchange at a boundary puts the entries of classes below `split`
// before it and the others from it on. On one side of the boundary, this
// walks the entries that belong to the other side, in order.
struct MisplacedWalk {
  const ClassRuns &list;
  int64_t boundary;
  int split;
  bool before; // the side before the boundary
  int run = -1;
  int64_t at = 0; // the current stretch: entries at..end-1 of run
  int64_t end = 0;

  MisplacedWalk(const ClassRuns &l, int64_t b, int s, bool side)
      : list(l), boundary(b), split(s), before(side) {}

  // Moves to the next run with misplaced entries on this side; there must
  // be one.
  void advance() {
    for (;;) {
      const ClassRun &r = list.runs[++run];
      const bool belongsBefore = r.cls < split;
      if (before && !belongsBefore) {
        at = r.start;
        end = r.end < boundary ? r.end : boundary;
      } else if (!before && belongsBefore) {
        at = r.start > boundary ? r.start : boundary;
        end = r.end;
      } else {
        continue;
      }
      if (at < end) {
        return;
      }
    }
  }

  // To the k-th misplaced entry; there must be more than k.
  void seek(int64_t k) {
    run = -1;
    advance();
    while (k >= end - at) {
      k -= end - at;
      advance();
    }
    at += k;
  }

  // Up to `most` misplaced entries from the current one, all of one run;
  // returns how many, the first at `from`, of class `cls`.
  int64_t take(int64_t most, int64_t &from, int &cls) {
    if (at >= end) {
      advance();
    }
    const int64_t taken = end - at < most ? end - at : most;
    from = at;
    cls = list.runs[run].cls;
    at += taken;
    return taken;
  }
};

int64_t count_misplaced_before(const ClassRuns &list, int64_t boundary,
                               int split) {
  int64_t misplaced = 0;
  for (int k = 0; k < list.count; ++k) {
    const ClassRun &r = list.runs[k];
    const int64_t end = r.end < boundary ? r.end : boundary;
    if (r.cls >= split && end > r.start) {
      misplaced += end - r.start;
    }
  }
  return misplaced;
}

// Exchanges the k-th misplaced entry before the boundary with the k-th
// misplaced one after it, for thread `self`'s share of the k.
void exchange_misplaced(int *I, const ClassRuns &list, int64_t boundary,
                        int split, int self, int size) {
  const int64_t misplaced = count_misplaced_before(list, boundary, split);
  const int64_t first = misplaced * self / size;
  const int64_t last = misplaced * (self + 1) / size;
  if (first == last) {
    return;
  }
  MisplacedWalk before(list, boundary, split, true);
  MisplacedWalk after(list, boundary, split, false);
  before.seek(first);
  after.seek(first);
  for (int64_t k = first; k < last;) {
    int64_t left = 0;
    int64_t right = 0;
    int cls = 0;
    const int64_t most = before.take(last - k, left, cls);
    const int64_t taken = after.take(most, right, cls);
    // The rest of the left stretch is taken again next round.
    before.at -= most - taken;
    for (int64_t j = 0; j < taken; ++j) {
      swapEntries(I + left + j, I + right + j);
    }
    k += taken;
  }
}

// Fills the misplaced stretch from..to-1 with the other side's misplaced
// entries, as the exchange moved them there.
void add_exchanged(ClassRuns &out, int64_t from, int64_t to,
                   MisplacedWalk &other) {
  while (from < to) {
    int64_t at = 0;
    int cls = 0;
    const int64_t taken = other.take(to - from, at, cls);
    out.add(from, from + taken, cls);
    from += taken;
  }
}

// The runs of the range once exchange_misplaced has run at the boundary.
void runs_after_exchange(const ClassRuns &list, int64_t boundary, int split,
                         ClassRuns &out) {
  MisplacedWalk before(list, boundary, split, true);
  MisplacedWalk after(list, boundary, split, false);
  out.count = 0;
  for (int k = 0; k < list.count; ++k) {
    const ClassRun &r = list.runs[k];
    const bool belongsBefore = r.cls < split;
    const int64_t cut =
        r.start > boundary ? r.start : (r.end < boundary ? r.end : boundary);
    if (belongsBefore) {
      out.add(r.start, cut, r.cls);
      add_exchanged(out, cut, r.end, before);
    } else {
      add_exchanged(out, r.start, cut, after);
      out.add(cut, r.end, r.cls);
    }
  }
}

// ----- Dividing large groups in the passes -----

// The first piece larger than team.largeSize with levels of splits left,
// with its pivot, or -1 when there is none or the units have no room for
// its parts.
void choose_division(Team &team) {
  team.dividedUnit = -1;
  if (team.unitCount + 2 + team.size > kMaxUnits) {
    return;
  }
  for (int k = 0; k < team.unitCount; ++k) {
    const Unit &u = team.units[k];
    if (u.kind == kPiece && u.end - u.start > team.largeSize && u.budget > 0) {
      team.dividedUnit = k;
      team.divisionPivot = choose_pivot(team.V + team_offset(team, u.groupEnd),
                                        team.I + u.start, u.end - u.start);
      return;
    }
  }
}

// Thread `self` splits its slice of the piece around the team's pivot.
void split_slice(Team &team, const Unit &piece, int self) {
  const int count = piece.end - piece.start;
  const int64_t from = slice_start(piece.start, count, self, team.size);
  const int64_t to = slice_start(piece.start, count, self + 1, team.size);
  const ProbedGroup probed(0);
  team.sliceParts[self] =
      to > from
          ? partition_by_pivot<true>(team.V + team_offset(team, piece.groupEnd),
                                     team.I + from, to - from,
                                     team.divisionPivot)
          : PivotParts{0, 0};
}

// An outer part of a divided piece, with a level of splits less.
Unit piece_unit(int start, int end, const Unit &group) {
  return Unit{.start = start,
              .end = end,
              .kind = kPiece,
              .groupStart = group.groupStart,
              .groupEnd = group.groupEnd,
              .budget = group.budget - 1};
}

// A slice start..end-1 of the final block first..last of a large group.
Unit equal_slice_unit(int start, int end, const Unit &group, int first,
                      int last) {
  return Unit{.start = start,
              .end = end,
              .kind = kEqual,
              .groupStart = group.groupStart,
              .groupEnd = group.groupEnd,
              .partStart = first,
              .partEnd = last};
}

// The slices that phase 2 names a final block of `equal` entries in, as many
// as the units have room for.
int equal_slice_count(const Team &team, int equal) {
  const int wanted = equal > 1 ? (equal - 1) / team.largeSize + 1 : 1;
  const int room = kMaxUnits - team.unitCount - 2;
  return wanted < room ? wanted : room;
}

// Makes room for `added` units in place of unit k; returns the first.
Unit *open_units(Team &team, int k, int added) {
  Unit *const at = team.units + k;
  const int after = team.unitCount - k - 1;
  __builtin_memmove(at + added, at + 1,
                    static_cast<size_t>(after) * sizeof(Unit));
  team.unitCount += added - 1;
  return at;
}

// Replaces the divided piece by its smaller keys, the slices of its block of
// equal keys and its greater keys.
void replace_divided_unit(Team &team, const Unit &piece, PivotParts parts) {
  const int less = static_cast<int>(parts.less);
  const int greater = static_cast<int>(parts.greater);
  const int equal = piece.end - piece.start - less - greater;
  const int equalStart = piece.start + less;
  const int equalEnd = equalStart + equal; // one past the block
  const int slices = equal_slice_count(team, equal);
  const int added = (less > 0 ? 1 : 0) + slices + (greater > 0 ? 1 : 0);
  Unit *u = open_units(team, team.dividedUnit, added);
  if (less > 0) {
    *u++ = piece_unit(piece.start, equalStart, piece);
  }
  const BlockDepths depths{team.depths, team.I,
                           team_offset(team, piece.groupEnd), piece.groupStart,
                           piece.groupEnd};
  depths.note(team.I + equalStart, team.I + equalEnd - 1, team.divisionPivot);
  if (equal == 1) {
    *u++ = piece_unit(equalStart, equalEnd, piece);
  } else {
    for (int k = 0; k < slices; ++k) {
      *u++ = equal_slice_unit(
          static_cast<int>(slice_start(equalStart, equal, k, slices)),
          static_cast<int>(slice_start(equalStart, equal, k + 1, slices)),
          piece, equalStart, equalEnd - 1);
    }
  }
  if (greater > 0) {
    *u++ = piece_unit(equalEnd, piece.end, piece);
  }
}

// Groups up to this size are never divided by the team; the probe build
// can lower it, so that short strings reach the division.
int least_large() {
#ifdef MORVEL_SORT_PROBE
  if (probeLeastLarge >= 0) {
    return probeLeastLarge > 0 ? probeLeastLarge : 1;
  }
#endif
  return kMinLarge;
}

} // namespace

int large_size(int64_t entries, int size) {
  const int64_t share = entries / (int64_t{kLargeShare} * size);
  const int least = least_large();
  return share > least ? static_cast<int>(share) : least;
}

PivotParts split_three_ways(Team &team, int start, int count, int self) {
  team_wait(team);
  ClassRuns split;
  slice_runs(team, start, count, split);
  PivotParts whole{0, 0};
  for (int t = 0; t < team.size; ++t) {
    whole.less += team.sliceParts[t].less;
    whole.greater += team.sliceParts[t].greater;
  }
  const int64_t lessEnd = start + whole.less;
  const int64_t greaterStart = int64_t{start} + count - whole.greater;
  exchange_misplaced(team.I, split, lessEnd, kEqualKey, self, team.size);
  team_wait(team);
  ClassRuns placed;
  runs_after_exchange(split, lessEnd, kEqualKey, placed);
  exchange_misplaced(team.I, placed, greaterStart, kGreater, self, team.size);
  team_wait(team);
  return whole;
}

void divide_large_groups(Team &team, int self) {
  for (;;) {
    if (self == 0) {
      choose_division(team);
    }
    team_wait(team);
    if (team.dividedUnit < 0) {
      return;
    }
    // A copy: thread 0 moves the units when it replaces this one.
    const Unit piece = team.units[team.dividedUnit];
    split_slice(team, piece, self);
    const PivotParts parts =
        split_three_ways(team, piece.start, piece.end - piece.start, self);
    if (self == 0) {
      replace_divided_unit(team, piece, parts);
    }
  }
}

} // namespace morvel_sort
