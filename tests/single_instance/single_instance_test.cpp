// One instance per user: hand-over of a later launch, stale sockets, the private folder, long
// folder paths, other users and broken messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "core/log.h"
#include "shell/fixture.h"
#include "single_instance/single_instance.h"
#include "support/temp_dir.h"

namespace qm::single_instance {
namespace {

namespace fs = std::filesystem;
using shell::testing::Harness;

// Drives the single-instance plugin through real sockets and real folders. One harness plays the
// running instance and records what reaches its callback, while later launches are built against
// the same folder, in this process or in a forked child. Callbacks are collected by pumping the
// first launch's loop, so a test pumps before it looks at what was received. Other tests call the
// message codec and the folder preparation directly, or write raw bytes to the socket, to check
// what is refused.
struct Received {
  std::vector<Launch> launches;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  // The first launch: its hand-overs go to `received`.
  Harness first(const fs::path& folder) {
    Options o;
    o.launch = {{"quillmoor"}, "/"};
    o.folder = folder;
    // The callback writes into the fixture, so the harness must not outlive it; the tests keep the
    // harness as a local of the test body, which is destroyed first.
    o.on_second_instance = [this](shell::App&, const std::vector<std::string>& args, const std::string& cwd) {
      received_.launches.push_back({args, cwd});
    };
    shell::Builder b;
    b.plugin(make_plugin(std::move(o)));
    return shell::testing::build(std::move(b));
  }

  // A later launch in this process: its build ends where the process would.
  std::string later(const fs::path& folder, Launch launch, int* ended = nullptr) {
    Options o;
    o.launch = std::move(launch);
    o.folder = folder;
    // Replaces the real end of the process, which would take the test runner with it. Since this
    // one returns, the build carries on and fails with the plugin's message, which the caller then
    // compares.
    o.end_process = [ended] {
      if (ended) ++*ended;
    };
    shell::Builder b;
    b.plugin(make_plugin(std::move(o)));
    auto app = std::move(b).build(shell::testing::two_window_context(), std::make_unique<shell::headless::Backend>());
    // A launch that did build is destroyed on return, so "built" leaves no second instance
    // running.
    return app ? "built" : app.message();
  }

  test::TempDir tmp_{"qm-single"};
  Received received_;
};

TEST(LaunchMessage, CarriesAnyBytesAndRefusesWhatDoesNotFit) {
  // The explicit length of 3 keeps the zero byte inside the last argument; a plain literal would
  // stop at "a". The empty argument and the byte that is not valid UTF-8 must survive too.
  const Launch launch{{"quillmoor", std::string("caf\xE9.fountain"), "", "-x", std::string("a\0b", 3)}, "/home/me"};
  auto back = decode_launch(encode_launch(launch));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, launch);
  const std::string good = encode_launch(launch);
  // One byte more or one byte less than a good message must both fail, so decoding has to use up
  // the message exactly.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"empty", ""},
      {"trailing byte", good + "x"},
      {"cut short", good.substr(0, good.size() - 1)},
      {"too many arguments", std::string("\xFF\xFF\0\0", 4)},
      {"argument past the end", std::string("\x01\0\0\0\xFF\0\0\0", 8) + "abc"},
      {"no working folder", std::string("\0\0\0\0", 4)},
      {"too long", std::string(kMaxMessageBytes + 1, '\0')},
  };
  for (const auto& [what, bytes] : broken) EXPECT_FALSE(decode_launch(bytes)) << what;
}

TEST_F(SingleInstanceTest, ALaterLaunchHandsOverAndEnds) {
  const fs::path folder = tmp_ / "run" / "com.quillmoor.quillmoor";
  Harness h = first(folder);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / kSocketName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int ended = 0;
  const Launch launch{{"quillmoor", "notes.fountain", std::string("\xE9t\xE9.txt")}, "/work/elsewhere"};
  EXPECT_EQ(later(folder, launch, &ended), "plugin single-instance failed to start: handed over to the running instance");
  EXPECT_EQ(ended, 1);
  // The callback arrives through the first launch's loop, so checking the list without pumping
  // could come too early.
  ASSERT_TRUE(h.loop->pump_until([&] { return received_.launches.size() == 1; }));
  EXPECT_EQ(received_.launches[0], launch);

  EXPECT_EQ(later(folder, {{"quillmoor"}, "/"}, &ended), "plugin single-instance failed to start: handed over to the running instance");
  ASSERT_TRUE(h.loop->pump_until([&] { return received_.launches.size() == 2; }));

  // Once the first one has gone, the next launch is the first again.
  h.app.reset();
  EXPECT_FALSE(fs::exists(folder / kSocketName));
  EXPECT_EQ(later(folder, {{"quillmoor"}, "/"}, &ended), "built");
  // Still 2 from the two hand-overs: the launch that became the first did not ask to end the
  // process.
  EXPECT_EQ(ended, 2);
}

TEST_F(SingleInstanceTest, TheSecondProcessEndsWithCodeZero) {
  const fs::path folder = tmp_ / "run";
  Harness h = first(folder);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // No end_process is set here, so the plugin's own default has to end the child, with code 0.
    Options o;
    o.launch = {{"quillmoor", "from-child"}, "/"};
    o.folder = folder;
    shell::Builder b;
    b.plugin(make_plugin(std::move(o)));
    auto app = std::move(b).build(shell::testing::two_window_context(), std::make_unique<shell::headless::Backend>());
    // Codes 3 and 4 tell a build that succeeded from one that failed without ending the process.
    // _Exit skips destructors, so the child does not clean up the parent's temporary folder.
    std::_Exit(app ? 3 : 4);  // never reached when the hand-over ends the process
  }
  ASSERT_TRUE(h.loop->pump_until([&] { return received_.launches.size() == 1; }));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(received_.launches[0].args, (std::vector<std::string>{"quillmoor", "from-child"}));
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplaced) {
  const fs::path folder = tmp_ / "run";
  ASSERT_TRUE(prepare_private_folder(folder));
  // A socket left behind by a process that ended without tidying up.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (folder / kSocketName).c_str());
  // Binding creates the socket file and closing the descriptor does not remove it, which leaves a
  // name that nobody listens on.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  ASSERT_TRUE(fs::exists(folder / kSocketName));

  Harness h = first(folder);
  EXPECT_EQ(later(folder, {{"quillmoor", "x"}, "/"}), "plugin single-instance failed to start: handed over to the running instance");
  ASSERT_TRUE(h.loop->pump_until([&] { return received_.launches.size() == 1; }));
}

TEST_F(SingleInstanceTest, AFolderDeeperThanASocketAddressHolds) {
  fs::path folder = tmp_.path();
  while (folder.native().size() < 300) folder /= std::string(60, 'd');
  // A Unix socket address holds 108 bytes of path on Linux. Each round adds 61 characters, so a
  // 30-character start ends at 335 after five rounds, while each folder name stays within the
  // usual 255-byte limit.
  Harness h = first(folder);
  EXPECT_EQ(later(folder, {{"quillmoor", "deep"}, "/"}), "plugin single-instance failed to start: handed over to the running instance");
  ASSERT_TRUE(h.loop->pump_until([&] { return received_.launches.size() == 1; }));
}

TEST_F(SingleInstanceTest, TheFolderMustBePrivateAndOurOwn) {
  const fs::path open = tmp_ / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  // A folder of our own that is too open is tightened, not refused.
  ASSERT_TRUE(prepare_private_folder(open));
  EXPECT_EQ(fs::status(open).permissions(), fs::perms::owner_all);

  fs::create_directories(tmp_ / "real");
  fs::create_symlink(tmp_ / "real", tmp_ / "link");
  // The link is refused even though it points to a real folder of the same user.
  auto linked = prepare_private_folder(tmp_ / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.message(), (tmp_ / "link").string() + " is not a folder");

  // Giving a folder to another user needs root, so this part is skipped for ordinary users.
  if (::geteuid() == 0) {
    const fs::path theirs = tmp_ / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto refused = prepare_private_folder(theirs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(), theirs.string() + " belongs to another user");
    EXPECT_EQ(later(theirs, {{"quillmoor"}, "/"}), "plugin single-instance failed to start: " + refused.message());
  }
}

TEST_F(SingleInstanceTest, BrokenMessagesAndOtherUsersAreRefused) {
  const fs::path folder = tmp_ / "run";
  // Set up before the first launch so that its log lines are captured from the start.
  log::Capture capture;
  Harness h = first(folder);
  auto send_raw = [&](const std::string& bytes) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (folder / kSocketName).c_str());
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(s);
      return std::string("no connection");
    }
    // MSG_NOSIGNAL keeps a peer that has already closed from killing the test with SIGPIPE. The
    // result is not checked, because the answer shows the outcome.
    [[maybe_unused]] auto n = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(s, SHUT_WR);
    char c = 0;
    // An accepted hand-over is answered with "k"; a connection closed without an answer gives an
    // empty string.
    std::string answer = ::read(s, &c, 1) == 1 ? std::string(1, c) : "";
    ::close(s);
    return answer;
  };
  EXPECT_EQ(send_raw("not a launch"), "");
  EXPECT_TRUE(capture.contains("a later launch could not be read: the message is malformed"));

  if (::geteuid() == 0) {
    // Opened up on purpose so that another user reaches the socket at all.
    fs::permissions(tmp_.path(), fs::perms::all);
    // With the file modes out of the way, the refusal has to come from the check of who is
    // connecting.
    fs::permissions(folder, fs::perms::all);
    fs::permissions(folder / kSocketName, fs::perms::all);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first: once the user id is no longer root, the process may not change its
      // group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
      std::_Exit(send_raw(encode_launch({{"quillmoor", "/etc/shadow"}, "/"})) == "k" ? 1 : 0);
    }
    int status = 0;
    // This thread blocks here without pumping the loop, so the refusal cannot depend on the loop
    // being pumped.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user's hand-over was answered: " << status;
    // The child also exits with 0 when it could not connect, so this log line is what proves the
    // connection was made and turned down.
    EXPECT_TRUE(capture.contains("refused a hand-over from another user"));
  }
  // Gives a hand-over that was wrongly accepted the chance to arrive before the list is checked.
  h.loop->pump();
  EXPECT_TRUE(received_.launches.empty());
  // A good launch still gets through afterwards.
  EXPECT_EQ(later(folder, {{"quillmoor"}, "/"}), "plugin single-instance failed to start: handed over to the running instance");
  ASSERT_TRUE(h.loop->pump_until([&] { return received_.launches.size() == 1; }));
}

}  // namespace
}  // namespace qm::single_instance
