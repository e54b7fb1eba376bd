/*
 * morvel - estimates what a block-sorting coder would make of files.
 *
 *   morvel [OPTION]... [FILE]...
 *
 * For each file in argument order (none, or "-", is standard input) one row:
 * name, bytes, estimated bits (morvelCompress, summed over the file's
 * blocks), estimated bytes (bits / 8 rounded up), bits per byte, the
 * estimate as a percentage of the input and the block count; with two or
 * more files a row "total". The options, the formats and the exit statuses
 * are in usage() below and in the manual page morvel.1.
 *
 * How the work runs: the main thread reads the files block by block, in
 * order, and starts one POSIX thread per block; a block gets a share of the
 * thread budget (-j) and runs on that many threads through
 * morvelCompressThreads. A block starts only when its memory need (about 9
 * bytes per block byte: the block and the estimator's arrays, plus the xz
 * encoder with --xz) fits in what the estimates in flight leave of
 * --memory, and a thread is free. Finished blocks are joined and added to
 * their file by the main thread, which writes each file's row as soon as it
 * and every file before it are done (the table waits for the last row, to
 * align its columns). A progress thread writes to a terminal on standard
 * error.
 */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <compkit/compkit_version.h>
#include <compkit/morvel.h>
#include <compkit/xz.h>

#include "morvel_cli.h"

enum { EXIT_FAILED = 1, EXIT_USAGE = 2 };

/* What the xz encoder at its strongest preset takes, whatever the input. */
#define XZ_ENCODER_MEMORY ((uint64_t)700 << 20)
/* Standard input is read into a buffer that starts at this size and doubles
 * up to the block size, so that a short pipe takes little memory. */
#define STREAM_FIRST_CAPACITY ((size_t)1 << 20)
/* A block gets at most one thread per this many bytes. */
#define BYTES_PER_THREAD ((uint64_t)1 << 20)
#define MAX_THREADS 4096
/* The progress thread looks at the counters four times a second. */
#define PROGRESS_TICK_NS 250000000L
#define NS_PER_SECOND 1000000000L

typedef enum { FORMAT_TABLE, FORMAT_TSV, FORMAT_JSON } output_format;

typedef struct options {
  uint64_t blockSize; /* 0: whole files, cut only beyond MORVEL_MAX_INPUT */
  uint64_t memory;
  int threads;
  int withXz;
  int quiet;
  output_format format;
} options;

/* One argument's file and what its blocks have added up to. */
typedef struct file_row {
  const char *name;   /* as given; "-" for standard input */
  char *shownName;    /* escaped for the output format */
  int failed;         /* an error has been reported for it */
  int allStarted;     /* no further block of it will start */
  uint64_t blocksOut; /* started, not yet added up */
  uint64_t bytes;
  uint64_t bits;
  uint64_t blocks;
  uint64_t xzBytes;
  uint64_t plannedBytes; /* from a stat at start; 0 when unknown */
  uint64_t plannedBlocks;
} file_row;

struct scheduler;

/* One block in flight. The worker writes the results, then sets done under
 * the scheduler's lock; the main thread reads them after that. */
typedef struct block_job {
  struct block_job *next;
  struct scheduler *scheduler;
  pthread_t thread;
  file_row *file;
  unsigned char *data;
  size_t length;
  uint64_t need;
  int threads;
  int withXz;
  int status;
  size_t bits;
  int xzStatus;
  size_t xzBytes;
  int done;
} block_job;

typedef struct scheduler {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  uint64_t memoryLimit;
  uint64_t memoryUsed;
  int threadLimit;
  int threadsUsed;
  block_job *jobs; /* started and not yet joined */
  /* Progress, read by the progress thread. */
  uint64_t bytesDone;
  uint64_t blocksDone;
  uint64_t bytesPlanned;
  uint64_t blocksPlanned;
  int plannedKnown; /* every input had a size at start */
  int finished;
} scheduler;

typedef struct program {
  options options;
  scheduler scheduler;
  file_row *files;
  size_t fileCount;
  size_t nextRow;            /* the first file whose row is not written */
  uint64_t blocksNotStarted; /* planned blocks of the files still to read */
  int failed;
  int progressRunning;
  pthread_t progressThread;
} program;

/* ----- messages ----- */

/* One line on standard error, then exit status 2. */
__attribute__((format(printf, 1, 2), noreturn)) static void
usageError(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  fputs("morvel: ", stderr);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  fputs("; try 'morvel --help'\n", stderr);
  exit(EXIT_USAGE);
}

static void fileError(program *p, file_row *file, const char *reason) {
  if (!file->failed) {
    fprintf(stderr, "morvel: %s: %s\n", file->name, reason);
  }
  file->failed = 1;
  p->failed = 1;
}

static void memoryError(program *p, file_row *file, uint64_t blockLength,
                        uint64_t need) {
  char size[32];
  char needed[32];
  morvelFormatSize(blockLength, size, sizeof size);
  morvelFormatSize(need, needed, sizeof needed);
  char reason[160];
  snprintf(reason, sizeof reason,
           "not enough memory for a block of %s (about %s needed); try a "
           "smaller --block-size or --threads",
           size, needed);
  fileError(p, file, reason);
}

static void stopProgress(program *p);

/* Standard output failed: nothing more can be reported, and the blocks in
 * flight cannot be called back, so the process ends here. */
static void outputFailed(program *p, int error) {
  stopProgress(p);
  fprintf(stderr, "morvel: standard output: %s\n", strerror(error));
  _exit(EXIT_FAILED);
}

static void usage(void) {
  printf(
      "Usage: morvel [OPTION]... [FILE]...\n"
      "Estimate the size a block-sorting coder would give each FILE.\n"
      "With no FILE, or when FILE is -, read standard input.\n"
      "\n"
      "Each row: name, bytes, estimated bits, estimated bytes (bits / 8\n"
      "rounded up), bits per byte, percent of the input, blocks; a row\n"
      "'total' follows two or more files.\n"
      "\n"
      "  -B, --block-size=SIZE  estimate each file as independent blocks of\n"
      "                         SIZE bytes and add them up (1 to 2147483646;\n"
      "                         units k or K, M, G, T or KiB, MiB, GiB, TiB,\n"
      "                         all powers of 1024; 2G is one byte too many).\n"
      "                         Default: each file is one block; a longer\n"
      "                         file is cut into the fewest equal blocks\n"
      "                         that fit, standard input into blocks of the\n"
      "                         largest size.\n"
      "  -j, --threads=N        threads to use (default: one per processor\n"
      "                         this process may run on)\n"
      "      --memory=SIZE      the most memory the blocks in flight may "
      "take,\n"
      "                         with the units of -B (default: half the "
      "memory\n"
      "                         available at start)\n"
      "      --xz               also compress with xz -9e (by blocks with -B)\n"
      "                         and show the real .xz size (xz_bytes)\n"
      "      --format=FORMAT    table (default), tsv (tab-separated, one\n"
      "                         header line) or json (one object per line)\n"
      "  -q, --quiet            no progress on standard error\n"
      "  -h, --help             show this help and exit\n"
      "      --version          show the version and exit\n"
      "\n"
      "Memory: a block of B bytes needs about 9 x B (the block and the\n"
      "estimator's arrays), and 700 MiB and about B more with --xz. Blocks\n"
      "run at once up to the thread count, each only when its need fits in\n"
      "--memory: -B 256M -j 8 takes about 8 x 2.25 GiB = 18 GiB, a 1 GiB\n"
      "file as one block about 9 GiB. A block larger than --memory alone is\n"
      "an error for its file.\n"
      "\n"
      "Names in table and tsv rows show \\\\, \\t, \\n, \\r and \\xNN for\n"
      "backslash, tab, newline, carriage return and other control or\n"
      "non-UTF-8 bytes; json shows JSON escapes, with U+FFFD for bytes that\n"
      "are not UTF-8.\n"
      "\n"
      "Exit status: 0 when every file was estimated and every row written,\n"
      "1 when a file failed or output could not be written, 2 for a bad\n"
      "option.\n");
}

/* ----- options ----- */

static int processorCount(void) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) {
      return count;
    }
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? (int)online : 1;
}

/* Half of MemAvailable, or of the free pages when /proc/meminfo is not
 * there. */
static uint64_t defaultMemory(void) {
  uint64_t available = 0;
  FILE *meminfo = fopen("/proc/meminfo", "r");
  if (meminfo != NULL) {
    char line[256];
    unsigned long long kib;
    while (fgets(line, sizeof line, meminfo) != NULL) {
      if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
        available = (uint64_t)kib * 1024;
        break;
      }
    }
    fclose(meminfo);
  }
  if (available == 0) {
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) {
      available = (uint64_t)pages * (uint64_t)pageSize;
    }
  }
  return available / 2;
}

static void parseOptions(int argc, char **argv, options *o, int *firstFile) {
  enum { OPTION_MEMORY = 256, OPTION_XZ, OPTION_FORMAT, OPTION_VERSION };
  static const struct option longOptions[] = {
      {"block-size", required_argument, NULL, 'B'},
      {"threads", required_argument, NULL, 'j'},
      {"memory", required_argument, NULL, OPTION_MEMORY},
      {"xz", no_argument, NULL, OPTION_XZ},
      {"format", required_argument, NULL, OPTION_FORMAT},
      {"quiet", no_argument, NULL, 'q'},
      {"help", no_argument, NULL, 'h'},
      {"version", no_argument, NULL, OPTION_VERSION},
      {NULL, 0, NULL, 0}};
  int memorySet = 0;
  int threadsSet = 0;
  opterr = 0;
  for (;;) {
    const int option = getopt_long(argc, argv, ":B:j:qh", longOptions, NULL);
    if (option == -1) {
      break;
    }
    switch (option) {
    case 'B':
      if (morvelParseSize(optarg, &o->blockSize) != 0) {
        usageError("block size '%s' is not a size", optarg);
      }
      if (o->blockSize == 0 || o->blockSize > MORVEL_MAX_INPUT) {
        usageError("block size '%s' is not between 1 and 2147483646 bytes",
                   optarg);
      }
      break;
    case 'j': {
      char *end;
      errno = 0;
      const long value = strtol(optarg, &end, 10);
      if (*optarg < '0' || *optarg > '9' || *end != 0 || errno != 0 ||
          value < 1 || value > MAX_THREADS) {
        usageError("thread count '%s' is not a number from 1 to 4096", optarg);
      }
      o->threads = (int)value;
      threadsSet = 1;
      break;
    }
    case OPTION_MEMORY:
      if (morvelParseSize(optarg, &o->memory) != 0 || o->memory == 0) {
        usageError("memory '%s' is not a size of at least 1 byte", optarg);
      }
      memorySet = 1;
      break;
    case OPTION_XZ:
      o->withXz = 1;
      break;
    case OPTION_FORMAT:
      if (strcmp(optarg, "table") == 0) {
        o->format = FORMAT_TABLE;
      } else if (strcmp(optarg, "tsv") == 0) {
        o->format = FORMAT_TSV;
      } else if (strcmp(optarg, "json") == 0) {
        o->format = FORMAT_JSON;
      } else {
        usageError("format '%s' is not table, tsv or json", optarg);
      }
      break;
    case 'q':
      o->quiet = 1;
      break;
    case 'h':
      usage();
      exit(fflush(stdout) == 0 && !ferror(stdout) ? EXIT_SUCCESS : EXIT_FAILED);
    case OPTION_VERSION:
      printf("morvel (compkit) %s\n", COMPKIT_VERSION_STRING);
      exit(fflush(stdout) == 0 && !ferror(stdout) ? EXIT_SUCCESS : EXIT_FAILED);
    case ':':
      usageError("option '%s' needs a value", argv[optind - 1]);
      break;
    default:
      usageError("unknown option '%s'", argv[optind - 1]);
      break;
    }
  }
  if (!threadsSet) {
    o->threads = processorCount();
  }
  if (!memorySet) {
    o->memory = defaultMemory();
  }
  *firstFile = optind;
}

/* ----- output ----- */

static void writeChecked(program *p, const char *text) {
  if (fputs(text, stdout) == EOF) {
    outputFailed(p, errno);
  }
}

static void flushChecked(program *p) {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    outputFailed(p, errno != 0 ? errno : EIO);
  }
}

static uint64_t estimatedBytes(uint64_t bits) {
  return bits / 8 + (bits % 8 != 0);
}

static double bitsPerByte(const file_row *row) {
  return row->bytes == 0 ? 0.0 : (double)row->bits / (double)row->bytes;
}

static void writeTsvHeader(program *p) {
  writeChecked(p, "name\tbytes\tbits\testimated_bytes\tbits_per_byte\tpercent"
                  "\tblocks");
  writeChecked(p, p->options.withXz ? "\txz_bytes\n" : "\n");
}

static void writeRecord(program *p, const file_row *row) {
  char line[512];
  const double perByte = bitsPerByte(row);
  if (p->options.format == FORMAT_TSV) {
    writeChecked(p, row->shownName);
    snprintf(line, sizeof line, "\t%llu\t%llu\t%llu\t%.4f\t%.2f\t%llu",
             (unsigned long long)row->bytes, (unsigned long long)row->bits,
             (unsigned long long)estimatedBytes(row->bits), perByte,
             perByte * 12.5, (unsigned long long)row->blocks);
  } else {
    writeChecked(p, "{\"name\": \"");
    writeChecked(p, row->shownName);
    snprintf(line, sizeof line,
             "\", \"bytes\": %llu, \"bits\": %llu, \"estimated_bytes\": %llu, "
             "\"bits_per_byte\": %.4f, \"percent\": %.2f, \"blocks\": %llu",
             (unsigned long long)row->bytes, (unsigned long long)row->bits,
             (unsigned long long)estimatedBytes(row->bits), perByte,
             perByte * 12.5, (unsigned long long)row->blocks);
  }
  writeChecked(p, line);
  if (p->options.withXz) {
    snprintf(line, sizeof line,
             p->options.format == FORMAT_TSV ? "\t%llu"
                                             : ", \"xz_bytes\": %llu",
             (unsigned long long)row->xzBytes);
    writeChecked(p, line);
  }
  writeChecked(p, p->options.format == FORMAT_TSV ? "\n" : "}\n");
  flushChecked(p);
}

/* The table's columns, right-aligned after the left-aligned name. */
enum {
  COLUMN_BYTES,
  COLUMN_BITS,
  COLUMN_ESTIMATED,
  COLUMN_PER_BYTE,
  COLUMN_PERCENT,
  COLUMN_BLOCKS,
  COLUMN_XZ,
  COLUMN_COUNT
};

static void tableCells(const file_row *row, char cells[COLUMN_COUNT][32]) {
  const double perByte = bitsPerByte(row);
  snprintf(cells[COLUMN_BYTES], 32, "%llu", (unsigned long long)row->bytes);
  snprintf(cells[COLUMN_BITS], 32, "%llu", (unsigned long long)row->bits);
  snprintf(cells[COLUMN_ESTIMATED], 32, "%llu",
           (unsigned long long)estimatedBytes(row->bits));
  snprintf(cells[COLUMN_PER_BYTE], 32, "%.3f", perByte);
  snprintf(cells[COLUMN_PERCENT], 32, "%.2f%%", perByte * 12.5);
  snprintf(cells[COLUMN_BLOCKS], 32, "%llu", (unsigned long long)row->blocks);
  snprintf(cells[COLUMN_XZ], 32, "%llu", (unsigned long long)row->xzBytes);
}

static void writeTable(program *p, const file_row *total) {
  static const char *const headings[COLUMN_COUNT] = {
      "bytes",   "bits",   "est. bytes", "bits/byte",
      "percent", "blocks", "xz bytes"};
  int shown[COLUMN_COUNT] = {1, 1, 1, 1, 1, 0, p->options.withXz};
  size_t widths[COLUMN_COUNT];
  size_t nameWidth = strlen("name");
  for (int c = 0; c < COLUMN_COUNT; ++c) {
    widths[c] = strlen(headings[c]);
  }
  char cells[COLUMN_COUNT][32];
  size_t rows = 0;
  for (size_t i = 0; i <= p->fileCount; ++i) {
    const file_row *row = i < p->fileCount ? &p->files[i] : total;
    if (row == NULL || row->failed) {
      continue;
    }
    /* The block count is news only when a file was cut. */
    shown[COLUMN_BLOCKS] |= row != total && row->blocks > 1;
    ++rows;
    const size_t width = morvelDisplayWidth(row->shownName);
    nameWidth = width > nameWidth ? width : nameWidth;
    tableCells(row, cells);
    for (int c = 0; c < COLUMN_COUNT; ++c) {
      const size_t w = strlen(cells[c]);
      widths[c] = w > widths[c] ? w : widths[c];
    }
  }
  if (rows == 0) {
    return;
  }
  char text[64];
  for (size_t i = 0; i <= p->fileCount + 1; ++i) {
    const file_row *row = NULL;
    if (i > 0) {
      row = i <= p->fileCount ? &p->files[i - 1] : total;
      if (row == NULL || row->failed) {
        continue;
      }
      tableCells(row, cells);
    }
    const char *name = row == NULL ? "name" : row->shownName;
    writeChecked(p, name);
    for (size_t pad = morvelDisplayWidth(name); pad < nameWidth; ++pad) {
      writeChecked(p, " ");
    }
    for (int c = 0; c < COLUMN_COUNT; ++c) {
      if (shown[c]) {
        snprintf(text, sizeof text, "  %*s", (int)widths[c],
                 row == NULL ? headings[c] : cells[c]);
        writeChecked(p, text);
      }
    }
    writeChecked(p, "\n");
  }
  flushChecked(p);
}

static int fileDone(const file_row *file) {
  return file->failed || (file->allStarted && file->blocksOut == 0);
}

/* Writes the rows of the files that are done, up to the first that is not
 * (the table keeps them for the end). */
static void writeReadyRows(program *p) {
  while (p->nextRow < p->fileCount && fileDone(&p->files[p->nextRow])) {
    const file_row *row = &p->files[p->nextRow];
    if (!row->failed && p->options.format != FORMAT_TABLE) {
      writeRecord(p, row);
    }
    ++p->nextRow;
  }
}

/* ----- blocks in flight ----- */

static uint64_t blockNeed(const program *p, uint64_t length) {
  uint64_t need = 9 * length;
  if (p->options.withXz) {
    need += XZ_ENCODER_MEMORY + xzCompressBound((size_t)length);
  }
  return need;
}

static void *runBlock(void *argument) {
  block_job *job = argument;
  size_t bits = 0;
  job->status = job->threads > 1
                    ? morvelCompressThreads(job->threads, 0, job->data,
                                            job->length, NULL, &bits)
                    : morvelCompress(0, job->data, job->length, NULL, &bits);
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

/* Adds a finished block to its file; the main thread's side of runBlock. */
static void absorbBlock(program *p, block_job *job) {
  pthread_join(job->thread, NULL);
  file_row *file = job->file;
  file->blocksOut -= 1;
  if (job->status == COMPRESSOR_OUT_OF_MEMORY ||
      (job->status == COMPRESSOR_OK && job->withXz &&
       job->xzStatus == COMPRESSOR_OUT_OF_MEMORY)) {
    memoryError(p, file, job->length, job->need);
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

/* The threads a block of `length` bytes gets when it starts: the idle
 * threads shared among the blocks still to start, at most one per
 * BYTES_PER_THREAD of the block. Called with the lock held and at least one
 * thread idle. */
static int threadShare(const program *p, uint64_t length) {
  const scheduler *s = &p->scheduler;
  const uint64_t idle = (uint64_t)(s->threadLimit - s->threadsUsed);
  uint64_t sharers = p->blocksNotStarted > 0 ? p->blocksNotStarted : 1;
  sharers = sharers < idle ? sharers : idle;
  uint64_t share = (idle + sharers - 1) / sharers;
  const uint64_t bySize =
      length / BYTES_PER_THREAD > 0 ? length / BYTES_PER_THREAD : 1;
  share = share < bySize ? share : bySize;
  return (int)share;
}

/* Waits until `memory` more bytes fit in the limit and, for a block of
 * `length` bytes about to start (startsBlock), a thread is idle; takes the
 * memory and the block's threads and returns their count (0 when no block
 * starts). Finished blocks are absorbed while waiting. */
static int reserve(program *p, uint64_t memory, int startsBlock,
                   uint64_t length) {
  scheduler *s = &p->scheduler;
  pthread_mutex_lock(&s->lock);
  for (;;) {
    absorbFinished(p);
    const int threadIdle = !startsBlock || s->threadsUsed < s->threadLimit;
    if (threadIdle && s->memoryUsed + memory <= s->memoryLimit) {
      break;
    }
    if (!anyFinished(s)) {
      pthread_cond_wait(&s->changed, &s->lock);
    }
  }
  const int threads = startsBlock ? threadShare(p, length) : 0;
  s->memoryUsed += memory;
  s->threadsUsed += threads;
  pthread_mutex_unlock(&s->lock);
  return threads;
}

/* Gives back memory and threads taken by reserve(). */
static void release(program *p, uint64_t memory, int threads) {
  scheduler *s = &p->scheduler;
  pthread_mutex_lock(&s->lock);
  s->memoryUsed -= memory;
  s->threadsUsed -= threads;
  pthread_cond_broadcast(&s->changed);
  pthread_mutex_unlock(&s->lock);
}

/* Starts a block whose data is read and whose memory (`reserved` bytes) is
 * already taken; takes ownership of data. */
static void startBlock(program *p, file_row *file, unsigned char *data,
                       size_t length, uint64_t reserved) {
  const uint64_t need = blockNeed(p, length);
  uint64_t more = need > reserved ? need - reserved : 0;
  const int threads = reserve(p, more, 1, length);
  if (p->blocksNotStarted > 0) {
    p->blocksNotStarted -= 1;
  }
  block_job *job = calloc(1, sizeof *job);
  if (job == NULL) {
    free(data);
    release(p, reserved + more, threads);
    memoryError(p, file, length, need);
    return;
  }
  job->scheduler = &p->scheduler;
  job->file = file;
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

/* ----- reading ----- */

/* Reads the blocks of a regular file of known size with pread, so that a
 * file that shrinks meanwhile only ends early, with an error. */
static void readRegularFile(program *p, file_row *file, int fd,
                            uint64_t length) {
  const uint64_t blockSize = p->options.blockSize;
  const morvel_block_plan plan =
      morvelPlanBlocks(length, blockSize, MORVEL_MAX_INPUT);
  for (uint64_t index = 0; index < plan.count && !file->failed; ++index) {
    uint64_t offset;
    uint64_t blockLength;
    morvelPlanBlock(&plan, index, &offset, &blockLength);
    const uint64_t need = blockNeed(p, blockLength);
    if (need > p->options.memory) {
      memoryError(p, file, blockLength, need);
      break;
    }
    reserve(p, blockLength, 0, 0);
    unsigned char *data = malloc(blockLength > 0 ? blockLength : 1);
    if (data == NULL) {
      release(p, blockLength, 0);
      memoryError(p, file, blockLength, need);
      break;
    }
    uint64_t got = 0;
    while (got < blockLength) {
      const ssize_t n =
          pread(fd, data + got, blockLength - got, (off_t)(offset + got));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        fileError(p, file, strerror(errno));
        break;
      }
      if (n == 0) {
        fileError(p, file, "file shrank while it was read");
        break;
      }
      got += (uint64_t)n;
    }
    if (file->failed) {
      free(data);
      release(p, blockLength, 0);
      break;
    }
    startBlock(p, file, data, blockLength, blockLength);
  }
}

/* Reads a pipe, terminal or file of unknown size as it comes, block by
 * block; each block's buffer grows as the data arrives. */
static void readStream(program *p, file_row *file, int fd) {
  const uint64_t blockSize =
      p->options.blockSize > 0 ? p->options.blockSize : MORVEL_MAX_INPUT;
  int atEnd = 0;
  while (!atEnd && !file->failed) {
    unsigned char *data = NULL;
    size_t capacity = 0;
    size_t length = 0;
    while (length < blockSize) {
      if (length == capacity) {
        size_t grown = capacity == 0 ? STREAM_FIRST_CAPACITY : 2 * capacity;
        grown = grown < blockSize ? grown : (size_t)blockSize;
        if (blockNeed(p, length + 1) > p->options.memory ||
            grown > p->options.memory) {
          memoryError(p, file, length + 1, blockNeed(p, length + 1));
          break;
        }
        reserve(p, grown - capacity, 0, 0);
        unsigned char *bigger = realloc(data, grown);
        if (bigger == NULL) {
          release(p, grown - capacity, 0);
          memoryError(p, file, grown, blockNeed(p, grown));
          break;
        }
        data = bigger;
        capacity = grown;
      }
      const ssize_t n = read(fd, data + length, capacity - length);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        fileError(p, file, strerror(errno));
        break;
      }
      if (n == 0) {
        atEnd = 1;
        break;
      }
      length += (size_t)n;
    }
    if (file->failed) {
      free(data);
      release(p, capacity, 0);
      break;
    }
    /* An input that ends on a block boundary has no empty block after it,
     * but an empty input is one empty block. */
    if (length == 0 && file->blocks > 0) {
      free(data);
      release(p, capacity, 0);
      break;
    }
    if (blockNeed(p, length) > p->options.memory) {
      free(data);
      release(p, capacity, 0);
      memoryError(p, file, length, blockNeed(p, length));
      break;
    }
    startBlock(p, file, data, length, capacity);
  }
}

static void readFile(program *p, file_row *file) {
  const int isStdin = strcmp(file->name, "-") == 0;
  const int fd =
      isStdin ? STDIN_FILENO : open(file->name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fileError(p, file, strerror(errno));
    return;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    fileError(p, file, strerror(errno));
  } else if (S_ISDIR(status.st_mode)) {
    fileError(p, file, strerror(EISDIR));
  } else if (S_ISREG(status.st_mode) && status.st_size > 0) {
    readRegularFile(p, file, fd, (uint64_t)status.st_size);
  } else {
    /* Pipes, terminals and files that claim to be empty (as those of /proc
     * do) are read to their end. */
    readStream(p, file, fd);
  }
  if (!isStdin) {
    close(fd);
  }
}

/* The sizes and block counts the progress line and the thread shares work
 * from; they are checked again when each file is read. */
static void planFiles(program *p) {
  scheduler *s = &p->scheduler;
  s->plannedKnown = 1;
  for (size_t i = 0; i < p->fileCount; ++i) {
    file_row *file = &p->files[i];
    struct stat status;
    file->plannedBlocks = 1;
    if (strcmp(file->name, "-") != 0 && stat(file->name, &status) == 0 &&
        S_ISREG(status.st_mode)) {
      file->plannedBytes = (uint64_t)status.st_size;
      file->plannedBlocks =
          morvelPlanBlocks(file->plannedBytes, p->options.blockSize,
                           MORVEL_MAX_INPUT)
              .count;
    } else {
      s->plannedKnown = 0;
    }
    s->bytesPlanned += file->plannedBytes;
    s->blocksPlanned += file->plannedBlocks;
  }
  p->blocksNotStarted = s->blocksPlanned;
}

/* ----- progress ----- */

static double secondsSince(const struct timespec *start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) +
         (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

static void formatDuration(double seconds, char *text, size_t capacity) {
  const unsigned long total = (unsigned long)(seconds + 0.5);
  if (total >= 3600) {
    snprintf(text, capacity, "%lu:%02lu:%02lu", total / 3600, total / 60 % 60,
             total % 60);
  } else {
    snprintf(text, capacity, "%lu:%02lu", total / 60, total % 60);
  }
}

static void *runProgress(void *argument) {
  program *p = argument;
  scheduler *s = &p->scheduler;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  size_t shownLength = 0;
  double shownAt = 0.0;
  pthread_mutex_lock(&s->lock);
  while (!s->finished) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += PROGRESS_TICK_NS;
    if (until.tv_nsec >= NS_PER_SECOND) {
      until.tv_nsec -= NS_PER_SECOND;
      until.tv_sec += 1;
    }
    pthread_cond_timedwait(&s->changed, &s->lock, &until);
    const double elapsed = secondsSince(&start);
    /* Finished blocks wake this thread too: a few lines a second. */
    if (s->finished || elapsed < 1.0 || elapsed - shownAt < 0.2) {
      continue;
    }
    shownAt = elapsed;
    const uint64_t bytesDone = s->bytesDone;
    const uint64_t blocksDone = s->blocksDone;
    const uint64_t bytesPlanned = s->bytesPlanned;
    const uint64_t blocksPlanned = s->blocksPlanned;
    const int known = s->plannedKnown && bytesPlanned >= bytesDone;
    pthread_mutex_unlock(&s->lock);

    char done[32];
    char planned[32];
    char speed[32];
    char spent[32];
    char left[32];
    char line[160];
    morvelFormatSize(bytesDone, done, sizeof done);
    morvelFormatSize(bytesPlanned, planned, sizeof planned);
    morvelFormatSize((uint64_t)((double)bytesDone / elapsed), speed,
                     sizeof speed);
    formatDuration(elapsed, spent, sizeof spent);
    int n;
    if (known) {
      n = snprintf(line, sizeof line, "morvel: %s of %s, %llu/%llu blocks",
                   done, planned, (unsigned long long)blocksDone,
                   (unsigned long long)blocksPlanned);
    } else {
      n = snprintf(line, sizeof line, "morvel: %s, %llu blocks", done,
                   (unsigned long long)blocksDone);
    }
    size_t length = n > 0 ? (size_t)n : 0;
    if (bytesDone > 0) {
      length += (size_t)snprintf(line + length, sizeof line - length, ", %s/s",
                                 speed);
    }
    length += (size_t)snprintf(line + length, sizeof line - length,
                               ", %s elapsed", spent);
    if (known && bytesDone > 0) {
      formatDuration((double)(bytesPlanned - bytesDone) * elapsed /
                         (double)bytesDone,
                     left, sizeof left);
      length += (size_t)snprintf(line + length, sizeof line - length,
                                 ", about %s left", left);
    }
    fprintf(stderr, "\r%s", line);
    for (size_t pad = length; pad < shownLength; ++pad) {
      fputc(' ', stderr);
    }
    fflush(stderr);
    shownLength = length > shownLength ? length : shownLength;
    pthread_mutex_lock(&s->lock);
  }
  pthread_mutex_unlock(&s->lock);
  if (shownLength > 0) {
    fputc('\r', stderr);
    for (size_t pad = 0; pad < shownLength; ++pad) {
      fputc(' ', stderr);
    }
    fputc('\r', stderr);
    fflush(stderr);
  }
  return NULL;
}

static void startProgress(program *p) {
  if (p->options.quiet || !isatty(STDERR_FILENO)) {
    return;
  }
  p->progressRunning =
      pthread_create(&p->progressThread, NULL, runProgress, p) == 0;
}

static void stopProgress(program *p) {
  if (!p->progressRunning) {
    return;
  }
  pthread_mutex_lock(&p->scheduler.lock);
  p->scheduler.finished = 1;
  pthread_cond_broadcast(&p->scheduler.changed);
  pthread_mutex_unlock(&p->scheduler.lock);
  pthread_join(p->progressThread, NULL);
  p->progressRunning = 0;
}

/* ----- main ----- */

static void freeFiles(program *p) {
  for (size_t i = 0; i < p->fileCount; ++i) {
    free(p->files[i].shownName);
  }
  free(p->files);
  p->files = NULL;
}

int main(int argc, char **argv) {
  static char *standardInput[] = {"-"};
  program p;
  memset(&p, 0, sizeof p);
  /* A closed pipe on standard output is then a write error, reported
   * once, not a signal in the middle of a row. */
  signal(SIGPIPE, SIG_IGN);
  int firstFile;
  parseOptions(argc, argv, &p.options, &firstFile);

  char **names = argv + firstFile;
  p.fileCount = (size_t)(argc - firstFile);
  if (p.fileCount == 0) {
    names = standardInput;
    p.fileCount = 1;
  }
  p.files = calloc(p.fileCount, sizeof *p.files);
  if (p.files == NULL) {
    fputs("morvel: out of memory\n", stderr);
    return EXIT_FAILED;
  }
  const int json = p.options.format == FORMAT_JSON;
  for (size_t i = 0; i < p.fileCount; ++i) {
    p.files[i].name = names[i];
    p.files[i].shownName = morvelEscapeName(names[i], json);
    if (p.files[i].shownName == NULL) {
      fputs("morvel: out of memory\n", stderr);
      freeFiles(&p);
      return EXIT_FAILED;
    }
  }

  scheduler *s = &p.scheduler;
  pthread_mutex_init(&s->lock, NULL);
  pthread_cond_init(&s->changed, NULL);
  s->memoryLimit = p.options.memory;
  s->threadLimit = p.options.threads;
  planFiles(&p);

  if (p.options.format == FORMAT_TSV) {
    writeTsvHeader(&p);
    flushChecked(&p);
  }
  startProgress(&p);
  for (size_t i = 0; i < p.fileCount; ++i) {
    file_row *file = &p.files[i];
    readFile(&p, file);
    file->allStarted = 1;
    /* Blocks a failed file did not start are no longer ahead. */
    const uint64_t unstarted = file->plannedBlocks > file->blocks
                                   ? file->plannedBlocks - file->blocks
                                   : 0;
    p.blocksNotStarted -=
        unstarted < p.blocksNotStarted ? unstarted : p.blocksNotStarted;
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

  static char totalName[] = "total";
  file_row total;
  memset(&total, 0, sizeof total);
  total.shownName = totalName;
  for (size_t i = 0; i < p.fileCount; ++i) {
    const file_row *file = &p.files[i];
    if (!file->failed) {
      total.bytes += file->bytes;
      total.bits += file->bits;
      total.blocks += file->blocks;
      total.xzBytes += file->xzBytes;
    }
  }
  const file_row *totalRow = p.fileCount >= 2 ? &total : NULL;
  if (p.options.format == FORMAT_TABLE) {
    writeTable(&p, totalRow);
  } else if (totalRow != NULL) {
    writeRecord(&p, totalRow);
  }
  if (fclose(stdout) != 0) {
    fprintf(stderr, "morvel: standard output: %s\n", strerror(errno));
    return EXIT_FAILED;
  }
  freeFiles(&p);
  pthread_cond_destroy(&s->changed);
  pthread_mutex_destroy(&s->lock);
  return p.failed ? EXIT_FAILED : EXIT_SUCCESS;
}
