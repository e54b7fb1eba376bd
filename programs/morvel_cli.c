/*
 * Turns option text into numbers, cuts a file into blocks, spreads threads over blocks, reads a
 * block and formats result rows. A plan made by morvelPlanBlocks is then asked about one index at
 * a time through morvelPlanBlock. Row text grows inside a line whose failed flag sticks, so the
 * formatters test for failure once, in finish, which gives the caller the buffer or null. For a
 * table, morvelTableWidths has to run first, and the header and rows need the same flags for their
 * columns to agree. No state is kept between calls.
 */
#include "morvel_cli.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <compkit/morvel.h>

int morvelParseSize(const char *text, uint64_t *size) {
  uint64_t value = 0;
  int tooLarge = 0;
  const char *p = text;
  if (*p < '0' || *p > '9') {
    return -1;
  }
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = (uint64_t)(*p - '0');
    /* True exactly when value * 10 + digit would pass UINT64_MAX. The loop still runs on, so that
       an overlong number followed by junk is reported as -1, not -2. */
    if (value > (UINT64_MAX - digit) / 10) {
      tooLarge = 1;
    }
    value = value * 10 + digit;
  }
  /* As xz reads them: a letter of either case, then "i", then "B", each
   * optional. */
  unsigned shift = 0;
  switch (*p) {
  case 0:
    break;
  case 'k':
  case 'K':
    shift = 10;
    break;
  case 'm':
  case 'M':
    shift = 20;
    break;
  case 'g':
  case 'G':
    shift = 30;
    break;
  case 't':
  case 'T':
    shift = 40;
    break;
  /* A bare "B" ends up here too: "10B" is refused because "i" and "B" count only after a unit
     letter. */
  default:
    return -1;
  }
  if (*p != 0) {
    ++p;
    /* Each comparison adds 1 or 0, so "i" and "B" are skipped only if present and only in this
       order; whatever remains fails the test below. */
    p += *p == 'i';
    p += *p == 'B';
  }
  if (*p != 0) {
    return -1;
  }
  /* Checked before shifting, as the shift would silently drop high bits. With "t" the limit is
     2^24 - 1: 16777215t passes and 16777216t gives -2. */
  if (tooLarge || value > (UINT64_MAX >> shift)) {
    return -2;
  }
  *size = value << shift;
  return 0;
}

void morvelFormatSize(uint64_t size, char *text, size_t capacity) {
  static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (size < 1024) {
    snprintf(text, capacity, "%llu bytes", (unsigned long long)size);
    return;
  }
  size_t unit = 0;
  double value = (double)size / 1024.0;
  /* Stops at the last unit, which is enough for any uint64_t: 2^64 bytes would be 16 EiB. For
     example 1536 gives 1.5 KiB after no pass at all. */
  while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
    value /= 1024.0;
    ++unit;
  }
  snprintf(text, capacity, "%.1f %s", value, units[unit]);
}

morvel_block_plan morvelPlanBlocks(uint64_t length, uint64_t blockSize,
                                   uint64_t maxBlock) {
  /* Starts as one block holding the whole file, which is already the answer for an empty one and
     keeps the divisions by count below away from zero. */
  morvel_block_plan plan = {length, 1, length, 1, blockSize > 0};
  if (length == 0) {
    return plan;
  }
  if (blockSize > 0) {
    plan.count = length / blockSize + (length % blockSize != 0);
    /* A single block may be shorter than blockSize, so it takes the file's length. Length 10 with
       blockSize 4 gives count 3 and blockLength 4. */
    plan.blockLength = plan.count > 1 ? blockSize : length;
    plan.longBlocks = plan.count;
    return plan;
  }
  /* Rounded up without adding to length first, which could overflow. Length 10 with maxBlock 4
     gives count 3, blockLength 4 and longBlocks 1, so blocks of 4, 3 and 3. */
  plan.count = length / maxBlock + (length % maxBlock != 0);
  plan.blockLength = length / plan.count + (length % plan.count != 0);
  plan.longBlocks = length % plan.count;
  /* An even division leaves no remainder, yet all blocks are then full length; with 0 here
     morvelPlanBlock would make each of them one byte too short. */
  if (plan.longBlocks == 0) {
    plan.longBlocks = plan.count;
  }
  return plan;
}

/* Works from the plan alone, so blocks can be asked for in any order. index must be below count.
   With length 10 cut at a fixed 4, index 2 gives offset 8 and length 2. */
void morvelPlanBlock(const morvel_block_plan *plan, uint64_t index,
                     uint64_t *offset, uint64_t *blockLength) {
  if (plan->fixed) {
    *offset = index * plan->blockLength;
    *blockLength =
        index + 1 < plan->count ? plan->blockLength : plan->length - *offset;
    return;
  }
  /* The long blocks come first, so a later offset is all the long ones plus the short ones before
     it. For blocks of 4, 3 and 3, index 2 starts at 1 * 4 + 1 * 3 = 7. */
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
  /* Bounds for the second byte only. Four lead bytes narrow them: 0xE0 and 0xF0 to shut out
     overlong forms, 0xED surrogates, 0xF4 code points above U+10FFFF. */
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
  /* The bytes are tested in order, and a terminating zero is out of range, so a sequence cut off
     by the end of the string is refused without reading past it. */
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

/* Tries four cases in turn for each position: a short escape, a numeric control escape, a
   line-breaking sequence or invalid byte, and last a valid sequence copied as it is. */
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
      /* In a table or tab-separated row the quote has no special meaning and is copied; \b and \f
         fall through to the \xNN form below. */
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
    /* JSON allows a raw 0x7F in a string, so only the other form escapes it. */
    if (c < 0x20 || (c == 0x7F && !json)) {
      o += sprintf(o, json ? "\\u%04x" : "\\x%02x", c);
      ++p;
      continue;
    }
    const size_t sequence = utf8SequenceLength(p);
    /* C1 controls (U+0085, the next line, among them) and the line and
     * paragraph separators U+2028 and U+2029 end lines for some readers. */
    const int breaks = (sequence == 2 && c == 0xC2 && p[1] <= 0x9F) ||
                       (sequence == 3 && c == 0xE2 && p[1] == 0x80 &&
                        (p[2] == 0xA8 || p[2] == 0xA9));
    if (breaks) {
      if (json) {
        /* After lead 0xC2 the code point equals the second byte, so C2 85 is U+0085. For the
           separators the low six bits of the third byte are added to 0x2000: E2 80 A8 gives
           0x2028. */
        const unsigned point = sequence == 2 ? p[1] : 0x2000u | (p[2] & 0x3Fu);
        o += sprintf(o, "\\u%04x", point);
      } else {
        for (size_t i = 0; i < sequence; ++i) {
          o += sprintf(o, "\\x%02x", p[i]);
        }
      }
      p += sequence;
      continue;
    }
    /* Only the one bad byte is consumed, so a valid character right after it is still recognised. */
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
    /* Continuation bytes have the form 10xxxxxx; counting all the others counts each code point
       once, at its lead byte. */
    width += (*p & 0xC0) != 0x80;
  }
  return width;
}

int morvelParseBlockSize(const char *text, uint64_t *size) {
  uint64_t value;
  const int parsed = morvelParseSize(text, &value);
  if (parsed == -1) {
    return MORVEL_VALUE_NOT_A_VALUE;
  }
  if (parsed != 0) {
    return MORVEL_VALUE_OUT_OF_RANGE;
  }
  /* Zero has to be refused here because morvelPlanBlocks takes a blockSize of 0 as a request for
     equal blocks. */
  if (value == 0 || value > MORVEL_MAX_INPUT) {
    return MORVEL_VALUE_OUT_OF_RANGE;
  }
  *size = value;
  return MORVEL_VALUE_OK;
}

int morvelParseMemory(const char *text, uint64_t *memory) {
  uint64_t value;
  const int parsed = morvelParseSize(text, &value);
  if (parsed == -1) {
    return MORVEL_VALUE_NOT_A_VALUE;
  }
  if (parsed != 0) {
    return MORVEL_VALUE_OUT_OF_RANGE;
  }
  if (value == 0) {
    return MORVEL_VALUE_OUT_OF_RANGE;
  }
  *memory = value;
  return MORVEL_VALUE_OK;
}

int morvelParseThreads(const char *text, int *threads) {
  if (*text == 0) {
    return MORVEL_VALUE_NOT_A_VALUE;
  }
  long value = 0;
  for (const char *p = text; *p != 0; ++p) {
    if (*p < '0' || *p > '9') {
      return MORVEL_VALUE_NOT_A_VALUE;
    }
    /* Once past the limit the value stops growing, at 40969 at most, so it cannot overflow. The
       scan goes on, since a later non-digit must still give MORVEL_VALUE_NOT_A_VALUE. */
    if (value <= MORVEL_CLI_MAX_THREADS) {
      value = value * 10 + (*p - '0');
    }
  }
  if (value > MORVEL_CLI_MAX_THREADS) {
    return MORVEL_VALUE_OUT_OF_RANGE;
  }
  *threads = (int)value;
  return MORVEL_VALUE_OK;
}

/* Largest-remainder sharing. With budget 4 and lengths 70, 20 and 10 the ideals are 2.8, 0.8 and
   0.4: the first gets 2, the pool of the other two (1.2) gets 1, and the thread left goes to the
   first (remainder 0.8 against 0.2). The shares are 3, 1 and 1. */
void morvelPlanThreads(const uint64_t *lengths, size_t count, int budget,
                       int *shares) {
  if (budget < 1) {
    budget = 1;
  }
  long double total = 0;
  for (size_t i = 0; i < count; ++i) {
    total += (long double)lengths[i];
  }
  /* Whole threads first: each large block its share, the small ones
   * together (the pool) theirs; the threads left go to the largest
   * remainders, the pool's among them. At most `budget` blocks are large. */
  long double pool = 0;
  int given = 0;
  size_t large = 0;
  for (size_t i = 0; i < count; ++i) {
    const long double ideal =
        total > 0 ? (long double)budget * (long double)lengths[i] / total : 0;
    shares[i] = 0;
    if (ideal >= 1) {
      shares[i] = (int)ideal;
      given += shares[i];
      ++large;
    } else {
      pool += ideal;
    }
  }
  int poolShare = (int)pool;
  given += poolShare;
  /* With no large block there is nothing to round up and each block just gets one thread. This
     also covers a total of 0, which the division below could not take. */
  for (; given < budget && large > 0; ++given) {
    size_t best = count;
    /* Starting from the pool's remainder with best at count means the pool wins unless a large
       block's remainder is strictly greater; among equal large blocks the first wins. */
    long double bestRemainder = pool - (long double)poolShare;
    for (size_t i = 0; i < count; ++i) {
      /* A share of 0 marks a block of the pool, which is represented by poolShare and must not
         compete by itself. */
      if (shares[i] == 0) {
        continue;
      }
      const long double remainder =
          (long double)budget * (long double)lengths[i] / total -
          (long double)shares[i];
      if (remainder > bestRemainder) {
        best = i;
        bestRemainder = remainder;
      }
    }
    if (best == count) {
      poolShare += 1;
    } else {
      shares[best] += 1;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    /* Applied after sharing, so threads cut off here are not handed to other blocks, and the
       shares may add up to less than the budget. */
    const int most = morvelThreadsFor(budget, (size_t)lengths[i]);
    shares[i] = shares[i] < 1 ? 1 : shares[i] > most ? most : shares[i];
  }
}

int morvelReadBlock(const morvel_source *source, unsigned char *data,
                    uint64_t offset, uint64_t length, uint64_t statedSize,
                    uint64_t *got) {
  *got = 0;
  /* Each pass asks for the rest only: if 60 of 100 bytes came, the next call wants 40 at offset +
     60. A length of 0 returns at once without calling the source. */
  while (*got < length) {
    const long n = source->readAt(source->context, data + *got,
                                  (size_t)(length - *got), offset + *got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      /* Kept above 0 even if errno was not set, so an error cannot be mistaken for MORVEL_READ_OK
         or the negative results. */
      return errno > 0 ? errno : EIO;
    }
    if (n == 0) {
      uint64_t size;
      if (source->currentSize(source->context, &size) != 0) {
        return errno > 0 ? errno : EIO;
      }
      return size < statedSize ? MORVEL_READ_SHRANK : MORVEL_READ_ENDED_EARLY;
    }
    *got += (uint64_t)n;
  }
  return MORVEL_READ_OK;
}

/* ----- rows ----- */

static uint64_t estimatedBytes(uint64_t bits) {
  /* Rounds up to whole bytes, 9 bits to 2, without the overflow that adding 7 first could cause. */
  return bits / 8 + (bits % 8 != 0);
}

static double bitsPerByte(const morvel_row *row) {
  return row->bytes == 0 ? 0.0 : (double)row->bits / (double)row->bytes;
}

/* A growing line of text. */
typedef struct line {
  char *text;
  size_t length;
  size_t capacity;
  /* Once set, later calls to add do nothing, so a row with a missing piece is never returned. */
  int failed;
} line;

/* Tries to print into the room left, and if the text does not fit, enlarges the buffer and prints
   again. The arguments are started anew on each pass because vsnprintf uses them up. */
__attribute__((format(printf, 2, 3))) static void add(line *l,
                                                      const char *format, ...) {
  if (l->failed) {
    return;
  }
  for (;;) {
    va_list arguments;
    va_start(arguments, format);
    const size_t room = l->capacity - l->length;
    const int n = vsnprintf(l->text == NULL ? NULL : l->text + l->length, room,
                            format, arguments);
    va_end(arguments);
    if (n < 0) {
      l->failed = 1;
      return;
    }
    /* Strictly less, as the terminating zero needs a place too. */
    if ((size_t)n < room) {
      l->length += (size_t)n;
      return;
    }
    /* Leaves more than n bytes free whatever the length, so the second pass fits. An empty line
       given 5 characters gets 0 * 2 + 5 + 64 = 69 bytes. */
    const size_t capacity = l->capacity * 2 + (size_t)n + 64;
    char *bigger = realloc(l->text, capacity);
    /* A failed realloc leaves the old buffer allocated; l->text still points to it and finish
       frees it. */
    if (bigger == NULL) {
      l->failed = 1;
      return;
    }
    l->text = bigger;
    l->capacity = capacity;
  }
}

static char *finish(line *l) {
  if (l->failed) {
    free(l->text);
    return NULL;
  }
  return l->text;
}

/* The total row's name is not read, so it may be unset. */
static void addName(line *l, const morvel_row *row, unsigned flags, int json) {
  if (flags & MORVEL_ROW_TOTAL) {
    add(l, "total");
    return;
  }
  char *shown = morvelEscapeName(row->name, json);
  if (shown == NULL) {
    l->failed = 1;
    return;
  }
  add(l, "%s", shown);
  free(shown);
}

/* Column order and optional columns must match the tab-separated branch of morvelFormatRecord. */
char *morvelFormatTsvHeader(unsigned flags) {
  line l = {NULL, 0, 0, 0};
  add(&l,
      "name%s\tbytes\tbits\testimated_bytes\tbits_per_byte\tpercent"
      "\tblocks%s\tkind\n",
      flags & MORVEL_ROW_OFFSET ? "\toffset" : "",
      flags & MORVEL_ROW_XZ ? "\txz_bytes" : "");
  return finish(&l);
}

char *morvelFormatRecord(const morvel_row *row, int json, unsigned flags) {
  line l = {NULL, 0, 0, 0};
  const double perByte = bitsPerByte(row);
  const int total = (flags & MORVEL_ROW_TOTAL) != 0;
  /* The total flag is tested first, so a total among block rows is not labelled "block". */
  const char *kind = total                         ? "total"
                     : (flags & MORVEL_ROW_OFFSET) ? "block"
                                                   : "file";
  if (json) {
    add(&l, "{\"name\": \"");
    addName(&l, row, flags, 1);
    /* The name as the table shows it, in a JSON string: names that are
     * not UTF-8 stay apart. */
    add(&l, "\", \"escaped_name\": \"");
    char *shown = total ? NULL : morvelEscapeName(row->name, 0);
    char *quoted = shown != NULL ? morvelEscapeName(shown, 1) : NULL;
    if (!total && quoted == NULL) {
      l.failed = 1;
    }
    add(&l, "%s\"", total ? "total" : quoted != NULL ? quoted : "");
    free(quoted);
    free(shown);
    if ((flags & MORVEL_ROW_OFFSET) && !total) {
      add(&l, ", \"offset\": %llu", (unsigned long long)row->offset);
    }
    /* The percentage is relative to 8 bits per byte, hence the factor 100 / 8 = 12.5: 4 bits per
       byte is 50 percent. */
    add(&l,
        ", \"bytes\": %llu, \"bits\": %llu, \"estimated_bytes\": %llu, "
        "\"bits_per_byte\": %.4f, \"percent\": %.2f, \"blocks\": %llu",
        (unsigned long long)row->bytes, (unsigned long long)row->bits,
        (unsigned long long)estimatedBytes(row->bits), perByte, perByte * 12.5,
        (unsigned long long)row->blocks);
    if (flags & MORVEL_ROW_XZ) {
      add(&l, ", \"xz_bytes\": %llu", (unsigned long long)row->xzBytes);
    }
    add(&l, "%s, \"kind\": \"%s\"}\n", total ? ", \"total\": true" : "", kind);
    return finish(&l);
  }
  addName(&l, row, flags, 0);
  if (flags & MORVEL_ROW_OFFSET) {
    /* An empty field keeps the total's later columns under their headings. */
    if (total) {
      add(&l, "\t");
    } else {
      add(&l, "\t%llu", (unsigned long long)row->offset);
    }
  }
  add(&l, "\t%llu\t%llu\t%llu\t%.4f\t%.2f\t%llu",
      (unsigned long long)row->bytes, (unsigned long long)row->bits,
      (unsigned long long)estimatedBytes(row->bits), perByte, perByte * 12.5,
      (unsigned long long)row->blocks);
  if (flags & MORVEL_ROW_XZ) {
    add(&l, "\t%llu", (unsigned long long)row->xzBytes);
  }
  add(&l, "\t%s\n", kind);
  return finish(&l);
}

static int digits(uint64_t value) {
  int count = 1;
  for (; value >= 10; value /= 10) {
    ++count;
  }
  return count;
}

static int wider(int a, int b) {
  return a > b ? a : b;
}

/* Each width uses its own field of largest, so that row can hold the maximum of each column rather
   than be a real row. */
void morvelTableWidths(const morvel_row *largest, unsigned flags,
                       morvel_table_widths *widths) {
  (void)flags;
  /* Bits per byte stay below 9 but on the smallest inputs, where the
   * constant term counts. */
  const uint64_t bytes = largest->bytes;
  /* Capped instead of wrapping round, which would give a width far too small. 1000000 bytes give
     9000064 bits, so 7 digits. */
  const uint64_t bits =
      bytes > (UINT64_MAX - 64) / 9 ? UINT64_MAX : 9 * bytes + 64;
  widths->offset = wider((int)strlen("offset"), digits(largest->offset));
  widths->bytes = wider((int)strlen("bytes"), digits(bytes));
  widths->bits = wider((int)strlen("bits"), digits(bits));
  widths->estimated =
      wider((int)strlen("est. bytes"), digits(estimatedBytes(bits)));
  widths->perByte = (int)strlen("bits/byte");
  widths->percent = (int)strlen("percent");
  widths->blocks = wider((int)strlen("blocks"), digits(largest->blocks));
  widths->xz = wider((int)strlen("xz bytes"), digits(largest->xzBytes));
}

/* Columns, order and the two-space gaps mirror morvelFormatTableRow; a change to one needs the
   same in the other. */
char *morvelFormatTableHeader(const morvel_table_widths *w, unsigned flags) {
  line l = {NULL, 0, 0, 0};
  if (flags & MORVEL_ROW_OFFSET) {
    add(&l, "%*s  ", w->offset, "offset");
  }
  add(&l, "%*s  %*s  %*s  %*s  %*s  ", w->bytes, "bytes", w->bits, "bits",
      w->estimated, "est. bytes", w->perByte, "bits/byte", w->percent,
      "percent");
  if (flags & MORVEL_ROW_BLOCKS) {
    add(&l, "%*s  ", w->blocks, "blocks");
  }
  if (flags & MORVEL_ROW_XZ) {
    add(&l, "%*s  ", w->xz, "xz bytes");
  }
  add(&l, "name\n");
  return finish(&l);
}

char *morvelFormatTableRow(const morvel_row *row, const morvel_table_widths *w,
                           unsigned flags) {
  line l = {NULL, 0, 0, 0};
  const double perByte = bitsPerByte(row);
  if (flags & MORVEL_ROW_OFFSET) {
    if (flags & MORVEL_ROW_TOTAL) {
      /* Blank padding of the offset's width keeps the total's numbers aligned. */
      add(&l, "%*s  ", w->offset, "");
    } else {
      add(&l, "%*llu  ", w->offset, (unsigned long long)row->offset);
    }
  }
  /* Made into text first so that the percent sign is part of what gets right-aligned. */
  char percent[32];
  snprintf(percent, sizeof percent, "%.2f%%", perByte * 12.5);
  add(&l, "%*llu  %*llu  %*llu  %*.3f  %*s  ", w->bytes,
      (unsigned long long)row->bytes, w->bits, (unsigned long long)row->bits,
      w->estimated, (unsigned long long)estimatedBytes(row->bits), w->perByte,
      perByte, w->percent, percent);
  if (flags & MORVEL_ROW_BLOCKS) {
    add(&l, "%*llu  ", w->blocks, (unsigned long long)row->blocks);
  }
  if (flags & MORVEL_ROW_XZ) {
    add(&l, "%*llu  ", w->xz, (unsigned long long)row->xzBytes);
  }
  /* The name comes last, so its length cannot push other columns out of line. */
  addName(&l, row, flags, 0);
  add(&l, "\n");
  return finish(&l);
}
