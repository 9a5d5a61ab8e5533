// "python_model_download" against a loopback HTTPS server standing in for the model hub, whose
// test host name resolves to 127.0.0.1 through the download policy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "local_ai_download/https_server.h"
#include "local_ai_download/loopback_settings.h"
#include "python_models/commands.h"
#include "python_models/fixture.h"

namespace qm::python_models {
namespace {

namespace fs = std::filesystem;
namespace dl = local_ai::download;
using namespace std::chrono_literals;
using ::testing::StartsWith;

// Runs real downloads of small made-up models over TLS from a local server, then checks the files
// on disk, the events sent and the requests the server saw. Each test first calls model(), which
// builds a manifest from test content, serves its files at the paths the downloader will ask for,
// and puts the manifest's text in the table. run() then hands that table, the registry, the event
// channel and the local address to python_model_download. The outcome is an error, false for a
// model that finished, or true for one that was cancelled.
const std::string kOther = "fedcba9876543210fedcba9876543210fedcba98";

class ModelDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = test::make_test_cert(dir_ / "tls", {"hub.test"});
    server_ = std::make_unique<test::HttpsServer>(cert_);
    settings_ = test::loopback_download_settings(cert_, "hub.test", "maker.test", {"hub.test"});
    // Built without a trailing slash, because url_path cuts exactly this prefix off a full URL and
    // must leave a path that starts with one.
    hub_ = "https://hub.test:" + std::to_string(server_->port());
  }
  void TearDown() override { server_->stop(); }

  // A model of the test's files, in order; a file with `other` set comes from another repository.
  struct Served {
    std::string path;
    test::Content content;
    test::FileOptions options = {};
    bool other = false;
  };
  // Call this before run() or url_path(index), which read the table and manifest_ filled here. The
  // order of the files matters: the downloader takes them in manifest order, and tests rely on
  // which file comes first.
  void model(const std::vector<Served>& files) {
    Manifest m{"toy", "owner/toy", test::kCommit, {}};
    for (const auto& f : files) {
      ModelFile file{f.path, f.content.sha256(), f.content.size, std::nullopt};
      // Keeps only the last part of the local path, so weights/w.safetensors is fetched from
      // deep/w.safetensors. Remote and local folders then differ, and mixing them up would miss
      // the served file.
      if (f.other) file.from = FileSource{"other/repo", kOther, "deep/" + f.path.substr(f.path.rfind('/') + 1)};
      // The URL depends on `from`, so it is worked out after that is set and before the file is
      // moved into the manifest.
      server_->serve_file(url_path(m, file), f.content, f.options);
      m.files.push_back(std::move(file));
    }
    manifest_ = m;
    models_.add(m);
    // A second known model with no revision and no files: it can be looked up but not downloaded.
    models_.add(Manifest{"toy-2", "owner/toy", "", {}});
    folder_ = python_model_dir(paths_, "toy", models_.table()).value();
  }
  std::string url_path(const Manifest& m, const ModelFile& f) const {
    return manifest_file_url(m, f, hub_).substr(hub_.size());
  }
  std::string url_path(size_t index) const { return url_path(manifest_, manifest_.files[index]); }

  Result<bool> run(const std::optional<std::string>& token = std::nullopt, const std::string& id = "toy") {
    return python_model_download(paths_, registry_, id, token, events_.channel(), settings_, hub_, models_.table());
  }

  // Declared before home_, which is built from a path inside it; members are initialised in
  // declaration order and destroyed in reverse.
  test::TempDir dir_{"qm-python-downloads"};
  test::DataHome home_{dir_ / "data"};
  shell::PathResolver paths_;
  dl::DownloadRegistry registry_{"download registry"};
  test::TestCert cert_;
  std::unique_ptr<test::HttpsServer> server_;
  dl::DownloadSettings settings_;
  std::string hub_;
  test::ModelTable models_;
  Manifest manifest_;
  fs::path folder_;
  test::DlEvents events_;
};

TEST_F(ModelDownloads, FetchesEveryMissingFileAndSendsTheTokenOnlyForOtherRepositories) {
  const auto weights = test::Content::pattern(3 * dl::kMiB + 7);
  model({{"src/toy/run.py", test::Content::text("print(1)\n")}, {"weights/w.safetensors", weights, {}, true}});
  // The spaces and the newline around the token must be trimmed, or the header checked below would
  // not be exactly "Bearer hf_secret".
  auto outcome = run("  hf_secret \n");
  ASSERT_TRUE(outcome) << outcome.message();
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(test::read_file(folder_ / "src" / "toy" / "run.py"), "print(1)\n");
  EXPECT_EQ(test::read_file(folder_ / "weights" / "w.safetensors"), weights.all());
  EXPECT_TRUE(check_model_files(folder_, manifest_));
  EXPECT_EQ(events_.ends(), (std::vector<std::string>{R"({"type":"done","file":"src/toy/run.py"})",
                                                      R"({"type":"done","file":"weights/w.safetensors"})"}));
  // The remote path takes its repository, commit and folder from the file's source; the local
  // weights/ folder does not appear in it.
  EXPECT_EQ(url_path(1), "/other/repo/resolve/" + kOther + "/deep/w.safetensors");
  const auto own = server_->requests_for(url_path(0));
  const auto other = server_->requests_for(url_path(1));
  ASSERT_EQ(own.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(own[0].header("authorization"), std::nullopt);
  EXPECT_EQ(other[0].header("authorization"), "Bearer hf_secret");
  // A finished download must leave no entry behind in the registry.
  EXPECT_TRUE(registry_.lock().value()->empty());

  // Everything in place: nothing fetched again.
  const size_t requests = server_->requests().size();
  auto again = run();
  ASSERT_TRUE(again) << again.message();
  EXPECT_FALSE(*again);
  EXPECT_EQ(server_->requests().size(), requests);
}

TEST_F(ModelDownloads, BlankTokenIsNoToken) {
  // The file comes from another repository on purpose: the model's own files get no token at all,
  // so they could not show whether a blank one is dropped.
  model({{"weights/w.safetensors", test::Content::text("weights"), {}, true}});
  ASSERT_TRUE(run(" \t "));
  const auto other = server_->requests_for(url_path(0));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].header("authorization"), std::nullopt);
}

TEST_F(ModelDownloads, LeftoverOfTheWrongSizeIsReplaced) {
  model({{"src/toy/run.py", test::Content::text("print(1)\n")}});
  // 22 bytes lie where the manifest promises 9, so the file does not count as present and is
  // fetched again.
  test::write_file(folder_ / "src" / "toy" / "run.py", "old and longer content");
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.message();
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(test::read_file(folder_ / "src" / "toy" / "run.py"), "print(1)\n");
}

TEST_F(ModelDownloads, ChecksumMismatchStopsAtThatFile) {
  model({{"src/toy/run.py", test::Content::text("print(1)\n")}, {"src/LICENSE", test::Content::text("MIT")}});
  // The hub serves other bytes than the manifest promises.
  server_->serve_file(url_path(0), test::Content::text("import os\n"));
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.message(), StartsWith("checksum mismatch for src/toy/run.py"));
  EXPECT_FALSE(fs::exists(folder_ / "src" / "toy" / "run.py"));
  // The second file was never asked for, so the failure ended the whole model and not just one
  // file.
  EXPECT_TRUE(server_->requests_for(url_path(1)).empty());
  EXPECT_FALSE(fs::exists(folder_ / "src" / "LICENSE"));
}

TEST_F(ModelDownloads, CancelStopsTheModelAndLeavesTheRestUntried) {
  // The middle file sends 1 MiB of its 4 MiB and then stalls, which holds the download open until
  // it is cancelled. The files around it show what happens before and after that point.
  model({{"src/toy/run.py", test::Content::text("print(1)\n")},
         {"weights/w.safetensors", test::Content::pattern(4 * dl::kMiB), test::FileOptions().etag("\"v1\"").stall_after(dl::kMiB)},
         {"src/LICENSE", test::Content::text("MIT")}});
  auto running = std::async(std::launch::async, [&] { return run(); });
  // Waits until the large file is really in flight; cancelling earlier could hit the first file or
  // nothing.
  ASSERT_TRUE(events_.wait_for_received(dl::kMiB));
  ASSERT_TRUE(cancel_model_downloads(paths_, registry_, "toy-2", models_.table()));  // another model
  // A timeout is the wanted result here: cancelling toy-2 succeeds but must leave the download of
  // toy running.
  EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(cancel_model_downloads(paths_, registry_, "toy", models_.table()));
  auto outcome = running.get();
  ASSERT_TRUE(outcome) << outcome.message();
  EXPECT_TRUE(*outcome);
  // The third file gets no event, because it was never started.
  EXPECT_EQ(events_.ends(), (std::vector<std::string>{R"({"type":"done","file":"src/toy/run.py"})",
                                                      R"({"type":"cancelled","file":"weights/w.safetensors"})"}));
  EXPECT_FALSE(fs::exists(folder_ / "weights" / "w.safetensors"));
  // The partial file survives a cancel, while the final name appears only for a complete file.
  EXPECT_TRUE(fs::exists(folder_ / "weights" / "w.safetensors.part"));
  EXPECT_TRUE(server_->requests_for(url_path(2)).empty());
  EXPECT_TRUE(registry_.lock().value()->empty());
}

TEST_F(ModelDownloads, ResumesWhereTheLastAttemptBroke) {
  const auto weights = test::Content::pattern(3 * dl::kMiB + 11);
  // times(1) limits the dropped connection to the first request, so the second run is served
  // normally.
  model({{"weights/w.safetensors", weights, test::FileOptions().etag("\"v1\"").drop_after(dl::kMiB + 5).times(1)}});
  auto broken = run();
  ASSERT_FALSE(broken);
  EXPECT_FALSE(fs::exists(folder_ / "weights" / "w.safetensors"));
  // Read before the second run, which uses the partial file up. The exact size is not fixed, as
  // some received bytes may not have reached the disk.
  const uint64_t kept = fs::file_size(folder_ / "weights" / "w.safetensors.part");
  EXPECT_GT(kept, 0u);

  auto resumed = run();
  ASSERT_TRUE(resumed) << resumed.message();
  EXPECT_FALSE(*resumed);
  EXPECT_EQ(test::read_file(folder_ / "weights" / "w.safetensors"), weights.all());
  const auto requests = server_->requests_for(url_path(0));
  // One request per run: the broken one and the resumed one.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("range"), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(ModelDownloads, RefusedBeforeAnyRequest) {
  model({{"src/toy/run.py", test::Content::text("print(1)\n")}});
  struct Case {
    std::string id, want;
  };
  for (const Case& c : {Case{"toy-2", "not-available"}, Case{"nope", "nope is not a Python model the app knows"}}) {
    auto outcome = run(std::nullopt, c.id);
    ASSERT_FALSE(outcome) << c.id;
    EXPECT_EQ(outcome.message(), c.want);
  }
  // Leaves out the table argument, so the id is looked up among the built-in manifests.
  auto placeholder = python_model_download(paths_, registry_, "unirig", std::nullopt, events_.channel(), settings_, hub_);
  ASSERT_FALSE(placeholder);
  EXPECT_EQ(placeholder.message(), "not-available");

  // A file where the model's code folder belongs.
  test::write_file(folder_ / "src", "x");
  auto blocked = run();
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.message(), StartsWith("create model folder: "));
  // Covers all the refusals above, so neither the lookup nor the folder failure may reach the
  // network or send an event.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(events_.all().empty());
}

}  // namespace
}  // namespace qm::python_models
