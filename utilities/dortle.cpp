// Tracing heap wrappers; the contract is in dortle.h.
#include "dortle.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Sum of all sizes requested through ac_malloc. Changed only under the lock
// of stdout, but atomic all the same, so that no addition is lost even if a
// program points stdout at another stream while other threads trace.
std::atomic<std::uint64_t> total{0};

// Adds size to the total, sticking at UINT64_MAX, and returns the new total.
std::uint64_t addToTotal(std::size_t size) {
  std::uint64_t before = total.load(std::memory_order_relaxed);
  std::uint64_t after = 0;
  do {
    after = before > UINT64_MAX - size ? UINT64_MAX : before + size;
  } while (
      !total.compare_exchange_weak(before, after, std::memory_order_relaxed));
  return after;
}

} // namespace

extern "C" {

void *ac_malloc(std::size_t size, const char *file, int line) {
  void *block = std::malloc(size);
  FILE *out = stdout;
  flockfile(out);
  const std::uint64_t now = addToTotal(size);
  if (block != nullptr) {
    std::fprintf(out, "malloc %p at %s:%d\n", block, file, line);
  } else {
    std::fprintf(out, "malloc NULL at %s:%d\n", file, line);
  }
  std::fprintf(out, "t %llu\n", static_cast<unsigned long long>(now));
  funlockfile(out);
  return block;
}

void ac_free(void *pointer, const char *file, int line) {
  std::fprintf(stdout, "free %p at %s:%d\n", pointer, file, line);
  std::free(pointer);
}

} // extern "C"
