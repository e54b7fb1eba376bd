// Fuzz target for morvelCompress: any bytes give status 0, the same
// estimate twice, an untouched dst, and (for inputs up to 4 KiB) exactly the
// estimate of the plain transcription of the model.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/morvel/reference_estimate.h"
#include "morvel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  unsigned char dst[32];
  std::memset(dst, 0x5A, sizeof dst);
  size_t first = size; // the capacity must not matter
  size_t second = 0;
  if (morvelCompress(0, data, size, dst, &first) != COMPRESSOR_OK ||
      morvelCompress(0, data, size, dst, &second) != COMPRESSOR_OK ||
      first != second) {
    std::abort();
  }
  for (const unsigned char byte : dst) {
    if (byte != 0x5A) {
      std::abort();
    }
  }
  if (size == 0) {
    if (first != 0) {
      std::abort();
    }
    return 0;
  }
  if (size <= 4096) {
    std::vector<int> symbols(data, data + size);
    symbols.push_back(0);
    std::vector<int> order(size + 1);
    tanvik_suffix_sort(symbols.data(), order.data(), static_cast<int>(size),
                       256, 0);
    const auto expected = reference::estimate(data, size, order.data());
    if (static_cast<size_t>(expected.bits) != first) {
      std::abort();
    }
  }
  return 0;
}
