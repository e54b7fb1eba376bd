// morvelCompress against the coders it stands in for, bzip2 -9 (libbz2) and
// xzCompress, on the same buffers in one run.
//
//   estimator_bench CORPUS_DIR [NAME...]
//
// NAME defaults to every class at 1 MiB and 16 MiB (text-1M ... rand-16M).
// For each buffer it prints the speed of the three, the estimate and the two
// real sizes in bits per byte, the time ratios, the shares of the
// estimate's time, and the peak resident memory of an estimate per input
// byte. Then the throughput of 1, 2, 4 and all cores estimating different
// buffers at once, as a ratio of N times one thread's throughput.
//
// The shares come two ways. "public": tanvik_suffix_sort on the widened
// bytes, timed beside the estimate, and the estimate's time less it (the
// measure that works against builds without the step clock). "own": the
// estimate's own sort and the rest after it (gathering and the walk),
// clocked inside the same calls; the estimate's sort does less than the
// public one (no widening, no inverse), so this is the true share of the
// walk. "rest" is the own rest in ns per input byte.
#include <bzlib.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "estimator_internal.h"
#include "morvel.h"
#include "xz.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Bytes readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return Bytes((std::istreambuf_iterator<char>(in)),
               std::istreambuf_iterator<char>());
}

// Best of `runs` timings of f; fewer runs for large buffers.
template <typename F> double bestTime(int runs, F f) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    f();
    best = std::min(best, secondsSince(start));
  }
  return best;
}

size_t estimateBits(const Bytes &input) {
  size_t bits = 0;
  if (morvelCompress(0, input.data(), input.size(), nullptr, &bits) !=
      COMPRESSOR_OK) {
    std::fprintf(stderr, "morvelCompress failed\n");
    std::exit(1);
  }
  return bits;
}

// The sort alone as the estimate runs it: two arrays from the heap, the
// bytes widened into one, the sorter over both.
void sortOnly(const Bytes &input) {
  const size_t n = input.size();
  auto *symbols = static_cast<int *>(std::malloc((n + 1) * sizeof(int)));
  auto *order = static_cast<int *>(std::malloc((n + 1) * sizeof(int)));
  if (symbols == nullptr || order == nullptr) {
    std::exit(1);
  }
  for (size_t i = 0; i < n; ++i) {
    symbols[i] = input[i];
  }
  tanvik_suffix_sort(symbols, order, static_cast<int>(n), 256, 0);
  std::free(symbols);
  std::free(order);
}

size_t bzip2Bytes(const Bytes &input, Bytes &out) {
  out.resize(input.size() + input.size() / 100 + 1024);
  auto length = static_cast<unsigned int>(out.size());
  const int status = BZ2_bzBuffToBuffCompress(
      reinterpret_cast<char *>(out.data()), &length,
      const_cast<char *>(reinterpret_cast<const char *>(input.data())),
      static_cast<unsigned int>(input.size()), 9, 0, 0);
  if (status != BZ_OK) {
    std::fprintf(stderr, "bzip2 failed: %d\n", status);
    std::exit(1);
  }
  return length;
}

size_t xzBytes(const Bytes &input, Bytes &out) {
  out.resize(xzCompressBound(input.size()));
  size_t length = out.size();
  const int status =
      xzCompress(9, input.data(), input.size(), out.data(), &length);
  if (status != COMPRESSOR_OK) {
    std::fprintf(stderr, "xzCompress failed: %s\n",
                 compressorStatusName(status));
    std::exit(1);
  }
  return length;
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
// per input byte; the peak is reset through clear_refs. Negative when the
// system does not allow the reset.
double peakBytesPerInputByte(const Bytes &input) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    if (!reset) {
      return -1.0;
    }
  }
  const long before = statusKiB("VmRSS:");
  estimateBits(input);
  const long peak = statusKiB("VmHWM:");
  return static_cast<double>(peak - before) * 1024.0 /
         static_cast<double>(input.size());
}

double mbPerSecond(size_t bytes, double seconds) {
  return static_cast<double>(bytes) / 1e6 / seconds;
}

double bitsPerByte(size_t bits, size_t bytes) {
  return static_cast<double>(bits) / static_cast<double>(bytes);
}

// Estimates `threads` separate copies of input at once; returns the wall
// time of the slowest.
double concurrentTime(const Bytes &input, int threads) {
  std::vector<Bytes> copies(static_cast<size_t>(threads), input);
  std::vector<std::thread> workers;
  workers.reserve(copies.size());
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back(
        [&copies, t] { estimateBits(copies[static_cast<size_t>(t)]); });
  }
  for (auto &worker : workers) {
    worker.join();
  }
  return secondsSince(start);
}

const char kHelp[] =
    "Usage: estimator_bench CORPUS_DIR [NAME...]\n"
    "Times morvelCompress on one thread against bzip2 -9 and xzCompress on\n"
    "the corpus files NAME (default: every class at 1M and 16M), best of 5\n"
    "(3 above 2 MiB), the estimate and the public sort alternated.\n"
    "\n"
    "Columns: MB/s of the three; bits per byte of the estimate and the two\n"
    "real sizes; the estimate's time over bzip2's and xz's; shares of the\n"
    "estimate's time: public sort and the rest (tanvik_suffix_sort on the\n"
    "widened bytes, timed beside it), own sort and rest (the estimate's own\n"
    "steps, clocked inside each call); the own rest (gathering and walk) in\n"
    "ns per input byte; peak resident bytes of an estimate per input byte.\n"
    "Then separate buffers estimated on 1, 2, 4 and all cores at once.\n";

} // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [NAME...]\n", argv[0]);
    return 2;
  }
  // A fixed threshold: every large block comes from mmap and goes back to
  // the system when freed, so each estimate's peak memory is its own.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const std::string corpus = argv[1];
  std::vector<std::string> names(argv + 2, argv + argc);
  if (names.empty()) {
    for (const char *size : {"1M", "16M"}) {
      for (const char *kind : {"text", "src", "bin", "rep", "rand"}) {
        names.push_back(std::string(kind) + "-" + size);
      }
    }
  }

  std::printf("%-10s | %8s %8s %8s | %6s %6s %6s | %7s %7s | %5s %5s | %5s "
              "%5s | %5s | %5s\n",
              "buffer", "morvel", "bzip2", "xz", "est", "bzip2", "xz",
              "est/bz2", "est/xz", "sort", "rest", "sort", "rest", "rest",
              "peak");
  std::printf("%-10s | %26s | %20s | %15s | %11s | %11s | %5s | %5s\n", "",
              "MB/s", "bits per byte", "time ratio", "public", "own", "ns/B",
              "B/B");
  Bytes out;
  for (const auto &name : names) {
    const Bytes input = readFile(std::string(corpus).append("/").append(name));
    const int runs = input.size() <= (size_t{2} << 20) ? 5 : 3;
    // The estimate and the sort alone alternate, so that both see the same
    // machine; the best of each counts.
    size_t bits = 0;
    double estimateTime = 1e300;
    double sortTime = 1e300;
    morvel_estimator::StepTimes steps{};
    morvel_estimator::StepTimes bestSteps{1e300, 1e300};
    for (int r = 0; r < runs; ++r) {
      morvel_estimator::timeSteps(&steps);
      estimateTime = std::min(estimateTime,
                              bestTime(1, [&] { bits = estimateBits(input); }));
      morvel_estimator::timeSteps(nullptr);
      bestSteps.sort = std::min(bestSteps.sort, steps.sort);
      bestSteps.rest = std::min(bestSteps.rest, steps.rest);
      sortTime = std::min(sortTime, bestTime(1, [&] { sortOnly(input); }));
    }
    size_t bz2 = 0;
    const double bz2Time =
        bestTime(runs, [&] { bz2 = bzip2Bytes(input, out); });
    size_t xz = 0;
    const double xzTime = bestTime(1, [&] { xz = xzBytes(input, out); });
    const double peak = peakBytesPerInputByte(input);
    const size_t n = input.size();
    std::printf("%-10s | %8.2f %8.2f %8.2f | %6.3f %6.3f %6.3f | %7.2f %7.2f "
                "| %4.0f%% %4.0f%% | %4.0f%% %4.0f%% | %5.1f | %5.2f\n",
                name.c_str(), mbPerSecond(n, estimateTime),
                mbPerSecond(n, bz2Time), mbPerSecond(n, xzTime),
                bitsPerByte(bits, n), bitsPerByte(bz2 * 8, n),
                bitsPerByte(xz * 8, n), estimateTime / bz2Time,
                estimateTime / xzTime, 100.0 * sortTime / estimateTime,
                100.0 * (estimateTime - sortTime) / estimateTime,
                100.0 * bestSteps.sort / estimateTime,
                100.0 * bestSteps.rest / estimateTime,
                bestSteps.rest * 1e9 / static_cast<double>(n), peak);
    std::fflush(stdout);
  }

  // Throughput of N threads on N buffers, against N times one thread's.
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  std::vector<int> counts = {1, 2, 4};
  if (cores > 4) {
    counts.push_back(static_cast<int>(cores));
  }
  std::printf("\nconcurrent estimates of separate buffers (%u cores)\n", cores);
  std::printf("%-10s | %7s | %9s | %s\n", "buffer", "threads", "MB/s",
              "throughput / (N x one thread's)");
  for (const char *name : {"text-16M", "rand-16M"}) {
    const Bytes input = readFile(std::string(corpus).append("/").append(name));
    double single = 0.0;
    for (const int threads : counts) {
      const double seconds = concurrentTime(input, threads);
      const double throughput =
          mbPerSecond(input.size() * static_cast<size_t>(threads), seconds);
      if (threads == 1) {
        single = throughput;
      }
      std::printf("%-10s | %7d | %9.2f | %.2f\n", name, threads, throughput,
                  throughput / (single * threads));
      std::fflush(stdout);
    }
  }
  return 0;
}
