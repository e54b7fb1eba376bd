// Fuzz target for the ravlin item list: an input is a script of appends,
// failed appends and walks, ended by ravlin_free with one of the release
// callbacks. The list is checked against a plain model of its items after
// every step; the callback must see every item once, in the order of
// appending; nothing may leak (the sanitizers check that).
//
// Byte 0 picks the release: 0 a recording callback whose result for each item
// the script chooses, 1 ravlin_free_simple_item, 2 ravlin_free_keep_item,
// 3 no callback; 4 makes ravlin_new fail. Every later byte is one step:
//   low 3 bits 0-3  append a fresh item
//              4    append null
//              5    append an item appended before (the fresh one in mode 1,
//                   whose items must stand in the list once)
//              6    append with a failing node allocation
//              7    walk the list
//   high 3 bits     the recording callback's result for this step's item:
//                   0 for 0-4, else 1, 5, -1 for 5, 6, 7
#include "ravlin.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

// The binary is linked with --wrap=malloc, so the list's allocations come
// here first and can be made to fail.
extern "C" void *__real_malloc(std::size_t size);

namespace {

thread_local bool failNextAllocation = false;

// Model of the list and the recording callback's context.
struct Script {
  std::vector<void *> items;
  std::vector<int> returns;
  std::size_t calls = 0;
};

int recordItem(void *item, void *context) {
  auto *script = static_cast<Script *>(context);
  if (script->calls >= script->items.size() ||
      script->items[script->calls] != item) {
    std::abort(); // an item out of order, twice, or unknown
  }
  return script->returns[script->calls++];
}

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void checkWalk(const ravlin_list *list, const Script &script) {
  std::size_t count = 0;
  const ravlin_node *previous = nullptr;
  for (const ravlin_node *node = list->first; node != nullptr;
       node = node->link) {
    check(count < script.items.size() && node->item == script.items[count]);
    previous = node;
    ++count;
  }
  check(count == script.items.size());
  check(list->last == previous);
}

int callbackResult(std::uint8_t step) {
  static constexpr int kResults[8] = {0, 0, 0, 0, 0, 1, 5, -1};
  return kResults[step >> 5];
}

} // namespace

extern "C" void *__wrap_malloc(std::size_t size) {
  if (failNextAllocation) {
    failNextAllocation = false;
    return nullptr;
  }
  return __real_malloc(size);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const int mode = size > 0 ? data[0] % 5 : 0;
  if (mode == 4) {
    failNextAllocation = true;
    check(ravlin_new() == nullptr);
    return 0;
  }
  ravlin_list *list = ravlin_new();
  check(list != nullptr && list->first == nullptr && list->last == nullptr);

  Script script;
  std::vector<void *> owned; // stored fresh items: ours unless mode 1
  for (std::size_t i = 1; i < size; ++i) {
    const std::uint8_t step = data[i];
    const int op = step & 7;
    if (op == 7) {
      checkWalk(list, script);
      continue;
    }
    void *item = nullptr;
    bool fresh = false;
    if (op == 5 && mode != 1 && !script.items.empty()) {
      item = script.items[step % script.items.size()];
    } else if (op != 4) {
      item = std::malloc(1 + (step & 31));
      check(item != nullptr);
      fresh = true;
    }
    if (op == 6) {
      const ravlin_list before = *list;
      failNextAllocation = true;
      check(ravlin_add(list, item) == 1);
      check(list->first == before.first && list->last == before.last);
      check(list->last == nullptr || list->last->link == nullptr);
      if (fresh) {
        std::free(item); // not stored, so still wholly ours
      }
      continue;
    }
    check(ravlin_add(list, item) == 0);
    if (fresh) {
      owned.push_back(item);
    }
    check(list->first != nullptr && list->last->item == item &&
          list->last->link == nullptr);
    script.items.push_back(item);
    script.returns.push_back(callbackResult(step));
  }
  checkWalk(list, script);

  int expected = 0;
  int result = 0;
  switch (mode) {
  case 0:
    for (int r : script.returns) {
      expected |= r != 0 ? 1 : 0;
    }
    result = ravlin_free(list, recordItem, &script);
    check(script.calls == script.items.size());
    break;
  case 1:
    result = ravlin_free(list, ravlin_free_simple_item, nullptr);
    owned.clear();
    break;
  case 2:
    result = ravlin_free(list, ravlin_free_keep_item, &script);
    break;
  default:
    expected = script.items.empty() ? 0 : 1;
    result = ravlin_free(list, nullptr, nullptr);
    break;
  }
  check(result == expected);
  for (void *item : owned) {
    std::free(item);
  }
  return 0;
}
