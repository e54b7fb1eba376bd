// Fuzz target for tanvik_suffix_sort_threads: the arrays of a team of the
// thread count that the input names must equal those of the single-threaded
// sort, entry for entry. The target links the sorter built with its probe
// hooks, which let inputs of any length take the threaded path.
//
// Input layout: byte 0 picks the thread count (bits 0-2), the size from
// which the team divides a group (bits 3-4: the library's, 1, 16 or 64
// entries), whether the team's deep first sort orders by one word, as
// from 2^25 symbols on (bit 5), whether the deep first sort keeps its
// counters outside the arrays, so that strings of a few hundred symbols
// take it and the team's complete sort (bit 6), and, bit 7, which filler
// length a filler input takes (the longer) or, for the other inputs,
// whether the induction scans of the team's complete sort take blocks of
// 16 entries (of three on a few inputs; teams below 64 threads) and leave
// runs from that length on to the team (on two threads, by the digest,
// also as if thread 0's own part of a block placed in the rest); byte 1
// the alphabet size, byte 2 the base, byte 3 the garbage left in the
// arrays; the rest are the symbols, one byte each for alphabets up to 256
// symbols, four bytes (little endian) each above.
//
// Two costly kinds of input are kept rare by a digest of the whole input,
// so that no mutation makes them common. One input in kFillerShare puts its
// symbols (for alphabets of 2 to 256) after random filler, whose lengths
// lie just below the thresholds of the deep first sort with the counters in
// the arrays and of the single-threaded complete sort, which two threads
// take for bytes. And a team of 64 threads, more than the processors, waits
// at every barrier for threads that none runs, which costs tens of
// ordinary inputs: of the inputs that name it, one in kLargestTeamShare
// gets it, the others 16 threads. It divides only groups of 64 entries and
// up: dividing every group, on 64 threads, took up to a thousand ordinary
// inputs, and a team of 16 runs the same code. The digest also picks, for
// half of the inputs, a team's placing of strings that repeat one block at
// any length (the library's from 2^22 symbols). And one input in
// kEchoShare (byte alphabets, no filler) repeats its symbols a few times,
// each copy with one symbol changed at a place of its own: the turning
// suffixes of the copies then agree far beyond the first sort's depth, in
// groups of a few, which the team's passes over the reduced string sort
// with the groups' known depths.
#include "morvel.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" void morvel_sort_probe_set_thread_crossover(int n);
extern "C" void morvel_sort_probe_set_counters_outside(int outside);
extern "C" void morvel_sort_probe_set_least_large(int size);
extern "C" void morvel_sort_probe_set_two_words_below(int n);
extern "C" void morvel_sort_probe_set_scan_block(int entries);
extern "C" void morvel_sort_probe_set_rescan_direct(int rescan);
extern "C" void morvel_sort_probe_set_least_repeats_on_team(int n);

namespace {

constexpr size_t kMaxSymbols = 4096;
// A filler input costs as much as tens of ordinary ones.
constexpr uint32_t kFillerShare = 64;
// Byte alphabets take the deep first sort from 87,599 symbols, and one
// thread's complete sort from 93,439 (but not at 93,440-93,442).
constexpr size_t kFillerLengths[] = {87590, 93430};

const int kThreadCounts[] = {1, 2, 3, 4, 5, 8, 16, 64};
constexpr int kLargestTeam = 64;
constexpr uint32_t kLargestTeamShare = 16;
const int kLeastLarge[] = {-1, 1, 16, 64};
constexpr uint32_t kTinyBlockShare = 8;
constexpr int kTinyBlockTeam = 8;

constexpr uint32_t kEchoShare = 4;
constexpr uint32_t kMostEchoes = 8;

const int kAlphabets[] = {1,    2,     3,       4,           7,
                          16,   255,   256,     257,         1000,
                          4096, 65536, 1 << 20, INT_MAX / 2, INT_MAX};

uint32_t digest(const uint8_t *data, size_t size) {
  uint32_t h = 2166136261U;
  for (size_t i = 0; i < size; ++i) {
    h = (h ^ data[i]) * 16777619U;
  }
  return h;
}

void check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

int pickBase(uint8_t choice, int alphabet) {
  const int highest = INT_MAX - alphabet;
  switch (choice % 4) {
  case 0:
    return 0;
  case 1:
    return std::min(-5, highest);
  case 2:
    return INT_MIN + 1;
  default:
    return highest;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) {
    return 0;
  }
  morvel_sort_probe_set_thread_crossover(0);
  const uint32_t rare = digest(data, size);
  const uint8_t threadChoice = data[0];
  int threads = kThreadCounts[threadChoice & 7];
  if (threads == kLargestTeam && rare / kFillerShare % kLargestTeamShare != 0) {
    threads = 16;
  }
  int leastLarge = kLeastLarge[(threadChoice >> 3) & 3];
  if (threads == kLargestTeam && leastLarge >= 0) {
    leastLarge = kLargestTeam;
  }
  morvel_sort_probe_set_least_large(leastLarge);
  morvel_sort_probe_set_two_words_below((threadChoice & 0x20) != 0 ? 0 : -1);
  morvel_sort_probe_set_counters_outside((threadChoice >> 6) & 1);
  const bool afterFiller = rare % kFillerShare == 0;
  const size_t fillerLength = kFillerLengths[threadChoice >> 7];
  // A scan block of three entries meets the team at a barrier every three
  // entries: the smallest blocks are kept for one input in kTinyBlockShare,
  // and for teams of up to kTinyBlockTeam. Under the sanitizers 4,096
  // entries in blocks of three took 0.7 s on 8 threads, 2 s on 16 and over
  // 20 s on 64, where every barrier waits for threads that no processor
  // runs; in blocks of 16, 0.5 s on 16 and 5 s on 64. The largest team
  // keeps the library's blocks.
  const bool tinyBlocks =
      threads <= kTinyBlockTeam &&
      rare / kFillerShare / kLargestTeamShare % kTinyBlockShare == 0;
  const bool smallBlocks =
      !afterFiller && threads < kLargestTeam && (threadChoice & 0x80) != 0;
  morvel_sort_probe_set_scan_block(smallBlocks ? (tinyBlocks ? 3 : 16) : -1);
  // A team of two scans part of its blocks on thread 0 alone; half the
  // inputs that take small blocks on two threads then scan the rest the
  // way the scan does where that part placed in it.
  morvel_sort_probe_set_rescan_direct(
      smallBlocks && threads == 2 && (rare >> 24) % 2 == 0 ? 1 : 0);
  morvel_sort_probe_set_least_repeats_on_team((rare >> 13) % 2 == 0 ? 0 : -1);
  const int alphabet =
      kAlphabets[data[1] % (sizeof kAlphabets / sizeof kAlphabets[0])];
  const int base = pickBase(data[2], alphabet);
  const int limit = base + alphabet;
  const uint8_t garbage = data[3];
  data += 4;
  size -= 4;

  const bool wide = alphabet > 256;
  const size_t width = wide ? 4 : 1;
  const size_t fuzzed = std::min(size / width, kMaxSymbols);
  const size_t filler = afterFiller && !wide && alphabet > 1 ? fillerLength : 0;
  const size_t n = filler + fuzzed;
  std::vector<int> symbols(n + 1);
  uint32_t x = 2463534242U;
  for (size_t i = 0; i < filler; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    symbols[i] = static_cast<int>(
        base + static_cast<int64_t>(x % static_cast<uint32_t>(alphabet)));
  }
  for (size_t i = 0; i < fuzzed; ++i) {
    uint32_t raw = data[i * width];
    if (wide) {
      std::memcpy(&raw, data + i * width, 4);
    }
    const int64_t offset = raw % static_cast<uint32_t>(alphabet);
    symbols[filler + i] = static_cast<int>(base + offset);
  }
  const size_t echoes = 2 + (rare >> 29) % (kMostEchoes - 1);
  if (!wide && filler == 0 && alphabet > 1 && fuzzed >= 2 * echoes &&
      (rare >> 27) % kEchoShare == 0) {
    // The first block of fuzzed / echoes symbols, again in each block after
    // it, with the symbol at a place taken from the block itself changed.
    const size_t block = fuzzed / echoes;
    for (size_t i = block; i < fuzzed; ++i) {
      symbols[i] = symbols[i - block];
    }
    for (size_t copy = 1; copy < echoes; ++copy) {
      const size_t at = copy * block + data[copy] % block;
      symbols[at] = symbols[at] == limit - 1 ? base : symbols[at] + 1;
    }
  }
  symbols[n] = static_cast<int>(garbage * 0x01010101U);
  std::vector<int> order(n + 1, -static_cast<int>(garbage));
  std::vector<int> teamSymbols = symbols;
  std::vector<int> teamOrder(n + 1, static_cast<int>(garbage) << 8);

  tanvik_suffix_sort(symbols.data(), order.data(), static_cast<int>(n), limit,
                     base);
  tanvik_suffix_sort_threads(teamSymbols.data(), teamOrder.data(),
                             static_cast<int>(n), limit, base, threads);
  check(teamOrder == order);
  check(teamSymbols == symbols);
  return 0;
}
