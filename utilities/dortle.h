/*
 * dortle.h - tracing wrappers around the C library's heap.
 *
 * A program calls ac_malloc and ac_free instead of malloc and free wherever
 * it wants its heap use traced. Each wrapper does the C library's work
 * unchanged and writes to standard output a line that names the block and the
 * source position the caller passes in; ac_malloc also keeps a running total
 * of the bytes requested and prints it after every request:
 *
 *   void *p = ac_malloc(100, __FILE__, __LINE__);
 *   ac_free(p, __FILE__, __LINE__);
 *
 * prints, as the first requests of a process, for instance:
 *
 *   malloc 0x55d0c3a2b2a0 at main.c:3
 *   t 100
 *   free 0x55d0c3a2b2a0 at main.c:4
 *
 * Trace lines, written to standard output with the C library's formatted
 * output (pointers in its %p notation, line numbers as signed decimals):
 *   "malloc %p at %s:%d\n"    ac_malloc obtained a block
 *   "malloc NULL at %s:%d\n"  ac_malloc's result is null
 *   "t %llu\n"                after either line above: the total, in full
 *   "free %p at %s:%d\n"      ac_free, before the pointer goes to free
 * The module never flushes the stream. The results of the output calls are
 * ignored: a failing standard output changes nothing the wrappers return or
 * count.
 *
 * Total. One unsigned 64-bit count for the whole process, zero at start: the
 * sum of all sizes ever requested through ac_malloc, failed requests
 * included. It is not the amount of memory in use: ac_free does not lower it,
 * and nothing reads, sets or resets it. Should the sum pass UINT64_MAX it
 * stays at UINT64_MAX, so the total never goes down.
 *
 * Source position. The file text (NUL-terminated, must be valid) and the line
 * number are only printed, unchanged; they are neither kept nor inspected.
 *
 * Ownership. A block from ac_malloc is an ordinary block of the C library's
 * heap owned by the caller, who releases it once with ac_free or free. The
 * module keeps no record of blocks.
 *
 * Errors. When malloc returns null, ac_malloc prints the null line and the
 * total line (which includes the failed size) and returns null; it does not
 * retry or report the failure otherwise.
 *
 * Threading. Both wrappers may be called from any number of threads at once.
 * No addition to the total is lost. One ac_malloc call adds its size and
 * writes its two lines as one step under the lock of the stream stdout
 * (flockfile), so another thread's line never comes between them and the
 * totals appear in non-decreasing order (a zero-byte request, or a total
 * held at its largest value, repeats the previous total); the line of
 * ac_free is a single output call. A caller holding that lock itself may
 * call the wrappers (the lock is recursive).
 */
#ifndef COMPKIT_DORTLE_H
#define COMPKIT_DORTLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls malloc(size), adds size to the total, prints the block line (or the
 * null line) and the total line, and returns what malloc returned. */
void *ac_malloc(size_t size, const char *file, int line);

/* Prints the free line for pointer, then passes pointer to free. Tests
 * nothing: pointer must be something free accepts (null included, which free
 * ignores). Does not change the total. */
void ac_free(void *pointer, const char *file, int line);

#ifdef __cplusplus
}
#endif

#endif /* COMPKIT_DORTLE_H */
