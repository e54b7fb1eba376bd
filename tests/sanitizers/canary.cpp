// Commits one fault of the kind named by its argument, so that the test
// suite can show the sanitizers of its build catch it: a leak (LeakSanitizer
// runs at exit), a heap overrun (AddressSanitizer) or a signed overflow
// (UndefinedBehaviorSanitizer).
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Volatile, so that the compiler keeps every access below.
void *volatile lost_block;
volatile int large = 2147483647;
volatile std::size_t block_size = 16;

[[gnu::noinline]] void leak() {
  lost_block = std::malloc(48);
  lost_block = nullptr;
}

[[gnu::noinline]] int overrun() {
  const std::size_t size = block_size;
  auto *block = static_cast<char *>(std::calloc(size, 1));
  const int past_end = static_cast<volatile char *>(block)[size];
  std::free(block);
  return past_end;
}

[[gnu::noinline]] int overflow() {
  return large + 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s leak|overrun|overflow\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "leak") == 0) {
    leak();
  } else if (std::strcmp(argv[1], "overrun") == 0) {
    std::printf("%d\n", overrun());
  } else if (std::strcmp(argv[1], "overflow") == 0) {
    std::printf("%d\n", overflow());
  } else {
    return 2;
  }
  std::printf("no sanitizer reported the fault\n");
  return 0;
}
