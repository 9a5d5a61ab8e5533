// The custom-model commands on a model store in a temporary data folder; downloads come from a
// loopback HTTPS server whose test host names resolve to 127.0.0.1 through the download policy.
#include "local_ai/custom_files/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <future>

#include "local_ai/custom_files/store.h"
#include "local_ai/store/model_store.h"
#include "local_ai_custom_files/fixture.h"
#include "local_ai_download/https_server.h"
#include "local_ai_download/loopback_settings.h"

namespace qm::local_ai::custom_files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Gives each test a model store of its own: home_ points XDG_DATA_HOME into dir_, and the commands
// find the store through paths_. Tests prepare files directly under custom() and then check what a
// command did to them. The registry is passed to the commands that start or cancel downloads.
class CustomModels : public ::testing::Test {
 protected:
  // Must come before home_, which is built from its path. Members are destroyed in reverse order,
  // so the environment variable is restored before this object goes.
  test::TempDir dir_{"qm-custom-files"};
  test::DataHome home_{dir_ / "data"};
  download::DownloadRegistry registry_{"download registry"};
  shell::PathResolver paths_;

  fs::path custom() const { return home_.store() / "custom"; }
};

// Asking for the path creates the shared "custom" folder but not the model's own, so a mere lookup
// leaves no empty model folder behind.
TEST_F(CustomModels, ModelFolder) {
  auto dir = custom_model_dir(paths_, "custom-a");
  ASSERT_TRUE(dir) << dir.message();
  EXPECT_EQ(*dir, custom() / "custom-a");
  EXPECT_TRUE(fs::is_directory(custom()));
  EXPECT_FALSE(fs::exists(custom() / "custom-a"));  // the model's own folder is not made
  EXPECT_EQ(custom_model_dir(paths_, "custom-a/../..").message(), "invalid custom model id: custom-a/../..");
}

TEST_F(CustomModels, UnusableStore) {
  // The data folder is a file: nothing below it can be made.
  test::write_file(dir_ / "file-home", "x");
  // Replaces the value home_ set. Its destructor runs at the end of the test body and puts that
  // value back before home_ restores the original one.
  test::DataHome broken(dir_ / "file-home");
  auto folder = local_ai_custom_folder(paths_, "custom-a");
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.message(), StartsWith("create models dir: "));
}

// Unlike custom_model_dir, this command does create the model's folder, and it returns the path as
// a string.
TEST_F(CustomModels, Folder) {
  auto folder = local_ai_custom_folder(paths_, "custom-a");
  ASSERT_TRUE(folder) << folder.message();
  EXPECT_EQ(*folder, (custom() / "custom-a").string());
  EXPECT_TRUE(fs::is_directory(custom() / "custom-a"));
  auto refused = local_ai_custom_folder(paths_, "custom-A");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "invalid custom model id: custom-A");
  // A file where the model's folder belongs.
  test::write_file(custom() / "custom-f", "x");
  // The name is valid, so the id check passes and the failure comes from creating a folder where a
  // regular file already stands.
  auto blocked = local_ai_custom_folder(paths_, "custom-f");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.message(), StartsWith("create model folder: "));
}

// Sizes come back in the order of the requested paths, with no value for a missing file or a
// folder. One bad path refuses the whole request.
TEST_F(CustomModels, Status) {
  test::write_file(custom() / "custom-a" / "model.safetensors", "12345");
  test::write_file(custom() / "custom-a" / "text_encoder" / "model.safetensors", "123");
  fs::create_directories(custom() / "custom-a" / "unet" / "sub");
  test::write_file(dir_ / "elsewhere.bin", "1234567");
  // The answer for a link is the size of the file it points to, here the 7 bytes of elsewhere.bin,
  // even though that file lies outside the store.
  fs::create_symlink(dir_ / "elsewhere.bin", custom() / "custom-a" / "linked.bin");
  auto sizes = local_ai_custom_status(paths_, 
      "custom-a", {"model.safetensors", "missing.bin", "unet/sub", "text_encoder/model.safetensors", "linked.bin"});
  ASSERT_TRUE(sizes) << sizes.message();
  EXPECT_THAT(*sizes, ElementsAre(5u, std::nullopt, std::nullopt, 3u, 7u));

  // The model's folder does not exist here; with no paths to look up, that is still a success with
  // an empty list.
  auto empty = local_ai_custom_status(paths_, "custom-none", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The first path is valid and its file exists, yet no partial answer comes back.
  auto bad_path = local_ai_custom_status(paths_, "custom-a", {"model.safetensors", "../x"});
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.message(), "invalid file path: ../x");
  auto bad_id = local_ai_custom_status(paths_, "custom-", {"a"});
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.message(), "invalid custom model id: custom-");
}

// The same id exists under two runtimes. Each removal touches only the folder of the runtime it
// names, so the stt copy must survive the first call.
TEST_F(CustomModels, Remove) {
  test::write_file(custom() / "custom-a" / "x" / "model.bin", "1");
  test::write_file(home_.store() / "stt" / "custom-a" / "model.bin", "1");
  ASSERT_TRUE(local_ai_remove_custom_model(paths_, ModelRuntime::files, "custom-a"));
  EXPECT_FALSE(fs::exists(custom() / "custom-a"));
  EXPECT_TRUE(fs::exists(home_.store() / "stt" / "custom-a" / "model.bin"));
  ASSERT_TRUE(local_ai_remove_custom_model(paths_, ModelRuntime::stt, "custom-a"));
  EXPECT_FALSE(fs::exists(home_.store() / "stt" / "custom-a"));

  // Nothing there is no error.
  EXPECT_TRUE(local_ai_remove_custom_model(paths_, ModelRuntime::files, "custom-gone"));

  // Text models have no folder per id in the store (see RuntimeFolders in rules_test.cpp), so this
  // runtime is refused even with a valid id.
  auto text = local_ai_remove_custom_model(paths_, ModelRuntime::text, "custom-a");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.message(), "text models are removed by file");
  auto bad = local_ai_remove_custom_model(paths_, ModelRuntime::files, "custom-a/../../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.message(), "invalid custom model id: custom-a/../../x");
}

// Removal must delete the link itself and not walk through it, since the target may be a user's
// folder outside the store.
TEST_F(CustomModels, RemovingALinkKeepsWhatItPointsTo) {
  test::write_file(dir_ / "mine" / "weights.bin", "keep me");
  fs::create_directories(custom());
  fs::create_directory_symlink(dir_ / "mine", custom() / "custom-l");
  ASSERT_TRUE(local_ai_remove_custom_model(paths_, ModelRuntime::files, "custom-l"));
  // symlink_status looks at the link itself. A plain exists follows it, and would also say false
  // for a link left behind with its target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(custom() / "custom-l")));
  EXPECT_EQ(test::read_file(dir_ / "mine" / "weights.bin"), "keep me");
}

TEST_F(CustomModels, RemoveFailureIsReported) {
  // Something in the folder that cannot be removed: a mount point (root), or a read-only folder.
  const fs::path sub = custom() / "custom-a" / "sub";
  test::write_file(sub / "model.bin", "1");
  bool mounted = false;
  // Root ignores permission bits, so a read-only folder would not stop the removal; a mounted file
  // system does, because a mount point cannot be removed while in use.
  if (::geteuid() == 0) {
    mounted = ::mount("tmpfs", sub.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!mounted) GTEST_SKIP() << "root, and mounting is not permitted: " << std::strerror(errno);
  } else {
    // Deleting a file needs write permission on the folder that holds it, so model.bin cannot be
    // unlinked.
    fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto r = local_ai_remove_custom_model(paths_, ModelRuntime::files, "custom-a");
  // Undone before the assertions, because a failing ASSERT leaves the test at once and would leave
  // behind a mount or a folder that cannot be cleaned up.
  if (mounted) ::umount2(sub.c_str(), MNT_DETACH);
  else fs::permissions(sub, fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.message(), StartsWith("delete failed: "));
}

TEST_F(CustomModels, CancelReachesOnlyTheModelsOwnDownloads) {
  auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  const std::string a = (custom() / "custom-a").string();
  // Only the first three keys belong to the model: its folder followed by a slash or a backslash.
  // The "b/model.bin" key shares the text prefix but is the file of custom-ab, the bare folder has
  // no separator after it, and the last two are not paths in the folder.
  std::map<std::string, download::CancelFlag> flags = {
      {a + "/model.bin", flag()},        {a + "/unet/model.bin", flag()}, {a + "\\model.bin", flag()},
      {a + "b/model.bin", flag()},       {a, flag()},                    {"model.gguf", flag()},
      {"import:custom-a", flag()},
  };
  *registry_.lock().value() = flags;
  ASSERT_TRUE(local_ai_custom_cancel(paths_, registry_, "custom-a"));
  std::vector<std::string> cancelled;
  // The map iterates in key order, and a slash sorts before a backslash, which fixes the order
  // expected below. The registry holds a copy of the map, but the flags are shared, so a
  // cancellation is visible here.
  for (const auto& [key, f] : flags)
    if (f->load()) cancelled.push_back(key);
  EXPECT_THAT(cancelled, ElementsAre(a + "/model.bin", a + "/unet/model.bin", a + "\\model.bin"));

  auto refused = local_ai_custom_cancel(paths_, registry_, "custom-");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "invalid custom model id: custom-");

  // A poisoned registry: nothing happens, and no failure.
  flags[a + "/model.bin"]->store(false);
  // The flag was cleared first because the earlier cancel had set it; otherwise the last check
  // could not tell whether this call touched it.
  registry_.poison();
  EXPECT_TRUE(local_ai_custom_cancel(paths_, registry_, "custom-a"));
  EXPECT_FALSE(flags[a + "/model.bin"]->load());
}

// --- Downloads over loopback HTTPS ---------------------------------------------------------

class CustomDownloads : public CustomModels {
 protected:
  // The certificate must cover each host name the requests use, and the server has to be running
  // before request() can ask for its port.
  void SetUp() override {
    cert_ = test::make_test_cert(dir_ / "tls", {"hub.test", "files.custom.test"});
    server_ = std::make_unique<test::HttpsServer>(cert_);
    settings_ = test::loopback_download_settings(cert_, "hub.test", "maker.test", {"hub.test", "files.custom.test"});
  }
  void TearDown() override { server_->stop(); }

  // Builds a download for model custom-a without a checksum; tests that need one set sha256
  // afterwards. The path is the place inside the model's folder and may differ from the path on
  // the server.
  CustomFileDownload request(const std::string& path, const std::string& url_path,
                             const std::string& host = "files.custom.test") {
    CustomFileDownload r;
    r.id = "custom-a";
    r.path = path;
    r.url = "https://" + host + ":" + std::to_string(server_->port()) + url_path;
    return r;
  }
  // Blocks until the download ends. The value is false when the file is in place and true when the
  // download was cancelled; a failure has a message instead of a value.
  Result<bool> run(const CustomFileDownload& r) { return local_ai_custom_download(paths_, registry_, r, events_.channel(), settings_); }

  test::TestCert cert_;
  std::unique_ptr<test::HttpsServer> server_;
  download::DownloadSettings settings_;
  test::DlEvents events_;
};

TEST_F(CustomDownloads, IntoASubFolderFromAnyPublicHost) {
  const auto content = test::Content::pattern(300000);
  server_->serve_file("/te.safetensors", content);
  auto r = request("text_encoder/model.safetensors", "/te.safetensors");
  r.sha256 = content.sha256();
  auto outcome = run(r);
  ASSERT_TRUE(outcome) << outcome.message();
  EXPECT_FALSE(*outcome);
  const fs::path file = custom() / "custom-a" / "text_encoder" / "model.safetensors";
  EXPECT_EQ(test::read_file(file), content.all());
  EXPECT_EQ(events_.ends(), std::vector<std::string>{R"({"type":"done","file":"text_encoder/model.safetensors"})"});
  // A finished download must take its cancel flag out of the registry, or a later cancel would
  // find a stale entry.
  EXPECT_TRUE(registry_.lock().value()->empty());

  // Already there: one "done" record and no request.
  test::DlEvents again;
  const size_t requests = server_->requests().size();
  auto second = local_ai_custom_download(paths_, registry_, r, again.channel(), settings_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(again.json(), std::vector<std::string>{R"({"type":"done","file":"text_encoder/model.safetensors"})"});
  EXPECT_EQ(server_->requests().size(), requests);
}

// Refusals reach the caller as the return value alone: no record is sent, no request is made and
// no registry entry stays behind.
TEST_F(CustomDownloads, BadRequestsAreAnsweredBeforeAnyRecord) {
  struct Case {
    std::string id, path, url, message;
  };
  const std::string url = "https://files.custom.test/m.bin";
  const std::vector<Case> cases = {
      {"custom-", "m.bin", url, "invalid custom model id: custom-"},
      {"model-a", "m.bin", url, "invalid custom model id: model-a"},
      {"custom-a", "../m.bin", url, "invalid file path: ../m.bin"},
      {"custom-a", "a//m.bin", url, "invalid file path: a//m.bin"},
      {"custom-a", "m.bin", "http://files.custom.test/m.bin", ""},
      {"custom-a", "m.bin", "https://127.0.0.1/m.bin", ""},
  };
  for (const auto& c : cases) {
    CustomFileDownload r{c.id, c.path, c.url, std::nullopt, std::nullopt};
    test::DlEvents events;
    auto outcome = local_ai_custom_download(paths_, registry_, r, events.channel(), settings_);
    ASSERT_FALSE(outcome) << c.path << " " << c.url;
    // An empty message means that only the refusal matters, as for the plain http address and the
    // literal IP address.
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.message(), c.message);
    }
    EXPECT_TRUE(events.all().empty()) << c.path;
  }
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(registry_.lock().value()->empty());
}

TEST_F(CustomDownloads, CancelStopsTheModelsDownloads) {
  const auto content = test::Content::pattern(4 * download::kMiB);
  // The server sends 1 MiB of the 4 MiB and then stalls, so the download cannot finish before the
  // cancel arrives.
  server_->serve_file("/slow.bin", content, test::FileOptions().etag("\"v1\"").stall_after(download::kMiB));
  auto r = request("unet/model.bin", "/slow.bin");
  // run blocks, so it needs its own thread while this one sends the cancels.
  auto running = std::async(std::launch::async, [&] { return run(r); });
  // Waits for a progress record of at least 1 MiB, which shows that the transfer is under way
  // before the first cancel. It gives up after 20 seconds.
  ASSERT_TRUE(events_.wait_for_received(download::kMiB));
  ASSERT_TRUE(local_ai_custom_cancel(paths_, registry_, "custom-ab"));  // another model: no effect
  // A timeout is the wanted result: the download is still running after the cancel for custom-ab,
  // whose id merely begins with custom-a.
  EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(local_ai_custom_cancel(paths_, registry_, "custom-a"));
  auto outcome = running.get();
  ASSERT_TRUE(outcome) << outcome.message();
  // Cancelling is a success with the value true, not an error.
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(events_.ends(), std::vector<std::string>{R"({"type":"cancelled","file":"unet/model.bin"})"});
  EXPECT_FALSE(fs::exists(custom() / "custom-a" / "unet" / "model.bin"));
  // The partial file stays after a cancel, while the final name appears only for a complete file.
  EXPECT_TRUE(fs::exists(custom() / "custom-a" / "unet" / "model.bin.part"));
}

TEST_F(CustomDownloads, ChecksumMismatchIsAnErrorRecord) {
  server_->serve_file("/m.bin", test::Content::text("not the weights"));
  auto r = request("m.bin", "/m.bin");
  // Has the form of a SHA-256 in hex, 64 digits, so the request is accepted and fails only once
  // the content is compared.
  r.sha256 = std::string(64, 'a');
  auto outcome = run(r);
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.message(), StartsWith("checksum mismatch for m.bin: expected " + std::string(64, 'a')));
  // The failure is told twice, as the return value and as a single error record on the channel.
  ASSERT_EQ(events_.ends().size(), 1u);
  EXPECT_THAT(events_.ends()[0], StartsWith(R"({"type":"error","message":"checksum mismatch for m.bin)"));
  // Nothing may remain, neither the final file nor a .part, in contrast to a cancelled download.
  EXPECT_EQ(test::tree(custom() / "custom-a"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::local_ai::custom_files
