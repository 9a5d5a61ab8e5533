// LoRA training requests and LoRA uploads: the request's checks in order, the upload's framing,
// header and file checks, keeping the file, the training records, and the cancel of a training
// process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <future>

#include "job_process/registry.h"
#include "job_process/runner.h"
#include "local_ai/download/sha256.h"
#include "local_ai_custom_files/fixture.h"
#include "local_media/train/lora.h"
#include "records/records.h"

namespace qm::local_media::train {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Decoding goes through strings with one field missing or misspelled at a time, so a failure
// points at a single rule. The ASSERT before each use matters, since reading the value or the
// error of the wrong kind of result would not be valid.
TEST(TrainRecords, DecodeAndWrite) {
  auto request = rec::read_text<TrainRequest>(
      R"({"base":"klein-4b","loraId":"custom-a","file":"a.safetensors","trigger":"zx","steps":100,"rank":8,)"
      R"("pictures":[{"data":"","caption":""}]})");
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->base, ImageModelFamily::klein_4b);
  // The text has no token field and still decodes, so the token is optional, while `rank` below is
  // required and has no default.
  EXPECT_FALSE(request->hf_token);
  auto no_rank = rec::read_text<TrainRequest>(
      R"({"base":"klein-9b","loraId":"custom-a","file":"a","trigger":"zx","steps":100,"pictures":[]})");
  ASSERT_FALSE(no_rank);
  EXPECT_THAT(no_rank.error().message, HasSubstr("missing field `rank`"));
  // Family names are matched by exact case: "klein-4b" decoded above, and "Klein-4b" fails the
  // whole request instead of falling back to some default family.
  EXPECT_FALSE(rec::read_text<TrainRequest>(
      R"({"base":"Klein-4b","loraId":"custom-a","file":"a","trigger":"zx","steps":100,"rank":8,"pictures":[]})"));
  auto no_caption = rec::read_text<TrainPicture>(R"({"data":"x"})");
  ASSERT_FALSE(no_caption);
  EXPECT_THAT(no_caption.error().message, HasSubstr("missing field `caption`"));

  // Whole strings are compared, so the camelCase names and the order of the fields are pinned too,
  // not just the values.
  EXPECT_EQ(rec::write(TrainSupport{false, 15}), R"({"helper":false,"memoryGib":15})");
  EXPECT_EQ(rec::write(TrainResult{"a.safetensors", 3, "ab"}), R"({"file":"a.safetensors","sizeBytes":3,"sha256":"ab"})");
  // The memory figure depends on the machine, so it is compared with the function that measures it
  // and not with a number.
  EXPECT_EQ(local_lora_train_supported().memory_gib, total_memory_gib());
  EXPECT_FALSE(local_lora_train_supported().helper);
}

// The cases start from one valid request and change a copy of it, so a case tests just the fields
// it touches.
TEST(TrainRequestChecks, FirstFaultInOrder) {
  TrainRequest valid;
  valid.lora_id = "custom-hero";
  valid.file = "hero.safetensors";
  // The spaces around the word are deliberate: the unchanged request must pass, so outer blanks
  // are ignored, while the inner blank of "two words" is refused.
  valid.trigger = "  hero_2  ";
  valid.steps = 100;
  valid.rank = 16;
  // Four pictures is the lower limit, as 100 is for the steps, so the unchanged request also tests
  // both lower edges.
  valid.pictures.resize(4);
  struct Case {
    std::function<void(TrainRequest&)> change;
    std::string error;  // empty: passes the checks
  };
  const Case cases[] = {
      {[](TrainRequest&) {}, ""},
      {[](TrainRequest& r) { r.trigger = std::string(40, 'k'); }, ""},
      {[](TrainRequest& r) { r.trigger = "\xC3\xA9t\xC3\xA9-\xE5\xA4\xA9"; }, ""},  // any alphabet
      {[](TrainRequest& r) { r.trigger = "7up"; }, ""},
      {[](TrainRequest& r) {
         // The three upper limits are tried together, since a passing case needs no separation.
         // The cases one past a limit (51 pictures, 3001 steps) stand alone further down.
         r.pictures.resize(50);
         r.steps = 3000;
         r.rank = 32;
       },
       ""},
      {[](TrainRequest& r) { r.lora_id = "hero"; }, "a trained LoRA must be a custom model"},
      {[](TrainRequest& r) { r.lora_id = "custom-Hero"; }, "invalid model id: custom-Hero"},
      {[](TrainRequest& r) { r.file = "../hero.safetensors"; }, "?"},  // the file-name rule's own message
      {[](TrainRequest& r) { r.file = "hero.gguf"; }, "a trained LoRA is a .safetensors file"},
      {[](TrainRequest& r) { r.trigger = std::string(41, 'k'); }, "the trigger word must be one word (letters, digits, _ or -)"},
      {[](TrainRequest& r) { r.trigger = "two words"; }, "the trigger word must be one word (letters, digits, _ or -)"},
      {[](TrainRequest& r) { r.trigger = "_hero"; }, "the trigger word must be one word (letters, digits, _ or -)"},
      {[](TrainRequest& r) { r.trigger = " \t"; }, "the trigger word must be one word (letters, digits, _ or -)"},
      {[](TrainRequest& r) { r.trigger = "he.ro"; }, "the trigger word must be one word (letters, digits, _ or -)"},
      {[](TrainRequest& r) { r.pictures.resize(3); }, "train on 4 to 50 pictures"},
      {[](TrainRequest& r) { r.pictures.resize(51); }, "train on 4 to 50 pictures"},
      {[](TrainRequest& r) { r.steps = 99; }, "steps must be 100 to 3000"},
      {[](TrainRequest& r) { r.steps = 3001; }, "steps must be 100 to 3000"},
      {[](TrainRequest& r) { r.rank = 12; }, "rank must be 8, 16 or 32"},
      // Several faults: only the first is told.
      {[](TrainRequest& r) {
         // Rank, steps and trigger are all wrong here. The expected message names the trigger,
         // which fixes its check ahead of the other two.
         r.rank = 1;
         r.steps = 1;
         r.trigger = "";
       },
       "the trigger word must be one word (letters, digits, _ or -)"},
  };
  // Both entry points get the same request. `local_lora_train` fails either way: with the check's
  // own message for a bad request, or with `kTrainingNotIncluded` once the checks have passed.
  // That shows the checks run first.
  for (const auto& c : cases) {
    TrainRequest r = valid;
    c.change(r);
    auto checked = check_train_request(r);
    auto trained = local_lora_train(r);
    ASSERT_FALSE(trained);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.message();
      EXPECT_EQ(trained.error().message, kTrainingNotIncluded);
    } else {
      ASSERT_FALSE(checked) << c.error;
      // For "?" the wording is left open, but the check must still fail, and the comparison below
      // still demands the same message from both functions.
      if (c.error != "?") {
        EXPECT_EQ(checked.message(), c.error);
      }
      EXPECT_EQ(trained.error().message, checked.message());
    }
  }
}

// An upload body: the header length, the header, the LoRA's bytes.
std::string body(std::string_view header, std::string_view lora, std::optional<uint32_t> length = std::nullopt) {
  // A given `length` replaces the true header size, which lets a test announce more or fewer bytes
  // than it sends. Without one the body is well formed.
  const uint32_t n = length.value_or(static_cast<uint32_t>(header.size()));
  // Four bytes, highest first. A header of 258 bytes gives 0, 0, 1, 2, because 258 = 1 * 256 + 2.
  // The casts keep the low eight bits of each shifted value.
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(header).append(lora);
}

// A safetensors file with the given JSON header. An empty entry ("{}") becomes a byte tensor: the
// first one holds the data, later ones are empty, so the file is whole.
std::string safetensors(std::string_view header, std::string_view data = "\x01\x02", std::optional<uint64_t> length = {}) {
  // With the header {"te.lora_A":{}} and the data "weights", the entry becomes a U8 tensor of
  // shape [7] at offsets [0,7]. A second empty entry would get shape [0] at [7,7], so the offsets
  // cover the data without a gap or an overlap.
  std::string json(header);
  const std::string n = std::to_string(data.size());
  bool first = true;
  // The search includes the colon, so a bare "{}" header stays without tensors. Entries that
  // already have content, such as metadata or a tensor with its own offsets, are left as written.
  for (size_t at = json.find(":{}"); at != std::string::npos; at = json.find(":{}", at)) {
    const std::string entry = first ? R"(:{"dtype":"U8","shape":[)" + n + R"(],"data_offsets":[0,)" + n + "]}"
                                    : R"(:{"dtype":"U8","shape":[0],"data_offsets":[)" + n + "," + n + "]}";
    json.replace(at, 3, entry);
    at += entry.size();
    first = false;
  }
  // Taken after the replacements, because the expanded entries are longer than the text passed in.
  // A given `length` overrides it, to claim a header that runs past the end of the file.
  const uint64_t h = length.value_or(json.size());
  std::string out;
  // Eight bytes, lowest first, as the safetensors format has it; this is the reverse of the order
  // in `body`. A length of 300 starts with 44, 1, since 300 = 1 * 256 + 44.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(h >> (8 * i)));
  return out.append(json).append(data);
}

TEST(LoraUpload, Framing) {
  // Three bytes cannot hold the four-byte length, so this is refused before any header is looked
  // for.
  EXPECT_EQ(split_save_body("abc").error().message, "empty LoRA");
  EXPECT_EQ(split_save_body("").error().message, "empty LoRA");
  // A length of zero passes the framing and fails as JSON. The colon and the detail after it tell
  // a parse error from the bare "bad LoRA request" of a wrong length.
  EXPECT_THAT(split_save_body(body("", "")).error().message, StartsWith("bad LoRA request: "));
  EXPECT_EQ(split_save_body(body("", std::string(5000, ' '), 5000)).error().message, "bad LoRA request");
  // The 5000 bytes that follow are enough for 4097, so it is the limit on the header's size that
  // refuses this and not a short body. Had the blanks reached the parser, the message would have
  // carried a detail.
  EXPECT_EQ(split_save_body(body("", std::string(5000, ' '), 4097)).error().message, "bad LoRA request");
  EXPECT_EQ(split_save_body(body("{}", "", 3)).error().message, "bad LoRA request");  // longer than what follows

  // The blank and the newline after the object count towards the header's length. Whitespace there
  // is accepted, and the LoRA begins right after it.
  auto split = split_save_body(body(R"({"loraId":"custom-a","file":"a.safetensors"} )" "\n", "LORA"));
  ASSERT_TRUE(split) << split.error().message;
  EXPECT_EQ(split->header, (SaveHeader{"custom-a", "a.safetensors"}));
  EXPECT_EQ(split->lora, "LORA");
  // The header may also be an array, read by position: id first, then file. An empty LoRA passes
  // at this stage, because the split looks at the framing and the header; `check_lora_file` is
  // what refuses empty bytes.
  auto array = split_save_body(body(R"(["custom-a","a.safetensors"])", ""));
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->header, (SaveHeader{"custom-a", "a.safetensors"}));
  EXPECT_EQ(array->lora, "");

  // A repeated field is an error, so neither of the two ids silently wins.
  auto twice = split_save_body(body(R"({"loraId":"custom-a","loraId":"custom-b","file":"a"})", ""));
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().message, StartsWith("bad LoRA request: duplicate field `loraId`"));
  auto trailing = split_save_body(body(R"({"loraId":"custom-a","file":"a"}x)", ""));
  ASSERT_FALSE(trailing);
  EXPECT_THAT(trailing.error().message, StartsWith("bad LoRA request: trailing characters"));
  auto missing = split_save_body(body(R"({"loraId":"custom-a"})", ""));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, StartsWith("bad LoRA request: missing field `file`"));

  EXPECT_TRUE(check_save_header({"custom-a.b_c-1", "x.safetensors"}));
  EXPECT_EQ(check_save_header({"a", "x.safetensors"}).message(), "a trained LoRA must be a custom model");
  // The prefix is right but the rest is not a valid id. The id becomes a folder name in the store,
  // so dots alone must not get through.
  EXPECT_EQ(check_save_header({"custom-..", "x.safetensors"}).message(), "invalid model id: custom-..");
  EXPECT_EQ(check_save_header({"custom-a", "x.gguf"}).message(), "a trained LoRA is a .safetensors file");
  EXPECT_FALSE(check_save_header({"custom-a", "../x.safetensors"}));
}

TEST(LoraUpload, FileChecks) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: a LoRA
  };
  // The offsets carry the point of the tensor cases. Shape [4] of F32 needs 16 bytes where 8 are
  // present; [0,8] and [4,12] share bytes 4 to 7; and the NaN fills bytes 4 to 7, the second of
  // three floats, so looking at the first value is not enough. The name cases show that "lora"
  // must be in a tensor's name, in lower case, and that metadata does not count.
  const Case cases[] = {
      {safetensors(R"({"unet.lora_down.weight":{}})"), ""},
      {safetensors(R"({"__metadata__":{"a":"b"},"x.lora_up":{}})", ""), ""},
      {safetensors(R"({"__metadata__":{"lora":"yes"},"unet.weight":{}})"), "that file has no LoRA tensors"},
      {safetensors(R"({"unet.LORA.weight":{}})"), "that file has no LoRA tensors"},
      {safetensors("{}"), "that file has no LoRA tensors"},
      {safetensors(R"({"lora":1})", "", 100), "the LoRA isn't a safetensors file"},  // longer than the file
      {safetensors(R"(["lora"])"), "the LoRA isn't a safetensors file"},
      {safetensors(R"({"lora":)"), "the LoRA isn't a safetensors file"},
      {safetensors("", "", 104857601), "the LoRA isn't a safetensors file"},
      {std::string(7, '\0'), "the LoRA is empty or too large"},
      {"", "the LoRA is empty or too large"},
      {std::string(8, '\0'), "the LoRA isn't a safetensors file"},  // an empty header is no JSON object
      // The tensors are checked too: their bytes inside the file, no two sharing bytes, finite floats.
      {safetensors(R"({"a.lora_up":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", std::string(8, '\0')),
       "the LoRA isn't a safetensors file"},
      {safetensors(R"({"a.lora_up":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                   R"("a.lora_down":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                   std::string(12, '\0')),
       "the LoRA isn't a safetensors file"},
      {safetensors(R"({"a.lora_up":{"dtype":"F32","shape":[3],"data_offsets":[0,12]}})", std::string(12, '\0')), ""},
      {safetensors(R"({"a.lora_up":{"dtype":"F32","shape":[3],"data_offsets":[0,12]}})",
                   std::string("\0\0\0\0\0\0\xC0\x7F\0\0\0\0", 12)),  // a NaN in the middle
       "that LoRA holds values that are not finite numbers"},
      {safetensors(R"({"a.lora_up":{"dtype":"F16","shape":[2],"data_offsets":[0,4]}})", std::string("\0\0\0\x7C", 4)),
       "that LoRA holds values that are not finite numbers"},  // +infinity in 16 bits
      {safetensors(R"({"a.lora_up":{"dtype":"I32","shape":[1],"data_offsets":[0,4]}})", std::string("\xFF\xFF\xC0\x7F", 4)),
       ""},  // integers are not floats to check
  };
  for (const auto& c : cases) {
    auto checked = check_lora_file(c.bytes);
    if (c.error.empty()) {
      // The first eight bytes are the binary length, so the message starts at the JSON. Cases that
      // should pass are built by `safetensors` and have those bytes; the failing ones include
      // shorter inputs, so they are printed whole.
      EXPECT_TRUE(checked) << c.bytes.substr(8) << ": " << checked.message();
    } else {
      ASSERT_FALSE(checked) << c.bytes;
      EXPECT_EQ(checked.message(), c.error) << c.bytes;
    }
  }
}

// Uploads run against a store inside a temporary folder, through the same call that takes a
// request's payload.
class LoraSave : public ::testing::Test {
 protected:
  Result<TrainResult> save(const shell::Payload& payload) { return local_lora_save(paths_, payload); }
  shell::Payload raw(std::string bytes) { return shell::RawPayload{std::move(bytes), {}}; }
  fs::path folder(const std::string& id) const { return home_.store() / "media" / id; }
  // The files of a folder whose name begins with `prefix`.
  static std::vector<std::string> files_starting(const fs::path& dir, const std::string& prefix) {
    // Iterating a folder that does not exist throws, so this is called once the folder is known to
    // be there.
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path().filename().string());
    return out;
  }

  // The order of the members matters: `home_` is built from the path of `dir_`, so `dir_` must
  // come first, and it is destroyed last.
  test::TempDir dir_{"qm-lora-save"};
  test::DataHome home_{dir_.path() / "data"};
  shell::PathResolver paths_;
  const std::string lora_ = safetensors(R"({"te.lora_A":{}})", "weights");
};

TEST_F(LoraSave, KeepsTheFileAndReplacesAnOlderOne) {
  auto saved = save(raw(body(R"({"loraId":"custom-hero","file":"hero.safetensors"})", lora_)));
  ASSERT_TRUE(saved) << saved.error().message;
  // The digest is computed here from the LoRA alone. A save that also hashed or counted the length
  // and header of the upload would not match.
  local_ai::download::Sha256 digest;
  digest.update(lora_);
  EXPECT_EQ(saved.value(), (TrainResult{"hero.safetensors", lora_.size(), digest.hex()}));
  EXPECT_EQ(saved->sha256.size(), 64u);
  EXPECT_EQ(test::read_file(folder("custom-hero") / "hero.safetensors"), lora_);

  // The newer file differs in tensor name and in length, so leftovers of the older one would show
  // in the comparison.
  const std::string newer = safetensors(R"({"te.lora_B":{}})", "other weights");
  ASSERT_TRUE(save(raw(body(R"({"loraId":"custom-hero","file":"hero.safetensors"})", newer))));
  EXPECT_EQ(test::read_file(folder("custom-hero") / "hero.safetensors"), newer);
  EXPECT_TRUE(files_starting(folder("custom-hero"), "hero.safetensors.part").empty());
  struct stat st {};
  ASSERT_EQ(::stat((folder("custom-hero") / "hero.safetensors").c_str(), &st), 0);
  // The mask drops the file-type bits of the mode and leaves the permissions: the owner may write,
  // everyone may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LoraSave, TwoUploadsOfOneNameEachPublishAWholeFile) {
  // Two uploads of one name at once, again and again: both succeed, and the file is always one of
  // the two whole uploads, never a mixture or a cut one.
  const std::string first = safetensors(R"({"te.lora_A":{}})", std::string(1 << 20, 'a'));
  // The lengths differ by a little over 4096 bytes and the fill letters differ, so a cut file, or
  // one upload's tail behind the other's start, equals neither string.
  const std::string second = safetensors(R"({"te.lora_B":{}})", std::string((1 << 20) + 4096, 'b'));
  const std::string header = R"({"loraId":"custom-race","file":"race.safetensors"})";
  for (int round = 0; round < 12; ++round) {
    // `std::launch::async` forces a second thread; with the default policy the save could be put
    // off until `get()`, and the two would never overlap. The captured references stay valid
    // because `get()` is called within the round.
    auto other = std::async(std::launch::async, [&] { return save(raw(body(header, second))); });
    auto mine = save(raw(body(header, first)));
    auto theirs = other.get();
    ASSERT_TRUE(mine) << mine.error().message;
    ASSERT_TRUE(theirs) << theirs.error().message;
    const std::string kept = test::read_file(folder("custom-race") / "race.safetensors");
    // Compared with == inside ASSERT_TRUE so that a failure reports the size and not a megabyte of
    // text.
    ASSERT_TRUE(kept == first || kept == second) << "round " << round << ": " << kept.size() << " bytes";
  }
  EXPECT_TRUE(files_starting(folder("custom-race"), "race.safetensors.part").empty());
}

TEST_F(LoraSave, RefusedUploadsMakeNoFolder) {
  struct Case {
    shell::Payload payload;
    std::string error;
  };
  // The bad id and the bad file name come with a valid LoRA, and the bad LoRAs come with a valid
  // header, so each of those cases has a single fault to report.
  const Case cases[] = {
      {nlohmann::json::object(), "expected the LoRA's bytes"},
      {raw(std::string(3, '\0')), "empty LoRA"},
      {raw(body(R"({"loraId":"hero","file":"hero.safetensors"})", lora_)), "a trained LoRA must be a custom model"},
      {raw(body(R"({"loraId":"custom-hero","file":"hero.gguf"})", lora_)), "a trained LoRA is a .safetensors file"},
      {raw(body(R"({"loraId":"custom-hero","file":"hero.safetensors"})", safetensors(R"({"w":{}})"))),
       "that file has no LoRA tensors"},
      {raw(body(R"({"loraId":"custom-hero","file":"hero.safetensors"})", "short")), "the LoRA is empty or too large"},
  };
  for (const auto& c : cases) {
    auto saved = save(c.payload);
    ASSERT_FALSE(saved) << c.error;
    EXPECT_EQ(saved.error().message, c.error);
  }
  // Checked once after all the refusals: the store's media folder is missing, so the checks come
  // before any folder is made.
  EXPECT_FALSE(fs::exists(home_.store() / "media"));
}

TEST_F(LoraSave, StorageFailures) {
  // A file where the LoRA's folder should be: the folder cannot be made.
  test::write_file(folder("custom-hero"), "not a folder");
  auto saved = save(raw(body(R"({"loraId":"custom-hero","file":"hero.safetensors"})", lora_)));
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message, StartsWith("create LoRA folder: "));

  // A folder in the LoRA's place: the rename fails and the part file is removed.
  test::TempDir other{"qm-lora-keep"};
  // The target name is taken by a folder that is not empty, and a file cannot be renamed over
  // that. The bytes can still be written beside it first, so the failure comes at the last step,
  // when a part file exists to clean up.
  fs::create_directories(other.path() / "custom-x" / "x.safetensors" / "inside");
  // Called directly with a folder of its own, past the upload's framing and header checks, to
  // reach the rename.
  auto kept = save_trained_lora(other.path() / "custom-x", "x.safetensors", lora_);
  ASSERT_FALSE(kept);
  EXPECT_THAT(kept.error().message, StartsWith("keep the LoRA: "));
  EXPECT_TRUE(files_starting(other.path() / "custom-x", "x.safetensors.part").empty());
}

TEST(LoraTrainCancel, StopsARegisteredTrainingProcess) {
  LoraTrainState state;
  // No pid is recorded yet. The call must not signal pid 0, which on POSIX means the caller's own
  // process group and would hit the test itself.
  local_lora_train_cancel(state);  // nothing runs: only the flag
  EXPECT_TRUE(state.cancel.load());
  stop_lora_training(state);

  test::TempDir dir{"qm-lora-cancel"};
  const fs::path script = dir.path() / "train.sh";
  // The shell starts a child and waits for it, so there is a process tree to stop, and it would
  // run for ten minutes if the cancel failed.
  test::write_file(script, "#!/bin/sh\nsleep 600 &\nwait\n");
  ::chmod(script.c_str(), 0755);
  // `state.cancel` is already true from the call above. The job gets a separate flag that stays
  // false, so it can end early only through the pid that the cancel reads from `state`.
  std::atomic<bool> never{false};
  job_process::JobCommand command{script, {}, dir.path(), std::nullopt, {}};
  // The run blocks until the process ends, so it needs its own thread. The cancel has to wait for
  // a recorded pid; sent earlier, it would find nothing to stop.
  auto run = std::async(std::launch::async, [&] {
    return job_process::run_job_process(command, state.pid, never, [](std::string_view) {});
  });
  while (state.pid.load() == 0) std::this_thread::yield();
  local_lora_train_cancel(state);
  auto outcome = run.get();
  ASSERT_TRUE(outcome) << outcome.error().message;
  // 137, the shell convention of 128 plus the signal number, here 9 for SIGKILL. A killed process
  // is still a successful outcome with an exit code, not an error.
  EXPECT_EQ(outcome->exit_code, 128u + 9u);
  // The pid is cleared when the run ends. Left in place, a later cancel could signal an unrelated
  // process that was given the same number.
  EXPECT_EQ(state.pid.load(), 0u);
}

}  // namespace
}  // namespace qm::local_media::train
