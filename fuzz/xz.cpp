// Fuzz target for xzCompress: arbitrary input, arbitrary capacity.
//
// Input layout: two bytes that choose the capacity (little-endian, taken
// modulo xzCompressBound(n) + 1, so every capacity from 0 to the bound can
// occur; 0xFFFF gives the bound itself), then the n bytes to compress (at
// most 16 KiB: every call sets up the full encoder, so small inputs keep the
// executions fast).
//
// Checks: nothing is written past the capacity (guard bytes); the length
// never exceeds the capacity; status 0 exactly when the bytes written are a
// complete stream, which decodes back to the input with liblzma's decoder;
// status 1 only with the capacity filled and a stream that does not decode;
// the bound always gives status 0; no other status.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <lzma.h>

#include "xz.h"

namespace {

constexpr size_t kMaxInput = 16 << 10;
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

void check(bool condition) {
  if (!condition) {
    abort();
  }
}

// Whether `stream` is exactly one complete .xz stream of `input`.
bool decodesTo(const uint8_t *stream, size_t streamSize, const uint8_t *input,
               size_t inputSize) {
  std::vector<uint8_t> out(inputSize + 1);
  uint64_t memlimit = UINT64_MAX;
  size_t inPos = 0;
  size_t outPos = 0;
  const lzma_ret ret =
      lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream, &inPos,
                                streamSize, out.data(), &outPos, out.size());
  return ret == LZMA_OK && inPos == streamSize && outPos == inputSize &&
         (inputSize == 0 || memcmp(out.data(), input, inputSize) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size - 2 > kMaxInput) {
    return -1;
  }
  const unsigned selector = data[0] | (unsigned{data[1]} << 8);
  const uint8_t *input = data + 2;
  const size_t inputSize = size - 2;

  const size_t bound = xzCompressBound(inputSize);
  const size_t capacity = selector == 0xFFFF ? bound : selector % (bound + 1);

  std::vector<uint8_t> buffer(capacity + kGuard, kGuardByte);
  size_t length = capacity;
  const int status = xzCompress(9, input, inputSize, buffer.data(), &length);

  check(length <= capacity);
  for (size_t i = capacity; i < buffer.size(); ++i) {
    check(buffer[i] == kGuardByte);
  }
  const bool complete = decodesTo(buffer.data(), length, input, inputSize);
  switch (status) {
  case COMPRESSOR_OK:
    check(complete);
    break;
  case COMPRESSOR_DST_TOO_SMALL:
    check(length == capacity && !complete && capacity < bound);
    break;
  default:
    check(false);
  }
  return 0;
}
