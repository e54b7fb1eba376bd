// McIlroy's adversary ("A killer adversary for quicksort", 1999) and the
// byte strings it orders so that the sort of turning suffixes by their
// spans meets it: blocks of 40 bytes [0, 255 x 31, a, b, c, 1 x 5] with
// 254 >= a >= b >= c >= 1. Every block starts a turning suffix, all of them
// agree in their first 30 bytes and the run of 255 hides where the next one
// starts, so the blocks form one group that is ordered by comparing the
// triples. Shared by the tests and the sorter benchmark.
#ifndef COMPKIT_TESTS_MORVEL_SPAN_ADVERSARY_H
#define COMPKIT_TESTS_MORVEL_SPAN_ADVERSARY_H

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace span_adversary {

// Answers comparisons of items 0..count-1 so as to make a quicksort slow:
// every item starts as "gas", above every value given so far; when two gas
// items meet, one of them (the one that looks like the pivot, as the item
// compared last) freezes to the next value. The answers stay consistent,
// so the values it leaves are an input on which the sort takes the same
// steps.
class Killer {
public:
  explicit Killer(int count)
      : values_(static_cast<size_t>(count), count), gas_(count) {}

  int compare(int x, int y) {
    if (gas(x) && gas(y)) {
      freeze(x == candidate_ ? x : y);
    }
    if (gas(x)) {
      candidate_ = x;
    } else if (gas(y)) {
      candidate_ = y;
    }
    const int a = values_[static_cast<size_t>(x)];
    const int b = values_[static_cast<size_t>(y)];
    return a < b ? -1 : (a > b ? 1 : 0);
  }

  // The values once the sort is done: an item still gas (never told from
  // the others) takes the next values, in the order of the items.
  std::vector<int> values() {
    for (size_t i = 0; i < values_.size(); ++i) {
      if (values_[i] == gas_) {
        values_[i] = solid_++;
      }
    }
    return values_;
  }

private:
  bool gas(int x) const { return values_[static_cast<size_t>(x)] == gas_; }
  void freeze(int x) { values_[static_cast<size_t>(x)] = solid_++; }

  std::vector<int> values_;
  int gas_;
  int solid_ = 0;
  int candidate_ = 0;
};

// The sort of turning suffixes by their spans as it was filed against:
// three-way quicksort on the middle entry, recursing into the smaller part,
// insertion below nine, and no bound.
template <typename Compare>
void middlePivotQuicksort(int *entries, int count, Compare &compare) {
  while (count > 8) {
    const int pivot = entries[count >> 1];
    int less = 0;
    int i = 0;
    int greater = count - 1;
    while (i <= greater) {
      const int c = compare(entries[i], pivot);
      if (c < 0) {
        std::swap(entries[less++], entries[i++]);
      } else if (c > 0) {
        std::swap(entries[i], entries[greater--]);
      } else {
        ++i;
      }
    }
    const int above = count - 1 - greater;
    if (less < above) {
      middlePivotQuicksort(entries, less, compare);
      entries += greater + 1;
      count = above;
    } else {
      middlePivotQuicksort(entries + greater + 1, above, compare);
      count = less;
    }
  }
  for (int i = 1; i < count; ++i) {
    const int e = entries[i];
    int j = i;
    for (; j > 0 && compare(entries[j - 1], e) > 0; --j) {
      entries[j] = entries[j - 1];
    }
    entries[j] = e;
  }
}

// The adversary's values for `blocks` items sorted by middlePivotQuicksort;
// quadratic in blocks, as that sort is on them.
inline std::vector<int> killerValues(int blocks) {
  Killer killer(blocks);
  std::vector<int> items(static_cast<size_t>(blocks));
  std::iota(items.begin(), items.end(), 0);
  auto compare = [&killer](int a, int b) { return killer.compare(a, b); };
  middlePivotQuicksort(items.data(), blocks, compare);
  return killer.values();
}

constexpr size_t kBlockBytes = 40;

// The blocks, block i holding the values[i]-th triple in ascending order;
// values are distinct and below C(256, 3).
inline std::vector<uint8_t> blocksOrderedBy(const std::vector<int> &values) {
  std::vector<int> rank(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    rank[static_cast<size_t>(values[i])] = static_cast<int>(i);
  }
  std::vector<uint8_t> bytes(values.size() * kBlockBytes);
  size_t next = 0;
  for (int a = 1; a <= 254 && next < rank.size(); ++a) {
    for (int b = 1; b <= a && next < rank.size(); ++b) {
      for (int c = 1; c <= b && next < rank.size(); ++c) {
        uint8_t *const block =
            bytes.data() + static_cast<size_t>(rank[next++]) * kBlockBytes;
        block[0] = 0;
        for (size_t k = 1; k <= 31; ++k) {
          block[k] = 255;
        }
        block[32] = static_cast<uint8_t>(a);
        block[33] = static_cast<uint8_t>(b);
        block[34] = static_cast<uint8_t>(c);
        for (size_t k = 35; k < kBlockBytes; ++k) {
          block[k] = 1;
        }
      }
    }
  }
  return bytes;
}

// The family at about `bytes` bytes, its triples ordered by the adversary.
inline std::vector<uint8_t> killerBlocks(size_t bytes) {
  return blocksOrderedBy(killerValues(static_cast<int>(bytes / kBlockBytes)));
}

} // namespace span_adversary

#endif // COMPKIT_TESTS_MORVEL_SPAN_ADVERSARY_H
