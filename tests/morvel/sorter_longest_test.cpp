// Both sorter entries on the longest string they take, 2^31 - 2 random
// bytes, with each array ending where an unreadable page starts: a read one
// entry past either array fails the test. Needs about 18 GiB; skips itself,
// saying so, where the machine has less than 20 GB available.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "morvel.h"

namespace {

constexpr int kLongest = 2147483646; // 2^31 - 2
constexpr size_t kEntries = static_cast<size_t>(kLongest) + 1;

// kEntries ints followed by an unreadable page.
class GuardedArray {
public:
  GuardedArray() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = kEntries * sizeof(int);
    const size_t rounded = (bytes + page - 1) / page * page;
    reserved_ = rounded + page;
    void *mapped = mmap(nullptr, reserved_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
      return;
    }
    mapping_ = static_cast<char *>(mapped);
    if (mprotect(mapping_ + rounded, page, PROT_NONE) != 0) {
      munmap(mapping_, reserved_);
      mapping_ = nullptr;
      return;
    }
    entries_ = reinterpret_cast<int *>(mapping_ + (rounded - bytes));
  }
  ~GuardedArray() {
    if (mapping_ != nullptr) {
      munmap(mapping_, reserved_);
    }
  }
  GuardedArray(const GuardedArray &) = delete;
  GuardedArray &operator=(const GuardedArray &) = delete;

  int *data() const { return entries_; }

private:
  char *mapping_ = nullptr;
  size_t reserved_ = 0;
  int *entries_ = nullptr;
};

uint64_t availableBytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  uint64_t kib = 0;
  std::string unit;
  while (meminfo >> name >> kib >> unit) {
    if (name == "MemAvailable:") {
      return kib * 1024;
    }
  }
  return 0;
}

// The two arrays are inverse permutations and every two neighbouring
// suffixes are in order; returns the first failure, or an empty text.
std::string checkSorted(const unsigned char *bytes, const int *symbols,
                        const int *order) {
  if (order[0] != kLongest || symbols[kLongest] != 0) {
    return "the empty suffix is not first";
  }
  for (size_t j = 0; j < kEntries; ++j) {
    const int position = order[j];
    if (position < 0 || position > kLongest ||
        static_cast<size_t>(symbols[position]) != j) {
      return "not inverse at rank " + std::to_string(j);
    }
  }
  for (size_t j = 1; j < kEntries; ++j) {
    const size_t a = static_cast<size_t>(order[j - 1]);
    const size_t b = static_cast<size_t>(order[j]);
    const size_t common = kLongest - (a > b ? a : b);
    const int compared = memcmp(bytes + a, bytes + b, common);
    if (compared > 0 || (compared == 0 && a < b)) {
      return "out of order at rank " + std::to_string(j);
    }
  }
  return "";
}

TEST(SuffixSortLongest, BothEntriesOnTwoToThe31MinusTwoRandomBytes) {
  constexpr uint64_t kNeeded = uint64_t{20} * 1000 * 1000 * 1000;
  const uint64_t available = availableBytes();
  if (available < kNeeded) {
    GTEST_SKIP() << "needs 20 GB of available memory, the machine has "
                 << available / 1000000 << " MB";
  }
  GuardedArray symbols;
  GuardedArray order;
  void *mapped =
      mmap(nullptr, static_cast<size_t>(kLongest), PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  ASSERT_NE(symbols.data(), nullptr);
  ASSERT_NE(order.data(), nullptr);
  auto *const bytes = static_cast<unsigned char *>(mapped);
  uint64_t state = 0x9E3779B97F4A7C15U;
  for (size_t i = 0; i < static_cast<size_t>(kLongest); ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = static_cast<unsigned char>(state >> 32);
  }
  // The threaded sort's arrays are checked in full; the single-threaded
  // sort must leave the same arrays, which a digest of each tells.
  uint64_t digest[2] = {0, 0};
  for (const int threads : {0, 1}) {
    SCOPED_TRACE(threads == 0 ? "every processor" : "one thread");
    for (size_t i = 0; i < static_cast<size_t>(kLongest); ++i) {
      symbols.data()[i] = bytes[i];
    }
    if (threads == 1) {
      tanvik_suffix_sort(symbols.data(), order.data(), kLongest, 256, 0);
    } else {
      tanvik_suffix_sort_threads(symbols.data(), order.data(), kLongest, 256, 0,
                                 threads);
      EXPECT_EQ(checkSorted(bytes, symbols.data(), order.data()), "");
    }
    uint64_t h = 1469598103934665603U;
    for (size_t i = 0; i < kEntries; ++i) {
      h = (h ^ static_cast<uint32_t>(symbols.data()[i])) * 1099511628211U;
      h = (h ^ static_cast<uint32_t>(order.data()[i])) * 1099511628211U;
    }
    digest[threads] = h;
  }
  EXPECT_EQ(digest[1], digest[0]);
  munmap(mapped, static_cast<size_t>(kLongest));
}

} // namespace
