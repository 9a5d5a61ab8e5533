// The home server's sockets and programs started beside it: a program started with no care for our
// descriptors (as any library may start one) inherits none of the server's sockets, and the port is
// free again as soon as the server stops, while that program still runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "home_server/server.h"
#include "tests/home_server/client.h"

extern char** environ;

namespace qm::home_server::test {
namespace {

using namespace std::chrono_literals;

// The sockets whose local end is `port` (the server's listener and its accepted connections), by
// inode, from the kernel's table.
std::set<std::string> server_socket_inodes(uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local.ends_with(wanted) && inode != "0") inodes.insert(inode);
  }
  return inodes;
}

// How many of those sockets another process holds.
int held_by(pid_t pid, const std::set<std::string>& inodes) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(entry.path(), lec).string();
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) ++count;
  }
  return count;
}

bool can_listen_on(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

class Descriptors : public HomeServerTest {};

TEST_F(Descriptors, AProgramStartedBesideTheServerHoldsNoneOfItsSocketsAndThePortIsFreeAtStop) {
  auto info = start();
  auto device = upgrade(*info.port, proof_query(*info.token));  // an accepted connection too
  ASSERT_EQ(device.status, 101);

  // A plain spawn without any descriptor care: only close-on-exec keeps our sockets from it.
  pid_t pid = 0;
  char sleep_name[] = "sleep", seconds[] = "600";
  char* argv[] = {sleep_name, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists("/proc/" + std::to_string(pid) + "/exe") &&
                                      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe")
                                          .filename() == "sleep"; }));
  const auto inodes = server_socket_inodes(*info.port);
  EXPECT_GE(inodes.size(), 2u);  // the listener and the device's connection
  EXPECT_EQ(held_by(pid, inodes), 0);

  ASSERT_TRUE(home_server_stop(*state_));
  EXPECT_TRUE(eventually([&] { return can_listen_on(*info.port); }));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace qm::home_server::test
