// hexdump.cpp - hexdump and fhexdump; the layout is described in hexdump.h.
//
// Rows are formatted by hand into a local block and written with one fwrite
// per block: the text is exactly what printf("%#08lX | ") and
// printf("%02x ") would give, without a formatted print per byte.
#include "hexdump.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace {

constexpr uint64_t kRowBytes = 16;
constexpr size_t kHexAreaWidth = 49;
// "0X" + 16 digits + " | ", the hex area, "| ", 16 characters, newline.
constexpr size_t kRowMax = 21 + kHexAreaWidth + 2 + kRowBytes + 1;
constexpr size_t kRowsPerBlock = 48;

struct CharacterTable {
  char shown[256];
};

constexpr CharacterTable makeCharacterTable() {
  CharacterTable table{};
  for (int byte = 0; byte < 256; ++byte) {
    table.shown[byte] =
        byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
  }
  return table;
}

constexpr CharacterTable kCharacters = makeCharacterTable();
constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

// The offset column as "%#08lX | " prints it; returns the characters written.
size_t putOffset(char *out, uint64_t offset) {
  size_t pos = 0;
  if (offset == 0) {
    for (; pos < 8; ++pos) {
      out[pos] = '0';
    }
  } else {
    size_t digits = 1;
    while (digits < 16 && (offset >> (4 * digits)) != 0) {
      ++digits;
    }
    if (digits < 6) {
      digits = 6;
    }
    out[pos++] = '0';
    out[pos++] = 'X';
    for (size_t d = digits; d-- > 0;) {
      out[pos++] = kUpperDigits[(offset >> (4 * d)) & 0xF];
    }
  }
  out[pos++] = ' ';
  out[pos++] = '|';
  out[pos++] = ' ';
  return pos;
}

// One row of count bytes (1 to 16); returns the characters written.
size_t putRow(char *out, const unsigned char *bytes, size_t count,
              uint64_t offset) {
  size_t pos = putOffset(out, offset);
  for (size_t k = 0; k < kRowBytes; ++k) {
    if (k < count) {
      out[pos++] = kLowerDigits[bytes[k] >> 4];
      out[pos++] = kLowerDigits[bytes[k] & 0xF];
    } else {
      out[pos++] = ' ';
      out[pos++] = ' ';
    }
    out[pos++] = ' ';
    if (k == 7) {
      out[pos++] = ' ';
    }
  }
  out[pos++] = '|';
  out[pos++] = ' ';
  for (size_t k = 0; k < count; ++k) {
    out[pos++] = kCharacters.shown[bytes[k]];
  }
  if (count == kRowBytes) {
    out[pos++] = '\n';
  }
  return pos;
}

} // namespace

extern "C" void fhexdump(FILE *stream, const unsigned char *data,
                         uint32_t length, uint64_t base) {
  char block[kRowsPerBlock * kRowMax];
  size_t used = 0;
  // 64-bit, so that a length of UINT32_MAX ends.
  for (uint64_t start = 0; start < length; start += kRowBytes) {
    const uint64_t left = length - start;
    const size_t count = left < kRowBytes ? static_cast<size_t>(left)
                                          : static_cast<size_t>(kRowBytes);
    // Room for one more row and the final newline.
    if (sizeof block - used < kRowMax + 1) {
      fwrite(block, 1, used, stream);
      used = 0;
    }
    used += putRow(block + used, data + start, count, base + start);
  }
  block[used++] = '\n';
  fwrite(block, 1, used, stream);
}

extern "C" void hexdump(const unsigned char *data, uint32_t length,
                        uint64_t base) {
  fhexdump(stdout, data, length, base);
}
