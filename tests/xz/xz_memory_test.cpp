// xzCompress and xzCompressWatched when the encoder cannot get its memory: run
// in a child process whose address space is limited far below the ~700 MiB the
// preset needs. Address-space limits break the sanitizers' shadow memory, so
// these tests run in plain builds only.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "xz.h"

namespace {

constexpr rlim_t kAddressSpace = rlim_t{256} << 20;

// Runs body() in a child with the limited address space; returns its exit
// status, or -1 when it did not exit normally.
template <typename Body> int runLimited(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit{kAddressSpace, kAddressSpace};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
      _exit(100);
    }
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// Both entries, the watched one with a record.
int compressToto(bool watched, unsigned char *out, size_t *length) {
  xz_progress progress{};
  return watched ? xzCompressWatched(9, "TOTO TOTO", 9, out, length, &progress)
                 : xzCompress(9, "TOTO TOTO", 9, out, length);
}

} // namespace

TEST(XzCompressMemory, FailedSetUpGivesOutOfMemoryAndLengthZero) {
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "xzCompressWatched" : "xzCompress");
    const int code = runLimited([watched] {
      unsigned char out[64];
      memset(out, 0xA5, sizeof out);
      size_t length = sizeof out;
      const int status = compressToto(watched, out, &length);
      if (status != COMPRESSOR_OUT_OF_MEMORY) {
        return 10 + status;
      }
      if (length != 0) {
        return 20;
      }
      for (const unsigned char b : out) {
        if (b != 0xA5) {
          return 21;
        }
      }
      return 0;
    });
    EXPECT_EQ(code, 0) << "10 + status, 20 length, 21 dst written";
  }
}

// The same failure under AddressSanitizer, whose allocator is told to refuse
// large blocks (max_allocation_size_mb, allocator_may_return_null): checks
// that the failed set-up releases what it had taken (leak detection) and
// touches nothing it should not.
TEST(XzCompressRefusedAllocation, FailedSetUpGivesOutOfMemoryAndLengthZero) {
  if (getenv("COMPKIT_ALLOCATIONS_REFUSED") == nullptr) {
    GTEST_SKIP() << "needs an allocator that refuses large blocks";
  }
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "xzCompressWatched" : "xzCompress");
    unsigned char out[64];
    memset(out, 0xA5, sizeof out);
    size_t length = sizeof out;
    EXPECT_EQ(compressToto(watched, out, &length), COMPRESSOR_OUT_OF_MEMORY);
    EXPECT_EQ(length, 0u);
    for (const unsigned char b : out) {
      EXPECT_EQ(b, 0xA5);
    }
  }
}
