// The gathering of walk symbols at the longest accepted input, n = 2^31 - 2,
// whose suffix array has exactly INT_MAX entries. The estimator's internal
// functions are linked in so that the loop can be driven alone, on mappings
// that cost next to no memory:
//  - the suffix array is read-only zero memory whose last entry ends right
//    at an inaccessible page, so any read past the array faults;
//  - the input is read-only zero memory (every suffix 0 reads byte 0);
//  - the walk symbols go to a 2 GiB window that maps one small shared
//    buffer over and over, so writing all of it takes that buffer only.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "estimator_internal.h"

namespace {

using namespace morvel_estimator;

// An inaccessible reservation of bytes, released on destruction; parts of
// it are then mapped or unprotected in place.
class Reservation {
public:
  explicit Reservation(size_t bytes) : bytes_(bytes) {
    void *mapped = mmap(nullptr, bytes, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ =
        mapped == MAP_FAILED ? nullptr : static_cast<unsigned char *>(mapped);
  }
  ~Reservation() {
    if (base_ != nullptr) {
      munmap(base_, bytes_);
    }
  }
  Reservation(const Reservation &) = delete;
  Reservation &operator=(const Reservation &) = delete;

  unsigned char *base() const { return base_; }

private:
  size_t bytes_;
  unsigned char *base_ = nullptr;
};

size_t pageSize() {
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Zero memory, readable, at the start of reservation; huge pages let the
// kernel back all of it with its one shared zero page quickly.
bool readableZeros(unsigned char *start, size_t bytes) {
  void *mapped =
      mmap(start, bytes, PROT_READ,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (mapped == MAP_FAILED) {
    return false;
  }
  madvise(mapped, bytes, MADV_HUGEPAGE);
  return true;
}

// Maps the shared buffer behind descriptor over every chunk of window.
bool repeatedBuffer(unsigned char *window, size_t bytes, int descriptor,
                    size_t chunk) {
  for (size_t offset = 0; offset < bytes; offset += chunk) {
    if (mmap(window + offset, chunk, PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_FIXED, descriptor, 0) == MAP_FAILED) {
      return false;
    }
  }
  return true;
}

TEST(EstimatorLongestInput, GatheringStaysInsideTheSuffixArray) {
  // Read at run time, so that the loop is compiled as for any length.
  volatile int longest = static_cast<int>(MORVEL_MAX_INPUT);
  const int n = longest;
  ASSERT_EQ(n, INT_MAX - 1);
  const size_t page = pageSize();
  const size_t suffixBytes = (static_cast<size_t>(n) + 1) * sizeof(int);
  const size_t suffixPages = (suffixBytes + page - 1) / page * page;

  // Suffix array, then one inaccessible page right after its last entry.
  const Reservation suffixSpace(suffixPages + page);
  ASSERT_NE(suffixSpace.base(), nullptr);
  ASSERT_TRUE(readableZeros(suffixSpace.base(), suffixPages));
  const auto *suffixes = reinterpret_cast<const int *>(
      suffixSpace.base() + (suffixPages - suffixBytes));

  const Reservation inputSpace(static_cast<size_t>(n));
  ASSERT_NE(inputSpace.base(), nullptr);
  ASSERT_TRUE(readableZeros(inputSpace.base(), static_cast<size_t>(n)));

  const size_t chunk = size_t{1} << 20;
  const size_t walkBytes =
      (static_cast<size_t>(n) + 1 + chunk - 1) / chunk * chunk;
  const Reservation walkSpace(walkBytes);
  ASSERT_NE(walkSpace.base(), nullptr);
  const int buffer = memfd_create("walk-bytes", 0);
  ASSERT_GE(buffer, 0);
  ASSERT_EQ(ftruncate(buffer, static_cast<off_t>(chunk)), 0);
  const bool mapped =
      repeatedBuffer(walkSpace.base(), walkBytes, buffer, chunk);
  close(buffer);
  ASSERT_TRUE(mapped);
  unsigned char *const walk = walkSpace.base();
  walk[n] = 0xA5;

  // Every suffix reads as 0, the whole-input suffix: the last one found is
  // at position n, and its placeholder symbol is byte 0.
  EXPECT_EQ(gatherWalkBytes(inputSpace.base(), n, suffixes, walk), n);
  EXPECT_EQ(walk[n], 0);
}

} // namespace
