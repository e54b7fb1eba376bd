// A literal, slow hexdump: the dump's steps one by one, with the C library's
// formatted print for the offset and every cell. Tests and the fuzz target
// compare the real hexdump against it.
#ifndef COMPKIT_TESTS_HEXDUMP_REFERENCE_H
#define COMPKIT_TESTS_HEXDUMP_REFERENCE_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace hexdumpref {

inline char shown(unsigned char byte) {
  return byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
}

inline std::string dump(const unsigned char *data, uint32_t length,
                        uint64_t base) {
  std::string out;
  char text[32];
  for (uint64_t i = 1; i <= length; ++i) {
    if (i % 16 == 1) {
      std::snprintf(text, sizeof text, "%#08lX | ",
                    static_cast<unsigned long>(base + i - 1));
      out += text;
    }
    std::snprintf(text, sizeof text, "%02x ", data[i - 1]);
    out += text;
    if (i % 8 == 0 && i % 16 != 0) {
      out += ' ';
    }
    if (i % 16 == 0) {
      out += "| ";
      for (uint64_t k = i - 16; k < i; ++k) {
        out += shown(data[k]);
      }
      out += '\n';
    }
  }
  const uint32_t m = length % 16;
  if (m != 0) {
    const uint32_t n = 16 - m;
    for (uint32_t count = n; count >= 1; --count) {
      out += "   ";
      if (count == 8 && n != 8) {
        out += ' ';
      }
    }
    out += "| ";
    for (uint64_t k = length - m; k < length; ++k) {
      out += shown(data[k]);
    }
  }
  out += '\n';
  return out;
}

} // namespace hexdumpref

#endif // COMPKIT_TESTS_HEXDUMP_REFERENCE_H
