// A read-only private mapping of /dev/zero: stands in for a huge input at no
// memory cost, as long as nothing reads more than a few pages of it.
#ifndef COMPKIT_TESTS_ZERO_MAPPING_H
#define COMPKIT_TESTS_ZERO_MAPPING_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

class ZeroMapping {
public:
  explicit ZeroMapping(size_t bytes) : bytes_(bytes) {
    const int zero = open("/dev/zero", O_RDONLY);
    if (zero >= 0) {
      void *mapped =
          mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, zero, 0);
      close(zero);
      data_ = mapped == MAP_FAILED ? nullptr : mapped;
    }
  }
  ~ZeroMapping() {
    if (data_ != nullptr) {
      munmap(data_, bytes_);
    }
  }
  ZeroMapping(const ZeroMapping &) = delete;
  ZeroMapping &operator=(const ZeroMapping &) = delete;

  // Null when the mapping could not be made.
  const void *data() const { return data_; }
  size_t size() const { return bytes_; }

private:
  size_t bytes_;
  void *data_ = nullptr;
};

#endif // COMPKIT_TESTS_ZERO_MAPPING_H
