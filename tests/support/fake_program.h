// A fake program on PATH for the tests of plugins that hand work to desktop helpers: a shell script
// that appends its arguments (one per line, then a "--" line) to a log file, found first on PATH.
// The program is usually started without being waited for, so the log is read only once it ends
// with a whole call.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace qm::test {

class FakeProgram {
 public:
  FakeProgram(const std::filesystem::path& dir, const std::string& name) : log_(dir / (name + ".log")) {
    std::filesystem::create_directories(dir / "bin");
    const auto script = dir / "bin" / name;
    // One append per call, its "--" line last.
    std::ofstream(script) << "#!/bin/sh\ncall=$(for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --)\n"
                          << "printf '%s\\n' \"$call\" >> '" << log_.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  // What the program was called with so far: waits up to `patience` for a first call, and for the
  // log to end with a whole call.
  std::string calls(std::chrono::seconds patience = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      std::ifstream in(log_);
      std::string text(std::istreambuf_iterator<char>(in), {});
      const bool whole = text == "--\n" || text.ends_with("\n--\n");
      if (whole || std::chrono::steady_clock::now() >= deadline) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool called() const { return std::filesystem::exists(log_); }

 private:
  std::filesystem::path log_;
};

}  // namespace qm::test
