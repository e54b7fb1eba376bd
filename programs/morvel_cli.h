/*
 * morvel_cli.h - the pure parts of the morvel command: sizes and other option
 * values, block and thread plans, reading a block, and rows as the output
 * shows them.
 *
 *   int morvelParseSize(const char *text, uint64_t *size);
 *
 * Reads a size: decimal digits, then nothing or a unit, every unit a power
 * of 1024, written as xz writes them: a letter of either case, k (2^10), m
 * (2^20), g (2^30) or t (2^40), then an optional "i", then an optional "B"
 * (so 1k, 1K, 1kB, 1Ki, 1KiB and 1KB are all 1024; 1kb is no size).
 * Returns 0 and stores the size; -2 for a size beyond UINT64_MAX; -1 for
 * anything else: an empty text, a sign, spaces, an unknown unit. On an
 * error *size is left alone.
 *
 *   void morvelFormatSize(uint64_t size, char *text, size_t capacity);
 *
 * Writes a size for people: "N bytes" below 1 KiB, else the largest unit
 * that keeps the value at 1 or more, with one decimal ("1.5 GiB"). The text
 * is cut to fit capacity (which must be at least 1) and always terminated.
 *
 *   morvel_block_plan morvelPlanBlocks(uint64_t length, uint64_t blockSize,
 *                                      uint64_t maxBlock);
 *   void morvelPlanBlock(const morvel_block_plan *plan, uint64_t index,
 *                        uint64_t *offset, uint64_t *blockLength);
 *
 * How a file of `length` bytes is cut. With blockSize > 0, into blocks of
 * blockSize bytes, the last one shorter when blockSize does not divide the
 * length. With blockSize 0, into the fewest blocks of at most maxBlock
 * bytes whose lengths differ by at most one byte (the longer ones first).
 * An empty file is one empty block. maxBlock must be at least 1 and
 * blockSize at most maxBlock (the caller checks both). morvelPlanBlock gives
 * block `index` (0 .. count - 1): where it starts and how long it is.
 *
 *   char *morvelEscapeName(const char *name, int json);
 *
 * The name as a row shows it, in a string the caller frees (null when
 * memory runs out). json 0 (table and tab-separated rows): backslash, tab,
 * newline and carriage return become \\, \t, \n and \r; other control bytes
 * (below 0x20, and 0x7F) and every byte that is not part of a valid UTF-8
 * sequence become \xNN with two lower-case hex digits, and so do the bytes
 * of the C1 controls (U+0080 to U+009F) and of the line and paragraph
 * separators U+2028 and U+2029, which end lines for some readers. The
 * result holds no control byte nor line end, is valid UTF-8 and gives back
 * the name byte for byte. json 1 (the contents of a JSON string, without
 * the quotes): quote and backslash are escaped, control bytes become \b,
 * \t, \n, \f, \r or \u00NN, C1 controls \u0080 to \u009f, the separators
 * \u2028 and \u2029, and each byte that is not part of a valid UTF-8
 * sequence becomes \ufffd (the replacement character), so that every parser
 * accepts the string and no line reader splits it; a name in valid UTF-8
 * parses back to itself.
 *
 *   size_t morvelDisplayWidth(const char *text);
 *
 * The number of code points in a UTF-8 text: its width in a table, for the
 * names morvelEscapeName gives (characters of other widths are rare in file
 * names, and only shift the columns after the name).
 *
 *   int morvelParseBlockSize(const char *text, uint64_t *size);
 *   int morvelParseMemory(const char *text, uint64_t *memory);
 *   int morvelParseThreads(const char *text, int *threads);
 *
 * The values of -B (1 .. MORVEL_MAX_INPUT bytes), --memory (a size of at
 * least 1 byte) and -j (0 .. MORVEL_CLI_MAX_THREADS; 0 asks for one thread
 * per processor, which the caller works out). Each returns
 * MORVEL_VALUE_OK and stores the value, MORVEL_VALUE_NOT_A_VALUE for a text
 * that is no size or number, or MORVEL_VALUE_OUT_OF_RANGE; on an error the
 * destination is left alone.
 *
 *   void morvelPlanThreads(const uint64_t *lengths, size_t count,
 *                          int budget, int *shares);
 *
 * The threads each of `count` blocks should get when `budget` threads
 * (at least 1) are to be spread over them: shares by length, so that the
 * blocks that can run at once finish together. A block whose length-share
 * of the budget is at least one thread gets that share, rounded so that
 * the shares add up to the budget (largest remainders first); the others
 * get one thread each and take turns on the threads the large ones leave.
 * No block gets more than morvelThreadsFor(budget, length), the threads
 * the estimator would put on it. So a block far smaller than another (less
 * than 1/20 of a thread's worth of the budget) never takes a thread from
 * it.
 *
 *   int morvelReadBlock(const morvel_source *source, unsigned char *data,
 *                       uint64_t offset, uint64_t length,
 *                       uint64_t statedSize, uint64_t *got);
 *
 * Reads `length` bytes from `offset` of a file whose size was statedSize
 * when it was planned, retrying short reads and EINTR. *got is what was
 * read. Returns MORVEL_READ_OK when all of it was; at an early end of file
 * asks the source for its size again: smaller than statedSize gives
 * MORVEL_READ_SHRANK, anything else MORVEL_READ_ENDED_EARLY (a file that
 * states more than it holds, as those of sysfs do: what was read is the
 * file); an error of the source gives its errno value (> 0).
 *
 *   char *morvelFormatRecord(const morvel_row *row, int json, unsigned flags);
 *   char *morvelFormatTsvHeader(unsigned flags);
 *   void morvelTableWidths(const morvel_row *largest, unsigned flags,
 *                          morvel_table_widths *widths);
 *   char *morvelFormatTableRow(const morvel_row *row,
 *                              const morvel_table_widths *widths,
 *                              unsigned flags);
 *   char *morvelFormatTableHeader(const morvel_table_widths *widths,
 *                                 unsigned flags);
 *
 * One output line, newline included, in a string the caller frees (null
 * when memory runs out). A tsv record has the header's columns, in order:
 * name, offset (MORVEL_ROW_OFFSET), bytes, bits, estimated_bytes,
 * bits_per_byte (four decimals), percent (two), blocks, xz_bytes
 * (MORVEL_ROW_XZ), kind: "file" for a file's row, "block" for a block's
 * (MORVEL_ROW_OFFSET), "total" for the total row (MORVEL_ROW_TOTAL); so
 * every row is as wide as the header, and a program tells the total from a
 * file of that name. A json record is one object with the same keys, and
 * escaped_name after name (the name as a table shows it, so that names
 * that are not UTF-8 stay apart); the total row has "total": true before
 * its kind as well. The total row is named "total" and leaves the offset
 * empty (json: no offset key). A table row has the numbers right-aligned in
 * the widths of morvelTableWidths, then the name, unpadded. The widths are
 * those of the headings or of the numbers a row as large as `largest` can
 * show (its bits taken as at most 9 per byte), whichever is wider, so rows
 * can be written as they come; a number that is wider still only shifts
 * the rest of its row. Names are escaped as morvelEscapeName does.
 *
 * All functions are pure or write only to what the caller passes; any
 * thread may call them.
 */
#ifndef COMPKIT_PROGRAMS_MORVEL_CLI_H
#define COMPKIT_PROGRAMS_MORVEL_CLI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int morvelParseSize(const char *text, uint64_t *size);

void morvelFormatSize(uint64_t size, char *text, size_t capacity);

typedef struct morvel_block_plan {
  uint64_t length;      /* the file's length */
  uint64_t count;       /* blocks, at least 1 */
  uint64_t blockLength; /* length of the first block */
  /* With equal blocks: how many blocks are blockLength long; the others
   * are one byte shorter. With a fixed block size: count, the last block
   * then holding the rest of the file. */
  uint64_t longBlocks;
  int fixed; /* cut at a fixed block size */
} morvel_block_plan;

morvel_block_plan morvelPlanBlocks(uint64_t length, uint64_t blockSize,
                                   uint64_t maxBlock);

void morvelPlanBlock(const morvel_block_plan *plan, uint64_t index,
                     uint64_t *offset, uint64_t *blockLength);

char *morvelEscapeName(const char *name, int json);

enum {
  MORVEL_VALUE_OK = 0,
  MORVEL_VALUE_NOT_A_VALUE = -1,
  MORVEL_VALUE_OUT_OF_RANGE = -2
};

/* The most threads -j accepts. */
#define MORVEL_CLI_MAX_THREADS 4096

int morvelParseBlockSize(const char *text, uint64_t *size);
int morvelParseMemory(const char *text, uint64_t *memory);
int morvelParseThreads(const char *text, int *threads);

void morvelPlanThreads(const uint64_t *lengths, size_t count, int budget,
                       int *shares);

/* Where morvelReadBlock reads from: readAt reads up to `length` bytes at
 * `offset` and returns their count, 0 at the end of the file, or -1 with
 * errno set; currentSize stores the file's size now, or returns -1 with
 * errno set. */
typedef struct morvel_source {
  void *context;
  long (*readAt)(void *context, void *buffer, size_t length, uint64_t offset);
  int (*currentSize)(void *context, uint64_t *size);
} morvel_source;

enum {
  MORVEL_READ_OK = 0,
  MORVEL_READ_ENDED_EARLY = -1,
  MORVEL_READ_SHRANK = -2
};

int morvelReadBlock(const morvel_source *source, unsigned char *data,
                    uint64_t offset, uint64_t length, uint64_t statedSize,
                    uint64_t *got);

/* One row of output: a file, one of its blocks, or the total. */
typedef struct morvel_row {
  const char *name; /* as given; escaped when formatted */
  uint64_t offset;  /* of the block in its file (MORVEL_ROW_OFFSET) */
  uint64_t bytes;
  uint64_t bits;
  uint64_t blocks;
  uint64_t xzBytes; /* MORVEL_ROW_XZ */
} morvel_row;

enum {
  MORVEL_ROW_XZ = 1,     /* the xz_bytes column */
  MORVEL_ROW_OFFSET = 2, /* the offset column (one row per block) */
  MORVEL_ROW_TOTAL = 4,  /* this is the total row */
  MORVEL_ROW_BLOCKS = 8  /* table only: show the blocks column */
};

typedef struct morvel_table_widths {
  int offset, bytes, bits, estimated, perByte, percent, blocks, xz;
} morvel_table_widths;

char *morvelFormatRecord(const morvel_row *row, int json, unsigned flags);
char *morvelFormatTsvHeader(unsigned flags);
void morvelTableWidths(const morvel_row *largest, unsigned flags,
                       morvel_table_widths *widths);
char *morvelFormatTableRow(const morvel_row *row,
                           const morvel_table_widths *widths, unsigned flags);
char *morvelFormatTableHeader(const morvel_table_widths *widths,
                              unsigned flags);

size_t morvelDisplayWidth(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* COMPKIT_PROGRAMS_MORVEL_CLI_H */
