// A flood of idle connections against the MCP server in a process with few descriptors: the
// server keeps within its share, the rest of the application can still open files, a fresh client
// is served, and everything recovers when the flood ends, even after the process ran out entirely.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mcp/fixture.h"
#include "net_runtime/descriptors.h"
#include "support/eventually.h"

extern char** environ;

namespace qm::mcp::test {
namespace {

using namespace std::chrono_literals;
using Verb = http::verb;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// Waits for a line on its standard input, opens `count` connections to the port (with its own
// descriptor limit raised back to the hard one), prints how many it opened, and holds them until it
// is killed.
constexpr const char* kFlooder = R"PY(
import resource, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
sys.stdin.readline()
held = []
for _ in range(int(sys.argv[2])):
    try:
        held.append(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10))
    except OSError:
        break
print(len(held), flush=True)
sys.stdin.read()
)PY";

struct Flooder {
  pid_t pid = 0;
  int out = -1;
  int in = -1;
  Flooder(uint16_t port, int count) {
    int out_pipe[2], in_pipe[2];
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::string port_text = std::to_string(port), count_text = std::to_string(count);
    std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>("-c"), const_cast<char*>(kFlooder),
                               port_text.data(), count_text.data(), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(in_pipe[0]);
    out = out_pipe[0];
    in = in_pipe[1];
  }
  // Starts the flood; how many connections it opened (-1 when it gave no answer).
  int opened() {
    EXPECT_EQ(::write(in, "go\n", 3), 3);
    std::string text;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') text += c;
    return text.empty() ? -1 : std::stoi(text);
  }
  void release() {
    if (pid == 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = 0;
    ::close(out);
    ::close(in);
  }
  ~Flooder() { release(); }
};

struct DescriptorLimit {
  rlimit saved{};
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

template <typename Done>
bool wait_until(Done done, std::chrono::seconds limit = 60s) { return ::qm::test::eventually(done, limit, 10ms); }

bool can_open_a_file() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class Flood : public ServerTest {
 protected:
  // The status of a ping, or 0 when the connection failed.
  int ping(const McpServerInfo& info) {
    try {
      return request(*info.port, Verb::post, auth(info), kPing).status;
    } catch (const std::exception&) {
      return 0;
    }
  }
};

TEST_F(Flood, IdleConnectionsStayWithinTheShareAndEverythingRecovers) {
  DescriptorLimit limit(256);
  page_->set_answer([](const FakePage::Request&) { return std::string(R"({"jsonrpc":"2.0","id":1,"result":{}})"); });
  auto info = start();
  const size_t budget = net::connection_budget();
  ASSERT_EQ(budget, 256u - 64u);

  // Far more connections than the server may keep: the oldest idle ones make room.
  Flooder flood(*info.port, 1000);
  ASSERT_EQ(flood.opened(), 1000);
  EXPECT_TRUE(wait_until([&] { return net::server_connections().load() + 8 >= budget; }))
      << net::server_connections().load();
  // Shedding closes the oldest idle connections asynchronously, so the count settles within the
  // share once the closes it asked for have run.
  EXPECT_TRUE(wait_until([&] { return net::server_connections().load() <= budget + 2; }))
      << net::server_connections().load() << " connections for a share of " << budget;
  // The rest of the application still finds descriptors, and a fresh client is served.
  EXPECT_TRUE(can_open_a_file());
  EXPECT_EQ(ping(info), 200);

  flood.release();
  EXPECT_TRUE(wait_until([] { return net::server_connections().load() == 0; })) << net::server_connections().load();
  EXPECT_EQ(ping(info), 200);

  // Now the whole process runs out: waiting connections are closed rather than left to spin the
  // loop, and serving resumes as soon as descriptors come back.
  Flooder starved(*info.port, 20);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  EXPECT_EQ(starved.opened(), 20);
  // The listener meets the shortage while the connections wait (no assertion depends on when).
  std::this_thread::sleep_for(200ms);
  for (int fd : taken) ::close(fd);
  starved.release();
  EXPECT_TRUE(wait_until([&] { return ping(info) == 200; }));
}

}  // namespace
}  // namespace qm::mcp::test
