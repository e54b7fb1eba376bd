/* A C program that calls every function of libdortle once; the trace lines
 * go to standard output. */
#include <string.h>

#include "check.h"
#include <compkit/dortle.h>

int main(void) {
  char *block = ac_malloc(16, "dortle.c", 42);
  CHECK(block != NULL);
  memset(block, 0, 16);
  ac_free(block, "dortle.c", 43);
  return 0;
}
