// pemble - compresses "TOTO TOTO" with xzCompress and prints the status, the
// length produced and hex dumps of the input and output buffers, each
// labelled with its address.
//
// Exit status: 0 when xzCompress returned 0 and all output reached standard
// output; 1 otherwise (a failed compression, or a write error such as a full
// disk). The status line and both dumps are printed in either case.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "hexdump.h"
#include "xz.h"

int main() {
  unsigned char input[30];
  unsigned char output[60];
  memset(input, 0, sizeof input);
  memset(output, 0, sizeof output);
  static const char kText[] = "TOTO TOTO";
  memcpy(input, kText, sizeof kText - 1);

  size_t length = sizeof output;
  const int status = xzCompress(9, input, sizeof kText - 1, output, &length);

  printf("RET = %d AVAIL OUT %ld\n", status, static_cast<long>(length));
  hexdump(input, sizeof input, reinterpret_cast<uintptr_t>(input));
  hexdump(output, sizeof output, reinterpret_cast<uintptr_t>(output));

  // hexdump never flushes; this is where a write error shows.
  const bool written = fflush(stdout) == 0 && ferror(stdout) == 0;
  return status == COMPRESSOR_OK && written ? 0 : 1;
}
