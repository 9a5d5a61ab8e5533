// Shared by the helper-job tests: a program path of its own with fake helper scripts beside it,
// temporary data and cache folders, the media state, and the records a job sends on its channel.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "job_process/progress.h"
#include "local_ai_custom_files/fixture.h"
#include "core/result.h"
#include "local_media/jobs.h"
#include "local_media/local_media_state.h"
#include "local_media/media_files.h"

namespace qm::local_media {

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

inline const std::string kPng = "\x89PNG\r\n\x1a\n-fake-png";

class HelperJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    std::filesystem::create_directories(dir_.path() / "bin");
    set_current_exe_for_tests(dir_.path() / "bin" / "quillmoor");
  }
  void TearDown() override {
    set_current_exe_for_tests({});
    ::unsetenv("XDG_CACHE_HOME");
  }

  // The fake helper `name`: `body` in a shell script padded past the placeholder size.
  void helper(std::string_view name, const std::string& body) {
    const std::filesystem::path path = dir_.path() / "bin" / std::string(name);
    test::write_file(path, "#!/bin/sh\n" + body + "\nexit $?\n#" + std::string(kPlaceholderMaxBytes, 'x') + "\n");
    ::chmod(path.c_str(), 0755);
  }

  // A file in a model's folder of the store.
  void model_file(std::string_view model, std::string_view file) {
    test::write_file(home_.store() / "media" / std::string(model) / std::string(file), "w");
  }

  job_process::ChannelSend sender() {
    return [this](const std::string& json) {
      std::lock_guard lock(mutex_);
      events_.push_back(json);
    };
  }

  // A helper body that marks its start, then waits until its process tree is killed.
  std::string blocking_body() const {
    return "touch '" + (dir_.path() / "started").string() + "'\nsleep 600 &\nwait\n";
  }

  // Runs `job` (its helper made of blocking_body()) on another thread, cancels `job_id` once the
  // helper runs, and checks that the job replied "cancelled" and cleaned up.
  void expect_cancelled_while_running(const std::function<Result<std::string>()>& job, const std::string& job_id) {
    auto running = std::async(std::launch::async, job);
    while (state_.pid.load() == 0 || !std::filesystem::exists(dir_.path() / "started")) std::this_thread::yield();
    local_media_cancel(state_, job_id);
    auto reply = running.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "cancelled");
    EXPECT_FALSE(state_.cancel.load());
    EXPECT_FALSE(work_left());
    EXPECT_EQ(state_.book.finished.back(), job_id);
  }

  struct HelperCase {
    std::string body;
    std::string error;
  };
  // For each case: the helper `name` made of the case's body, then `job`, which must fail with the
  // case's error and leave no work folder behind.
  void expect_helper_failures(std::string_view name, const std::vector<HelperCase>& cases,
                              const std::function<Result<std::string>()>& job) {
    for (const auto& c : cases) {
      helper(name, c.body);
      auto reply = job();
      ASSERT_FALSE(reply) << c.body;
      EXPECT_EQ(reply.error().message, c.error) << c.body;
      EXPECT_FALSE(work_left()) << c.body;
    }
  }

  std::filesystem::path work() const { return dir_.path() / "cache" / "com.quillmoor.quillmoor" / "local-media"; }
  bool work_left() const {
    std::error_code ec;
    return std::filesystem::exists(work(), ec) && !std::filesystem::is_empty(work(), ec);
  }

  test::TempDir dir_{"qm-media-job"};
  test::DataHome home_{dir_.path() / "data"};
  shell::PathResolver paths_;
  LocalMediaState state_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace qm::local_media
