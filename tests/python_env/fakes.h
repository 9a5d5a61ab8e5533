// Fake interpreters and tools for the tests: small shell scripts written into a temporary folder
// that print a probe line or misbehave.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../support/temp_dir.h"

namespace qm::python_env::testing {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A script with the given body after the "#!/bin/sh" line, executable.
inline fs::path write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::string probe_line(const std::string& prefix, const std::string& version = "3.11.4") {
  return "QUILLMOOR_PROBE {\"python\":\"" + version + "\",\"prefix\":\"" + prefix +
         "\",\"venv\":false,\"machine\":\"x86_64\",\"packages\":{\"torch\":null,\"numpy\":\"1.26.4\"}}";
}

// An interpreter that answers the probe with a record whose prefix is `prefix`.
inline fs::path fake_python(const fs::path& path, const std::string& prefix) {
  return write_script(path, "echo 'some warning first'\necho '" + probe_line(prefix) + "'\n");
}

}  // namespace qm::python_env::testing
