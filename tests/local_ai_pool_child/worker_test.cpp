// The real executable in its worker mode: its one announcement, its quiet standard output, and
// llama.cpp's own RPC client generating through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "local_ai/pool/child/child.h"
#include "local_ai_pool_child/pool_fixture.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

namespace qm::test {
namespace {

using ::testing::HasSubstr;

TEST(Worker, AnnouncesOnceItListensAndWritesNothingElseOnStandardOutput) {
  TempDir cache("qm-pool-cache");
  const std::string endpoint = loopback(free_port());
  const auto cache_dir = cache.path() / "a" / "b";
  ChildRun worker(kQuillmoor, {"--quillmoor-rpc-worker", endpoint, cache_dir.string(), "ignored"});
  auto line = worker.read_line(30s);
  ASSERT_TRUE(line.has_value()) << worker.err();
  EXPECT_EQ(*line + "\n", local_ai::pool::child::listening_line(endpoint));
  // Announced means listening: a connection goes through at once.
  EXPECT_TRUE(local_ai::pool::child::probe_worker_endpoint(endpoint, 1s).ok());
  EXPECT_TRUE(std::filesystem::is_directory(cache_dir));

  // llama.cpp's RPC server prints its banner and a line per client; none of it reaches stdout.
  TempDir dir("qm-pool-model");
  const auto model = write_tiny_gguf(dir / "tiny.gguf").path;
  ChildRun client(kLlamaBin + "/llama-completion",
                  {"-m", model.string(), "--rpc", endpoint, "-ngl", "99", "-p", "hello", "-n", "8", "--temp", "0",
                   "-no-cnv", "--no-warmup", "-t", "2", "-c", "256"});
  EXPECT_EQ(client.wait_exit(kWholeRunLimit), 0) << client.err();

  worker.kill(SIGTERM);
  EXPECT_TRUE(worker.wait_exit(30s).has_value());
  EXPECT_FALSE(worker.read_line(5s).has_value());
  EXPECT_EQ(worker.rest(), "");
  const std::string err = worker.err();
  EXPECT_EQ(err.find("rpc worker: lending CPU ("), 0u) << err;
  EXPECT_THAT(err, HasSubstr("Starting RPC server"));
  EXPECT_THAT(err, HasSubstr("Accepted client connection"));
}

// Greedy decoding of the same model through the same backend code gives the same tokens, however
// slowly each step runs. On a loaded machine the RPC round trips and the peers' spinning thread
// pools make a run take minutes rather than a second, so the whole output is awaited (with a
// generous limit that fails loudly). And llama-completion prints through its own asynchronous
// logger, whose last pieces (the final tokens and the closing line feeds) are sometimes missing
// from its standard output when it exits under load, with either server and an exit status of 0.
// What is deterministic is the text itself: one output must be the start of the other, and the
// shorter may miss only the end (here at most half of it).
TEST(Worker, LlamaCppsClientGeneratesTheSameTextThroughOurWorkerAsThroughItsOwnServer) {
  TempDir dir("qm-pool-model");
  TempDir cache("qm-pool-cache");
  const auto model = write_tiny_gguf(dir / "tiny.gguf").path;
  const auto complete = [&](const std::string& endpoint) -> std::string {
    ChildRun client(kLlamaBin + "/llama-completion",
                    {"-m", model.string(), "--rpc", endpoint, "-ngl", "99", "-p", "once upon a time", "-n", "16",
                     "--temp", "0", "--seed", "1", "-no-cnv", "--no-warmup", "-t", "1", "-c", "256",
                     "--no-display-prompt"});
    auto out = client.read_to_end(kWholeRunLimit);
    EXPECT_TRUE(out.has_value()) << "llama-completion through " << endpoint << " did not finish: " << client.err();
    EXPECT_EQ(client.wait_exit(kWholeRunLimit), 0) << client.err();
    return out.value_or("");
  };
  const std::string ours = loopback(free_port());
  auto worker = start_worker(ours, cache.path().string());
  const std::string through_ours = complete(ours);
  const uint16_t port = free_port();
  auto server = start_llama_rpc_server(port);
  const std::string through_theirs = complete(loopback(port));
  const auto text = [](std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  const std::string a = text(through_ours), b = text(through_theirs);
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  EXPECT_FALSE(shorter.empty());
  EXPECT_EQ(longer.substr(0, shorter.size()), shorter) << "ours: " << through_ours << "\ntheirs: " << through_theirs;
  EXPECT_GE(2 * shorter.size(), longer.size()) << "ours: " << through_ours << "\ntheirs: " << through_theirs;
}

TEST(Worker, AnEndpointItCannotListenOnIsNeverAnnounced) {
  TempDir cache("qm-pool-cache");
  const uint16_t port = free_port();
  auto taken = start_llama_rpc_server(port);  // the port is in use
  const std::vector<std::string> endpoints = {loopback(port), "127.0.0.1", "not-an-address:5"};
  for (const auto& endpoint : endpoints) {
    ChildRun worker(kQuillmoor, {"--quillmoor-rpc-worker", endpoint, cache.path().string()});
    EXPECT_EQ(worker.wait_exit(30s), 1) << endpoint;
    EXPECT_FALSE(worker.read_line(5s).has_value()) << endpoint;
    EXPECT_EQ(worker.rest(), "") << endpoint;
    EXPECT_THAT(worker.err(), HasSubstr("rpc worker: could not listen on " + endpoint + "\n")) << endpoint;
  }
}

}  // namespace
}  // namespace qm::test
