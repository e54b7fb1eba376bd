// morvel_sort_threads_deep.cpp - the deep first sort on a team, shared out
// by ranges with barriers between its steps.
//
// The byte copy is packed in place from the front, each byte landing in an
// int further down, which a thread with a lower range may not have read
// yet; so the threads first write their bytes into the order array, free at
// that point, and copy them back after a barrier. Each counting thread has
// its own kPairBuckets counters in the key room, which is free until the
// buckets are sorted, and they become its cursors, so that the positions
// still ascend within each bucket. The buckets are sorted in slices of whole
// buckets balanced by entries, each thread with its own share of the key
// room (a part larger than its share is split around a pivot as in the
// single-threaded sort), and named by the same slices once every thread is
// done with the copy, which the naming overwrites.
#include "morvel_sort_internal.h"

#include <cstddef>
#include <cstdint>

namespace morvel_sort {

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
  team_wait(team);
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
    team_wait(team);
    __builtin_memcpy(layout.copy + from, staged + from,
                     static_cast<size_t>(to - from));
    if (self == 0) {
      __builtin_memset(layout.copy + n, 0, kCopyPadding);
    }
    team_wait(team);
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
    team_wait(team);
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
    team_wait(team);
    if (self == 0) {
      pair_starts(layout.pairs, 1);
      I[0] = static_cast<int>(static_cast<unsigned>(n) | kGroupEnd);
    }
    team_wait(team);
    if (self < counters) {
      int *const own = countsOf(self);
      for (int b = 0; b < kPairBuckets; ++b) {
        own[b] += layout.pairs[b];
      }
      fill_pairs(layout.copy, countFrom, countTo, own, I);
    }
    team_wait(team);
    // The last counter's cursors end where the buckets end.
    const int *const last = countsOf(counters - 1);
    for (int b = bucketFrom; b < bucketTo; ++b) {
      layout.pairs[b] = last[b];
    }
  }
  team_wait(team);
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
  team_wait(team);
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
  team_wait(team);
  for (int k = self; k < deep.chunkCount; k += team.size) {
    name_deep_groups(V, I, deep.chunks[k].firstEntry, deep.chunks[k].endEntry);
  }
  return true;
}

} // namespace morvel_sort
