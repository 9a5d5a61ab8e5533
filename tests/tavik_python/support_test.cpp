/*
 * Checks the helpers around a local model server: which model names are accepted, finding a free
 * port, making a work folder, one HTTP exchange and the life of a server handle. The handle tests
 * start a real shell child, and a shared pid slot lets them look on after the handle has stopped
 * or gone. However a child ends, by a kill, by itself or by dropping the handle, the slot must be
 * cleared and the folder removed. The other tests stand alone and leave no folder behind.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "job_process/registry.h"
#include "job_process/spawn.h"
#include "tavik_python/support.h"

namespace qm::tavik_python {
namespace {

namespace fs = std::filesystem;

TEST(DecisionRepo, AcceptsKnownIdsWithGoodRevisions) {
  // Exactly 40 hex digits in mixed case, the full length of a revision. The cases below cut it to
  // 39, stretch it to 41 or swap in a "g", so length and alphabet are tested apart.
  const std::string hex40 = "0123456789abcdefABCDEF0123456789abcdef01";
  struct Case {
    std::string request;
    bool known;
  } cases[] = {
      {"corvenhale/tavik-4b", true},
      {"corvenhale/tavik-0.8b", true},
      {"corvenhale/tavik-27b@", true},
      {"corvenhale/tavik-4b@" + hex40, true},
      {"corvenhale/tavik-4b@" + hex40.substr(0, 39), false},
      {"corvenhale/tavik-4b@" + hex40 + "a", false},
      {"corvenhale/tavik-4b@" + hex40.substr(0, 39) + "g", false},
      {"corvenhale/tavik-4b@@" + hex40.substr(0, 39), false},
      {"corvenhale/tavik-4b@" + hex40.substr(0, 20) + "@" + hex40.substr(0, 19), false},
      {"corvenhale/tavik-8b", false},
      {"Corvenhale/Tavik-4b", false},
      {"", false},
      {"@" + hex40, false},
  };
  // The rows with a second "@" still have 40 characters after the first one (1 + 39, or 20 + 1 +
  // 19), so a length test alone would let them through. An empty revision after "@" is accepted.
  for (const auto& c : cases) EXPECT_EQ(is_known_decision_repo(c.request), c.known) << c.request;
}

TEST(LoopbackPort, IsFreeToBind) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port.ok()) << port.error().message;
  ASSERT_NE(*port, 0);
  // A real bind shows that the helper no longer holds the port itself when it returns.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(*port);
  EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
}

TEST(WorkFolder, IsNewEmptyAndNamedAfterTheProcess) {
  auto a = make_work_folder();
  auto b = make_work_folder();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), fs::temp_directory_path());
  std::string prefix = "quillmoor-tavik-" + std::to_string(::getpid()) + "-";
  // rfind with start position 0 can match just at the beginning, so this is a starts-with test.
  EXPECT_EQ(a->filename().string().rfind(prefix, 0), 0u) << *a;
  EXPECT_TRUE(fs::is_empty(*a));
  fs::remove_all(*a);
  fs::remove_all(*b);
}

TEST(LoopbackClient, RefusedConnectionIsNoReply) {
  // The port was free a moment ago and nothing here listens on it, so the connection is refused
  // well before the 30 second limit.
  auto port = free_loopback_port();
  ASSERT_TRUE(port.ok());
  auto client = loopback_http_client();
  ASSERT_TRUE(client.ok());
  auto [reply, fault] = (*client)->exchange("http://127.0.0.1:" + std::to_string(*port) + "/v1/models", {},
                                            std::nullopt, std::chrono::seconds(30));
  EXPECT_FALSE(reply.has_value());
  EXPECT_FALSE(fault.reply_started);
  EXPECT_FALSE(fault.text.empty());
}

// A server handle around a real child, as the decision server makes it.
std::unique_ptr<TavikServer> handle_for(const std::vector<std::string>& shell_args, std::shared_ptr<RecordedPid> slot) {
  job_process::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = shell_args;
  auto child = job_process::spawn_child(options);
  EXPECT_TRUE(child.ok());
  // Put on the tracked list by hand, so that the tests can see stopping take the pid off again.
  job_process::track_child(*child);
  auto server = std::make_unique<TavikServer>();
  server->child = std::move(*child);
  server->recorded = std::move(slot);
  // Read from the server's child, since the local one has been moved from by now.
  server->recorded->pid = server->child.pid();
  auto folder = make_work_folder();
  EXPECT_TRUE(folder.ok());
  server->work_folder = *folder;
  // The temporary stream closes at the end of the statement. With a file inside, the folder can't
  // go by a plain rmdir and its content must be removed too.
  std::ofstream(*folder / "inside.txt") << "x";
  return server;
}

TEST(ServerHandle, StopKillsClearsAndRemovesTheFolder) {
  auto slot = std::make_shared<RecordedPid>();
  auto server = handle_for({"-c", "sleep 600"}, slot);
  EXPECT_TRUE(child_still_running(*server));
  EXPECT_TRUE(slot->pid.has_value());
  fs::path folder = server->work_folder;
  stop_tavik_server(*server);
  EXPECT_FALSE(slot->pid.has_value());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(job_process::tracked_pids().contains(server->child.pid()));
}

TEST(ServerHandle, EndedChildIsNoticedAndStillCleanedUp) {
  auto slot = std::make_shared<RecordedPid>();
  auto server = handle_for({"-c", "exit 3"}, slot);
  fs::path folder = server->work_folder;
  // The child ends by itself; the liveness check sees it and clears the slot.
  while (child_still_running(*server)) std::this_thread::yield();
  EXPECT_FALSE(slot->pid.has_value());
  // Stopping a child that has already ended still yields its exit code, here the 3 from the shell,
  // and still has the folder to remove.
  auto code = stop_tavik_server(*server);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3u);
  EXPECT_FALSE(fs::exists(folder));
}

TEST(ServerHandle, DroppingAHandleStopsIt) {
  auto slot = std::make_shared<RecordedPid>();
  auto server = handle_for({"-c", "sleep 600"}, slot);
  // Pid and folder are copied first because reset destroys the handle. The slot outlives it
  // through the test's own shared pointer.
  uint32_t pid = server->child.pid();
  fs::path folder = server->work_folder;
  server.reset();
  EXPECT_FALSE(slot->pid.has_value());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(job_process::tracked_pids().contains(pid));
}

}  // namespace
}  // namespace qm::tavik_python
