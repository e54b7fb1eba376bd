// The morvel command's pure parts: size parsing, the block planner (with
// small maximum block lengths, so that the automatic cut is seen without
// gigabytes of input) and name escaping.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "morvel.h"
#include "morvel_cli.h"

namespace {

struct SizeCase {
  const char *text;
  int result;
  uint64_t size;
};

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
      {"18446744073709551616", -1, 0},
      {"16777216T", -1, 0},
      {"", -1, 0},
      {"k", -1, 0},
      {"-1", -1, 0},
      {"+1", -1, 0},
      {" 1", -1, 0},
      {"1 ", -1, 0},
      {"1.5M", -1, 0},
      {"4kb", -1, 0},
      {"4KB", -1, 0},
      {"4m", -1, 0},
      {"0x10", -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t size = 12345;
    EXPECT_EQ(morvelParseSize(c.text, &size), c.result);
    EXPECT_EQ(size, c.result == 0 ? c.size : 12345u);
  }
}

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
  uint64_t next = 0;
  shortest = UINT64_MAX;
  longest = 0;
  for (uint64_t i = 0; i < plan.count; ++i) {
    uint64_t offset = 0;
    uint64_t size = 0;
    morvelPlanBlock(&plan, i, &offset, &size);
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
  for (uint64_t maxBlock = 1; maxBlock <= 24; ++maxBlock) {
    for (uint64_t length = 0; length <= 300; ++length) {
      SCOPED_TRACE("max " + std::to_string(maxBlock) + ", length " +
                   std::to_string(length));
      const morvel_block_plan plan = morvelPlanBlocks(length, 0, maxBlock);
      const uint64_t fewest =
          length == 0 ? 1 : (length + maxBlock - 1) / maxBlock;
      ASSERT_EQ(plan.count, fewest);
      uint64_t shortest = 0;
      uint64_t longest = 0;
      checkCover(plan, length, shortest, longest);
      EXPECT_LE(longest, maxBlock);
      EXPECT_LE(longest - shortest, 1u);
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
    EXPECT_EQ(plan.blockLength, c.first);
    uint64_t shortest = 0;
    uint64_t longest = 0;
    checkCover(plan, c.length, shortest, longest);
    EXPECT_LE(longest, max);
  }
}

struct NameCase {
  const char *name;
  std::string text;
  std::string json;
};

TEST(MorvelCliName, EscapesForRowsAndJson) {
  const NameCase cases[] = {
      {"plain.txt", "plain.txt", "plain.txt"},
      {"tab\there", "tab\\there", "tab\\there"},
      {"new\nline\r", "new\\nline\\r", "new\\nline\\r"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"\"quoted\"", "\"quoted\"", "\\\"quoted\\\""},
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
    ASSERT_NE(text, nullptr);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(std::string(text), c.text);
    EXPECT_EQ(std::string(json), c.json);
    std::free(text);
    std::free(json);
  }
}

TEST(MorvelCliName, WidthCountsCodePoints) {
  EXPECT_EQ(morvelDisplayWidth(""), 0u);
  EXPECT_EQ(morvelDisplayWidth("name"), 4u);
  EXPECT_EQ(morvelDisplayWidth("caf\xc3\xa9"), 4u);
  EXPECT_EQ(morvelDisplayWidth("\xf0\x9f\x98\x80!"), 2u);
}

} // namespace
