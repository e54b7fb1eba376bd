// Fuzz target for tanvik_suffix_sort: arbitrary symbol strings over
// alphabets and bases anywhere within the caller's contract, checked against
// a brute-force sort of the suffixes (short inputs), the order of every two
// neighbouring suffixes (all inputs) and the inverse-permutation property.
//
// Input layout: byte 0 picks the alphabet size, byte 1 the base (its value
// mod 5), which filler length a filler input takes ((value / 5) odd: the
// longer), and whether the deep first sort keeps its counters outside the
// arrays, so that strings of a few hundred symbols take it ((value / 10)
// odd; the target links the sorter's probe build); byte 2 the garbage left
// in the arrays; the rest are the symbols, one byte each for alphabets up
// to 256 symbols, four bytes (little endian) each above.
//
// One input in kFillerShare, chosen by a digest of the whole input so that
// no mutation makes them common, puts its symbols (for alphabets of 2 to
// 256) after random filler. Each filler length lies just below one of the
// sorter's thresholds, so that the fuzzed lengths cross it: the deep first
// sort with the counters in the arrays, and the complete sort from the
// turning suffixes. The fuzzed symbols come at the end, where the last
// suffixes are shorter than the first sort's depth.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "morvel.h"

extern "C" void morvel_sort_probe_set_counters_outside(int outside);

namespace {

constexpr size_t kMaxSymbols = 4096;
constexpr size_t kMaxBruteForce = 300;
// A filler input costs as much as tens of ordinary ones.
constexpr uint32_t kFillerShare = 64;
// Byte alphabets take the deep first sort from 87,599 symbols, and the
// complete sort from 93,439 (but not at 93,440-93,442).
constexpr size_t kFillerLengths[] = {87590, 93430};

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

// The base: one of a few fixed ones, kept so that limit and base - 1 fit.
int pickBase(uint8_t choice, int alphabet) {
  const int highest = INT_MAX - alphabet; // limit = base + alphabet <= INT_MAX
  switch (choice % 5) {
  case 0:
    return 0;
  case 1:
    return std::min(-5, highest);
  case 2:
    return std::min(1000, highest);
  case 3:
    return INT_MIN + 1;
  default:
    return highest;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) {
    return 0;
  }
  const int alphabet =
      kAlphabets[data[0] % (sizeof kAlphabets / sizeof kAlphabets[0])];
  const int base = pickBase(data[1], alphabet);
  const int limit = base + alphabet;
  const uint8_t garbage = data[2];
  const bool afterFiller = digest(data, size) % kFillerShare == 0;
  const size_t fillerLength = kFillerLengths[(data[1] / 5) % 2];
  morvel_sort_probe_set_counters_outside((data[1] / 10) % 2);
  data += 3;
  size -= 3;

  const bool wide = alphabet > 256;
  const size_t width = wide ? 4 : 1;
  const size_t fuzzed = std::min(size / width, kMaxSymbols);
  // Random filler over two or more symbols keeps the neighbour check cheap.
  const size_t filler =
      !wide && alphabet >= 2 && afterFiller ? fillerLength : 0;
  const size_t n = filler + fuzzed;
  std::vector<int> symbols(n + 1);
  uint32_t state = 0x9E3779B9U ^ garbage;
  for (size_t i = 0; i < filler; ++i) {
    state = state * 1664525U + 1013904223U;
    symbols[i] = base + static_cast<int>((state >> 16) %
                                         static_cast<uint32_t>(alphabet));
  }
  for (size_t i = 0; i < fuzzed; ++i) {
    uint32_t raw = data[i * width];
    if (wide) {
      std::memcpy(&raw, data + i * width, 4);
    }
    const int64_t offset = raw % static_cast<uint32_t>(alphabet);
    symbols[filler + i] = static_cast<int>(base + offset);
  }
  const std::vector<int> input(symbols.begin(), symbols.end() - 1);
  symbols[n] = static_cast<int>(garbage * 0x01010101U);
  std::vector<int> order(n + 1, -static_cast<int>(garbage));

  tanvik_suffix_sort(symbols.data(), order.data(), static_cast<int>(n), limit,
                     base);

  const int count = static_cast<int>(n) + 1;
  check(order[0] == static_cast<int>(n));
  check(symbols[n] == 0);
  for (int j = 0; j < count; ++j) {
    const int pos = order[static_cast<size_t>(j)];
    check(pos >= 0 && pos < count);
    check(symbols[static_cast<size_t>(pos)] == j);
  }

  // Suffix a sorts before suffix b: the end is smaller than every symbol.
  const auto before = [&](int a, int b) {
    const int end = static_cast<int>(n);
    while (a < end && b < end) {
      const int sa = input[static_cast<size_t>(a)];
      const int sb = input[static_cast<size_t>(b)];
      if (sa != sb) {
        return sa < sb;
      }
      ++a;
      ++b;
    }
    return a == end && b != end;
  };
  for (size_t j = 1; j <= n; ++j) {
    check(before(order[j - 1], order[j]));
  }
  if (n <= kMaxBruteForce) {
    std::vector<int> expected(n + 1);
    std::iota(expected.begin(), expected.end(), 0);
    std::sort(expected.begin(), expected.end(), before);
    check(order == expected);
  }
  return 0;
}
