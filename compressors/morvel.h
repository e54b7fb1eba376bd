/*
 * morvel.h - block-sort size estimator and the suffix sorter under it.
 *
 * ===== Size estimator: morvelCompress =====
 *
 *   int morvelCompress(int level, const void *src, size_t srclen,
 *                      void *dst, size_t *dstlen);
 *
 * A compressor entry (compressor.h) that produces no output: it estimates
 * how many bits a block-sorting coder would need for the srclen bytes at
 * src. It sorts all suffixes of the input, walks the Burrows-Wheeler
 * sequence through a move-to-front list and sums the ideal code lengths of
 * an adaptive two-level model (the state of each rank given the previous
 * state, then the rank within its state; runs of rank 0 are charged by their
 * length), adds ln srclen and converts nats to bits. The estimate is a pure
 * function of the input bytes: no state survives from one call to the next.
 *
 *   level   ignored.
 *   src     srclen bytes, read only; may be null when srclen is 0.
 *   srclen  0 .. MORVEL_MAX_INPUT (2^31 - 2) bytes.
 *   dst     ignored: never written, may be null.
 *   dstlen  out only: the capacity it holds on entry is never read.
 *
 * Results, and what *dstlen holds after each:
 *   COMPRESSOR_OK (0)               the estimate in bits, truncated toward
 *                                   zero; 0 for an empty input.
 *   COMPRESSOR_OUT_OF_MEMORY (2)    0. The working arrays (about 8 bytes per
 *                                   input byte, plus untouched slack) could
 *                                   not be had; nothing is left allocated.
 *   COMPRESSOR_INPUT_TOO_LARGE (3)  0. srclen > MORVEL_MAX_INPUT; nothing was
 *                                   allocated or read.
 * No other result occurs; the result is COMPRESSOR_OK exactly when an
 * estimate was stored.
 *
 * Memory: a call allocates its instance and two arrays of srclen + 1 ints
 * (with 20 % slack that is reserved but not touched) and frees them before
 * it returns. Peak resident memory is about 8 bytes per input byte beyond
 * the input itself.
 *
 * Threads: safe to call from any number of threads at once; every call
 * works on its own instance and the suffix sorter keeps no shared state.
 * An internal consistency check (the model's state count) ends the process
 * through the C library's assertion report if it ever fails; it cannot fail
 * with the fixed constants of this build.
 *
 * ===== Suffix sorter: tanvik_suffix_sort =====
 * (contract to be written with the sorter)
 */
#ifndef COMPKIT_MORVEL_H
#define COMPKIT_MORVEL_H

#include <stddef.h>

#include "compressor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ----- size estimator ----- */

/* The longest input morvelCompress accepts: its n + 1 suffixes are counted
 * in an int. */
#define MORVEL_MAX_INPUT ((size_t)2147483646)

int morvelCompress(int level, const void *src, size_t srclen, void *dst,
                   size_t *dstlen);

/* ----- suffix sorter ----- */

void tanvik_suffix_sort(int *symbols, int *order, int n, int limit, int base);

#ifdef __cplusplus
}
#endif

#endif /* COMPKIT_MORVEL_H */
