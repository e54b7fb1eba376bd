/* The morvel command's inputs: files by their block plan, standard input
 * and other streams as they come, and the names of --files0-from. */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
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
/* How often rows are written while names of --files0-from, or the bytes of
 * a stream, are awaited. */
#define LIST_POLL_MS 50

/* Where standard input stands, when it is a file. */
static uint64_t standardInputOffset(void) {
  const off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
  return at > 0 ? (uint64_t)at : 0;
}

/* The bytes of a regular file from `start` on, as a plan of blocks. */
static void planSized(program *p, file_row *file, uint64_t size,
                      uint64_t start) {
  const uint64_t length = size > start ? size - start : 0;
  file->sized = length > 0;
  file->plan = morvelPlanBlocks(length, p->options.blockSize, MORVEL_MAX_INPUT);
  if (!file->sized) {
    file->plan.count = 0;
  }
}

/* A planned block that will not start, or bytes newly planned: the
 * progress total and the blocks ahead follow. Positive deltas plan more. */
static void changePlanned(program *p, int64_t bytes, int64_t blocks) {
  scheduler *s = &p->scheduler;
  pthread_mutex_lock(&s->lock);
  s->bytesPlanned += (uint64_t)bytes;
  s->blocksPlanned += (uint64_t)blocks;
  pthread_mutex_unlock(&s->lock);
  p->bytesAhead += (uint64_t)bytes;
}

/* Reads the blocks of a regular file of known size with pread, from `start`
 * (where standard input stood) by its plan: a file that shrinks meanwhile
 * ends with an error, one that only states more than it holds (as sysfs
 * files do) is estimated as read. Sets *ended in that case. Returns the
 * bytes read. */
static uint64_t readPlanned(program *p, file_row *file, int fd, uint64_t start,
                            int *ended) {
  const morvel_block_plan *plan = &file->plan;
  const morvel_source source = {&fd, morvelReadAtFd, morvelSizeOfFd};
  uint64_t total = 0;
  *ended = 0;
  for (uint64_t index = 0; index < plan->count && !file->failed && !*ended;
       ++index) {
    uint64_t offset;
    uint64_t blockLength;
    morvelPlanBlock(plan, index, &offset, &blockLength);
    const uint64_t need = blockNeed(p, blockLength);
    if (need > blockLimit(p)) {
      memoryError(p, file, blockLength, need, blockLimit(p));
      break;
    }
    reserve(p, blockLength, 0, 0, 0);
    unsigned char *data = malloc(blockLength > 0 ? blockLength : 1);
    if (data == NULL) {
      release(p, blockLength, 0);
      allocationError(p, file, blockLength, need);
      break;
    }
    uint64_t got = 0;
    const int result = morvelReadBlock(&source, data, start + offset,
                                       blockLength, start + plan->length, &got);
    if (result == MORVEL_READ_SHRANK) {
      fileError(p, file, "file shrank while it was read");
    } else if (result > 0) {
      fileError(p, file, strerror(result));
    } else if (result == MORVEL_READ_ENDED_EARLY) {
      *ended = 1;
    }
    total += got;
    /* The end came at a block boundary: no empty block after the others. */
    if (file->failed || (*ended && got == 0 && index > 0)) {
      free(data);
      release(p, blockLength, 0);
      break;
    }
    /* The blocks ahead of this one start after it. */
    p->bytesAhead -= blockLength;
    file->startedPlanned += blockLength;
    p->aheadBlock = index + 1;
    startBlock(p, file, data, (size_t)got, offset, blockLength, 1);
  }
  return total;
}

/* Waits until a stream has bytes to read (or its end, or an error, which
 * read() then reports) while the files before it have rows to come: those
 * rows are written as they are done, not when the stream next yields. Once
 * they are out, read() waits alone, as nothing else can become ready. */
static void awaitStream(program *p, int fd) {
  while (p->nextRow < p->nextRead) {
    waitForRows(p, 0);
    if (p->nextRow == p->nextRead) {
      break;
    }
    struct pollfd ready = {fd, POLLIN, 0};
    const int polled = poll(&ready, 1, LIST_POLL_MS);
    if (polled > 0 || (polled < 0 && errno != EINTR)) {
      break;
    }
  }
}

/* Reads a pipe, terminal or file of unknown size as it comes, block by
 * block, from `offset` of the input (what came before was read by its
 * plan); each block's buffer grows as the data arrives. Returns the bytes
 * read. */
static uint64_t readStream(program *p, file_row *file, int fd,
                           uint64_t offset) {
  const uint64_t blockSize =
      p->options.blockSize > 0 ? p->options.blockSize : MORVEL_MAX_INPUT;
  const uint64_t limit = blockLimit(p);
  const uint64_t first = offset;
  int atEnd = 0;
  p->aheadBlock = file->plan.count;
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
        reserve(p, grown - capacity, capacity, 0, 0);
        unsigned char *bigger = realloc(data, grown);
        if (bigger == NULL) {
          release(p, grown - capacity, 0);
          allocationError(p, file, grown, blockNeed(p, grown));
          break;
        }
        data = bigger;
        capacity = grown;
      }
      awaitStream(p, fd);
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
    startBlock(p, file, data, length, offset, capacity, 0);
    offset += length;
  }
  return offset - first;
}

/* Opens a named input for reading. open() of a FIFO waits for a writer,
 * while the rows before it could be written: a FIFO is opened without
 * that wait, which is then made by poll() (a FIFO that has had no writer
 * reports neither bytes nor a hang-up), and read as open() leaves it. */
static int openInput(program *p, const char *name) {
  struct stat status;
  if (stat(name, &status) != 0 || !S_ISFIFO(status.st_mode)) {
    return open(name, O_RDONLY | O_CLOEXEC);
  }
  const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return fd;
  }
  for (;;) {
    waitForRows(p, 0);
    struct pollfd ready = {fd, POLLIN, 0};
    const int polled =
        poll(&ready, 1, p->nextRow < p->nextRead ? LIST_POLL_MS : -1);
    if (polled > 0 || (polled < 0 && errno != EINTR)) {
      break;
    }
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

/* A regular file: its planned blocks, then whatever it grew by meanwhile,
 * as further blocks of at most the block size. Returns the bytes read. */
static uint64_t readRegularFile(program *p, file_row *file, int fd,
                                uint64_t start) {
  int ended = 0;
  uint64_t got = readPlanned(p, file, fd, start, &ended);
  struct stat status;
  if (!file->failed && !ended && fstat(fd, &status) == 0 &&
      (uint64_t)status.st_size > start + got &&
      lseek(fd, (off_t)(start + got), SEEK_SET) >= 0) {
    got += readStream(p, file, fd, got);
  }
  return got;
}

void readFile(program *p, file_row *file) {
  const int isStdin = strcmp(file->name, "-") == 0;
  const int fd = isStdin ? STDIN_FILENO : openInput(p, file->name);
  if (fd < 0) {
    fileError(p, file, strerror(errno));
    return;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    fileError(p, file, strerror(errno));
  } else if (S_ISDIR(status.st_mode)) {
    fileError(p, file, strerror(EISDIR));
  } else {
    const uint64_t start = isStdin && S_ISREG(status.st_mode)
                               ? standardInputOffset()
                               : 0; /* as cat reads it */
    /* Planned again from the size now: what the file holds when it is
     * read is what counts. */
    const uint64_t oldBytes = file->sized ? file->plan.length : 0;
    const uint64_t oldBlocks = file->plan.count;
    if (S_ISREG(status.st_mode)) {
      planSized(p, file, (uint64_t)status.st_size, start);
    } else {
      file->sized = 0;
      file->plan.count = 0;
    }
    const uint64_t newBytes = file->sized ? file->plan.length : 0;
    changePlanned(p, (int64_t)(newBytes - oldBytes),
                  (int64_t)(file->plan.count - oldBlocks));
    if (file->sized) {
      const uint64_t got = readRegularFile(p, file, fd, start);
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
        terminalClear(p);
      }
      readStream(p, file, fd, 0);
      if (terminal) {
        __atomic_store_n(&p->readingTerminal, 0, __ATOMIC_RELAXED);
      }
    }
  }
  if (!isStdin) {
    close(fd);
  }
}

/* ----- naming the inputs ----- */

/* Looks at a newly named input: its size and block plan feed the progress
 * total, the table's widths and the thread shares until it is read. A file
 * that cannot be looked at counts as empty: it will fail. */
static void lookAt(program *p, file_row *file) {
  struct stat status;
  const int isStdin = strcmp(file->name, "-") == 0;
  const int found =
      file->bad == NULL && (isStdin ? fstat(STDIN_FILENO, &status) == 0
                                    : stat(file->name, &status) == 0);
  if (found && S_ISREG(status.st_mode)) {
    planSized(p, file, (uint64_t)status.st_size,
              isStdin ? standardInputOffset() : 0);
  } else if (found && !S_ISDIR(status.st_mode)) {
    file->unknownSize = 1;
    ++p->unknownAhead;
  }
  if (file->sized) {
    changePlanned(p, (int64_t)file->plan.length, (int64_t)file->plan.count);
  }
}

/* Takes input number p->entered, named `name`. */
static int enter(program *p, const char *name, char *owned, const char *bad) {
  file_row *file = fileAt(p, p->entered);
  memset(file, 0, sizeof *file);
  file->name = name;
  file->ownedName = owned;
  file->bad = bad;
  if (bad != NULL) {
    /* The list and the entry's number, as wc names them. */
    const size_t room = strlen(p->list->shown) + 32;
    file->messageName = malloc(room);
    if (file->messageName != NULL) {
      snprintf(file->messageName, room, "%s:%llu", p->list->shown,
               (unsigned long long)p->list->entries);
    }
  } else {
    file->messageName = morvelEscapeName(name, 0);
  }
  if (file->messageName == NULL) {
    free(owned);
    return -1;
  }
  lookAt(p, file);
  ++p->entered;
  return 0;
}

int openNameList(program *p, const char *from) {
  name_list *list = calloc(1, sizeof *list);
  if (list == NULL) {
    return -1;
  }
  list->isStdin = strcmp(from, "-") == 0;
  list->fd = list->isStdin ? STDIN_FILENO : open(from, O_RDONLY | O_CLOEXEC);
  list->shown = morvelEscapeName(from, 0);
  list->name = malloc(PATH_MAX);
  if (list->shown == NULL || list->name == NULL) {
    free(list->shown);
    free(list->name);
    free(list);
    return -1;
  }
  p->list = list;
  if (list->fd < 0) {
    fprintf(stderr, "morvel: cannot open '%s' for reading: %s\n", list->shown,
            strerror(errno));
    closeNameList(p);
    exit(EXIT_FAILED);
  }
  return 0;
}

void closeNameList(program *p) {
  name_list *list = p->list;
  if (list == NULL) {
    return;
  }
  if (list->fd >= 0 && !list->isStdin) {
    close(list->fd);
  }
  free(list->shown);
  free(list->name);
  free(list);
  p->list = NULL;
}

/* The next name of the list, in list->name, when its end has been read:
 * 1; 0 when more bytes are needed. A name too long for any path is not
 * kept, only marked. */
static int gatherName(name_list *list) {
  while (list->start < list->end) {
    const unsigned char c = list->buffer[list->start++];
    if (c == 0) {
      return 1;
    }
    if (list->nameLength + 1 < PATH_MAX) {
      list->name[list->nameLength++] = (char)c;
    } else {
      list->tooLong = 1;
    }
  }
  return 0;
}

/* Reads more of the list: 1 when bytes came, 0 at its end, or (without
 * wait) -1 when none are there yet. A read error ends the list, and the
 * run fails. */
static int readList(program *p, int wait) {
  name_list *list = p->list;
  for (;;) {
    /* While the next name is awaited, the rows of the blocks that finish
     * meanwhile are written. */
    scheduler *s = &p->scheduler;
    pthread_mutex_lock(&s->lock);
    const int inFlight = s->jobs != NULL;
    pthread_mutex_unlock(&s->lock);
    struct pollfd ready = {list->fd, POLLIN, 0};
    const int timeout = !wait ? 0 : inFlight ? LIST_POLL_MS : -1;
    const int polled = poll(&ready, 1, timeout);
    if (polled != 0 || !wait) {
      if (polled == 0) {
        return -1;
      }
      break;
    }
    waitForRows(p, 0);
  }
  for (;;) {
    const ssize_t n = read(list->fd, list->buffer, sizeof list->buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      terminalBegin(p);
      fprintf(stderr, "morvel: %s: %s\n", list->shown, strerror(errno));
      terminalEnd(p);
      p->failed = 1;
      return 0;
    }
    list->start = 0;
    list->end = (size_t)n;
    return n > 0;
  }
}

/* The next entry of the list: 1 when one was entered, 0 when none is there
 * yet (without wait), -1 at the list's end. */
static int enterFromList(program *p, int wait) {
  name_list *list = p->list;
  if (list->ended) {
    return -1;
  }
  for (;;) {
    int complete = gatherName(list);
    if (!complete) {
      const int more = readList(p, wait);
      if (more < 0) {
        return 0;
      }
      if (more == 0) {
        /* The last name may lack its NUL. */
        list->ended = 1;
        complete = list->nameLength > 0 || list->tooLong;
        if (!complete) {
          return -1;
        }
      } else {
        continue;
      }
    }
    ++list->entries;
    const size_t length = list->nameLength;
    const int tooLong = list->tooLong;
    list->nameLength = 0;
    list->tooLong = 0;
    if (tooLong) {
      return enter(p, "", NULL, strerror(ENAMETOOLONG)) == 0 ? 1 : -2;
    }
    if (length == 0) {
      return enter(p, "", NULL, "invalid zero-length file name") == 0 ? 1 : -2;
    }
    char *name = malloc(length + 1);
    if (name == NULL) {
      return -2;
    }
    memcpy(name, list->name, length);
    name[length] = 0;
    if (list->isStdin && strcmp(name, "-") == 0) {
      free(name);
      return enter(p, "-", NULL,
                   "standard input is not a file name when the names come "
                   "from it") == 0
                 ? 1
                 : -2;
    }
    return enter(p, name, name, NULL) == 0 ? 1 : -2;
  }
}

void enterFiles(program *p, int wait) {
  while (!p->namesEnded) {
    int result = -1;
    if (p->list == NULL && p->entered < p->operandCount) {
      result = enter(p, p->operands[p->entered], NULL, NULL) == 0 ? 1 : -2;
    } else if (p->list != NULL) {
      if (p->entered - p->nextRow == p->capacity) {
        return;
      }
      result = enterFromList(p, wait);
    }
    if (result == -2) {
      fputs("morvel: out of memory\n", stderr);
      exit(EXIT_FAILED);
    }
    if (result < 0) {
      p->namesEnded = 1;
      scheduler *s = &p->scheduler;
      pthread_mutex_lock(&s->lock);
      s->plannedKnown = p->unknownAhead == 0;
      pthread_mutex_unlock(&s->lock);
      return;
    }
    if (result == 0) {
      return;
    }
    wait = 0;
  }
}
