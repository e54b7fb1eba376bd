/*
 * hexdump.h - print a buffer as rows of hex cells and characters.
 *
 *   void hexdump(const unsigned char *data, uint32_t length, uint64_t base);
 *   void fhexdump(FILE *stream, const unsigned char *data, uint32_t length,
 *                 uint64_t base);
 *
 * hexdump writes to standard output, fhexdump to the given stream; the text
 * is the same. Rows hold 16 bytes each:
 *
 *   0X7FFD5A3C1E20 | 54 4f 54 4f 20 54 4f 54  4f 00 00 00 00 00 00 00 | TOTO..
 *
 *   - the offset: base plus the index of the row's first byte, modulo 2^64,
 *     printed as "%#08lX | " ("00000000" for 0, else "0X" and at least six
 *     upper-case hex digits);
 *   - the hex area, always 49 characters wide: one "%02x " cell per byte, one
 *     more space after the eighth cell, and cells of three spaces for the
 *     bytes a short last row lacks, with the middle space where the eighth
 *     cell would have had it;
 *   - "| " and one character per byte: bytes 0x20 to 0x7E as themselves,
 *     every other byte as '.';
 *   - a newline, after full rows only.
 * Then one more newline ends the dump, whatever the length: it ends a short
 * last row, adds an empty line after a full one, and is the whole output for
 * length 0. Every length is handled, UINT32_MAX included.
 *
 * data:   length bytes, read only; may be null when length is 0.
 * base:   the number that labels the first byte (for instance its address).
 *
 * The functions neither flush the stream nor report write errors: the caller
 * checks the stream (ferror, or the result of fflush) when it needs to know.
 * They keep no state; concurrent calls on separate streams are independent,
 * and the C library locks a stream shared between them, row block by row
 * block, so the rows of two concurrent dumps on one stream may interleave.
 */
#ifndef COMPKIT_HEXDUMP_H
#define COMPKIT_HEXDUMP_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

void hexdump(const unsigned char *data, uint32_t length, uint64_t base);

void fhexdump(FILE *stream, const unsigned char *data, uint32_t length,
              uint64_t base);

#ifdef __cplusplus
}
#endif

#endif /* COMPKIT_HEXDUMP_H */
