// The command's body through a headless application with the page's file-system scope and a
// scripted consent dialog on a scripted clock.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "ai_read/commands.h"
#include "ai_read/consent_texts.h"
#include "ai_read/paths.h"
#include "file_scope/support.h"

namespace qm::ai_read {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers as scripted after the scripted time has passed on the test's clock; notes every request.
class ScriptedDialog : public ConsentDialog {
 public:
  ConsentAnswer answer = ConsentAnswer::allow;
  std::chrono::milliseconds think{1000ms};
  std::function<void()> while_open;  // runs while the dialog is open
  std::vector<ConsentRequest> asked;

  ConsentAnswer ask(const ConsentRequest& request) override {
    asked.push_back(request);
    if (while_open) while_open();
    time += think;
    return answer;
  }

  Clock clock() {
    return [this] { return time; };
  }

  SteadyClock::time_point time{};
};

class AiRead : public file_scope::testing::ScopeTest {
 protected:
  Result<std::string> read(const std::string& path, std::optional<std::string> locale = std::nullopt) {
    return ai_read_file(*h_.app, dialog_, path, locale, dialog_.clock());
  }

  void expect_error(const std::string& path, const std::string& error, bool asked) {
    dialog_.asked.clear();
    auto got = read(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.message(), error) << path;
    EXPECT_EQ(dialog_.asked.size(), asked ? 1u : 0u) << path;
  }

  // The dialog was asked once, with these texts and the quoted path after the body.
  void expect_one_request(const ConsentTexts& texts, const std::string& quoted) {
    ASSERT_EQ(dialog_.asked.size(), 1u);
    const ConsentRequest& r = dialog_.asked[0];
    EXPECT_EQ(r.title, texts.title);
    EXPECT_EQ(r.message, texts.body + "\n\n" + quoted);
    EXPECT_EQ(r.allow, texts.allow);
    EXPECT_EQ(r.deny, texts.deny);
  }

  void SetUp() override {
    ScopeTest::SetUp();
    // The private files exist before the start that forbids them.
    touch(config() / "mcp.json", "{\"token\":\"secret\"}");
    touch(config() / "ai_endpoints.json", "{\"key\":\"secret\"}");
    touch(app_dirs().local_data / "round-trip" / "job" / "take.wav");
    h_ = run();
  }

  shell::testing::Harness h_;
  ScriptedDialog dialog_;
};

TEST_F(AiRead, AnAllowedFileIsReadWithTheDialogNamingIt) {
  const fs::path file = touch(files_ / "draft notes.txt", std::string("scene\0one\xFF", 10));
  auto got = read("  " + file.string() + " \n");
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(*got, std::string("scene\0one\xFF", 10));
  expect_one_request({"Let the AI read this file?",
                      "The AI asked to read this file on your computer and use it in your project:", "Allow",
                      "Don't allow"},
                     "\"" + file.string() + "\"");
}

TEST_F(AiRead, TheDialogSpeaksThePagesLanguageAndShowsTheResolvedPathEscaped) {
  const fs::path file = touch(files_ / "evil\xE2\x80\xAEtxt.exe \"q\"", "x");
  fs::create_symlink(files_, home_ / "link");
  ASSERT_TRUE(read((home_ / "link" / file.filename()).string(), "de_AT"));
  expect_one_request({"KI diese Datei lesen lassen?",
                      "Die KI möchte diese Datei auf Ihrem Computer lesen und in Ihrem Projekt verwenden:", "Erlauben",
                      "Nicht erlauben"},
                     "\"" + files_.string() + "/evil\\u{202E}txt.exe \\\"q\\\"\"");
}

TEST_F(AiRead, OnlyTheAllowButtonAfterTheMinimumTimeAllows) {
  const fs::path file = touch(files_ / "a.txt", "abc");
  struct Case {
    ConsentAnswer answer;
    std::chrono::milliseconds think;
    bool allowed;
  } cases[] = {
      {ConsentAnswer::allow, 800ms, true},      {ConsentAnswer::allow, 799ms, false},
      {ConsentAnswer::allow, 0ms, false},       {ConsentAnswer::deny, 5000ms, false},
      {ConsentAnswer::dismissed, 5000ms, false},
  };
  for (const auto& c : cases) {
    dialog_.answer = c.answer;
    dialog_.think = c.think;
    auto got = read(file.string());
    if (c.allowed) {
      ASSERT_TRUE(got) << got.message();
      EXPECT_EQ(*got, "abc");
    } else {
      ASSERT_FALSE(got) << c.think.count();
      EXPECT_EQ(got.message(), "declined");
    }
  }
  EXPECT_EQ(dialog_.asked.size(), std::size(cases));
}

TEST_F(AiRead, BadPathsAndPrivateFilesAreRefusedWithoutAsking) {
  fs::create_symlink(config() / "ai_endpoints.json", files_ / "endpoints-link.json");
  fs::create_symlink(config(), files_ / "config-link");
  fs::create_symlink(files_ / "nowhere.txt", files_ / "dangling");
  const std::string missing = "could not read the file: No such file or directory";
  const std::string forbidden = "that file may not be read";
  struct Case {
    std::string path, error;
  } cases[] = {
      {"", "no path given"},
      {"notes.txt", "give the file's full path"},
      {"//server/share/a.txt", "only a file on this computer can be read"},
      {"\\\\server\\share\\a.txt", "only a file on this computer can be read"},
      {(files_ / "missing.txt").string(), missing},
      {(files_ / "dangling").string(), missing},
      {(config() / "mcp.json").string(), forbidden},
      {(files_ / "endpoints-link.json").string(), forbidden},
      {(files_ / "config-link" / "mcp.json").string(), forbidden},
      {(files_ / ".." / fs::relative(config(), tmp_.path()) / "ai_endpoints.json").string(), forbidden},
      {(app_dirs().local_data / "round-trip" / "job" / "take.wav").string(), forbidden},
  };
  for (const auto& c : cases) expect_error(c.path, c.error, false);
}

TEST_F(AiRead, WhatIsNotAReadableFileIsRefusedAfterApproval) {
  fs::create_directories(files_ / "folder");
  expect_error((files_ / "folder").string(), "that is not a file", true);

  const fs::path big = files_ / "big.bin";
  touch(big, "");
  fs::resize_file(big, kMaxReadBytes + 1);  // sparse: no disk space taken
  expect_error(big.string(), "that file is too large", true);

  if (::geteuid() != 0) {
    const fs::path locked = touch(files_ / "locked.txt", "x");
    fs::permissions(locked, fs::perms::none);
    expect_error(locked.string(), "could not read the file: Permission denied", true);
  }
}

// Set in a child process only: no address space beyond what it holds now and a little more.
void limit_address_space_to_current_plus(std::size_t extra) {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kib;
      break;
    }
  }
  const rlimit limit{kib * 1024 + extra, kib * 1024 + extra};
  ::setrlimit(RLIMIT_AS, &limit);
}

TEST_F(AiRead, AReadThatCannotFinishSaysTheReadStopped) {
  // A file of exactly the largest size is read; with too little memory for it the step ends by an
  // exception, which the command words as its own failure.
  const fs::path largest = touch(files_ / "largest.bin", "");
  fs::resize_file(largest, kMaxReadBytes);  // sparse
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        limit_address_space_to_current_plus(std::size_t{256} << 20);
        auto got = read(largest.string());
        std::fprintf(stderr, "reply: %s\n", got ? "the bytes" : got.message().c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "reply: the read stopped: std::bad_alloc");
}

TEST_F(AiRead, FilesAreReadWhole) {
  std::string large(3 * 65536 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
  for (const std::string& content : {std::string(), std::string("x"), large}) {
    const fs::path file = touch(files_ / "f.bin", content);
    auto got = read(file.string());
    ASSERT_TRUE(got) << got.message();
    EXPECT_EQ(*got, content) << content.size();
  }
}

TEST_F(AiRead, AFileSwappedWhileTheDialogIsOpenIsNotRead) {
  const fs::path file = touch(files_ / "draft.txt", "draft");
  const fs::path other = touch(files_ / "other.txt", "other");
  // Replaced by a link to another file.
  dialog_.while_open = [&] {
    fs::remove(file);
    fs::create_symlink(other, file);
  };
  expect_error(file.string(), "the file changed while it was being approved", true);

  // A link along the way now leads elsewhere.
  fs::create_directories(files_ / "a");
  fs::create_directories(files_ / "b");
  touch(files_ / "a" / "x.txt", "a");
  touch(files_ / "b" / "x.txt", "b");
  fs::create_directory_symlink(files_ / "a", files_ / "cur");
  dialog_.while_open = [&] {
    fs::remove(files_ / "cur");
    fs::create_directory_symlink(files_ / "b", files_ / "cur");
  };
  expect_error((files_ / "cur" / "x.txt").string(), "the file changed while it was being approved", true);

  // Removed: the resolution fails.
  dialog_.while_open = [&] { fs::remove(other); };
  expect_error(other.string(), "could not read the file: No such file or directory", true);
}

// Two requests at once: the second dialog is shown only once the first has its answer.
TEST_F(AiRead, DialogsAreShownOneAtATime) {
  const fs::path file = touch(files_ / "a.txt", "abc");
  struct Overlap : ConsentDialog {
    std::mutex m;
    std::condition_variable cv;
    int open = 0, most = 0, shown = 0;
    ConsentAnswer ask(const ConsentRequest&) override {
      std::unique_lock lock(m);
      most = std::max(most, ++open);
      ++shown;
      cv.notify_all();
      // The first dialog stays open a while so that a second one, were it let through, would
      // overlap it; the test passes either way when the lock works.
      if (shown == 1) cv.wait_for(lock, 200ms, [&] { return shown > 1; });
      --open;
      return ConsentAnswer::allow;
    }
  } overlap;
  std::atomic<SteadyClock::time_point::rep> ticks{0};
  const Clock clock = [&] { return SteadyClock::time_point(SteadyClock::duration(ticks += 1'000'000'000)); };
  std::vector<std::thread> threads;
  std::atomic<int> read_ok{0};
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (auto got = ai_read_file(*h_.app, overlap, file.string(), std::nullopt, clock); got && *got == "abc") ++read_ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlap.shown, 3);
  EXPECT_EQ(overlap.most, 1);
  EXPECT_EQ(read_ok.load(), 3);
}

TEST_F(AiRead, NothingIsReadWithoutAFileScope) {
  const fs::path file = touch(files_ / "a.txt", "abc");
  auto bare = shell::testing::build(shell::Builder());
  auto got = ai_read_file(*bare.app, dialog_, file.string(), std::nullopt, dialog_.clock());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), "that file may not be read");
  EXPECT_TRUE(dialog_.asked.empty());
}

TEST_F(AiRead, TheRegisteredDialogIsTheOneAsked) {
  const fs::path file = touch(files_ / "a.txt", "abc");
  auto registered = std::make_shared<ScriptedDialog>();
  registered->answer = ConsentAnswer::deny;
  ASSERT_TRUE(h_.app->manage<ConsentDialog>(registered));
  auto got = ai_read_file(*h_.app, file.string(), std::string("fr"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), "declined");
  ASSERT_EQ(registered->asked.size(), 1u);
  EXPECT_EQ(registered->asked[0].title, "Laisser l'IA lire ce fichier ?");
}

}  // namespace
}  // namespace qm::ai_read
