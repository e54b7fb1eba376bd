// Fuzz target for the morvel command's parsers and planners
// (programs/morvel_cli.h).
//
// Input layout: one byte that picks the check, then its data:
//   0  sizes, block sizes, memory and thread counts: the rest as text
//   1  names: the rest as a file name, escaped for table, tsv and json
//      rows and formatted in each kind of row
//   2  the block plan: three 8-byte little-endian numbers (length, block
//      size, largest block)
//   3  the thread plan: a byte of budget (1 .. 256), then 4-byte lengths
//
// Checks: every parser against a plain reading of its grammar; escaped names
// hold no control byte and read back to the name; rows have their columns
// and one newline; plans cover the file and keep every share within the
// estimator's threads and the large blocks' shares within the budget.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "morvel.h"
#include "morvel_cli.h"

namespace {

void check(bool condition) {
  if (!condition) {
    abort();
  }
}

uint64_t readLe(const uint8_t *p, int bytes) {
  uint64_t value = 0;
  for (int k = 0; k < bytes; ++k) {
    value |= uint64_t{p[k]} << (8 * k);
  }
  return value;
}

// The size grammar read plainly: digits, then a unit of the table (every
// letter with each of "", "i", "B" and "iB" after it); 0, -1 for no size,
// -2 for a size beyond UINT64_MAX.
int referenceSize(const std::string &text, uint64_t &size) {
  struct Unit {
    std::string name;
    unsigned shift;
  };
  std::vector<Unit> units = {{"", 0}};
  const char *const letters = "kKmMgGtT";
  for (int k = 0; k < 8; ++k) {
    for (const char *tail : {"", "i", "B", "iB"}) {
      units.push_back({std::string(1, letters[k]) + tail,
                       static_cast<unsigned>(10 * (k / 2 + 1))});
    }
  }
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  if (digits == 0) {
    return -1;
  }
  bool tooLarge = false;
  uint64_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      tooLarge = true;
    }
    value = value * 10 + digit;
  }
  for (const auto &unit : units) {
    if (text.compare(digits, std::string::npos, unit.name) == 0) {
      if (tooLarge || value > UINT64_MAX >> unit.shift) {
        return -2;
      }
      size = value << unit.shift;
      return 0;
    }
  }
  return -1;
}

void checkValues(const std::string &text) {
  uint64_t expected = 0;
  const int parsed = referenceSize(text, expected);
  const bool valid = parsed == 0;
  uint64_t size = 7;
  check(morvelParseSize(text.c_str(), &size) == parsed);
  check(size == (valid ? expected : 7));

  uint64_t block = 7;
  const int blockResult = morvelParseBlockSize(text.c_str(), &block);
  check(blockResult == (parsed == -1 ? MORVEL_VALUE_NOT_A_VALUE
                        : !valid || expected == 0 || expected > MORVEL_MAX_INPUT
                            ? MORVEL_VALUE_OUT_OF_RANGE
                            : MORVEL_VALUE_OK));
  check(block == (blockResult == MORVEL_VALUE_OK ? expected : 7));

  uint64_t memory = 7;
  const int memoryResult = morvelParseMemory(text.c_str(), &memory);
  check(memoryResult == (parsed == -1              ? MORVEL_VALUE_NOT_A_VALUE
                         : !valid || expected == 0 ? MORVEL_VALUE_OUT_OF_RANGE
                                                   : MORVEL_VALUE_OK));

  // Thread counts: digits alone, 0 .. 4096.
  bool digitsOnly = !text.empty();
  for (const char c : text) {
    digitsOnly = digitsOnly && c >= '0' && c <= '9';
  }
  int threads = 7;
  const int threadResult = morvelParseThreads(text.c_str(), &threads);
  if (!digitsOnly) {
    check(threadResult == MORVEL_VALUE_NOT_A_VALUE && threads == 7);
  } else {
    uint64_t value = 0;
    bool small = true;
    for (const char c : text) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      small = small && value <= MORVEL_CLI_MAX_THREADS;
      value = small ? value : MORVEL_CLI_MAX_THREADS + 1;
    }
    check(threadResult ==
          (small ? MORVEL_VALUE_OK : MORVEL_VALUE_OUT_OF_RANGE));
    check(threads == (small ? static_cast<int>(value) : 7));
  }
}

int hexValue(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                : -1;
}

// Reads a table or tsv name back; false when it is not made of the escapes.
bool unescapeRow(const std::string &shown, std::string &name) {
  for (size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    check(c >= 0x20 && c != 0x7F);
    if (c != '\\') {
      name += static_cast<char>(c);
      continue;
    }
    if (i + 1 >= shown.size()) {
      return false;
    }
    const char e = shown[++i];
    if (e == '\\' || e == 't' || e == 'n' || e == 'r') {
      name += e == '\\' ? '\\' : e == 't' ? '\t' : e == 'n' ? '\n' : '\r';
    } else if (e == 'x' && i + 2 < shown.size() &&
               hexValue(shown[i + 1]) >= 0 && hexValue(shown[i + 2]) >= 0) {
      name += static_cast<char>(hexValue(shown[i + 1]) * 16 +
                                hexValue(shown[i + 2]));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// No C1 control (U+0085 among them) nor U+2028 or U+2029: line readers
// would split on them.
void checkNoLineBreaks(const char *text) {
  for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p != 0;
       ++p) {
    check(!(p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F));
    check(!(p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)));
  }
}

void checkName(const std::string &name) {
  char *shown = morvelEscapeName(name.c_str(), 0);
  check(shown != nullptr);
  checkNoLineBreaks(shown);
  std::string back;
  check(unescapeRow(shown, back));
  check(back == name);
  free(shown);

  char *json = morvelEscapeName(name.c_str(), 1);
  check(json != nullptr);
  checkNoLineBreaks(json);
  for (const char *p = json; *p != 0; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    check(c >= 0x20);
    if (c == '"') {
      check(p > json && p[-1] == '\\');
    }
  }
  free(json);

  // Rows: the tsv columns (kind last on every row), one newline, the
  // table's name last.
  const morvel_row row = {name.c_str(), 12, 34, 56, 1, 78};
  for (const unsigned flags :
       {0u, unsigned{MORVEL_ROW_XZ}, unsigned{MORVEL_ROW_OFFSET},
        unsigned{MORVEL_ROW_XZ | MORVEL_ROW_OFFSET | MORVEL_ROW_TOTAL}}) {
    char *tsv = morvelFormatRecord(&row, 0, flags);
    check(tsv != nullptr);
    size_t tabs = 0;
    size_t newlines = 0;
    for (const char *p = tsv; *p != 0; ++p) {
      tabs += *p == '\t';
      newlines += *p == '\n';
    }
    const size_t columns = size_t{8} +
                           ((flags & MORVEL_ROW_XZ) != 0 ? 1u : 0u) +
                           ((flags & MORVEL_ROW_OFFSET) != 0 ? 1u : 0u);
    check(tabs == columns - 1);
    check(newlines == 1 && tsv[strlen(tsv) - 1] == '\n');
    free(tsv);
    char *record = morvelFormatRecord(&row, 1, flags);
    check(record != nullptr);
    check(strchr(record, '\n') == record + strlen(record) - 1);
    free(record);
  }
  morvel_table_widths widths;
  morvelTableWidths(&row, 0, &widths);
  char *line = morvelFormatTableRow(&row, &widths, 0);
  char *escaped = morvelEscapeName(name.c_str(), 0);
  check(line != nullptr && escaped != nullptr);
  const std::string text = line;
  const std::string tail = std::string("  ") + escaped + "\n";
  check(text.size() >= tail.size() &&
        text.compare(text.size() - tail.size(), tail.size(), tail) == 0);
  free(line);
  free(escaped);
}

void checkBlockPlan(const uint8_t *data, size_t size) {
  if (size < 24) {
    return;
  }
  // Plans a run can walk: at most 4096 blocks.
  const uint64_t maxBlock = readLe(data + 16, 8) % MORVEL_MAX_INPUT + 1;
  const uint64_t blockSize = readLe(data + 8, 8) % (maxBlock + 1);
  const uint64_t unit = blockSize > 0 ? blockSize : maxBlock;
  const uint64_t length = readLe(data, 8) % (unit * 4096);
  const morvel_block_plan plan = morvelPlanBlocks(length, blockSize, maxBlock);
  uint64_t next = 0;
  for (uint64_t k = 0; k < plan.count; ++k) {
    uint64_t offset = 0;
    uint64_t blockLength = 0;
    morvelPlanBlock(&plan, k, &offset, &blockLength);
    check(offset == next);
    check(blockLength <= maxBlock && (blockLength > 0 || length == 0));
    next += blockLength;
  }
  check(next == length);
}

void checkThreadPlan(const uint8_t *data, size_t size) {
  if (size < 1) {
    return;
  }
  const int budget = data[0] + 1;
  std::vector<uint64_t> lengths;
  for (size_t i = 1; i + 4 <= size && lengths.size() < 256; i += 4) {
    lengths.push_back(readLe(data + i, 4) * 8);
  }
  std::vector<int> shares(lengths.size());
  morvelPlanThreads(lengths.data(), lengths.size(), budget, shares.data());
  int large = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    check(shares[i] >= 1);
    check(shares[i] <= morvelThreadsFor(budget, lengths[i]));
    large += shares[i] > 1 ? shares[i] : 0;
  }
  check(large <= budget);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) {
    return -1;
  }
  const uint8_t *rest = data + 1;
  const size_t restSize = size - 1;
  switch (data[0] % 4) {
  case 0:
  case 1: {
    // As a C string: up to the first NUL.
    const std::string text(
        reinterpret_cast<const char *>(rest),
        strnlen(reinterpret_cast<const char *>(rest), restSize));
    if (data[0] % 4 == 0) {
      checkValues(text);
    } else {
      checkName(text);
    }
    break;
  }
  case 2:
    checkBlockPlan(rest, restSize);
    break;
  default:
    checkThreadPlan(rest, restSize);
    break;
  }
  return 0;
}
