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

void writeHeader(program *p) {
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

/* Writes the rows of the files that are done, up to the first that is not. */
void writeReadyRows(program *p) {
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
void planOutput(program *p) {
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
