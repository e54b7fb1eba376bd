/*
 * morvel - estimates what a block-sorting coder would make of files.
 *
 *   morvel [OPTION]... [FILE]...
 *
 * For each file in argument order (none, or "-", is standard input) one row:
 * bytes, estimated bits (morvelCompress, summed over the file's blocks),
 * estimated bytes (bits / 8 rounded up), bits per byte, the estimate as a
 * percentage of the input, the block count and the name; with two or more
 * files a total row. The options, the formats and the exit statuses are in
 * usage() (morvel_options.c) and in the manual page morvel.1.
 *
 * How the work runs: the main thread names the inputs (the operands, or the
 * names of --files0-from as they come, a bounded window of them), looks at
 * each with a stat, reads them block by block, in order, and starts one
 * POSIX thread per block (or runs the block itself when no thread can be
 * started), which runs the estimate on its share of the thread budget (-j)
 * through morvelCompressWatched. The shares come from morvelPlanThreads
 * over the blocks planned ahead: by length, so that a small block never
 * holds back threads a large one could use. A block
 * starts when its share of threads is idle and its memory need (about 9
 * bytes per block byte: the block and the estimator's arrays, plus the xz
 * encoder with --xz) fits in what the blocks in flight leave of --memory.
 * Finished blocks are joined and added to their file by the main thread,
 * which writes each row as soon as it and every row before it are done,
 * also while it waits for the bytes of a stream or the writer of a FIFO. A
 * progress thread polls the running estimates and draws one line on a
 * terminal on standard error; every other write to that terminal erases the
 * line first and redraws it after.
 */
#define _GNU_SOURCE

#include <errno.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <compkit/morvel.h>
#include <compkit/xz.h>

#include "morvel_program.h"

void fileError(program *p, file_row *file, const char *reason) {
  if (!file->failed) {
    terminalBegin(p);
    fprintf(stderr, "morvel: %s: %s\n",
            file->messageName != NULL ? file->messageName : file->name, reason);
    terminalEnd(p);
  }
  file->failed = 1;
  p->failed = 1;
}

/* What a block of blockLength bytes needs beyond its length: only a larger
 * --memory helps when the fixed part alone (the xz encoder) does not fit,
 * a smaller -B as well when the block is what is large. */
void memoryError(program *p, file_row *file, uint64_t blockLength,
                 uint64_t need, uint64_t limit) {
  char size[32];
  char needed[32];
  morvelFormatSize(blockLength, size, sizeof size);
  morvelFormatSize(need, needed, sizeof needed);
  const uint64_t fixed = p->options.withXz ? XZ_ENCODER_MEMORY : 0;
  char reason[192];
  snprintf(reason, sizeof reason,
           "not enough memory for a block of %s (about %s needed); try a "
           "larger --memory%s",
           size, needed, fixed < limit ? " or a smaller --block-size" : "");
  fileError(p, file, reason);
}

/* An allocation failed although the block fits in the budget: the cause is
 * the system's, or a limit on the process, which the message names. */
void allocationError(program *p, file_row *file, uint64_t blockLength,
                     uint64_t need) {
  char size[32];
  char needed[32];
  char limit[32];
  morvelFormatSize(blockLength, size, sizeof size);
  morvelFormatSize(need, needed, sizeof needed);
  char cause[96] = "";
  struct rlimit space;
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    morvelFormatSize((uint64_t)space.rlim_cur, limit, sizeof limit);
    snprintf(cause, sizeof cause,
             "; the address space is limited to %s (ulimit -v)", limit);
  } else if (getrlimit(RLIMIT_DATA, &space) == 0 &&
             space.rlim_cur != RLIM_INFINITY) {
    morvelFormatSize((uint64_t)space.rlim_cur, limit, sizeof limit);
    snprintf(cause, sizeof cause,
             "; the data segment is limited to %s (ulimit -d)", limit);
  }
  char reason[256];
  snprintf(reason, sizeof reason, "%s for a block of %s (about %s needed)%s",
           strerror(ENOMEM), size, needed, cause);
  fileError(p, file, reason);
}

/* ----- blocks in flight ----- */

uint64_t blockNeed(const program *p, uint64_t length) {
  uint64_t need = 9 * length;
  if (p->options.withXz) {
    need += XZ_ENCODER_MEMORY + xzCompressBound((size_t)length);
  }
  return need;
}

/* The most one block may take: --memory, or without it what was available
 * at start (such a block then runs alone). */
uint64_t blockLimit(const program *p) {
  const options *o = &p->options;
  return o->memorySet || o->available < o->memory ? o->memory : o->available;
}

/* Whether `more` bytes may be taken now by a block that holds `held`. */
static int memoryFits(const program *p, uint64_t more, uint64_t held) {
  const scheduler *s = &p->scheduler;
  if (s->memoryUsed + more <= p->options.memory) {
    return 1;
  }
  return s->memoryUsed == held && held + more <= blockLimit(p);
}

static void *runBlock(void *argument) {
  block_job *job = argument;
  size_t bits = 0;
  job->status = morvelCompressWatched(job->threads, 0, job->data, job->length,
                                      NULL, &bits, &job->progress);
  job->bits = bits;
  if (job->status == COMPRESSOR_OK && job->withXz) {
    const size_t capacity = xzCompressBound(job->length);
    unsigned char *out = capacity > 0 ? malloc(capacity) : NULL;
    job->xzStatus = COMPRESSOR_OUT_OF_MEMORY;
    if (out != NULL) {
      size_t length = capacity;
      job->xzStatus = xzCompress(9, job->data, job->length, out, &length);
      job->xzBytes = length;
      free(out);
    }
  }
  free(job->data);
  job->data = NULL;

  scheduler *s = job->scheduler;
  pthread_mutex_lock(&s->lock);
  s->memoryUsed -= job->need;
  s->threadsUsed -= job->threads;
  s->bytesDone += job->length;
  s->blocksDone += 1;
  job->done = 1;
  pthread_cond_broadcast(&s->changed);
  pthread_mutex_unlock(&s->lock);
  return NULL;
}

/* The planned blocks of a file that will not start (it failed, or held
 * less than it stated) are no longer ahead. */
void dropPlanned(program *p, file_row *file) {
  const uint64_t bytes =
      (file->sized ? file->plan.length : 0) - file->startedPlanned;
  const uint64_t blocks =
      file->plan.count > file->blocks ? file->plan.count - file->blocks : 0;
  scheduler *s = &p->scheduler;
  pthread_mutex_lock(&s->lock);
  s->bytesPlanned -= bytes < s->bytesPlanned ? bytes : s->bytesPlanned;
  s->blocksPlanned -= blocks < s->blocksPlanned ? blocks : s->blocksPlanned;
  pthread_mutex_unlock(&s->lock);
  p->bytesAhead -= bytes < p->bytesAhead ? bytes : p->bytesAhead;
  file->startedPlanned += bytes;
  file->plan.count -= blocks;
}

/* Adds a finished block to its file; the main thread's side of runBlock. */
static void absorbBlock(program *p, block_job *job) {
  if (!job->onMainThread) {
    pthread_join(job->thread, NULL);
  }
  file_row *file = job->file;
  file->blocksOut -= 1;
  if (job->status == COMPRESSOR_OUT_OF_MEMORY ||
      (job->status == COMPRESSOR_OK && job->withXz &&
       job->xzStatus == COMPRESSOR_OUT_OF_MEMORY)) {
    allocationError(p, file, job->length, job->need);
  } else if (job->status != COMPRESSOR_OK) {
    fileError(p, file, compressorStatusName(job->status));
  } else if (job->withXz && job->xzStatus != COMPRESSOR_OK) {
    char reason[96];
    snprintf(reason, sizeof reason, "xz: %s",
             compressorStatusName(job->xzStatus));
    fileError(p, file, reason);
  } else {
    file->bits += job->bits;
    file->xzBytes += job->xzBytes;
    if (file->results != NULL) {
      block_result *r = &file->results[job->index];
      r->bits = job->bits;
      r->xzBytes = job->xzBytes;
    }
  }
  free(job);
}

/* Joins and adds up every finished block, then writes the rows that are
 * ready. Called with the lock held; returns with it held. */
static void absorbFinished(program *p) {
  scheduler *s = &p->scheduler;
  block_job *finished = NULL;
  for (block_job **link = &s->jobs; *link != NULL;) {
    block_job *job = *link;
    if (job->done) {
      *link = job->next;
      job->next = finished;
      finished = job;
    } else {
      link = &job->next;
    }
  }
  if (finished == NULL) {
    return;
  }
  pthread_mutex_unlock(&s->lock);
  while (finished != NULL) {
    block_job *next = finished->next;
    absorbBlock(p, finished);
    finished = next;
  }
  writeReadyRows(p);
  pthread_mutex_lock(&s->lock);
}

static int anyFinished(const scheduler *s) {
  for (const block_job *job = s->jobs; job != NULL; job = job->next) {
    if (job->done) {
      return 1;
    }
  }
  return 0;
}

/* Lists the planned blocks ahead (see program.aheadFile) into
 * p->planLengths from index 1: the first SHARE_WINDOW one by one, the rest
 * as one. Returns how many entries it wrote. */
static size_t listAhead(program *p) {
  size_t count = 0;
  uint64_t listed = 0;
  uint64_t block = p->aheadBlock;
  for (size_t k = p->aheadFile; k < p->entered && count < SHARE_WINDOW; ++k) {
    const file_row *file = fileAt(p, k);
    if (k > p->aheadFile) {
      block = 0;
    }
    if (!file->sized || file->failed) {
      continue;
    }
    for (; block < file->plan.count && count < SHARE_WINDOW; ++block) {
      uint64_t offset;
      uint64_t length;
      morvelPlanBlock(&file->plan, block, &offset, &length);
      p->planLengths[++count] = length;
      listed += length;
    }
  }
  if (p->bytesAhead > listed) {
    p->planLengths[++count] = p->bytesAhead - listed;
  }
  return count;
}

/* The threads a block of `length` bytes should get: its share by
 * morvelPlanThreads among itself and the planned blocks ahead of it, of the
 * threads the blocks in flight leave. Blocks in flight far smaller than
 * this one (less than a thread's worth of it) do not count: they end soon,
 * and the block waits for their threads. 0 when no thread can be had yet.
 * Called with the lock held. */
static int threadShare(program *p, uint64_t length) {
  const scheduler *s = &p->scheduler;
  const int limit = p->options.threads;
  int budget = limit;
  for (const block_job *job = s->jobs; job != NULL; job = job->next) {
    if (!job->done && (uint64_t)job->length * (uint64_t)limit >= length) {
      budget -= job->threads;
    }
  }
  if (budget < 1) {
    return 0;
  }
  /* A block worth less than a thread of the budget gets one: said without
   * a plan over the blocks ahead, so that many small files cost little. */
  const long double ahead = (long double)p->bytesAhead + (long double)length;
  if ((long double)budget * (long double)length < ahead) {
    return 1;
  }
  p->planLengths[0] = length;
  morvelPlanThreads(p->planLengths, listAhead(p) + 1, budget, p->shares);
  return p->shares[0];
}

/* Waits until `more` bytes of memory fit for a block that holds `held`
 * and, for a block about to start (length > 0 or starting), its share of
 * threads is idle; takes both and returns the thread count (0 when no
 * block starts). Finished blocks are absorbed while waiting. */
int reserve(program *p, uint64_t more, uint64_t held, int starting,
            uint64_t length) {
  scheduler *s = &p->scheduler;
  pthread_mutex_lock(&s->lock);
  int threads = 0;
  for (;;) {
    absorbFinished(p);
    if (starting) {
      threads = threadShare(p, length);
    }
    const int threadsIdle =
        !starting ||
        (threads > 0 && s->threadsUsed + threads <= p->options.threads);
    if (threadsIdle && memoryFits(p, more, held)) {
      break;
    }
    if (!anyFinished(s)) {
      pthread_cond_wait(&s->changed, &s->lock);
    }
  }
  s->memoryUsed += more;
  s->threadsUsed += threads;
  pthread_mutex_unlock(&s->lock);
  return threads;
}

/* Gives back memory and threads taken by reserve(). */
void release(program *p, uint64_t memory, int threads) {
  scheduler *s = &p->scheduler;
  pthread_mutex_lock(&s->lock);
  s->memoryUsed -= memory;
  s->threadsUsed -= threads;
  pthread_cond_broadcast(&s->changed);
  pthread_mutex_unlock(&s->lock);
}

/* Keeps room for the results of block `index` (--blocks). */
static int keepResult(file_row *file, uint64_t index, uint64_t offset,
                      uint64_t length) {
  if (index >= file->resultCapacity) {
    const size_t capacity =
        file->resultCapacity < 16 ? 16 : 2 * file->resultCapacity;
    block_result *bigger =
        realloc(file->results, capacity * sizeof *file->results);
    if (bigger == NULL) {
      return -1;
    }
    file->results = bigger;
    file->resultCapacity = capacity;
  }
  const block_result result = {offset, length, 0, 0};
  file->results[index] = result;
  return 0;
}

/* Starts a block whose data is read and whose memory (`reserved` bytes) is
 * already taken; takes ownership of data. planned: one of its file's
 * planned blocks, else one the progress total learns of now. */
void startBlock(program *p, file_row *file, unsigned char *data, size_t length,
                uint64_t offset, uint64_t reserved, int planned) {
  const uint64_t need = blockNeed(p, length);
  const uint64_t more = need > reserved ? need - reserved : 0;
  const int threads = reserve(p, more, reserved, 1, length);
  block_job *job = calloc(1, sizeof *job);
  if (job == NULL || (p->options.perBlock &&
                      keepResult(file, file->blocks, offset, length) != 0)) {
    free(data);
    free(job);
    release(p, reserved + more, threads);
    allocationError(p, file, length, need);
    return;
  }
  job->scheduler = &p->scheduler;
  job->file = file;
  job->index = file->blocks;
  job->offset = offset;
  job->data = data;
  job->length = length;
  job->need = reserved + more;
  job->threads = threads;
  job->withXz = p->options.withXz;
  file->blocks += 1;
  file->bytes += length;
  file->blocksOut += 1;

  scheduler *s = &p->scheduler;
  pthread_mutex_lock(&s->lock);
  if (!planned) {
    s->bytesPlanned += length;
    s->blocksPlanned += 1;
  }
  job->next = s->jobs;
  s->jobs = job;
  /* Without a thread of its own (a process limit, say) the block runs
   * here, on the threads the estimator can start. */
  job->onMainThread = pthread_create(&job->thread, NULL, runBlock, job) != 0;
  pthread_mutex_unlock(&s->lock);
  if (job->onMainThread) {
    runBlock(job);
  }
}

/* Absorbs the blocks that have finished and writes the rows that are ready;
 * with `wait`, first waits until the row of the first file not written is,
 * so that its slot can take another name. */
void waitForRows(program *p, int wait) {
  scheduler *s = &p->scheduler;
  const size_t row = p->nextRow;
  pthread_mutex_lock(&s->lock);
  for (;;) {
    absorbFinished(p);
    if (!wait || p->nextRow > row || s->jobs == NULL) {
      break;
    }
    if (!anyFinished(s)) {
      pthread_cond_wait(&s->changed, &s->lock);
    }
  }
  pthread_mutex_unlock(&s->lock);
  writeReadyRows(p);
}

/* The estimator's largest allocation for a block of this many bytes: one
 * of its two arrays, srclen + 1 ints with 20 % slack (morvel.h), taken
 * with room to spare. */
static uint64_t largestAllocation(uint64_t blockSize) {
  return 5 * blockSize + ((uint64_t)1 << 16);
}

/* With -B, blocks of one size come and go by the hundred, one thread each
 * (a fresh thread per block). glibc maps allocations this large afresh and
 * unmaps them on free until its threshold has grown past them, and then
 * trims a heap's top once it exceeds twice the threshold: so every block's
 * arrays are new pages, faulted in one by one while the blocks beside them
 * fault theirs. Setting the threshold above the blocks' allocations, and
 * the trim threshold at glibc's own twice that, from the start keeps the
 * freed arrays in the arenas for the next block: the values glibc settles
 * on by itself after the first such free, set before the first block. Blocks
 * too large for an arena's heap keep glibc's defaults. */
static void keepBlockMemory(const options *o) {
#ifdef __GLIBC__
  const uint64_t mostInArena = (uint64_t)32 << 20;
  if (o->blockSize == 0 || largestAllocation(o->blockSize) > mostInArena) {
    return;
  }
  /* Never below glibc's own starting threshold, 128 KiB. */
  const uint64_t least = (uint64_t)128 << 10;
  const uint64_t largest = largestAllocation(o->blockSize);
  const int threshold = (int)(largest > least ? largest : least);
  if (mallopt(M_MMAP_THRESHOLD, threshold) == 1) {
    mallopt(M_TRIM_THRESHOLD, 2 * threshold);
  }
#else
  (void)o;
#endif
}

/* Files named and not written: as many as the operands, or a window of
 * this many names of --files0-from. */
#define LIST_WINDOW 1024

int main(int argc, char **argv) {
  static char *standardInput[] = {"-"};
  program p;
  memset(&p, 0, sizeof p);
  pthread_mutex_init(&p.terminal, NULL);
  scheduler *s = &p.scheduler;
  pthread_mutex_init(&s->lock, NULL);
  pthread_cond_init(&s->changed, NULL);
  int firstFile;
  parseOptions(argc, argv, &p.options, &firstFile);
  keepBlockMemory(&p.options);

  p.operands = argv + firstFile;
  p.operandCount = (size_t)(argc - firstFile);
  if (p.operandCount == 0) {
    p.operands = standardInput;
    p.operandCount = 1;
  }
  p.capacity = p.operandCount;
  if (p.options.files0From != NULL) {
    p.capacity = LIST_WINDOW;
    if (openNameList(&p, p.options.files0From) != 0) {
      p.capacity = 0;
    }
  }
  p.files = p.capacity > 0 ? calloc(p.capacity, sizeof *p.files) : NULL;
  if (p.files == NULL) {
    fputs("morvel: out of memory\n", stderr);
    return EXIT_FAILED;
  }
  p.total.name = "total";
  p.rowFlags = (p.options.withXz ? MORVEL_ROW_XZ : 0u) |
               (p.options.perBlock ? MORVEL_ROW_OFFSET : 0u);
  p.stdoutTerminal = isatty(STDOUT_FILENO);

  if (p.options.format == FORMAT_TSV) {
    writeHeader(&p);
  }
  enterFiles(&p, 0);
  startProgress(&p);
  for (;;) {
    enterFiles(&p, 0);
    if (p.nextRead == p.entered) {
      if (p.namesEnded) {
        break;
      }
      if (p.entered - p.nextRow == p.capacity) {
        waitForRows(&p, 1);
      } else {
        enterFiles(&p, 1);
      }
      continue;
    }
    file_row *file = fileAt(&p, p.nextRead);
    p.aheadFile = p.nextRead;
    p.aheadBlock = 0;
    if (file->bad != NULL) {
      fileError(&p, file, file->bad);
    } else {
      readFile(&p, file);
    }
    dropPlanned(&p, file);
    if (file->unknownSize) {
      --p.unknownAhead;
      pthread_mutex_lock(&s->lock);
      s->plannedKnown = p.namesEnded && p.unknownAhead == 0;
      pthread_mutex_unlock(&s->lock);
    }
    file->allStarted = 1;
    ++p.nextRead;
    waitForRows(&p, 0);
  }
  closeNameList(&p);
  pthread_mutex_lock(&s->lock);
  while (s->jobs != NULL) {
    absorbFinished(&p);
    if (s->jobs != NULL && !anyFinished(s)) {
      pthread_cond_wait(&s->changed, &s->lock);
    }
  }
  pthread_mutex_unlock(&s->lock);
  writeReadyRows(&p);
  stopProgress(&p);

  const total_mode when = p.options.total;
  if (when == TOTAL_ALWAYS || when == TOTAL_ONLY ||
      (when == TOTAL_AUTO && p.entered >= 2)) {
    writeRow(&p, &p.total, MORVEL_ROW_TOTAL);
  }
  if (fclose(stdout) != 0) {
    fprintf(stderr, "morvel: standard output: %s\n", strerror(errno));
    return EXIT_FAILED;
  }
  free(p.files);
  pthread_cond_destroy(&s->changed);
  pthread_mutex_destroy(&s->lock);
  return p.failed ? EXIT_FAILED : EXIT_SUCCESS;
}
