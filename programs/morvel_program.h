/*
 * morvel_program.h - what the parts of the morvel command share: its
 * options, the files and their rows, the blocks in flight and the terminal.
 *
 *   morvel.c           main, and the blocks in flight (memory, threads)
 *   morvel_options.c   the command line and the usage text
 *   morvel_read.c      reading files, standard input and --files0-from
 *   morvel_rows.c      rows in every format, and standard output
 *   morvel_progress.c  the progress line on a terminal
 *
 * Everything here runs on the main thread unless it says otherwise.
 */
#ifndef COMPKIT_PROGRAMS_MORVEL_PROGRAM_H
#define COMPKIT_PROGRAMS_MORVEL_PROGRAM_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <compkit/morvel.h>

#include "morvel_cli.h"

enum { EXIT_FAILED = 1, EXIT_USAGE = 2 };

/* What the xz encoder at its strongest preset takes, whatever the input. */
#define XZ_ENCODER_MEMORY ((uint64_t)700 << 20)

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

/* One input and what its blocks have added up to. */
typedef struct file_row {
  const char *name;   /* as given; "-" for standard input */
  char *ownedName;    /* the name's storage, for names from --files0-from */
  char *messageName;  /* escaped for error messages */
  const char *bad;    /* a list entry that names no file: why */
  int failed;         /* an error has been reported for it */
  int allStarted;     /* no further block of it will start */
  uint64_t blocksOut; /* started, not yet added up */
  uint64_t bytes;
  uint64_t bits;
  uint64_t blocks;
  uint64_t xzBytes;
  /* From a stat when the name was taken, again when the file is opened. */
  int sized;               /* a regular file with a length: read by its plan */
  int unknownSize;         /* a stream: its size is known once it is read */
  morvel_block_plan plan;  /* of a sized file */
  uint64_t startedPlanned; /* bytes of its planned blocks started */
  block_result *results;   /* --blocks: one per block, in file order */
  size_t resultCapacity;
} file_row;

struct scheduler;

/* One block in flight. The worker writes the results, then sets done under
 * the scheduler's lock; the main thread reads them after that. The progress
 * thread reads `progress` at any time, and keeps `shown`. */
typedef struct block_job {
  struct block_job *next;
  struct scheduler *scheduler;
  pthread_t thread;
  int onMainThread; /* no thread could be started for it */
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
  /* The most of its bytes the progress line has counted as done: the
   * estimate's total may grow, and the line only moves forward. */
  double shown;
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
  uint64_t bytesPlanned; /* of the inputs named so far */
  uint64_t blocksPlanned;
  int plannedKnown; /* every input is named, and each has a size */
  int finished;
} scheduler;

/* Blocks ahead that the thread shares look at one by one; those beyond
 * count as one. */
#define SHARE_WINDOW 256

/* The names of --files0-from, read as they come. */
typedef struct name_list {
  int fd;
  int isStdin;
  char *shown;      /* the list's name, escaped */
  uint64_t entries; /* names taken so far */
  int ended;
  unsigned char buffer[65536];
  size_t start, end; /* the bytes of buffer not yet taken */
  char *name;        /* the name being gathered */
  size_t nameLength;
  int tooLong;
} name_list;

typedef struct program {
  options options;
  scheduler scheduler;
  /* The inputs named and not yet written, file k at files[k % capacity]:
   * rows are written from nextRow, files read from nextRead, and entered
   * files have been named and looked at. */
  file_row *files;
  size_t capacity;
  size_t entered;
  size_t nextRead;
  size_t nextRow;
  char **operands; /* the FILE operands, when there is no list */
  size_t operandCount;
  name_list *list; /* --files0-from */
  int namesEnded;
  size_t unknownAhead; /* entered streams not yet read to their end */
  /* The planned blocks not started: from block aheadBlock of the file being
   * read (aheadFile) through the files entered after it. */
  uint64_t bytesAhead;
  size_t aheadFile;
  uint64_t aheadBlock;
  uint64_t planLengths[SHARE_WINDOW + 2]; /* for morvelPlanThreads */
  int shares[SHARE_WINDOW + 2];
  int failed;
  /* What the rows written so far add up to. */
  morvel_row total;
  uint64_t longestFile;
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

static inline file_row *fileAt(const program *p, size_t index) {
  return &p->files[index % p->capacity];
}

/* morvel_options.c */
void parseOptions(int argc, char **argv, options *o, int *firstFile);

/* morvel.c: messages, and the blocks in flight. */
void fileError(program *p, file_row *file, const char *reason);
void memoryError(program *p, file_row *file, uint64_t blockLength,
                 uint64_t need, uint64_t limit);
void allocationError(program *p, file_row *file, uint64_t blockLength,
                     uint64_t need);
uint64_t blockNeed(const program *p, uint64_t length);
uint64_t blockLimit(const program *p);
int reserve(program *p, uint64_t more, uint64_t held, int starting,
            uint64_t length);
void release(program *p, uint64_t memory, int threads);
void startBlock(program *p, file_row *file, unsigned char *data, size_t length,
                uint64_t offset, uint64_t reserved, int planned);
void dropPlanned(program *p, file_row *file);
void waitForRows(program *p, int wait);

/* morvel_read.c */
void readFile(program *p, file_row *file);
int openNameList(program *p, const char *from);
void closeNameList(program *p);
/* Names and looks at further inputs while there is room: those that are
 * there without waiting, or with `wait` at least one. */
void enterFiles(program *p, int wait);

/* morvel_rows.c */
__attribute__((noreturn)) void outputFailed(program *p, int error);
void writeHeader(program *p);
void writeRow(program *p, const morvel_row *row, unsigned extraFlags);
void writeReadyRows(program *p);

/* morvel_progress.c */
void terminalBegin(program *p);
void terminalEnd(program *p);
/* Erases the progress line for good (until it is drawn again). */
void terminalClear(program *p);
void startProgress(program *p);
void stopProgress(program *p);

#endif /* COMPKIT_PROGRAMS_MORVEL_PROGRAM_H */
