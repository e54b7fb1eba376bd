/*
 * morvel.h - block-sort size estimator and the suffix sorter under it.
 *
 * ===== Size estimator: morvelCompress =====
 * (contract to be written with the estimator)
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

int morvelCompress(int level, const void *src, size_t srclen, void *dst,
                   size_t *dstlen);

/* ----- suffix sorter ----- */

void tanvik_suffix_sort(int *symbols, int *order, int n, int limit, int base);

#ifdef __cplusplus
}
#endif

#endif /* COMPKIT_MORVEL_H */
