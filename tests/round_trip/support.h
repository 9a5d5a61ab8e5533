// A round-trip folder of its own for each test: XDG_DATA_HOME points into a temporary folder.
#pragma once

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "round_trip/work.h"
#include "shell/paths.h"
#include "support/temp_dir.h"

namespace qm::round_trip::testing {

namespace fs = std::filesystem;

class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1); }

  fs::path root() const { return *round_trip_dir(paths_); }

  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // Sets a file's modification time to `seconds` after the Unix epoch (and `nanos` beyond).
  static void set_mtime(const fs::path& path, long seconds, long nanos = 0) {
    struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  test::TempDir tmp_{"qm-round-trip"};
  shell::PathResolver paths_;
};

}  // namespace qm::round_trip::testing
