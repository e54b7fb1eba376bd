// Helpers shared by the xz tests: inputs, the xz command-line tool as an
// oracle and liblzma's decoder to read streams back.
#ifndef COMPKIT_TESTS_XZ_TEST_SUPPORT_H
#define COMPKIT_TESTS_XZ_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <lzma.h>
#include <unistd.h>

#include "xz.h"

namespace xztest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string &text) {
  return Bytes(text.begin(), text.end());
}

// Uniform bytes: incompressible.
inline Bytes randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  Bytes out(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word = gen();
    for (int k = 0; k < 8; ++k) {
      out[i + static_cast<size_t>(k)] = static_cast<uint8_t>(word >> (8 * k));
    }
  }
  for (; i < n; ++i) {
    out[i] = static_cast<uint8_t>(gen());
  }
  return out;
}

// Uniform over the first `alphabet` byte values. Around 236 values LZMA only
// just beats storing, so the encoder mixes compressed chunks that are barely
// smaller than their input with stored ones: the worst case for the chunk
// overhead.
inline Bytes randomBytesOver(size_t n, unsigned alphabet, uint64_t seed) {
  std::mt19937_64 gen(seed);
  Bytes out(n);
  for (auto &b : out) {
    b = static_cast<uint8_t>(gen() % alphabet);
  }
  return out;
}

inline Bytes readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)),
               std::istreambuf_iterator<char>());
}

// What `xz OPTIONS FILE` writes to standard output when FILE holds `input`;
// nothing when the tool fails.
inline std::optional<Bytes> runXzTool(const std::string &options,
                                      const Bytes &input) {
  std::string path =
      (std::filesystem::temp_directory_path() / "compkit-xz-oracle-XXXXXX")
          .string();
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    return std::nullopt;
  }
  size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n <= 0) {
      close(fd);
      unlink(path.c_str());
      return std::nullopt;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  const std::string command =
      std::string(XZ_TOOL) + " " + options + " '" + path + "'";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    unlink(path.c_str());
    return std::nullopt;
  }
  Bytes out;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    out.insert(out.end(), chunk, chunk + n);
  }
  const int status = pclose(pipe);
  unlink(path.c_str());
  if (status != 0) {
    return std::nullopt;
  }
  return out;
}

// What `xz --format=xz -9e --check=none --threads=1 -c` writes for `input`.
inline std::optional<Bytes> xzTool(const Bytes &input) {
  return runXzTool("--format=xz -9e --check=none --threads=1 -c", input);
}

// What the xz tool decodes from `stream`; nothing unless it takes the stream.
inline std::optional<Bytes> xzToolDecode(const Bytes &stream) {
  return runXzTool("--decompress --format=xz -c", stream);
}

// Decodes one whole .xz stream with liblzma; nothing unless the stream is
// complete, valid and without trailing bytes.
inline std::optional<Bytes> xzDecode(const Bytes &stream, size_t expectedSize) {
  Bytes out(expectedSize + 1);
  uint64_t memlimit = UINT64_MAX;
  size_t inPos = 0;
  size_t outPos = 0;
  const lzma_ret ret =
      lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream.data(), &inPos,
                                stream.size(), out.data(), &outPos, out.size());
  if (ret != LZMA_OK || inPos != stream.size()) {
    return std::nullopt;
  }
  out.resize(outPos);
  return out;
}

struct Result {
  int status;
  Bytes output;
};

// Runs xzCompress with the given capacity.
inline Result compress(const Bytes &input, size_t capacity, int level = 9) {
  Result result{-1, Bytes(capacity)};
  size_t length = capacity;
  result.status = xzCompress(level, input.data(), input.size(),
                             result.output.data(), &length);
  result.output.resize(length);
  return result;
}

// Runs xzCompressWatched with the given capacity and progress record.
inline Result compressWatched(const Bytes &input, size_t capacity,
                              xz_progress *progress) {
  Result result{-1, Bytes(capacity)};
  size_t length = capacity;
  result.status = xzCompressWatched(9, input.data(), input.size(),
                                    result.output.data(), &length, progress);
  result.output.resize(length);
  return result;
}

} // namespace xztest

#endif // COMPKIT_TESTS_XZ_TEST_SUPPORT_H
