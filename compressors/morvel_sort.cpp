// Naive stand-in for the suffix sorter: prefix doubling with qsort_r.
// It gives the same results as the real sorter (suffix array in `order`,
// its inverse in `symbols`) so that the estimator can be built and tested;
// it is replaced by the real sorter.
#include <stdlib.h>

#include "morvel.h"

namespace {

struct DoublingContext {
  const int *rank;
  int n;
  int h;
};

long long secondKey(const DoublingContext *ctx, int i) {
  return i + ctx->h <= ctx->n ? ctx->rank[i + ctx->h] : -1;
}

int comparePairs(const void *a, const void *b, void *arg) {
  const auto *ctx = static_cast<const DoublingContext *>(arg);
  const int i = *static_cast<const int *>(a);
  const int j = *static_cast<const int *>(b);
  if (ctx->rank[i] != ctx->rank[j]) {
    return ctx->rank[i] < ctx->rank[j] ? -1 : 1;
  }
  const long long ki = secondKey(ctx, i);
  const long long kj = secondKey(ctx, j);
  return ki < kj ? -1 : (ki > kj ? 1 : 0);
}

} // namespace

extern "C" void tanvik_suffix_sort(int *symbols, int *order, int n, int limit,
                                   int base) {
  (void)limit;
  int *rank = symbols;
  int *next =
      static_cast<int *>(malloc((static_cast<size_t>(n) + 1) * sizeof(int)));
  if (next == nullptr) {
    abort();
  }
  for (int i = 0; i < n; ++i) {
    rank[i] = symbols[i] - base + 1;
  }
  rank[n] = 0;
  for (int i = 0; i <= n; ++i) {
    order[i] = i;
  }
  DoublingContext ctx{rank, n, 0};
  for (int h = 1;; h *= 2) {
    ctx.h = h;
    qsort_r(order, static_cast<size_t>(n) + 1, sizeof(int), comparePairs, &ctx);
    next[order[0]] = 0;
    int groups = 1;
    for (int k = 1; k <= n; ++k) {
      if (comparePairs(&order[k - 1], &order[k], &ctx) != 0) {
        ++groups;
      }
      next[order[k]] = groups - 1;
    }
    for (int i = 0; i <= n; ++i) {
      rank[i] = next[i];
    }
    if (groups == n + 1 || h > n) {
      break;
    }
  }
  free(next);
}
