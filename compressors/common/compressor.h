/*
 * compressor.h - the calling shape shared by every compressor entry.
 *
 * A compressor entry takes one input buffer and reports its outcome through
 * an in/out length:
 *
 *   int entry(int level, const void *src, size_t srclen,
 *             void *dst, size_t *dstlen);
 *
 *   level   compression level; the entries of this project ignore it.
 *   src     srclen input bytes, read only. May be null when srclen is 0.
 *   dst     the output buffer; what an entry writes there is its own
 *           business (the size estimator writes nothing).
 *   dstlen  in: the capacity of dst. out: the result length, whose meaning
 *           each entry documents (bytes written, or an estimate in bits).
 *
 * The result is one of the compressor_status values below. Every entry
 * documents which of them it returns and what *dstlen holds for each.
 * Callers own every buffer they pass; no entry keeps a pointer to them.
 */
#ifndef COMPKIT_COMPRESSOR_H
#define COMPKIT_COMPRESSOR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*compressor_entry)(int level, const void *src, size_t srclen,
                                void *dst, size_t *dstlen);

enum compressor_status {
  /* Success; for a real compressor, dst holds the complete output. */
  COMPRESSOR_OK = 0,
  /* The capacity of dst was too small; *dstlen reports the bytes written,
   * which are only the start of the output. */
  COMPRESSOR_DST_TOO_SMALL = 1,
  /* Memory could not be had; *dstlen is 0. */
  COMPRESSOR_OUT_OF_MEMORY = 2,
  /* srclen exceeds what the entry accepts; *dstlen is 0. */
  COMPRESSOR_INPUT_TOO_LARGE = 3,
  /* Any other failure of the library underneath; *dstlen reports the bytes
   * written so far. */
  COMPRESSOR_LIBRARY_ERROR = 4,
  /* The caller asked a running call to stop (morvelCompressWatched,
   * xzCompressWatched); *dstlen is 0. */
  COMPRESSOR_STOPPED = 5
};

/* A short English name for a status; "unknown status" for any other value.
 * The text is static and must not be freed. */
static inline const char *compressorStatusName(int status) {
  switch (status) {
  case COMPRESSOR_OK:
    return "success";
  case COMPRESSOR_DST_TOO_SMALL:
    return "output buffer too small";
  case COMPRESSOR_OUT_OF_MEMORY:
    return "out of memory";
  case COMPRESSOR_INPUT_TOO_LARGE:
    return "input too large";
  case COMPRESSOR_LIBRARY_ERROR:
    return "compression library error";
  case COMPRESSOR_STOPPED:
    return "stopped";
  default:
    return "unknown status";
  }
}

#ifdef __cplusplus
}
#endif

#endif /* COMPKIT_COMPRESSOR_H */
