// The pemble program, run as built: its seven lines, the stream it prints,
// and its exit status when output or compression fail.
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct PembleRun {
  int exitStatus; // -1 when the program did not exit normally
  std::string output;
};

// Runs pemble with standard output on a pipe, or on `outputFile` when given;
// a non-zero addressSpace limits the child's address space.
PembleRun runPemble(const char *outputFile = nullptr, rlim_t addressSpace = 0) {
  int fds[2];
  if (pipe(fds) != 0) {
    return {-1, ""};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int out = fds[1];
    if (outputFile != nullptr) {
      out = open(outputFile, O_WRONLY);
      if (out < 0) {
        _exit(101);
      }
    }
    dup2(out, STDOUT_FILENO);
    if (addressSpace != 0) {
      const rlimit limit{addressSpace, addressSpace};
      setrlimit(RLIMIT_AS, &limit);
    }
    execl(PEMBLE_PATH, "pemble", static_cast<char *>(nullptr));
    _exit(102);
  }
  close(fds[1]);
  PembleRun run{-1, ""};
  char buffer[4096];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
    run.output.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.exitStatus = WEXITSTATUS(status);
  }
  return run;
}

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

struct Row {
  unsigned long long offset;
  std::string hex;
};

// A dump row labelled with an address: "0X", 6 to 16 upper-case hex digits,
// " | ", a hex area of 16 cells (two lower-case hex digits or blank, and a
// space) with a middle space, "| " and one to 16 characters.
std::optional<Row> parseRow(const std::string &line) {
  const size_t bar = line.find(" | ");
  if (line.rfind("0X", 0) != 0 || bar == std::string::npos || bar < 8 ||
      bar > 18) {
    return std::nullopt;
  }
  const std::string digits = line.substr(2, bar - 2);
  if (digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
    return std::nullopt;
  }
  const std::string hex = line.substr(bar + 3, 49);
  const std::string rest = line.substr(std::min(line.size(), bar + 3 + 49));
  if (hex.size() != 49 || hex[24] != ' ' || rest.rfind("| ", 0) != 0 ||
      rest.size() < 3 || rest.size() > 18) {
    return std::nullopt;
  }
  for (size_t k = 0; k < 16; ++k) {
    const std::string cell = hex.substr(3 * k + (k >= 8 ? 1 : 0), 3);
    const bool blank = cell == "   ";
    const bool byte =
        cell[2] == ' ' && cell.find_first_not_of("0123456789abcdef") == 2;
    if (!blank && !byte) {
      return std::nullopt;
    }
  }
  return Row{std::stoull(digits, nullptr, 16), hex};
}

std::vector<Row> parseRows(const std::vector<std::string> &lines, size_t first,
                           size_t count) {
  std::vector<Row> rows;
  for (size_t i = first; i < first + count && i < lines.size(); ++i) {
    const auto row = parseRow(lines[i]);
    EXPECT_TRUE(row.has_value()) << lines[i];
    if (row) {
      rows.push_back(*row);
    }
  }
  return rows;
}

// Checks the layout of a pemble run and returns its output dump's hex areas.
std::string checkLayout(const PembleRun &run, const std::string &statusLine) {
  const auto lines = linesOf(run.output);
  EXPECT_EQ(lines.size(), 7u) << run.output;
  EXPECT_EQ(run.output.back(), '\n');
  if (lines.size() != 7) {
    return "";
  }
  EXPECT_EQ(lines[0], statusLine);

  const auto input = parseRows(lines, 1, 2);
  const auto output = parseRows(lines, 3, 4);
  EXPECT_EQ(input.size(), 2u);
  EXPECT_EQ(output.size(), 4u);
  if (input.size() != 2 || output.size() != 4) {
    return "";
  }
  EXPECT_EQ(input[1].offset, input[0].offset + 16);
  for (size_t r = 1; r < 4; ++r) {
    EXPECT_EQ(output[r].offset, output[r - 1].offset + 16);
  }
  EXPECT_EQ(lines[1].substr(lines[1].find(" | ")),
            " | 54 4f 54 4f 20 54 4f 54  4f 00 00 00 00 00 00 00 | "
            "TOTO TOTO.......");
  EXPECT_EQ(lines[2].substr(lines[2].find(" | ")),
            " | 00 00 00 00 00 00 00 00  00 00 00 00 00 00       | "
            "..............");
  std::string hex;
  for (const auto &row : output) {
    hex += row.hex;
  }
  return hex;
}

} // namespace

namespace {

// The hex area text of `bytes` as the dump prints it, row after row.
std::string hexAreas(const std::string &bytes) {
  std::string out;
  char cell[4];
  for (size_t i = 0; i < bytes.size() || i % 16 != 0; ++i) {
    if (i < bytes.size()) {
      std::snprintf(cell, sizeof cell, "%02x ",
                    static_cast<unsigned char>(bytes[i]));
      out += cell;
    } else {
      out += "   ";
    }
    if (i % 16 == 7) {
      out += ' ';
    }
  }
  return out;
}

std::string xzToolStream(const char *text) {
  const std::string command = std::string("printf '") + text + "' | " +
                              XZ_TOOL +
                              " --format=xz -9e --check=none --threads=1 -c";
  FILE *pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  size_t n;
  while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, n);
  }
  if (pipe != nullptr) {
    pclose(pipe);
  }
  return out;
}

} // namespace

TEST(Pemble, PrintsStatusAndBothDumps) {
  const PembleRun run = runPemble();
  EXPECT_EQ(run.exitStatus, 0);
  const std::string hex = checkLayout(run, "RET = 0 AVAIL OUT 60");
  // The stream magic first, the footer magic last.
  EXPECT_EQ(hex.rfind("fd 37 7a 58 5a 00 ", 0), 0u) << hex;
  ASSERT_GE(hex.size(), 18u);
  EXPECT_EQ(hex.substr(hex.size() - 18), "59 5a " + std::string(12, ' '));
  // And in between, the xz tool's stream for the same text.
  const std::string stream = xzToolStream("TOTO TOTO");
  EXPECT_EQ(stream.size(), 60u);
  EXPECT_EQ(hex, hexAreas(stream));
}

TEST(Pemble, ExitsOneWhenOutputIsLost) {
  EXPECT_EQ(runPemble("/dev/full").exitStatus, 1);
}

// Without the memory for the encoder, the status line says so, both dumps
// are still printed (the output buffer untouched) and the exit status is 1.
TEST(PembleLimited, ExitsOneWhenCompressionFails) {
  const PembleRun run = runPemble(nullptr, rlim_t{256} << 20);
  EXPECT_EQ(run.exitStatus, 1);
  const std::string hex = checkLayout(run, "RET = 2 AVAIL OUT 0");
  EXPECT_EQ(hex, hexAreas(std::string(60, '\0')));
}
