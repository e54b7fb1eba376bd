/* A C program that calls every function of libmorvel once. */
#include <string.h>

#include "check.h"
#include <compkit/morvel.h>

int main(void) {
  /* "banana": its suffixes in order, the empty one at position 6 first. */
  static const int expected_order[7] = {6, 5, 3, 1, 0, 4, 2};
  int symbols[7] = {'b', 'a', 'n', 'a', 'n', 'a', 0};
  int order[7];
  tanvik_suffix_sort(symbols, order, 6, 256, 0);
  CHECK(memcmp(order, expected_order, sizeof order) == 0);

  /* The estimator writes nothing to dst; its result is a length in bits. */
  static const char text[] = "banana banana banana";
  unsigned char dst[4] = {0xa5, 0xa5, 0xa5, 0xa5};
  size_t bits = sizeof dst;
  int status = morvelCompress(9, text, sizeof text - 1, dst, &bits);
  CHECK(status == COMPRESSOR_OK);
  CHECK(bits > 0 && bits < 8 * (sizeof text - 1));
  CHECK(dst[0] == 0xa5 && dst[1] == 0xa5 && dst[2] == 0xa5 && dst[3] == 0xa5);
  printf("morvel: %zu bits\n", bits);

  /* The threaded entries give the same results, threads or none. */
  {
    int symbols_t[7] = {'b', 'a', 'n', 'a', 'n', 'a', 0};
    int order_t[7];
    size_t bits_t = 0;
    tanvik_suffix_sort_threads(symbols_t, order_t, 6, 256, 0, 4);
    CHECK(memcmp(order_t, expected_order, sizeof order_t) == 0);
    CHECK(memcmp(symbols_t, symbols, sizeof symbols_t) == 0);
    status = morvelCompressThreads(0, 9, text, sizeof text - 1, dst, &bits_t);
    CHECK(status == COMPRESSOR_OK);
    CHECK(bits_t == bits);
  }
  /* Long enough for the threaded entry to start its threads. */
  {
    static unsigned char big[1 << 18];
    size_t i;
    size_t one = 0;
    size_t four = 0;
    for (i = 0; i < sizeof big; ++i) {
      big[i] = (unsigned char)("banana bandana "[i % 15] + i % 7);
    }
    CHECK(morvelCompress(0, big, sizeof big, NULL, &one) == COMPRESSOR_OK);
    CHECK(morvelCompressThreads(4, 0, big, sizeof big, NULL, &four) ==
          COMPRESSOR_OK);
    CHECK(one == four);
  }
  return 0;
}
