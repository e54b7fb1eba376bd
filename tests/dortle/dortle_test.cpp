// Runs scripts of traced calls through the dortle_trace program, each in a
// fresh process whose total starts at zero, and checks its standard output
// line by line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Result of one child process. status stays -1 when the spawn fails and becomes 128 when the child
// ends without a normal exit, so a comparison with 0 catches both.
struct TraceRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// mkstemp replaces the X's in place and creates the file. Only the descriptor is closed: the empty
// file stays, holding the name until the child opens it.
std::string tempPath(const char *stem) {
  std::string path = testing::TempDir() + stem + "XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd >= 0) {
    close(fd);
  }
  return path;
}

// Runs DORTLE_TRACE with the script as its arguments and waits for it to end. Both output streams
// go to files instead of pipes, so the child can write any amount without blocking while the
// parent sits in waitpid.
TraceRun runTrace(const std::vector<std::string> &script) {
  std::vector<std::string> args{DORTLE_TRACE};
  args.insert(args.end(), script.begin(), script.end());
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  // argv holds pointers into the strings of args, so args must not change or go away before the
  // spawn.
  for (std::string &arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  const std::string outPath = tempPath("dortle_out");
  const std::string errPath = tempPath("dortle_err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These opens happen in the child. There is no O_CREAT because tempPath has already created the
  // files, which is also why the mode is 0.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  TraceRun run;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) ==
      0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read only after waitpid, when the child has written everything it is going to write.
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return run;
}

// getline drops the newline and gives the same result whether or not the last line had one, so a
// caller that cares about the final newline checks it separately.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    result.push_back(line);
  }
  return result;
}

// The text %p gives for null depends on the C library, so it is produced here instead of being
// written out as a constant.
std::string nullPointerText() {
  char text[32];
  std::snprintf(text, sizeof text, "%p", static_cast<void *>(nullptr));
  return text;
}

// One scripted call. For a request, arg is the size; for a release, the
// index of an earlier request whose block it releases, or "null".
enum class Kind { Malloc, MallocFails, Free };
struct Call {
  Kind kind;
  std::string arg;
  std::string file;
  int line;
};

// "WORD POINTER at FILE:LINE", the shape of the block and release lines.
std::string positionLine(const char *word, const std::string &pointer,
                         const Call &call) {
  // Built by appending, never through a format string, so a file name such as "%s%d" stays plain
  // text.
  std::string line = word;
  line += ' ';
  line += pointer;
  line += " at ";
  line += call.file;
  line += ':';
  line += std::to_string(call.line);
  return line;
}

// totals has one entry per request, failed ones included, and none for releases.
struct TraceCase {
  const char *name;
  std::vector<Call> calls;
  std::vector<std::string> totals; // the total line's value after each request
};

// Sizes no heap can grant, so failed requests allocate nothing.
const std::string k2p48 = "281474976710656";         // 2^48
const std::string k2p48p31 = "281477124194304";      // 2^48 + 2^31
const std::string kSizeMax = "18446744073709551615"; // 2^64 - 1

// Totals are cumulative. In "a failed request counts", 100 is followed by 100 + 2^48 =
// 281474976710756 although that request got no block, and the next byte makes it 281474976710757.
// At 2^64 - 1 a further request leaves the value as it is instead of wrapping to a small one.
const TraceCase kTraceCases[] = {
    {"100 then 20 bytes",
     {{Kind::Malloc, "100", "main.c", 10}, {Kind::Malloc, "20", "main.c", 11}},
     {"100", "120"}},
    {"a release does not lower the total",
     {{Kind::Malloc, "100", "main.c", 10},
      {Kind::Free, "0", "main.c", 11},
      {Kind::Malloc, "50", "main.c", 12}},
     {"100", "150"}},
    {"a failed request counts",
     {{Kind::Malloc, "100", "big.c", 1},
      {Kind::MallocFails, k2p48, "big.c", 2},
      {Kind::Malloc, "1", "big.c", 3}},
     {"100", "281474976710756", "281474976710757"}},
    {"zero bytes",
     {{Kind::Malloc, "0", "zero.c", 5},
      {Kind::Malloc, "7", "zero.c", 6},
      {Kind::Malloc, "0", "zero.c", 7},
      {Kind::Free, "0", "zero.c", 8},
      {Kind::Free, "2", "zero.c", 9}},
     {"0", "7", "7"}},
    {"release of null",
     {{Kind::Free, "null", "null.c", 3}, {Kind::Malloc, "1", "null.c", 4}},
     {"1"}},
    // The low 32 bits of these totals are 2^31 and then 0: printed whole.
    {"past 2^31 and 2^32",
     {{Kind::MallocFails, k2p48p31, "wide.c", 1},
      {Kind::MallocFails, k2p48p31, "wide.c", 2},
      {Kind::Malloc, "3", "wide.c", 3}},
     {"281477124194304", "562954248388608", "562954248388611"}},
    {"the total stops at its maximum",
     {{Kind::MallocFails, kSizeMax, "max.c", 1},
      {Kind::Malloc, "1", "max.c", 2},
      {Kind::MallocFails, kSizeMax, "max.c", 3}},
     {kSizeMax, kSizeMax, kSizeMax}},
    {"source positions printed unchanged",
     {{Kind::Malloc, "8", "dir/some file.c", -1},
      {Kind::Free, "0", "", 0},
      {Kind::Malloc, "8", "%s%d", 2147483647}},
     {"8", "16"}},
};

// Block addresses differ from run to run, so the expected lines cannot be constants. The child
// reports each returned pointer on standard error, and the expected standard output is built from
// those reports and the totals in the table.
TEST(DortleTest, TraceLinesAndTotals) {
  const std::string null = nullPointerText();
  for (const TraceCase &c : kTraceCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> script;
    for (const Call &call : c.calls) {
      script.insert(script.end(),
                    {call.kind == Kind::Free ? "free" : "malloc", call.arg,
                     call.file, std::to_string(call.line)});
    }
    const TraceRun run = runTrace(script);
    ASSERT_EQ(run.status, 0) << run.err;

    // The blocks the requests returned, as the child rendered them.
    std::vector<std::string> blocks;
    for (const std::string &line : lines(run.err)) {
      // Only lines starting with "= " are results; other text on standard error, such as a
      // sanitizer's warning, is skipped.
      if (line.rfind("= ", 0) == 0) {
        blocks.push_back(line.substr(2));
      }
    }

    std::vector<std::string> expected;
    std::size_t request = 0;
    for (const Call &call : c.calls) {
      if (call.kind == Kind::Free) {
        // The index counts every request from 0, including failed ones, because the child reports
        // a pointer for those too. In "zero bytes", "2" means the second zero-size request.
        const std::string pointer =
            call.arg == "null" ? null : blocks.at(std::stoul(call.arg));
        expected.push_back(positionLine("free", pointer, call));
        continue;
      }
      ASSERT_LT(request, blocks.size());
      const std::string &block = blocks[request];
      if (call.kind == Kind::MallocFails) {
        EXPECT_EQ(block, null) << "request " << request << " should fail";
      }
      // A null result is expected as the word NULL on a malloc line, while a free line shows null
      // the way %p prints it.
      expected.push_back(
          positionLine("malloc", block == null ? "NULL" : block, call));
      expected.push_back("t " + c.totals.at(request));
      ++request;
    }
    // Catches a table row with more totals than requests; with too few, at() above throws.
    EXPECT_EQ(request, c.totals.size());
    EXPECT_EQ(lines(run.out), expected);
    EXPECT_EQ(run.out.back(), '\n');
  }
}

// Splits a line "WORD POINTER at thread.c:ID" of the threaded script.
bool parseThreadLine(const std::string &line, const std::string &word,
                     std::string &pointer, long &id) {
  const std::string at = " at thread.c:";
  if (line.rfind(word + " ", 0) != 0) {
    return false;
  }
  const std::size_t start = word.size() + 1;
  const std::size_t end = line.find(at, start);
  // Requires a non-empty pointer and at least one character after the marker, so stol below has
  // something to convert.
  if (end == std::string::npos || end == start ||
      end + at.size() >= line.size()) {
    return false;
  }
  const std::string digits = line.substr(end + at.size());
  // Digits only: a sign, or text from another line run into this one, makes the line invalid.
  // pointer and id are left untouched on every false return.
  if (digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  pointer = line.substr(start, end - start);
  id = std::stol(digits);
  return true;
}

// Many threads trace at once: no addition is lost, the two lines of every
// request stand together, and each total line follows the request it counts.
TEST(DortleTest, ThreadsKeepRequestsWhole) {
  constexpr long kThreads = 8;
  constexpr long kPerThread = 2000;
  const TraceRun run = runTrace(
      {"threads", std::to_string(kThreads), std::to_string(kPerThread)});
  ASSERT_EQ(run.status, 0) << run.err;

  const std::vector<std::string> out = lines(run.out);
  // Keyed by request id, not by pointer, since the heap may hand out the same address again after
  // a release.
  std::map<long, std::string> allocated;
  std::map<long, std::string> released;
  unsigned long long total = 0;
  std::string pointer;
  long id = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Releases may fall between the requests of other threads, but not between a malloc line and
    // its total line.
    if (parseThreadLine(out[i], "free", pointer, id)) {
      ASSERT_TRUE(allocated.count(id)) << "release before request: " << out[i];
      EXPECT_EQ(allocated[id], pointer) << out[i];
      EXPECT_TRUE(released.emplace(id, pointer).second) << out[i];
      continue;
    }
    ASSERT_TRUE(parseThreadLine(out[i], "malloc", pointer, id)) << out[i];
    // emplace reports false for an id already present, so a request traced twice fails here.
    EXPECT_TRUE(allocated.emplace(id, pointer).second) << out[i];
    ASSERT_LT(i + 1, out.size());
    // The increment consumes the total line, so the loop goes on with the line after the pair.
    const std::string &next = out[++i];
    ASSERT_EQ(next.rfind("t ", 0), 0U) << "split request: " << next;
    // If ids 0 and 2000 come first, the totals must read 1 and then 1 + 2001 = 2002, whichever
    // threads made them.
    const unsigned long long now = std::stoull(next.substr(2));
    // This request's size is id + 1, and it is the latest one counted.
    ASSERT_EQ(now, total + static_cast<unsigned long long>(id) + 1)
        << "at line " << i;
    total = now;
  }
  constexpr long kRequests = kThreads * kPerThread;
  EXPECT_EQ(allocated.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(released.size(), static_cast<std::size_t>(kRequests));
  // Ids 0 to 15999 ask for 1 to 16000 bytes, so the last total must be 16000 * 16001 / 2 =
  // 128008000.
  EXPECT_EQ(total,
            static_cast<unsigned long long>(kRequests) * (kRequests + 1) / 2);
}

} // namespace
