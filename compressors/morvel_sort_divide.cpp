// morvel_sort_divide.cpp - a group larger than a thread's share (an
// all-equal string is one group of n entries) would leave the team waiting
// on one thread, so before phase 1 the whole team splits it: a pivot, then
// each thread partitions a slice of the group and the misplaced entries are
// exchanged in parallel, first by "at most the pivot" and then, within that,
// by "below the pivot". The block of keys equal to the pivot is final; the
// other two are split again while large, and then sorted by one thread each.
// Its pieces are named in phase 2 as units of their own, and so are slices
// of a large equal block.
#include "morvel_sort_internal.h"

#include <cstddef>
#include <cstdint>

namespace morvel_sort {

namespace {

// Moves the entries whose keys satisfy the test to the front of a slice;
// returns how many there are.
template <bool OrEqual>
int partition_slice(const int *Vh, int *x, int count, int v) {
  int low = 0;
  int high = count - 1;
  for (;;) {
    while (low <= high) {
      __builtin_prefetch(
          Vh +
          x[low < count - kPrefetchAhead ? low + kPrefetchAhead : count - 1]);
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
  team_wait(team);
  int selected = 0;
  for (int t = 0; t < team.size; ++t) {
    selected += team.sliceCounts[t];
  }
  exchange_misplaced(team, start, count, selected, self);
  team_wait(team);
  return selected;
}

// The first piece that the team is to split, or -1; the pivot with it.
void choose_split(Team &team) {
  team.dividedUnit = -1;
  if (team.unitCount + 2 + team.size > kMaxUnits) {
    return;
  }
  for (int k = 0; k < team.unitCount; ++k) {
    const Unit &u = team.units[k];
    if (u.kind == kPiece && u.end - u.start > team.largeSize) {
      team.dividedUnit = k;
      team.divisionPivot =
          choose_pivot(team.V + team.h, team.I + u.start, u.end - u.start);
      return;
    }
  }
}

// Replaces the split piece by its smaller keys, the slices of its block of
// equal keys and its greater keys.
void replace_split(Team &team, int less, int equal) {
  const Unit piece = team.units[team.dividedUnit];
  const int count = piece.end - piece.start;
  const int greater = count - less - equal;
  int slices = equal > 1 ? (equal - 1) / team.largeSize + 1 : 1;
  const int room = kMaxUnits - team.unitCount - 2;
  slices = slices < room ? slices : room;
  const int added = (less > 0 ? 1 : 0) + slices + (greater > 0 ? 1 : 0);
  Unit *const at = team.units + team.dividedUnit;
  const int after = team.unitCount - team.dividedUnit - 1;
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

} // namespace

void divide_large_groups(Team &team, int self) {
  for (;;) {
    if (self == 0) {
      choose_split(team);
    }
    team_wait(team);
    if (team.dividedUnit < 0) {
      return;
    }
    const Unit &piece = team.units[team.dividedUnit];
    const int start = piece.start;
    const int count = piece.end - piece.start;
    const int v = team.divisionPivot;
    const int atMost = partition_together<true>(team, start, count, v, self);
    const int less = partition_together<false>(team, start, atMost, v, self);
    if (self == 0) {
      replace_split(team, less, atMost - less);
    }
  }
}

} // namespace morvel_sort
