/* The morvel command's inputs: files by their block plan, standard input
 * and other streams as they come, and the names of --files0-from. */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "morvel_fd.h"

#include "morvel_program.h"

/* Standard input is read into a buffer that starts at this size and doubles
 * up to the block size, so that a short pipe takes little memory. */
#define STREAM_FIRST_CAPACITY ((size_t)1 << 20)

/* Reads the blocks of a regular file of known size with pread, from `start`
 * (where standard input stood) for `length` bytes: a file that shrinks
 * meanwhile ends with an error, one that only states more than it holds
 * (as sysfs files do) is estimated as read. Returns the bytes read. */
static uint64_t readRegularFile(program *p, file_row *file, int fd,
                                uint64_t start, uint64_t length) {
  const uint64_t blockSize = p->options.blockSize;
  const morvel_block_plan plan =
      morvelPlanBlocks(length, blockSize, MORVEL_MAX_INPUT);
  const morvel_source source = {&fd, morvelReadAtFd, morvelSizeOfFd};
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

void readFile(program *p, file_row *file) {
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
int planFiles(program *p) {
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

/* The names of --files0-from: each ended by a NUL byte (the last may lack
 * it). Returns the count, or exits 1 when the list cannot be read. */
size_t readNameList(program *p, const char *from, char ***names) {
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
