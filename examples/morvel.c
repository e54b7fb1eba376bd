#include <stdio.h>
#include <string.h>

#include <compkit/morvel.h>

/* Prints the block-sort estimate of a buffer in bits per byte. */
static void print_estimate(const void *data, size_t size) {
  size_t bits = 0;
  int status = morvelCompress(0, data, size, NULL, &bits);
  if (status != COMPRESSOR_OK) {
    fprintf(stderr, "estimate: %s\n", compressorStatusName(status));
    return;
  }
  printf("%.3f bits per byte\n", size ? (double)bits / (double)size : 0.0);
}

int main(void) {
  const char *text = "banana bandana banana bandana banana";
  print_estimate(text, strlen(text));
  return 0;
}
