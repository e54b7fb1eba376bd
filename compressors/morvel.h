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
 *   dstlen  must not be null. Out only: the capacity it holds on entry is
 *           never read.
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
 * works on its own instance and the suffix sorter keeps no shared state,
 * and src may be shared read-only between concurrent calls.
 * An internal consistency check (the model's state count) ends the process
 * through the C library's assertion report if it ever fails; it cannot fail
 * with the fixed constants of this build.
 *
 * ===== Suffix sorter: tanvik_suffix_sort =====
 *
 * void tanvik_suffix_sort(int *symbols, int *order, int n, int limit,
 *                         int base);
 *
 * Sorts the n + 1 suffixes of the string symbols[0..n-1], the empty suffix
 * n included, in lexicographic order, where the end of the string is smaller
 * than every symbol (a suffix that is a proper prefix of another sorts
 * first). Returns the suffix array and its inverse in the caller's arrays.
 *
 * Arrays (both owned by the caller, each with at least n + 1 ints):
 *   symbols  on entry: entries 0..n-1 hold the symbols; entry n is ignored.
 *            on return: the inverse suffix array: entry i is the rank (0..n)
 *            of suffix i; entry n is 0. The input symbols are gone (the
 *            array is used as working space).
 *   order    on entry: ignored (used as working space).
 *            on return: the suffix array: entry j is the start position of
 *            the suffix of rank j; entry 0 is n.
 * On return the two are inverse permutations of 0..n:
 * symbols[order[j]] == j for every j in 0..n.
 *
 * Caller's contract (not checked; a call outside it has no defined
 * behaviour):
 *   - limit > base, and every symbol in entries 0..n-1 lies in [base, limit);
 *   - limit - base and base - 1 fit in an int;
 *   - n >= 0 and n + 1 fits in an int (n + 1 <= 2^31 - 1).
 * For bytes, pass them widened to int with limit 256 and base 0.
 *
 * The sorter allocates no memory, prints nothing, reports no errors and
 * calls nothing outside its module. Its stack use grows with log2(n).
 *
 * Threads: the working state lives on the caller's stack, so calls on
 * different arrays may run at the same time from different threads. Two
 * calls that share an array must not overlap.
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

/* morvelCompress on up to `threads` threads (0 or less: one per processor
 * the process may run on); same results and stored values. */
int morvelCompressThreads(int threads, int level, const void *src,
                          size_t srclen, void *dst, size_t *dstlen);

/* ----- suffix sorter ----- */

void tanvik_suffix_sort(int *symbols, int *order, int n, int limit, int base);

/* tanvik_suffix_sort on up to `threads` threads (0 or less: one per
 * processor the process may run on); the same arrays on return. */
void tanvik_suffix_sort_threads(int *symbols, int *order, int n, int limit,
                                int base, int threads);

#ifdef __cplusplus
}
#endif

#endif /* COMPKIT_MORVEL_H */
