// Times tanvik_suffix_sort and libdivsufsort's divsufsort on the same
// buffers of the corpus and prints MB/s of both and the ratio of their times.
//
//   sorter_bench CORPUS_DIR [CLASS...] [-s SIZE...] [-t THREADS]
//
// CORPUS_DIR holds files named CLASS-SIZE (text-16M, src-1M, ...). Classes
// default to text src bin rep, sizes to 1M 16M 128M. A class named shapes
// stands for strings made here at each size instead of files: all bytes
// equal, all equal but another byte at every power of two, two and three
// bytes alternating, the Fibonacci and Thue-Morse strings, a random block of
// 17 and of 1024 bytes repeated, a random block of 2^17 bytes of two values
// repeated, and random bytes of two and of four values. The class killer
// stands for the adversarial blocks of span_adversary.h at each size: 40
// bytes each, their triples ordered by McIlroy's adversary against a sort by
// spans on the middle entry (making them takes time quadratic in the size:
// a second at 1.6M, minutes at 16M). Each buffer is
// sorted by both sorters in turn, several rounds for the smaller sizes, and the
// fastest round of each is kept; the two suffix arrays are compared as well.
// With -t, tanvik_suffix_sort_threads on THREADS threads takes its turn in
// each round too, going first in every other round (the check of the
// arrays at a round's end leaves the next round's first sort's in the
// cache), and a last column gives its time over one thread's (its
// arrays are compared with one thread's).
//
// Built as sorter_depth_probe (with MORVEL_SORT_PROBE), the program prints
// instead the deepest recursion of the sorter on each buffer, with the
// default depth limit and with the bounded-stack path forced everywhere.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "divsufsort.h"
#include "morvel.h"
#include "span_adversary.h"

#ifdef MORVEL_SORT_PROBE
extern "C" void morvel_sort_probe_set_depth_limit(int limit);
extern "C" int morvel_sort_probe_take_max_depth(void);
#endif

namespace {

bool readFile(const std::string &path, std::vector<uint8_t> &bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    return false;
  }
  const std::streamsize size = in.tellg();
  in.seekg(0);
  bytes.resize(static_cast<size_t>(size));
  return static_cast<bool>(
      in.read(reinterpret_cast<char *>(bytes.data()), size));
}

// Bytes of a size such as 16M or 512K.
size_t parseSize(const std::string &size) {
  size_t value = std::stoul(size);
  const char unit = size.empty() ? ' ' : size.back();
  if (unit == 'K') {
    value <<= 10;
  } else if (unit == 'M') {
    value <<= 20;
  }
  return value;
}

const char *const kShapes[] = {"equal",     "powers",  "two",     "three",
                               "fibonacci", "thue",    "block17", "block1024",
                               "block2of2", "random2", "random4"};

std::vector<uint8_t> makeShape(const std::string &shape, size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t seed = 12345;
  auto random = [&seed] {
    seed = seed * 1664525U + 1013904223U;
    return static_cast<uint8_t>(seed >> 24);
  };
  const bool twoValues = shape == "block2of2";
  std::vector<uint8_t> block(shape == "block17" ? 17
                             : twoValues        ? size_t{1} << 17
                                                : 1024);
  for (uint8_t &b : block) {
    b = twoValues ? static_cast<uint8_t>('a' + (random() >> 7)) : random();
  }
  std::string a = "a";
  std::string fib = "ab";
  if (shape == "fibonacci") {
    while (fib.size() < n) {
      std::string next = fib + a;
      a = std::move(fib);
      fib = std::move(next);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (shape == "equal") {
      v[i] = 'a';
    } else if (shape == "powers") {
      v[i] = (i & (i - 1)) == 0 ? 'b' : 'a';
    } else if (shape == "random2") {
      v[i] = static_cast<uint8_t>('a' + (random() >> 7));
    } else if (shape == "random4") {
      v[i] = static_cast<uint8_t>('a' + (random() >> 6));
    } else if (shape == "two") {
      v[i] = static_cast<uint8_t>('a' + i % 2);
    } else if (shape == "three") {
      v[i] = static_cast<uint8_t>('a' + i % 3);
    } else if (shape == "fibonacci") {
      v[i] = static_cast<uint8_t>(fib[i]);
    } else if (shape == "thue") {
      v[i] = static_cast<uint8_t>(__builtin_popcountll(i) % 2 == 0 ? 'a' : 'b');
    } else {
      v[i] = block[i % block.size()];
    }
  }
  return v;
}

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from)
      .count();
}

// Sorts bytes with tanvik_suffix_sort; the widening is not timed.
double timeTanvik(const std::vector<uint8_t> &bytes, std::vector<int> &symbols,
                  std::vector<int> &order) {
  symbols.assign(bytes.begin(), bytes.end());
  symbols.push_back(0);
  order.resize(bytes.size() + 1);
  const auto start = std::chrono::steady_clock::now();
  tanvik_suffix_sort(symbols.data(), order.data(),
                     static_cast<int>(bytes.size()), 256, 0);
  return seconds(start);
}

#ifndef MORVEL_SORT_PROBE
double timeTanvikThreads(const std::vector<uint8_t> &bytes,
                         std::vector<int> &symbols, std::vector<int> &order,
                         int threads) {
  symbols.assign(bytes.begin(), bytes.end());
  symbols.push_back(0);
  order.resize(bytes.size() + 1);
  const auto start = std::chrono::steady_clock::now();
  tanvik_suffix_sort_threads(symbols.data(), order.data(),
                             static_cast<int>(bytes.size()), 256, 0, threads);
  return seconds(start);
}

double timeDivsufsort(const std::vector<uint8_t> &bytes, std::vector<int> &sa) {
  sa.resize(bytes.size());
  const auto start = std::chrono::steady_clock::now();
  divsufsort(bytes.data(), sa.data(), static_cast<saidx_t>(bytes.size()));
  return seconds(start);
}

int rounds(size_t size) {
  if (size <= (1U << 20)) {
    return 7;
  }
  return size <= (16U << 20) ? 3 : 1;
}
#endif

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s CORPUS_DIR [CLASS...] [-s SIZE...] [-t THREADS]\n",
                 argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<std::string> classes;
  std::vector<std::string> sizes;
  bool readingSizes = false;
  int threads = 0; // 0: no threaded sort timed
  for (int a = 2; a < argc; ++a) {
    if (std::strcmp(argv[a], "-s") == 0) {
      readingSizes = true;
    } else if (std::strcmp(argv[a], "-t") == 0 && a + 1 < argc) {
      threads = std::atoi(argv[++a]);
    } else {
      (readingSizes ? sizes : classes).emplace_back(argv[a]);
    }
  }
  if (classes.empty()) {
    classes = {"text", "src", "bin", "rep"};
  }
  if (sizes.empty()) {
    sizes = {"1M", "16M", "128M"};
  }

#ifdef MORVEL_SORT_PROBE
  (void)threads;
  std::printf("%-6s %5s %10s %14s %14s\n", "class", "size", "log2(n+1)",
              "depth default", "depth bounded");
#else
  std::printf("%-9s %5s %12s %12s %10s", "class", "size", "tanvik MB/s",
              "divsufsort", "time ratio");
  if (threads > 0) {
    std::printf(" %9s", (std::to_string(threads) + " thr/1").c_str());
  }
  std::printf("\n");
#endif
  int status = 0;
  std::vector<uint8_t> bytes;
  std::vector<int> symbols;
  std::vector<int> order;
  std::vector<int> sa;
  std::vector<std::string> names;
  for (const std::string &cls : classes) {
    if (cls == "shapes") {
      names.insert(names.end(), std::begin(kShapes), std::end(kShapes));
    } else {
      names.push_back(cls);
    }
  }
  for (const std::string &size : sizes) {
    for (const std::string &cls : names) {
      if (cls == "killer") {
        bytes = span_adversary::killerBlocks(parseSize(size));
      } else if (std::find(std::begin(kShapes), std::end(kShapes), cls) !=
                 std::end(kShapes)) {
        bytes = makeShape(cls, parseSize(size));
      } else {
        std::string path = dir;
        path.append("/").append(cls).append("-").append(size);
        if (!readFile(path, bytes)) {
          std::fprintf(stderr, "cannot read %s\n", path.c_str());
          status = 1;
          continue;
        }
      }
#ifdef MORVEL_SORT_PROBE
      int depth[2];
      for (int pass = 0; pass < 2; ++pass) {
        morvel_sort_probe_set_depth_limit(pass == 0 ? -1 : 0);
        morvel_sort_probe_take_max_depth();
        timeTanvik(bytes, symbols, order);
        depth[pass] = morvel_sort_probe_take_max_depth();
      }
      int log2n = 0;
      for (size_t m = bytes.size() + 1; m > 1; m >>= 1) {
        ++log2n;
      }
      std::printf("%-6s %5s %10d %14d %14d\n", cls.c_str(), size.c_str(), log2n,
                  depth[0], depth[1]);
#else
      double tanvik = 1e30;
      double divsuf = 1e30;
      double team = 1e30;
      bool teamSame = true;
      std::vector<int> teamSymbols;
      std::vector<int> teamOrder;
      // An even count where the two entries take turns (one round from
      // 128 MiB, where no array stays in the cache).
      const int roundCount =
          rounds(bytes.size()) + (threads > 0 && rounds(bytes.size()) > 1
                                      ? rounds(bytes.size()) % 2
                                      : 0);
      for (int round = 0; round < roundCount; ++round) {
        // The two entries of the sorter take turns at going first: the
        // arrays' check at a round's end leaves the ones sorted next in the
        // cache, and on the sub-millisecond sorts of 1 MiB that alone gave
        // the entry going first 2-20 % less time.
        const bool teamFirst = threads > 0 && round % 2 == 1;
        if (teamFirst) {
          team = std::min(
              team, timeTanvikThreads(bytes, teamSymbols, teamOrder, threads));
        } else {
          tanvik = std::min(tanvik, timeTanvik(bytes, symbols, order));
        }
        divsuf = std::min(divsuf, timeDivsufsort(bytes, sa));
        if (teamFirst) {
          tanvik = std::min(tanvik, timeTanvik(bytes, symbols, order));
        } else if (threads > 0) {
          team = std::min(
              team, timeTanvikThreads(bytes, teamSymbols, teamOrder, threads));
        }
        if (threads > 0) {
          teamSame = teamSame && teamOrder == order && teamSymbols == symbols;
        }
      }
      const bool same = order[0] == static_cast<int>(bytes.size()) &&
                        std::equal(sa.begin(), sa.end(), order.begin() + 1);
      const double mb = static_cast<double>(bytes.size()) / 1e6;
      std::printf("%-9s %5s %12.2f %12.2f %9.2fx", cls.c_str(), size.c_str(),
                  mb / tanvik, mb / divsuf, tanvik / divsuf);
      if (threads > 0) {
        std::printf(" %8.2fx", team / tanvik);
      }
      std::printf("%s%s\n", same ? "" : "  SUFFIX ARRAYS DIFFER",
                  teamSame ? "" : "  THREADS' ARRAYS DIFFER");
      if (!same || !teamSame) {
        status = 1;
      }
#endif
      std::fflush(stdout);
    }
  }
  return status;
}
