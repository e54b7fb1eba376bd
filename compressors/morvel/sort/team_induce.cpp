// team_induce.cpp - the two induction scans of the complete sort on a team.
//
// A scan reads the order array in order and places, for each suffix it
// meets, the suffix before it at the cursor of that suffix's bucket; what it
// places it may meet later in the same scan, so the placing stays in scan
// order. What costs is the reading: the symbols before and at each suffix,
// scattered over the copy. So a scan runs in blocks of entries: while
// thread 0 places one block, the other threads gather the next, each a
// slice of it, reading for every entry the suffix to be placed and its
// first symbol. An entry still empty when gathered (placed later from the
// block before, or from its own block) is read again by thread 0 when it
// comes to it. Entries are read and written with relaxed atomics, as
// thread 0 may write an entry while another thread gathers it; an entry is
// written once, so either reading is sound.
//
// Runs of one symbol are a chain: each suffix placed is the next one read.
// When thread 0 places a suffix at the entry right after the one it reads,
// the suffixes before it that start with the same symbol follow it into
// the next entries, one after the other, and it places the whole run at
// once and goes on after it.
//
// The buffers of two blocks are in the key room, free by then.
#include "sort_internal.h"

#include <cstddef>
#include <cstdint>

namespace morvel_sort {

#ifdef MORVEL_SORT_PROBE
// Entries of a block and the run length the team places, when set: short
// strings then take many rounds and runs left to the team.
int probeScanBlock = -1;
#endif

namespace {

// Gathered entries: the suffix to place, or one of these.
constexpr int kPlacesNothing = -1;
constexpr int kNotYetFilled = -2;

// Entries of a block, at most.
constexpr int kScanBlock = 1 << 16;
constexpr int kGatherAhead = 16;

inline int load_entry(const int *order, int64_t j) {
  return __atomic_load_n(order + j, __ATOMIC_RELAXED);
}

inline void store_entry(int *order, int64_t j, int value) {
  __atomic_store_n(order + j, value, __ATOMIC_RELAXED);
}

// Carves the two blocks' buffers from the key room.
void plan_blocks(Team &team) {
  CompleteTeam &ct = team.complete;
  auto *const room = reinterpret_cast<int *>(ct.layout.keys);
  const int64_t ints = int64_t{team.n} + 1 - (room - team.V);
  // Two blocks of an int and a byte per entry.
  int64_t block = ints * 4 / 10;
  const int64_t wanted = int64_t{team.n} / 64 > 1024 ? team.n / 64 : 1024;
  block = block < wanted ? block : wanted;
  block = block < kScanBlock ? block : kScanBlock;
  block = block > 1 ? block : 1;
#ifdef MORVEL_SORT_PROBE
  if (probeScanBlock > 0 && probeScanBlock < block) {
    block = probeScanBlock;
  }
#endif
  ct.blockSize = static_cast<int>(block);
  ct.induced[0] = room;
  ct.induced[1] = room + block;
  ct.symbol[0] = reinterpret_cast<unsigned char *>(room + 2 * block);
  ct.symbol[1] = ct.symbol[0] + block;
}

// The ascending scan: entries n down to 1, the ascending slots of each
// symbol d from the right; suffix i - 1 that starts with c <= d goes to the
// last free slot of pair c, d.
struct AscendingScan {
  static constexpr bool kForward = false;

  const CompleteTeam &ct;
  const unsigned char *copy;
  int n;

  // The symbol whose slots hold entry j.
  int symbol_at(int j) const {
    int d = 255;
    while (ct.descendingStart[d] > j) {
      --d;
    }
    return d;
  }

  // What entry j, holding suffix v of symbol d's slots, places.
  int induced(int v, int d, unsigned char &c) const {
    if (v <= 0) {
      return kPlacesNothing;
    }
    c = copy[v - 1];
    return c <= d ? v - 1 : kPlacesNothing;
  }
};

// The descending scan: entries 0 to n; suffix i - 1 that descends goes to
// the next slot of its symbol's descending suffixes.
struct DescendingScan {
  static constexpr bool kForward = true;

  const CompleteTeam &ct;
  const unsigned char *copy;
  int n;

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
};

// Block k of a scan: entries from..to-1, read from the first in scan order.
struct Block {
  int from;
  int to;
};

Block ascending_block(int n, int64_t k, int size) {
  const int64_t to = int64_t{n} + 1 - k * size;
  const int64_t from = to - size > 1 ? to - size : 1;
  return Block{static_cast<int>(from), static_cast<int>(to)};
}

Block descending_block(int n, int64_t k, int size) {
  const int64_t from = k * size;
  const int64_t to = from + size < int64_t{n} + 1 ? from + size : int64_t{n} + 1;
  return Block{static_cast<int>(from), static_cast<int>(to)};
}

// Gathers entries from..to-1 of the ascending scan's block b.
void gather_ascending(const AscendingScan &scan, const int *order, Block b,
                      int from, int to, int *induced, unsigned char *symbols) {
  int d = scan.symbol_at(to - 1);
  for (int j = to - 1; j >= from; --j) {
    while (scan.ct.descendingStart[d] > j) {
      --d;
    }
    if (j < scan.ct.descendingEnd[d]) {
      // Thread 0 passes over the descending slots too.
      j = scan.ct.descendingStart[d];
      continue;
    }
    int *const out = induced + (j - b.from);
    if (j - kGatherAhead >= from) {
      const int ahead = load_entry(order, j - kGatherAhead);
      __builtin_prefetch(scan.copy + (ahead > 0 ? ahead - 1 : 0));
    }
    const int v = load_entry(order, j);
    if (v == kEmptySlot) {
      *out = kNotYetFilled;
      continue;
    }
    *out = scan.induced(v, d, symbols[j - b.from]);
  }
}

void gather_descending(const DescendingScan &scan, const int *order, Block b,
                       int from, int to, int *induced,
                       unsigned char *symbols) {
  for (int j = from; j < to; ++j) {
    if (j + kGatherAhead < to) {
      const int ahead = load_entry(order, j + kGatherAhead);
      __builtin_prefetch(scan.copy + (ahead > 0 ? ahead - 1 : 0));
    }
    int *const out = induced + (j - b.from);
    const int v = load_entry(order, j);
    if (v == kEmptySlot) {
      *out = kNotYetFilled;
      continue;
    }
    *out = scan.induced(v, j, symbols[j - b.from]);
  }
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

// Runs from this length on are left to the whole team, at the end of the
// scan: nothing reads their entries before then but the next scan.
constexpr int kTeamRun = 1 << 14;

// Places the run of suffixes x, x - 1, ... x - k + 1 at slots from `slot` on
// in direction `step`: the last one at once, as the scan reads it next, the
// others by the team later where the record has room.
void place_run(CompleteTeam &ct, int *order, int64_t slot, int step, int x,
               int k) {
  int teamRun = kTeamRun;
#ifdef MORVEL_SORT_PROBE
  teamRun = probeScanBlock > 0 ? probeScanBlock : teamRun;
#endif
  int later = 0;
  if (k - 1 >= teamRun && ct.runCount < kMaxTeamRuns) {
    ct.runs[ct.runCount++] = TeamRun{slot, step, x, k - 1};
    later = k - 1;
  }
  for (int u = later; u < k; ++u) {
    store_entry(order, slot + int64_t{step} * u, x - u);
  }
}

// Every thread writes its share of the runs left to the team.
void place_team_runs(Team &team, int self) {
  const CompleteTeam &ct = team.complete;
  for (int r = 0; r < ct.runCount; ++r) {
    const TeamRun &run = ct.runs[r];
    const int from = static_cast<int>(slice_start(0, run.count, self, team.size));
    const int to =
        static_cast<int>(slice_start(0, run.count, self + 1, team.size));
    int *const order = team.I;
    for (int u = from; u < to; ++u) {
      order[run.slot + int64_t{run.step} * u] = run.first - u;
    }
  }
}

// Thread 0 places the ascending scan's block b; skipTo: the entries above it
// are placed in bulk already.
void place_ascending(CompleteTeam &ct, const AscendingScan &scan, int *order,
                     Block b, const int *induced, const unsigned char *symbols,
                     int64_t &skipTo) {
  int *const pairs = ct.layout.pairs;
  int d = scan.symbol_at(b.to - 1);
  for (int j = b.to - 1; j >= b.from; --j) {
    if (j > skipTo) {
      j = static_cast<int>(skipTo) + 1;
      continue;
    }
    while (scan.ct.descendingStart[d] > j) {
      --d;
    }
    if (j < scan.ct.descendingEnd[d]) {
      j = scan.ct.descendingStart[d];
      continue;
    }
    int x = induced[j - b.from];
    unsigned char c = symbols[j - b.from];
    if (x == kNotYetFilled) {
      x = scan.induced(load_entry(order, j), d, c);
    }
    if (x < 0) {
      continue;
    }
    const int slot = --pairs[(c << 8) | d];
    if (c == d && slot == j - 1) {
      const int k = run_length(scan.copy, x, c);
      place_run(ct, order, j - 1, -1, x, k);
      pairs[(c << 8) | d] = j - k;
      skipTo = j - k;
    } else {
      store_entry(order, slot, x);
    }
  }
}

// Thread 0 places the descending scan's block b; the entries below skipTo
// are placed in bulk already.
void place_descending(CompleteTeam &ct, const DescendingScan &scan,
                      int *order, int *cursors, Block b, const int *induced,
                      const unsigned char *symbols, int64_t &skipTo) {
  for (int j = b.from; j < b.to; ++j) {
    if (j < skipTo) {
      j = static_cast<int>(skipTo) - 1;
      continue;
    }
    int x = induced[j - b.from];
    unsigned char c = symbols[j - b.from];
    if (x == kNotYetFilled) {
      x = scan.induced(load_entry(order, j), j, c);
    }
    if (x < 0) {
      continue;
    }
    const int slot = cursors[c]++;
    if (slot == j + 1) {
      const int k = run_length(scan.copy, x, c);
      place_run(ct, order, j + 1, 1, x, k);
      cursors[c] = j + 1 + k;
      skipTo = j + k;
    } else {
      store_entry(order, slot, x);
    }
  }
}

// Whether block b lies wholly in the entries placed in bulk.
inline bool block_skipped(bool forward, Block b, int64_t skipTo) {
  return forward ? b.to <= skipTo : b.from > skipTo;
}

// The rounds of a scan: in round r the other threads gather block r while
// thread 0 places block r - 1; a barrier ends each round. Thread 0 hands on
// where the bulk placing got to and whether the watch stopped the scan in
// slots of the round's parity, which nobody reads once the next round's
// barrier is passed.
template <typename Scan, typename BlockOf, typename Gather, typename Place>
void run_scan(Team &team, int self, CompleteSortStep step, BlockOf block_of,
              Gather gather, Place place) {
  CompleteTeam &ct = team.complete;
  const int size = ct.blockSize;
  const int64_t blocks = (int64_t{team.n} + size) / size;
  const WatchedStep watched = complete_sort_step(team.watch, team.n, step);
  const int gatherers = team.size - 1;
  int64_t skipTo = Scan::kForward ? -1 : int64_t{team.n} + 1;
  if (self == 0) {
    ct.skipTo[1] = skipTo;
    ct.scanStopped[1] = false;
    ct.runCount = 0;
  }
  team_wait(team);
  for (int64_t r = 0; r <= blocks; ++r) {
    const int parity = static_cast<int>(r & 1);
    if (self == 0) {
      if (r > 0) {
        place(block_of(r - 1), ct.induced[1 - parity], ct.symbol[1 - parity],
              skipTo);
        watch_step(team.watch, watched.from, watched.size,
                   static_cast<double>(r) / static_cast<double>(blocks + 1));
      }
      ct.skipTo[parity] = skipTo;
      ct.scanStopped[parity] = watch_stopped(team.watch);
    } else if (r < blocks) {
      const Block b = block_of(r);
      if (!block_skipped(Scan::kForward, b, ct.skipTo[1 - parity])) {
        const int64_t count = b.to - b.from;
        const int from =
            static_cast<int>(slice_start(b.from, count, self - 1, gatherers));
        const int to =
            static_cast<int>(slice_start(b.from, count, self, gatherers));
        gather(b, from, to, ct.induced[parity], ct.symbol[parity]);
      }
    }
    team_wait(team);
    if (ct.scanStopped[parity]) {
      if (self == 0) {
        ct.stopped = true;
      }
      break;
    }
  }
  place_team_runs(team, self);
  team_wait(team);
}

} // namespace

void induce_ascending_team(Team &team, int self) {
  if (self == 0) {
    plan_blocks(team);
  }
  team_wait(team);
  CompleteTeam &ct = team.complete;
  const AscendingScan scan{ct, ct.layout.copy, team.n};
  int *const order = team.I;
  const int n = team.n;
  const int size = ct.blockSize;
  run_scan<AscendingScan>(
      team, self, kAscendingStep,
      [n, size](int64_t k) { return ascending_block(n, k, size); },
      [&](Block b, int from, int to, int *induced, unsigned char *symbols) {
        gather_ascending(scan, order, b, from, to, induced, symbols);
      },
      [&](Block b, const int *induced, const unsigned char *symbols,
          int64_t &skipTo) {
        place_ascending(ct, scan, order, b, induced, symbols, skipTo);
      });
}

void induce_descending_team(Team &team, int self) {
  CompleteTeam &ct = team.complete;
  const DescendingScan scan{ct, ct.layout.copy, team.n};
  int *const order = team.I;
  const int n = team.n;
  const int size = ct.blockSize;
  int cursors[256];
  for (int c = 0; c < 256; ++c) {
    cursors[c] = ct.descendingStart[c];
  }
  run_scan<DescendingScan>(
      team, self, kDescendingStep,
      [n, size](int64_t k) { return descending_block(n, k, size); },
      [&](Block b, int from, int to, int *induced, unsigned char *symbols) {
        gather_descending(scan, order, b, from, to, induced, symbols);
      },
      [&](Block b, const int *induced, const unsigned char *symbols,
          int64_t &skipTo) {
        place_descending(ct, scan, order, cursors, b, induced, symbols,
                         skipTo);
      });
}

} // namespace morvel_sort

#ifdef MORVEL_SORT_PROBE
extern "C" void morvel_sort_probe_set_scan_block(int entries) {
  morvel_sort::probeScanBlock = entries;
}
#endif
