/*
 * Dumps five letters without their terminating NUL, with offsets starting at 0x20.
 */
#include "hexdump.h"

int main(void) {
  const unsigned char bytes[] = "ABCDE";
  hexdump(bytes, 5, 0x20);
  /* 0X000020 | 41 42 43 44 45                                   | ABCDE */
  return 0;
}
