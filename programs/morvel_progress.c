/* The morvel command's progress line: on a terminal on standard error,
 * drawn by a thread of its own; every other write to that terminal erases
 * it first and draws it again after. */
#define _GNU_SOURCE

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "morvel_program.h"

/* The progress thread looks at the counters four times a second. */
#define PROGRESS_TICK_NS 250000000L
#define NS_PER_SECOND 1000000000L

/* The length of the line on the terminal, for a signal that ends the
 * program: its handler erases the line first. */
static volatile sig_atomic_t lineOnTerminal;

static void announceLine(size_t length) {
  lineOnTerminal = (sig_atomic_t)(length < 1024 ? length : 1023);
}

static void setShown(program *p, size_t length) {
  p->shownLength = length;
  announceLine(length);
}

/* The ending signals, and their actions before startProgress set its
 * own. */
static const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
#define ENDING_SIGNALS (sizeof endingSignals / sizeof endingSignals[0])
static struct sigaction actionsBefore[ENDING_SIGNALS];

/* Ctrl-C and the like: the line is erased, so that the shell's next output
 * starts a line of its own, then the signal ends the program as it would
 * have. The other threads run on until then: standard error is first
 * pointed at /dev/null, so that none of them draws the line again after the
 * erasing, which goes to the terminal by a descriptor of its own in one
 * write. */
static void eraseAndEnd(int signal) {
  int terminal = dup(STDERR_FILENO);
  const int nowhere = open("/dev/null", O_WRONLY);
  if (terminal >= 0 && nowhere >= 0) {
    dup2(nowhere, STDERR_FILENO);
  } else {
    terminal = STDERR_FILENO;
  }
  /* Read after the redirection: a line drawn before it was announced
   * before it was written (drawProgress). */
  const long length = lineOnTerminal;
  if (length > 0) {
    char erase[1026];
    erase[0] = '\r';
    memset(erase + 1, ' ', (size_t)length);
    erase[length + 1] = '\r';
    /* Nothing could report a failure here. */
    const ssize_t written = write(terminal, erase, (size_t)length + 2);
    (void)written;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, NULL);
  raise(signal);
}

void terminalClear(program *p) {
  terminalBegin(p);
  setShown(p, 0);
  terminalEnd(p);
}

/* Takes the terminal and erases the progress line from it. */
void terminalBegin(program *p) {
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
void terminalEnd(program *p) {
  if (p->shownLength > 0) {
    fprintf(stderr, "%s", p->shownLine);
  }
  fflush(stderr);
  pthread_mutex_unlock(&p->terminal);
}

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
 * share of their work, each at the most it has shown: an estimate's total
 * may grow, and the line does not go back. Called with the lock held. */
static double bytesInFlight(scheduler *s) {
  double bytes = 0;
  for (block_job *job = s->jobs; job != NULL; job = job->next) {
    if (job->done) {
      continue;
    }
    size_t done;
    size_t total;
    morvelProgressRead(&job->progress, &done, &total);
    if (total > 0) {
      const double now = (double)job->length * (double)done / (double)total;
      job->shown = now > job->shown ? now : job->shown;
    }
    bytes += job->shown;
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
    /* A signal that ends the program while or just after the line is
     * written erases all of it and what it covers. */
    announceLine(length - 1 > p->shownLength ? length - 1 : p->shownLength);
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
    setShown(p, length - 1);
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
  terminalClear(p);
  return NULL;
}

void startProgress(program *p) {
  if (p->options.quiet || !isatty(STDERR_FILENO)) {
    return;
  }
  /* The user types into standard input on a terminal (names or data): no
   * line is drawn over it, during the reading or after. */
  if (p->list != NULL && p->list->isStdin && isatty(STDIN_FILENO)) {
    return;
  }
  for (size_t i = 0; i < p->entered; ++i) {
    if (strcmp(fileAt(p, i)->name, "-") == 0 && isatty(STDIN_FILENO)) {
      return;
    }
  }
  /* The handlers come first: the thread may draw the line before this
   * thread runs again. */
  for (size_t i = 0; i < ENDING_SIGNALS; ++i) {
    sigaction(endingSignals[i], NULL, &actionsBefore[i]);
    /* A signal ignored by the parent (nohup, a background job) stays
     * ignored. */
    if (actionsBefore[i].sa_handler == SIG_DFL) {
      struct sigaction action;
      memset(&action, 0, sizeof action);
      action.sa_handler = eraseAndEnd;
      sigaction(endingSignals[i], &action, NULL);
    }
  }
  p->progressRunning =
      pthread_create(&p->progressThread, NULL, runProgress, p) == 0;
  if (!p->progressRunning) {
    for (size_t i = 0; i < ENDING_SIGNALS; ++i) {
      sigaction(endingSignals[i], &actionsBefore[i], NULL);
    }
  }
}

void stopProgress(program *p) {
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
