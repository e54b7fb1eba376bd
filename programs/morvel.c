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
 * usage() below and in the manual page morvel.1.
 *
 * How the work runs: the main thread reads the files block by block, in
 * order, and starts one POSIX thread per block, which runs the estimate on
 * its share of the thread budget (-j) through morvelCompressWatched. The
 * shares come from morvelPlanThreads over the blocks still to start, whose
 * lengths are known from a stat of every file at start: by length, so that
 * a small block never holds back threads a large one could use. A block
 * starts when its share of threads is idle and its memory need (about 9
 * bytes per block byte: the block and the estimator's arrays, plus the xz
 * encoder with --xz) fits in what the blocks in flight leave of --memory.
 * Finished blocks are joined and added to their file by the main thread,
 * which writes each row as soon as it and every row before it are done. A
 * progress thread polls the running estimates and draws one line on a
 * terminal on standard error; every other write to that terminal erases the
 * line first and redraws it after.
 */
#define _GNU_SOURCE

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

/* A failed file's blocks that will not run are no longer ahead. */
void dropPlanned(program *p, file_row *file) {
  scheduler *s = &p->scheduler;
  pthread_mutex_lock(&s->lock);
  const uint64_t bytes =
      file->plannedBytes > file->bytes ? file->plannedBytes - file->bytes : 0;
  const uint64_t blocks = file->plannedBlocks > file->blocks
                              ? file->plannedBlocks - file->blocks
                              : 0;
  s->bytesPlanned -= bytes < s->bytesPlanned ? bytes : s->bytesPlanned;
  s->blocksPlanned -= blocks < s->blocksPlanned ? blocks : s->blocksPlanned;
  pthread_mutex_unlock(&s->lock);
}

/* Adds a finished block to its file; the main thread's side of runBlock. */
static void absorbBlock(program *p, block_job *job) {
  pthread_join(job->thread, NULL);
  file_row *file = job->file;
  file->blocksOut -= 1;
  if (job->status == COMPRESSOR_OUT_OF_MEMORY ||
      (job->status == COMPRESSOR_OK && job->withXz &&
       job->xzStatus == COMPRESSOR_OUT_OF_MEMORY)) {
    memoryError(p, file, job->length, job->need, blockLimit(p));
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

/* The threads a block of `length` bytes should get: its share by
 * morvelPlanThreads among itself and the planned blocks after it (from
 * p->pending[after] on), of the threads the blocks in flight leave. Blocks
 * in flight far smaller than this one (less than a thread's worth of it)
 * do not count: they end soon, and the block waits for their threads. 0
 * when no thread can be had yet. Called with the lock held. */
static int threadShare(program *p, uint64_t length, size_t after) {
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
  const size_t rest = after < p->pendingCount ? p->pendingCount - after : 0;
  /* A block worth less than a thread of the budget gets one: said without
   * a plan over every block ahead, so that many small files cost little. */
  const long double ahead =
      (long double)(rest > 0 ? p->pendingAhead[after] : 0) +
      (long double)length;
  if ((long double)budget * (long double)length < ahead) {
    return 1;
  }
  p->planLengths[0] = length;
  if (rest > 0) {
    memcpy(p->planLengths + 1, p->pending + after, rest * sizeof(uint64_t));
  }
  morvelPlanThreads(p->planLengths, rest + 1, budget, p->shares);
  return p->shares[0];
}

/* Waits until `more` bytes of memory fit for a block that holds `held`
 * and, for a block about to start (length > 0 or starting), its share of
 * threads is idle; takes both and returns the thread count (0 when no
 * block starts). Finished blocks are absorbed while waiting. */
int reserve(program *p, uint64_t more, uint64_t held, int starting,
            uint64_t length, size_t after) {
  scheduler *s = &p->scheduler;
  pthread_mutex_lock(&s->lock);
  int threads = 0;
  for (;;) {
    absorbFinished(p);
    if (starting) {
      threads = threadShare(p, length, after);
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
 * already taken; takes ownership of data. after: where the planned blocks
 * after this one begin in p->pending. */
void startBlock(program *p, file_row *file, unsigned char *data, size_t length,
                uint64_t offset, uint64_t reserved, size_t after) {
  const uint64_t need = blockNeed(p, length);
  const uint64_t more = need > reserved ? need - reserved : 0;
  const int threads = reserve(p, more, reserved, 1, length, after);
  if (after > p->nextPending) {
    p->nextPending = after;
  }
  block_job *job = calloc(1, sizeof *job);
  if (job == NULL || (p->options.perBlock &&
                      keepResult(file, file->blocks, offset, length) != 0)) {
    free(data);
    free(job);
    release(p, reserved + more, threads);
    memoryError(p, file, length, need, blockLimit(p));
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
  const int started = pthread_create(&job->thread, NULL, runBlock, job);
  if (started == 0) {
    job->next = s->jobs;
    s->jobs = job;
  } else {
    s->memoryUsed -= job->need;
    s->threadsUsed -= threads;
  }
  pthread_mutex_unlock(&s->lock);
  if (started != 0) {
    file->blocksOut -= 1;
    fileError(p, file, strerror(started));
    free(job->data);
    free(job);
  }
}

static void freeProgram(program *p, char **listNames) {
  for (size_t i = 0; i < p->fileCount; ++i) {
    free(p->files[i].messageName);
    free(p->files[i].results);
  }
  free(p->files);
  free(p->pending);
  free(p->planLengths);
  free(p->pendingAhead);
  free(p->shares);
  free(p->nameList);
  free(listNames);
}

int main(int argc, char **argv) {
  static char *standardInput[] = {"-"};
  program p;
  memset(&p, 0, sizeof p);
  pthread_mutex_init(&p.terminal, NULL);
  int firstFile;
  parseOptions(argc, argv, &p.options, &firstFile);

  char **names = argv + firstFile;
  char **listNames = NULL;
  p.fileCount = (size_t)(argc - firstFile);
  if (p.options.files0From != NULL) {
    p.fileCount = readNameList(&p, p.options.files0From, &listNames);
    names = listNames;
  } else if (p.fileCount == 0) {
    names = standardInput;
    p.fileCount = 1;
  }
  p.files = calloc(p.fileCount > 0 ? p.fileCount : 1, sizeof *p.files);
  int ready = p.files != NULL;
  for (size_t i = 0; ready && i < p.fileCount; ++i) {
    p.files[i].name = names[i];
    p.files[i].messageName = morvelEscapeName(names[i], 0);
    ready = p.files[i].messageName != NULL;
  }
  scheduler *s = &p.scheduler;
  pthread_mutex_init(&s->lock, NULL);
  pthread_cond_init(&s->changed, NULL);
  if (!ready || planFiles(&p) != 0) {
    fputs("morvel: out of memory\n", stderr);
    if (p.files == NULL) {
      p.fileCount = 0;
    }
    freeProgram(&p, listNames);
    return EXIT_FAILED;
  }
  planOutput(&p);
  p.stdoutTerminal = isatty(STDOUT_FILENO);

  if (p.options.format == FORMAT_TSV) {
    writeHeader(&p);
  }
  startProgress(&p);
  for (size_t i = 0; i < p.fileCount; ++i) {
    file_row *file = &p.files[i];
    if (p.options.files0From != NULL && file->name[0] == 0) {
      fileError(&p, file, "invalid zero-length file name");
    } else if (p.options.files0From != NULL &&
               strcmp(p.options.files0From, "-") == 0 &&
               strcmp(file->name, "-") == 0) {
      fileError(&p, file,
                "standard input is not a file name when the names come "
                "from it");
    } else {
      readFile(&p, file);
    }
    file->allStarted = 1;
    if (file->failed) {
      dropPlanned(&p, file);
    }
    pthread_mutex_lock(&s->lock);
    absorbFinished(&p);
    pthread_mutex_unlock(&s->lock);
    writeReadyRows(&p);
  }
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

  morvel_row total = {"total", 0, 0, 0, 0, 0};
  for (size_t i = 0; i < p.fileCount; ++i) {
    const file_row *file = &p.files[i];
    if (!file->failed) {
      total.bytes += file->bytes;
      total.bits += file->bits;
      total.blocks += file->blocks;
      total.xzBytes += file->xzBytes;
    }
  }
  const total_mode when = p.options.total;
  if (when == TOTAL_ALWAYS || when == TOTAL_ONLY ||
      (when == TOTAL_AUTO && p.fileCount >= 2)) {
    writeRow(&p, &total, MORVEL_ROW_TOTAL);
  }
  if (fclose(stdout) != 0) {
    fprintf(stderr, "morvel: standard output: %s\n", strerror(errno));
    return EXIT_FAILED;
  }
  freeProgram(&p, listNames);
  pthread_cond_destroy(&s->changed);
  pthread_mutex_destroy(&s->lock);
  return p.failed ? EXIT_FAILED : EXIT_SUCCESS;
}
