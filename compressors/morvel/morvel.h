/*
 * morvel.h - block-sort size estimator and the suffix sorter under it.
 *
 * ===== Size estimator: morvelCompress =====
 *
 *   int morvelCompress(int level, const void *src, size_t srclen,
 *                      void *dst, size_t *dstlen);
 *
 * A compressor entry (compressor.h) that produces no output: it estimates
 * how many bits a block-sorting coder would need for the srclen bytes at
 * src. It sorts all suffixes of the input, walks the Burrows-Wheeler
 * sequence through a move-to-front list and sums the ideal code lengths of
 * an adaptive two-level model (the state of each rank given the previous
 * state, then the rank within its state; runs of rank 0 are charged by their
 * length), adds ln srclen and converts nats to bits. The estimate is a pure
 * function of the input bytes: no state survives from one call to the next.
 *
 *   level   ignored.
 *   src     srclen bytes, read only; may be null when srclen is 0.
 *   srclen  0 .. MORVEL_MAX_INPUT (2^31 - 2) bytes.
 *   dst     ignored: never written, may be null.
 *   dstlen  must not be null. Out only: the capacity it holds on entry is
 *           never read.
 *
 * Results, and what *dstlen holds after each:
 *   COMPRESSOR_OK (0)               the estimate in bits, truncated toward
 *                                   zero; 0 for an empty input.
 *   COMPRESSOR_OUT_OF_MEMORY (2)    0. The working arrays (about 8 bytes per
 *                                   input byte, plus untouched slack) could
 *                                   not be had; nothing is left allocated.
 *   COMPRESSOR_INPUT_TOO_LARGE (3)  0. srclen > MORVEL_MAX_INPUT; nothing was
 *                                   allocated or read.
 * No other result occurs; the result is COMPRESSOR_OK exactly when an
 * estimate was stored.
 *
 * Memory: a call allocates its instance and two arrays of srclen + 1 ints
 * (with 20 % slack that is reserved but not touched) and frees them before
 * it returns. Peak resident memory is about 8 bytes per input byte beyond
 * the input itself.
 *
 * Threads: safe to call from any number of threads at once; every call
 * works on its own instance and the suffix sorter keeps no shared state,
 * and src may be shared read-only between concurrent calls. The call
 * itself starts no thread.
 * An internal consistency check (the model's state count) ends the process
 * through the C library's assertion report if it ever fails; it cannot fail
 * with the fixed constants of this build.
 *
 * ===== Size estimator on several threads: morvelCompressThreads =====
 *
 *   int morvelCompressThreads(int threads, int level, const void *src,
 *                             size_t srclen, void *dst, size_t *dstlen);
 *
 * morvelCompress with its work spread over up to `threads` threads, the
 * caller's included: the same results, the same statuses and the same
 * value in *dstlen, bit for bit, for every input and every thread count.
 * The bytes are widened by slices on the threads, the suffixes sorted by
 * tanvik_suffix_sort_threads. The walk through the adaptive model is a
 * pipeline over up to eight of the threads: they gather the walk symbols
 * and rank them in segments side by side, one member puts the ranks right
 * in order and steps the rank and transition counts, the others form the
 * cost terms (the logarithms) chunk by chunk, and one adds the terms in
 * walk order, exactly as the single-threaded walk adds them. Inputs of
 * fewer than 262,144 bytes (1,048,576 with two threads), where the team
 * would not pay, are walked in one sequential pass.
 *
 *   threads  the most threads the call may use; 0 or less: one per
 *            processor this process may run on (its CPU affinity), at most
 *            64. 1 is exactly morvelCompress.
 *   the rest as for morvelCompress.
 *
 * Inputs below 65,536 bytes are estimated on the caller's thread alone:
 * below that, starting threads costs more than it saves (measured on a
 * 16-core x86-64 machine; the break-even lies near 32,768 bytes at 2 and at
 * 8 threads).
 *
 * Threads: POSIX threads, started inside the call and all joined before it
 * returns; nothing outlives the call and there is no pool or other global
 * state, so calls from different threads may run at once as with
 * morvelCompress. Every threaded step of a call (widening, the sort,
 * gathering) uses the same number of threads, morvelThreadsFor(threads,
 * srclen): one per processor or as asked, at most 64, at most one per
 * 16,384 bytes, and one below 65,536 bytes; the walk takes at most eight
 * of them (more would find little to do), and so does the gathering where
 * the walk runs on a team, and the sort of fewer than 131,073 bytes none
 * but the caller's when there are two (see tanvik_suffix_sort_threads). A
 * caller that plans its own threads (one estimate per block, say) can ask
 * it without estimating. A
 * thread that cannot be started is not an error and does not change the
 * result: the call goes on with the threads it has, down to the caller's
 * alone.
 *
 * Memory: that of morvelCompress (the instance and its two arrays of
 * srclen + 1 ints), plus a record of about 220 KiB for the sorter's team and
 * the stacks of the threads; nothing else grows with srclen. The walk's
 * team keeps its records (about 1.5 MiB) and a table of logarithms in the
 * symbol array behind the walk symbols, memory the estimate no longer
 * needs by then and has touched already. Peak resident
 * memory stays at about 8 bytes per input byte beyond the input at every
 * thread count. A team record that cannot be had is not an error either:
 * the sort then runs on the caller's thread.
 *
 * ===== A watched estimate: morvelCompressWatched =====
 *
 *   int morvelCompressWatched(int threads, int level, const void *src,
 *                             size_t srclen, void *dst, size_t *dstlen,
 *                             morvel_progress *progress);
 *   void morvelProgressRead(const morvel_progress *progress, size_t *done,
 *                           size_t *total);
 *   void morvelProgressStop(morvel_progress *progress);
 *
 * morvelCompressThreads that reports how far it has got and can be stopped
 * early, for a caller that shows progress or gives up on a long estimate.
 * The caller owns the morvel_progress record, zero-fills it before the
 * call and keeps it alive until the call returns; one record serves one
 * call. While the call runs, any other thread may poll it with
 * morvelProgressRead and ask the call to stop with morvelProgressStop
 * (both use atomic loads and stores, so no lock is needed and the estimate
 * is never slowed by a reader). There is no callback: the estimate only
 * updates counters.
 *
 *   done, total  units of work: total is set when the call starts (before
 *                any work is counted; 0 for an empty input), done never
 *                falls and ends equal to total on success; a read gives
 *                done <= total. done / total is the share of the estimate's
 *                time spent, as a guide: before the walk the steps are
 *                weighted by their usual share of one thread's time on
 *                prose (widening, the suffix sort, gathering) and done moves
 *                after each step, and within the sort every 262,144
 *                entries of each of its own steps (one thread's sort: by
 *                their shares of its time on prose; each pass counted as an
 *                eighth of what is left besides the suffixes it finds in
 *                their final places; a team's passes alike, every 262,144
 *                entries of the first thread's share); during the walk
 *                the share comes from the clock (the time spent, and the
 *                walk's rest at its rate so far), every 65,536 positions.
 *                When the steps before the walk took a smaller share than
 *                their weights said (random bytes sort quickly, and every
 *                walk position of them is coded), total grows then, so that
 *                done / total falls back to the share of the time.
 *   stop         checked before the sort, between its steps and passes
 *                (also every 262,144 entries of a pass, by each thread of
 *                a team),
 *                after it and every 65,536 walk positions. A call that sees it
 * frees what it allocated and returns COMPRESSOR_STOPPED with *dstlen 0; a call
 * that finished first returns its result as usual.
 *
 * Results: those of morvelCompressThreads, with the same value in *dstlen
 * bit for bit, and COMPRESSOR_STOPPED (5). With progress null it is
 * exactly morvelCompressThreads. The existing entries never return
 * COMPRESSOR_STOPPED.
 *
 * ===== Suffix sorter: tanvik_suffix_sort =====
 *
 * void tanvik_suffix_sort(int *symbols, int *order, int n, int limit,
 *                         int base);
 *
 * Sorts the n + 1 suffixes of the string symbols[0..n-1], the empty suffix
 * n included, in lexicographic order, where the end of the string is smaller
 * than every symbol (a suffix that is a proper prefix of another sorts
 * first). Returns the suffix array and its inverse in the caller's arrays.
 *
 * Arrays (both owned by the caller, each with at least n + 1 ints):
 *   symbols  on entry: entries 0..n-1 hold the symbols; entry n is ignored.
 *            on return: the inverse suffix array: entry i is the rank (0..n)
 *            of suffix i; entry n is 0. The input symbols are gone (the
 *            array is used as working space).
 *   order    on entry: ignored (used as working space).
 *            on return: the suffix array: entry j is the start position of
 *            the suffix of rank j; entry 0 is n.
 * On return the two are inverse permutations of 0..n:
 * symbols[order[j]] == j for every j in 0..n.
 *
 * Caller's contract (not checked; a call outside it has no defined
 * behaviour):
 *   - limit > base, and every symbol in entries 0..n-1 lies in [base, limit);
 *   - limit - base and base - 1 fit in an int;
 *   - n >= 0 and n + 1 fits in an int (n + 1 <= 2^31 - 1).
 * For bytes, pass them widened to int with limit 256 and base 0.
 *
 * The sorter allocates no memory, prints nothing, reports no errors and
 * calls nothing outside its module. Its stack use grows with log2(n).
 *
 * Threads: the working state lives on the caller's stack, so calls on
 * different arrays may run at the same time from different threads. Two
 * calls that share an array must not overlap. The call itself starts no
 * thread.
 *
 * ===== Suffix sorter on several threads: tanvik_suffix_sort_threads =====
 *
 * void tanvik_suffix_sort_threads(int *symbols, int *order, int n,
 *                                 int limit, int base, int threads);
 *
 * tanvik_suffix_sort with its steps spread over up to `threads` threads,
 * the caller's included: the same contract, and the same two arrays on
 * return, entry for entry. For alphabets of up to 256 symbols and strings
 * of more than 131,072 symbols the team runs the single-threaded sort's
 * scheme, every step shared out: it orders the turning suffixes (about a
 * third of all) and places the others from them by two scans, whose blocks
 * the threads read ahead together. Shorter strings of such alphabets take
 * the older scheme, a first sort of every suffix and the doubling passes,
 * on the team; wider alphabets take it too, with the first sort on one
 * thread.
 *
 *   threads  the most threads the call may use; 0 or less: one per
 *            processor this process may run on (its CPU affinity, not the
 *            machine's count), at most 64. 1 is exactly tanvik_suffix_sort.
 *
 * Strings of fewer than 65,536 symbols are sorted on the caller's thread
 * alone (tanvik_suffix_sort): below that a team costs more than it saves
 * (measured on a 16-core x86-64 machine on prose, source and random bytes;
 * the break-even lies near 32,768 symbols at 2 and at 8 threads). Longer
 * strings get at most one thread per 16,384 symbols. Where the older
 * scheme sorts bytes (65,536 to 131,072 symbols), a team of two is not
 * formed: one thread's sort, which orders a third of the suffixes, is the
 * faster there (a team of two that sorts every suffix took 1.15-1.25 times
 * as long on 16 MiB of prose, source and binaries), so those calls run
 * tanvik_suffix_sort.
 *
 * Threads: POSIX threads, started inside the call and all joined before it
 * returns; nothing outlives the call, there is no pool or global state, and
 * calls on different arrays may run at once from different threads. A
 * thread that cannot be started is not an error and does not change the
 * result: the sort goes on with the threads it has, down to the caller's
 * alone.
 *
 * Memory: besides the caller's two arrays, one record of fixed size (about
 * 220 KiB, whatever n is) for the team, from the heap, and the threads'
 * stacks; per thread a fixed amount of stack and nothing that grows with n.
 * The steps' buffers lie in the arrays' free room.
 * When the record cannot be allocated the sort runs on the caller's thread,
 * as tanvik_suffix_sort; the call still reports nothing and cannot fail.
 * Unlike tanvik_suffix_sort, this function calls the C library (heap, POSIX
 * threads, sched_getaffinity).
 */
#ifndef COMPKIT_MORVEL_H
#define COMPKIT_MORVEL_H

#include <stddef.h>

#include "compressor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ----- size estimator ----- */

/* The longest input morvelCompress accepts: its n + 1 suffixes are counted
 * in an int. */
#define MORVEL_MAX_INPUT ((size_t)2147483646)

int morvelCompress(int level, const void *src, size_t srclen, void *dst,
                   size_t *dstlen);

/* morvelCompress on up to `threads` threads (0 or less: one per processor
 * the process may run on); same results and stored values. See above. */
int morvelCompressThreads(int threads, int level, const void *src,
                          size_t srclen, void *dst, size_t *dstlen);

/* The threads that morvelCompressThreads(threads, ...) and
 * tanvik_suffix_sort_threads(..., threads) put on srclen bytes (symbols):
 * 1 .. 64, fewer only when a thread cannot be started. See above. */
int morvelThreadsFor(int threads, size_t srclen);

/* Counters of a running morvelCompressWatched; zero-filled by the caller.
 * Read and written with atomic operations only (morvelProgressRead,
 * morvelProgressStop). */
typedef struct morvel_progress {
  size_t done;  /* units of work done */
  size_t total; /* units of the whole estimate; 0 until it starts */
  int stop;     /* nonzero: stop at the next check */
} morvel_progress;

/* morvelCompressThreads, watched through *progress (null: not watched); may
 * also return COMPRESSOR_STOPPED. See above. */
int morvelCompressWatched(int threads, int level, const void *src,
                          size_t srclen, void *dst, size_t *dstlen,
                          morvel_progress *progress);

/* A consistent reading of the counters: done <= total. */
void morvelProgressRead(const morvel_progress *progress, size_t *done,
                        size_t *total);

/* Asks the watched call to stop; safe from any thread, and more than once. */
void morvelProgressStop(morvel_progress *progress);

/* ----- suffix sorter ----- */

void tanvik_suffix_sort(int *symbols, int *order, int n, int limit, int base);

/* tanvik_suffix_sort on up to `threads` threads (0 or less: one per
 * processor the process may run on); the same arrays on return. See
 * above. */
void tanvik_suffix_sort_threads(int *symbols, int *order, int n, int limit,
                                int base, int threads);

#ifdef __cplusplus
}
#endif

#endif /* COMPKIT_MORVEL_H */
