/*
 * morvel.h - block-sort size estimator and the suffix sorter under it.
 *
 * ===== Size estimator: morvelCompress =====
 * (contract to be written with the estimator)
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

int morvelCompress(int level, const void *src, size_t srclen, void *dst,
                   size_t *dstlen);

/* ----- suffix sorter ----- */

void tanvik_suffix_sort(int *symbols, int *order, int n, int limit, int base);

#ifdef __cplusplus
}
#endif

#endif /* COMPKIT_MORVEL_H */
