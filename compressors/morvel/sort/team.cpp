// team.cpp - teams of POSIX threads for the module's threaded steps:
// starting and joining them inside one call, the barrier they meet at, and
// the one rule for how many threads a step of a given length gets.
#include "sort_internal.h"

#include <pthread.h>
#include <sched.h>

#include <cstdint>

namespace morvel_sort {

#ifdef MORVEL_SORT_PROBE
int probeThreadCrossover = -1;
#endif

namespace {

// Rounds a thread waits at a barrier before it sleeps: the first
// kBarrierPauses spinning, when the team has a processor for each thread,
// the rest yielding the processor. A team with more threads than
// processors yields only, and only kCrowdedSpins rounds: the thread the
// others wait for is then likely one that no processor runs, and every
// waiter that yields instead of sleeping delays it further.
constexpr int kBarrierSpins = 6000;
constexpr int kBarrierPauses = 2000;
constexpr int kCrowdedSpins = 64;

void *member_main(void *argument) {
  const CrewMember &member = *static_cast<CrewMember *>(argument);
  Crew &crew = *member.crew;
  // The team's size is known only once every thread has been started.
  pthread_mutex_lock(&crew.barrier.mutex);
  while (__atomic_load_n(&crew.ready, __ATOMIC_ACQUIRE) == 0) {
    pthread_cond_wait(&crew.barrier.wake, &crew.barrier.mutex);
  }
  pthread_mutex_unlock(&crew.barrier.mutex);
  crew.work(crew.context, member.index, crew.size);
  return nullptr;
}

} // namespace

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
    pthread_mutex_lock(&b.mutex);
    __atomic_store_n(&b.generation, generation + 1U, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&b.wake);
    pthread_mutex_unlock(&b.mutex);
    return;
  }
  // Spinning, then yielding the processor: a thread the others wait for
  // may be one that the system has not scheduled.
  for (int spin = 0; spin < b.spins; ++spin) {
    if (__atomic_load_n(&b.generation, __ATOMIC_ACQUIRE) != generation) {
      return;
    }
    if (spin < b.pauses) {
      __builtin_ia32_pause();
    } else {
      sched_yield();
    }
  }
  pthread_mutex_lock(&b.mutex);
  while (__atomic_load_n(&b.generation, __ATOMIC_ACQUIRE) == generation) {
    pthread_cond_wait(&b.wake, &b.mutex);
  }
  pthread_mutex_unlock(&b.mutex);
}

int run_crew(Crew &crew, int threads, void (*work)(void *, int, int),
             void *context) {
  threads = threads < 1 ? 1 : (threads < kMaxTeam ? threads : kMaxTeam);
  crew.work = work;
  crew.context = context;
  crew.ready = 0;
  crew.barrier.arrived = 0;
  crew.barrier.generation = 0;
  pthread_mutex_init(&crew.barrier.mutex, nullptr);
  pthread_cond_init(&crew.barrier.wake, nullptr);
  int started = 1;
  for (int t = 1; t < threads; ++t) {
    crew.members[t] = CrewMember{&crew, t};
    if (pthread_create(&crew.threads[t], nullptr, member_main,
                       &crew.members[t]) != 0) {
      break;
    }
    ++started;
  }
  pthread_mutex_lock(&crew.barrier.mutex);
  crew.size = started;
  crew.barrier.count = static_cast<unsigned>(started);
  const bool crowded = started > processor_count();
  crew.barrier.pauses = crowded ? 0 : kBarrierPauses;
  crew.barrier.spins = crowded ? kCrowdedSpins : kBarrierSpins;
  __atomic_store_n(&crew.ready, 1, __ATOMIC_RELEASE);
  pthread_cond_broadcast(&crew.barrier.wake);
  pthread_mutex_unlock(&crew.barrier.mutex);
  work(context, 0, started);
  for (int t = 1; t < started; ++t) {
    pthread_join(crew.threads[t], nullptr);
  }
  pthread_cond_destroy(&crew.barrier.wake);
  pthread_mutex_destroy(&crew.barrier.mutex);
  return started;
}

} // namespace morvel_sort

#ifdef MORVEL_SORT_PROBE
extern "C" void morvel_sort_probe_set_thread_crossover(int n) {
  morvel_sort::probeThreadCrossover = n;
}
#endif
