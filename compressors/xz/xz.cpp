// xz.cpp - xzCompress and xzCompressBound; the contract is in xz.h.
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
    return ret == LZMA_MEM_ERROR ? COMPRESSOR_OUT_OF_MEMORY
                                 : COMPRESSOR_LIBRARY_ERROR;
  }

  stream.next_in = static_cast<const uint8_t *>(src);
  stream.avail_in = srclen;
  stream.next_out = static_cast<uint8_t *>(dst);
  stream.avail_out = capacity;

  // LZMA_OK with room left means the call returned before finishing; go on
  // until the stream ends, dst is full or the library reports an error.
  do {
    ret = lzma_code(&stream, LZMA_FINISH);
  } while (ret == LZMA_OK && stream.avail_out > 0);

  *dstlen = capacity - stream.avail_out;
  lzma_end(&stream);

  if (ret == LZMA_STREAM_END) {
    return COMPRESSOR_OK;
  }
  if (ret == LZMA_OK) {
    return COMPRESSOR_DST_TOO_SMALL;
  }
  return COMPRESSOR_LIBRARY_ERROR;
}

extern "C" size_t xzCompressBound(size_t srclen) {
  const size_t overhead =
      kChunkHeaderMax * (srclen >> kChunkInputMinLog2) + kFixedOverhead;
  if (srclen > SIZE_MAX - overhead) {
    return 0;
  }
  return srclen + overhead;
}
