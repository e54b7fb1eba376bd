/*
 * Runs a script of ac_malloc / ac_free calls in a fresh process, so that the
 * trace on standard output starts from a total of zero. A C program linked
 * by the C compiler alone.
 *
 *   malloc SIZE FILE LINE   ac_malloc(SIZE, FILE, LINE); the result goes to
 *                           standard error as a line "= %p"
 *   free N FILE LINE        ac_free of the result of the N-th malloc (from 0)
 *   free null FILE LINE     ac_free(NULL, FILE, LINE)
 *   threads T N             T threads at once, each making N requests: the
 *                           request id = thread * N + i asks for id + 1 bytes
 *                           at "thread.c":id and is then freed at the same
 *                           position
 *
 * Blocks the script does not free are released with plain free at the end.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dortle.h"

/* Requests far beyond the address space fail without allocating anything;
 * under AddressSanitizer they return null instead of ending the process. */
const char *__asan_default_options(void);
const char *__asan_default_options(void) {
  return "allocator_may_return_null=1";
}

enum { kMaxBlocks = 64, kMaxThreads = 64 };

static void *blocks[kMaxBlocks];
static int blockCount;

struct worker {
  pthread_t thread;
  long first;
  long count;
};

static void *runWorker(void *argument) {
  const struct worker *w = argument;
  for (long id = w->first; id < w->first + w->count; ++id) {
    void *block = ac_malloc((size_t)id + 1, "thread.c", (int)id);
    ac_free(block, "thread.c", (int)id);
  }
  return NULL;
}

static int runThreads(long threads, long count) {
  struct worker workers[kMaxThreads];
  if (threads < 1 || threads > kMaxThreads) {
    return 1;
  }
  for (long t = 0; t < threads; ++t) {
    workers[t].first = t * count;
    workers[t].count = count;
    if (pthread_create(&workers[t].thread, NULL, runWorker, &workers[t]) != 0) {
      return 1;
    }
  }
  for (long t = 0; t < threads; ++t) {
    pthread_join(workers[t].thread, NULL);
  }
  return 0;
}

int main(int argc, char **argv) {
  int a = 1;
  while (a < argc) {
    if (strcmp(argv[a], "malloc") == 0 && a + 3 < argc &&
        blockCount < kMaxBlocks) {
      const size_t size = (size_t)strtoull(argv[a + 1], NULL, 0);
      void *block = ac_malloc(size, argv[a + 2], atoi(argv[a + 3]));
      blocks[blockCount++] = block;
      fprintf(stderr, "= %p\n", block);
      a += 4;
    } else if (strcmp(argv[a], "free") == 0 && a + 3 < argc) {
      void *block = NULL;
      if (strcmp(argv[a + 1], "null") != 0) {
        const int n = atoi(argv[a + 1]);
        if (n < 0 || n >= blockCount) {
          return 2;
        }
        block = blocks[n];
        blocks[n] = NULL;
      }
      ac_free(block, argv[a + 2], atoi(argv[a + 3]));
      a += 4;
    } else if (strcmp(argv[a], "threads") == 0 && a + 2 < argc) {
      if (runThreads(atol(argv[a + 1]), atol(argv[a + 2])) != 0) {
        return 2;
      }
      a += 3;
    } else {
      fprintf(stderr, "bad script at %s\n", argv[a]);
      return 2;
    }
  }
  for (int i = 0; i < blockCount; ++i) {
    free(blocks[i]);
  }
  return 0;
}
