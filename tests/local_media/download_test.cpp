// The word-list and model-file downloads against a loopback HTTPS server standing in for the
// word-list host and the model hub (both names resolve to 127.0.0.1 through the download policy).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local_ai_custom_files/fixture.h"
#include "local_ai_download/https_server.h"
#include "local_ai_download/loopback_settings.h"
#include "local_media/commands.h"

namespace qm::local_media {
namespace {

namespace fs = std::filesystem;
namespace dl = local_ai::download;
using namespace std::chrono_literals;
using ::testing::StartsWith;

class MediaDownloads : public ::testing::Test {
 protected:
  // The certificate comes first because the server and the download settings both take it. The
  // port is read last, once the server exists, and is kept with its colon so a URL is built as
  // host + port_ + path.
  void SetUp() override {
    cert_ = test::make_test_cert(dir_ / "tls", {"hub.test", "words.test"});
    server_ = std::make_unique<test::HttpsServer>(cert_);
    settings_ = test::loopback_download_settings(cert_, "hub.test", "words.test", {"hub.test", "words.test"});
    port_ = ":" + std::to_string(server_->port());
  }
  void TearDown() override { server_->stop(); }

  // `base` is just scheme, host and port: the command adds the version folder and the file name
  // itself, as the path served in the first test shows.
  Status word_list(const std::string& file, const std::string& base) {
    return local_media_download_word_list(paths_, registry_, file, events_.channel(), settings_, base);
  }
  Status model_file(const std::string& url, const std::string& model, const std::string& file, bool custom,
                    std::optional<std::string> sha256 = std::nullopt) {
    return local_media_download_file(paths_, registry_, url, model, file, custom, sha256, std::nullopt,
                                     events_.channel(), settings_);
  }
  // The version is written out and must match the segment in the URL that the word-list test
  // serves.
  fs::path words() const { return home_.store() / "sd-word-lists" / "2988060a4338"; }
  fs::path media() const { return home_.store() / "media"; }

  test::TempDir dir_{"qm-media-downloads"};
  // Built from dir_, so it must stay declared after it: members are constructed in declaration
  // order.
  test::DataHome home_{dir_ / "data"};
  shell::PathResolver paths_;
  dl::DownloadRegistry registry_{"download registry"};
  test::TestCert cert_;
  std::unique_ptr<test::HttpsServer> server_;
  dl::DownloadSettings settings_;
  std::string port_;
  test::DlEvents events_;
};

TEST_F(MediaDownloads, WordListIsFetchedFromItsVersionPathAndCheckedAgainstTheTable) {
  // The served bytes are not the real list, so the table's digest refuses them: nothing is kept.
  server_->serve_file("/sd-word-lists/2988060a4338/clip_merges.txt", test::Content::text("merges"));
  auto st = word_list("clip_merges.txt", "https://words.test" + port_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.message(), StartsWith("checksum mismatch for clip_merges.txt"));
  // One request shows that the bytes were fetched before the refusal and that a mismatch is not
  // tried again.
  EXPECT_EQ(server_->requests_for("/sd-word-lists/2988060a4338/clip_merges.txt").size(), 1u);
  // The folder is made before the digest is known, so it stays behind even though the file is
  // refused.
  EXPECT_TRUE(fs::is_directory(words()));
  EXPECT_FALSE(fs::exists(words() / "clip_merges.txt"));
  // A failed download must also give up its registry entry.
  EXPECT_TRUE(registry_.lock().value()->empty());
}

TEST_F(MediaDownloads, UnknownWordListsAreRefusedBeforeAnyRequest) {
  // The last name is given its length, 15 characters plus the NUL and the x, because a plain
  // literal would end at the NUL and turn into the valid clip_merges.txt.
  for (const std::string& bad : std::vector<std::string>{"../clip_merges.txt", "CLIP_MERGES.TXT", "clip_merges.txt ", "other.txt",
                          std::string("clip_merges.txt\0x", 17)}) {
    auto st = word_list(bad, "https://words.test" + port_);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.message(), "unknown word list: " + bad);
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(MediaDownloads, ModelFileLandsInTheModelsFolderAfterItsDigest) {
  // Three bytes past two MiB, so the body does not end on a whole MiB and a lost tail would show
  // in the comparison below.
  const auto body = test::Content::pattern(2 * dl::kMiB + 3);
  server_->serve_file("/org/flux/resolve/main/flux.gguf", body);
  auto st = model_file("https://hub.test" + port_ + "/org/flux/resolve/main/flux.gguf", "flux", "flux.gguf", false,
                       body.sha256());
  ASSERT_TRUE(st) << st.message();
  EXPECT_EQ(test::read_file(media() / "flux" / "flux.gguf"), body.all());
  EXPECT_EQ(events_.ends(), (std::vector<std::string>{R"({"type":"done","file":"flux.gguf"})"}));
  EXPECT_TRUE(local_media_model_ready(paths_, "flux", {"flux.gguf"}).value());
}

TEST_F(MediaDownloads, ModelFileChecksComeFirst) {
  const std::string url = "https://hub.test" + port_ + "/x.gguf";
  struct Case {
    std::string model, file;
    bool custom;
    std::string error;
  };
  // In the first row the flag says custom while "flux" lacks the custom- prefix, so the flag alone
  // does not open other hosts. The other rows keep the flag off and fail on the model id or the
  // file name.
  for (const auto& c : std::vector<Case>{
           {"flux", "x.gguf", true, "only a model you added can download from another host: flux"},
           {"../up", "x.gguf", false, "invalid model id: ../up"},
           {"flux", "../x.gguf", false, "invalid model file name: ../x.gguf"},
           {"flux", "a/x.gguf", false, "invalid model file name: a/x.gguf"},
       }) {
    auto st = model_file(url, c.model, c.file, c.custom);
    ASSERT_FALSE(st) << c.file;
    EXPECT_EQ(st.message(), c.error);
  }
  EXPECT_TRUE(server_->requests().empty());
  // Seen from the media folder, "../up" would be this sibling, so its absence shows that nothing
  // was created before the id was refused.
  EXPECT_FALSE(fs::exists(home_.store() / "up"));
  // Not custom: only the hub (or the maker's host) may serve it.
  auto other = model_file("https://elsewhere.test" + port_ + "/x.gguf", "flux", "x.gguf", false);
  ASSERT_FALSE(other);
  EXPECT_THAT(other.message(), StartsWith("model downloads are restricted to"));
}

}  // namespace
}  // namespace qm::local_media
