/* A C program that checks the version macros against the version the build
 * passes in (COMPKIT_EXPECTED_VERSION, the project's version as CMake knows
 * it), through both names of the header. */
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "compkit_version.h"
#include <compkit/compkit_version.h>

/* The number is usable in preprocessor conditions. */
#if COMPKIT_VERSION_NUMBER != COMPKIT_VERSION_MAJOR * 10000 +                  \
                                  COMPKIT_VERSION_MINOR * 100 +                \
                                  COMPKIT_VERSION_PATCH
#error "COMPKIT_VERSION_NUMBER does not match its parts"
#endif

int main(void) {
  char parts[64];
  snprintf(parts, sizeof parts, "%d.%d.%d", COMPKIT_VERSION_MAJOR,
           COMPKIT_VERSION_MINOR, COMPKIT_VERSION_PATCH);
  CHECK(strcmp(COMPKIT_VERSION_STRING, COMPKIT_EXPECTED_VERSION) == 0);
  CHECK(strcmp(parts, COMPKIT_EXPECTED_VERSION) == 0);
  CHECK(COMPKIT_VERSION_MINOR < 100 && COMPKIT_VERSION_PATCH < 100);
  printf("version: %s\n", COMPKIT_VERSION_STRING);
  return 0;
}
