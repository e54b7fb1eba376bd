/* A check that works in every build type: assert() may be compiled out. */
#ifndef COMPKIT_CONSUMER_CHECK_H
#define COMPKIT_CONSUMER_CHECK_H

#include <stdio.h>
#include <stdlib.h>

/* The do/while wrapper makes the macro a single statement, so it fits an unbraced if/else. The
   condition is evaluated exactly once in every build, so calls with needed side effects can stand
   inside it. A failure ends the whole process. */
#define CHECK(condition)                                                       \
  do {                                                                         \
    if (!(condition)) {                                                        \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,         \
              #condition);                                                     \
      exit(EXIT_FAILURE);                                                      \
    }                                                                          \
  } while (0)

#endif
