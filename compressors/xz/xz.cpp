// xz.cpp - xzCompress, xzCompressWatched and xzCompressBound; the contract
// is in xz.h.
#include "xz.h"

#include <lzma.h>

#include <stdint.h>

namespace {

// Level 9 with LZMA_PRESET_EXTREME, whatever level the caller asks for.
constexpr uint32_t kPreset = 9u | LZMA_PRESET_EXTREME;

// Fixed parts of the stream for one block (see xz.h for the derivation).
constexpr size_t kStreamHeaderAndFooter = size_t{2} * LZMA_STREAM_HEADER_SIZE;
constexpr size_t kBlockHeader = 12;
constexpr size_t kBlockPaddingMax = 3;
constexpr size_t kIndexMax = 24;
constexpr size_t kEndMarker = 1;
constexpr size_t kChunkHeaderMax = 6;
constexpr size_t kChunkInputMinLog2 = 15;

constexpr size_t kFixedOverhead = kStreamHeaderAndFooter + kBlockHeader +
                                  kBlockPaddingMax + kIndexMax + kEndMarker +
                                  kChunkHeaderMax; // the last, short chunk

// The input a watched call hands to the encoder between two looks at the
// stop flag: a few hundredths of a second at the strongest preset.
constexpr size_t kWatchedPiece = size_t{1} << 16;

int setUpFailure(lzma_ret ret) {
  return ret == LZMA_MEM_ERROR ? COMPRESSOR_OUT_OF_MEMORY
                               : COMPRESSOR_LIBRARY_ERROR;
}

// The result of a call whose last lzma_code answered ret.
int codingResult(lzma_ret ret) {
  if (ret == LZMA_STREAM_END) {
    return COMPRESSOR_OK;
  }
  if (ret == LZMA_OK) {
    return COMPRESSOR_DST_TOO_SMALL;
  }
  return COMPRESSOR_LIBRARY_ERROR;
}

// LZMA_OK with room left means the call returned before finishing; go on
// until the stream ends, dst is full or the library reports an error.
lzma_ret finish(lzma_stream *stream) {
  lzma_ret ret;
  do {
    ret = lzma_code(stream, LZMA_FINISH);
  } while (ret == LZMA_OK && stream->avail_out > 0);
  return ret;
}

} // namespace

extern "C" int xzCompress(int level, const void *src, size_t srclen, void *dst,
                          size_t *dstlen) {
  (void)level;
  const size_t capacity = *dstlen;

  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret ret = lzma_easy_encoder(&stream, kPreset, LZMA_CHECK_NONE);
  if (ret != LZMA_OK) {
    lzma_end(&stream);
    *dstlen = 0;
    return setUpFailure(ret);
  }

  stream.next_in = static_cast<const uint8_t *>(src);
  stream.avail_in = srclen;
  stream.next_out = static_cast<uint8_t *>(dst);
  stream.avail_out = capacity;
  ret = finish(&stream);

  *dstlen = capacity - stream.avail_out;
  lzma_end(&stream);
  return codingResult(ret);
}

// The encoder's output does not depend on how its input is cut into calls,
// so pieces with LZMA_RUN and the last one with LZMA_FINISH give the stream
// of xzCompress, and with a short capacity the same first bytes of it.
extern "C" int xzCompressWatched(int level, const void *src, size_t srclen,
                                 void *dst, size_t *dstlen,
                                 xz_progress *progress) {
  if (progress == nullptr) {
    return xzCompress(level, src, srclen, dst, dstlen);
  }
  const size_t capacity = *dstlen;
  __atomic_store_n(&progress->total, srclen, __ATOMIC_RELEASE);

  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret ret = lzma_easy_encoder(&stream, kPreset, LZMA_CHECK_NONE);
  if (ret != LZMA_OK) {
    lzma_end(&stream);
    *dstlen = 0;
    return setUpFailure(ret);
  }

  const auto *input = static_cast<const uint8_t *>(src);
  stream.next_out = static_cast<uint8_t *>(dst);
  stream.avail_out = capacity;
  size_t taken = 0;
  for (;;) {
    if (__atomic_load_n(&progress->stop, __ATOMIC_RELAXED) != 0) {
      lzma_end(&stream);
      *dstlen = 0;
      return COMPRESSOR_STOPPED;
    }
    const size_t rest = srclen - taken;
    const size_t piece = rest < kWatchedPiece ? rest : kWatchedPiece;
    stream.next_in = input == nullptr ? nullptr : input + taken;
    stream.avail_in = piece;
    if (piece == rest) {
      ret = finish(&stream);
    } else {
      do {
        ret = lzma_code(&stream, LZMA_RUN);
      } while (ret == LZMA_OK && stream.avail_in > 0 && stream.avail_out > 0);
    }
    taken += piece - stream.avail_in;
    __atomic_store_n(&progress->done, taken, __ATOMIC_RELEASE);
    if (piece == rest || ret != LZMA_OK || stream.avail_out == 0) {
      break;
    }
  }

  *dstlen = capacity - stream.avail_out;
  lzma_end(&stream);
  return codingResult(ret);
}

extern "C" void xzProgressRead(const xz_progress *progress, size_t *done,
                               size_t *total) {
  // The total is set before any input is taken, and done never passes it.
  const size_t all = __atomic_load_n(&progress->total, __ATOMIC_ACQUIRE);
  const size_t part = __atomic_load_n(&progress->done, __ATOMIC_ACQUIRE);
  *total = all;
  *done = part < all ? part : all;
}

extern "C" void xzProgressStop(xz_progress *progress) {
  __atomic_store_n(&progress->stop, 1, __ATOMIC_RELAXED);
}

extern "C" size_t xzCompressBound(size_t srclen) {
  const size_t overhead =
      kChunkHeaderMax * (srclen >> kChunkInputMinLog2) + kFixedOverhead;
  if (srclen > SIZE_MAX - overhead) {
    return 0;
  }
  return srclen + overhead;
}
