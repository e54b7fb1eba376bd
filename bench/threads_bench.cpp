// The threaded sort and estimate against their peers, in one run: for each
// corpus buffer, the time of tanvik_suffix_sort_threads at 1, 2, 4 and 8
// threads as a ratio to libdivsufsort's, and of morvelCompressThreads as a
// ratio to bzip2 -9's (libbz2), with the speed-up of each thread count over
// one thread and the peak resident memory of an estimate per input byte.
//
//   threads_bench CORPUS_DIR [NAME...] [-t THREADS...] [-r RUNS]
//
// NAME defaults to every class at 16 MiB and 128 MiB (text-16M ...
// rand-128M), THREADS to 1 2 4 8. Two names stand for buffers made here
// instead of files: zeros-SIZE, where 7 bytes in 8 are zero and the others
// random (as in binaries, whose zero bytes fill one pair bucket), and
// equal-SIZE, all bytes equal (one group of n entries); SIZE as 64M or 512K.
// One thread is the single-threaded entries themselves (tanvik_suffix_sort,
// morvelCompress). Each time is the best of RUNS runs, by default 3, 1 from
// 64 MiB on; the runs of all contenders alternate, so
// that each sees the same machine. Every suffix array and estimate is
// checked against one thread's. The output is one table; scripts/
// threads-chart.sh draws a chart from it.
#include <bzlib.h>
#include <malloc.h>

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

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The buffer of a made name (zeros-SIZE, equal-SIZE); false for other names.
bool makeBuffer(const std::string &name, Bytes &bytes) {
  const size_t dash = name.find('-');
  const std::string shape = name.substr(0, dash);
  if (dash == std::string::npos || (shape != "zeros" && shape != "equal")) {
    return false;
  }
  const std::string size = name.substr(dash + 1);
  size_t n = std::strtoul(size.c_str(), nullptr, 10);
  n <<= size.back() == 'M' ? 20 : (size.back() == 'K' ? 10 : 0);
  bytes.assign(n, shape == "equal" ? 'a' : 0);
  if (shape == "zeros") {
    uint32_t seed = 12345;
    for (unsigned char &b : bytes) {
      seed = seed * 1664525U + 1013904223U;
      if ((seed >> 29) == 0) {
        b = static_cast<unsigned char>(seed >> 21);
      }
    }
  }
  return true;
}

bool readFile(const std::string &path, Bytes &bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
  return true;
}

// The sort as the estimate runs it: the bytes widened into the symbol array
// (not timed), then the sorter.
double timeSort(const Bytes &input, int threads, std::vector<int> &symbols,
                std::vector<int> &order) {
  symbols.assign(input.begin(), input.end());
  symbols.push_back(0);
  order.resize(input.size() + 1);
  const int n = static_cast<int>(input.size());
  const auto start = Clock::now();
  if (threads == 1) {
    tanvik_suffix_sort(symbols.data(), order.data(), n, 256, 0);
  } else {
    tanvik_suffix_sort_threads(symbols.data(), order.data(), n, 256, 0,
                               threads);
  }
  return secondsSince(start);
}

double timeDivsufsort(const Bytes &input, std::vector<int> &sa) {
  sa.resize(input.size());
  const auto start = Clock::now();
  divsufsort(input.data(), sa.data(), static_cast<saidx_t>(input.size()));
  return secondsSince(start);
}

size_t estimate(const Bytes &input, int threads) {
  size_t bits = 0;
  const int status =
      threads == 1
          ? morvelCompress(0, input.data(), input.size(), nullptr, &bits)
          : morvelCompressThreads(threads, 0, input.data(), input.size(),
                                  nullptr, &bits);
  if (status != COMPRESSOR_OK) {
    std::fprintf(stderr, "estimate failed: %s\n", compressorStatusName(status));
    std::exit(1);
  }
  return bits;
}

double timeBzip2(const Bytes &input, Bytes &out) {
  out.resize(input.size() + input.size() / 100 + 1024);
  auto length = static_cast<unsigned int>(out.size());
  const auto start = Clock::now();
  const int status = BZ2_bzBuffToBuffCompress(
      reinterpret_cast<char *>(out.data()), &length,
      const_cast<char *>(reinterpret_cast<const char *>(input.data())),
      static_cast<unsigned int>(input.size()), 9, 0, 0);
  const double seconds = secondsSince(start);
  if (status != BZ_OK) {
    std::fprintf(stderr, "bzip2 failed: %d\n", status);
    std::exit(1);
  }
  return seconds;
}

long statusKiB(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t fieldLength = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, fieldLength, field) == 0) {
      return std::atol(line.c_str() + fieldLength + 1);
    }
  }
  return -1;
}

// Peak resident memory of one estimate beyond what was resident before it,
// per input byte (the peak is reset through clear_refs); negative when the
// system does not allow the reset.
double peakPerByte(const Bytes &input, int threads) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    if (!reset) {
      return -1.0;
    }
  }
  const long before = statusKiB("VmRSS:");
  estimate(input, threads);
  const long peak = statusKiB("VmHWM:");
  return static_cast<double>(peak - before) * 1024.0 /
         static_cast<double>(input.size());
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s CORPUS_DIR [NAME...] [-t THREADS...] [-r RUNS]\n",
                 argv[0]);
    return 2;
  }
  // Every large block comes from mmap and goes back when freed, so that each
  // estimate's peak memory is its own.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const std::string corpus = argv[1];
  std::vector<std::string> names;
  std::vector<int> counts;
  int runsAsked = 0;
  bool readingThreads = false;
  for (int a = 2; a < argc; ++a) {
    if (std::strcmp(argv[a], "-t") == 0) {
      readingThreads = true;
    } else if (std::strcmp(argv[a], "-r") == 0 && a + 1 < argc) {
      runsAsked = std::atoi(argv[++a]);
    } else if (readingThreads) {
      counts.push_back(std::atoi(argv[a]));
    } else {
      names.emplace_back(argv[a]);
    }
  }
  if (names.empty()) {
    for (const char *size : {"16M", "128M"}) {
      for (const char *kind : {"text", "src", "bin", "rep", "rand"}) {
        names.push_back(std::string(kind) + "-" + size);
      }
    }
  }
  if (counts.empty()) {
    counts = {1, 2, 4, 8};
  }
  if (counts[0] != 1) {
    counts.insert(counts.begin(), 1);
  }

  std::printf("# sort: time / divsufsort's; estimate: time / bzip2 -9's; "
              "speed-up: one thread's time / this one's; peak: resident "
              "bytes per input byte\n");
  std::printf("%-10s %7s %9s %9s | %8s %8s %8s %8s | %6s\n", "buffer",
              "threads", "sort/dss", "speed-up", "est/bz2", "speed-up", "dss s",
              "bz2 s", "peak");
  int status = 0;
  Bytes input;
  Bytes out;
  std::vector<int> symbols;
  std::vector<int> order;
  std::vector<int> reference;
  std::vector<int> sa;
  for (const std::string &name : names) {
    if (!makeBuffer(name, input) && !readFile(corpus + "/" + name, input)) {
      std::fprintf(stderr, "cannot read %s/%s\n", corpus.c_str(), name.c_str());
      status = 1;
      continue;
    }
    const int runs = runsAsked > 0                       ? runsAsked
                     : input.size() < (size_t{64} << 20) ? 3
                                                         : 1;
    std::vector<double> sortTimes(counts.size(), 1e300);
    std::vector<double> estimateTimes(counts.size(), 1e300);
    std::vector<size_t> bits(counts.size(), 0);
    double divsufsortTime = 1e300;
    double bzip2Time = 1e300;
    bool same = true;
    for (int r = 0; r < runs; ++r) {
      divsufsortTime = std::min(divsufsortTime, timeDivsufsort(input, sa));
      bzip2Time = std::min(bzip2Time, timeBzip2(input, out));
      for (size_t k = 0; k < counts.size(); ++k) {
        sortTimes[k] =
            std::min(sortTimes[k], timeSort(input, counts[k], symbols, order));
        if (k == 0) {
          reference = order;
          same = same && order[0] == static_cast<int>(input.size()) &&
                 std::equal(sa.begin(), sa.end(), order.begin() + 1);
        } else {
          same = same && order == reference;
        }
        const auto start = Clock::now();
        bits[k] = estimate(input, counts[k]);
        estimateTimes[k] = std::min(estimateTimes[k], secondsSince(start));
        same = same && bits[k] == bits[0];
      }
    }
    for (size_t k = 0; k < counts.size(); ++k) {
      std::printf("%-10s %7d %9.3f %9.2f | %8.3f %8.2f %8.3f %8.3f | %6.2f%s\n",
                  name.c_str(), counts[k], sortTimes[k] / divsufsortTime,
                  sortTimes[0] / sortTimes[k], estimateTimes[k] / bzip2Time,
                  estimateTimes[0] / estimateTimes[k], divsufsortTime,
                  bzip2Time, peakPerByte(input, counts[k]),
                  same ? "" : "  RESULTS DIFFER");
      std::fflush(stdout);
    }
    if (!same) {
      status = 1;
    }
  }
  return status;
}
