#include <stdio.h>
#include <stdlib.h>

#include <compkit/xz.h>

/* Writes data as one .xz stream to standard output. */
static int write_xz(const void *data, size_t size) {
  size_t capacity = xzCompressBound(size);
  unsigned char *out = capacity ? malloc(capacity) : NULL;
  if (out == NULL) {
    return -1;
  }
  size_t length = capacity;
  int status = xzCompress(9, data, size, out, &length);
  if (status != COMPRESSOR_OK) {
    fprintf(stderr, "xz: %s\n", compressorStatusName(status));
    free(out);
    return -1;
  }
  fwrite(out, 1, length, stdout); /* a complete .xz stream */
  free(out);
  return 0;
}

int main(void) {
  static const char text[] = "TOTO TOTO\n";
  return write_xz(text, sizeof text - 1) == 0 ? 0 : 1;
}
