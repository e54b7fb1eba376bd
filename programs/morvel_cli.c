#include "morvel_cli.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int morvelParseSize(const char *text, uint64_t *size) {
  static const struct {
    const char *name;
    unsigned shift;
  } units[] = {{"", 0},     {"k", 10}, {"K", 10},   {"KiB", 10}, {"M", 20},
               {"MiB", 20}, {"G", 30}, {"GiB", 30}, {"T", 40},   {"TiB", 40}};
  uint64_t value = 0;
  const char *p = text;
  if (*p < '0' || *p > '9') {
    return -1;
  }
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = (uint64_t)(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return -1;
    }
    value = value * 10 + digit;
  }
  for (size_t i = 0; i < sizeof units / sizeof units[0]; ++i) {
    if (strcmp(p, units[i].name) == 0) {
      if (value > (UINT64_MAX >> units[i].shift)) {
        return -1;
      }
      *size = value << units[i].shift;
      return 0;
    }
  }
  return -1;
}

void morvelFormatSize(uint64_t size, char *text, size_t capacity) {
  static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (size < 1024) {
    snprintf(text, capacity, "%llu bytes", (unsigned long long)size);
    return;
  }
  size_t unit = 0;
  double value = (double)size / 1024.0;
  while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
    value /= 1024.0;
    ++unit;
  }
  snprintf(text, capacity, "%.1f %s", value, units[unit]);
}

morvel_block_plan morvelPlanBlocks(uint64_t length, uint64_t blockSize,
                                   uint64_t maxBlock) {
  morvel_block_plan plan = {length, 1, length, 1, blockSize > 0};
  if (length == 0) {
    return plan;
  }
  if (blockSize > 0) {
    plan.count = length / blockSize + (length % blockSize != 0);
    plan.blockLength = plan.count > 1 ? blockSize : length;
    plan.longBlocks = plan.count;
    return plan;
  }
  plan.count = length / maxBlock + (length % maxBlock != 0);
  plan.blockLength = length / plan.count + (length % plan.count != 0);
  plan.longBlocks = length % plan.count;
  if (plan.longBlocks == 0) {
    plan.longBlocks = plan.count;
  }
  return plan;
}

void morvelPlanBlock(const morvel_block_plan *plan, uint64_t index,
                     uint64_t *offset, uint64_t *blockLength) {
  if (plan->fixed) {
    *offset = index * plan->blockLength;
    *blockLength =
        index + 1 < plan->count ? plan->blockLength : plan->length - *offset;
    return;
  }
  if (index < plan->longBlocks) {
    *offset = index * plan->blockLength;
    *blockLength = plan->blockLength;
    return;
  }
  *offset = plan->longBlocks * plan->blockLength +
            (index - plan->longBlocks) * (plan->blockLength - 1);
  *blockLength = plan->blockLength - 1;
}

/* The length of the valid UTF-8 sequence at p (1 to 4), or 0 when the byte
 * at p does not start one. Overlong forms, surrogates and code points above
 * U+10FFFF are not valid. */
static size_t utf8SequenceLength(const unsigned char *p) {
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    return 1;
  }
  size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    return 0;
  }
  if (p[1] < low || p[1] > high) {
    return 0;
  }
  for (size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) {
      return 0;
    }
  }
  return length;
}

char *morvelEscapeName(const char *name, int json) {
  /* No byte grows to more than six characters ("\ufffd", "\u001f"). */
  const size_t length = strlen(name);
  char *out = malloc(length * 6 + 1);
  if (out == NULL) {
    return NULL;
  }
  const unsigned char *p = (const unsigned char *)name;
  char *o = out;
  while (*p != 0) {
    const unsigned char c = *p;
    const char *simple = NULL;
    switch (c) {
    case '\\':
      simple = "\\\\";
      break;
    case '\t':
      simple = "\\t";
      break;
    case '\n':
      simple = "\\n";
      break;
    case '\r':
      simple = "\\r";
      break;
    case '"':
      simple = json ? "\\\"" : NULL;
      break;
    case '\b':
      simple = json ? "\\b" : NULL;
      break;
    case '\f':
      simple = json ? "\\f" : NULL;
      break;
    default:
      break;
    }
    if (simple != NULL) {
      const size_t n = strlen(simple);
      memcpy(o, simple, n);
      o += n;
      ++p;
      continue;
    }
    if (c < 0x20 || (c == 0x7F && !json)) {
      o += sprintf(o, json ? "\\u%04x" : "\\x%02x", c);
      ++p;
      continue;
    }
    const size_t sequence = utf8SequenceLength(p);
    if (sequence == 0) {
      if (json) {
        memcpy(o, "\\ufffd", 6);
        o += 6;
      } else {
        o += sprintf(o, "\\x%02x", c);
      }
      ++p;
      continue;
    }
    memcpy(o, p, sequence);
    o += sequence;
    p += sequence;
  }
  *o = 0;
  return out;
}

size_t morvelDisplayWidth(const char *text) {
  size_t width = 0;
  for (const unsigned char *p = (const unsigned char *)text; *p != 0; ++p) {
    width += (*p & 0xC0) != 0x80;
  }
  return width;
}
