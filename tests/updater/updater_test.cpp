// The updater against a loopback HTTPS release server, with key pairs and signatures made by
// minisign itself.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "local_ai_download/https_server.h"
#include "permissions/shell_acl.h"
#include "permissions/table.h"
#include "plugins/updater/minisign.h"
#include "plugins/updater/updater.h"
#include "plugins/updater/version.h"
#include "shell/fixture.h"
#include "support/temp_dir.h"

namespace qm::plugins::updater {
namespace {

using nlohmann::json;
using test::Content;
namespace fs = std::filesystem;

// Input comes from /dev/null so that a prompt can't hang the test. An assertion in a helper leaves
// just the helper, so the calling test is marked as failed but goes on.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " </dev/null >/dev/null 2>&1").c_str()), 0) << command; }

std::string slurp(const fs::path& p) { return read_file(p).value(); }

struct KeyPair {
  fs::path pub, sec;
};

KeyPair make_keys(const fs::path& dir) {
  fs::create_directories(dir);
  KeyPair k{dir / "pub.key", dir / "sec.key"};
  // -G makes a key pair and -W leaves the secret key without a password, so that signing later
  // needs no prompt.
  run("minisign -G -W -p " + k.pub.string() + " -s " + k.sec.string());
  return k;
}

// The signature file's text for `bytes`, made by minisign.
std::string sign(const KeyPair& keys, const fs::path& dir, const std::string& bytes, bool legacy = false) {
  // The same payload file is used for each signature, so a later call overwrites what an earlier
  // one wrote. The caller keeps the returned text, not the path.
  const fs::path file = dir / "payload";
  EXPECT_TRUE(write_file_atomic(file, bytes));
  // Removes the signature of an earlier call, so that a failed signing can't hand back an old one.
  // It is no error when there is none.
  fs::remove(dir / "payload.minisig");
  // The text after -t becomes the trusted comment, which minisign signs as well. Tests look for
  // exactly this text when they tamper with it.
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + keys.sec.string() + " -m " + file.string() +
      " -t 'quillmoor 0.39.0'");
  return slurp(dir / "payload.minisig");
}

TEST(Minisign, VerifiesBothKindsAndRefusesTampering) {
  test::TempDir dir;
  auto keys = make_keys(dir.path() / "k");
  auto other = make_keys(dir.path() / "other");
  const std::string data = "the new program";
  // By default minisign signs a hash of the content; with -l it signs the content itself. The
  // verifier has to tell the two apart from the signature text.
  for (bool legacy : {false, true}) {
    const std::string sig = sign(keys, dir.path(), data, legacy);
    EXPECT_TRUE(verify_minisign(data, sig, slurp(keys.pub))) << legacy;
    EXPECT_EQ(verify_minisign("the new programme", sig, slurp(keys.pub)).message(),
              "the update's signature does not match its content");
    // Content and signature belong together here and just the key is a stranger's, so this must be
    // told apart from changed content.
    EXPECT_EQ(verify_minisign(data, sig, slurp(other.pub)).message(), "the update was signed with another key");
    std::string changed = sig;
    // Both texts are 16 characters long, so the layout of the file stays as it was. The content's
    // own signature still fits; what breaks is the second signature, which covers the comment.
    changed.replace(changed.find("quillmoor 0.39.0"), 16, "quillmoor 9.99.9");
    EXPECT_EQ(verify_minisign(data, changed, slurp(keys.pub)).message(),
              "the update signature's trusted comment has been changed");
    EXPECT_EQ(verify_minisign(data, "garbage", slurp(keys.pub)).message(), "the update signature is malformed");
  }
}

TEST(Version, ComparesBySemanticVersionRules) {
  const char* ascending[] = {"0.9.0", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0", "v10.0.0"};
  // Compares each entry with its neighbour, in both directions. The order shows the less obvious
  // rules: beta.2 comes before beta.11 because numeric parts compare as numbers, a number comes
  // before a word, and a pre-release comes before its release. A leading "v" is allowed.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_version(ascending[i]).value();
    auto b = parse_version(ascending[i + 1]).value();
    EXPECT_LT(compare(a, b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare(b, a), 0);
  }
  // Build metadata after "+" takes no part in the order.
  EXPECT_EQ(compare(parse_version("1.0.0+build.5").value(), parse_version("1.0.0").value()), 0);
  // Among the refused forms are missing parts, a leading zero, an empty pre-release and an empty
  // part between two dots.
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.x"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Prepares the server, the keys, the installed program and a signed payload, but no app. A test
  // calls publish to set what the server offers and start to build the app with a chosen key.
  void SetUp() override {
    cert_ = test::make_test_cert(dir_.path() / "tls", {"localhost"});
    server_ = std::make_unique<test::HttpsServer>(cert_);
    base_ = "https://127.0.0.1:" + std::to_string(server_->port());
    keys_ = make_keys(dir_.path() / "keys");
    program_ = dir_.path() / "app" / "quillmoor";
    // The mode matters: the install test expects 0755 on the new program as well.
    ASSERT_TRUE(write_file_atomic(program_, "old program", {0755, true}));
    // 3 x 1,048,576 filler bytes plus 11 for the ending, 3,145,739 in all. That is large enough
    // for a connection to be cut in the middle of the download.
    payload_ = std::string(3 << 20, 'n') + "new program";
    signature_ = sign(keys_, dir_.path(), payload_);
  }

  void start(const std::string& pubkey_file) {
    // Takes the path of a key file and hands its content to the updater. Each call replaces the
    // harness, so a test can start again with another key while the same server keeps running.
    Options options;
    options.endpoints = {base_ + "/release/latest.json"};
    options.pubkey = slurp(pubkey_file);
    options.program = program_;
    // The version the offers are measured against: 0.39.0 is newer and 0.38.0 older.
    options.current_version = "0.38.91";
    // The server's certificate is made for the test, so the client has to be given it as an
    // authority to trust.
    options.ca_file = cert_.cert.string();
    shell::Builder builder;
    builder.plugin(make_plugin(options)).acl(permissions::shell_acl(permissions::compiled_table()));
    h_ = shell::testing::build(std::move(builder));
  }

  void publish(const std::string& version, const std::string& signature, Content body, test::FileOptions file = {}) {
    // The signature file has several lines, so it travels as base64 inside the manifest. The
    // download address points back to this same server.
    json manifest = {{"version", version},
                     {"notes", "fixes"},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms", {{"linux-x86_64", {{"url", base_ + "/download/quillmoor"}, {"signature", encode_base64(signature)}}}}}};
    // Publishing again replaces what these two paths served before, which lets one test go through
    // several releases.
    server_->serve_file("/release/latest.json", Content::text(manifest.dump()));
    server_->serve_file("/download/quillmoor", std::move(body), file);
  }

  shell::headless::CallPtr call(std::string_view command, json args) {
    // Goes through the page as a real invocation would, so the permission table given in start
    // applies too. It waits for the answer, which makes it unfit for calls that are to be
    // cancelled while running.
    auto c = h_.page().invoke("plugin:updater|" + std::string(command), args.dump());
    EXPECT_TRUE(h_.wait(c)) << command;
    return c;
  }

  json check(json args = json::object()) {
    // Gives JSON null both when there is no update and when the call failed, but a failure also
    // marks the test as failed. Tests that expect an error use call instead.
    auto c = call("check", args);
    EXPECT_TRUE(c->ok()) << c->error();
    return c->ok() ? c->json() : json();
  }

  // download_and_install of the offered update: the failure text, "" when it succeeded.
  std::string update(uint32_t* channel_out = nullptr) {
    // Makes a check of its own, because the install needs the resource id that an offer carries.
    auto offered = check();
    if (!offered.is_object()) return "no update offered";
    const uint32_t channel = h_.page().make_channel();
    // Passed out before the install starts, so the caller can read the channel's messages even
    // after a failure.
    if (channel_out) *channel_out = channel;
    auto c = call("download_and_install", {{"rid", offered["rid"]}, {"onEvent", json::parse(shell::headless::Page::channel_arg(channel))}});
    return c->ok() ? "" : c->error();
  }

  // Members are destroyed in reverse order: the harness goes first, then the server, and the
  // folder with the keys and the program last, when nothing uses it any more.
  test::TempDir dir_;
  test::TestCert cert_;
  std::unique_ptr<test::HttpsServer> server_;
  std::string base_;
  KeyPair keys_;
  fs::path program_;
  std::string payload_, signature_;
  shell::testing::Harness h_;
};

TEST_F(UpdaterTest, ANewerSignedReleaseIsDownloadedWithProgressAndInstalled) {
  publish("0.39.0", signature_, Content::text(payload_));
  start(keys_.pub);
  auto offered = check();
  ASSERT_TRUE(offered.is_object());
  EXPECT_EQ(offered["version"], "0.39.0");
  EXPECT_EQ(offered["currentVersion"], "0.38.91");
  EXPECT_EQ(offered["body"], "fixes");
  uint32_t channel = 0;
  ASSERT_EQ(update(&channel), "");
  EXPECT_EQ(slurp(program_), payload_);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  // The new file must have the permissions of the old one, or the installed program could not be
  // run.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const auto& events = h_.page().channel_messages(channel);
  // At least the start, one piece of progress and the end. How many pieces there are depends on
  // how the data arrives.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), json({{"event", "Started"}, {"data", {{"contentLength", payload_.size()}}}}));
  EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
  uint64_t total = 0;
  // Leaves out the first and last events, which carry no chunk length. The pieces in between must
  // add up to the whole payload, with nothing lost or counted twice.
  for (size_t i = 1; i + 1 < events.size(); ++i) total += events[i]["data"]["chunkLength"].get<uint64_t>();
  EXPECT_EQ(total, payload_.size());
}

TEST_F(UpdaterTest, EveryBadUpdateIsRefusedAndTheProgramIsUntouched) {
  auto other = make_keys(dir_.path() / "other");
  std::string flipped = payload_;
  // Turns one "n" into an "o". The length stays the same, so just the signature can give it away.
  flipped[1000] ^= 1;
  std::string changed_comment = signature_;
  changed_comment.replace(changed_comment.find("quillmoor 0.39.0"), 16, "quillmoor 9.99.9");
  struct Case {
    const char* what;
    std::string pubkey;
    std::string signature;
    Content body;
    test::FileOptions file;
    // The exact text to expect, or the word "error" where any failure text will do. The wording
    // for a broken connection isn't fixed.
    std::string error;
  };
  // One thing is wrong in each case and the rest fits, so an error can be traced to its cause. The
  // truncated download stops after 1,048,576 of 3,145,739 bytes.
  const std::vector<Case> cases = {
      {"flipped byte", keys_.pub, signature_, Content::text(flipped), {}, "the update's signature does not match its content"},
      {"wrong key", other.pub, signature_, Content::text(payload_), {}, "the update was signed with another key"},
      {"trusted comment", keys_.pub, changed_comment, Content::text(payload_), {},
       "the update signature's trusted comment has been changed"},
      {"truncated", keys_.pub, signature_, Content::text(payload_), test::FileOptions().drop_after(1 << 20), "error"},
  };
  // Each case gets a fresh app but the same program file, so damage done by one case would show up
  // in those after it too.
  for (const auto& c : cases) {
    publish("0.39.0", c.signature, c.body, c.file);
    start(c.pubkey);
    const std::string error = update();
    if (c.error == "error") {
      EXPECT_FALSE(error.empty()) << c.what;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
    EXPECT_EQ(slurp(program_), "old program") << c.what;
    // The program must be the one entry in its folder: a refused update may not leave a partial or
    // temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator()), 1) << c.what;
  }
}

TEST_F(UpdaterTest, NoDowngradeUnlessAskedAndBadManifestsAreClearErrors) {
  publish("0.38.0", signature_, Content::text(payload_));
  start(keys_.pub);
  EXPECT_TRUE(check().is_null());
  // The same older release is offered once the caller allows downgrades, so it was held back by
  // its version and nothing else.
  EXPECT_EQ(check({{"allowDowngrades", true}})["version"], "0.38.0");
  publish("0.38.91", signature_, Content::text(payload_));
  // An equal version is neither newer nor a downgrade, so the flag doesn't bring it up.
  EXPECT_TRUE(check({{"allowDowngrades", true}}).is_null());

  server_->serve_file("/release/latest.json", Content::text("<html>not json</html>"));
  EXPECT_EQ(call("check", json::object())->error(), "the release manifest is not valid JSON");
  // Valid JSON with a version that can't be parsed, and no platforms. The version is the error
  // that gets reported.
  server_->serve_file("/release/latest.json", Content::text(R"({"version":"one"})"));
  EXPECT_EQ(call("check", json::object())->error(), "invalid version: one");
  server_->answer("/release/latest.json", 404);
  EXPECT_EQ(call("check", json::object())->error(), "the update server answered 404 for " + base_ + "/release/latest.json");
  // An id that names no update held by the window must give an error rather than start an install.
  EXPECT_EQ(call("install", {{"rid", 42}})->error(), "resource id 42 is invalid");
}

// Many release servers answer "204 No Content" when there is nothing newer: that is no update.
TEST_F(UpdaterTest, NoContentMeansNoUpdate) {
  // Nothing has been published; the answer set below is all the server has for the manifest.
  start(keys_.pub);
  server_->answer("/release/latest.json", 204);
  EXPECT_TRUE(check().is_null());
  EXPECT_TRUE(check({{"allowDowngrades", true}}).is_null());
  // The check's handle is gone from the window once it has answered.
  EXPECT_EQ(h_.app->resources().count("main"), 0u);
}

// A release server that accepts the request and never answers: the check ends at its time limit,
// or as soon as the page closes its handle, and the window keeps no handle either way.
TEST_F(UpdaterTest, AHangingServerEndsAtTheTimeLimitOrWhenCancelled) {
  server_->route("/release/latest.json", [](const test::RecordedRequest&, test::Connection& connection) {
    // Holds the connection far longer than the 300 ms limit below, so the check must end by its
    // own clock and not because the server gave up.
    connection.stall(std::chrono::minutes(10));
  });
  start(keys_.pub);
  EXPECT_EQ(call("check", {{"timeout", 300}})->error(), "the update server did not answer within 300 ms");
  EXPECT_EQ(h_.app->resources().count("main"), 0u);

  const uint32_t channel = h_.page().make_channel();
  // Invoked directly rather than through call, which would wait for the answer. The limit of
  // 600,000 ms is ten minutes, so it won't be what ends this check.
  auto running = h_.page().invoke(
      "plugin:updater|check",
      json({{"timeout", 600'000}, {"onEvent", json::parse(shell::headless::Page::channel_arg(channel))}}).dump());
  // The handle's id comes over the channel while the check is still running. The page can't cancel
  // before this message, since the command itself has not answered.
  ASSERT_TRUE(h_.loop->pump_until([&] { return !h_.page().channel_messages(channel).empty(); }, std::chrono::minutes(2)));
  const json pending = h_.page().channel_messages(channel).front();
  ASSERT_EQ(pending["event"], "Pending");
  // Cancels by closing the handle like any other resource. Two answers follow: the close succeeds,
  // and the check still running ends with an error of its own.
  auto closed = h_.page().invoke("plugin:resources|close", json({{"rid", pending["data"]["rid"]}}).dump());
  ASSERT_TRUE(h_.wait(closed));
  EXPECT_TRUE(closed->ok()) << closed->error();
  ASSERT_TRUE(h_.wait(running));
  EXPECT_EQ(running->error(), "the update check was cancelled");
  EXPECT_EQ(h_.app->resources().count("main"), 0u);

  // A time limit that is not a whole number of milliseconds is refused, naming it.
  EXPECT_EQ(call("check", {{"timeout", "soon"}})->error(), "argument `timeout` must be a whole number of at least 0");
  // A wrong type is an error that names the argument; the text "yes" is not taken as true.
  EXPECT_EQ(call("check", {{"allowDowngrades", "yes"}})->error(), "argument `allowDowngrades` must be true or false");
}

TEST(ReplaceProgram, OnlyASingleWritableFileIsReplaced) {
  test::TempDir dir;
  EXPECT_EQ(replace_program(dir.path() / "missing", "x").message(), "the program file could not be found");
  fs::create_directories(dir.path() / "bundle");
  // A folder does exist, so it gets a message of its own that names the path, unlike the missing
  // file above.
  EXPECT_EQ(replace_program(dir.path() / "bundle", "x").message(),
            "the program is not a single file that can be replaced: " + (dir.path() / "bundle").string());
  // Root may write whatever the permission bits say, so the refusal can't be provoked when the
  // tests run as root.
  if (::geteuid() != 0) {
    const fs::path locked = dir.path() / "locked";
    fs::create_directories(locked);
    ASSERT_TRUE(write_file_atomic(locked / "quillmoor", "old"));
    // Takes write access from the folder, not from the file. Putting a new file in the place of an
    // old one changes the folder, so a writable program file isn't enough.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(replace_program(locked / "quillmoor", "x").message(),
              "the program file cannot be replaced (no write access): " + (locked / "quillmoor").string());
    // Gives the rights back so that the temporary folder can be deleted with its content.
    fs::permissions(locked, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace qm::plugins::updater
