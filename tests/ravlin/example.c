/* A C program using a list that owns its items, as the README shows. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ravlin.h"

int main(void) {
  const char *words[] = {"alpha", "beta", "gamma"};
  ravlin_list *list = ravlin_new();
  if (list == NULL) {
    return 1;
  }
  for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i) {
    const size_t size = strlen(words[i]) + 1;
    char *copy = malloc(size);
    if (copy == NULL) {
      break;
    }
    memcpy(copy, words[i], size);
    if (ravlin_add(list, copy) != 0) {
      free(copy); /* not stored: still ours */
      break;
    }
  }
  for (ravlin_node *node = list->first; node != NULL; node = node->link) {
    printf("%s\n", (const char *)node->item);
  }
  /* Frees every copy, every node and the list record. */
  return ravlin_free(list, ravlin_free_simple_item, NULL);
}
