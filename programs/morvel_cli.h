/*
 * morvel_cli.h - the pure parts of the morvel command: sizes, block plans
 * and file names as the output shows them.
 *
 *   int morvelParseSize(const char *text, uint64_t *size);
 *
 * Reads a size: decimal digits, then nothing or one unit, every unit a power
 * of 1024: k, K or KiB (2^10), M or MiB (2^20), G or GiB (2^30), T or TiB
 * (2^40). Returns 0 and stores the size, or -1 (and leaves *size alone) for
 * anything else: an empty text, a sign, spaces, an unknown unit, or a value
 * beyond UINT64_MAX.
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
 * sequence become \xNN with two lower-case hex digits. The result holds no
 * control byte, is valid UTF-8 and gives back the name byte for byte.
 * json 1 (the contents of a JSON string, without the quotes): quote and
 * backslash are escaped, control bytes become \b, \t, \n, \f, \r or \u00NN,
 * and each byte that is not part of a valid UTF-8 sequence becomes \ufffd
 * (the replacement character), so that every parser accepts the string; a
 * name in valid UTF-8 parses back to itself.
 *
 *   size_t morvelDisplayWidth(const char *text);
 *
 * The number of code points in a UTF-8 text: its width in a table, for the
 * names morvelEscapeName gives (characters of other widths are rare in file
 * names, and only shift the columns after the name).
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

size_t morvelDisplayWidth(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* COMPKIT_PROGRAMS_MORVEL_CLI_H */
