/*
 * Checks a linked list that does not own its items, together with every heap block it takes. The
 * linker sends malloc and free to the two wrappers here, which keep their records in the global
 * probe; the tests read it to count nodes and leftovers, and set it to make one allocation fail.
 * Lists are built with ravlin_add, compared through walk and released through a callback, after
 * which the live count must match what the test still holds. The probe has to be reset before each
 * scenario, or counts carry over.
 */
#include "ravlin.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <vector>

// The binary is linked with --wrap=malloc and --wrap=free: every malloc and
// free of this file and of the ravlin archive comes here first.
extern "C" void *__real_malloc(std::size_t size);
// The linker binds the __real_ names to the original functions. The wrappers must call these,
// since a plain free in them would lead back to the wrapper.
extern "C" void __real_free(void *pointer);

namespace {

// Counts the blocks obtained through malloc and not yet freed, and fails the
// next allocation on request.
struct HeapProbe {
  // Works once: the refused call clears it, so the next allocation succeeds again.
  bool failNextAllocation = false;
  // Calls passed on to the real malloc since the last reset; freeing does not lower it, and a
  // refused call is not counted.
  int allocations = 0;
  // A fixed array, so that keeping the record allocates nothing itself. Null marks an empty slot,
  // and blocks beyond 256 at once go unrecorded.
  std::array<void *, 256> live{};

  int liveBlocks() const {
    int count = 0;
    for (void *block : live) {
      count += block != nullptr ? 1 : 0;
    }
    return count;
  }
};

// Needs no code to run at start-up, so it is ready before the vectors in kFreeCases are built.
HeapProbe probe;

} // namespace

extern "C" void *__wrap_malloc(std::size_t size) {
  if (probe.failNextAllocation) {
    probe.failNextAllocation = false;
    return nullptr;
  }
  void *block = __real_malloc(size);
  ++probe.allocations;
  for (void *&slot : probe.live) {
    if (slot == nullptr) {
      slot = block;
      break;
    }
  }
  return block;
}

extern "C" void __wrap_free(void *pointer) {
  // A block that is not in the table, such as one obtained before a reset, is simply passed on.
  for (void *&slot : probe.live) {
    if (slot != nullptr && slot == pointer) {
      slot = nullptr;
      break;
    }
  }
  __real_free(pointer);
}

namespace {

// Context of the recording callback: the items in the order they arrived and
// the value to return for each call.
struct Recorder {
  std::vector<void *> seen;
  std::vector<int> returns;
};

int record(void *item, void *context) {
  auto *recorder = static_cast<Recorder *>(context);
  // Taken before the push, so that the first call reads returns[0]. Calls beyond the list return
  // 0, that is, success.
  const std::size_t call = recorder->seen.size();
  recorder->seen.push_back(item);
  return call < recorder->returns.size() ? recorder->returns[call] : 0;
}

// Follows the links from first and never looks at last, so it shows what a release would reach.
std::vector<void *> walk(const ravlin_list *list) {
  std::vector<void *> items;
  for (const ravlin_node *node = list->first; node != nullptr;
       node = node->link) {
    items.push_back(node->item);
  }
  return items;
}

class RavlinTest : public testing::Test {
protected:
  void SetUp() override { probe = HeapProbe{}; }
};

enum class Release { Record, KeepItem, SimpleItem, NoCallback };

constexpr int kNullItem = -1;

struct FreeCase {
  const char *name;
  std::vector<int> items;   // indices into a pool of blocks, or kNullItem
  std::vector<int> returns; // of the recording callback, call by call
  Release release;
  int expected;
};

// Any non-zero return, 5 or -1 alike, makes the result 1, yet the remaining items are still
// visited. Without a callback, the result is 1 only if there were items to release.
const FreeCase kFreeCases[] = {
    {"empty list", {}, {}, Release::Record, 0},
    {"one item", {0}, {0}, Release::Record, 0},
    {"order of appending", {0, 1, 2}, {0, 0, 0}, Release::Record, 0},
    {"failing middle call", {0, 1, 2}, {0, 5, 0}, Release::Record, 1},
    {"minus one gives one", {0, 1, 2}, {-1, 0, 0}, Release::Record, 1},
    {"failing last call", {0, 1, 2}, {0, 0, 7}, Release::Record, 1},
    {"null item", {kNullItem, 0}, {0, 0}, Release::Record, 0},
    {"same item twice", {0, 1, 0}, {0, 0, 0}, Release::Record, 0},
    {"keep items", {0, kNullItem, 1}, {}, Release::KeepItem, 0},
    {"free items", {0, kNullItem, 1}, {}, Release::SimpleItem, 0},
    {"no callback with items", {0, 1}, {}, Release::NoCallback, 1},
    {"no callback on empty list", {}, {}, Release::NoCallback, 0},
};

TEST_F(RavlinTest, AppendWalkAndFree) {
  for (const FreeCase &c : kFreeCases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not once per row, so each row resets the probe itself.
    probe = HeapProbe{};

    std::vector<void *> pool;
    std::vector<void *> items;
    for (int index : c.items) {
      // The cast keeps the comparison signed. Against an unsigned size, kNullItem would turn into
      // a huge number and the loop would not stop; as -1 it adds no block.
      while (index >= static_cast<int>(pool.size())) {
        pool.push_back(std::malloc(16));
      }
      items.push_back(
          index == kNullItem ? nullptr : pool[static_cast<std::size_t>(index)]);
    }

    ravlin_list *list = ravlin_new();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(list->last, nullptr);
    for (void *item : items) {
      const int before = probe.allocations;
      ASSERT_EQ(ravlin_add(list, item), 0);
      EXPECT_EQ(probe.allocations, before + 1) << "one node per append";
      EXPECT_EQ(list->last->item, item);
      EXPECT_EQ(list->last->link, nullptr);
    }

    EXPECT_EQ(walk(list), items);
    if (items.empty()) {
      EXPECT_EQ(list->first, nullptr);
      EXPECT_EQ(list->last, nullptr);
    } else if (items.size() == 1) {
      EXPECT_EQ(list->first, list->last);
    }
    const int poolBlocks = static_cast<int>(pool.size());
    // One block for the list record and one per node besides the pool: the items {0, 1, 0} give 2
    // + 1 + 3 = 6.
    EXPECT_EQ(probe.liveBlocks(),
              poolBlocks + 1 + static_cast<int>(items.size()));

    Recorder recorder;
    recorder.returns = c.returns;
    int result = 0;
    switch (c.release) {
    case Release::Record:
      result = ravlin_free(list, record, &recorder);
      EXPECT_EQ(recorder.seen, items) << "every item, in order, once per node";
      break;
    case Release::KeepItem:
      result = ravlin_free(list, ravlin_free_keep_item, &recorder);
      break;
    // Its row names each block once; a repeated item would be freed twice.
    case Release::SimpleItem:
      result = ravlin_free(list, ravlin_free_simple_item, nullptr);
      break;
    case Release::NoCallback:
      result = ravlin_free(list, nullptr, nullptr);
      break;
    }
    EXPECT_EQ(result, c.expected);

    // The list's own memory is always gone; the items only if the callback
    // released them.
    const bool itemsReleased = c.release == Release::SimpleItem;
    EXPECT_EQ(probe.liveBlocks(), itemsReleased ? 0 : poolBlocks);
    if (!itemsReleased) {
      for (void *block : pool) {
        std::free(block);
      }
    }
    EXPECT_EQ(probe.liveBlocks(), 0);
  }
}

// A null list is reported as 1 by both calls, before a node is allocated or the callback is run.
TEST_F(RavlinTest, NullListStoresAndCallsNothing) {
  int item = 0;
  EXPECT_EQ(ravlin_add(nullptr, &item), 1);
  EXPECT_EQ(probe.allocations, 0);

  Recorder recorder;
  EXPECT_EQ(ravlin_free(nullptr, record, &recorder), 1);
  EXPECT_TRUE(recorder.seen.empty());
}

TEST_F(RavlinTest, FailedAllocationChangesNothing) {
  probe.failNextAllocation = true;
  EXPECT_EQ(ravlin_new(), nullptr);

  // Covers an empty list, a single node that is both ends, and two separate ends.
  for (int held : {0, 1, 2}) {
    SCOPED_TRACE(held);
    int items[3] = {};
    ravlin_list *list = ravlin_new();
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < held; ++i) {
      ASSERT_EQ(ravlin_add(list, &items[i]), 0);
    }
    // Copies the two end pointers, not the nodes; the items are compared separately through walk.
    const ravlin_list before = *list;
    const std::vector<void *> itemsBefore = walk(list);

    probe.failNextAllocation = true;
    EXPECT_EQ(ravlin_add(list, &items[2]), 1);
    EXPECT_EQ(list->first, before.first);
    EXPECT_EQ(list->last, before.last);
    EXPECT_EQ(walk(list), itemsBefore);

    // The list goes on working after the failure.
    ASSERT_EQ(ravlin_add(list, &items[2]), 0);
    std::vector<void *> expected = itemsBefore;
    expected.push_back(&items[2]);
    EXPECT_EQ(walk(list), expected);
    // The items live on the stack, so the callback must leave them alone.
    EXPECT_EQ(ravlin_free(list, ravlin_free_keep_item, nullptr), 0);
  }
  EXPECT_EQ(probe.liveBlocks(), 0);
}

// Records changed by hand are used as they stand: the two ends are tested
// independently when appending, and releasing walks from first only.
TEST_F(RavlinTest, FirstSetLastNull) {
  int a = 0;
  int b = 0;
  ravlin_list *list = ravlin_new();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(ravlin_add(list, &a), 0);
  ravlin_node *nodeA = list->first;
  list->last = nullptr;

  // With last null there is no node to link from, and first is already set, so b becomes last
  // without being reachable from a.
  ASSERT_EQ(ravlin_add(list, &b), 0);
  ravlin_node *nodeB = list->last;
  EXPECT_EQ(list->first, nodeA);
  EXPECT_NE(nodeB, nodeA);
  EXPECT_EQ(nodeA->link, nullptr) << "linked behind nothing";
  EXPECT_EQ(nodeB->item, &b);
  EXPECT_EQ(walk(list), std::vector<void *>{&a});

  Recorder recorder;
  EXPECT_EQ(ravlin_free(list, record, &recorder), 0);
  EXPECT_EQ(recorder.seen, std::vector<void *>{&a});
  EXPECT_EQ(probe.liveBlocks(), 1) << "the unreached node is left over";
  std::free(nodeB);
  EXPECT_EQ(probe.liveBlocks(), 0);
}

TEST_F(RavlinTest, FirstNullLastSet) {
  int a = 0;
  int b = 0;
  ravlin_list *list = ravlin_new();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(ravlin_add(list, &a), 0);
  ravlin_node *nodeA = list->last;
  list->first = nullptr;

  // Both branches apply here: the old last gets a link to the new node, and the empty first is set
  // to it as well.
  ASSERT_EQ(ravlin_add(list, &b), 0);
  ravlin_node *nodeB = list->last;
  EXPECT_EQ(list->first, nodeB);
  EXPECT_EQ(nodeA->link, nodeB) << "also linked behind the old last";
  EXPECT_EQ(walk(list), std::vector<void *>{&b});

  Recorder recorder;
  EXPECT_EQ(ravlin_free(list, record, &recorder), 0);
  EXPECT_EQ(recorder.seen, std::vector<void *>{&b});
  EXPECT_EQ(probe.liveBlocks(), 1) << "the unreached node is left over";
  // Its link still holds the address of the node just released, so it is freed without being
  // followed.
  std::free(nodeA);
  EXPECT_EQ(probe.liveBlocks(), 0);
}

} // namespace
