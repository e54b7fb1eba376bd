// morvelCompress under allocation failure. The heap calls of this binary go
// through the wrappers below (linked with -Wl,--wrap=...), which count the
// calls made while a test has armed them and can fail a chosen one.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "morvel.h"
#include "zero_mapping.h"

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *pointer, size_t size);
void __real_free(void *pointer);
}

namespace {

struct HeapLog {
  bool armed = false;
  int failAt = 0;   // 1-based number of the allocation to fail; 0 for none
  int attempts = 0; // allocations asked for while armed
  int live = 0;     // blocks obtained while armed and not yet freed
  std::vector<size_t> sizes;
};
HeapLog heap;

// Returns true when this allocation is to fail.
bool countAttempt(size_t size) {
  if (!heap.armed) {
    return false;
  }
  ++heap.attempts;
  if (heap.sizes.size() < 16) {
    heap.sizes.push_back(size);
  }
  return heap.attempts == heap.failAt;
}

} // namespace

extern "C" {
void *__wrap_malloc(size_t size) {
  if (countAttempt(size)) {
    return nullptr;
  }
  void *p = __real_malloc(size);
  heap.live += heap.armed && p != nullptr ? 1 : 0;
  return p;
}
void *__wrap_calloc(size_t count, size_t size) {
  if (countAttempt(count * size)) {
    return nullptr;
  }
  void *p = __real_calloc(count, size);
  heap.live += heap.armed && p != nullptr ? 1 : 0;
  return p;
}
void *__wrap_realloc(void *pointer, size_t size) {
  if (countAttempt(size)) {
    return nullptr;
  }
  void *p = __real_realloc(pointer, size);
  heap.live += heap.armed && p != nullptr && pointer == nullptr ? 1 : 0;
  return p;
}
void __wrap_free(void *pointer) {
  heap.live -= heap.armed && pointer != nullptr ? 1 : 0;
  __real_free(pointer);
}
}

namespace {

struct Armed {
  explicit Armed(int failAt) {
    heap = HeapLog{};
    heap.failAt = failAt;
    heap.armed = true;
  }
  ~Armed() { heap.armed = false; }
  Armed(const Armed &) = delete;
  Armed &operator=(const Armed &) = delete;
};

// The instance, then the symbol array, then the suffix array: failing any
// of them gives the out-of-memory status, a zero length and nothing left
// allocated; no allocation is tried after the failed one.
TEST(MorvelCompressMemory, EveryAllocationFailureIsReported) {
  const std::vector<unsigned char> input(1000, 'q');
  for (int failAt = 1; failAt <= 3; ++failAt) {
    size_t length = 555;
    int status = 0;
    int attempts = 0;
    int live = 0;
    {
      const Armed armed(failAt);
      status = morvelCompress(0, input.data(), input.size(), nullptr, &length);
      attempts = heap.attempts;
      live = heap.live;
    }
    EXPECT_EQ(status, COMPRESSOR_OUT_OF_MEMORY)
        << "failing allocation " << failAt;
    EXPECT_EQ(length, 0U);
    EXPECT_EQ(attempts, failAt);
    EXPECT_EQ(live, 0);
  }
}

TEST(MorvelCompressMemory, AllocatesInstanceAndTwoGrownArrays) {
  const std::vector<unsigned char> input(1000, 'q');
  size_t length = 0;
  int status = 0;
  std::vector<size_t> sizes;
  int live = 0;
  {
    const Armed armed(0);
    status = morvelCompress(0, input.data(), input.size(), nullptr, &length);
    sizes = heap.sizes;
    live = heap.live;
  }
  EXPECT_EQ(status, COMPRESSOR_OK);
  EXPECT_EQ(live, 0);
  ASSERT_EQ(sizes.size(), 3U);
  // 1000 * 1.2 + 10 entries of 4 bytes each.
  EXPECT_EQ(sizes[1], 1210 * sizeof(int));
  EXPECT_EQ(sizes[2], 1210 * sizeof(int));
}

// The threaded estimate allocates what morvelCompress allocates, then the
// sorter's team record: failing one of the first three gives the
// out-of-memory status; without the team record the sort runs on the
// caller's thread alone, to the same estimate. Nothing is left allocated.
TEST(MorvelCompressThreadsMemory, AllocationFailuresAsOneThread) {
  std::vector<unsigned char> input(300000);
  for (size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<unsigned char>(
        static_cast<size_t>("banana bandana "[i % 15]) + i % 7);
  }
  // No repeat of one block to the end, which the team would sort without
  // its record.
  input.back() = 'z';
  size_t expected = 0;
  ASSERT_EQ(morvelCompress(0, input.data(), input.size(), nullptr, &expected),
            COMPRESSOR_OK);
  for (int failAt = 0; failAt <= 4; ++failAt) {
    size_t length = 555;
    int status = 0;
    int attempts = 0;
    int live = 0;
    {
      const Armed armed(failAt);
      status = morvelCompressThreads(4, 0, input.data(), input.size(), nullptr,
                                     &length);
      attempts = heap.attempts;
      live = heap.live;
    }
    EXPECT_EQ(live, 0) << "failing allocation " << failAt;
    if (failAt >= 1 && failAt <= 3) {
      EXPECT_EQ(status, COMPRESSOR_OUT_OF_MEMORY) << failAt;
      EXPECT_EQ(length, 0U);
      EXPECT_EQ(attempts, failAt);
    } else {
      EXPECT_EQ(status, COMPRESSOR_OK) << failAt;
      EXPECT_EQ(length, expected);
      EXPECT_EQ(attempts, 4);
    }
  }
}

// Refused and empty inputs allocate nothing.
TEST(MorvelCompressMemory, RefusedAndEmptyInputsAllocateNothing) {
  const unsigned char byte = 0;
  for (const size_t srclen : {size_t{0}, MORVEL_MAX_INPUT + 1, SIZE_MAX}) {
    size_t length = 9;
    int attempts = -1;
    {
      const Armed armed(0);
      morvelCompress(0, &byte, srclen, nullptr, &length);
      attempts = heap.attempts;
    }
    EXPECT_EQ(attempts, 0) << srclen;
    EXPECT_EQ(length, 0U);
  }
}

// The longest input is accepted, and its grown capacity stops at INT_MAX
// entries instead of overflowing (n * 1.2 + 10 passes 2^31 from n =
// 1789569699 on). The array allocation is made to fail, so nothing of the
// read-only mapping is read.
TEST(MorvelCompressMemory, LongestInputGetsCappedCapacity) {
  const ZeroMapping input(size_t{1} << 31);
  const void *src = input.data();
  ASSERT_NE(src, nullptr);
  const struct {
    size_t srclen;
    size_t capacity;
  } cases[] = {{1789569698, INT_MAX},
               {1789569699, INT_MAX},
               {MORVEL_MAX_INPUT, INT_MAX},
               {1000000000, 1200000010}};
  for (const auto &c : cases) {
    size_t length = 1;
    int status = 0;
    std::vector<size_t> sizes;
    {
      const Armed armed(2);
      status = morvelCompress(0, src, c.srclen, nullptr, &length);
      sizes = heap.sizes;
    }
    EXPECT_EQ(status, COMPRESSOR_OUT_OF_MEMORY) << c.srclen;
    EXPECT_EQ(length, 0U);
    ASSERT_EQ(sizes.size(), 2U);
    EXPECT_EQ(sizes[1], c.capacity * sizeof(int)) << c.srclen;
  }
}

} // namespace
