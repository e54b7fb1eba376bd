/* A C program that calls every function of libxz once. */
#include <string.h>

#include "check.h"
#include <compkit/xz.h>

int main(void) {
  static const char text[] = "TOTO TOTO";
  static const unsigned char magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
  static const unsigned char footer_magic[2] = {'Y', 'Z'};
  unsigned char stream[256];
  /* Holds the buffer's capacity going in and the number of bytes produced coming out. */
  size_t length = sizeof stream;

  size_t bound = xzCompressBound(9);
  int status = xzCompress(9, text, 9, stream, &length);
  CHECK(status == COMPRESSOR_OK);
  CHECK(strcmp(compressorStatusName(status), "success") == 0);
  CHECK(length == 60);
  CHECK(bound >= length);
  CHECK(memcmp(stream, magic, sizeof magic) == 0);
  /* The xz footer ends with these two bytes; at length 60 they are stream[58] and stream[59]. */
  CHECK(memcmp(stream + length - 2, footer_magic, 2) == 0);

  unsigned char watched[256];
  size_t watchedLength = sizeof watched;
  xz_progress progress;
  memset(&progress, 0, sizeof progress);
  status = xzCompressWatched(9, text, 9, watched, &watchedLength, &progress);
  CHECK(status == COMPRESSOR_OK);
  CHECK(watchedLength == length && memcmp(watched, stream, length) == 0);
  size_t done = 0;
  size_t total = 0;
  xzProgressRead(&progress, &done, &total);
  /* Both counts are in input bytes: 9 of 9 here, not the 60 written. */
  CHECK(done == 9 && total == 9);
  /* The first run left 60 here, so the full capacity is put back. */
  watchedLength = sizeof watched;
  memset(&progress, 0, sizeof progress);
  /* Must follow the memset, which would wipe the request; stopping before the call makes the
     outcome independent of timing. */
  xzProgressStop(&progress);
  status = xzCompressWatched(9, text, 9, watched, &watchedLength, &progress);
  CHECK(status == COMPRESSOR_STOPPED && watchedLength == 0);
  printf("xz: %zu bytes\n", length);
  return 0;
}
