// Append-only item list; the contract is in ravlin.h.
#include "ravlin.h"

#include <cstdlib>

extern "C" {

ravlin_list *ravlin_new(void) {
  auto *list = static_cast<ravlin_list *>(std::malloc(sizeof(ravlin_list)));
  if (list == nullptr) {
    return nullptr;
  }
  list->first = nullptr;
  list->last = nullptr;
  return list;
}

int ravlin_add(ravlin_list *list, void *item) {
  if (list == nullptr) {
    return 1;
  }
  auto *node = static_cast<ravlin_node *>(std::malloc(sizeof(ravlin_node)));
  if (node == nullptr) {
    return 1;
  }
  node->item = item;
  node->link = nullptr;
  // Two independent tests rather than one empty/non-empty decision: a record
  // whose ends disagree is used as it stands, as the header describes.
  if (list->first == nullptr) {
    list->first = node;
  }
  if (list->last != nullptr) {
    list->last->link = node;
  }
  list->last = node;
  return 0;
}

int ravlin_free(ravlin_list *list, ravlin_item_callback callback,
                void *context) {
  if (list == nullptr) {
    return 1;
  }
  int result = 0;
  ravlin_node *node = list->first;
  while (node != nullptr) {
    ravlin_node *next = node->link;
    // Without a callback the items cannot be released: report it, but still
    // release the list's own memory.
    if (callback == nullptr || callback(node->item, context) != 0) {
      result = 1;
    }
    std::free(node);
    node = next;
  }
  std::free(list);
  return result;
}

int ravlin_free_simple_item(void *item, void * /*context*/) {
  std::free(item);
  return 0;
}

int ravlin_free_keep_item(void * /*item*/, void * /*context*/) {
  return 0;
}

} // extern "C"
