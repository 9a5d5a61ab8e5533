// A fake program on PATH for the tests of plugins that hand work to desktop helpers: a shell script
// that appends its arguments (one per line, then a "--" line) to a log file, found first on PATH.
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
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log_.string()
                          << "'; done\necho -- >> '" << log_.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  // What the program was called with so far (waits up to `patience` for a first call).
  std::string calls(std::chrono::seconds patience = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!std::filesystem::exists(log_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool called() const { return std::filesystem::exists(log_); }

 private:
  std::filesystem::path log_;
};

}  // namespace qm::test
