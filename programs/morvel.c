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
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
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
/* The progress thread looks at the counters four times a second. */
#define PROGRESS_TICK_NS 250000000L
#define NS_PER_SECOND 1000000000L
/* -1 .. -9: block sizes in the units of bzip2's. */
#define LEVEL_BLOCK_BYTES 100000

typedef enum { FORMAT_TABLE, FORMAT_TSV, FORMAT_JSON } output_format;
typedef enum { TOTAL_AUTO, TOTAL_ALWAYS, TOTAL_ONLY, TOTAL_NEVER } total_mode;

typedef struct options {
  uint64_t blockSize; /* 0: whole files, cut only beyond MORVEL_MAX_INPUT */
  uint64_t memory;    /* the budget of the blocks in flight */
  int memorySet;      /* --memory given: nothing beyond it runs */
  uint64_t available; /* MemAvailable at start: the most one block may take
                         when --memory is not given */
  int threads;
  int withXz;
  int quiet;
  int perBlock; /* --blocks */
  total_mode total;
  output_format format;
  const char *files0From;
} options;

/* One block's results, for --blocks. */
typedef struct block_result {
  uint64_t offset;
  uint64_t length;
  uint64_t bits;
  uint64_t xzBytes;
} block_result;

/* One argument's file and what its blocks have added up to. */
typedef struct file_row {
  const char *name;   /* as given; "-" for standard input */
  char *messageName;  /* escaped for error messages */
  int failed;         /* an error has been reported for it */
  int allStarted;     /* no further block of it will start */
  uint64_t blocksOut; /* started, not yet added up */
  uint64_t bytes;
  uint64_t bits;
  uint64_t blocks;
  uint64_t xzBytes;
  /* From a stat at start; checked again when the file is read. */
  int sized;      /* a regular file with a length: read by its plan */
  uint64_t start; /* where reading starts (standard input: its offset) */
  uint64_t plannedBytes;
  uint64_t plannedBlocks;
  size_t firstPending;   /* its first block in program.pending */
  block_result *results; /* --blocks: one per block, in file order */
  size_t resultCapacity;
} file_row;

struct scheduler;

/* One block in flight. The worker writes the results, then sets done under
 * the scheduler's lock; the main thread reads them after that. The progress
 * thread reads `progress` at any time. */
typedef struct block_job {
  struct block_job *next;
  struct scheduler *scheduler;
  pthread_t thread;
  file_row *file;
  uint64_t index; /* in its file */
  uint64_t offset;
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
  morvel_progress progress;
} block_job;

typedef struct scheduler {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  uint64_t memoryUsed;
  int threadsUsed;
  block_job *jobs; /* started and not yet joined */
  /* Progress, read by the progress thread. */
  uint64_t bytesDone; /* of finished blocks */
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
  char *nameList; /* --files0-from: the names, NUL-separated */
  size_t nextRow; /* the first file whose row is not written */
  /* Lengths of the planned blocks of sized files, in reading order; the
   * blocks from nextPending on have not started. */
  uint64_t *pending;
  size_t pendingCount;
  size_t nextPending;
  uint64_t *pendingAhead; /* [k]: the sum of pending[k..] */
  uint64_t *planLengths;  /* scratch for morvelPlanThreads */
  int *shares;
  int failed;
  /* Output. */
  unsigned rowFlags;
  morvel_table_widths widths;
  int headerWritten;
  int stdoutTerminal;
  /* The terminal on standard error, shared by the progress line and the
   * messages. */
  pthread_mutex_t terminal;
  char shownLine[192];
  size_t shownLength;  /* of the line on the terminal; 0: none */
  int readingTerminal; /* atomic: no progress while the user types */
  int progressRunning;
  pthread_t progressThread;
} program;

/* ----- the terminal ----- */

/* Takes the terminal and erases the progress line from it. */
static void terminalBegin(program *p) {
  pthread_mutex_lock(&p->terminal);
  if (p->shownLength > 0) {
    fputc('\r', stderr);
    for (size_t pad = 0; pad < p->shownLength; ++pad) {
      fputc(' ', stderr);
    }
    fputc('\r', stderr);
  }
}

/* Draws the progress line again and gives the terminal back. */
static void terminalEnd(program *p) {
  if (p->shownLength > 0) {
    fprintf(stderr, "%s", p->shownLine);
  }
  fflush(stderr);
  pthread_mutex_unlock(&p->terminal);
}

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
static void memoryError(program *p, file_row *file, uint64_t blockLength,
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

static void stopProgress(program *p);

/* Standard output failed: nothing more can be reported, and the blocks in
 * flight cannot be called back, so the process ends here. A closed pipe
 * ends it before this, by SIGPIPE, as it does cat and wc. */
static void outputFailed(program *p, int error) {
  if (p != NULL) {
    stopProgress(p);
  }
  fprintf(stderr, "morvel: standard output: %s\n", strerror(error));
  _exit(EXIT_FAILED);
}

static void usage(void) {
  printf(
      "Usage: morvel [OPTION]... [FILE]...\n"
      "Estimate the size a block-sorting coder would give each FILE.\n"
      "With no FILE, or when FILE is -, read standard input.\n"
      "\n"
      "Each row: bytes, estimated bits, estimated bytes (bits / 8 rounded\n"
      "up), bits per byte, percent of the input, blocks, name; a total row\n"
      "follows two or more files.\n"
      "\n"
      "  -B, --block-size=SIZE  estimate each file as independent blocks of\n"
      "                         SIZE bytes and add them up (1 to 2147483646;\n"
      "                         units k, K, KB or KiB, m, M, MB or MiB, G, GB\n"
      "                         or GiB, T or TiB, all powers of 1024; 2G is\n"
      "                         one byte too many). Default: each file is\n"
      "                         one block; a longer file is cut into the\n"
      "                         fewest equal blocks that fit, standard input\n"
      "                         into blocks of the largest size.\n"
      "  -1 ... -9              -B 100000 ... -B 900000, the block sizes of\n"
      "                         bzip2 -1 ... -9\n"
      "  -j, --threads=N, -T N  threads to use; 0 (the default): one per\n"
      "                         processor this process may run on\n"
      "      --memory=SIZE      the most memory the blocks in flight may "
      "take,\n"
      "                         in the units of -B; a block that needs more\n"
      "                         is an error. Default: half the memory\n"
      "                         available at start, and a block that needs\n"
      "                         more but fits in what is available runs\n"
      "                         alone\n"
      "      --xz               also compress with xz -9e (by blocks with -B)\n"
      "                         and show the real .xz size (xz_bytes)\n"
      "      --blocks           one row per block instead of one per file,\n"
      "                         with the block's offset in its file\n"
      "      --total=WHEN       the total row: auto (after two or more\n"
      "                         files, the default), always, only, never\n"
      "      --format=FORMAT    table (default), tsv (tab-separated, one\n"
      "                         header line) or json (one object per line)\n"
      "      --files0-from=F    read the names from file F, each ended by a\n"
      "                         NUL byte (- : standard input), as find\n"
      "                         -print0 writes them; no FILE then\n"
      "  -q, --quiet            no progress on standard error\n"
      "  -h, --help             show this help and exit\n"
      "  -V, --version          show the version and exit\n"
      "\n"
      "Rows are written as soon as they and the rows before them are done.\n"
      "The total row of tsv has one more field, 'total', after the header's;\n"
      "that of json one more key, \"total\": true.\n"
      "\n"
      "Memory: a block of B bytes needs about 9 x B (the block and the\n"
      "estimator's arrays), and 700 MiB and about B more with --xz. Blocks\n"
      "run at once up to the thread count, each only when its need fits in\n"
      "--memory: -B 256M -j 8 takes about 8 x 2.25 GiB = 18 GiB, a 1 GiB\n"
      "file as one block about 9 GiB.\n"
      "\n"
      "Names in table and tsv rows and in messages show \\\\, \\t, \\n, \\r\n"
      "and \\xNN for backslash, tab, newline, carriage return and other\n"
      "control or non-UTF-8 bytes; json shows JSON escapes, with U+FFFD for\n"
      "bytes that are not UTF-8.\n"
      "\n"
      "Exit status: 0 when every file was estimated and every row written,\n"
      "1 when a file failed or output could not be written, 2 for a bad\n"
      "option.\n");
}

/* Ends after --help or --version: 0, or 1 when the text could not be
 * written. */
__attribute__((noreturn)) static void exitAfterInformation(void) {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    outputFailed(NULL, errno != 0 ? errno : EIO);
  }
  if (fclose(stdout) != 0) {
    outputFailed(NULL, errno != 0 ? errno : EIO);
  }
  exit(EXIT_SUCCESS);
}

/* MemAvailable, or the free pages when /proc/meminfo is not there. */
static uint64_t availableMemory(void) {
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
  return available;
}

enum {
  OPTION_MEMORY = 256,
  OPTION_XZ,
  OPTION_FORMAT,
  OPTION_BLOCKS,
  OPTION_TOTAL,
  OPTION_FILES0_FROM
};

static const struct option longOptions[] = {
    {"block-size", required_argument, NULL, 'B'},
    {"threads", required_argument, NULL, 'j'},
    {"memory", required_argument, NULL, OPTION_MEMORY},
    {"xz", no_argument, NULL, OPTION_XZ},
    {"blocks", no_argument, NULL, OPTION_BLOCKS},
    {"total", required_argument, NULL, OPTION_TOTAL},
    {"format", required_argument, NULL, OPTION_FORMAT},
    {"files0-from", required_argument, NULL, OPTION_FILES0_FROM},
    {"quiet", no_argument, NULL, 'q'},
    {"help", no_argument, NULL, 'h'},
    {"version", no_argument, NULL, 'V'},
    {NULL, 0, NULL, 0}};

/* The option an error is about: "-x" for a short one (argument points into
 * a cluster such as -xq), the name up to any "=" for a long one. */
static void optionText(const char *argument, int shortOption, char *text,
                       size_t capacity) {
  if (strncmp(argument, "--", 2) == 0) {
    const size_t length = strcspn(argument, "=");
    snprintf(text, capacity, "%.*s", (int)length, argument);
  } else {
    snprintf(text, capacity, "-%c", shortOption);
  }
}

/* For "--name=value": whether name is a long option, or the unique
 * abbreviation of one, that takes no value. */
static int takesNoValue(const char *argument) {
  const char *name = argument + 2;
  const size_t length = strcspn(name, "=");
  int matches = 0;
  int noValue = 0;
  for (const struct option *o = longOptions; o->name != NULL; ++o) {
    if (strncmp(o->name, name, length) == 0) {
      if (strlen(o->name) == length) {
        return o->has_arg == no_argument;
      }
      ++matches;
      noValue = o->has_arg == no_argument;
    }
  }
  return matches == 1 && noValue;
}

static void parseOptions(int argc, char **argv, options *o, int *firstFile) {
  int threadsSet = 0;
  opterr = 0;
  for (;;) {
    const int previous = optind;
    const int option =
        getopt_long(argc, argv, ":B:j:T:qhV123456789", longOptions, NULL);
    if (option == -1) {
      break;
    }
    char name[64];
    switch (option) {
    case 'B': {
      const int result = morvelParseBlockSize(optarg, &o->blockSize);
      if (result == MORVEL_VALUE_NOT_A_VALUE) {
        usageError("block size '%s' is not a size", optarg);
      }
      if (result != MORVEL_VALUE_OK) {
        usageError("block size '%s' is not between 1 and 2147483646 bytes",
                   optarg);
      }
      break;
    }
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      o->blockSize = (uint64_t)(option - '0') * LEVEL_BLOCK_BYTES;
      break;
    case 'j':
    case 'T':
      if (morvelParseThreads(optarg, &o->threads) != MORVEL_VALUE_OK) {
        usageError("thread count '%s' is not a number from 0 to 4096", optarg);
      }
      threadsSet = o->threads > 0;
      break;
    case OPTION_MEMORY:
      if (morvelParseMemory(optarg, &o->memory) != MORVEL_VALUE_OK) {
        usageError("memory '%s' is not a size of at least 1 byte", optarg);
      }
      o->memorySet = 1;
      break;
    case OPTION_XZ:
      o->withXz = 1;
      break;
    case OPTION_BLOCKS:
      o->perBlock = 1;
      break;
    case OPTION_TOTAL:
      if (strcmp(optarg, "auto") == 0) {
        o->total = TOTAL_AUTO;
      } else if (strcmp(optarg, "always") == 0) {
        o->total = TOTAL_ALWAYS;
      } else if (strcmp(optarg, "only") == 0) {
        o->total = TOTAL_ONLY;
      } else if (strcmp(optarg, "never") == 0) {
        o->total = TOTAL_NEVER;
      } else {
        usageError("total '%s' is not auto, always, only or never", optarg);
      }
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
    case OPTION_FILES0_FROM:
      o->files0From = optarg;
      break;
    case 'q':
      o->quiet = 1;
      break;
    case 'h':
      usage();
      exitAfterInformation();
    case 'V':
      printf("morvel (compkit) %s\n", COMPKIT_VERSION_STRING);
      exitAfterInformation();
    case ':':
      optionText(argv[optind - 1], optopt, name, sizeof name);
      usageError("option '%s' needs a value", name);
    default: {
      /* A short option that is not known leaves optind on its cluster
       * unless it was the cluster's last. */
      const char *argument = argv[optind > previous ? optind - 1 : previous];
      if (strncmp(argument, "--", 2) == 0 && strchr(argument, '=') != NULL &&
          takesNoValue(argument)) {
        optionText(argument, 0, name, sizeof name);
        usageError("option '%s' does not take a value", name);
      }
      if (strncmp(argument, "--", 2) == 0) {
        usageError("unknown option '%s'", argument);
      }
      optionText(argument, optopt, name, sizeof name);
      usageError("unknown option '%s'", name);
    }
    }
  }
  if (!threadsSet) {
    /* One per processor of the affinity, as the estimator counts them. */
    o->threads = morvelThreadsFor(0, MORVEL_MAX_INPUT);
  }
  o->available = availableMemory();
  if (!o->memorySet) {
    o->memory = o->available / 2;
  }
  if (o->files0From != NULL && optind < argc) {
    usageError("file operand '%s' cannot be combined with --files0-from",
               argv[optind]);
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

/* Writes one formatted line (freeing it), erasing the progress line first
 * when both share the terminal. */
static void writeLine(program *p, char *text) {
  if (text == NULL) {
    fputs("morvel: out of memory\n", stderr);
    _exit(EXIT_FAILED);
  }
  if (p->stdoutTerminal) {
    terminalBegin(p);
  }
  writeChecked(p, text);
  flushChecked(p);
  if (p->stdoutTerminal) {
    terminalEnd(p);
  }
  free(text);
}

static void writeHeader(program *p) {
  if (p->headerWritten) {
    return;
  }
  p->headerWritten = 1;
  if (p->options.format == FORMAT_TSV) {
    writeLine(p, morvelFormatTsvHeader(p->rowFlags));
  } else if (p->options.format == FORMAT_TABLE) {
    writeLine(p, morvelFormatTableHeader(&p->widths, p->rowFlags));
  }
}

static void writeRow(program *p, const morvel_row *row, unsigned extraFlags) {
  writeHeader(p);
  const unsigned flags = p->rowFlags | extraFlags;
  if (p->options.format == FORMAT_TABLE) {
    writeLine(p, morvelFormatTableRow(row, &p->widths, flags));
  } else {
    writeLine(p,
              morvelFormatRecord(row, p->options.format == FORMAT_JSON, flags));
  }
}

static int writesFileRows(const program *p) {
  return p->options.total != TOTAL_ONLY;
}

/* The row of a file, or with --blocks the rows of its blocks. */
static void writeFileRows(program *p, const file_row *file) {
  if (!p->options.perBlock) {
    const morvel_row row = {
        file->name, 0, file->bytes, file->bits, file->blocks, file->xzBytes};
    writeRow(p, &row, 0);
    return;
  }
  for (uint64_t i = 0; i < file->blocks; ++i) {
    const block_result *r = &file->results[i];
    const morvel_row row = {file->name, r->offset, r->length,
                            r->bits,    1,         r->xzBytes};
    writeRow(p, &row, 0);
  }
}

static int fileDone(const file_row *file) {
  return file->failed || (file->allStarted && file->blocksOut == 0);
}

/* Writes the rows of the files that are done, up to the first that is not. */
static void writeReadyRows(program *p) {
  while (p->nextRow < p->fileCount && fileDone(&p->files[p->nextRow])) {
    const file_row *file = &p->files[p->nextRow];
    if (!file->failed && writesFileRows(p)) {
      writeFileRows(p, file);
    }
    ++p->nextRow;
  }
}

/* The table's widths, from the largest sizes planned; the columns and flags
 * of every format. */
static void planOutput(program *p) {
  const options *o = &p->options;
  /* The total row holds the largest numbers; an offset is below the
   * longest file. */
  morvel_row largest = {NULL, 0, 0, 0, 0, 0};
  int cut = o->blockSize > 0;
  for (size_t i = 0; i < p->fileCount; ++i) {
    const file_row *file = &p->files[i];
    if (file->plannedBytes > largest.offset) {
      largest.offset = file->plannedBytes;
    }
    largest.bytes += file->plannedBytes;
    largest.blocks += file->plannedBlocks;
    cut |= file->plannedBlocks > 1;
  }
  largest.xzBytes = xzCompressBound((size_t)largest.bytes);
  p->rowFlags = (o->withXz ? MORVEL_ROW_XZ : 0u) |
                (o->perBlock ? MORVEL_ROW_OFFSET : 0u) |
                (cut && o->format == FORMAT_TABLE ? MORVEL_ROW_BLOCKS : 0u);
  morvelTableWidths(&largest, p->rowFlags, &p->widths);
}

/* ----- blocks in flight ----- */

static uint64_t blockNeed(const program *p, uint64_t length) {
  uint64_t need = 9 * length;
  if (p->options.withXz) {
    need += XZ_ENCODER_MEMORY + xzCompressBound((size_t)length);
  }
  return need;
}

/* The most one block may take: --memory, or without it what was available
 * at start (such a block then runs alone). */
static uint64_t blockLimit(const program *p) {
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
static void dropPlanned(program *p, file_row *file) {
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
static int reserve(program *p, uint64_t more, uint64_t held, int starting,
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
static void release(program *p, uint64_t memory, int threads) {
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
static void startBlock(program *p, file_row *file, unsigned char *data,
                       size_t length, uint64_t offset, uint64_t reserved,
                       size_t after) {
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

/* ----- reading ----- */

static long readAtFd(void *context, void *buffer, size_t length,
                     uint64_t offset) {
  return (long)pread(*(const int *)context, buffer, length, (off_t)offset);
}

static int sizeOfFd(void *context, uint64_t *size) {
  struct stat status;
  if (fstat(*(const int *)context, &status) != 0) {
    return -1;
  }
  *size = status.st_size > 0 ? (uint64_t)status.st_size : 0;
  return 0;
}

/* Reads the blocks of a regular file of known size with pread, from `start`
 * (where standard input stood) for `length` bytes: a file that shrinks
 * meanwhile ends with an error, one that only states more than it holds
 * (as sysfs files do) is estimated as read. Returns the bytes read. */
static uint64_t readRegularFile(program *p, file_row *file, int fd,
                                uint64_t start, uint64_t length) {
  const uint64_t blockSize = p->options.blockSize;
  const morvel_block_plan plan =
      morvelPlanBlocks(length, blockSize, MORVEL_MAX_INPUT);
  const morvel_source source = {&fd, readAtFd, sizeOfFd};
  uint64_t total = 0;
  int ended = 0;
  for (uint64_t index = 0; index < plan.count && !file->failed && !ended;
       ++index) {
    uint64_t offset;
    uint64_t blockLength;
    morvelPlanBlock(&plan, index, &offset, &blockLength);
    const uint64_t need = blockNeed(p, blockLength);
    if (need > blockLimit(p)) {
      memoryError(p, file, blockLength, need, blockLimit(p));
      break;
    }
    reserve(p, blockLength, 0, 0, 0, 0);
    unsigned char *data = malloc(blockLength > 0 ? blockLength : 1);
    if (data == NULL) {
      release(p, blockLength, 0);
      memoryError(p, file, blockLength, need, blockLimit(p));
      break;
    }
    uint64_t got = 0;
    const int result = morvelReadBlock(&source, data, start + offset,
                                       blockLength, start + length, &got);
    if (result == MORVEL_READ_SHRANK) {
      fileError(p, file, "file shrank while it was read");
    } else if (result > 0) {
      fileError(p, file, strerror(result));
    } else if (result == MORVEL_READ_ENDED_EARLY) {
      ended = 1;
    }
    total += got;
    /* The end came at a block boundary: no empty block after the others. */
    if (file->failed || (ended && got == 0 && index > 0)) {
      free(data);
      release(p, blockLength, 0);
      break;
    }
    const size_t planned = file->firstPending + (size_t)index;
    const size_t after = file->sized && index < file->plannedBlocks
                             ? planned + 1
                             : p->nextPending;
    startBlock(p, file, data, (size_t)got, offset, blockLength, after);
  }
  if (ended) {
    /* The rest of the plan will not come. */
    dropPlanned(p, file);
  }
  return total;
}

/* Reads a pipe, terminal or file of unknown size as it comes, block by
 * block; each block's buffer grows as the data arrives. */
static void readStream(program *p, file_row *file, int fd) {
  const uint64_t blockSize =
      p->options.blockSize > 0 ? p->options.blockSize : MORVEL_MAX_INPUT;
  const uint64_t limit = blockLimit(p);
  uint64_t offset = 0;
  int atEnd = 0;
  while (!atEnd && !file->failed) {
    unsigned char *data = NULL;
    size_t capacity = 0;
    size_t length = 0;
    while (length < blockSize) {
      if (length == capacity) {
        size_t grown = capacity == 0 ? STREAM_FIRST_CAPACITY : 2 * capacity;
        grown = grown < blockSize ? grown : (size_t)blockSize;
        if (blockNeed(p, length + 1) > limit || grown > limit) {
          memoryError(p, file, length + 1, blockNeed(p, length + 1), limit);
          break;
        }
        reserve(p, grown - capacity, capacity, 0, 0, 0);
        unsigned char *bigger = realloc(data, grown);
        if (bigger == NULL) {
          release(p, grown - capacity, 0);
          memoryError(p, file, grown, blockNeed(p, grown), limit);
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
    if (blockNeed(p, length) > limit) {
      free(data);
      release(p, capacity, 0);
      memoryError(p, file, length, blockNeed(p, length), limit);
      break;
    }
    startBlock(p, file, data, length, offset, capacity, p->nextPending);
    offset += length;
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
  uint64_t start = 0;
  if (fstat(fd, &status) != 0) {
    fileError(p, file, strerror(errno));
  } else if (S_ISDIR(status.st_mode)) {
    fileError(p, file, strerror(EISDIR));
  } else {
    if (isStdin && S_ISREG(status.st_mode)) {
      /* Standard input is read from where it stands, as cat reads it. */
      const off_t at = lseek(fd, 0, SEEK_CUR);
      start = at > 0 ? (uint64_t)at : 0;
    }
    const uint64_t size = (uint64_t)status.st_size;
    if (S_ISREG(status.st_mode) && size > start) {
      const uint64_t got = readRegularFile(p, file, fd, start, size - start);
      if (isStdin) {
        /* ... and left at the end of what was read. */
        lseek(fd, (off_t)(start + got), SEEK_SET);
      }
    } else {
      /* Pipes, terminals and files that claim to be empty (as those of
       * /proc do) are read to their end. No progress line is drawn over
       * what the user types on a terminal. */
      const int terminal = isatty(fd);
      if (terminal) {
        __atomic_store_n(&p->readingTerminal, 1, __ATOMIC_RELAXED);
        terminalBegin(p);
        p->shownLength = 0;
        terminalEnd(p);
      }
      readStream(p, file, fd);
      if (terminal) {
        __atomic_store_n(&p->readingTerminal, 0, __ATOMIC_RELAXED);
      }
    }
  }
  if (!isStdin) {
    close(fd);
  }
}

/* The sizes and block counts the progress line, the table's widths and
 * the thread shares work from; they are checked again when each file is
 * read. A file that cannot be looked at counts as empty: it will fail. */
static int planFiles(program *p) {
  scheduler *s = &p->scheduler;
  s->plannedKnown = 1;
  size_t pending = 0;
  for (size_t i = 0; i < p->fileCount; ++i) {
    file_row *file = &p->files[i];
    struct stat status;
    const int isStdin = strcmp(file->name, "-") == 0;
    const int found = isStdin ? fstat(STDIN_FILENO, &status) == 0
                              : stat(file->name, &status) == 0;
    file->plannedBlocks = 1;
    if (found && S_ISREG(status.st_mode)) {
      uint64_t start = 0;
      if (isStdin) {
        const off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
        start = at > 0 ? (uint64_t)at : 0;
      }
      const uint64_t size = (uint64_t)status.st_size;
      file->plannedBytes = size > start ? size - start : 0;
      file->sized = file->plannedBytes > 0;
      file->plannedBlocks =
          morvelPlanBlocks(file->plannedBytes, p->options.blockSize,
                           MORVEL_MAX_INPUT)
              .count;
    } else if (found && !S_ISDIR(status.st_mode)) {
      s->plannedKnown = 0;
    } else {
      /* Missing, or a folder: it will fail, and adds nothing. */
      file->plannedBlocks = 0;
    }
    if (file->sized) {
      pending += file->plannedBlocks;
    }
    s->bytesPlanned += file->plannedBytes;
    s->blocksPlanned += file->plannedBlocks;
  }
  p->pending = malloc((pending > 0 ? pending : 1) * sizeof *p->pending);
  p->planLengths = malloc((pending + 1) * sizeof *p->planLengths);
  p->pendingAhead = malloc((pending + 1) * sizeof *p->pendingAhead);
  p->shares = malloc((pending + 1) * sizeof *p->shares);
  if (p->pending == NULL || p->planLengths == NULL || p->shares == NULL ||
      p->pendingAhead == NULL) {
    return -1;
  }
  for (size_t i = 0; i < p->fileCount; ++i) {
    file_row *file = &p->files[i];
    file->firstPending = p->pendingCount;
    if (!file->sized) {
      continue;
    }
    const morvel_block_plan plan = morvelPlanBlocks(
        file->plannedBytes, p->options.blockSize, MORVEL_MAX_INPUT);
    for (uint64_t k = 0; k < plan.count; ++k) {
      uint64_t offset;
      morvelPlanBlock(&plan, k, &offset, &p->pending[p->pendingCount++]);
    }
  }
  p->pendingAhead[p->pendingCount] = 0;
  for (size_t k = p->pendingCount; k > 0; --k) {
    p->pendingAhead[k - 1] = p->pendingAhead[k] + p->pending[k - 1];
  }
  return 0;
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

/* What the running estimates have done, in bytes of their blocks by the
 * share of their work. Called with the lock held. */
static double bytesInFlight(const scheduler *s) {
  double bytes = 0;
  for (const block_job *job = s->jobs; job != NULL; job = job->next) {
    if (job->done) {
      continue;
    }
    size_t done;
    size_t total;
    morvelProgressRead(&job->progress, &done, &total);
    if (total > 0) {
      bytes += (double)job->length * (double)done / (double)total;
    }
  }
  return bytes;
}

static void drawProgress(program *p, double elapsed) {
  scheduler *s = &p->scheduler;
  const double bytesDone = (double)s->bytesDone + bytesInFlight(s);
  const uint64_t blocksDone = s->blocksDone;
  const uint64_t bytesPlanned = s->bytesPlanned;
  const uint64_t blocksPlanned = s->blocksPlanned;
  const int known = s->plannedKnown && (double)bytesPlanned >= bytesDone;
  pthread_mutex_unlock(&s->lock);

  char done[32];
  char planned[32];
  char speed[32];
  char spent[32];
  char left[32];
  char line[sizeof p->shownLine];
  morvelFormatSize((uint64_t)bytesDone, done, sizeof done);
  morvelFormatSize(bytesPlanned, planned, sizeof planned);
  morvelFormatSize((uint64_t)(bytesDone / elapsed), speed, sizeof speed);
  formatDuration(elapsed, spent, sizeof spent);
  size_t length = 0;
  const uint64_t count = known ? blocksPlanned : blocksDone;
  const char *plural = count == 1 ? "" : "s";
  int n;
  if (known) {
    n = snprintf(line, sizeof line, "\rmorvel: %s of %s, %llu/%llu block%s",
                 done, planned, (unsigned long long)blocksDone,
                 (unsigned long long)blocksPlanned, plural);
  } else {
    n = snprintf(line, sizeof line, "\rmorvel: %s, %llu block%s", done,
                 (unsigned long long)blocksDone, plural);
  }
  length = n > 0 ? (size_t)n : 0;
  if (bytesDone > 0) {
    length +=
        (size_t)snprintf(line + length, sizeof line - length, ", %s/s", speed);
  }
  length += (size_t)snprintf(line + length, sizeof line - length,
                             ", %s elapsed", spent);
  if (known && bytesDone > 0) {
    formatDuration(((double)bytesPlanned - bytesDone) * elapsed / bytesDone,
                   left, sizeof left);
    length += (size_t)snprintf(line + length, sizeof line - length,
                               ", about %s left", left);
  }
  length = length < sizeof line ? length : sizeof line - 1;

  pthread_mutex_lock(&p->terminal);
  if (!__atomic_load_n(&p->readingTerminal, __ATOMIC_RELAXED)) {
    fputs(line, stderr);
    /* The line's text, without its leading \r. */
    for (size_t pad = length; pad < p->shownLength + 1; ++pad) {
      fputc(' ', stderr);
    }
    if (length < p->shownLength + 1) {
      fputs(line, stderr);
    }
    fflush(stderr);
    memcpy(p->shownLine, line, length + 1);
    p->shownLength = length - 1;
  }
  pthread_mutex_unlock(&p->terminal);
  pthread_mutex_lock(&s->lock);
}

static void *runProgress(void *argument) {
  program *p = argument;
  scheduler *s = &p->scheduler;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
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
    drawProgress(p, elapsed);
  }
  pthread_mutex_unlock(&s->lock);
  terminalBegin(p);
  p->shownLength = 0;
  terminalEnd(p);
  return NULL;
}

static void startProgress(program *p) {
  if (p->options.quiet || !isatty(STDERR_FILENO)) {
    return;
  }
  /* The user types into standard input on a terminal: no line is drawn
   * over it, during the reading or after. */
  for (size_t i = 0; i < p->fileCount; ++i) {
    if (strcmp(p->files[i].name, "-") == 0 && isatty(STDIN_FILENO)) {
      return;
    }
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

/* The names of --files0-from: each ended by a NUL byte (the last may lack
 * it). Returns the count, or exits 1 when the list cannot be read. */
static size_t readNameList(program *p, const char *from, char ***names) {
  const int isStdin = strcmp(from, "-") == 0;
  const int fd = isStdin ? STDIN_FILENO : open(from, O_RDONLY | O_CLOEXEC);
  char *shown = morvelEscapeName(from, 0);
  size_t length = 0;
  size_t capacity = 0;
  char *text = NULL;
  int error = fd < 0 ? errno : 0;
  while (error == 0) {
    if (length + 1 >= capacity) {
      capacity = capacity < 4096 ? 4096 : 2 * capacity;
      char *bigger = realloc(text, capacity);
      if (bigger == NULL) {
        error = ENOMEM;
        break;
      }
      text = bigger;
    }
    const ssize_t n = read(fd, text + length, capacity - length - 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = n < 0 ? errno : 0;
      break;
    }
    length += (size_t)n;
  }
  if (fd >= 0 && !isStdin) {
    close(fd);
  }
  if (error != 0) {
    fprintf(stderr, "morvel: %s: %s\n", shown != NULL ? shown : from,
            strerror(error));
    exit(EXIT_FAILED);
  }
  free(shown);
  if (text == NULL) {
    *names = NULL;
    return 0;
  }
  text[length] = 0;
  size_t count = 0;
  for (size_t i = 0; i < length; ++i) {
    count += text[i] == 0;
  }
  count += length > 0 && text[length - 1] != 0;
  *names = calloc(count > 0 ? count : 1, sizeof **names);
  if (*names == NULL) {
    fputs("morvel: out of memory\n", stderr);
    exit(EXIT_FAILED);
  }
  size_t k = 0;
  for (size_t i = 0; i < length; i += strlen(text + i) + 1) {
    (*names)[k++] = text + i;
  }
  p->nameList = text;
  return count;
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
