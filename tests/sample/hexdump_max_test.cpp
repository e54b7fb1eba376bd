// hexdump of UINT32_MAX bytes: the largest length ends, with the right rows.
// The 4 GiB input is a read-only anonymous mapping (zero pages, no memory
// used); the ~17 GB of text go through a pipe to a counter. Takes tens of
// seconds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hexdump.h"

TEST(HexdumpMax, LargestLengthEnds) {
  const size_t length = UINT32_MAX;
  void *mapping = mmap(nullptr, length, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    FILE *out = fdopen(fds[1], "w");
    setvbuf(out, nullptr, _IOFBF, 1 << 20);
    fhexdump(out, static_cast<const unsigned char *>(mapping), UINT32_MAX, 0);
    _exit(fclose(out) == 0 ? 0 : 1);
  }
  close(fds[1]);

  uint64_t total = 0;
  uint64_t lines = 0;
  std::string first;
  std::string tail;
  static char buffer[1 << 20];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
    const size_t n = static_cast<size_t>(got);
    if (first.size() < 200) {
      first.append(buffer, n < 200 ? n : 200);
    }
    lines += static_cast<uint64_t>(std::count(buffer, buffer + n, '\n'));
    tail.append(buffer, n);
    if (tail.size() > 400) {
      tail.erase(0, tail.size() - 400);
    }
    total += n;
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  munmap(mapping, length);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // 2^28 rows: 2^28 - 1 full, then 15 bytes. Offsets below 0x1000000 take 8
  // characters, up to 0xFFFFFFF 9, then 10.
  const uint64_t rows = uint64_t{1} << 28;
  const uint64_t offsetChars =
      8 * 0x100000ull + 9 * 0xF00000ull + 10 * 0xF000000ull;
  const uint64_t expectedTotal =
      offsetChars + rows * (3 + 49 + 2) + (rows - 1) * (16 + 1) + 15 + 1;
  EXPECT_EQ(total, expectedTotal);
  EXPECT_EQ(lines, rows);

  const std::string zeros16 =
      "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00 | ................\n";
  EXPECT_EQ(first.substr(0, 11 + zeros16.size()), "00000000 | " + zeros16);
  const std::string last =
      "0XFFFFFFF0 | 00 00 00 00 00 00 00 00  00 00 00 00 00 00 00    | "
      "...............\n";
  const std::string beforeLast = "0XFFFFFFE0 | " + zeros16;
  EXPECT_EQ(tail.substr(tail.size() - last.size() - beforeLast.size()),
            beforeLast + last);
}
