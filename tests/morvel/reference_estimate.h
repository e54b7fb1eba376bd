// A plain transcription of the estimator's model, used as the oracle for
// the optimised implementation: per-rank counts, a linear list search, the
// pooling loop rank by rank, all counts in 64 bits. It takes the suffix
// array from its caller, so that it can be fed by a brute-force sort or by
// the real sorter.
#ifndef COMPKIT_TESTS_REFERENCE_ESTIMATE_H
#define COMPKIT_TESTS_REFERENCE_ESTIMATE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace reference {

// Suffix array of the n + 1 suffixes (the empty one included) by direct
// comparison; fine for the short inputs of the tests.
inline std::vector<int> naiveSuffixArray(const unsigned char *data, size_t n) {
  std::vector<int> order(n + 1);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    const size_t la = n - static_cast<size_t>(a);
    const size_t lb = n - static_cast<size_t>(b);
    const int c = std::memcmp(data + a, data + b, std::min(la, lb));
    return c != 0 ? c < 0 : la < lb;
  });
  return order;
}

struct Estimate {
  double bits;          // the estimate before truncation
  int64_t largestCount; // largest rank count, total or pooling sum/product
};

inline Estimate estimate(const unsigned char *data, size_t n,
                         const int *suffixArray) {
  int rankToState[256];
  int previousF = 0;
  int gapSum = 0;
  for (int r = 0; r < 256; ++r) {
    const int f = static_cast<int>(std::log(r + 1.0) / 0.4265740713183996);
    if (f - previousF > 1) {
      gapSum += f - previousF - 1;
    }
    rankToState[r] = f - gapSum;
    previousF = f;
  }
  const int stateCount = rankToState[255] + 1;

  unsigned char mtf[256];
  int64_t rankCounts[256];
  int64_t stateRankTotals[13] = {};
  int64_t transitionCounts[13][13];
  int64_t stateTotals[13];
  for (int s = 0; s < 13; ++s) {
    stateTotals[s] = 13;
    for (int t = 0; t < 13; ++t) {
      transitionCounts[s][t] = 1;
    }
  }
  transitionCounts[0][0] = 0;
  stateTotals[0] = 12;
  for (int k = 0; k < 256; ++k) {
    mtf[k] = static_cast<unsigned char>(k);
    rankCounts[k] = 1;
    stateRankTotals[rankToState[k]] += 1;
  }
  int64_t largest = 0;
  int state = stateCount - 1;
  double cost = 0.0;
  const auto ln = [](int64_t v) { return std::log(static_cast<double>(v)); };
  const auto symbolAt = [&](size_t i) {
    const int s = suffixArray[i];
    return s != 0 ? data[s - 1] : mtf[0];
  };
  size_t i = 0;
  while (i <= n) {
    const unsigned char symbol = symbolAt(i);
    int rank = 0;
    while (mtf[rank] != symbol) {
      ++rank;
    }
    if (rank == 1) {
      std::swap(mtf[0], mtf[1]);
    } else if (rank >= 2) {
      for (int k = rank; k > 1; --k) {
        mtf[k] = mtf[k - 1];
      }
      mtf[1] = symbol;
    }
    const int previous = state;
    state = rankToState[rank];
    cost += ln(stateTotals[previous]) - ln(transitionCounts[previous][state]);
    ++transitionCounts[previous][state];
    ++stateTotals[previous];
    cost += ln(stateRankTotals[state]) - ln(rankCounts[rank]);

    int64_t sum = 52;
    int j = rank;
    while (j >= 0) {
      const int64_t product = rankCounts[j] * (rank - j);
      largest = std::max(largest, product);
      if (product >= sum) {
        break;
      }
      sum += rankCounts[j];
      --j;
    }
    largest = std::max(largest, sum);
    const int64_t average = sum / (rank - j);
    for (int k = j + 1; k <= rank; ++k) {
      stateRankTotals[rankToState[k]] += average - rankCounts[k];
      rankCounts[k] = average;
    }
    for (int s = 0; s < 13; ++s) {
      largest = std::max(largest, stateRankTotals[s]);
    }

    if (rank == 0 && i < n) {
      const size_t start = i;
      const unsigned char front = mtf[0];
      ++i;
      while (i <= n && symbolAt(i) == front) {
        ++i;
      }
      const auto length = static_cast<int64_t>(i - start);
      cost += ln(length + 1) + ln(length);
    } else {
      ++i;
    }
  }
  return {(std::log(static_cast<double>(n)) + cost) / 0.6931471805599453,
          largest};
}

inline Estimate estimate(const unsigned char *data, size_t n) {
  return estimate(data, n, naiveSuffixArray(data, n).data());
}

} // namespace reference

#endif // COMPKIT_TESTS_REFERENCE_ESTIMATE_H
