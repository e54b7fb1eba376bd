/*
 * _compkit.c - the extension module under the compkit package: the
 * estimator, the suffix sorter and the xz compressor on any bytes-like
 * object, and the estimate of a file cut by the morvel program's block plan
 * (programs/morvel_cli.c, built into this module).
 *
 * Every entry holds its input buffer (the buffer protocol) for the whole
 * call and releases the GIL around the library's work, so that calls from
 * several Python threads run at once, on one shared buffer as well: the
 * library only reads it. Library results become Python exceptions:
 * COMPRESSOR_OUT_OF_MEMORY MemoryError, COMPRESSOR_INPUT_TOO_LARGE
 * ValueError, anything else compkit.Error (a RuntimeError). Nothing the
 * library or this module allocated survives an exception.
 *
 * Threads of estimate_file: the caller's thread waits, without the GIL,
 * for a few POSIX worker threads that take the file's blocks in order
 * (morvelCompressWatched), and looks at Python's signal flags every 100 ms;
 * on Ctrl-C no further block starts, the blocks in flight are asked to stop
 * (morvelProgressStop), every thread is joined and KeyboardInterrupt is
 * raised. estimate (of 1 MiB or more) and xz_compress run the same way on
 * one thread of their own, through morvelCompressWatched and
 * xzCompressWatched.
 *
 * Sizes from Python (lengths, indices, row fields, the memory budget) are
 * checked ints from 0 to 2**64 - 1: anything else is a ValueError before any
 * work starts.
 */
/* Python.h defines _GNU_SOURCE, for pthread_timedjoin_np. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "morvel.h"
#include "morvel_cli.h"
#include "morvel_fd.h"
#include "xz.h"

#ifndef COMPKIT_VERSION
#error "COMPKIT_VERSION (the project's version, a string) must be defined"
#endif

/* The most workers estimate_file starts; each one takes whole blocks. */
#define MAX_WORKERS 256
/* How often the waiting caller looks at Python's signal flags. */
#define SIGNAL_POLL_NS 100000000L
/* What a block in flight takes: the block and the estimator's 8 bytes per
 * byte. */
#define BYTES_PER_BLOCK_BYTE 9
/* The shortest input that estimate() watches on a thread of its own, so
 * that Ctrl-C can stop it: a shorter one is done within a tenth of a second,
 * and a thread would cost more than the estimate of a few kilobytes. */
#define WATCH_MIN_LENGTH ((size_t)1 << 20)

static PyObject *compkitError;

/* Sets the exception for a failed library call and returns NULL. */
static PyObject *statusError(int status, const char *what, size_t length) {
  switch (status) {
  case COMPRESSOR_OUT_OF_MEMORY:
    return PyErr_Format(PyExc_MemoryError,
                        "%s: not enough memory for %zu bytes of input", what,
                        length);
  case COMPRESSOR_INPUT_TOO_LARGE:
    return PyErr_Format(PyExc_ValueError,
                        "%s: an input of %zu bytes is longer than the limit "
                        "of %zu bytes",
                        what, length, (size_t)MORVEL_MAX_INPUT);
  default:
    return PyErr_Format(compkitError, "%s: %s", what,
                        compressorStatusName(status));
  }
}

static int checkThreads(int threads) {
  if (threads < 0) {
    PyErr_Format(PyExc_ValueError,
                 "threads must be 0 (one per processor) or more, not %d",
                 threads);
    return -1;
  }
  return 0;
}

static int checkLength(const Py_buffer *view, const char *what) {
  if ((size_t)view->len > MORVEL_MAX_INPUT) {
    statusError(COMPRESSOR_INPUT_TOO_LARGE, what, (size_t)view->len);
    return -1;
  }
  return 0;
}

/* A size from Python: an int from 0 to 2**64 - 1, named in the message of
 * the ValueError for any other int (not wrapped modulo 2**64, as the K
 * format of PyArg_Parse would). */
typedef struct size_argument {
  const char *name;
  uint64_t value;
} size_argument;

/* The PyArg_Parse converter ("O&") of a size_argument. */
static int sizeArgument(PyObject *object, void *argument) {
  size_argument *size = argument;
  PyObject *number = PyNumber_Index(object);
  if (number == NULL) {
    return 0;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(number);
  Py_DECREF(number);
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
      return 0;
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "%s must be 0 to %llu, not %R", size->name,
                 (unsigned long long)UINT64_MAX, object);
    return 0;
  }
  size->value = value;
  return 1;
}

/* The two below run the library's watched entry on a thread of its own,
 * while the caller's thread, without the GIL (*state holds its thread
 * state), looks at Python's signals; a signal handler that raises stops the
 * call, leaves its exception set and sets *interrupted. They return the
 * entry's result. */
static int estimateWatched(const void *data, size_t length, int threads,
                           size_t *bits, PyThreadState **state,
                           int *interrupted);
static int xzCompressWatchingSignals(const void *src, size_t srclen, void *dst,
                                     size_t *dstlen, PyThreadState **state,
                                     int *interrupted);

PyDoc_STRVAR(estimate_doc,
             "estimate(data, /, *, threads=1) -> int\n"
             "\n"
             "The block-sort size estimate of data, in bits: what a\n"
             "block-sorting coder would need for it (morvelCompressThreads).\n"
             "data is any bytes-like object; threads=0 takes one thread per\n"
             "processor. The GIL is released while the estimate runs;\n"
             "Ctrl-C stops it and raises KeyboardInterrupt.");

static PyObject *compkit_estimate(PyObject *module, PyObject *args,
                                  PyObject *kwargs) {
  (void)module;
  static char *keywords[] = {"", "threads", NULL};
  Py_buffer view;
  int threads = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$i:estimate", keywords,
                                   &view, &threads)) {
    return NULL;
  }
  if (checkThreads(threads) != 0 || checkLength(&view, "estimate") != 0) {
    PyBuffer_Release(&view);
    return NULL;
  }
  size_t bits = 0;
  int interrupted = 0;
  PyThreadState *state = PyEval_SaveThread();
  const int status = estimateWatched(view.buf, (size_t)view.len, threads, &bits,
                                     &state, &interrupted);
  PyEval_RestoreThread(state);
  const size_t length = (size_t)view.len;
  PyBuffer_Release(&view);
  if (interrupted) {
    return NULL;
  }
  if (status != COMPRESSOR_OK) {
    return statusError(status, "estimate", length);
  }
  return PyLong_FromSize_t(bits);
}

PyDoc_STRVAR(xz_compress_doc,
             "xz_compress(data, /) -> bytes\n"
             "\n"
             "data as one complete .xz stream (xzCompress): liblzma's\n"
             "strongest preset, no integrity check. The GIL is released\n"
             "while it runs, and Ctrl-C stops it (KeyboardInterrupt); each\n"
             "call sets up an encoder of about 700 MiB.");

static PyObject *compkit_xz_compress(PyObject *module, PyObject *args) {
  (void)module;
  Py_buffer view;
  if (!PyArg_ParseTuple(args, "y*:xz_compress", &view)) {
    return NULL;
  }
  const size_t capacity = xzCompressBound((size_t)view.len);
  if (capacity == 0 || capacity > (size_t)PY_SSIZE_T_MAX) {
    const size_t length = (size_t)view.len;
    PyBuffer_Release(&view);
    return PyErr_Format(PyExc_ValueError,
                        "xz_compress: an input of %zu bytes is too long",
                        length);
  }
  /* The stream goes straight into a bytes object that no one else sees
   * yet, then the object is cut to the stream's length. */
  PyObject *stream = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)capacity);
  if (stream == NULL) {
    PyBuffer_Release(&view);
    return NULL;
  }
  size_t length = capacity;
  char *out = PyBytes_AS_STRING(stream);
  int interrupted = 0;
  PyThreadState *state = PyEval_SaveThread();
  const int status = xzCompressWatchingSignals(view.buf, (size_t)view.len, out,
                                               &length, &state, &interrupted);
  PyEval_RestoreThread(state);
  const size_t inputLength = (size_t)view.len;
  PyBuffer_Release(&view);
  if (interrupted) {
    Py_DECREF(stream);
    return NULL;
  }
  if (status != COMPRESSOR_OK) {
    Py_DECREF(stream);
    return statusError(status, "xz_compress", inputLength);
  }
  if (_PyBytes_Resize(&stream, (Py_ssize_t)length) != 0) {
    return NULL;
  }
  return stream;
}

PyDoc_STRVAR(suffix_sort_into_doc,
             "_suffix_sort_into(data, order, threads, /)\n"
             "\n"
             "Sorts the suffixes of the bytes of data into order, a writable\n"
             "buffer of exactly len(data) + 1 C ints (tanvik_suffix_sort's\n"
             "order array: entry 0 is len(data)). The GIL is released.");

static PyObject *compkit_suffix_sort_into(PyObject *module, PyObject *args) {
  (void)module;
  Py_buffer data;
  Py_buffer order;
  int threads;
  if (!PyArg_ParseTuple(args, "y*w*i:_suffix_sort_into", &data, &order,
                        &threads)) {
    return NULL;
  }
  PyObject *result = NULL;
  if (checkThreads(threads) != 0 || checkLength(&data, "suffix_array") != 0) {
    goto done;
  }
  const size_t n = (size_t)data.len;
  if ((size_t)order.len != (n + 1) * sizeof(int)) {
    PyErr_Format(PyExc_ValueError,
                 "_suffix_sort_into: order holds %zd bytes, not %zu", order.len,
                 (n + 1) * sizeof(int));
    goto done;
  }
  int *symbols = malloc((n + 1) * sizeof(int));
  if (symbols == NULL) {
    statusError(COMPRESSOR_OUT_OF_MEMORY, "suffix_array", n);
    goto done;
  }
  PyThreadState *state = PyEval_SaveThread();
  const unsigned char *bytes = data.buf;
  for (size_t i = 0; i < n; ++i) {
    symbols[i] = bytes[i];
  }
  tanvik_suffix_sort_threads(symbols, order.buf, (int)n, 256, 0, threads);
  free(symbols);
  PyEval_RestoreThread(state);
  result = Py_NewRef(Py_None);
done:
  PyBuffer_Release(&order);
  PyBuffer_Release(&data);
  return result;
}

/* block_size as the plan wants it: 0 for None, else 1 .. MORVEL_MAX_INPUT. */
static int blockSizeArgument(PyObject *object, uint64_t *blockSize) {
  if (object == Py_None) {
    *blockSize = 0;
    return 0;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError,
                   "block_size must be 1 to %zu bytes, not %R",
                   (size_t)MORVEL_MAX_INPUT, object);
    }
    return -1;
  }
  if (value == 0 || value > MORVEL_MAX_INPUT) {
    PyErr_Format(PyExc_ValueError, "block_size must be 1 to %zu bytes, not %R",
                 (size_t)MORVEL_MAX_INPUT, object);
    return -1;
  }
  *blockSize = value;
  return 0;
}

/* The plan of a file of lengthObject bytes cut at blockSizeObject; 0, or
 * -1 with an exception set. */
static int planOf(PyObject *lengthObject, PyObject *blockSizeObject,
                  morvel_block_plan *plan) {
  size_argument length = {"length", 0};
  uint64_t blockSize;
  if (!sizeArgument(lengthObject, &length) ||
      blockSizeArgument(blockSizeObject, &blockSize) != 0) {
    return -1;
  }
  *plan = morvelPlanBlocks(length.value, blockSize, MORVEL_MAX_INPUT);
  return 0;
}

PyDoc_STRVAR(plan_count_doc,
             "_plan_count(length, block_size, /) -> int\n"
             "\n"
             "How many blocks the morvel program cuts a file of length bytes\n"
             "into (block_size None: the fewest equal blocks of at most\n"
             "MAX_INPUT bytes); at least 1.");

static PyObject *compkit_plan_count(PyObject *module, PyObject *args) {
  (void)module;
  PyObject *length;
  PyObject *blockSize;
  morvel_block_plan plan;
  if (!PyArg_ParseTuple(args, "OO:_plan_count", &length, &blockSize) ||
      planOf(length, blockSize, &plan) != 0) {
    return NULL;
  }
  return PyLong_FromUnsignedLongLong(plan.count);
}

PyDoc_STRVAR(plan_block_doc,
             "_plan_block(length, block_size, index, /) -> tuple[int, int]\n"
             "\n"
             "(offset, length) of block index (0 to _plan_count() - 1) of the\n"
             "morvel program's plan for a file of length bytes.");

static PyObject *compkit_plan_block(PyObject *module, PyObject *args) {
  (void)module;
  PyObject *length;
  PyObject *blockSize;
  size_argument index = {"index", 0};
  morvel_block_plan plan;
  if (!PyArg_ParseTuple(args, "OOO&:_plan_block", &length, &blockSize,
                        sizeArgument, &index) ||
      planOf(length, blockSize, &plan) != 0) {
    return NULL;
  }
  if (index.value >= plan.count) {
    return PyErr_Format(PyExc_IndexError, "block %llu of a plan of %llu",
                        (unsigned long long)index.value,
                        (unsigned long long)plan.count);
  }
  uint64_t offset;
  uint64_t blockLength;
  morvelPlanBlock(&plan, index.value, &offset, &blockLength);
  return Py_BuildValue("(KK)", (unsigned long long)offset,
                       (unsigned long long)blockLength);
}

PyDoc_STRVAR(parse_size_doc,
             "parse_size(text, /) -> int\n"
             "\n"
             "A size as the morvel program reads it: decimal digits, then\n"
             "nothing or a unit such as k, KiB, M, MB, G or T (all powers of\n"
             "1024, as the program's manual lists them). ValueError for\n"
             "anything else.");

static PyObject *compkit_parse_size(PyObject *module, PyObject *args) {
  (void)module;
  const char *text;
  Py_ssize_t length;
  if (!PyArg_ParseTuple(args, "s#:parse_size", &text, &length)) {
    return NULL;
  }
  uint64_t size;
  if ((size_t)length != strlen(text) || morvelParseSize(text, &size) != 0) {
    return PyErr_Format(PyExc_ValueError, "not a size: %R",
                        PyTuple_GET_ITEM(args, 0));
  }
  return PyLong_FromUnsignedLongLong(size);
}

/* ----- estimate_file ----- */

/* Waits for a thread, without the GIL (*state holds the caller's thread
 * state), looking at Python's signals every 100 ms (on the main thread;
 * elsewhere PyErr_CheckSignals finds nothing). When a signal handler raises,
 * its exception stays set, *interrupted becomes 1 and stop(context) is
 * called once; the wait goes on until the thread ends. */
static void joinWatchingSignals(pthread_t thread, PyThreadState **state,
                                int *interrupted, void (*stop)(void *),
                                void *context) {
  for (;;) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += SIGNAL_POLL_NS;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    if (pthread_timedjoin_np(thread, NULL, &until) != ETIMEDOUT) {
      return;
    }
    if (!*interrupted) {
      PyEval_RestoreThread(*state);
      *interrupted = PyErr_CheckSignals() != 0;
      *state = PyEval_SaveThread();
      if (*interrupted) {
        stop(context);
      }
    }
  }
}

/* One estimate on a thread of its own, watched so that it can be stopped. */
typedef struct watched_call {
  const void *data;
  size_t length;
  int threads;
  morvel_progress progress;
  size_t bits;
  int status;
} watched_call;

static void *runWatchedCall(void *argument) {
  watched_call *call = argument;
  call->status =
      morvelCompressWatched(call->threads, 0, call->data, call->length, NULL,
                            &call->bits, &call->progress);
  return NULL;
}

static void stopWatchedCall(void *context) {
  morvelProgressStop(&((watched_call *)context)->progress);
}

/* Runs the estimate while this thread, without the GIL, looks at Python's
 * signals; a signal stops it (call->status COMPRESSOR_STOPPED, unless it
 * was done first). When no thread can be started it runs here, to its
 * end. */
static void estimateWatchingSignals(watched_call *call, PyThreadState **state,
                                    int *interrupted) {
  memset(&call->progress, 0, sizeof call->progress);
  pthread_t thread;
  if (pthread_create(&thread, NULL, runWatchedCall, call) != 0) {
    runWatchedCall(call);
    return;
  }
  joinWatchingSignals(thread, state, interrupted, stopWatchedCall, call);
}

struct file_estimate;

/* A thread that estimates blocks of a file, one after the other. */
typedef struct block_worker {
  struct file_estimate *file;
  pthread_t thread;
  /* The watched estimate of its current block; zero-filled under the
   * file's lock before each block, so that a stop is never lost. */
  morvel_progress progress;
} block_worker;

/* One regular file's estimate in flight, shared by its workers under
 * `lock`. */
typedef struct file_estimate {
  pthread_mutex_t lock;
  int fd;
  uint64_t statedSize;
  morvel_block_plan plan;
  int blockThreads;
  block_worker *workers;
  int workerCount;
  uint64_t nextBlock; /* the next block a worker takes */
  int stop;           /* start no further block */
  uint64_t bytes;
  uint64_t bits;
  /* The first block where the file ended before its stated size (as files
   * of sysfs do), and what it held; none: UINT64_MAX. */
  uint64_t endedBlock;
  uint64_t endedLength;
  int status;            /* the first failed estimate's status */
  int readError;         /* the first read error: errno, or MORVEL_READ_* */
  uint64_t failedLength; /* the length of the block that failed */
} file_estimate;

static void failBlock(file_estimate *e, int status, int readError,
                      uint64_t length) {
  if (e->status == COMPRESSOR_OK && e->readError == 0) {
    e->status = status;
    e->readError = readError;
    e->failedLength = length;
  }
  e->stop = 1;
}

static void stopFile(void *context) {
  file_estimate *e = context;
  pthread_mutex_lock(&e->lock);
  e->stop = 1;
  for (int i = 0; i < e->workerCount; ++i) {
    morvelProgressStop(&e->workers[i].progress);
  }
  pthread_mutex_unlock(&e->lock);
}

static void *estimateBlocks(void *argument) {
  block_worker *worker = argument;
  file_estimate *e = worker->file;
  const morvel_source source = {&e->fd, morvelReadAtFd, morvelSizeOfFd};
  pthread_mutex_lock(&e->lock);
  while (!e->stop && e->nextBlock < e->plan.count) {
    const uint64_t index = e->nextBlock++;
    memset(&worker->progress, 0, sizeof worker->progress);
    pthread_mutex_unlock(&e->lock);
    uint64_t offset;
    uint64_t length;
    morvelPlanBlock(&e->plan, index, &offset, &length);
    size_t bits = 0;
    uint64_t got = 0;
    int status = COMPRESSOR_OUT_OF_MEMORY;
    int read = MORVEL_READ_OK;
    unsigned char *data = malloc(length > 0 ? length : 1);
    if (data != NULL) {
      read =
          morvelReadBlock(&source, data, offset, length, e->statedSize, &got);
      status = COMPRESSOR_OK;
      /* A file that ended on a block boundary has no empty block there. */
      const int empty =
          read == MORVEL_READ_ENDED_EARLY && got == 0 && index > 0;
      if ((read == MORVEL_READ_OK || read == MORVEL_READ_ENDED_EARLY) &&
          !empty) {
        status = morvelCompressWatched(e->blockThreads, 0, data, got, NULL,
                                       &bits, &worker->progress);
      }
      free(data);
    }
    pthread_mutex_lock(&e->lock);
    if (read == MORVEL_READ_SHRANK || read > 0) {
      failBlock(e, COMPRESSOR_OK, read, length);
    } else if (status == COMPRESSOR_STOPPED) {
      e->stop = 1;
    } else if (status != COMPRESSOR_OK) {
      failBlock(e, status, 0, length);
    } else {
      e->bits += bits;
      e->bytes += got;
      if (read == MORVEL_READ_ENDED_EARLY) {
        /* The blocks after this one hold nothing. */
        e->stop = 1;
        if (index < e->endedBlock) {
          e->endedBlock = index;
          e->endedLength = got;
        }
      }
    }
  }
  pthread_mutex_unlock(&e->lock);
  return NULL;
}

/* Estimates the blocks of a regular file on `workers` threads, while the
 * caller's thread looks at Python's signals. Returns 0, or -1 with an
 * exception set. */
static int estimateRegularFile(file_estimate *e, int workers, PyObject *name) {
  block_worker team[MAX_WORKERS];
  memset(team, 0, sizeof team);
  e->workers = team;
  pthread_mutex_init(&e->lock, NULL);
  int interrupted = 0;
  PyThreadState *state = PyEval_SaveThread();
  int started = 0;
  pthread_mutex_lock(&e->lock);
  for (; started < workers; ++started) {
    team[started].file = e;
    if (pthread_create(&team[started].thread, NULL, estimateBlocks,
                       &team[started]) != 0) {
      break;
    }
    e->workerCount = started + 1;
  }
  pthread_mutex_unlock(&e->lock);
  if (started == 0) {
    /* Not one thread could be started: the caller's thread does the work,
     * and a signal waits for the end. */
    team[0].file = e;
    estimateBlocks(&team[0]);
  }
  for (int i = 0; i < started; ++i) {
    joinWatchingSignals(team[i].thread, &state, &interrupted, stopFile, e);
  }
  PyEval_RestoreThread(state);
  pthread_mutex_destroy(&e->lock);
  if (interrupted) {
    return -1;
  }
  if (e->readError == MORVEL_READ_SHRANK) {
    PyErr_Format(compkitError, "%S: file shrank while it was read", name);
    return -1;
  }
  if (e->readError > 0) {
    errno = e->readError;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    return -1;
  }
  if (e->status != COMPRESSOR_OK) {
    statusError(e->status, "estimate_file", e->failedLength);
    return -1;
  }
  return 0;
}

/* Reads len bytes from fd as they come; 0, an errno, or -1 when a signal
 * handler raised (its exception set). Called without the GIL; takes it
 * only to run the handlers when a read is interrupted. */
static int readStream(int fd, unsigned char *data, size_t capacity,
                      size_t *length, int *atEnd, PyThreadState **state) {
  while (*length < capacity) {
    const ssize_t n = read(fd, data + *length, capacity - *length);
    if (n < 0 && errno == EINTR) {
      PyEval_RestoreThread(*state);
      const int raised = PyErr_CheckSignals() != 0;
      *state = PyEval_SaveThread();
      if (raised) {
        return -1;
      }
      continue;
    }
    if (n < 0) {
      return errno;
    }
    if (n == 0) {
      *atEnd = 1;
      return 0;
    }
    *length += (size_t)n;
  }
  return 0;
}

/* Reads a file of unknown size (a pipe, a device, a file that claims to be
 * empty) to its end in blocks of blockSize bytes (0: MORVEL_MAX_INPUT), and
 * estimates each one on `threads` threads. An empty input is one empty
 * block. Returns 0, or -1 with an exception set. */
static int estimateStream(int fd, uint64_t blockSize, int threads,
                          uint64_t *bytes, uint64_t *bits, uint64_t *blocks,
                          PyObject *name) {
  const size_t limit = blockSize > 0 ? (size_t)blockSize : MORVEL_MAX_INPUT;
  int atEnd = 0;
  while (!atEnd) {
    unsigned char *data = NULL;
    size_t capacity = 0;
    size_t length = 0;
    int readError = 0;
    PyThreadState *state = PyEval_SaveThread();
    while (readError == 0 && !atEnd && length < limit) {
      size_t grown = capacity == 0 ? (size_t)1 << 20 : 2 * capacity;
      grown = grown < limit ? grown : limit;
      unsigned char *bigger = realloc(data, grown);
      if (bigger == NULL) {
        readError = ENOMEM;
        break;
      }
      data = bigger;
      capacity = grown;
      readError = readStream(fd, data, capacity, &length, &atEnd, &state);
    }
    watched_call call = {data, length, threads, {0, 0, 0}, 0, COMPRESSOR_OK};
    int interrupted = 0;
    if (readError == 0 && (length > 0 || *blocks == 0)) {
      estimateWatchingSignals(&call, &state, &interrupted);
    }
    free(data);
    PyEval_RestoreThread(state);
    if (readError < 0 || interrupted) {
      return -1;
    }
    if (readError == ENOMEM) {
      PyErr_NoMemory();
      return -1;
    }
    if (readError > 0) {
      errno = readError;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
      return -1;
    }
    if (length == 0 && *blocks > 0) {
      break;
    }
    if (call.status != COMPRESSOR_OK) {
      statusError(call.status, "estimate_file", length);
      return -1;
    }
    *bytes += length;
    *bits += call.bits;
    *blocks += 1;
  }
  return 0;
}

/* ----- estimate and xz_compress, watched ----- */

static int estimateWatched(const void *data, size_t length, int threads,
                           size_t *bits, PyThreadState **state,
                           int *interrupted) {
  /* A short input is done before a signal could be looked at: it is not
   * worth a thread. */
  if (length < WATCH_MIN_LENGTH) {
    return morvelCompressThreads(threads, 0, data, length, NULL, bits);
  }
  watched_call call = {data, length, threads, {0, 0, 0}, 0, COMPRESSOR_OK};
  estimateWatchingSignals(&call, state, interrupted);
  *bits = call.bits;
  return call.status;
}

/* One xzCompressWatched on a thread of its own. */
typedef struct xz_call {
  const void *src;
  size_t srclen;
  void *dst;
  size_t dstlen;
  xz_progress progress;
  int status;
} xz_call;

static void *runXzCall(void *argument) {
  xz_call *call = argument;
  call->status = xzCompressWatched(9, call->src, call->srclen, call->dst,
                                   &call->dstlen, &call->progress);
  return NULL;
}

static void stopXzCall(void *context) {
  xzProgressStop(&((xz_call *)context)->progress);
}

static int xzCompressWatchingSignals(const void *src, size_t srclen, void *dst,
                                     size_t *dstlen, PyThreadState **state,
                                     int *interrupted) {
  xz_call call = {src, srclen, dst, *dstlen, {0, 0, 0}, COMPRESSOR_OK};
  pthread_t thread;
  if (pthread_create(&thread, NULL, runXzCall, &call) != 0) {
    runXzCall(&call);
  } else {
    joinWatchingSignals(thread, state, interrupted, stopXzCall, &call);
  }
  *dstlen = call.dstlen;
  return call.status;
}

PyDoc_STRVAR(estimate_file_doc,
             "_estimate_file(path, block_size, threads, memory, /)\n"
             "    -> tuple[int, int, int]\n"
             "\n"
             "(bytes, bits, blocks) of the file at path, cut by the morvel\n"
             "program's block plan (block_size None: the fewest equal\n"
             "blocks). threads (1 or more) are shared among the blocks; at\n"
             "most memory bytes (0: no limit) go to blocks in flight, at 9\n"
             "bytes per block byte, but one block always runs.");

static PyObject *compkit_estimate_file(PyObject *module, PyObject *args) {
  (void)module;
  PyObject *pathObject;
  PyObject *blockSizeObject;
  int threads;
  size_argument memory = {"memory", 0};
  uint64_t blockSize;
  if (!PyArg_ParseTuple(args, "OOiO&:_estimate_file", &pathObject,
                        &blockSizeObject, &threads, sizeArgument, &memory)) {
    return NULL;
  }
  /* Messages name the file as the caller gave it, str or bytes, as open()
   * does; the system calls take its bytes. */
  PyObject *name = PyOS_FSPath(pathObject);
  if (name == NULL) {
    return NULL;
  }
  PyObject *path;
  if (!PyUnicode_FSConverter(name, &path)) {
    Py_DECREF(name);
    return NULL;
  }
  PyObject *result = NULL;
  int fd = -1;
  if (blockSizeArgument(blockSizeObject, &blockSize) != 0) {
    goto done;
  }
  if (threads < 1) {
    PyErr_SetString(PyExc_ValueError, "_estimate_file: threads must be >= 1");
    goto done;
  }
  struct stat status;
  PyThreadState *state = PyEval_SaveThread();
  fd = open(PyBytes_AS_STRING(path), O_RDONLY | O_CLOEXEC);
  int failed = fd < 0 || fstat(fd, &status) != 0;
  if (!failed && S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    failed = 1;
  }
  const int openError = errno;
  PyEval_RestoreThread(state);
  if (failed) {
    errno = openError;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    goto done;
  }

  uint64_t bytes = 0;
  uint64_t bits = 0;
  uint64_t blocks = 0;
  if (!S_ISREG(status.st_mode) || status.st_size == 0) {
    if (estimateStream(fd, blockSize, threads, &bytes, &bits, &blocks, name) !=
        0) {
      goto done;
    }
  } else {
    file_estimate e;
    memset(&e, 0, sizeof e);
    e.fd = fd;
    e.statedSize = (uint64_t)status.st_size;
    e.plan = morvelPlanBlocks(e.statedSize, blockSize, MORVEL_MAX_INPUT);
    e.endedBlock = UINT64_MAX;
    uint64_t workers =
        e.plan.count < (uint64_t)threads ? e.plan.count : (uint64_t)threads;
    const uint64_t need = BYTES_PER_BLOCK_BYTE * e.plan.blockLength;
    if (memory.value > 0 && workers > memory.value / need) {
      workers = memory.value / need > 0 ? memory.value / need : 1;
    }
    if (workers > MAX_WORKERS) {
      workers = MAX_WORKERS;
    }
    e.blockThreads = threads / (int)workers;
    if (estimateRegularFile(&e, (int)workers, name) != 0) {
      goto done;
    }
    bytes = e.bytes;
    bits = e.bits;
    blocks = e.plan.count;
    /* A file that held less than it stated ends there; one that grew
     * since it was planned is read to its end, as the program reads it:
     * what follows the plan becomes further blocks of at most the block
     * size. */
    if (e.endedBlock != UINT64_MAX) {
      blocks = e.endedBlock + (e.endedLength > 0 || e.endedBlock == 0);
    } else if (lseek(fd, (off_t)e.statedSize, SEEK_SET) < 0) {
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
      goto done;
    } else if (estimateStream(fd, blockSize, threads, &bytes, &bits, &blocks,
                              name) != 0) {
      goto done;
    }
  }
  result = Py_BuildValue("(KKK)", (unsigned long long)bytes,
                         (unsigned long long)bits, (unsigned long long)blocks);
done:
  if (fd >= 0) {
    close(fd);
  }
  Py_DECREF(path);
  Py_DECREF(name);
  return result;
}

PyDoc_STRVAR(format_row_doc,
             "_format_row(name, bytes, bits, blocks, total, json, /) -> str\n"
             "\n"
             "One row as the morvel program writes it, newline included: tsv\n"
             "(json false) or one JSON object; a total row (total true) is\n"
             "marked as the program marks it.");

static PyObject *compkit_format_row(PyObject *module, PyObject *args) {
  (void)module;
  const char *name;
  Py_ssize_t length;
  size_argument bytes = {"bytes", 0};
  size_argument bits = {"bits", 0};
  size_argument blocks = {"blocks", 0};
  int total;
  int json;
  if (!PyArg_ParseTuple(args, "y#O&O&O&pp:_format_row", &name, &length,
                        sizeArgument, &bytes, sizeArgument, &bits, sizeArgument,
                        &blocks, &total, &json)) {
    return NULL;
  }
  if ((size_t)length != strlen(name)) {
    return PyErr_Format(PyExc_ValueError, "a name holds no NUL byte");
  }
  const morvel_row row = {name, 0, bytes.value, bits.value, blocks.value, 0};
  char *line = morvelFormatRecord(&row, json, total ? MORVEL_ROW_TOTAL : 0);
  if (line == NULL) {
    return PyErr_NoMemory();
  }
  PyObject *result = PyUnicode_FromString(line);
  free(line);
  return result;
}

static PyMethodDef methods[] = {
    {"estimate", (PyCFunction)(void (*)(void))compkit_estimate,
     METH_VARARGS | METH_KEYWORDS, estimate_doc},
    {"xz_compress", compkit_xz_compress, METH_VARARGS, xz_compress_doc},
    {"_plan_count", compkit_plan_count, METH_VARARGS, plan_count_doc},
    {"_plan_block", compkit_plan_block, METH_VARARGS, plan_block_doc},
    {"parse_size", compkit_parse_size, METH_VARARGS, parse_size_doc},
    {"_suffix_sort_into", compkit_suffix_sort_into, METH_VARARGS,
     suffix_sort_into_doc},
    {"_estimate_file", compkit_estimate_file, METH_VARARGS, estimate_file_doc},
    {"_format_row", compkit_format_row, METH_VARARGS, format_row_doc},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef moduleDefinition = {
    PyModuleDef_HEAD_INIT,
    "compkit._compkit",
    "The C library under the compkit package.",
    -1,
    methods,
    NULL,
    NULL,
    NULL,
    NULL};

/* TSV_HEADER: the program's tsv header line, without its newline. */
static int addTsvHeader(PyObject *module) {
  char *header = morvelFormatTsvHeader(0);
  if (header == NULL) {
    PyErr_NoMemory();
    return -1;
  }
  header[strcspn(header, "\n")] = 0;
  const int result = PyModule_AddStringConstant(module, "TSV_HEADER", header);
  free(header);
  return result;
}

PyMODINIT_FUNC PyInit__compkit(void) {
  PyObject *module = PyModule_Create(&moduleDefinition);
  if (module == NULL) {
    return NULL;
  }
  compkitError = PyErr_NewExceptionWithDoc(
      "compkit.Error", "A failure of the compkit library itself.",
      PyExc_RuntimeError, NULL);
  if (compkitError == NULL ||
      PyModule_AddObjectRef(module, "Error", compkitError) != 0 ||
      PyModule_AddStringConstant(module, "__version__", COMPKIT_VERSION) != 0 ||
      PyModule_AddIntConstant(module, "MAX_INPUT", (long)MORVEL_MAX_INPUT) !=
          0 ||
      addTsvHeader(module) != 0) {
    Py_DECREF(module);
    return NULL;
  }
  return module;
}
