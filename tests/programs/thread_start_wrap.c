/* pthread_create for a build of the morvel command that cannot always start
 * threads, as under a process limit (which does not hold for root): with
 * MORVEL_FAIL_THREAD_STARTS=K in the environment, every K-th call fails
 * with EAGAIN (1: every call). Linked with -Wl,--wrap=pthread_create. */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                          void *(*start)(void *), void *argument);
int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                          void *(*start)(void *), void *argument);

int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                          void *(*start)(void *), void *argument) {
  static long calls;
  const char *setting = getenv("MORVEL_FAIL_THREAD_STARTS");
  const long period = setting != NULL ? strtol(setting, NULL, 10) : 0;
  const long call = __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED);
  if (period > 0 && call % period == 0) {
    return EAGAIN;
  }
  return __real_pthread_create(thread, attributes, start, argument);
}
