// watch.cpp - the progress and the stop of a watched estimate
// (morvelCompressWatched), and the entries that read and stop it from
// another thread.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "estimator_internal.h"
#include "morvel.h"

namespace morvel_estimator {

namespace {

double secondsSince(const timespec &from) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - from.tv_sec) +
         static_cast<double>(now.tv_nsec - from.tv_nsec) / 1e9;
}

} // namespace

void reportWalk(Watch *watch, int64_t at, int64_t n) {
  if (watch == nullptr || at <= 0) {
    return;
  }
  const double spent = secondsSince(watch->start);
  const double walked = secondsSince(watch->walkStart);
  const double rest =
      walked * static_cast<double>(n + 1 - at) / static_cast<double>(at);
  const double share = spent / (spent + rest);
  if (!(share > 0.0) || !(share < 1.0)) {
    return;
  }
  size_t *const done = &watch->progress->done;
  const size_t counted = __atomic_load_n(done, __ATOMIC_RELAXED);
  const double target = share * static_cast<double>(watch->total);
  if (target >= static_cast<double>(counted) + 1.0) {
    // Short of the total: the end stores it.
    const auto next = static_cast<size_t>(target);
    __atomic_store_n(done, next < watch->total ? next : watch->total - 1,
                     __ATOMIC_RELAXED);
  } else if (target < static_cast<double>(counted)) {
    const double grown = static_cast<double>(counted) / share;
    if (grown < static_cast<double>(SIZE_MAX / 2)) {
      watch->total = static_cast<size_t>(grown) + 1;
      __atomic_store_n(&watch->progress->total, watch->total, __ATOMIC_RELEASE);
    }
  }
}

void addWork(Watch *watch, size_t units) {
  if (watch != nullptr) {
    __atomic_fetch_add(&watch->progress->done, units, __ATOMIC_RELAXED);
  }
}

bool stopAsked(Watch *watch) {
  if (watch == nullptr) {
    return false;
  }
  watch->stopped = watch->stopped || __atomic_load_n(&watch->progress->stop,
                                                     __ATOMIC_RELAXED) != 0;
  return watch->stopped;
}

} // namespace morvel_estimator

extern "C" void morvelProgressRead(const morvel_progress *progress,
                                   size_t *done, size_t *total) {
  // The two are read one after the other: a done ahead of the total read
  // before it is cut to the total.
  const size_t all = __atomic_load_n(&progress->total, __ATOMIC_ACQUIRE);
  const size_t part = __atomic_load_n(&progress->done, __ATOMIC_ACQUIRE);
  *total = all;
  *done = part < all ? part : all;
}

extern "C" void morvelProgressStop(morvel_progress *progress) {
  __atomic_store_n(&progress->stop, 1, __ATOMIC_RELAXED);
}
