// The coordinator's reader and writer, the endpoint probe, the listening watch and device labels,
// tested inside this process.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ggml_kit/backends.h"
#include "local_ai/pool/child/child.h"
#include "local_ai/pool/child/coordinator_io.h"
#include "local_ai/pool/child/devices.h"
#include "local_ai/pool/child/endpoint_probe.h"
#include "local_ai/pool/child/listen_watch.h"
#include "local_ai/pool/child/protocol_stream.h"
#include "local_ai_pool_child/pool_fixture.h"
#include "support/temp_dir.h"

namespace qm::local_ai::pool::child {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A pipe whose write end is fed from a thread, so inputs larger than the pipe buffer work.
struct Pipe {
  // An end holds -1 once it is closed, and the destructor skips it. Code that closes an end by
  // hand must reset the field too, or the same number, perhaps reused by then, would be closed a
  // second time.
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Reads back what was written. Our own write end must go first, because read returns 0 only when
  // no write end is left open; the bytes already in the pipe survive that close. Nothing reads
  // while the code under test writes, so its output has to fit in the pipe's buffer.
  std::string drain() {
    ::close(write_end);
    write_end = -1;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_end, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
};

struct ReaderRun {
  std::vector<ToChild> forwarded;
  std::string errors;
  std::shared_ptr<CoordinatorCancelRegistry> registry = make_cancel_registry();
};

// Runs the reader over `input` (then end of input) and collects what it forwarded and reported.
ReaderRun run_reader(const std::string& input, std::shared_ptr<CoordinatorCancelRegistry> registry = nullptr,
                     bool close_channel = false) {
  ReaderRun run;
  // Without a registry from the caller the run keeps its own fresh one; tests pass one in to
  // prepare or poison it beforehand.
  if (registry) run.registry = registry;
  Pipe in;
  Pipe err;
  // The reader runs on the calling thread, so the input has to come from another. Closing the
  // write end after the last byte is what gives the reader its end of input.
  std::thread feeder([&in, &input] {
    (void)write_all(in.write_end, input);
    ::close(in.write_end);
    in.write_end = -1;
  });
  Channel<ToChild> channel;
  // Closed before the reader starts, so that its very first send fails.
  if (close_channel) channel.close();
  coordinator_stdin_reader(in.read_end, channel, *run.registry, err.write_end);
  // The reader may stop before all input is read; unblock the feeder.
  ::close(in.read_end);
  in.read_end = -1;
  // The thread holds references to `in` and `input` and writes `in.write_end`, so it must be
  // finished before the pipe is destroyed.
  feeder.join();
  // Closing the channel makes the loop below end once the queued messages are taken, instead of
  // waiting for more.
  channel.close();
  while (auto m = channel.receive()) run.forwarded.push_back(std::move(*m));
  run.errors = err.drain();
  return run;
}

// The line feed is left to the caller, which lets a test end its input without one.
std::string generate_line(uint32_t id) {
  return R"({"op":"generate","id":)" + std::to_string(id) + R"(,"request":{"modelFile":"m.gguf","prompt":"hi"}})";
}

// The first star unwraps the result of locking, the second reaches the table through the guard.
// The guard is gone when the reference is returned, and a poisoned registry must not be passed in.
std::map<uint32_t, CancelFlag>& table_of(CoordinatorCancelRegistry& registry) {
  auto lock = registry.lock();
  return **lock;  // tests touch the table from one thread at a time
}

// Returns whether `id` is registered and copies its flag while the lock is held. For an unknown id
// `*value` keeps what the caller put there.
bool flag_of(CoordinatorCancelRegistry& registry, uint32_t id, bool* value) {
  auto table = registry.lock();
  auto found = (*table)->find(id);
  if (found == (*table)->end()) return false;
  *value = found->second->load();
  return true;
}

TEST(CoordinatorReader, ForwardsLoadAndGenerateAndSkipsBlankLinesAndCarriageReturns) {
  const std::string load = R"({"op":"load","file":"m.gguf","path":"/m/m.gguf","workers":["127.0.0.1:1"]})";
  // Three lines are to be skipped here: an empty one, one of spaces and a tab, and one holding
  // just a carriage return. The load line itself also ends in a carriage return, which must not
  // spoil its JSON.
  auto run = run_reader("\n   \t\n" + load + "\r\n\r\n" + generate_line(7) + "\n");
  ASSERT_EQ(run.forwarded.size(), 2u);
  const auto* l = std::get_if<ToChild::Load>(&run.forwarded[0].kind);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->workers, std::vector<std::string>{"127.0.0.1:1"});
  // The load line names neither of these two fields, so this checks their defaults.
  EXPECT_TRUE(l->include_local);
  EXPECT_FALSE(l->n_ctx.has_value());
  ASSERT_NE(std::get_if<ToChild::Generate>(&run.forwarded[1].kind), nullptr);
  EXPECT_EQ(run.errors, "");
}

TEST(CoordinatorReader, ReportsBadLinesAndReadsOn) {
  struct Case {
    std::string line;
    std::string error_part;
  };
  // The operation name is matched by case, so "Load" is refused. Ids must fit 32 unsigned bits:
  // 4294967296 is 2^32, one more than the largest. The raw string of the last case holds [1,2
  // without a closing bracket.
  const std::vector<Case> cases = {
      {"not json at all", " at line 1 column "},
      {R"({"op":"Load","file":"a","path":"b","workers":[]})", " at line 1 column "},
      {R"({"op":"launch"})", "launch"},
      {R"({"op":"generate","id":1})", "missing field `request`"},
      {R"({"op":"load","file":"a","path":"b"})", "missing field `workers`"},
      {R"({"op":"cancel","id":-1})", "-1"},
      {R"({"op":"cancel","id":4294967296})", "4294967296"},
      {R"([1,2)", " at line 1 column "},
  };
  for (const auto& c : cases) {
    auto run = run_reader(c.line + "\n" + generate_line(1) + "\n");
    EXPECT_THAT(run.errors, StartsWith("rpc coordinator: bad message: ")) << c.line;
    EXPECT_THAT(run.errors, HasSubstr(c.error_part)) << c.line;
    // One line feed in the error output means one report for each bad line.
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << c.line;
    EXPECT_EQ(run.forwarded.size(), 1u) << "the good line after it still counts: " << c.line;
  }
  // A missing member of a kind is reported without a position.
  auto run = run_reader(R"({"op":"generate","id":1})"
                        "\n");
  EXPECT_EQ(run.errors, "rpc coordinator: bad message: missing field `request`\n");
}

TEST(CoordinatorReader, ATenMebibyteLineIsOneBadMessage) {
  const std::string huge(10 << 20, 'x');
  auto run = run_reader(huge + "\n" + generate_line(2) + "\n");
  EXPECT_THAT(run.errors, StartsWith("rpc coordinator: bad message: "));
  EXPECT_LT(run.errors.size(), 1000u) << "the line itself is not echoed";
  ASSERT_EQ(run.forwarded.size(), 1u);
  // A ten-mebibyte request that is valid reads whole.
  const std::string prompt(10 << 20, 'p');
  run = run_reader(R"({"op":"generate","id":3,"request":{"modelFile":"m","prompt":")" + prompt + "\"}}\n");
  ASSERT_EQ(run.forwarded.size(), 1u);
  EXPECT_EQ(std::get<ToChild::Generate>(run.forwarded[0].kind).request.prompt.size(), prompt.size());
}

TEST(CoordinatorReader, ALastLineWithoutLineFeedCounts) {
  auto run = run_reader(generate_line(9));
  ASSERT_EQ(run.forwarded.size(), 1u);
}

TEST(CoordinatorReader, ShutdownStopsReading) {
  // The unknown member `extra` does not keep the shutdown from being honoured, and the generate
  // after it must not be forwarded.
  auto run = run_reader(generate_line(1) + "\n" +
                        R"({"op":"shutdown","extra":[1]})"
                        "\n" +
                        generate_line(2) + "\n");
  ASSERT_EQ(run.forwarded.size(), 1u);
  EXPECT_EQ(std::get<ToChild::Generate>(run.forwarded[0].kind).id, 1u);
}

TEST(CoordinatorReader, TextThatIsNotUtf8EndsReading) {
  // The byte 0xff occurs nowhere in valid UTF-8. Reading stops at that line without a report, so
  // neither its cancel nor the generate after it takes effect.
  auto run =
      run_reader(generate_line(1) + "\n" + "{\"op\":\"cancel\",\"id\":1,\"x\":\"\xff\"}\n" + generate_line(2) + "\n");
  ASSERT_EQ(run.forwarded.size(), 1u);
  EXPECT_EQ(run.errors, "");
  // Starts as true, so that the false expected below can only come from the registered flag.
  bool cancelled = true;
  ASSERT_TRUE(flag_of(*run.registry, 1, &cancelled));
  EXPECT_FALSE(cancelled);
}

TEST(CoordinatorReader, AClosedChannelEndsReading) {
  auto run = run_reader(generate_line(1) + "\n" + generate_line(2) + "\n", nullptr, /*close_channel=*/true);
  EXPECT_TRUE(run.forwarded.empty());
  // The first generate was registered before the send failed; nothing after it was read.
  bool value = false;
  EXPECT_TRUE(flag_of(*run.registry, 1, &value));
  EXPECT_FALSE(flag_of(*run.registry, 2, &value));
}

TEST(CoordinatorReader, GenerateRegistersAFlagThatALaterCancelSets) {
  // Lines are handled in order, so the flag for 5 exists by the time its cancel arrives.
  auto run = run_reader(generate_line(5) + "\n" +
                        R"({"op":"cancel","id":5})"
                        "\n" +
                        R"({"op":"cancel","id":6})"
                        "\n");
  bool cancelled = false;
  ASSERT_TRUE(flag_of(*run.registry, 5, &cancelled));
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(flag_of(*run.registry, 6, &cancelled)) << "a cancel of an unknown id registers nothing";
  EXPECT_EQ(run.forwarded.size(), 1u) << "cancel is not forwarded";
}

TEST(CoordinatorReader, ARepeatedGenerateKeepsTheRegisteredFlag) {
  auto registry = make_cancel_registry();
  // Set to true beforehand and compared below as a pointer: the same flag object must still be
  // registered, since a replacement would lose a cancel that had already been noted.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  table_of(*registry).emplace(4, flag);
  auto run = run_reader(generate_line(4) + "\n", registry);
  EXPECT_EQ(table_of(*registry)[4], flag);
}

TEST(CoordinatorReader, APoisonedRegistryDropsCancelAndRegistrationButForwardsGenerate) {
  auto registry = make_cancel_registry();
  try {
    // The exception destroys the guard while the stack unwinds, and that is what poisons the
    // registry.
    auto lock = registry->lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(registry->lock().ok());
  auto run = run_reader(generate_line(1) + "\n" +
                            R"({"op":"cancel","id":1})"
                            "\n",
                        registry);
  // Losing the registry costs the ability to cancel, not the generation itself, and it is not
  // reported as a bad message.
  EXPECT_EQ(run.forwarded.size(), 1u);
  EXPECT_EQ(run.errors, "");
}

TEST(ParentOutput, WritesWholeCompactLinesAndNothingWhenPoisoned) {
  Pipe out;
  auto output = make_parent_output(out.write_end);
  send_to_parent(*output, {FromChild::Ready{12, {"a", "b"}}});
  send_to_parent(*output, {FromChild::Event{3, {WireEvent::Done{"cancel", 4, 0}}}});
  // Poisons the output in the same way as the registry above: an exception leaves the block while
  // the lock is held.
  try {
    auto lock = output->lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  send_to_parent(*output, {FromChild::Failed{"never written"}});
  EXPECT_EQ(out.drain(),
            "{\"type\":\"ready\",\"loadMs\":12,\"devices\":[\"a\",\"b\"]}\n"
            "{\"type\":\"event\",\"id\":3,\"event\":{\"type\":\"done\",\"finish\":\"cancel\",\"promptTokens\":4,"
            "\"completionTokens\":0}}\n");
}

TEST(CancelRegistry, ForgetRemovesOnlyThatId) {
  auto registry = make_cancel_registry();
  table_of(*registry).emplace(1, std::make_shared<std::atomic<bool>>(false));
  table_of(*registry).emplace(2, std::make_shared<std::atomic<bool>>(false));
  forget_child_job(*registry, 1);
  // Forgetting an id that was never registered changes nothing.
  forget_child_job(*registry, 99);
  EXPECT_EQ(table_of(*registry).count(1), 0u);
  EXPECT_EQ(table_of(*registry).count(2), 1u);
}

TEST(WorkerAnnouncement, CarriesTheEndpointAsAJsonString) {
  EXPECT_EQ(listening_line("127.0.0.1:50052"), "{\"type\":\"listening\",\"endpoint\":\"127.0.0.1:50052\"}\n");
  // The endpoint here is a"b\c; its quote and its backslash must each be escaped for the line to
  // stay valid JSON.
  EXPECT_EQ(listening_line("a\"b\\c"), "{\"type\":\"listening\",\"endpoint\":\"a\\\"b\\\\c\"}\n");
}

TEST(Endpoints, SplitLikeTheRpcClientButOnlyWithPlainPorts) {
  struct Case {
    std::string endpoint;
    std::string host;
    int port;  // -1: refused
  };
  // Ports run from 1 to 65535, so 0 and 65536 are refused just outside the range. Digits must fill
  // the whole part after the colon: a trailing letter, a leading space or nothing at all is
  // refused, and so is a bracketed IPv6 address.
  const std::vector<Case> cases = {
      {"127.0.0.1:50052", "127.0.0.1", 50052},
      {"localhost:1", "localhost", 1},
      {"10.0.0.2:65535", "10.0.0.2", 65535},
      {"127.0.0.1", "", -1},
      {"127.0.0.1:", "", -1},
      {"127.0.0.1:0", "", -1},
      {"127.0.0.1:65536", "", -1},
      {"127.0.0.1:5005x", "", -1},
      {"127.0.0.1: 5", "", -1},
      {"[::1]:50052", "", -1},
      {"127.0.0.1:123456", "", -1},
  };
  for (const auto& c : cases) {
    auto split = split_endpoint(c.endpoint);
    if (c.port < 0) {
      EXPECT_FALSE(split.ok()) << c.endpoint;
      // A refused endpoint has no host or port to compare, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(split.ok()) << c.endpoint;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

using qm::test::bind_loopback;

TEST(Endpoints, ProbeReachesAListenerAndNamesWhyOthersFail) {
  uint16_t port = 0;
  const int fd = bind_loopback(&port, true);
  const std::string open_endpoint = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(probe_worker_endpoint(open_endpoint).ok());
  ::close(fd);  // nothing listens there any more
  // The port was open a moment ago, so the refusal comes from the closed listener; this relies on
  // no other process taking the port in between.
  auto refused = probe_worker_endpoint(open_endpoint);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "cannot reach the RPC worker at " + open_endpoint + ": connection refused");

  auto bad = probe_worker_endpoint("127.0.0.1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "cannot reach the RPC worker at 127.0.0.1: it is not a host:port address");
  // The .invalid top-level domain is reserved and never resolves, so this fails at the name lookup
  // and not at the connection.
  auto host = probe_worker_endpoint("no-such-host.invalid:5");
  ASSERT_FALSE(host.ok());
  EXPECT_THAT(host.error().message, HasSubstr("unknown host \"no-such-host.invalid\""));
}

TEST(ListenWatch, SeesOwnListeningSocketsOnly) {
  uint16_t port = 0;
  const int fd = bind_loopback(&port, true);
  EXPECT_EQ(process_listens_on(port), true);
  EXPECT_EQ(process_listens_on(0), true);
  ::close(fd);
  // False, not an empty result: the socket table could be read, and the port was not in it.
  EXPECT_EQ(process_listens_on(port), false);
}

TEST(ListenWatch, ReadsTheKernelTableFormat) {
  qm::test::TempDir dir("qm-listen");
  std::filesystem::create_directories(dir / "fd");
  // Mimics a process's fd directory, where a socket shows as a link naming its inode. Descriptor 5
  // owns inode 4242; the link to /dev/null is no socket and must be passed over.
  std::filesystem::create_symlink("socket:[4242]", dir / "fd" / "5");
  std::filesystem::create_symlink("/dev/null", dir / "fd" / "0");
  std::ofstream(dir / "tcp")
      << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
         "   0: 0100007F:C350 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0 100 0\n"
         "   1: 0100007F:C351 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 999 1 0 100 0\n"
         "   2: 0100007F:C352 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 4242 1 0 100 0\n";
  // Port 0xC350 is 50000. Its row has state 0A, which is listening, and inode 4242, which the fd
  // directory holds, so both conditions are met. The next two rows each fail one of them: 0xC351
  // has inode 999, and 0xC352 has state 01, an established connection.
  EXPECT_EQ(process_listens_on(0xC350, dir / "tcp", dir / "fd"), true);
  EXPECT_EQ(process_listens_on(0xC351, dir / "tcp", dir / "fd"), false) << "another process's socket";
  EXPECT_EQ(process_listens_on(0xC352, dir / "tcp", dir / "fd"), false) << "connected, not listening";
  // An unreadable table gives no answer at all, which callers can tell apart from "not listening".
  EXPECT_EQ(process_listens_on(0xC350, dir / "missing", dir / "fd"), std::nullopt);
}

TEST(Devices, LabelsNameMemoryInGigabytesWithOneDecimal) {
  // The backends must be loaded first, or ggml may have no device to list.
  ASSERT_TRUE(nn::load_backends());
  ASSERT_GT(ggml_backend_dev_count(), 0u);
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ASSERT_NE(cpu, nullptr);
  const std::string label = describe_device(cpu);
  // The whole label has to match, for example "CPU (some model) 31.3 GB", with exactly one digit
  // after the point.
  EXPECT_TRUE(std::regex_match(label, std::regex(R"(CPU \(.*\) \d+\.\d GB)"))) << label;
}

TEST(Devices, AMachineWithoutGpusLendsItsCpuAndPoolsNothingOfItsOwn) {
  std::vector<ggml_backend_dev_t> lend = devices_to_lend();
  ASSERT_FALSE(lend.empty());
  // These expectations hold just on a machine where ggml finds no GPU, as the test's name says.
  for (auto* d : lend) EXPECT_EQ(ggml_backend_dev_type(d), GGML_BACKEND_DEVICE_TYPE_CPU);
  PoolDevices pool;
  add_local_devices(pool);
  EXPECT_TRUE(pool.indices.empty());
  EXPECT_TRUE(pool.labels.empty());
}

TEST(Devices, TheRpcBackendOffersBothProcedures) {
  EXPECT_TRUE(rpc_procedure(kAddServer).ok());
  EXPECT_TRUE(rpc_procedure(kStartServer).ok());
  auto missing = rpc_procedure("ggml_backend_rpc_nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "the RPC backend has no ggml_backend_rpc_nothing");
}

TEST(Devices, AWorkerEndpointWithANulCharacterFailsBeforeAnyConnection) {
  PoolDevices pool;
  auto add = reinterpret_cast<RpcAddServerFn>(*rpc_procedure(kAddServer));
  auto r = add_worker_devices(pool, add, std::string("127.0.0.1:1\0x", 13));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the worker endpoint \"127.0.0.1:1\" holds a NUL character");
  // The same address without the NUL gets as far as the probe and fails there, provided nothing
  // listens on port 1.
  auto refused = add_worker_devices(pool, add, "127.0.0.1:1");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message, StartsWith("cannot reach the RPC worker at 127.0.0.1:1: "));
  EXPECT_TRUE(pool.indices.empty());
}

TEST(Devices, AWorkerThatBringsNoDeviceAddsNoLabelAndTheLoadGoesOn) {
  // ggml's RPC back end answers a worker with no device by no registry at all.
  uint16_t port = 0;
  // The probe needs a real listener to succeed. Nobody accepts here, but the kernel completes the
  // connection from the backlog.
  const int fd = bind_loopback(&port, true);
  // Static, because a lambda converts to a plain function pointer only without captures, and a
  // static local needs none. It outlives the test, hence the clear before use.
  static std::vector<std::string> asked;
  asked.clear();
  RpcAddServerFn no_devices = [](const char* endpoint) -> ggml_backend_reg_t {
    asked.emplace_back(endpoint);
    return nullptr;
  };
  // Starts with one device, so the checks at the end show that existing entries stay untouched
  // when a worker adds none.
  PoolDevices pool{{0}, {"this computer: GPU0 (one) 8.0 GB"}};
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(add_worker_devices(pool, no_devices, endpoint).ok());
  ::close(fd);
  EXPECT_EQ(asked, std::vector<std::string>{endpoint});
  EXPECT_EQ(pool.indices, std::vector<std::size_t>{0});
  EXPECT_EQ(pool.labels, std::vector<std::string>{"this computer: GPU0 (one) 8.0 GB"});
}

}  // namespace
}  // namespace qm::local_ai::pool::child
