#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <compkit/ravlin.h>

/* A list that owns copies of some words. */
int main(void) {
  const char *words[] = {"alpha", "beta", "gamma"};
  ravlin_list *list = ravlin_new();
  if (list == NULL) {
    return 1;
  }
  for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i) {
    size_t size = strlen(words[i]) + 1;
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
  for (ravlin_node *n = list->first; n != NULL; n = n->link) {
    puts(n->item);
  }
  /* Frees every copy, every node and the list record. */
  return ravlin_free(list, ravlin_free_simple_item, NULL);
}
