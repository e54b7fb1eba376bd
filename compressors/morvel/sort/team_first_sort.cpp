// team_first_sort.cpp - the deep first sort on a team, shared out
// by ranges with barriers between its steps.
//
// The byte copy is packed in place from the front, each byte landing in an
// int further down, which a thread with a lower range may not have read
// yet; so the threads first write their bytes into the order array, free at
// that point, and copy them back after a barrier. Each counting thread has
// its own kPairBuckets counters in the key room, which is free until the
// buckets are sorted, and they become its cursors, so that the positions
// still ascend within each bucket.
//
// The buckets are then cut into units: runs of whole buckets balanced by
// entries, and each bucket larger than a thread's share as a part of its
// own. The team divides such a part as it divides a large group in the
// passes (team_divide.cpp): a pivot by the part's word, each thread
// splits a slice three ways, the exchanges put the classes in place. The
// smaller and greater keys are parts again; the equal ones go on to the
// next word where takes_next_word says so, else they are one group, which
// the whole team names. Then each unit is sorted by one thread with its own
// share of the key room (order_bucket_part splits a part larger than that
// share around pivots, as the single-threaded sort does), larger tasks
// first, and named once every thread is done with the copy, which the
// naming overwrites.
#include "sort_internal.h"

#include <cstddef>
#include <cstdint>

namespace morvel_sort {

#ifdef MORVEL_SORT_PROBE
namespace {
// The entries that each thread of the last team ordered alone in the deep
// first sort, its largest task, and the team's size.
int probeSortTeam = 0;
int64_t probeSortedEntries[kMaxTeam];
int64_t probeLargestTask[kMaxTeam];
} // namespace
#endif

namespace {

// ----- The plan, the copy and the buckets -----

// Thread 0: whether the deep sort runs, and which threads count and sort
// in the key room.
void plan_deep_sort(Team &team) {
  DeepFirstSort &deep = team.deep;
  deep.taken =
      team.limit - team.base <= 256 && deep_layout(team.V, team.n, deep.layout);
  if (!deep.taken) {
    return;
  }
  const int64_t room = static_cast<int64_t>(team.n) + 1 -
                       (reinterpret_cast<int *>(deep.layout.keys) - team.V);
  const int64_t counting = room / kPairBuckets;
  deep.countThreads =
      static_cast<int>(counting < team.size ? counting : team.size);
  const int64_t sorting = deep.layout.keyCapacity / kLeastKeyCapacity;
  deep.sortThreads =
      static_cast<int>(sorting < team.size ? sorting : team.size);
}

// The empty suffix comes first, a group of its own.
void place_empty_suffix(Team &team) {
  team.I[0] = static_cast<int>(static_cast<unsigned>(team.n) | kGroupEnd);
}

// Thread 0 fills the buckets alone when the key room holds one set of
// counters at most.
void fill_buckets_alone(Team &team) {
  const DeepLayout &layout = team.deep.layout;
  for (int b = 0; b < kPairBuckets; ++b) {
    layout.pairs[b] = 0;
  }
  count_pairs(layout.copy, 0, team.n, layout.pairs);
  pair_starts(layout.pairs, 1);
  place_empty_suffix(team);
  fill_pairs(layout.copy, 0, team.n, layout.pairs, team.I);
}

// The counters of counting thread t, in the key room.
int *counters_of(const DeepLayout &layout, int t) {
  return reinterpret_cast<int *>(layout.keys) +
         static_cast<ptrdiff_t>(t) * kPairBuckets;
}

// Turns the counters of buckets first..last-1 into each counting thread's
// offset within the bucket, and the buckets' sizes into layout.pairs.
void bucket_offsets(const DeepLayout &layout, int counters, int first,
                    int last) {
  for (int b = first; b < last; ++b) {
    int sum = 0;
    for (int t = 0; t < counters; ++t) {
      int *const c = counters_of(layout, t) + b;
      const int count = *c;
      *c = sum;
      sum += count;
    }
    layout.pairs[b] = sum;
  }
}

// Every thread: counts and places its range of suffixes with counters of
// its own, and leaves the buckets' ends in layout.pairs.
void fill_buckets_together(Team &team, int self) {
  const DeepLayout &layout = team.deep.layout;
  const int counters = team.deep.countThreads;
  const bool counting = self < counters;
  const int from =
      counting ? static_cast<int>(slice_start(0, team.n, self, counters)) : 0;
  const int to =
      counting ? static_cast<int>(slice_start(0, team.n, self + 1, counters))
               : 0;
  int *const own = counting ? counters_of(layout, self) : nullptr;
  if (counting) {
    for (int b = 0; b < kPairBuckets; ++b) {
      own[b] = 0;
    }
    count_pairs(layout.copy, from, to, own);
  }
  team_wait(team);
  const int firstBucket =
      static_cast<int>(slice_start(0, kPairBuckets, self, team.size));
  const int lastBucket =
      static_cast<int>(slice_start(0, kPairBuckets, self + 1, team.size));
  bucket_offsets(layout, counters, firstBucket, lastBucket);
  team_wait(team);
  if (self == 0) {
    pair_starts(layout.pairs, 1);
    place_empty_suffix(team);
  }
  team_wait(team);
  if (counting) {
    for (int b = 0; b < kPairBuckets; ++b) {
      own[b] += layout.pairs[b];
    }
    fill_pairs(layout.copy, from, to, own, team.I);
  }
  team_wait(team);
  // The last counter's cursors end where the buckets end.
  const int *const last = counters_of(layout, counters - 1);
  for (int b = firstBucket; b < lastBucket; ++b) {
    layout.pairs[b] = last[b];
  }
}

// ----- Units -----

DeepUnit whole_buckets(int start, int end, int firstBucket, int lastBucket) {
  return DeepUnit{.start = start,
                  .end = end,
                  .kind = kWholeBuckets,
                  .firstBucket = firstBucket,
                  .lastBucket = lastBucket};
}

DeepUnit bucket_part(int start, int end, int word, int budget) {
  return DeepUnit{.start = start,
                  .end = end,
                  .kind = kBucketPart,
                  .word = word,
                  .budget = budget};
}

DeepUnit final_group(int start, int end) {
  return DeepUnit{.start = start, .end = end, .kind = kFinalGroup};
}

// Thread 0: cuts the filled buckets into units, a large bucket a part of
// its own (while the units have room for what dividing adds), and resets
// the tickets. The entry ranges are taken now, as the naming overwrites the
// bucket ends.
void plan_deep_units(Team &team) {
  DeepFirstSort &deep = team.deep;
  const int *const ends = deep.layout.pairs;
  const int64_t entries = int64_t{team.n} + 1;
  const int64_t target =
      entries / (int64_t{kBucketChunksPerThread} * team.size) + 1;
  deep.largeSize = large_size(entries, team.size);
  deep.unitCount = 0;
  deep.nextDivision = 0;
  deep.sortTicket = 0;
  deep.nameTicket = 0;
  int start = 0; // the first entry that no unit holds yet
  int firstBucket = 0;
  for (int b = 0; b < kPairBuckets; ++b) {
    const int from = b == 0 ? 1 : ends[b - 1];
    const int to = ends[b];
    const bool room = deep.unitCount + kMaxBucketChunks + 3 <= kMaxDeepUnits;
    if (to - from > deep.largeSize && room) {
      if (start < from) {
        deep.units[deep.unitCount++] =
            whole_buckets(start, from, firstBucket, b);
      }
      deep.units[deep.unitCount++] =
          bucket_part(from, to, 0, split_budget(to - from));
    } else if (to - start < target) {
      continue;
    } else {
      deep.units[deep.unitCount++] =
          whole_buckets(start, to, firstBucket, b + 1);
    }
    start = to;
    firstBucket = b + 1;
  }
  // The last bucket ends after the last entry sorted: entry n, or the last
  // of the entries that the complete sort gathered at the front.
  const int last = ends[kPairBuckets - 1];
  if (start < last) {
    deep.units[deep.unitCount++] =
        whole_buckets(start, last, firstBucket, kPairBuckets);
  }
}

// ----- Dividing large bucket parts -----

// Thread 0: the next part larger than a thread's share with levels of
// splits left, and its pivot, or -1 when there is none or the units have
// no room for its parts. The search resumes where the last one stopped: a
// divided part's pieces take its place and the end of the units.
void choose_part_division(Team &team) {
  DeepFirstSort &deep = team.deep;
  deep.dividedUnit = -1;
  if (deep.unitCount + 2 > kMaxDeepUnits) {
    return;
  }
  for (int k = deep.nextDivision; k < deep.unitCount; ++k) {
    const DeepUnit &u = deep.units[k];
    if (u.kind == kBucketPart && u.end - u.start > deep.largeSize &&
        u.budget > 0) {
      deep.dividedUnit = k;
      deep.nextDivision = k;
      deep.pivot = deep_pivot(deep.layout.copy, team.n, team.I + u.start,
                              u.end - u.start, u.word);
      return;
    }
  }
  deep.nextDivision = deep.unitCount;
}

// Thread `self` splits its slice of the divided part.
void split_part_slice(Team &team, const DeepUnit &part, int self) {
  const int count = part.end - part.start;
  const int from =
      static_cast<int>(slice_start(part.start, count, self, team.size));
  const int to =
      static_cast<int>(slice_start(part.start, count, self + 1, team.size));
  const ProbedGroup probed(0);
  team.sliceParts[self] =
      split_by_deep_key(team.deep.layout.copy, team.n, team.I + from, to - from,
                        part.word, team.deep.pivot);
}

// Thread 0: the divided part's smaller keys, its equal ones (the next word's
// part, with a budget of its own, or a final group with its last entry
// marked) and its greater keys take its place and the end of the units;
// the outer ones have a level of splits less.
void replace_divided_part(Team &team, const DeepUnit &part, PivotParts parts) {
  DeepFirstSort &deep = team.deep;
  const int equalStart = part.start + static_cast<int>(parts.less);
  const int equalEnd = part.end - static_cast<int>(parts.greater);
  DeepUnit pieces[3];
  int count = 0;
  if (parts.less > 0) {
    pieces[count++] =
        bucket_part(part.start, equalStart, part.word, part.budget - 1);
  }
  if (equalEnd - equalStart > 1 &&
      takes_next_word(deep.layout, deep.pivot, part.word)) {
    pieces[count++] = bucket_part(equalStart, equalEnd, part.word + 1,
                                  split_budget(equalEnd - equalStart));
  } else {
    mark_group_end(team.I + equalEnd - 1);
    pieces[count++] = final_group(equalStart, equalEnd);
  }
  if (parts.greater > 0) {
    pieces[count++] =
        bucket_part(equalEnd, part.end, part.word, part.budget - 1);
  }
  deep.units[deep.dividedUnit] = pieces[0];
  for (int k = 1; k < count; ++k) {
    deep.units[deep.unitCount++] = pieces[k];
  }
}

// Every thread: divides the large bucket parts together.
void divide_large_parts(Team &team, int self) {
  for (;;) {
    if (self == 0) {
      choose_part_division(team);
    }
    team_wait(team);
    if (team.deep.dividedUnit < 0) {
      return;
    }
    // A copy: thread 0 overwrites the unit when it replaces it.
    const DeepUnit part = team.deep.units[team.deep.dividedUnit];
    split_part_slice(team, part, self);
    const PivotParts parts =
        split_three_ways(team, part.start, part.end - part.start, self);
    if (self == 0) {
      replace_divided_part(team, part, parts);
    }
  }
}

// ----- Sorting and naming the units -----

// Sorting thread `self`'s share of the key room.
DeepLayout key_room_share(const DeepFirstSort &deep, int self) {
  DeepLayout own = deep.layout;
  const int64_t share = deep.layout.keyCapacity / deep.sortThreads;
  own.keyCapacity = share;
  own.keys = deep.layout.keys + share * self;
  own.spareKeys = deep.layout.spareKeys + share * self;
  own.spareEntries = deep.layout.spareEntries + share * self;
  return own;
}

// The units by ticket, each unit's ticket coming up twice: bucket parts
// first, the larger tasks, then whole buckets.
void sort_units(Team &team, int self) {
  DeepFirstSort &deep = team.deep;
  if (self >= deep.sortThreads) {
    return;
  }
  const DeepLayout own = key_room_share(deep, self);
  for (;;) {
    const int k = take_ticket(&deep.sortTicket);
    if (k >= 2 * deep.unitCount) {
      break;
    }
    const DeepUnit &u = deep.units[k % deep.unitCount];
    const bool first = k < deep.unitCount;
    if (first && u.kind == kBucketPart) {
      const ProbedGroup probed(u.end - u.start);
      order_bucket_part(own, team.n, team.I + u.start, u.end - u.start, u.word,
                        u.budget);
    } else if (!first && u.kind == kWholeBuckets) {
      sort_pair_buckets(own, team.n, team.I, deep.layout.pairs, u.firstBucket,
                        u.lastBucket);
    } else {
      continue;
    }
#ifdef MORVEL_SORT_PROBE
    const int64_t task = u.end - u.start;
    probeSortedEntries[self] += task;
    probeLargestTask[self] =
        task > probeLargestTask[self] ? task : probeLargestTask[self];
#endif
  }
}

// Thread `self`'s slice of a final group: its members get the group's last
// entry as their group number; the slice that holds the last entry clears
// its mark, or finishes a one-member group.
void name_final_group_slice(Team &team, const DeepUnit &u, int self) {
  constexpr int kNameAhead = 32;
  int *const I = team.I;
  int *const V = team.V;
  const int count = u.end - u.start;
  const int last = u.end - 1;
  const int from =
      static_cast<int>(slice_start(u.start, count, self, team.size));
  const int to =
      static_cast<int>(slice_start(u.start, count, self + 1, team.size));
  for (int e = from; e < to; ++e) {
    if (e < to - kNameAhead) {
      __builtin_prefetch(V + (I[e + kNameAhead] & kPositionBits), 1);
    }
    V[I[e] & kPositionBits] = last;
  }
  if (from < to && to == u.end) {
    I[last] = u.start == last ? -1 : I[last] & kPositionBits;
  }
}

// Every thread names its slice of each final group, then the other units
// by ticket.
void name_units(Team &team, int self) {
  DeepFirstSort &deep = team.deep;
  for (int k = 0; k < deep.unitCount; ++k) {
    if (deep.units[k].kind == kFinalGroup) {
      name_final_group_slice(team, deep.units[k], self);
    }
  }
  for (;;) {
    const int k = take_ticket(&deep.nameTicket);
    if (k >= deep.unitCount) {
      break;
    }
    const DeepUnit &u = deep.units[k];
    if (u.kind != kFinalGroup) {
      name_deep_groups(team.V, team.I, u.start, u.end);
    }
  }
}

} // namespace

// Bytes written in place would land on ints that a thread further down may
// not have read yet; the order array is free until the buckets are filled.
void pack_copy_team(Team &team, int self, unsigned char *copy) {
  auto *const staged = reinterpret_cast<unsigned char *>(team.I);
  const int from = static_cast<int>(slice_start(0, team.n, self, team.size));
  const int to = static_cast<int>(slice_start(0, team.n, self + 1, team.size));
  for (int i = from; i < to; ++i) {
    staged[i] = static_cast<unsigned char>(team.V[i] - team.base);
  }
  team_wait(team);
  __builtin_memcpy(copy + from, staged + from, static_cast<size_t>(to - from));
  if (self == 0) {
    __builtin_memset(copy + team.n, 0, kCopyPadding);
  }
  team_wait(team);
}

bool deep_first_sort_team(Team &team, int self) {
  if (self == 0) {
    plan_deep_sort(team);
  }
  team_wait(team);
  if (!team.deep.taken) {
    return false;
  }
  pack_copy_team(team, self, team.deep.layout.copy);
  // Every thread takes the same branch: countThreads was set before the
  // barrier above.
  if (team.deep.countThreads <= 1) {
    if (self == 0) {
      fill_buckets_alone(team);
    }
  } else {
    fill_buckets_together(team, self);
  }
  team_wait(team);
  sort_bucket_units(team, self);
  name_units(team, self);
  return true;
}

void sort_bucket_units(Team &team, int self) {
  if (self == 0) {
    plan_deep_units(team);
#ifdef MORVEL_SORT_PROBE
    probeSortTeam = team.size;
    for (int t = 0; t < kMaxTeam; ++t) {
      probeSortedEntries[t] = 0;
      probeLargestTask[t] = 0;
    }
#endif
  }
  team_wait(team);
  divide_large_parts(team, self);
  sort_units(team, self);
  team_wait(team);
}

} // namespace morvel_sort

#ifdef MORVEL_SORT_PROBE
// Copies the entries that each thread of the last team ordered alone in the
// deep first sort, and the entries of its largest task, into
// entries[0..capacity-1] and largest[0..capacity-1]; returns the team's
// size.
extern "C" int morvel_sort_probe_first_sort_entries(int64_t *entries,
                                                    int64_t *largest,
                                                    int capacity) {
  for (int t = 0; t < capacity && t < morvel_sort::kMaxTeam; ++t) {
    entries[t] = morvel_sort::probeSortedEntries[t];
    largest[t] = morvel_sort::probeLargestTask[t];
  }
  return morvel_sort::probeSortTeam;
}
#endif
