// hexdump: the layout for every row shape, offsets, the character column;
// output to standard output without a flush.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "hexdump.h"
#include "hexdump_reference.h"

namespace {

// Compares the exact text of fhexdump and hexdump with rows written out by hand and with
// hexdumpref::dump, which has to pass the same handwritten table. Layout checks capture the dump
// in memory through dumpToString, mostly on input from sequence. The last two tests need a real
// descriptor: they write to an unlinked temporary file and read it back with readAll, one to see
// when bytes leave the stream, the other to see that hexdump writes to standard output.
std::string spaces(size_t n) {
  return std::string(n, ' ');
}

std::string dumpToString(const std::string &bytes, uint64_t base) {
  char *text = nullptr;
  size_t size = 0;
  // The stream guarantees text and size only after a flush or close, so they are read after
  // fclose. The buffer is then the caller's to free.
  FILE *stream = open_memstream(&text, &size);
  fhexdump(stream, reinterpret_cast<const unsigned char *>(bytes.data()),
           static_cast<uint32_t>(bytes.size()), base);
  fclose(stream);
  std::string out(text, size);
  free(text);
  return out;
}

std::string sequence(int first, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += static_cast<char>(first + i);
  }
  return out;
}

struct Case {
  const char *name;
  std::string bytes;
  uint64_t base;
  std::string expected;
};

const std::string kRow16 =
    "41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50 | ABCDEFGHIJKLMNOP\n";

std::vector<Case> cases() {
  // Padding is three blanks per missing cell, plus one if the middle space is still due: 5 bytes
  // leave 11 cells, 11 * 3 + 1 = 34. After 8 bytes the middle space is already there, so 8 * 3 =
  // 24. Offset 0 has no 0X prefix. A full last row ends its own line, so the closing newline adds
  // an empty one.
  return {
      {"empty", "", 0, "\n"},
      {"5 bytes at 0x20", "ABCDE", 0x20,
       "0X000020 | 41 42 43 44 45 " + spaces(34) + "| ABCDE\n"},
      {"8 bytes: middle space, no extra blank space", "01234567", 0x100,
       "0X000100 | 30 31 32 33 34 35 36 37  " + spaces(24) + "| 01234567\n"},
      {"16 bytes: empty line at the end", "ABCDEFGHIJKLMNOP", 0,
       "00000000 | " + kRow16 + "\n"},
      {"17 bytes", "ABCDEFGHIJKLMNOPQ", 0,
       "00000000 | " + kRow16 + "0X000010 | 51 " + spaces(46) + "| Q\n"},
      {"the sample's 30-byte input at base 0",
       std::string("TOTO TOTO") + std::string(21, '\0'), 0,
       "00000000 | 54 4f 54 4f 20 54 4f 54  4f 00 00 00 00 00 00 00 | "
       "TOTO TOTO.......\n"
       "0X000010 | 00 00 00 00 00 00 00 00  00 00 00 00 00 00       | "
       "..............\n"},
      {"32 bytes, offset wraps to 0", sequence(0x41, 32), 0xFFFFFFFFFFFFFFF0u,
       "0XFFFFFFFFFFFFFFF0 | " + kRow16 +
           "00000000 | 51 52 53 54 55 56 57 58  59 5a 5b 5c 5d 5e 5f 60 | "
           "QRSTUVWXYZ[\\]^_`\n\n"},
      {"base wider than six digits", "xyz", 0x123456789Au,
       "0X123456789A | 78 79 7a " + spaces(40) + "| xyz\n"},
      {"seven digits", "A", 0xFFFFFFFu,
       "0XFFFFFFF | 41 " + spaces(46) + "| A\n"},
  };
}

} // namespace

TEST(Hexdump, Layout) {
  for (const auto &c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dumpToString(c.bytes, c.base), c.expected);
    const auto *data = reinterpret_cast<const unsigned char *>(c.bytes.data());
    EXPECT_EQ(
        hexdumpref::dump(data, static_cast<uint32_t>(c.bytes.size()), c.base),
        c.expected);
  }
}

// Every byte value, in order: row r holds the bytes 16r to 16r + 15.
TEST(Hexdump, CharacterColumn) {
  const std::string all = sequence(0, 256);
  const std::string dumped = dumpToString(all, 0);
  const std::string dots(16, '.');
  const std::vector<std::string> columns = {
      dots,
      dots,
      " !\"#$%&'()*+,-./",
      "0123456789:;<=>?",
      "@ABCDEFGHIJKLMNO",
      "PQRSTUVWXYZ[\\]^_",
      "`abcdefghijklmno",
      "pqrstuvwxyz{|}~.",
      dots,
      dots,
      dots,
      dots,
      dots,
      dots,
      dots,
      dots,
  };
  // A newline byte in the data prints as a dot, so each '\n' found ends a row. After 16 full rows,
  // start is at the closing newline.
  size_t start = 0;
  for (size_t row = 0; row < 16; ++row) {
    SCOPED_TRACE(row);
    const size_t end = dumped.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = dumped.substr(start, end - start);
    ASSERT_GE(line.size(), 16u);
    EXPECT_EQ(line.substr(line.size() - 16), columns[row]);
    start = end + 1;
  }
  EXPECT_EQ(dumped.substr(start), "\n");
  EXPECT_EQ(dumped,
            hexdumpref::dump(
                reinterpret_cast<const unsigned char *>(all.data()), 256, 0));
}

// Every length up to a few rows against the literal algorithm, at a base
// where the offset column grows by a digit within the dump.
TEST(Hexdump, MatchesReferenceForEveryShortLength) {
  const std::string bytes = sequence(0, 100);
  for (uint32_t length = 0; length <= 100; ++length) {
    SCOPED_TRACE(length);
    const std::string prefix = bytes.substr(0, length);
    const auto *data = reinterpret_cast<const unsigned char *>(prefix.data());
    // The fourth row starts at 0xFFFFD0 + 48 = 0x1000000, so lengths from 49 up include a
    // seven-digit offset.
    EXPECT_EQ(dumpToString(prefix, 0xFFFFD0),
              hexdumpref::dump(data, length, 0xFFFFD0));
  }
}

// Rows are written in blocks; a dump larger than one block still comes out
// whole and in order.
TEST(Hexdump, LongDumpMatchesReference) {
  std::string bytes;
  for (int i = 0; i < 100000; ++i) {
    // The largest product, 99999 * 7919 = 791892081, still fits in an int.
    bytes += static_cast<char>((i * 7919) >> 3);
  }
  const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
  EXPECT_EQ(dumpToString(bytes, 0x7FFD5A3C1E20u),
            hexdumpref::dump(data, static_cast<uint32_t>(bytes.size()),
                             0x7FFD5A3C1E20u));
}

namespace {

std::string temporaryPath() {
  return (std::filesystem::temp_directory_path() / "compkit-hexdump-XXXXXX")
      .string();
}

std::string readAll(int fd) {
  // Seeking moves the offset shared with dup'ed descriptors, but to the end, where the stream's
  // next write belongs anyway. pread leaves it there.
  const off_t size = lseek(fd, 0, SEEK_END);
  std::string text(static_cast<size_t>(size), '\0');
  if (pread(fd, text.data(), text.size(), 0) != size) {
    return "(read failed)";
  }
  return text;
}

} // namespace

// The dump stays in the stream's buffer until the caller flushes.
TEST(Hexdump, NeverFlushes) {
  std::string path = temporaryPath();
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  unlink(path.c_str());
  // The stream gets its own duplicate, so fclose leaves fd open. The unlinked file lasts until
  // both are closed.
  FILE *stream = fdopen(dup(fd), "w");
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(setvbuf(stream, nullptr, _IOFBF, 1 << 16), 0);

  const std::string bytes = sequence(0, 200);
  fhexdump(stream, reinterpret_cast<const unsigned char *>(bytes.data()), 200,
           0);
  // The dump takes 1019 characters, far below the 65536-byte buffer, so a full buffer cannot be
  // what writes it out.
  EXPECT_EQ(readAll(fd), "");
  fflush(stream);
  EXPECT_EQ(readAll(fd), dumpToString(bytes, 0));
  fclose(stream);
  close(fd);
}

TEST(Hexdump, WritesToStandardOutput) {
  std::string path = temporaryPath();
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  unlink(path.c_str());
  // Text already buffered must go to the old standard output, or it would land in the file ahead
  // of the dump.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);

  const unsigned char data[] = {'h', 'i'};
  hexdump(data, sizeof data, 0x10);
  // Flush before restoring the descriptor, or the dump would go to the original output. The
  // comparison waits until after that, since a failure message is itself printed to standard
  // output.
  fflush(stdout);

  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ(readAll(fd), "0X000010 | 68 69 " + spaces(43) + "| hi\n");
  close(fd);
}
