/*
 * Allocates 100 bytes and frees them, passing each call's source position.
 */
#include <compkit/dortle.h>

int main(void) {
  void *p = ac_malloc(100, __FILE__, __LINE__);
  ac_free(p, __FILE__, __LINE__);
  return 0;
}
