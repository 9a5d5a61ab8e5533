// The Blender installed on this machine, for the tests that run our programs inside it: finding it
// (tests skip with one line when there is none; scripts/bootstrap installs Debian's), running it
// headless on a Python program of the test, standing in for it where our code starts it with its
// window, and reading what the programs made.
//
// A test's Blender gets a home and a temporary folder of the test's own (Blender writes its settings
// and caches into the home even with factory settings), so tests running side by side share nothing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blender/blender.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qm::test {

namespace fs = std::filesystem;

inline constexpr const char* kNoBlender = "Blender is not installed (scripts/bootstrap installs Debian's blender)";

// How long one Blender run of a test may take: a start costs about a second, far more on a machine
// running every test at once.
inline constexpr std::chrono::seconds kBlenderPatience{300};

// Our own discovery, looked up once per test binary.
inline const std::optional<fs::path>& real_blender() {
  static const std::optional<fs::path> found = []() -> std::optional<fs::path> {
    auto b = blender::find_blender();
    return b ? std::optional<fs::path>(b->path) : std::nullopt;
  }();
  return found;
}

// Python shared by the test programs: the numpy alias Blender 3.4's glTF importer needs (a probe
// reads files back the way a user's Blender would, so it needs it as much as our programs do),
// "report" (one JSON line the test reads back) and "import_model" (a 3D file into an empty scene,
// answering the names of the objects it brought).
inline constexpr std::string_view kPythonHelpers = R"PY(import json
import os
import sys

import bpy

try:
    import numpy
    if not hasattr(numpy, "bool"):
        numpy.bool = bool
except ImportError:
    pass


def report(value):
    print("TEST_REPORT " + json.dumps(value), flush=True)


def clear_scene():
    for ob in list(bpy.data.objects):
        bpy.data.objects.remove(ob, do_unlink=True)


def import_model(path):
    clear_scene()
    ext = os.path.splitext(path)[1].lower()
    if ext in (".glb", ".gltf"):
        bpy.ops.import_scene.gltf(filepath=path)
    elif ext == ".obj":
        bpy.ops.wm.obj_import(filepath=path)
    elif ext == ".fbx":
        bpy.ops.import_scene.fbx(filepath=path)
    return sorted(ob.name for ob in bpy.context.scene.objects)


def args():
    return sys.argv[sys.argv.index("--") + 1:]

)PY";

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A test program: the shared helpers, then `body`.
inline fs::path write_program(const fs::path& path, std::string_view body) {
  write_bytes(path, std::string(kPythonHelpers) + std::string(body));
  return path;
}

// The JSON of the program's last "TEST_REPORT " line in `log`; null when there is none.
inline nlohmann::json read_report(const fs::path& log) {
  const std::string text = read_bytes(log);
  constexpr std::string_view kMarker = "TEST_REPORT ";
  const size_t at = text.rfind(std::string("\n") + std::string(kMarker));
  const size_t start = at != std::string::npos ? at + 1 : (text.starts_with(kMarker) ? 0 : std::string::npos);
  if (start == std::string::npos) return nullptr;
  const size_t end = text.find('\n', start);
  return nlohmann::json::parse(text.substr(start + kMarker.size(), end - start - kMarker.size()), nullptr, false);
}

// The JSON chunk of a GLB file; null when the bytes are not one.
inline nlohmann::json glb_json(std::string_view glb) {
  if (glb.size() < 20 || !glb.starts_with("glTF")) return nullptr;
  const auto u32 = [&](size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(glb[at + static_cast<size_t>(i)]);
    return v;
  };
  const std::uint32_t length = u32(12);
  if (glb.substr(16, 4) != "JSON" || 20 + static_cast<size_t>(length) > glb.size()) return nullptr;
  return nlohmann::json::parse(glb.substr(20, length), nullptr, false);
}

// The names of a glTF file's nodes, sorted.
inline std::vector<std::string> gltf_node_names(const nlohmann::json& gltf) {
  std::vector<std::string> names;
  for (const auto& node : gltf.value("nodes", nlohmann::json::array())) names.push_back(node.value("name", ""));
  std::sort(names.begin(), names.end());
  return names;
}

// Every test that runs Blender: skips when there is none, gives Blender a home and temporary
// folder inside the test's own folder.
class RealBlenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!real_blender()) GTEST_SKIP() << kNoBlender;
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "tmp");
    home_.emplace("HOME", (tmp_ / "home").string());
    tmpdir_.emplace("TMPDIR", (tmp_ / "tmp").string());
  }

  const fs::path& blender() const { return *real_blender(); }

  // Runs Blender headless with factory settings on the test program `program` (its arguments
  // after "--"), output into `log`; its exit code, or a failure when it could not run or end.
  ::testing::AssertionResult run(const fs::path& program, const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> words = {blender().string(), "-b", "--factory-startup", "--python", program.string(), "--"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return ::testing::AssertionFailure() << "could not start Blender: " << std::strerror(rc);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kBlenderPatience,
                                  std::chrono::milliseconds(20));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return ::testing::AssertionFailure() << "Blender did not end; its log:\n" << read_bytes(log);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return ::testing::AssertionFailure() << "Blender failed (status " << status << "); its log:\n" << read_bytes(log);
    return ::testing::AssertionSuccess();
  }

  // A program standing in for Blender where our code starts it with its window: it runs the real
  // one headless with factory settings on the arguments it gets, with the test program `after` run
  // next in the same session (before the arguments after "--"). Blender's output goes to
  // `folder`/"blender.log"; "blender.done" appears, holding the exit code, once Blender has ended.
  fs::path headless_stand_in(const fs::path& folder, const fs::path& after) {
    const fs::path program = folder / "bin" / "blender";
    write_bytes(program, "#!/bin/bash\nbefore=()\nwhile [ $# -gt 0 ] && [ \"$1\" != -- ]; do before+=(\"$1\"); shift; done\n'" +
                             blender().string() + "' -b --factory-startup \"${before[@]}\" --python '" + after.string() +
                             "' \"$@\" > '" + (folder / "blender.log").string() + "' 2>&1\necho $? > '" +
                             (folder / "blender.done.tmp").string() + "'\nmv '" + (folder / "blender.done.tmp").string() +
                             "' '" + (folder / "blender.done").string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }

  // Waits for a stand-in's Blender to end; its log.
  static ::testing::AssertionResult wait_stand_in(const fs::path& folder) {
    if (!eventually([&] { return fs::exists(folder / "blender.done"); }, kBlenderPatience, std::chrono::milliseconds(20)))
      return ::testing::AssertionFailure() << "Blender did not end; its log:\n" << read_bytes(folder / "blender.log");
    return ::testing::AssertionSuccess() << read_bytes(folder / "blender.log");
  }

  TempDir tmp_{"qm-real-blender"};
  std::optional<ScopedEnv> home_;
  std::optional<ScopedEnv> tmpdir_;
};

}  // namespace qm::test
