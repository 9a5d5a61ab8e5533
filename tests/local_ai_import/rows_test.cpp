// The import and custom-model rows of the command table, called by a page of the in-memory shell
// exactly as the front end calls them: picker, listing, import with its channel, and the five
// custom-model commands. The picker is a scripted one registered as managed state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/dispatcher.h"
#include "lib/states.h"
#include "local_ai/download/sha256.h"
#include "local_ai/import/file_dialogs_gtk.h"
#include "local_ai_custom_files/fixture.h"
#include "local_ai_import/fake_dialogs.h"
#include "shell/fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using shell::testing::Harness;

// Turns text into a JSON string with its quotes and escapes, the form in which a command's reply
// body carries a path.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }
// A channel argument as the page passes it.
std::string channel_ref(uint32_t id) { return std::string(shell::kChannelPrefix) + std::to_string(id); }

// Every test gets its own application, store and scripted picker. The picker is shared between the
// application and the test, so a test can script the next answer and read back what was asked
// after the application is built.
class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = fs::canonical(dir_.path()) / "src";
    fs::create_directories(src_);
    // States and the handler go onto the builder before it is moved into build(). The scripted
    // picker is registered under the FileDialogs interface, which is the type the pick command
    // works with.
    shell::Builder b;
    lib::manage_engine_states(b);
    b.manage<local_ai::model_import::FileDialogs>(dialogs_);
    b.invoke_handler(lib::dispatch);
    h_ = shell::testing::build(std::move(b));
  }

  struct Answer {
    bool ok;
    std::string body;
    std::string error;
  };
  // Sends one command from the page and waits for its reply, so consecutive calls in a test run
  // strictly one after the other. The reply is copied out, with either body or error being the
  // part of interest, depending on ok.
  Answer call(std::string_view name, const nlohmann::json& args) {
    auto c = h_.page().invoke(name, args.dump());
    EXPECT_TRUE(h_.wait(c)) << name;
    return {c->ok(), c->body, c->error()};
  }
  fs::path store() const { return home_.store(); }

  test::TempDir dir_{"qm-import-rows"};
  // Built from dir_, so it has to be declared after it: members are initialized in declaration
  // order. They are destroyed in reverse, which takes the application down before the picker, the
  // data home and the directory it uses.
  test::DataHome home_{dir_ / "data"};
  fs::path src_;
  std::shared_ptr<test::ScriptedDialogs> dialogs_ = std::make_shared<test::ScriptedDialogs>();
  Harness h_;
};

TEST_F(Rows, PickInspectImport) {
  test::write_file(src_ / "model.safetensors", "weights");
  test::write_file(src_ / "notes.txt", "n");

  // The answer must be scripted before the command runs, because the picker is asked during the
  // call.
  dialogs_->choose(src_);
  Answer picked = call("local_ai_pick_import_source", {{"kind", "folder"}});
  ASSERT_TRUE(picked.ok) << picked.error;
  EXPECT_EQ(picked.body, quoted(src_.string()));

  // A cancelled pick answers null and keeps the folder.
  dialogs_->cancel();
  // The leading dot of ".bin" is dropped on the way to the picker, so both spellings end up in the
  // same form in the filter.
  Answer cancelled = call("local_ai_pick_import_source", {{"kind", "file"}, {"extensions", {"gguf", ".bin"}}});
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  EXPECT_EQ(cancelled.body, "null");
  ASSERT_EQ(dialogs_->asked().size(), 2u);
  EXPECT_THAT(dialogs_->asked()[1].options.filter->extensions, ::testing::ElementsAre("gguf", "bin"));

  // This still works after the cancelled pick, which shows that the folder stayed chosen. Without
  // the "all" argument notes.txt is left out, and 7 is the length of "weights".
  Answer listing = call("local_ai_inspect_import", {{"path", src_.string()}});
  ASSERT_TRUE(listing.ok) << listing.error;
  EXPECT_EQ(listing.body, R"({"isDir":true,"base":)" + quoted(src_.string()) +
                              R"(,"entries":[{"name":"model.safetensors","sizeBytes":7}]})");

  const uint32_t channel = h_.page().make_channel();
  // Neither a mode nor a checksum is given, so both may be absent from a request.
  nlohmann::json request = {{"runtime", "tts"},
                            {"id", "custom-voice"},
                            {"source", src_.string()},
                            {"files", {{{"from", "model.safetensors"}, {"file", "model.safetensors"}}}}};
  Answer imported =
      call("local_ai_import_model", {{"request", request}, {"onEvent", channel_ref(channel)}});
  ASSERT_TRUE(imported.ok) << imported.error;
  // The expected checksum is computed from the same text, which ties the reply to the content and
  // not to a copied constant.
  local_ai::download::Sha256 sha;
  sha.update("weights");
  EXPECT_EQ(imported.body, R"([{"file":"model.safetensors","sizeBytes":7,"sha256":")" + sha.hex() + R"("}])");
  EXPECT_EQ(test::read_file(store() / "tts" / "custom-voice" / "model.safetensors"), "weights");
  // Channel messages arrive through the main loop, so the reply alone does not mean that one can
  // be read yet.
  ASSERT_TRUE(h_.loop->pump_until([&] { return !h_.page().channel_messages(channel).empty(); }));
  // The last message must report the full size, 7 of 7. The keys come out in alphabetical order
  // because the JSON library sorts object keys.
  EXPECT_EQ(h_.page().channel_messages(channel).back().dump(), R"({"received":7,"total":7,"type":"progress"})");

  // The same id again: the model is on this device now.
  Answer again =
      call("local_ai_import_model", {{"request", request}, {"onEvent", channel_ref(channel)}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error, "a model with this id is already on this device");

  // Another path than the picked one.
  Answer other = call("local_ai_inspect_import", {{"path", dir_.path().string()}, {"all", true}});
  EXPECT_EQ(other.error, "refused: only the path chosen in the file picker can be imported");

  // And the model goes again.
  Answer removed = call("local_ai_remove_custom_model", {{"runtime", "tts"}, {"id", "custom-voice"}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(removed.body, "null");
  EXPECT_FALSE(fs::exists(store() / "tts" / "custom-voice"));
}

TEST_F(Rows, ImportRequestsAreReadStrictly) {
  const uint32_t channel = h_.page().make_channel();
  // Nothing was picked and the file list is empty, yet the error is about the mode. Arguments are
  // therefore read in full before any rule of the import is looked at.
  nlohmann::json request = {{"runtime", "tts"}, {"id", "custom-x"}, {"source", src_.string()}, {"files", nlohmann::json::array()},
                            {"mode", "move"}};
  Answer bad_mode =
      call("local_ai_import_model", {{"request", request}, {"onEvent", channel_ref(channel)}});
  EXPECT_EQ(bad_mode.error, "invalid args `request` for command `local_ai_import_model`: unknown variant `move`, "
                            "expected `copy` or `reference`");
  Answer bad_runtime = call("local_ai_remove_custom_model", {{"runtime", "video"}, {"id", "custom-x"}});
  // The list of known runtimes follows this text and is left open, so adding a runtime does not
  // break the test.
  EXPECT_THAT(bad_runtime.error, StartsWith("invalid args `runtime` for command `local_ai_remove_custom_model`: "
                                            "unknown variant `video`, expected one of"));
}

TEST_F(Rows, CustomModelCommands) {
  // The "files" runtime keeps its models under "custom" in the store, which is why the removal
  // further down names "files" and still expects this folder to go.
  const fs::path folder = store() / "custom" / "custom-a";
  Answer made = call("local_ai_custom_folder", {{"id", "custom-a"}});
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(made.body, quoted(folder.string()));
  EXPECT_TRUE(fs::is_directory(folder));

  test::write_file(folder / "unet" / "model.bin", "12345");
  // Answers come in the order of the paths: 5 bytes for the file, null for the missing one, and
  // null for "unet", which exists but is a folder. A path that breaks the rules fails the whole
  // call instead of giving null.
  Answer status = call("local_ai_custom_status", {{"id", "custom-a"}, {"paths", {"unet/model.bin", "vae/model.bin", "unet"}}});
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.body, "[5,null,null]");
  Answer bad_path = call("local_ai_custom_status", {{"id", "custom-a"}, {"paths", {"../x"}}});
  EXPECT_EQ(bad_path.error, "invalid file path: ../x");

  // No download is running for this id, and cancelling is still a success.
  Answer cancel = call("local_ai_custom_cancel", {{"id", "custom-a"}});
  ASSERT_TRUE(cancel.ok) << cancel.error;
  EXPECT_EQ(cancel.body, "null");

  const uint32_t channel = h_.page().make_channel();
  // The prefix alone is not an id; something has to follow "custom-".
  Answer download = call("local_ai_custom_download",
                         {{"request", {{"id", "custom-"}, {"path", "m.bin"}, {"url", "https://example.com/m.bin"}}},
                          {"onEvent", channel_ref(channel)}});
  EXPECT_EQ(download.error, "invalid custom model id: custom-");
  // Already there: "done" without touching the network.
  Answer present = call("local_ai_custom_download",
                        {{"request", {{"id", "custom-a"}, {"path", "unet/model.bin"}, {"url", "https://example.com/m.bin"}}},
                         {"onEvent", channel_ref(channel)}});
  ASSERT_TRUE(present.ok) << present.error;
  EXPECT_EQ(present.body, R"("done")");
  ASSERT_TRUE(h_.loop->pump_until([&] { return !h_.page().channel_messages(channel).empty(); }));
  EXPECT_EQ(h_.page().channel_messages(channel).front().dump(), R"({"file":"unet/model.bin","type":"done"})");

  Answer text = call("local_ai_remove_custom_model", {{"runtime", "text"}, {"id", "custom-a"}});
  EXPECT_EQ(text.error, "text models are removed by file");
  Answer removed = call("local_ai_remove_custom_model", {{"runtime", "files"}, {"id", "custom-a"}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_FALSE(fs::exists(folder));
  // Removing a model that is already gone gives the same reply as a removal that found it, so a
  // page may repeat the command.
  Answer absent = call("local_ai_remove_custom_model", {{"runtime", "files"}, {"id", "custom-a"}});
  EXPECT_EQ(absent.body, "null");
}

// The desktop picker on an application without a display refuses instead of showing anything.
TEST_F(Rows, TheDesktopPickerNeedsADisplay) {
  auto gtk = local_ai::model_import::make_gtk_file_dialogs(*h_.app);
  std::optional<local_ai::model_import::Picked> answer;
  std::atomic<bool> answered{false};
  // pick_file blocks its caller until the main loop has dealt with the request, so it runs on a
  // second thread while this one keeps the loop turning. Calling it here directly would leave
  // nobody to run the loop.
  std::thread picker([&] {
    answer.emplace(gtk->pick_file({}));
    answered = true;
    h_.app->run_on_main([] {});  // wakes the loop that waits for the answer
  });
  EXPECT_TRUE(h_.loop->pump_until([&] { return answered.load(); }));
  // Joining before answer is read makes sure that the other thread is finished with it.
  picker.join();
  ASSERT_TRUE(answer);
  // The outer optional says that the picker returned; the value inside is its result, which has to
  // be a refusal.
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->message(), "the file picker needs a display");
}

// A letter becomes a bracket with both of its cases, while a digit is kept as it is. A star in the
// extension is escaped with a backslash, so it matches a literal star and cannot widen the filter.
TEST(FilePicker, ExtensionPatternsIgnoreLetterCase) {
  EXPECT_EQ(local_ai::model_import::case_blind_pattern("gguf"), "*.[gG][gG][uU][fF]");
  EXPECT_EQ(local_ai::model_import::case_blind_pattern("pt2"), "*.[pP][tT]2");
  EXPECT_EQ(local_ai::model_import::case_blind_pattern("a*b"), "*.[aA]\\*[bB]");
}

}  // namespace
}  // namespace qm
