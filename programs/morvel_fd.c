/*
 * Implements the two callbacks of morvel_source for a descriptor; pread takes the offset with each
 * call, so concurrent reads don't disturb one another.
 */
#define _GNU_SOURCE

#include "morvel_fd.h"

#include <sys/stat.h>
#include <unistd.h>

long morvelReadAtFd(void *fd, void *buffer, size_t length, uint64_t offset) {
  return (long)pread(*(const int *)fd, buffer, length, (off_t)offset);
}

int morvelSizeOfFd(void *fd, uint64_t *size) {
  struct stat status;
  if (fstat(*(const int *)fd, &status) != 0) {
    return -1;
  }
  *size = status.st_size > 0 ? (uint64_t)status.st_size : 0;
  return 0;
}
