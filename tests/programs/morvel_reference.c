/*
 * morvel_reference BLOCK FILE [XZ_OUT]
 *
 * What the morvel command should report for FILE, from the library alone:
 * cuts the file into blocks of BLOCK bytes (0: one block), estimates each
 * with morvelCompress and prints "BYTES BITS BLOCKS" on one line. With
 * XZ_OUT, also compresses each block with xzCompress, appends the streams to
 * XZ_OUT (a file of concatenated .xz streams, which the xz tool decodes to
 * the whole input) and prints their total size as a fourth number.
 * Exit status 1 when anything fails.
 */
#include <stdio.h>
#include <stdlib.h>

#include <compkit/morvel.h>
#include <compkit/xz.h>

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    fputs("usage: morvel_reference BLOCK FILE [XZ_OUT]\n", stderr);
    return 1;
  }
  const size_t block = (size_t)strtoull(argv[1], NULL, 10);
  FILE *in = fopen(argv[2], "rb");
  FILE *xzOut = argc == 4 ? fopen(argv[3], "wb") : NULL;
  if (in == NULL || (argc == 4 && xzOut == NULL)) {
    perror("morvel_reference");
    return 1;
  }
  size_t length = 0;
  size_t capacity = 1 << 16;
  unsigned char *data = malloc(capacity);
  size_t got;
  while (data != NULL &&
         (got = fread(data + length, 1, capacity - length, in)) > 0) {
    length += got;
    if (length == capacity) {
      capacity *= 2;
      unsigned char *bigger = realloc(data, capacity);
      if (bigger == NULL) {
        free(data);
      }
      data = bigger;
    }
  }
  fclose(in);
  if (data == NULL) {
    fputs("morvel_reference: out of memory\n", stderr);
    return 1;
  }

  unsigned long long bits = 0;
  unsigned long long blocks = 0;
  unsigned long long xzBytes = 0;
  size_t offset = 0;
  do {
    size_t size = length - offset;
    if (block > 0 && size > block) {
      size = block;
    }
    size_t estimate = 0;
    int status = morvelCompress(0, data + offset, size, NULL, &estimate);
    if (status != COMPRESSOR_OK) {
      fprintf(stderr, "morvelCompress: %s\n", compressorStatusName(status));
      return 1;
    }
    bits += estimate;
    ++blocks;
    if (xzOut != NULL) {
      size_t streamLength = xzCompressBound(size);
      unsigned char *stream = malloc(streamLength);
      status = stream == NULL
                   ? COMPRESSOR_OUT_OF_MEMORY
                   : xzCompress(9, data + offset, size, stream, &streamLength);
      if (status != COMPRESSOR_OK ||
          fwrite(stream, 1, streamLength, xzOut) != streamLength) {
        fprintf(stderr, "xzCompress: %s\n", compressorStatusName(status));
        return 1;
      }
      xzBytes += streamLength;
      free(stream);
    }
    offset += size;
  } while (offset < length);
  free(data);

  printf("%zu %llu %llu", length, bits, blocks);
  if (xzOut != NULL) {
    printf(" %llu", xzBytes);
    if (fclose(xzOut) != 0) {
      return 1;
    }
  }
  printf("\n");
  return 0;
}
