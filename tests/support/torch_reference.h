// Independent references written in PyTorch from the published model descriptions: a test writes
// random weights in the published tensor layout, runs a reference script under Debian's python3 with
// python3-torch, and compares the engine's output with the script's. Tests skip (with the reason)
// when PyTorch is missing; scripts/bootstrap installs it, so CI runs them.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

// The interpreter that has PyTorch: Debian's own python3 (a python3 earlier on the PATH may not).
inline std::optional<std::string> torch_python() {
  static const std::optional<std::string> found = []() -> std::optional<std::string> {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      // Finding the module is enough here: importing it takes seconds.
      const std::string probe = std::string(candidate) +
                                " -c 'import importlib.util, sys; sys.exit(importlib.util.find_spec(\"torch\") is None)'"
                                " >/dev/null 2>&1";
      if (std::system(probe.c_str()) == 0) return std::string(candidate);
    }
    return std::nullopt;
  }();
  return found;
}

inline constexpr const char* kNoTorch = "PyTorch (Debian's python3-torch) is not installed: scripts/bootstrap installs it";

// Runs tests/<script> with the arguments (each passed as one word); the script's error output goes
// to `log`. True when it exited with 0.
inline bool run_torch_script(const std::string& script, const std::vector<std::string>& args,
                             const std::filesystem::path& log) {
  auto python = torch_python();
  if (!python) return false;
  const auto quote = [](const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  // One thread: the reference networks are tiny, and a pool of spinning threads per script on a
  // machine running every test binary at once makes each script take minutes.
  std::string command = "OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 " + *python + " " +
                        quote(std::string(QM_SOURCE_DIR) + "/tests/" + script);
  for (const auto& a : args) command += " " + quote(a);
  command += " 2>" + quote(log.string());
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string read_log(const std::filesystem::path& log) {
  std::ifstream in(log);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Raw little-endian 32-bit floats, the form the scripts read and write.
inline void write_floats(const std::filesystem::path& path, const std::vector<float>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

inline std::vector<float> read_floats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<size_t>(in.tellg());
  std::vector<float> values(bytes / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  return values;
}

}  // namespace qm::test
