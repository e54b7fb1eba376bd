/* The morvel command's options: parsed before anything is read, every
 * error a usage error (status 2). */
#define _GNU_SOURCE

#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <compkit/compkit_version.h>

#include "morvel_program.h"

/* -1 .. -9: block sizes in the units of bzip2's. */
#define LEVEL_BLOCK_BYTES 100000

/* One line on standard error, then exit status 2. */
__attribute__((format(printf, 1, 2), noreturn)) static void
usageError(const char *format, ...) {
  /* Nothing after a call to this runs: the callers use a parsed value straight after the check
     that ends here, with no else branch of their own. */
  va_list arguments;
  va_start(arguments, format);
  fputs("morvel: ", stderr);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  fputs("; try 'morvel --help'\n", stderr);
  exit(EXIT_USAGE);
}

/* The whole text is printf's format string, so a percent sign added to it has to be written twice.
   Its figures are typed in by hand: the block limit of 2147483646 is repeated in the -B message of
   parseOptions and the 700 MiB in XZ_ENCODER_MEMORY, and they have to change together. */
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
      "                         units as xz reads them, all powers of 1024:\n"
      "                         k, m, g or t in either case, then i and B\n"
      "                         if wished, so 64k, 64KiB, 64KB, 64Ki; 2G is\n"
      "                         one byte too many, so no T for -B). Default:\n"
      "                         each file is one block; a longer file is\n"
      "                         cut into the fewest equal blocks that fit,\n"
      "                         standard input into blocks of the largest\n"
      "                         size.\n"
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
      "                         header line), or json or jsonl (JSON Lines:\n"
      "                         one object per line)\n"
      "      --files0-from=F    read the names from file F, each ended by a\n"
      "                         NUL byte (- : standard input), as find\n"
      "                         -print0 writes them; no FILE then\n"
      "  -q, --quiet            no progress on standard error\n"
      "  -h, --help             show this help and exit\n"
      "  -V, --version          show the version and exit\n"
      "\n"
      "Rows are written as soon as they and the rows before them are done.\n"
      "Every tsv and json row ends with its kind: file, block (--blocks) or\n"
      "total, so that the total is told from a file named total; the total\n"
      "row of json also has \"total\": true.\n"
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
      "bytes that are not UTF-8, and the name as tsv shows it as\n"
      "escaped_name.\n"
      "\n"
      "Exit status: 0 when every file was estimated and every row written,\n"
      "1 when a file failed or output could not be written, 2 for a bad\n"
      "option.\n");
}

/* Ends after --help or --version: 0, or 1 when the text could not be
 * written. */
__attribute__((noreturn)) static void exitAfterInformation(void) {
  /* printf only fills stdio's buffer, so a full disk may show up no earlier than this flush.
     ferror also catches a write that failed before it; errno may be 0 by then, and EIO stands in.
     No program exists yet while options are parsed, hence the NULL. */
  if (fflush(stdout) != 0 || ferror(stdout)) {
    outputFailed(NULL, errno != 0 ? errno : EIO);
  }
  /* Closing can still report an error that the flush did not, as on network file systems, so
     success is claimed only after it. */
  if (fclose(stdout) != 0) {
    outputFailed(NULL, errno != 0 ? errno : EIO);
  }
  exit(EXIT_SUCCESS);
}

/* MemAvailable, or the free pages when /proc/meminfo is not there. */
static uint64_t availableMemory(void) {
  /* 0 means not found: it leads to the sysconf fallback below, and it is also what the caller gets
     when that fails too. */
  uint64_t available = 0;
  FILE *meminfo = fopen("/proc/meminfo", "r");
  if (meminfo != NULL) {
    char line[256];
    unsigned long long kib;
    while (fgets(line, sizeof line, meminfo) != NULL) {
      /* The result is 1 only on a line that starts with this label and has a number after it;
         other lines give 0 and are passed over. The number is in KiB: 16000000 becomes 16384000000
         bytes. */
      if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
        available = (uint64_t)kib * 1024;
        break;
      }
    }
    fclose(meminfo);
  }
  /* Reached without /proc/meminfo, and also when the file has no such line. sysconf gives -1 for a
     value it does not know, so both are checked before the casts, which would turn -1 into an
     enormous size. */
  if (available == 0) {
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) {
      available = (uint64_t)pages * (uint64_t)pageSize;
    }
  }
  return available;
}

/* Options with no short form start at 256, above every character code, so that getopt_long's
   result cannot be taken for a letter in the switch of parseOptions. */
enum {
  OPTION_MEMORY = 256,
  OPTION_XZ,
  OPTION_FORMAT,
  OPTION_BLOCKS,
  OPTION_TOTAL,
  OPTION_FILES0_FROM
};

/* Besides getopt_long, takesNoValue and candidates walk this table to explain an error, so an
   option added here is known to the messages too. Both stop at the entry whose name is NULL, which
   has to stay last. */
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
  /* "--total=x" gives "--total", and shortOption is then ignored. A text longer than the buffer is
     cut, not overrun. */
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
  /* Skips the two dashes, which the caller has already checked for. */
  const char *name = argument + 2;
  const size_t length = strcspn(name, "=");
  int matches = 0;
  int noValue = 0;
  for (const struct option *o = longOptions; o->name != NULL; ++o) {
    if (strncmp(o->name, name, length) == 0) {
      /* An exact name settles it at once, whatever longer names begin with the same letters:
         "--xz=5" gives 1. Otherwise the matches are counted: "--q=1" fits only quiet and gives 1,
         while "--b=1" fits both block-size and blocks and gives 0. */
      if (strlen(o->name) == length) {
        return o->has_arg == no_argument;
      }
      ++matches;
      noValue = o->has_arg == no_argument;
    }
  }
  return matches == 1 && noValue;
}

/* For "--name" or "--name=value" that names no option exactly: the long
 * options it abbreviates, each as '--option', in `list`. Returns their
 * count. */
static int candidates(const char *argument, char *list, size_t capacity) {
  const char *name = argument + 2;
  const size_t length = strcspn(name, "=");
  int count = 0;
  size_t used = 0;
  list[0] = 0;
  for (const struct option *o = longOptions; o->name != NULL; ++o) {
    if (strncmp(o->name, name, length) == 0) {
      /* An exact name is never ambiguous, so the count is 0 even if `list` has already been given
         other names. */
      if (strlen(o->name) == length) {
        return 0;
      }
      /* An entry that does not fit is still counted, but `used` stays put, so the next one
         overwrites its cut-off text. The caller's 256 bytes hold even all eleven names, as an
         empty name would match: 69 letters, 44 dashes and quotes, 10 spaces, 123 in all. */
      const int n = snprintf(list + used, capacity - used, "%s'--%s'",
                             count > 0 ? " " : "", o->name);
      used += n > 0 && (size_t)n < capacity - used ? (size_t)n : 0;
      ++count;
    }
  }
  return count;
}

/* The caller sets the defaults in `o` beforehand: apart from threads, memory and available, a
   field whose option is absent is left alone. When an option is repeated the last one counts, so
   -B 64k after -9 wins. */
void parseOptions(int argc, char **argv, options *o, int *firstFile) {
  int threadsSet = 0;
  /* Silences getopt_long's own messages, so that each error is worded by usageError. */
  opterr = 0;
  for (;;) {
    /* Kept for the unknown-option case, which needs to know whether this call moved on to another
       argument. */
    const int previous = optind;
    /* The colon at the front of the short options makes a missing value come back as ':' instead
       of '?', which gives it a message of its own. */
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
      /* -6 gives 600000. Digits do not join into a number: -12 is -1 followed by -2, and leaves
         200000. */
      o->blockSize = (uint64_t)(option - '0') * LEVEL_BLOCK_BYTES;
      break;
    case 'j':
    case 'T':
      if (morvelParseThreads(optarg, &o->threads) != MORVEL_VALUE_OK) {
        usageError("thread count '%s' is not a number from 0 to 4096", optarg);
      }
      /* Worked out afresh for each -j, so -j 4 -j 0 goes back to one thread per processor. */
      threadsSet = o->threads > 0;
      break;
    case OPTION_MEMORY:
      if (morvelParseMemory(optarg, &o->memory) != MORVEL_VALUE_OK) {
        usageError("memory '%s' is not a size from 1 byte to 16 EiB", optarg);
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
      } else if (strcmp(optarg, "json") == 0 || strcmp(optarg, "jsonl") == 0) {
        o->format = FORMAT_JSON;
      } else {
        usageError("format '%s' is not table, tsv, json or jsonl", optarg);
      }
      break;
    case OPTION_FILES0_FROM:
      /* Points into argv and is not copied. */
      o->files0From = optarg;
      break;
    case 'q':
      o->quiet = 1;
      break;
    case 'h':
      /* Acts as soon as it is met: a bad option before --help is still an error, one after it is
         never looked at. */
      usage();
      exitAfterInformation();
    case 'V':
      printf("morvel (compkit) %s\n", COMPKIT_VERSION_STRING);
      exitAfterInformation();
    case ':':
      /* A value can only be missing at the end of the command line, so the argument just consumed
         is the one at fault. */
      optionText(argv[optind - 1], optopt, name, sizeof name);
      usageError("option '%s' needs a value", name);
    default: {
      /* A short option that is not known leaves optind on its cluster
       * unless it was the cluster's last. */
      const char *argument = argv[optind > previous ? optind - 1 : previous];
      /* getopt_long returns the same '?' for an unwanted value, an ambiguous abbreviation and an
         unknown name; the argument is examined again to tell them apart, in that order. */
      if (strncmp(argument, "--", 2) == 0 && strchr(argument, '=') != NULL &&
          takesNoValue(argument)) {
        optionText(argument, 0, name, sizeof name);
        usageError("option '%s' does not take a value", name);
      }
      char list[256];
      /* "--t" fits threads and total, so both are listed. */
      if (strncmp(argument, "--", 2) == 0 &&
          candidates(argument, list, sizeof list) > 1) {
        optionText(argument, 0, name, sizeof name);
        usageError("option '%s' is ambiguous; possibilities: %s", name, list);
      }
      if (strncmp(argument, "--", 2) == 0) {
        usageError("unknown option '%s'", argument);
      }
      /* optopt holds the letter that was refused: for -qx, q is accepted first and the message
         names -x. */
      optionText(argument, optopt, name, sizeof name);
      usageError("unknown option '%s'", name);
    }
    }
  }
  if (!threadsSet) {
    /* One per processor of the affinity, as the estimator counts them. */
    o->threads = morvelThreadsFor(0, MORVEL_MAX_INPUT);
  }
  /* Measured even when --memory is given; only the default budget of half of it depends on that
     option, so 16 GiB available gives 8 GiB. */
  o->available = availableMemory();
  if (!o->memorySet) {
    o->memory = o->available / 2;
  }
  /* Checked only after the loop, since --files0-from may stand before or after the operands. GNU
     getopt_long moves operands behind the options, so by now they run from optind to the end of
     argv. */
  if (o->files0From != NULL && optind < argc) {
    usageError("file operand '%s' cannot be combined with --files0-from",
               argv[optind]);
  }
  *firstFile = optind;
}
