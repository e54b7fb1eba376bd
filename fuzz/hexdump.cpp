// Fuzz target for fhexdump: arbitrary bytes at an arbitrary base.
//
// Input layout: eight bytes of base (little-endian), then the bytes to dump
// (at most 64 KiB).
//
// Checks: the text is the literal algorithm's (tests/sample's reference
// dump); and on its own terms: one newline per full row plus the final one;
// every row is an offset column for base + 16 * row, a hex area 49
// characters wide, "| " and one character per byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hexdump.h"
#include "hexdump_reference.h"

namespace {

constexpr size_t kMaxInput = 64 << 10;

void check(bool condition) {
  if (!condition) {
    abort();
  }
}

std::string offsetColumn(uint64_t offset) {
  char text[32];
  snprintf(text, sizeof text, "%#08lX | ", static_cast<unsigned long>(offset));
  return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8 || size - 8 > kMaxInput) {
    return -1;
  }
  uint64_t base = 0;
  for (int k = 0; k < 8; ++k) {
    base |= uint64_t{data[k]} << (8 * k);
  }
  const unsigned char *bytes = data + 8;
  const auto length = static_cast<uint32_t>(size - 8);

  char *text = nullptr;
  size_t textSize = 0;
  FILE *stream = open_memstream(&text, &textSize);
  check(stream != nullptr);
  fhexdump(stream, bytes, length, base);
  check(fclose(stream) == 0);
  const std::string dumped(text, textSize);
  free(text);

  check(dumped == hexdumpref::dump(bytes, length, base));

  size_t newlines = 0;
  for (const char c : dumped) {
    newlines += c == '\n' ? 1 : 0;
  }
  check(newlines == length / 16 + 1);
  check(!dumped.empty() && dumped.back() == '\n');

  size_t pos = 0;
  for (uint32_t start = 0; start < length; start += 16) {
    const uint32_t count = length - start < 16 ? length - start : 16;
    const std::string offset = offsetColumn(base + start);
    check(dumped.compare(pos, offset.size(), offset) == 0);
    pos += offset.size();
    for (size_t k = 0; k < 16; ++k) {
      const size_t cell = pos + 3 * k + (k >= 8 ? 1 : 0);
      check(dumped[cell + 2] == ' ');
      if (k < count) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", bytes[start + k]);
        check(dumped.compare(cell, 2, hex) == 0);
      } else {
        check(dumped.compare(cell, 2, "  ") == 0);
      }
    }
    check(dumped[pos + 24] == ' '); // the middle space
    pos += 49;
    check(dumped.compare(pos, 2, "| ") == 0);
    pos += 2 + count;
    check(dumped[pos] == '\n');
    ++pos;
  }
  check(pos == dumped.size() - (length % 16 == 0 ? 1 : 0));
  return 0;
}
