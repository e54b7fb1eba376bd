// The sorter's loops at the last indexes of the longest strings (n + 1 =
// 2^31 - 1 entries), driven through the probe build's internal functions on
// arrays of which only the last entries are backed by memory and the page
// after the last entry is unreadable: a loop that reads one entry too far
// fails, and one whose index arithmetic passes INT_MAX is reported by the
// undefined-behaviour sanitizer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sort_internal.h"

namespace {

using morvel_sort::kBlockStart;
using morvel_sort::kGroupEnd;

// The longest string the sorter takes, and its entries.
constexpr int kLongest = INT_MAX - 1;
constexpr int kEntries = kLongest + 1;
// Entries backed by memory at the end of each array.
constexpr int kWindow = 4096;
constexpr int kFrom = kEntries - kWindow;

// An array of kEntries ints whose entries kFrom.. are writable and whose
// other entries are address space only; the page after the last entry is
// unreadable.
class GuardedInts {
public:
  GuardedInts() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = static_cast<size_t>(kEntries) * sizeof(int);
    const size_t rounded = (bytes + page - 1) / page * page;
    reserved_ = rounded + page;
    void *mapped = mmap(nullptr, reserved_, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
      return;
    }
    mapping_ = static_cast<char *>(mapped);
    // Entry kEntries - 1 ends exactly where the unreadable page starts.
    entries_ = reinterpret_cast<int *>(mapping_ + (rounded - bytes));
    char *const from = reinterpret_cast<char *>(entries_ + kFrom);
    char *const pageFrom =
        mapping_ + (static_cast<size_t>(from - mapping_) / page * page);
    if (mprotect(pageFrom, static_cast<size_t>(mapping_ + rounded - pageFrom),
                 PROT_READ | PROT_WRITE) != 0) {
      munmap(mapping_, reserved_);
      mapping_ = nullptr;
      entries_ = nullptr;
    }
  }
  ~GuardedInts() {
    if (mapping_ != nullptr) {
      munmap(mapping_, reserved_);
    }
  }
  GuardedInts(const GuardedInts &) = delete;
  GuardedInts &operator=(const GuardedInts &) = delete;

  int *data() const { return entries_; }
  int &operator[](int i) const { return entries_[i]; }

private:
  char *mapping_ = nullptr;
  size_t reserved_ = 0;
  int *entries_ = nullptr;
};

// A permutation of kFrom..kEntries-1, so that every value indexes the
// backed window.
int scattered(int i) {
  return kFrom +
         static_cast<int>((static_cast<int64_t>(i - kFrom) * 1237) % kWindow);
}

class SorterBounds : public ::testing::Test {
protected:
  void SetUp() override {
    if (symbols.data() == nullptr || order.data() == nullptr) {
      GTEST_SKIP() << "cannot reserve the address space of two 8 GiB arrays";
    }
  }
  GuardedInts symbols;
  GuardedInts order;
};

TEST_F(SorterBounds, InversionStopsAtTheLastEntry) {
  for (int i = kFrom; i < kEntries; ++i) {
    symbols[i] = scattered(i);
  }
  morvel_sort::invert_range(order.data(), symbols.data(), kFrom, kEntries);
  for (int i = kFrom; i < kEntries; ++i) {
    ASSERT_EQ(order[symbols[i]], i);
  }
}

// Groups of one, two and three entries, the last entry of each marked.
TEST_F(SorterBounds, DeepGroupNamingStopsAtTheLastEntry) {
  std::vector<int> groupEnd(kWindow);
  auto at = [](int e) { return static_cast<size_t>(e - kFrom); };
  int first = kFrom;
  for (int size = 1; first < kEntries; size = size % 3 + 1) {
    const int end =
        static_cast<int>(std::min<int64_t>(int64_t{first} + size, kEntries));
    for (int e = first; e < end; ++e) {
      order[e] = scattered(e);
      groupEnd[at(e)] = end - 1;
    }
    order[end - 1] =
        static_cast<int>(static_cast<unsigned>(order[end - 1]) | kGroupEnd);
    first = end;
  }
  morvel_sort::name_deep_groups(symbols.data(), order.data(), kFrom, kEntries);
  for (int e = kFrom; e < kEntries; ++e) {
    const int last = groupEnd[at(e)];
    const bool alone = (e == kFrom || groupEnd[at(e - 1)] != last) && last == e;
    ASSERT_EQ(symbols[scattered(e)], last) << e;
    ASSERT_EQ(order[e], alone ? -1 : scattered(e)) << e;
  }
}

std::unique_ptr<morvel_sort::Team> longestTeam(int *symbols, int *order) {
  auto team = std::make_unique<morvel_sort::Team>();
  team->I = order;
  team->V = symbols;
  team->n = kLongest;
  team->size = 2;
  team->h = 1;
  team->largeSize = INT_MAX;
  team->checkpointStep = 1 << 20;
  team->checkpointCount = 0;
  team->largeCount = 0;
  return team;
}

// A slice of a large group's block of equal keys that is not the group's
// last: its members are renamed to the block's last entry.
TEST_F(SorterBounds, EqualSliceNamingStopsAtTheLastEntry) {
  const auto team = longestTeam(symbols.data(), order.data());
  for (int e = kFrom; e < kEntries; ++e) {
    order[e] = scattered(e);
    symbols[order[e]] = kLongest;
  }
  morvel_sort::Unit slice{.start = kFrom,
                          .end = kLongest,
                          .kind = morvel_sort::kEqual,
                          .groupStart = kFrom,
                          .groupEnd = kLongest,
                          .partStart = kFrom,
                          .partEnd = kLongest - 1};
  morvel_sort::probe_name_unit(*team, slice, true);
  for (int e = kFrom; e < kLongest; ++e) {
    ASSERT_EQ(symbols[scattered(e)], kLongest - 1) << e;
  }
}

// A piece of a group split in phase 1, its blocks marked at their first
// entries with positions below their own indexes: from 2^30 symbols on a
// mark is also a value that a run length can take, which the naming's
// fetching ahead must not turn into an index past INT_MAX.
TEST_F(SorterBounds, PieceNamingWithMarksNearTheEnd) {
  const auto team = longestTeam(symbols.data(), order.data());
  for (int e = kFrom; e < kEntries; ++e) {
    // Positions run backwards: most lie below their entry's index.
    order[e] = kEntries - 1 - (e - kFrom);
    symbols[order[e]] = kLongest;
  }
  // Blocks of 1, 2, 3, ... entries: every block's first entry is marked.
  std::vector<int> blockLast(kWindow);
  auto at = [](int e) { return static_cast<size_t>(e - kFrom); };
  int first = kFrom;
  for (int size = 1; first < kEntries; ++size) {
    const int end =
        static_cast<int>(std::min<int64_t>(int64_t{first} + size, kEntries));
    if (first != kFrom) {
      order[first] |= kBlockStart;
    }
    for (int e = first; e < end; ++e) {
      blockLast[at(e)] = end - 1;
    }
    first = end;
  }
  morvel_sort::Unit piece{.start = kFrom,
                          .end = kEntries,
                          .kind = morvel_sort::kPiece,
                          .groupStart = kFrom,
                          .groupEnd = kLongest};
  morvel_sort::probe_name_unit(*team, piece, true);
  for (int e = kFrom; e < kEntries; ++e) {
    const int suffix = kEntries - 1 - (e - kFrom);
    const int last = blockLast[at(e)];
    const bool alone = last == e && (e == kFrom || blockLast[at(e - 1)] != e);
    // The last block keeps the group's number.
    ASSERT_EQ(symbols[suffix], alone ? e : last) << e;
    if (!alone) {
      ASSERT_EQ(order[e], suffix) << e;
    }
  }
}

} // namespace
