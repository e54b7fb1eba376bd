// team_induce.cpp - the two induction scans of the complete sort on a team.
//
// A scan reads the order array in order and places, for each suffix it
// meets, the suffix before it at the cursor of that suffix's bucket. The
// scan runs in blocks of entries, each in two steps between barriers:
//
//  - The threads gather the block, each a slice: for every entry the suffix
//    it places and the bucket it goes to (the reads of the symbols before
//    and at each suffix, scattered over the copy, are what costs), and each
//    slice counts what it places in each bucket.
//  - The block is placed. Within a bucket the suffixes go in scan order, so
//    each slice's first slot in a bucket is the bucket's cursor moved by
//    what the slices before it place there, and the slices place at once,
//    each its own. An entry still empty when gathered is filled from its
//    own block, which has to be placed in order: the slices place what
//    comes before it, and where it comes early thread 0 places the rest
//    alone, reading such entries when it comes to them.
//
// So blocks end where they can be placed whole. The ascending scan's span
// the slots of two symbols at most, as the slices count by the symbol
// placed and the one whose slots hold the entry. And each ends at the
// frontier, the first entry that may still be empty: the slots of a bucket
// fill from one end, so that is the lowest cursor of a bucket not yet full
// in the descending scan, and in the ascending scan the highest one among
// the pairs of the symbol read and the one below. Where the frontier is
// close, the suffixes there fill their own bucket (a bucket's suffixes
// that start with its symbol twice, say): thread 0 places that chain alone
// but only a short way, twice as far each block while it goes on, and the
// team takes over where it ends, or as soon as a split block fits before
// the frontier again.
//
// A team of two shares a block that lies wholly before the frontier
// another way: thread 0 scans the block's first part as one thread does,
// reading each entry and placing from it at once, while thread 1 gathers
// the rest, which the two then place. Gathering and placing touch every
// entry twice, which only pays when the touches are shared among more
// threads; and since all that thread 0 places goes at or past the frontier,
// it never writes an entry that thread 1 reads. Gathering an entry costs
// thread 1 more than scanning one costs thread 0, by a factor that moves
// with the data and the machine's load, so each split sets the next one's
// share from the two threads' times.
//
// Runs of one symbol are a chain: each suffix placed is the next one read.
// When thread 0 places a suffix at the entry right after the one it reads,
// the suffixes before it that start with the same symbol follow it into
// the next entries, one after the other, and it places the whole run at
// once and goes on after it; a long run it leaves to the whole team, at the
// end of the scan, as only the next scan reads its entries.
//
// The block's buffers and counters are in the key room, free by then.
#include "sort_internal.h"

#include <climits>
#include <cstddef>
#include <cstdint>

namespace morvel_sort {

namespace {

// Buckets a slice counts in: the symbol placed, in the ascending scan in the
// slots of one of two neighbouring symbols.
constexpr int kScanKeys = 512;

} // namespace

#ifdef MORVEL_SORT_PROBE
// Entries of a block and the run length the team places, when set: short
// strings then take many blocks and leave runs to the team.
int probeScanBlock = -1;
// Entries that thread 0 of a team of two scanned itself in the last sort;
// when set, its blocks are scanned as if it had placed in them.
int64_t probeDirectEntries = 0;
int probeRescanDirect = 0;
namespace {
// The slices' counters of strings whose key room is too small for them,
// while the probe keeps the first sort's counters outside the arrays.
int probeSliceCounts[2 * kMaxTeam * kScanKeys];
} // namespace
#endif

namespace {

// Gathered entries: the suffix to place, or one of these.
constexpr int kPlacesNothing = -1;
constexpr int kNotYetFilled = -2;

// Entries of a block, at most.
constexpr int kScanBlock = 1 << 19;
constexpr int kGatherAhead = 16;

// Blocks cut at the frontier hold at least this many entries, and this
// many a slice: below that the scan is a chain, which thread 0 places
// alone.
constexpr int64_t kLeastClear = 4096;
constexpr int kLeastSliceClear = 512;

// Of a block that a team of two splits, the share that thread 0 scans
// itself, in kShareUnits, at first: gathering an entry costs thread 1
// about 1.5 times what scanning one costs thread 0, and the two place the
// rest together. The costs move with the data and with the load on the
// machine, so each split sets the next one's share to even out the two
// threads' times, within the bounds; the arrays are the same at any share.
constexpr int kShareUnits = 1024;
constexpr int kFirstShare = 640;
constexpr int kLeastShare = 256;
constexpr int kMostShare = 896;

inline uint64_t ticks() {
  return __builtin_ia32_rdtsc();
}

// The next split's share from this one's: where the entries' costs seen
// would have given both threads the same time, half way from the last.
int next_share(int share, int64_t direct, uint64_t directTicks,
               int64_t gathered, uint64_t gatherTicks) {
  if (direct <= 0 || gathered <= 0 || directTicks == 0 || gatherTicks == 0) {
    return share;
  }
  const double scanCost =
      static_cast<double>(directTicks) / static_cast<double>(direct);
  const double gatherCost =
      static_cast<double>(gatherTicks) / static_cast<double>(gathered);
  const double even = kShareUnits * gatherCost / (scanCost + gatherCost);
  const int next = static_cast<int>((share + even) / 2);
  return next < kLeastShare ? kLeastShare
                            : (next > kMostShare ? kMostShare : next);
}

// Runs from this length on are left to the whole team.
constexpr int kTeamRun = 1 << 14;

// Carves the block's buffers from the key room.
void plan_blocks(Team &team) {
  CompleteTeam &ct = team.complete;
  int *room = reinterpret_cast<int *>(ct.layout.keys);
  int64_t ints = int64_t{team.n} + 1 - (room - team.V);
  const int64_t counters = int64_t{2} * team.size * kScanKeys;
  ct.sliceCounts = nullptr;
#ifdef MORVEL_SORT_PROBE
  if (probeCountersOutside != 0) {
    ct.sliceCounts = probeSliceCounts;
  }
#endif
  if (ct.sliceCounts == nullptr && ints >= 2 * counters) {
    ct.sliceCounts = room;
    room += counters;
    ints -= counters;
  }
  // An int and a key per entry.
  int64_t block = ints * 2 / 3;
  const int64_t wanted = int64_t{team.n} / 16 > 1024 ? team.n / 16 : 1024;
  block = block < wanted ? block : wanted;
  block = block < kScanBlock ? block : kScanBlock;
  block = block > 1 ? block : 1;
#ifdef MORVEL_SORT_PROBE
  if (probeScanBlock > 0 && probeScanBlock < block) {
    block = probeScanBlock;
  }
#endif
  ct.blockSize = static_cast<int>(block);
  ct.induced = room;
  ct.keys = reinterpret_cast<uint16_t *>(room + block);
}

// With the probe's blocks the frontier's cuts and the chains placed alone
// scale with them, so that short strings take them too.
int64_t least_clear(int slices) {
#ifdef MORVEL_SORT_PROBE
  if (probeScanBlock > 0) {
    return probeScanBlock / 4 > 0 ? probeScanBlock / 4 : 1;
  }
#endif
  const int64_t shared = int64_t{kLeastSliceClear} * slices;
  return shared > kLeastClear ? shared : kLeastClear;
}

int64_t chain_block(int slices) {
  return 2 * least_clear(slices);
}

int team_run() {
#ifdef MORVEL_SORT_PROBE
  if (probeScanBlock > 0) {
    return probeScanBlock;
  }
#endif
  return kTeamRun;
}

// The length of the run of symbol c that ends at position x, from x back.
inline int run_length(const unsigned char *copy, int x, int c) {
  int t = 1;
  // Eight symbols at a time while the run goes on: a^n is one run.
  const uint64_t all = uint64_t{0x0101010101010101U} * static_cast<unsigned>(c);
  while (t + 8 <= x) {
    uint64_t word;
    __builtin_memcpy(&word, copy + (x - t - 7), sizeof word);
    if (word != all) {
      break;
    }
    t += 8;
  }
  while (t <= x && copy[x - t] == c) {
    ++t;
  }
  return t;
}

// Places the run of suffixes x, x - 1, ... x - k + 1 at slots from `slot` on
// in direction `step`: the last one at once, as the scan reads it next, the
// others by the team at the end of the scan where the record has room.
void place_run(CompleteTeam &ct, int *order, int64_t slot, int step, int x,
               int k) {
  int later = 0;
  if (k - 1 >= team_run() && ct.runCount < kMaxTeamRuns) {
    ct.runs[ct.runCount++] = TeamRun{slot, step, x, k - 1};
    later = k - 1;
  }
  for (int u = later; u < k; ++u) {
    order[slot + int64_t{step} * u] = x - u;
  }
}

// Every thread writes its share of the runs left to the team.
void place_team_runs(Team &team, int self) {
  const CompleteTeam &ct = team.complete;
  int *const order = team.I;
  for (int r = 0; r < ct.runCount; ++r) {
    const TeamRun &run = ct.runs[r];
    const int64_t from = slice_start(0, run.count, self, team.size);
    const int64_t to = slice_start(0, run.count, self + 1, team.size);
    for (int64_t u = from; u < to; ++u) {
      order[run.slot + run.step * u] = run.first - static_cast<int>(u);
    }
  }
}

// Entries from..to-1 of the order array, read from the first in scan order.
struct Block {
  int from;
  int to;
};

// ----- The ascending scan -----
//
// Entries n down to 1, the ascending slots of each symbol d from the right;
// suffix i - 1 that starts with c <= d goes to the last free slot of pair
// c, d. A key is c, plus 256 in the slots of the symbol below the block's
// top one.

struct AscendingScan {
  static constexpr bool kForward = false;
  Team &team;
  CompleteTeam &ct;
  const unsigned char *copy;
  int *order;
  int n;

  // Entries n down to 1.
  int64_t entries() const { return n; }

  // The block of `size` entries after the first `done` of the scan.
  Block block(int64_t done, int64_t size) const {
    const int64_t to = int64_t{n} + 1 - done;
    return Block{static_cast<int>(to - size), static_cast<int>(to)};
  }

  // The symbol whose slots hold entry j.
  int symbol_at(int j) const {
    int d = 255;
    while (ct.descendingStart[d] > j) {
      --d;
    }
    return d;
  }

  // Entries top-1 down to bottom of slice s.
  void slice(Block b, int s, int &bottom, int &top) const {
    const int64_t count = b.to - b.from;
    top = b.to - static_cast<int>(slice_start(0, count, s, team.size));
    bottom = b.to - static_cast<int>(slice_start(0, count, s + 1, team.size));
  }

  bool countable(Block b) const {
    return symbol_at(b.to - 1) - symbol_at(b.from) <= 1;
  }

  // Block b cut to the slots of its top symbol and the one below, which the
  // slices count apart: a block across more is placed by thread 0 alone.
  Block countable_part(Block b) const {
    const int dTop = symbol_at(b.to - 1);
    if (dTop >= 1 && ct.descendingStart[dTop - 1] > b.from) {
      b.from = ct.descendingStart[dTop - 1];
    }
    return b;
  }

  // The first slot of pair c, d >= c's ascending suffixes that are not
  // turning: above the pair's turning ones, or the symbol's descending ones.
  int region_start(int c, int d) const {
    return c == d ? ct.descendingEnd[c] : ct.layout.pairs[pair_index(d, c)];
  }

  // The first entry, in scan order, that may still be empty when the scan
  // goes on after its first `next` entries, in entries scanned before it,
  // once the cursors have moved by the slices' counts of block `counted`
  // (null: they have moved). The slots of pair c, d fill from the top as
  // the scan reads those of d, so those of every pair with d above the
  // symbol read are full: the highest pair c, d up to the symbol read that
  // is not full holds the entry, at its cursor less one. Only the slots of
  // the symbol read and of the one below are searched, as a block spans no
  // more.
  int64_t frontier(const int *counts, int slices, Block counted,
                   int64_t next) const {
    const int64_t read = int64_t{n} - next;
    if (read < 1) {
      return INT64_MAX;
    }
    const int dRead = symbol_at(static_cast<int>(read));
    const int dTop = counted.to > counted.from ? symbol_at(counted.to - 1) : 0;
    for (int c = dRead; c >= 0 && c + 1 >= dRead; --c) {
      for (int d = dRead; d >= c; --d) {
        int64_t cursor = ct.layout.pairs[pair_index(c, d)];
        if (counts != nullptr && (d == dTop || d + 1 == dTop)) {
          const int key = ((dTop - d) << 8) | c;
          for (int t = 0; t < slices; ++t) {
            cursor -= counts[t * kScanKeys + key];
          }
        }
        if (cursor > region_start(c, d)) {
          return int64_t{n} - (cursor - 1);
        }
      }
    }
    return INT64_MAX;
  }

  // Past the descending slots from the first `done` entries of the scan on,
  // which the scan does not read: the entries scanned by then.
  int64_t next_read(int64_t done) const {
    int j = static_cast<int>(int64_t{n} - done);
    int d = 255;
    while (j >= 1) {
      while (ct.descendingStart[d] > j) {
        --d;
      }
      if (j >= ct.descendingEnd[d]) {
        break;
      }
      j = ct.descendingStart[d] - 1;
    }
    return int64_t{n} - (j >= 1 ? j : 0);
  }

  // What suffix v, in the slots of d, places.
  int induced(int v, int d, unsigned char &c) const {
    if (v <= 0) {
      return kPlacesNothing;
    }
    c = copy[v - 1];
    return c <= d ? v - 1 : kPlacesNothing;
  }

  // Gathers slice s of block b; with `counts` not null counts its keys
  // there up to its first entry not yet filled. Returns that entry, or -1.
  // The slice goes a symbol's slots at a time, with the record's fields in
  // locals: the stores to the buffers could otherwise change them.
  int gather(Block b, int s, int *counts) const {
    int bottom = 0;
    int top = 0;
    slice(b, s, bottom, top);
    const int dTop = symbol_at(b.to - 1);
    const int *const start = ct.descendingStart;
    const int *const end = ct.descendingEnd;
    int *const induced = ct.induced;
    uint16_t *const keys = ct.keys;
    const int *const entries = order;
    const unsigned char *const text = copy;
    const int from = b.from;
    int j = top - 1;
    // Past the entries placed in bulk: nobody reads them.
    for (; j >= bottom && j > ct.skipTo; --j) {
      induced[j - from] = kPlacesNothing;
    }
    int d = j >= bottom ? symbol_at(j) : 0;
    int unfilled = -1;
    while (j >= bottom) {
      while (start[d] > j) {
        --d;
      }
      if (j < end[d]) {
        // Nobody reads the descending slots in this scan.
        const int first = start[d] > bottom ? start[d] : bottom;
        for (; j >= first; --j) {
          induced[j - from] = kPlacesNothing;
        }
        continue;
      }
      const int low = end[d] > bottom ? end[d] : bottom;
      const int keyBase = (dTop - d) << 8;
      for (; j >= low; --j) {
        if (j - kGatherAhead >= bottom) {
          const int ahead = entries[j - kGatherAhead];
          __builtin_prefetch(text + (ahead > 0 ? ahead - 1 : 0));
        }
        const int v = entries[j];
        keys[j - from] = static_cast<uint16_t>(keyBase);
        if (v <= 0) {
          const bool empty = v == kEmptySlot;
          induced[j - from] = empty ? kNotYetFilled : kPlacesNothing;
          if (empty && unfilled < 0) {
            unfilled = j;
            counts = nullptr;
          }
          continue;
        }
        const int c = text[v - 1];
        const bool placed = c <= d;
        induced[j - from] = placed ? v - 1 : kPlacesNothing;
        keys[j - from] = static_cast<uint16_t>(keyBase | c);
        if (counts != nullptr) {
          counts[keyBase | c] += static_cast<int>(placed);
        }
      }
    }
    return unfilled;
  }

  int &cursor(int key, int dTop) const {
    return ct.layout.pairs[((key & 0xFF) << 8) | (dTop - (key >> 8))];
  }

  // Slice s places its suffixes above entry `split` (all with -1) from
  // its own slots.
  void place_slice(Block b, int s, const int *counts, int split) const {
    const int dTop = symbol_at(b.to - 1);
    int next[kScanKeys];
    for (int key = 0; key < kScanKeys; ++key) {
      int before = 0;
      for (int t = 0; t < s; ++t) {
        before += counts[t * kScanKeys + key];
      }
      next[key] = (key >> 8) <= dTop ? cursor(key, dTop) - before : 0;
    }
    int bottom = 0;
    int top = 0;
    slice(b, s, bottom, top);
    bottom = split > bottom ? split + 1 : bottom;
    for (int j = top - 1; j >= bottom; --j) {
      const int x = ct.induced[j - b.from];
      if (x >= 0) {
        order[--next[ct.keys[j - b.from]]] = x;
      }
    }
  }

  void advance_cursors(Block b, const int *counts, int slices) const {
    const int dTop = symbol_at(b.to - 1);
    for (int key = 0; key < kScanKeys; ++key) {
      int total = 0;
      for (int t = 0; t < slices; ++t) {
        total += counts[t * kScanKeys + key];
      }
      if (total != 0) {
        cursor(key, dTop) -= total;
      }
    }
  }

  // Thread 0 places block b alone, in scan order from entry `start` down to
  // entry `stop`: from what the slices gathered, or (`gathered` false) read
  // as it goes, as the single-threaded scan does, and then notes where it
  // places at entry `guard` or after it in scan order.
  void place_alone(Block b, int start, int stop, bool gathered,
                   int guard = INT_MAX) const {
    int *const pairs = ct.layout.pairs;
    int d = symbol_at(start);
    for (int j = start; j >= stop; --j) {
      if (j > ct.skipTo) {
        j = static_cast<int>(ct.skipTo) + 1;
        continue;
      }
      while (ct.descendingStart[d] > j) {
        --d;
      }
      if (j < ct.descendingEnd[d]) {
        j = ct.descendingStart[d];
        continue;
      }
      int x = kNotYetFilled;
      unsigned char c = 0;
      if (gathered) {
        x = ct.induced[j - b.from];
        c = static_cast<unsigned char>(ct.keys[j - b.from]);
      } else if (j - kGatherAhead >= stop) {
        const int ahead = order[j - kGatherAhead];
        __builtin_prefetch(copy + (ahead > 0 ? ahead - 1 : 0));
      }
      if (x == kNotYetFilled) {
        x = induced(order[j], d, c);
      }
      if (x < 0) {
        continue;
      }
      const int slot = --pairs[(c << 8) | d];
      if (!gathered && slot >= guard) {
        ct.directOverlap = true;
      }
      if (c == d && slot == j - 1) {
        const int k = run_length(copy, x, c);
        place_run(ct, order, j - 1, -1, x, k);
        pairs[(c << 8) | d] = j - k;
        ct.skipTo = j - k;
      } else {
        if (slot >= b.from - int64_t{ct.blockSize}) {
          // Read again soon, when the scan comes to it.
          __builtin_prefetch(copy + (x > 0 ? x - 1 : 0));
        }
        order[slot] = x;
      }
    }
  }

  // Thread 0 of a team of two scans block b as one thread does, from its
  // top entry down, where all it places goes below entry `guard`. The loop
  // keeps to locals, a symbol's slots at a time, as gather does: this is
  // the larger share of the block. Should a slot land at `guard` or above
  // after all, place_alone takes over from that entry and notes it. The
  // block starts past the runs placed in bulk (next_block), and a run
  // starts only where a slot lands in the block, so skipTo is not met.
  void scan_direct(Block b, int guard) const {
    const int *const start = ct.descendingStart;
    const int *const end = ct.descendingEnd;
    int *const pairs = ct.layout.pairs;
    int *const entries = order;
    const unsigned char *const text = copy;
    const int bottom = b.from;
    int j = b.to - 1;
    int d = symbol_at(j);
    while (j >= bottom) {
      while (start[d] > j) {
        --d;
      }
      if (j < end[d]) {
        // Nobody reads the descending slots in this scan.
        j = start[d] - 1;
        continue;
      }
      const int low = end[d] > bottom ? end[d] : bottom;
      for (; j >= low; --j) {
        if (j - kGatherAhead >= bottom) {
          const int ahead = entries[j - kGatherAhead];
          __builtin_prefetch(text + (ahead > 0 ? ahead - 1 : 0));
        }
        const int v = entries[j];
        if (v <= 0) {
          continue;
        }
        const int c = text[v - 1];
        if (c > d) {
          continue;
        }
        int &cursor = pairs[(c << 8) | d];
        if (cursor - 1 >= guard) {
          place_alone(b, j, bottom, false, guard);
          return;
        }
        entries[--cursor] = v - 1;
      }
    }
  }
};

// ----- The descending scan -----
//
// Entries 0 to n; suffix i - 1 that descends goes to the next slot of its
// symbol's descending suffixes. A key is that symbol.

struct DescendingScan {
  static constexpr bool kForward = true;
  Team &team;
  CompleteTeam &ct;
  const unsigned char *copy;
  int *order;
  int n;

  // Entries 0 to n.
  int64_t entries() const { return int64_t{n} + 1; }

  Block block(int64_t done, int64_t size) const {
    return Block{static_cast<int>(done), static_cast<int>(done + size)};
  }

  void slice(Block b, int s, int &from, int &to) const {
    const int64_t count = b.to - b.from;
    from = static_cast<int>(slice_start(b.from, count, s, team.size));
    to = static_cast<int>(slice_start(b.from, count, s + 1, team.size));
  }

  bool countable(Block) const { return true; }
  static Block countable_part(Block b) { return b; }

  // The first entry, in scan order, that is still empty once the cursors
  // have moved by the slices' counts (null: they have moved): each
  // symbol's descending slots fill from their first, so that is the
  // lowest cursor short of its slots' end. Nothing before it is read
  // empty.
  int64_t frontier(const int *counts, int slices, Block /*counted*/,
                   int64_t /*next*/) const {
    int64_t first = INT64_MAX;
    for (int c = 0; c < 256; ++c) {
      int64_t next = ct.cursors[c];
      if (counts != nullptr) {
        for (int t = 0; t < slices; ++t) {
          next += counts[t * kScanKeys + c];
        }
      }
      if (next < ct.descendingEnd[c] && next < first) {
        first = next;
      }
    }
    return first;
  }

  // The scan reads every entry.
  static int64_t next_read(int64_t done) { return done; }

  int induced(int v, int j, unsigned char &c) const {
    if (v <= 0) {
      return kPlacesNothing;
    }
    c = copy[v - 1];
    bool down = true;
    if (v < n) {
      const int next = copy[v];
      down = c > next || (c == next && j < ct.descendingEnd[next]);
    }
    return down ? v - 1 : kPlacesNothing;
  }

  // As the ascending scan's, with the record's fields in locals.
  int gather(Block b, int s, int *counts) const {
    int from = 0;
    int to = 0;
    slice(b, s, from, to);
    const int *const end = ct.descendingEnd;
    int *const induced = ct.induced;
    uint16_t *const keys = ct.keys;
    const int *const entries = order;
    const unsigned char *const text = copy;
    const int first = b.from;
    const int last = n;
    int j = from;
    // Before the entries placed in bulk: nobody reads them.
    for (; j < to && j < ct.skipTo; ++j) {
      induced[j - first] = kPlacesNothing;
    }
    int unfilled = -1;
    for (; j < to; ++j) {
      if (j < to - kGatherAhead) {
        const int ahead = entries[j + kGatherAhead];
        __builtin_prefetch(text + (ahead > 0 ? ahead - 1 : 0));
      }
      const int v = entries[j];
      if (v <= 0) {
        const bool empty = v == kEmptySlot;
        induced[j - first] = empty ? kNotYetFilled : kPlacesNothing;
        keys[j - first] = 0;
        if (empty && unfilled < 0) {
          unfilled = j;
          counts = nullptr;
        }
        continue;
      }
      const int c = text[v - 1];
      // The copy is padded past its end, so the symbol after suffix v is
      // read even where v is the last.
      const int next = text[v];
      const bool down = v >= last || c > next || (c == next && j < end[next]);
      induced[j - first] = down ? v - 1 : kPlacesNothing;
      keys[j - first] = static_cast<uint16_t>(c);
      if (counts != nullptr) {
        counts[c] += static_cast<int>(down);
      }
    }
    return unfilled;
  }

  void place_slice(Block b, int s, const int *counts, int split) const {
    int next[256];
    for (int c = 0; c < 256; ++c) {
      int before = 0;
      for (int t = 0; t < s; ++t) {
        before += counts[t * kScanKeys + c];
      }
      next[c] = ct.cursors[c] + before;
    }
    int from = 0;
    int to = 0;
    slice(b, s, from, to);
    to = split >= 0 && split < to ? split : to;
    for (int j = from; j < to; ++j) {
      const int x = ct.induced[j - b.from];
      if (x >= 0) {
        order[next[ct.keys[j - b.from]]++] = x;
      }
    }
  }

  void advance_cursors(Block, const int *counts, int slices) const {
    for (int c = 0; c < 256; ++c) {
      int total = 0;
      for (int t = 0; t < slices; ++t) {
        total += counts[t * kScanKeys + c];
      }
      ct.cursors[c] += total;
    }
  }

  // Thread 0 places block b alone, from entry `start` up to before `stop`,
  // as the ascending scan's.
  void place_alone(Block b, int start, int stop, bool gathered,
                   int guard = -1) const {
    int *const cursors = ct.cursors;
    for (int j = start; j < stop; ++j) {
      if (j < ct.skipTo) {
        j = static_cast<int>(ct.skipTo) - 1;
        continue;
      }
      int x = kNotYetFilled;
      unsigned char c = 0;
      if (gathered) {
        x = ct.induced[j - b.from];
        c = static_cast<unsigned char>(ct.keys[j - b.from]);
      } else if (j + kGatherAhead < stop) {
        const int ahead = order[j + kGatherAhead];
        __builtin_prefetch(copy + (ahead > 0 ? ahead - 1 : 0));
      }
      if (x == kNotYetFilled) {
        x = induced(order[j], j, c);
      }
      if (x < 0) {
        continue;
      }
      const int slot = cursors[c]++;
      if (!gathered && slot < guard) {
        ct.directOverlap = true;
      }
      if (slot == j + 1) {
        const int k = run_length(copy, x, c);
        place_run(ct, order, j + 1, 1, x, k);
        cursors[c] = j + 1 + k;
        ct.skipTo = j + k;
      } else {
        if (slot < b.to + int64_t{ct.blockSize}) {
          __builtin_prefetch(copy + (x > 0 ? x - 1 : 0));
        }
        order[slot] = x;
      }
    }
  }

  // As the ascending scan's, from the block's first entry on, with the
  // cursors in a local copy.
  void scan_direct(Block b, int guard) const {
    int cursors[256];
    for (int c = 0; c < 256; ++c) {
      cursors[c] = ct.cursors[c];
    }
    const int *const end = ct.descendingEnd;
    int *const entries = order;
    const unsigned char *const text = copy;
    const int last = n;
    const int to = b.to;
    int j = b.from;
    for (; j < to; ++j) {
      if (j < to - kGatherAhead) {
        const int ahead = entries[j + kGatherAhead];
        __builtin_prefetch(text + (ahead > 0 ? ahead - 1 : 0));
      }
      const int v = entries[j];
      if (v <= 0) {
        continue;
      }
      const int c = text[v - 1];
      // The copy is padded past its end, as gather reads it.
      const int next = text[v];
      const bool down = v >= last || c > next || (c == next && j < end[next]);
      if (!down) {
        continue;
      }
      if (cursors[c] < guard) {
        break;
      }
      entries[cursors[c]++] = v - 1;
    }
    for (int c = 0; c < 256; ++c) {
      ct.cursors[c] = cursors[c];
    }
    if (j < to) {
      place_alone(b, j, to, false, guard);
    }
  }
};

// Where the scan goes on after its first `done` entries: past the runs
// placed in bulk and the slots it does not read, as every thread finds it.
template <typename Scan>
int64_t next_block(const Scan &scan, const CompleteTeam &ct, int64_t done) {
  const int64_t entries = scan.entries();
  const int64_t bulk = Scan::kForward ? ct.skipTo : int64_t{scan.n} - ct.skipTo;
  if (bulk > done) {
    done = bulk < entries ? bulk : entries;
  }
  return scan.next_read(done);
}

// Thread 0's report of a scan's progress before a block's barrier, with
// the stop flag read once for the whole team.
void report_scan(Team &team, CompleteTeam &ct, const WatchedStep &watched,
                 int64_t done, int64_t entries) {
  watch_step(team.watch, watched.from, watched.size,
             static_cast<double>(done) / static_cast<double>(entries));
  ct.scanStopped = watch_stopped(team.watch);
}

// The barrier after report_scan: every thread then takes the same
// decision, and thread 0 records a stop for the steps after the scan.
bool scan_stops(Team &team, CompleteTeam &ct, int self) {
  team_wait(team);
  if (ct.scanStopped && self == 0) {
    ct.stopped = true;
  }
  return ct.scanStopped;
}

// The blocks of a scan. Thread 0 writes the decisions (the stop, bulk
// placing) between the barriers where every thread reads them; the slices'
// counters come in two sets by the block's parity, so that thread 0 can
// still read one block's while the threads count the next. Blocks grow
// while the slices place them whole, up to the buffers' size, and shrink
// where thread 0 has to place part of them, which every thread knows alike
// after the first barrier.
template <typename Scan>
void run_scan(const Scan &scan, int self, CompleteSortStep step,
              int64_t skipFrom) {
  Team &team = scan.team;
  CompleteTeam &ct = scan.ct;
  const int64_t largest = ct.blockSize;
  const int64_t smallest = largest / 32 > 0 ? largest / 32 : 1;
  const int64_t entries = scan.entries();
  const WatchedStep watched = complete_sort_step(team.watch, team.n, step);
  const int slices = team.size;
  if (self == 0) {
    ct.skipTo = skipFrom;
    ct.runCount = 0;
    ct.directShare = kFirstShare;
    ct.frontier = scan.frontier(nullptr, 0, Block{0, 0}, 0);
  }
  team_wait(team);
  int64_t done = 0;
  int64_t size = largest / 4 > smallest ? largest / 4 : smallest;
  Block counted{0, 0};   // thread 0: the last block, if placed by slices,
  int countedSlices = 0; // and the slices that placed it
  int64_t chainRun = chain_block(slices); // entries of a chain placed alone
  for (int64_t k = 0; done < entries; ++k) {
    // Past the entries placed in bulk at once: nothing reads them.
    done = next_block(scan, ct, done);
    if (done >= entries) {
      break;
    }
    // Blocks end at the frontier when that leaves enough entries for the
    // slices: then nothing in them is read empty.
    int64_t wanted = size < entries - done ? size : entries - done;
    const int64_t clear = ct.frontier - done;
    if (clear >= 0 && clear < least_clear(slices)) {
      // A chain just before the frontier, such as the suffixes of a bucket
      // that its own entries place: thread 0 scans it alone as one thread
      // does, reading each entry as it comes to it, twice as far each block
      // while it goes on, and the team takes over after it. Gathering
      // would find most of it empty. Thread 0 looks at the frontier every
      // least_clear entries and hands back to the team as soon as a split
      // block fits before it: a long chain block would otherwise go on
      // alone well past the chain's end.
      const int64_t chained = wanted < chainRun ? wanted : chainRun;
      if (self == 0) {
        report_scan(team, ct, watched, done, entries);
      }
      // Every thread has read the frontier and the runs' end by now.
      if (scan_stops(team, ct, self)) {
        break;
      }
      if (self == 0) {
        if (counted.to > counted.from) {
          scan.advance_cursors(counted,
                               ct.sliceCounts +
                                   static_cast<ptrdiff_t>(1 - (k & 1)) *
                                       slices * kScanKeys,
                               countedSlices);
          counted = Block{0, 0};
        }
        const int64_t look = least_clear(slices);
        int64_t scanned = 0;
        while (scanned < chained) {
          const int64_t piece =
              chained - scanned < look ? chained - scanned : look;
          const Block part = scan.block(done + scanned, piece);
          scan.place_alone(part, Scan::kForward ? part.from : part.to - 1,
                           Scan::kForward ? part.to : part.from, false);
          scanned += piece;
          const int64_t next = next_block(scan, ct, done + scanned);
          ct.frontier = scan.frontier(nullptr, 0, Block{0, 0}, next);
          if (ct.frontier - next >= 4 * look) {
            break;
          }
        }
        ct.chainScanned = scanned;
      }
      team_wait(team);
      const bool chainGoesOn = ct.chainScanned == chained;
      done += ct.chainScanned;
      chainRun = !chainGoesOn             ? chain_block(slices)
                 : 2 * chainRun < largest ? 2 * chainRun
                                          : largest;
      size = 2 * size < largest ? 2 * size : largest;
      continue;
    }
    if (clear >= least_clear(slices) && clear < wanted) {
      wanted = clear;
    }
    Block b = scan.countable_part(scan.block(done, wanted));
    if (b.to - b.from < least_clear(slices) && b.to - b.from < wanted) {
      // Too few entries for the slices in the slots of two symbols: thread
      // 0 places a short block across more of them alone.
      const int64_t alone = chain_block(slices);
      b = scan.block(done, wanted < alone ? wanted : alone);
    }
    const int parity = static_cast<int>(k & 1);
    int *counts = ct.sliceCounts != nullptr && scan.countable(b)
                      ? ct.sliceCounts +
                            static_cast<ptrdiff_t>(parity) * slices * kScanKeys
                      : nullptr;
    // A team of two splits a block that lies wholly before the frontier:
    // thread 0 scans its first part as one thread does, reading each entry
    // and placing from it at once, while thread 1 gathers the rest for the
    // two to place. All that thread 0 places goes at or past the frontier,
    // so none of it lands in the block.
    Block direct{0, 0};
    if (slices == 2 && counts != nullptr &&
        ct.frontier - done >= b.to - b.from &&
        b.to - b.from >= 4 * least_clear(slices)) {
      const int share = static_cast<int>((int64_t{b.to} - b.from) *
                                         ct.directShare / kShareUnits);
      direct = Scan::kForward ? Block{b.from, b.from + share}
                              : Block{b.to - share, b.to};
      b = Scan::kForward ? Block{b.from + share, b.to}
                         : Block{b.from, b.to - share};
    }
    const bool scansDirect = direct.to > direct.from;
    if (counts != nullptr && (!scansDirect || self == 1)) {
      for (int t = scansDirect ? 0 : self; t <= self; ++t) {
        int *const own = counts + static_cast<ptrdiff_t>(t) * kScanKeys;
        for (int key = 0; key < kScanKeys; ++key) {
          own[key] = 0;
        }
      }
    }
    auto advance_counted = [&] {
      if (counted.to > counted.from) {
        // The cursors after the block before, from its counts.
        scan.advance_cursors(counted,
                             ct.sliceCounts +
                                 static_cast<ptrdiff_t>(1 - parity) * slices *
                                     kScanKeys,
                             countedSlices);
      }
    };
    if (!scansDirect) {
      ct.firstUnfilled[self] = scan.gather(
          b, self,
          counts != nullptr ? counts + static_cast<ptrdiff_t>(self) * kScanKeys
                            : nullptr);
    } else if (self == 1) {
      const uint64_t start = ticks();
      for (int t = 0; t < 2; ++t) {
        ct.firstUnfilled[t] =
            scan.gather(b, t, counts + static_cast<ptrdiff_t>(t) * kScanKeys);
      }
      ct.gatherTicks = ticks() - start;
    }
    uint64_t directTicks = 0;
    if (self == 0) {
      advance_counted();
      if (scansDirect) {
        ct.directOverlap = false;
        int guard = Scan::kForward ? b.to : b.from;
#ifdef MORVEL_SORT_PROBE
        if (probeRescanDirect != 0) {
          // place_alone takes over at the first slot.
          guard = Scan::kForward ? INT_MAX : INT_MIN;
        }
#endif
        const uint64_t start = ticks();
        scan.scan_direct(direct, guard);
        directTicks = ticks() - start;
#ifdef MORVEL_SORT_PROBE
        probeDirectEntries += direct.to - direct.from;
        ct.directOverlap = ct.directOverlap || probeRescanDirect != 0;
#endif
      }
      report_scan(team, ct, watched, done, entries);
    }
    if (scan_stops(team, ct, self)) {
      break;
    }
    // Thread 0's own scan placed in the block after all, whose rest thread
    // 1 gathered meanwhile: thread 0 scans that rest alone too.
    const bool rescan = scansDirect && ct.directOverlap;
    if (rescan) {
      counts = nullptr;
    } else if (scansDirect && self == 0) {
      ct.directShare =
          next_share(ct.directShare, direct.to - direct.from, directTicks,
                     int64_t{b.to} - b.from, ct.gatherTicks);
    }
    // The first entry not yet filled, in scan order, and its slice: the
    // slices place what comes before it, thread 0 the rest.
    int split = -1;
    int splitSlice = slices;
    for (int t = 0; t < slices; ++t) {
      if (ct.firstUnfilled[t] >= 0) {
        split = ct.firstUnfilled[t];
        splitSlice = t;
        break;
      }
    }
    const int64_t count = b.to - b.from;
    // The entries from the first not yet filled on, which the slices leave.
    const int64_t rest =
        counts == nullptr ? count
        : split < 0       ? 0
                    : (Scan::kForward ? b.to - split : split + 1 - b.from);
    // Where they are most of the block, the scan is a chain there: thread 0
    // places them in order, and large blocks spare barriers. Else the next
    // block starts with them, gathered again once what fills them is placed
    // (the block's first entry is always filled, so the scan moves on).
    const bool chain = 2 * rest > count;
    // A chain that starts in the block is placed alone only so far: where
    // it ends soon, as at the suffixes of a bucket that its own entries
    // place, the team takes over again after it; a chain that goes on
    // (runs, periodic strings) is given twice as much each block.
    int64_t advance = chain ? count : count - rest;
    if (counts != nullptr && split >= 0 && chain &&
        count - rest + chainRun < count) {
      advance = count - rest + chainRun;
    }
    chainRun = chain ? (2 * chainRun < largest ? 2 * chainRun : largest)
                     : chain_block(slices);
    const int stop = Scan::kForward ? static_cast<int>(b.from + advance)
                                    : static_cast<int>(b.to - advance);
    advance += direct.to - direct.from;
    if (counts != nullptr) {
      if (self <= splitSlice) {
        scan.place_slice(b, self, counts, split);
      }
      if (split >= 0 && chain) {
        team_wait(team);
        if (self == 0) {
          scan.advance_cursors(b, counts, splitSlice + 1);
          scan.place_alone(b, split, stop, true);
        }
      }
    } else if (self == 0) {
      scan.place_alone(b, Scan::kForward ? b.from : b.to - 1, stop, !rescan);
    }
    if (self == 0) {
      counted = counts != nullptr && !chain ? b : Block{0, 0};
      countedSlices = split < 0 ? slices : splitSlice + 1;
      // Where the next block may end: the slices only read the cursors
      // now, and counted's counts are final. The next block starts where
      // every thread will find it, past the runs placed in bulk and the
      // slots the scan does not read: the ascending scan's frontier is
      // searched in the slots of the symbol there.
      ct.frontier = scan.frontier(
          counted.to > counted.from
              ? ct.sliceCounts +
                    static_cast<ptrdiff_t>(parity) * slices * kScanKeys
              : nullptr,
          countedSlices, counted, next_block(scan, ct, done + advance));
    }
    done += advance;
    size = rest == 0 || chain ? (2 * size < largest ? 2 * size : largest)
                              : (size / 2 > smallest ? size / 2 : smallest);
    team_wait(team);
  }
  // The cursors are not read after the last block.
  place_team_runs(team, self);
  team_wait(team);
}

} // namespace

void induce_ascending_team(Team &team, int self) {
  if (self == 0) {
#ifdef MORVEL_SORT_PROBE
    probeDirectEntries = 0;
#endif
    plan_blocks(team);
  }
  team_wait(team);
  CompleteTeam &ct = team.complete;
  const AscendingScan scan{team, ct, ct.layout.copy, team.I, team.n};
  run_scan(scan, self, kAscendingStep, int64_t{team.n} + 1);
}

void induce_descending_team(Team &team, int self) {
  CompleteTeam &ct = team.complete;
  if (self == 0) {
    for (int c = 0; c < 256; ++c) {
      ct.cursors[c] = ct.descendingStart[c];
    }
  }
  const DescendingScan scan{team, ct, ct.layout.copy, team.I, team.n};
  run_scan(scan, self, kDescendingStep, -1);
}

} // namespace morvel_sort

#ifdef MORVEL_SORT_PROBE
extern "C" void morvel_sort_probe_set_scan_block(int entries) {
  morvel_sort::probeScanBlock = entries;
}

// Entries that thread 0 of a team of two scanned itself, reading and
// placing at once, in the last sort's induction scans.
extern "C" int64_t morvel_sort_probe_direct_entries(void) {
  return morvel_sort::probeDirectEntries;
}

// Whether each block that thread 0 of a team of two scans in part is then
// taken as one where it placed in the part that thread 1 gathered.
extern "C" void morvel_sort_probe_set_rescan_direct(int rescan) {
  morvel_sort::probeRescanDirect = rescan;
}
#endif
