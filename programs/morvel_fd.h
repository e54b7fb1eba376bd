/*
 * morvel_fd.h - a file descriptor as the source of morvelReadBlock
 * (morvel_cli.h), for the morvel command and the Python package.
 *
 *   long morvelReadAtFd(void *fd, void *buffer, size_t length,
 *                       uint64_t offset);
 *   int morvelSizeOfFd(void *fd, uint64_t *size);
 *
 * fd points to an int, the open descriptor. morvelReadAtFd is one pread:
 * the bytes read, 0 at the end of the file, or -1 with errno set.
 * morvelSizeOfFd stores the file's size now (0 for a negative one) and
 * returns 0, or returns -1 with errno set. Either may be called from any
 * thread; neither moves the descriptor's offset.
 */
#ifndef COMPKIT_PROGRAMS_MORVEL_FD_H
#define COMPKIT_PROGRAMS_MORVEL_FD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

long morvelReadAtFd(void *fd, void *buffer, size_t length, uint64_t offset);
int morvelSizeOfFd(void *fd, uint64_t *size);

#ifdef __cplusplus
}
#endif

#endif /* COMPKIT_PROGRAMS_MORVEL_FD_H */
