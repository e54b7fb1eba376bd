// team.cpp - teams of POSIX threads for the module's threaded steps:
// starting and joining them inside one call, the barrier they meet at, and
// the one rule for how many threads a step of a given length gets.
#include "sort_internal.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

namespace morvel_sort {

#ifdef MORVEL_SORT_PROBE
int probeThreadCrossover = -1;
#endif

namespace {

// A thread waits at a barrier by spinning for a budget of time, then
// sleeps on the generation word. The budget is time, not rounds, so that
// it means the same on every processor. It adapts to how the team's last
// waits went: halved after a wait that ran to sleep, doubled after one that
// ended while spinning, between kLeastSpinNanos and kMostSpinNanos. On a
// busy machine waits last as long as the time slices of other programs,
// and a spinning waiter keeps a processor from the thread it waits for, so
// the budget falls to the least; on a quiet one it stays where waits end
// before the cost of a sleep and a wake (at a fourth of the most, a quiet
// machine's 1 MiB teams were a fifth slower). A waiter that finds it has lost
// its processor while spinning (two looks at the clock kPreemptedNanos
// apart) sleeps at once. A team with more threads than processors sleeps
// without spinning.
constexpr int64_t kMostSpinNanos = 200000;
constexpr int64_t kLeastSpinNanos = 2000;
constexpr int64_t kPreemptedNanos = 20000;
// Pauses between two looks at the clock, a fraction of a microsecond.
constexpr int kPausesPerLook = 16;

// Sleeps while *word holds value; may return early, so callers look again.
void futex_wait(unsigned *word, unsigned value) {
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futex_wake_all(unsigned *word) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Spins until *word differs from value or the budget is spent; returns
// whether it differs.
bool spin_while_equal(const unsigned *word, unsigned value, int64_t budget) {
  if (budget <= 0) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE) != value;
  }
  const int64_t start = now_nanos();
  int64_t last = start;
  for (;;) {
    for (int i = 0; i < kPausesPerLook; ++i) {
      if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != value) {
        return true;
      }
      __builtin_ia32_pause();
    }
    const int64_t now = now_nanos();
    if (now - start >= budget || now - last >= kPreemptedNanos) {
      return false;
    }
    last = now;
  }
}

void *member_main(void *argument) {
  const CrewMember &member = *static_cast<CrewMember *>(argument);
  Crew &crew = *member.crew;
  // The team's size is known only once every thread has been started.
  while (__atomic_load_n(&crew.ready, __ATOMIC_ACQUIRE) == 0) {
    futex_wait(&crew.ready, 0);
  }
  crew.work(crew.context, member.index, crew.size);
  return nullptr;
}

} // namespace

int64_t now_nanos() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

int thread_crossover() {
#ifdef MORVEL_SORT_PROBE
  if (probeThreadCrossover >= 0) {
    return probeThreadCrossover;
  }
#endif
  return kThreadCrossover;
}

int team_size(int threads, int64_t length) {
  if (threads <= 0) {
    threads = processor_count();
  }
  threads = threads < kMaxTeam ? threads : kMaxTeam;
  const int crossover = thread_crossover();
  if (length < crossover) {
    return 1;
  }
  // Each thread gets at least a quarter of the crossover's suffixes: more
  // threads only wait for each other at the barriers.
  const int64_t most = (length + 1) / (crossover / 4 + 1);
  threads = most < threads ? static_cast<int>(most) : threads;
  return threads > 1 ? threads : 1;
}

void barrier_wait(Barrier &b) {
  const unsigned generation = __atomic_load_n(&b.generation, __ATOMIC_ACQUIRE);
  if (__atomic_add_fetch(&b.arrived, 1U, __ATOMIC_ACQ_REL) == b.count) {
    __atomic_store_n(&b.arrived, 0U, __ATOMIC_RELAXED);
    // Sequentially consistent with the sleepers' count: a waiter that
    // counts itself before this load is woken, one that counts itself
    // after it sees the new generation and does not sleep.
    __atomic_store_n(&b.generation, generation + 1U, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&b.sleepers, __ATOMIC_SEQ_CST) != 0) {
      futex_wake_all(&b.generation);
    }
    return;
  }
  // A budget shared by the waiters: a lost update only delays the change.
  const int64_t budget = __atomic_load_n(&b.spinNanos, __ATOMIC_RELAXED);
  if (spin_while_equal(&b.generation, generation, budget)) {
    if (budget > 0 && budget < kMostSpinNanos) {
      const int64_t longer = budget * 2;
      __atomic_store_n(&b.spinNanos,
                       longer < kMostSpinNanos ? longer : kMostSpinNanos,
                       __ATOMIC_RELAXED);
    }
    return;
  }
  if (budget > kLeastSpinNanos) {
    const int64_t shorter = budget / 2;
    __atomic_store_n(&b.spinNanos,
                     shorter > kLeastSpinNanos ? shorter : kLeastSpinNanos,
                     __ATOMIC_RELAXED);
  }
  __atomic_add_fetch(&b.sleepers, 1U, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&b.generation, __ATOMIC_SEQ_CST) == generation) {
    futex_wait(&b.generation, generation);
  }
  __atomic_sub_fetch(&b.sleepers, 1U, __ATOMIC_RELAXED);
}

int run_crew(Crew &crew, int threads, void (*work)(void *, int, int),
             void *context) {
  threads = threads < 1 ? 1 : (threads < kMaxTeam ? threads : kMaxTeam);
  crew.work = work;
  crew.context = context;
  crew.ready = 0;
  crew.barrier.arrived = 0;
  crew.barrier.generation = 0;
  crew.barrier.sleepers = 0;
  int started = 1;
  for (int t = 1; t < threads; ++t) {
    crew.members[t] = CrewMember{&crew, t};
    if (pthread_create(&crew.threads[t], nullptr, member_main,
                       &crew.members[t]) != 0) {
      break;
    }
    ++started;
  }
  crew.size = started;
  crew.barrier.count = static_cast<unsigned>(started);
  crew.barrier.spinNanos = started > processor_count() ? 0 : kMostSpinNanos;
  __atomic_store_n(&crew.ready, 1U, __ATOMIC_RELEASE);
  futex_wake_all(&crew.ready);
  work(context, 0, started);
  for (int t = 1; t < started; ++t) {
    pthread_join(crew.threads[t], nullptr);
  }
  return started;
}

} // namespace morvel_sort

#ifdef MORVEL_SORT_PROBE
extern "C" void morvel_sort_probe_set_thread_crossover(int n) {
  morvel_sort::probeThreadCrossover = n;
}
#endif
