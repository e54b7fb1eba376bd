/* The morvel command's output: rows in the chosen format, in file order,
 * on standard output. */
#define _GNU_SOURCE

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <compkit/xz.h>

#include "morvel_program.h"

/* Standard output failed: nothing more can be reported, and the blocks in
 * flight cannot be called back, so the process ends here. A closed pipe
 * ends it before this, by SIGPIPE, as it does cat and wc. */
void outputFailed(program *p, int error) {
  if (p != NULL) {
    stopProgress(p);
  }
  fprintf(stderr, "morvel: standard output: %s\n", strerror(error));
  _exit(EXIT_FAILED);
}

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

/* What an input whose size is not known yet (a pipe, a FIFO, standard
 * input) is taken to reach in the table's widths: 1 TiB. */
#define UNKNOWN_REACH ((uint64_t)1 << 40)

/* The table's widths and columns, when its header is written (before the
 * first row): from the rows written, the inputs read and the sizes of those
 * named and not yet read. */
static void planTable(program *p) {
  const options *o = &p->options;
  /* The total row holds the largest numbers; an offset is below the
   * longest file. */
  morvel_row largest = p->total;
  largest.offset = p->longestFile;
  int cut = o->blockSize > 0;
  const uint64_t blockSize = o->blockSize > 0 ? o->blockSize : MORVEL_MAX_INPUT;
  for (size_t k = p->nextRow; k < p->entered; ++k) {
    const file_row *file = fileAt(p, k);
    uint64_t bytes = file->bytes;
    uint64_t blocks = file->blocks;
    if (!file->allStarted && file->unknownSize) {
      bytes = UNKNOWN_REACH;
      blocks = UNKNOWN_REACH / blockSize + 1;
    } else if (!file->allStarted && file->sized) {
      bytes = bytes > file->plan.length ? bytes : file->plan.length;
      blocks = blocks > file->plan.count ? blocks : file->plan.count;
    }
    largest.offset = bytes > largest.offset ? bytes : largest.offset;
    largest.bytes += bytes;
    largest.blocks += blocks;
    cut |= blocks > 1;
  }
  /* Names still to come from a list may be cut as well. */
  cut |= !p->namesEnded;
  largest.xzBytes = xzCompressBound((size_t)largest.bytes);
  if (cut) {
    p->rowFlags |= MORVEL_ROW_BLOCKS;
  }
  morvelTableWidths(&largest, p->rowFlags, &p->widths);
}

void writeHeader(program *p) {
  if (p->headerWritten) {
    return;
  }
  p->headerWritten = 1;
  if (p->options.format == FORMAT_TSV) {
    writeLine(p, morvelFormatTsvHeader(p->rowFlags));
  } else if (p->options.format == FORMAT_TABLE) {
    planTable(p);
    writeLine(p, morvelFormatTableHeader(&p->widths, p->rowFlags));
  }
}

void writeRow(program *p, const morvel_row *row, unsigned extraFlags) {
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

/* Writes the rows of the files that are done, up to the first that is not,
 * and frees their slots. */
void writeReadyRows(program *p) {
  while (p->nextRow < p->nextRead && fileDone(fileAt(p, p->nextRow))) {
    file_row *file = fileAt(p, p->nextRow);
    if (!file->failed) {
      p->total.bytes += file->bytes;
      p->total.bits += file->bits;
      p->total.blocks += file->blocks;
      p->total.xzBytes += file->xzBytes;
      if (file->bytes > p->longestFile) {
        p->longestFile = file->bytes;
      }
      if (writesFileRows(p)) {
        writeFileRows(p, file);
      }
    }
    free(file->messageName);
    free(file->results);
    free(file->ownedName);
    memset(file, 0, sizeof *file);
    ++p->nextRow;
  }
}
