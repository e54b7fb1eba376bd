/*
 * xz.h - one memory buffer in, one complete .xz stream out, through liblzma.
 *
 * ===== xzCompress =====
 *
 *   int xzCompress(int level, const void *src, size_t srclen,
 *                  void *dst, size_t *dstlen);
 *
 * A compressor entry (compressor.h). Compresses the srclen bytes at src into
 * one stream of the .xz container format at dst, with liblzma's easy encoder
 * at its strongest preset (level 9 with the extreme flag, 0x80000009) and no
 * integrity check (check type None; the container's own CRC32 fields over
 * headers, index and footer are still written). The stream is byte for byte
 * what `xz --format=xz -9e --check=none --threads=1` writes for the same
 * input with the same liblzma. The empty input gives a 32-byte stream that
 * holds no block.
 *
 *   level   ignored: every level gives the same bytes.
 *   src     srclen bytes, read only; may be null when srclen is 0.
 *   dst     the output buffer; may be null when *dstlen is 0.
 *   dstlen  must not be null. In: the capacity of dst. Out: the number of
 *           bytes written to dst, for every result below.
 *
 * Results:
 *   COMPRESSOR_OK (0)             dst holds the complete stream; *dstlen is
 *                                 its size.
 *   COMPRESSOR_DST_TOO_SMALL (1)  dst filled up before the stream ended;
 *                                 *dstlen equals the capacity and dst holds
 *                                 the start of the stream, which is not
 *                                 decodable on its own.
 *   COMPRESSOR_OUT_OF_MEMORY (2)  the encoder could not be set up for want of
 *                                 memory (it needs about 700 MiB of address
 *                                 space, whatever the input size); *dstlen
 *                                 is 0 and nothing was written.
 *   COMPRESSOR_LIBRARY_ERROR (4)  any other failure of liblzma, in set-up or
 *                                 in coding (a null src with srclen > 0 is
 *                                 one); *dstlen is the number of bytes
 *                                 written before it.
 * A capacity of at least xzCompressBound(srclen) never gives result 1.
 *
 * Ownership: the caller owns both buffers; nothing keeps a pointer to them
 * after the call. The function allocates nothing itself: liblzma allocates
 * its encoder through malloc and frees it before the call returns.
 *
 * Threading: there is no state between calls. Calls on separate buffers may
 * run at the same time on different threads. src may be shared read-only
 * between concurrent calls; dst and *dstlen may not.
 *
 * Cost: every call sets up and tears down a fresh encoder, so even a few
 * bytes of input pay for the whole set-up.
 *
 * ===== A watched call: xzCompressWatched =====
 *
 *   int xzCompressWatched(int level, const void *src, size_t srclen,
 *                         void *dst, size_t *dstlen, xz_progress *progress);
 *   void xzProgressRead(const xz_progress *progress, size_t *done,
 *                       size_t *total);
 *   void xzProgressStop(xz_progress *progress);
 *
 * xzCompress that reports how far it has got and can be stopped early, for
 * a caller that shows progress or gives up on a long input (the strongest
 * preset codes a few megabytes a second). It hands the input to the
 * encoder in pieces of 64 KiB, which gives the same stream as one piece:
 * for every input and capacity the bytes at dst, *dstlen and the result are
 * those of xzCompress. The caller owns the xz_progress record, zero-fills it
 * before the call and keeps it alive until the call returns; one record
 * serves one call. While the call runs, any other thread may poll it with
 * xzProgressRead and ask the call to stop with xzProgressStop (atomic loads
 * and stores: no lock, and a reader never slows the call). There is no
 * callback.
 *
 *   done, total  input bytes: total is srclen, set when the call starts
 *                (before the set-up); done is what the encoder has taken,
 *                moving after every piece, and ends equal to total when
 *                the stream is complete; a read gives done <= total.
 *   stop         checked after the set-up and before every piece. A call
 *                that sees it ends the encoder and returns COMPRESSOR_STOPPED
 *                with *dstlen 0; dst may hold the start of the unfinished
 *                stream. A call that finished first returns its result as
 *                usual.
 *
 * Results: those of xzCompress, and COMPRESSOR_STOPPED (5). With progress
 * null it is exactly xzCompress, which never returns COMPRESSOR_STOPPED.
 * Threading as for xzCompress; the record is the one thing shared with the
 * threads that watch the call.
 *
 * ===== xzCompressBound =====
 *
 *   size_t xzCompressBound(size_t srclen);
 *
 * A capacity with which xzCompress always completes the stream of srclen
 * bytes, whatever they are: srclen + 6 * (srclen / 32768) + 70. It is 0 when
 * that value does not fit in a size_t (srclen within about 0.02% of
 * SIZE_MAX); 0 is never a sufficient capacity, so a caller can test for it.
 * Pure and thread-safe.
 *
 * Why it suffices: the stream is a 12-byte header, at most one block, an
 * index and a 12-byte footer. The block is a 12-byte block header (LZMA2
 * filter, no size fields), the LZMA2 data, up to 3 bytes of padding and no
 * check. The LZMA2 data is a sequence of chunks and a 1-byte end marker. A
 * chunk's header takes at most 6 bytes, and its payload is never larger than
 * the input bytes it holds: where compression would not shrink them, the
 * encoder stores them as they are. The encoder closes a chunk only when its
 * compressed payload nears 64 KiB, when it holds 2 MiB of input, or at the
 * end of the input. Random bytes fill a chunk with about 60 KiB of input,
 * and even an expansion by a fifth would leave more than 50 000, so every
 * chunk but the last holds more than 32 KiB of input and there are at most
 * srclen / 32768 + 1 chunks. The index of one
 * block takes at most 24 bytes. lzma_stream_buffer_bound() is not enough for
 * this encoder: it assumes full 64 KiB chunks, while incompressible input is
 * stored in chunks of about 60 KiB, each with its own header.
 */
#ifndef COMPKIT_XZ_H
#define COMPKIT_XZ_H

#include <stddef.h>

#include "compressor.h"

#ifdef __cplusplus
extern "C" {
#endif

int xzCompress(int level, const void *src, size_t srclen, void *dst,
               size_t *dstlen);

/* Counters of a running xzCompressWatched; zero-filled by the caller. Read
 * and written with atomic operations only (xzProgressRead, xzProgressStop).
 */
typedef struct xz_progress {
  size_t done;  /* input bytes the encoder has taken */
  size_t total; /* srclen; 0 until the call starts */
  int stop;     /* nonzero: stop at the next check */
} xz_progress;

/* xzCompress, watched through *progress (null: not watched); may also
 * return COMPRESSOR_STOPPED. See above. */
int xzCompressWatched(int level, const void *src, size_t srclen, void *dst,
                      size_t *dstlen, xz_progress *progress);

/* A consistent reading of the counters: done <= total. */
void xzProgressRead(const xz_progress *progress, size_t *done, size_t *total);

/* Asks the watched call to stop; safe from any thread, and more than once. */
void xzProgressStop(xz_progress *progress);

size_t xzCompressBound(size_t srclen);

#ifdef __cplusplus
}
#endif

#endif /* COMPKIT_XZ_H */
