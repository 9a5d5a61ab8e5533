// Reading a child's output line by line: overlong lines are skipped as they stream by, never held.
#include "local_ai/pool/line_reader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qm::local_ai::pool {
namespace {

// The lines a reader gives for `bytes` written into a pipe by another thread.
std::vector<std::string> lines_of(const std::string& bytes, size_t max_line) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  LineReader reader{job_process::UniqueFd(fds[0])};
  reader.max_line = max_line;
  std::vector<std::string> lines;
  while (auto line = reader.next_line()) lines.push_back(*line);
  writer.join();
  return lines;
}

TEST(LineReader, LinesPastTheLimitAreSkippedWhole) {
  struct Case {
    std::string what;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::string long_line(100'000, 'x');
  const std::vector<Case> cases = {
      {"short lines", "a\nbb\n", {"a", "bb"}},
      {"last line without a feed", "a\nbb", {"a", "bb"}},
      {"a line at the limit", std::string(64, 'y') + "\nz\n", {std::string(64, 'y'), "z"}},
      {"an overlong line between two", "a\n" + long_line + "\nb\n", {"a", "b"}},
      {"an overlong last line without a feed", "a\n" + long_line, {"a"}},
      {"two overlong lines", long_line + "\n" + long_line + "\nc\n", {"c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.bytes, 64), c.lines) << c.what;
}

// The peak resident memory of this process in KiB (each test runs in a process of its own).
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Gigabytes without a line feed: what the reader holds stays near its limit.
TEST(LineReader, AnEndlessLineDoesNotGrowMemory) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  constexpr size_t kTotal = size_t{1} << 30;  // 1 GiB, no line feed until the very end
  std::thread writer([&] {
    const std::string block(1 << 20, 'x');
    for (size_t sent = 0; sent < kTotal; sent += block.size())
      if (::write(fds[1], block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    (void)::write(fds[1], "\nok\n", 4);
    ::close(fds[1]);
  });
  LineReader reader{job_process::UniqueFd(fds[0])};
  reader.max_line = 1 << 20;
  auto first = reader.next_line();
  writer.join();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);  // not the skipped line
  EXPECT_EQ(*first, "ok");
  EXPECT_FALSE(reader.next_line());
  EXPECT_LT(peak_resident_kib(), 256 * 1024) << "the skipped line was held";
}

}  // namespace
}  // namespace qm::local_ai::pool
