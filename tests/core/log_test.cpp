/*
 * Runs the logger against real files in temporary folders and reads back what it wrote. StartedLog
 * sets up the environment variable, starts the application log and undoes both when its scope
 * ends, so the tests read a log file only after that scope has closed. The level and the sinks are
 * shared by the whole process, which is why each start has to be undone before another test logs.
 * Rotation is tested on a sink of its own, without the application log.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/app_log.h"
#include "core/log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qm::log::Level;
using qm::test::TempDir;

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts the application log with QUILLMOOR_LOG set to `asked` (unset when null) and takes the
// sinks and the level back when the test ends.
class StartedLog {
 public:
  // The old level is saved in the initializer list, before the start in the body can change it.
  StartedLog(const fs::path& folder, const char* asked, bool to_stderr = false) : previous_(qm::log::level()) {
    if (asked)
      ::setenv(qm::log::kLevelVariable, asked, 1);
    else
      ::unsetenv(qm::log::kLevelVariable);
    // Assigned here and not in the initializer list, since the variable has to be set or cleared
    // first.
    started = qm::log::start_application_log(folder, to_stderr);
  }
  ~StartedLog() {
    // A sink left behind would also receive the records of later tests.
    for (const auto& sink : started.sinks) qm::log::remove_sink(sink);
    qm::log::set_level(previous_);
    ::unsetenv(qm::log::kLevelVariable);
  }
  qm::log::ApplicationLog started;

 private:
  Level previous_;
};

TEST(Log, LevelNames) {
  // Case is ignored and "warning" is a second name for warn, but blanks are not trimmed: "info "
  // gives no level.
  const std::pair<const char*, std::optional<Level>> cases[] = {
      {"trace", Level::trace}, {"DEBUG", Level::debug}, {"Info", Level::info},  {"warn", Level::warn},
      {"warning", Level::warn}, {"error", Level::error}, {"off", Level::off},   {"", std::nullopt},
      {"verbose", std::nullopt}, {"info ", std::nullopt}};
  for (const auto& [text, level] : cases) EXPECT_EQ(qm::log::parse_level(text), level) << text;
}

TEST(Log, TheApplicationLogWritesAtTheAskedLevelToItsFile) {
  struct Case {
    const char* asked;
    Level level;
    bool debug_kept;
    bool info_kept;
  };
  for (const Case& c : {Case{nullptr, Level::info, false, true}, Case{"debug", Level::debug, true, true},
                        Case{"error", Level::error, false, false}}) {
    TempDir dir;
    const fs::path folder = dir / "data" / "logs";  // made when missing
    {
      // Declared after the folder and closed before the read, so the sinks are gone by then while
      // the file still exists.
      StartedLog log(folder, c.asked);
      EXPECT_EQ(log.started.level, c.level);
      EXPECT_EQ(log.started.file, folder / "quillmoor.log");
      qm::log::trace("quill_moor_lib::x", "a trace record");
      qm::log::debug("quill_moor_lib::x", "a debug record");
      qm::log::info("quill_moor_lib::x", "an info record");
      qm::log::error("quill_moor_lib::x", "an error record");
    }
    const std::string text = read_all(folder / "quillmoor.log");
    const std::string name = c.asked ? c.asked : "unset";
    // Debug is the lowest level asked for, so the trace record is dropped in all three cases.
    EXPECT_EQ(text.find("trace record"), std::string::npos) << name;
    EXPECT_EQ(text.find("a debug record") != std::string::npos, c.debug_kept) << name;
    EXPECT_EQ(text.find("an info record") != std::string::npos, c.info_kept) << name;
    EXPECT_NE(text.find("ERROR quill_moor_lib::x an error record"), std::string::npos) << text;
  }
}

TEST(Log, AnUnknownLevelIsReportedAndInfoIsUsed) {
  TempDir dir;
  {
    StartedLog log(dir.path(), "loud");
    EXPECT_EQ(log.started.level, Level::info);
  }
  // The warning about the level goes through the log itself, so it reaches the file only if the
  // file sink is added first.
  EXPECT_NE(read_all(dir / "quillmoor.log")
                .find("WARN quill_moor_lib QUILLMOOR_LOG=loud is not a log level (trace, debug, info, warn, error, "
                      "off): logging at info"),
            std::string::npos);
}

TEST(Log, AFolderThatCannotBeMadeFallsBackToStandardError) {
  TempDir dir;
  std::ofstream(dir / "in-the-way") << "a file, not a folder";
  // A path below a regular file cannot be created, even by root. Standard error was not asked for,
  // yet it becomes the one sink.
  StartedLog log(dir / "in-the-way" / "logs", nullptr);
  EXPECT_TRUE(log.started.file.empty());
  ASSERT_EQ(log.started.sinks.size(), 1u);  // standard error only
  EXPECT_EQ(log.started.level, Level::info);
}

TEST(Log, TheFileIsRotatedBySize) {
  TempDir dir;
  auto sink = qm::log::make_rotating_file_sink(dir / "quillmoor.log", 4096, 2);
  const std::string line(200, 'x');
  // Each record takes over 200 bytes, so 4096 bytes hold at most 20 and the 200 records need at
  // least ten files. Only the current file and two older ones may remain.
  for (int i = 0; i < 200; ++i) sink->write({Level::info, "quill_moor_lib", line + std::to_string(i)});
  sink.reset();
  EXPECT_TRUE(fs::exists(dir / "quillmoor.log"));
  EXPECT_TRUE(fs::exists(dir / "quillmoor.1.log"));
  EXPECT_TRUE(fs::exists(dir / "quillmoor.2.log"));
  EXPECT_FALSE(fs::exists(dir / "quillmoor.3.log"));
  for (const char* name : {"quillmoor.log", "quillmoor.1.log", "quillmoor.2.log"})
    EXPECT_LE(fs::file_size(dir / name), 4096u) << name;
  // The newest record is in the current file.
  EXPECT_NE(read_all(dir / "quillmoor.log").find(line + "199"), std::string::npos);
}

}  // namespace
