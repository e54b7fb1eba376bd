/* A C program that calls every function of libravlin once. */
#include <stdlib.h>

#include "check.h"
#include <compkit/ravlin.h>

/* State passed through ravlin_free to the callback. count is both the number of items visited and
   the value expected next; order_ok starts at 1 and is only ever cleared. */
struct seen {
  int count;
  int order_ok;
};

/* A visit order of 0, 2, 1 clears order_ok at the second call, where 2 meets a count of 1. */
static int expect_in_order(void *item, void *context) {
  struct seen *seen = context;
  if (*(int *)item != seen->count) {
    seen->order_ok = 0;
  }
  seen->count++;
  return 0;
}

int main(void) {
  int values[3] = {0, 1, 2};
  struct seen seen = {0, 1};
  ravlin_list *list = ravlin_new();
  CHECK(list != NULL);
  for (int i = 0; i < 3; i++) {
    CHECK(ravlin_add(list, &values[i]) == 0);
  }
  int walked = 0;
  for (ravlin_node *node = list->first; node != NULL; node = node->link) {
    CHECK(node->item == &values[walked]);
    walked++;
  }
  CHECK(walked == 3 && list->last->item == &values[2]);
  CHECK(ravlin_free(list, expect_in_order, &seen) == 0);
  CHECK(seen.count == 3 && seen.order_ok);

  list = ravlin_new();
  CHECK(list != NULL);
  CHECK(ravlin_add(list, malloc(8)) == 0);
  CHECK(ravlin_free(list, ravlin_free_simple_item, NULL) == 0);

  list = ravlin_new();
  CHECK(list != NULL);
  CHECK(ravlin_add(list, &values[0]) == 0);
  /* The item is an element of a local array, so it must not reach free(). */
  CHECK(ravlin_free(list, ravlin_free_keep_item, NULL) == 0);
  CHECK(ravlin_free(NULL, ravlin_free_keep_item, NULL) == 1);
  printf("ravlin: ok\n");
  return 0;
}
