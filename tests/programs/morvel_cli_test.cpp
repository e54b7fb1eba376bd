// The morvel command's pure parts: size and value parsing, the block planner
// (with small maximum block lengths, so that the automatic cut is seen
// without gigabytes of input), the thread planner, reading a block through
// a fake file, rows and name escaping.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvel.h"
#include "morvel_cli.h"

namespace {

// `size` counts only where `result` is 0. The rows that fail (-1 for malformed text, -2 for a
// number beyond 64 bits) leave it 0, and that 0 is not compared with anything.
struct SizeCase {
  const char *text;
  int result;
  uint64_t size;
};

// Both the digits and the product with the unit can overflow: 16777216T is 2^24 times 2^40,
// exactly 2^64, one past UINT64_MAX, and so gives -2 although its digits alone fit. Case is free
// only in the unit letter; "i" and "B" must be written as they stand, which is why 4KB passes and
// 4kb does not.
TEST(MorvelCliSize, ParsesNumbersAndBinaryUnits) {
  const SizeCase cases[] = {
      {"0", 0, 0},
      {"1", 0, 1},
      {"2147483646", 0, 2147483646},
      {"4k", 0, 4096},
      {"4K", 0, 4096},
      {"4KiB", 0, 4096},
      {"3M", 0, 3 << 20},
      {"3MiB", 0, 3 << 20},
      {"2G", 0, uint64_t{2} << 30},
      {"2GiB", 0, uint64_t{2} << 30},
      {"1T", 0, uint64_t{1} << 40},
      {"18446744073709551615", 0, UINT64_MAX},
      {"", -1, 0},
      {"k", -1, 0},
      {"-1", -1, 0},
      {"+1", -1, 0},
      {" 1", -1, 0},
      {"1 ", -1, 0},
      {"1.5M", -1, 0},
      {"4kb", -1, 0},
      {"4KB", 0, 4096},
      {"4m", 0, 4 << 20},
      {"4MB", 0, 4 << 20},
      {"4GB", 0, uint64_t{4} << 30},
      // The forms xz takes: a letter of either case, "i", "B".
      {"1kB", 0, 1024},
      {"1Ki", 0, 1024},
      {"1kiB", 0, 1024},
      {"4g", 0, uint64_t{4} << 30},
      {"4Gi", 0, uint64_t{4} << 30},
      {"4t", 0, uint64_t{4} << 40},
      {"4TB", 0, uint64_t{4} << 40},
      {"4mb", -1, 0},
      {"4iB", -1, 0},
      {"4kBi", -1, 0},
      {"4kk", -1, 0},
      // Beyond UINT64_MAX: too large, not malformed.
      {"99999999999999999999", -2, 0},
      {"18446744073709551616", -2, 0},
      {"16777216T", -2, 0},
      {"0x10", -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 12345, so finding it afterwards shows that a refused text left the output
    // untouched.
    uint64_t size = 12345;
    EXPECT_EQ(morvelParseSize(c.text, &size), c.result);
    EXPECT_EQ(size, c.result == 0 ? c.size : 12345u);
  }
}

// The unit changes at exactly 1024, and one decimal is kept by rounding: two bytes short of 2 GiB
// still prints as 2.0 GiB, and UINT64_MAX as 16.0 EiB.
TEST(MorvelCliSize, FormatsForPeople) {
  const struct {
    uint64_t size;
    const char *text;
  } cases[] = {{0, "0 bytes"},
               {1023, "1023 bytes"},
               {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},
               {uint64_t{9} << 30, "9.0 GiB"},
               {(uint64_t{1} << 31) - 2, "2.0 GiB"},
               {UINT64_MAX, "16.0 EiB"}};
  for (const auto &c : cases) {
    char text[32];
    morvelFormatSize(c.size, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

// Every block of a plan, in order: contiguous, covering the file, none
// empty unless the file is.
void checkCover(const morvel_block_plan &plan, uint64_t length,
                uint64_t &shortest, uint64_t &longest) {
  // `next` is the end of the blocks seen so far and thus the offset the following block must have.
  // A gap, an overlap or a swap fails at the first block concerned, and a wrong total fails after
  // the loop.
  uint64_t next = 0;
  // The extremes start at the opposite ends so that the first block replaces both. An empty file
  // has one block of 0 bytes, which makes both 0.
  shortest = UINT64_MAX;
  longest = 0;
  for (uint64_t i = 0; i < plan.count; ++i) {
    uint64_t offset = 0;
    uint64_t size = 0;
    morvelPlanBlock(&plan, i, &offset, &size);
    // A failed ASSERT leaves only this helper, not the test that called it; the caller goes on
    // with the extremes found up to then.
    ASSERT_EQ(offset, next) << "block " << i;
    ASSERT_TRUE(size > 0 || length == 0) << "block " << i;
    next += size;
    shortest = size < shortest ? size : shortest;
    longest = size > longest ? size : longest;
  }
  EXPECT_EQ(next, length);
}

// Without a block size: the fewest blocks that fit the maximum, equal to a
// byte, the longer ones first.
TEST(MorvelCliPlan, CutsLongFilesIntoFewestEqualBlocks) {
  // Small numbers reach every kind of remainder. Length 300 with a maximum of 24 needs (300 + 23)
  // / 24 = 13 blocks: one of 24 bytes and twelve of 23.
  for (uint64_t maxBlock = 1; maxBlock <= 24; ++maxBlock) {
    for (uint64_t length = 0; length <= 300; ++length) {
      SCOPED_TRACE("max " + std::to_string(maxBlock) + ", length " +
                   std::to_string(length));
      const morvel_block_plan plan = morvelPlanBlocks(length, 0, maxBlock);
      // Division rounded up in integers. Length 0 is set apart because the formula would give 0
      // blocks, while an empty file is planned as one empty block.
      const uint64_t fewest =
          length == 0 ? 1 : (length + maxBlock - 1) / maxBlock;
      ASSERT_EQ(plan.count, fewest);
      uint64_t shortest = 0;
      uint64_t longest = 0;
      checkCover(plan, length, shortest, longest);
      EXPECT_LE(longest, maxBlock);
      EXPECT_LE(longest - shortest, 1u);
      // Sizes may not rise from one block to the next. Together with the difference of at most one
      // byte this puts all the longer blocks first.
      uint64_t previous = UINT64_MAX;
      for (uint64_t i = 0; i < plan.count; ++i) {
        uint64_t offset = 0;
        uint64_t size = 0;
        morvelPlanBlock(&plan, i, &offset, &size);
        EXPECT_LE(size, previous);
        previous = size;
      }
    }
  }
}

TEST(MorvelCliPlan, FixedBlockSizeLeavesTheRestLast) {
  // Block sizes stop at 24 because that is the maximum passed to the planner, so the size asked
  // for is always one it can grant.
  for (uint64_t blockSize = 1; blockSize <= 24; ++blockSize) {
    for (uint64_t length = 0; length <= 300; ++length) {
      SCOPED_TRACE("block " + std::to_string(blockSize) + ", length " +
                   std::to_string(length));
      const morvel_block_plan plan = morvelPlanBlocks(length, blockSize, 24);
      ASSERT_EQ(plan.count,
                length == 0 ? 1 : (length + blockSize - 1) / blockSize);
      uint64_t shortest = 0;
      uint64_t longest = 0;
      checkCover(plan, length, shortest, longest);
      // The last block is left out, as it takes what remains: 300 bytes in blocks of 24 are twelve
      // full ones and a last of 12, where the automatic cut would even them out. Its size is
      // settled by checkCover, which wants the sum to be the length.
      for (uint64_t i = 0; i + 1 < plan.count; ++i) {
        uint64_t offset = 0;
        uint64_t size = 0;
        morvelPlanBlock(&plan, i, &offset, &size);
        EXPECT_EQ(size, blockSize);
      }
    }
  }
}

// The real limit: a file one byte past it is two blocks; 16 GiB is nine,
// since the limit is two bytes short of 2 GiB.
TEST(MorvelCliPlan, LargestInputs) {
  // The expected first lengths are the length divided by the count, rounded up. Eight blocks hold
  // only 16 GiB less 16 bytes, hence nine: seven of 1908874354 bytes and two of one byte less.
  const uint64_t max = MORVEL_MAX_INPUT;
  const struct {
    uint64_t length;
    uint64_t count;
    uint64_t first;
  } cases[] = {{max, 1, max},
               {max + 1, 2, (max + 2) / 2},
               {2 * max, 2, max},
               {2 * max + 1, 3, (2 * max + 3) / 3},
               {uint64_t{16} << 30, 9, ((uint64_t{16} << 30) + 8) / 9}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    const morvel_block_plan plan = morvelPlanBlocks(c.length, 0, max);
    EXPECT_EQ(plan.count, c.count);
    // `blockLength` is the length of the longer blocks, those at the front, not an average.
    EXPECT_EQ(plan.blockLength, c.first);
    uint64_t shortest = 0;
    uint64_t longest = 0;
    checkCover(plan, c.length, shortest, longest);
    EXPECT_LE(longest, max);
  }
}

// `text` is what morvelEscapeName gives with a second argument of 0, for rows, and `json` what it
// gives with 1.
struct NameCase {
  const char *name;
  std::string text;
  std::string json;
};

TEST(MorvelCliName, EscapesForRowsAndJson) {
  // Some literals are split in two because a hex escape takes every hex digit after it: "\x85b"
  // written in one piece would be read as a single, too large character.
  const NameCase cases[] = {
      {"plain.txt", "plain.txt", "plain.txt"},
      {"tab\there", "tab\\there", "tab\\there"},
      {"new\nline\r", "new\\nline\\r", "new\\nline\\r"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"\"quoted\"", "\"quoted\"", "\\\"quoted\\\""},
      // Line ends of Unicode: the next line (a C1 control), the line and
      // paragraph separators.
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9",
       "a\\xc2\\x85b\\xe2\\x80\\xa8c\\xe2\\x80\\xa9",
       "a\\u0085b\\u2028c\\u2029"},
      {"\xc2\xa0\xe2\x80\xaf", "\xc2\xa0\xe2\x80\xaf", "\xc2\xa0\xe2\x80\xaf"},
      {"bell\a\b\f\x1f\x7f", "bell\\x07\\x08\\x0c\\x1f\\x7f",
       "bell\\u0007\\b\\f\\u001f\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Latin-1 bytes, a lone continuation byte, a cut sequence at the end.
      {"caf\xe9", "caf\\xe9", "caf\\ufffd"},
      {"\x80x", "\\x80x", "\\ufffdx"},
      {"end\xe2\x82", "end\\xe2\\x82", "end\\ufffd\\ufffd"},
      // Overlong, surrogate and beyond U+10FFFF forms are not UTF-8.
      {"\xc0\xaf", "\\xc0\\xaf", "\\ufffd\\ufffd"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80",
       "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char *text = morvelEscapeName(c.name, 0);
    char *json = morvelEscapeName(c.name, 1);
    // Stop here on null, since building a std::string from it is undefined. Both results are heap
    // strings that the caller releases with free.
    ASSERT_NE(text, nullptr);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(std::string(text), c.text);
    EXPECT_EQ(std::string(json), c.json);
    std::free(text);
    std::free(json);
  }
}

// Bytes are not counted, nor are terminal columns: the four-byte emoji counts as one, just as a
// letter does.
TEST(MorvelCliName, WidthCountsCodePoints) {
  EXPECT_EQ(morvelDisplayWidth(""), 0u);
  EXPECT_EQ(morvelDisplayWidth("name"), 4u);
  EXPECT_EQ(morvelDisplayWidth("caf\xc3\xa9"), 4u);
  EXPECT_EQ(morvelDisplayWidth("\xf0\x9f\x98\x80!"), 2u);
}

// One text is put to three parsers with different ranges. 0 is a thread count but neither a block
// size nor a memory limit; 2G is 2 bytes over the largest block yet fine as memory; thread counts
// end at 4096 and take no unit, so for them 2G is no value at all, rather than one too large.
TEST(MorvelCliValue, BlockSizeMemoryAndThreads) {
  const struct {
    const char *text;
    int block;
    int memory;
    int threads;
  } cases[] = {
      {"0", MORVEL_VALUE_OUT_OF_RANGE, MORVEL_VALUE_OUT_OF_RANGE,
       MORVEL_VALUE_OK},
      {"1", MORVEL_VALUE_OK, MORVEL_VALUE_OK, MORVEL_VALUE_OK},
      {"4096", MORVEL_VALUE_OK, MORVEL_VALUE_OK, MORVEL_VALUE_OK},
      {"4097", MORVEL_VALUE_OK, MORVEL_VALUE_OK, MORVEL_VALUE_OUT_OF_RANGE},
      {"2147483646", MORVEL_VALUE_OK, MORVEL_VALUE_OK,
       MORVEL_VALUE_OUT_OF_RANGE},
      {"2G", MORVEL_VALUE_OUT_OF_RANGE, MORVEL_VALUE_OK,
       MORVEL_VALUE_NOT_A_VALUE},
      // Too large is out of range, for sizes as for thread counts.
      {"99999999999999999999999", MORVEL_VALUE_OUT_OF_RANGE,
       MORVEL_VALUE_OUT_OF_RANGE, MORVEL_VALUE_OUT_OF_RANGE},
      {"", MORVEL_VALUE_NOT_A_VALUE, MORVEL_VALUE_NOT_A_VALUE,
       MORVEL_VALUE_NOT_A_VALUE},
      {"-1", MORVEL_VALUE_NOT_A_VALUE, MORVEL_VALUE_NOT_A_VALUE,
       MORVEL_VALUE_NOT_A_VALUE},
      {"+2", MORVEL_VALUE_NOT_A_VALUE, MORVEL_VALUE_NOT_A_VALUE,
       MORVEL_VALUE_NOT_A_VALUE},
      {"2 ", MORVEL_VALUE_NOT_A_VALUE, MORVEL_VALUE_NOT_A_VALUE,
       MORVEL_VALUE_NOT_A_VALUE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // No text in the table reads as 7, so a 7 left afterwards means that nothing was written.
    uint64_t block = 7;
    uint64_t memory = 7;
    int threads = 7;
    EXPECT_EQ(morvelParseBlockSize(c.text, &block), c.block);
    EXPECT_EQ(morvelParseMemory(c.text, &memory), c.memory);
    EXPECT_EQ(morvelParseThreads(c.text, &threads), c.threads);
    if (c.block != MORVEL_VALUE_OK) {
      EXPECT_EQ(block, 7u);
    }
    if (c.threads == MORVEL_VALUE_OK) {
      // atoi serves as a second opinion here: the accepted texts are plain decimals up to 4096,
      // which it reads without overflow.
      EXPECT_EQ(threads, atoi(c.text));
    } else {
      EXPECT_EQ(threads, 7);
    }
  }
}

// Returns one share per block, in the order of `lengths`; a share is the number of threads that
// block gets.
std::vector<int> plan(const std::vector<uint64_t> &lengths, int budget) {
  std::vector<int> shares(lengths.size());
  morvelPlanThreads(lengths.data(), lengths.size(), budget, shares.data());
  return shares;
}

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The budget bounds what runs at once, not the sum of the shares: a hundred blocks of 1 MiB get a
// hundred shares of 1 under a budget of 8. Where the division leaves a remainder, earlier blocks
// gain: three equal ones split 8 as 3, 3, 2.
TEST(MorvelCliThreads, SharesBySize) {
  EXPECT_EQ(plan({64 * kMiB, 64 * kMiB}, 8), (std::vector<int>{4, 4}));
  EXPECT_EQ(plan({96 * kMiB, 32 * kMiB}, 8), (std::vector<int>{6, 2}));
  EXPECT_EQ(plan({40 * kMiB, 40 * kMiB, 40 * kMiB}, 8),
            (std::vector<int>{3, 3, 2}));
  // Many small blocks take one thread each, in turns.
  EXPECT_EQ(plan(std::vector<uint64_t>(100, kMiB), 8),
            std::vector<int>(100, 1));
  // No more than the estimator would put on a block.
  EXPECT_EQ(plan({uint64_t{100} * 1024}, 8), (std::vector<int>{6}));
  // Too short for a team, so seven of the eight threads stay unused; below, a budget of 200 is cut
  // to 64 for one block.
  EXPECT_EQ(plan({1000}, 8), (std::vector<int>{1}));
  EXPECT_EQ(plan({1 << 30}, 200), (std::vector<int>{64}));
  EXPECT_EQ(plan({}, 8), (std::vector<int>{}));
}

// A small extra file never takes a thread from a large one, wherever it
// stands: the large block's share is what it gets alone.
TEST(MorvelCliThreads, SmallFileLeavesTheLargeOneItsThreads) {
  for (const int budget : {1, 2, 3, 8, 15, 64}) {
    for (const uint64_t large :
         {uint64_t{64} * kMiB, uint64_t{128} * kMiB, uint64_t{2147483646}}) {
      // The share without company is the yardstick for the mixed plans below, and it must itself
      // equal what the estimator would use.
      const int alone = plan({large}, budget)[0];
      EXPECT_EQ(alone, morvelThreadsFor(budget, large));
      // The last size is a twentieth of one thread's part of the large block: for 64 MiB and a
      // budget of 8 that is 419430 bytes. Alone it would be long enough for a team, yet beside the
      // large block it has to make do with one thread.
      for (const uint64_t small :
           {uint64_t{0}, uint64_t{6}, uint64_t{1000},
            uint64_t{large / 20 / static_cast<uint64_t>(budget)}}) {
        SCOPED_TRACE(testing::Message()
                     << budget << " " << large << " " << small);
        EXPECT_EQ(plan({large, small}, budget)[0], alone);
        EXPECT_EQ(plan({small, large}, budget)[1], alone);
        EXPECT_EQ(plan({small, large, small, small}, budget)[1], alone);
        EXPECT_EQ(plan({large, small}, budget)[1], 1);
      }
    }
  }
}

// A file as the read seam sees it: `holds` bytes of content, a size that
// reads report, and an error to give instead of reading.
struct FakeFile {
  std::string content;
  // Set apart from the length of `content`, so that a file can state more than it holds.
  uint64_t sizeNow;
  int error;
  size_t chunk; // at most this many bytes per read
};

// Follows the convention of pread: -1 with errno set on failure, 0 at the end of the content,
// otherwise the number of bytes copied, which may be fewer than asked for.
long fakeRead(void *context, void *buffer, size_t length, uint64_t offset) {
  auto &file = *static_cast<FakeFile *>(context);
  if (file.error != 0) {
    errno = file.error;
    return -1;
  }
  // This has to come before the subtraction, which is unsigned and would wrap to a huge count for
  // an offset past the end.
  if (offset >= file.content.size()) {
    return 0;
  }
  size_t n = file.content.size() - offset;
  n = n < length ? n : length;
  // Short reads force the caller to loop: with a chunk of 7, 18 bytes arrive in three reads at the
  // least, and only a following 0 tells that the content has ended.
  n = n < file.chunk ? n : file.chunk;
  memcpy(buffer, file.content.data() + offset, n);
  return static_cast<long>(n);
}

int fakeSize(void *context, uint64_t *size) {
  *size = static_cast<FakeFile *>(context)->sizeNow;
  return 0;
}

// Each call says that 4096 bytes were stated at first. When the content ends early, the size
// reported now decides: 18 is less, so the file shrank; 4096 or 5000 is not, so it merely ended
// early. If the whole length arrives, the size does not matter, as the row with 100 shows.
TEST(MorvelCliRead, EarlyEndTellsAShrunkFileFromOneThatStatesTooMuch) {
  const struct {
    const char *what;
    FakeFile file;
    uint64_t offset;
    uint64_t length;
    // Either a MORVEL_READ_ code or, for a failed read, the errno value itself.
    int result;
    uint64_t got;
  } cases[] = {
      // A sysfs attribute: 4096 bytes stated, 18 held, the size unchanged.
      {"states more",
       {std::string(18, 'a'), 4096, 0, 7},
       0,
       4096,
       MORVEL_READ_ENDED_EARLY,
       18},
      {"shrank",
       {std::string(18, 'a'), 18, 0, 7},
       0,
       4096,
       MORVEL_READ_SHRANK,
       18},
      {"whole", {std::string(100, 'a'), 100, 0, 7}, 50, 50, MORVEL_READ_OK, 50},
      {"error", {std::string(100, 'a'), 100, EIO, 7}, 0, 100, EIO, 0},
      {"grew",
       {std::string(10, 'a'), 5000, 0, 7},
       0,
       4096,
       MORVEL_READ_ENDED_EARLY,
       10},
  };
  // A copy, because the source takes its context as a plain void pointer, to which the address of
  // a const row does not convert. The source points into this copy and is used only while it
  // lives.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    const morvel_source source = {&c.file, fakeRead, fakeSize};
    std::vector<unsigned char> data(c.length);
    // Must be overwritten on every path, failures included: the row with EIO expects 0, not 99.
    uint64_t got = 99;
    EXPECT_EQ(
        morvelReadBlock(&source, data.data(), c.offset, c.length, 4096, &got),
        c.result);
    EXPECT_EQ(got, c.got);
  }
}

// Takes ownership of a formatted line and frees it. The check is an EXPECT because ASSERT cannot
// be used in a function that returns a value; null turns into an empty string, so the comparison
// fails instead of crashing.
std::string take(char *text) {
  EXPECT_NE(text, nullptr);
  std::string line = text != nullptr ? text : "";
  free(text);
  return line;
}

TEST(MorvelCliRow, EveryRowCarriesItsKindLast) {
  // A file that is really named "total" beside a total whose own name is not printed: only the
  // kind tells the rows apart. From 250 bits for 100 bytes come 31.25 bytes, rounded up to 32, 2.5
  // bits per byte, and 31.25 percent, taken from the bits and not from the rounded 32.
  const morvel_row file = {"total", 4096, 100, 250, 2, 60};
  const morvel_row total = {"ignored", 0, 100, 250, 2, 60};
  const unsigned xz = MORVEL_ROW_XZ;
  // Header and records must be given the same column flags, or the fields no longer stand under
  // their names.
  EXPECT_EQ(take(morvelFormatTsvHeader(xz)),
            "name\tbytes\tbits\testimated_bytes\tbits_per_byte\tpercent\t"
            "blocks\txz_bytes\tkind\n");
  EXPECT_EQ(take(morvelFormatRecord(&file, 0, xz)),
            "total\t100\t250\t32\t2.5000\t31.25\t2\t60\tfile\n");
  EXPECT_EQ(take(morvelFormatRecord(&total, 0, xz | MORVEL_ROW_TOTAL)),
            "total\t100\t250\t32\t2.5000\t31.25\t2\t60\ttotal\n");
  EXPECT_EQ(take(morvelFormatRecord(&file, 1, 0)),
            "{\"name\": \"total\", \"escaped_name\": \"total\", \"bytes\": "
            "100, \"bits\": 250, \"estimated_bytes\": 32, \"bits_per_byte\": "
            "2.5000, \"percent\": 31.25, \"blocks\": 2, \"kind\": \"file\"}\n");
  EXPECT_EQ(take(morvelFormatRecord(&total, 1, MORVEL_ROW_TOTAL)),
            "{\"name\": \"total\", \"escaped_name\": \"total\", \"bytes\": "
            "100, \"bits\": 250, \"estimated_bytes\": 32, \"bits_per_byte\": "
            "2.5000, \"percent\": 31.25, \"blocks\": 2, \"total\": true, "
            "\"kind\": \"total\"}\n");
  // One row per block: the offset after the name; the total has none.
  const unsigned blocks = MORVEL_ROW_OFFSET;
  EXPECT_EQ(take(morvelFormatTsvHeader(blocks)),
            "name\toffset\tbytes\tbits\testimated_bytes\tbits_per_byte\t"
            "percent\tblocks\tkind\n");
  EXPECT_EQ(take(morvelFormatRecord(&file, 0, blocks)),
            "total\t4096\t100\t250\t32\t2.5000\t31.25\t2\tblock\n");
  // The total leaves its offset empty but keeps the tab, so that every later field stays in its
  // column.
  EXPECT_EQ(take(morvelFormatRecord(&total, 0, blocks | MORVEL_ROW_TOTAL)),
            "total\t\t100\t250\t32\t2.5000\t31.25\t2\ttotal\n");
  EXPECT_EQ(take(morvelFormatRecord(&file, 1, blocks)),
            "{\"name\": \"total\", \"escaped_name\": \"total\", \"offset\": "
            "4096, \"bytes\": 100, \"bits\": 250, \"estimated_bytes\": 32, "
            "\"bits_per_byte\": 2.5000, \"percent\": 31.25, \"blocks\": 2, "
            "\"kind\": \"block\"}\n");
  // Names that are not UTF-8 share their name and keep their escaped one.
  const morvel_row latin = {"caf\xe9", 0, 1, 8, 1, 0};
  // The first 48 characters end just after the escaped name. Its backslash is doubled because the
  // row form caf\xe9 is itself escaped for JSON; decoding gives back the row form.
  EXPECT_EQ(take(morvelFormatRecord(&latin, 1, 0)).substr(0, 48),
            "{\"name\": \"caf\\ufffd\", \"escaped_name\": \"caf\\\\xe9\"");
}

TEST(MorvelCliRow, TableColumnsComeFromTheLargestSizesAndTheNameLast) {
  const morvel_row largest = {nullptr, 0, 1000000, 0, 1, 0};
  morvel_table_widths widths;
  // The widths have to be filled in before any line is formatted. The row may lack a name, since
  // the last column needs no width; 1000000 makes the bytes column seven wide.
  morvelTableWidths(&largest, 0, &widths);
  EXPECT_EQ(take(morvelFormatTableHeader(&widths, 0)),
            "  bytes     bits  est. bytes  bits/byte  percent  name\n");
  const morvel_row row = {"a\tb", 0, 12, 30, 1, 0};
  // 30 bits are 3.75 bytes, shown as 4. The tab in the name is escaped, so it cannot upset the
  // columns.
  EXPECT_EQ(take(morvelFormatTableRow(&row, &widths, 0)),
            "     12       30           4      2.500   31.25%  a\\tb\n");
  // A number wider than planned shifts only the rest of its row.
  const morvel_row wide = {"x", 0, 123456789, 0, 1, 0};
  // Nine digits in a column of seven are printed in full, not cut, and the fields after them keep
  // their own widths.
  EXPECT_EQ(take(morvelFormatTableRow(&wide, &widths, 0)),
            "123456789        0           0      0.000    0.00%  x\n");
}

} // namespace
