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
  return 0;
}
