// Recognition end to end on tiny random-weight models: a GGUF text model with a tiny vision
// projector on the shared text engine, the choice between the two kinds by the folder's files, and
// the PaddleOCR-VL path's loading steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string_view>

#include "core/log.h"
#include "local_ai/engine/engine.h"
#include "local_ai/engine/services.h"
#include "local_ai/residency/residency.h"
#include "local_ocr/llama_recognize.h"
#include "local_ocr/model_dir.h"
#include "local_ocr/paddle.h"
#include "local_ocr/recognize.h"
#include "local_ocr/repeat.h"
#include "local_ocr/support.h"
#include "support/hostile_pictures.h"
#include "local_ocr/tiny_mmproj.h"
#include "safetensors/safetensors.h"

namespace qm::local_ocr {
namespace {

namespace fs = std::filesystem;
namespace res = local_ai::residency;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs whole requests against temporary model folders. ai_ holds the text engine that GGUF models
// load into and ocr_ the separate slot of the PaddleOCR-VL path, so a test can check which of the
// two a request used.
class Recognition : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = ai_.engine->lock();
    (*engine)->n_threads = 1;
  }
  void TearDown() override {
    {
      // The inner block releases the engine lock before the residency records are cleared. A
      // poisoned lock is passed over, so teardown does not fail on it.
      auto engine = ai_.engine->lock();
      if (engine) (*engine)->unload_model();
    }
    res::residency_forget(res::ResidencySlot::text);
    res::residency_forget(res::ResidencySlot::ocr);
  }

  fs::path folder(const std::string& id) const { return home_.store() / "ocr" / id; }

  // A GGUF recognition model: the tiny text model and the tiny projector.
  fs::path gguf_model(const std::string& id, test::TinyGgufOptions text = test::tiny_ocr_text_options()) {
    // The two files together mark a folder as a GGUF model;
    // FolderWithoutTheGgufPairGoesToThePaddlePath covers a folder with only the first.
    const fs::path dir = folder(id);
    fs::create_directories(dir);
    test::write_tiny_gguf(dir / "model.gguf", text);
    test::write_tiny_mmproj(dir / "mmproj.gguf");
    return dir;
  }
  // The three PaddleOCR-VL files; each can be left out.
  fs::path paddle_model(const std::string& id, bool config = true, bool tokenizer = true, bool weights = true) {
    // The files are stubs: the configuration has no layer sizes and the weights hold a single
    // tensor. They get through the reading steps, and a complete set then fails while the model is
    // built.
    const fs::path dir = folder(id);
    fs::create_directories(dir);
    if (config)
      test::write_bytes(dir / "config.json",
                        R"({"vision_config":{"spatial_merge_size":2},"vision_start_token_id":5,)"
                        R"("image_token_id":6,"vision_end_token_id":7})");
    if (tokenizer) test::write_bytes(dir / "tokenizer.json", R"({"model":{"type":"BPE","vocab":{}}})");
    if (weights) {
      EXPECT_TRUE(safetensors::write(dir / "model.safetensors", {{"w", {2}, {1.0f, 2.0f}}}).ok());
    }
    return dir;
  }

  // A limit of 16 keeps the runs short, and no task is named, so requests use the default unless a
  // test sets one.
  RecognizeRequest request(const std::string& id, std::optional<uint64_t> max_length = 16) const {
    return RecognizeRequest{id, qm::encode_base64(test::encode_png(test::pattern_image(40, 30))), std::nullopt,
                            max_length};
  }
  Result<std::string> recognize(const RecognizeRequest& r) { return local_ocr_recognize(ai_, ocr_, paths_, r); }

  std::optional<std::string> loaded_key() {
    auto engine = ai_.engine->lock();
    return (*engine)->loaded_key;
  }
  std::optional<std::string> projector_path() {
    auto engine = ai_.engine->lock();
    if (!(*engine)->vision_projector) return std::nullopt;
    return (*engine)->vision_projector->first;
  }
  // A bare address, for checking whether two runs used the same projector. The lock is gone when
  // the caller gets it, so it must not be followed.
  const void* projector_handle() {
    auto engine = ai_.engine->lock();
    return (*engine)->vision_projector ? (*engine)->vision_projector->second.get() : nullptr;
  }
  static bool ocr_slot_resident() {
    for (const auto& m : res::resident_models())
      if (m.slot == "OCR") return true;
    return false;
  }

  test::TempDir dir_{"qm-ocr"};
  test::DataHome home_{dir_ / "data"};
  shell::PathResolver paths_;
  local_ai::LocalAiState ai_;
  LocalOcrState ocr_;
};

TEST_F(Recognition, GgufPairRecognisesDeterministicallyAndKeepsItsProjector) {
  gguf_model("tiny-ocr");
  // The capture has to exist before the run. The comparison is with a list of one, so a second
  // info message under this target would fail it too.
  log::Capture capture;
  auto first = recognize(request("tiny-ocr"));
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(capture.messages(log::Level::info, kLogTarget),
            std::vector<std::string>{"local-ocr: loaded the vision projector for tiny-ocr (0.00 GB)"});
  // The text slot holds model and projector once the run is over.
  const uint64_t held = fs::file_size(folder("tiny-ocr") / "model.gguf") + fs::file_size(folder("tiny-ocr") / "mmproj.gguf");
  bool text_slot = false;
  for (const auto& m : res::resident_models())
    if (m.slot == "text") {
      text_slot = true;
      EXPECT_EQ(m.bytes, held);
    }
  EXPECT_TRUE(text_slot);
  EXPECT_EQ(loaded_key(), "ocr/tiny-ocr/model.gguf");
  EXPECT_EQ(projector_path(), (folder("tiny-ocr") / "mmproj.gguf").string());
  const void* handle = projector_handle();
  EXPECT_FALSE(ai_.busy->load());

  auto second = recognize(request("tiny-ocr"));
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(*second, *first);
  // An equal path would not show a reload, but an equal address does.
  EXPECT_EQ(projector_handle(), handle);  // the same folder's projector stays loaded

  // Greedy, with white space trimmed: never more than the limit's tokens of text.
  EXPECT_EQ(*first, trim_white(*first));
}

TEST_F(Recognition, PicturesAboveTheLimitAndEveryTaskAreRead) {
  gguf_model("tiny-ocr");
  RecognizeRequest big = request("tiny-ocr");
  big.image = qm::encode_base64(test::encode_jpeg(test::pattern_image(4200, 1000), 80));  // 4.2 million pixels
  auto r = recognize(big);
  ASSERT_TRUE(r.ok()) << r.message();
  // The capitalised "Table" has to be accepted like the others; the loop checks that each task
  // runs, not what it writes.
  for (const char* task : {"table", "formula", "chart", "Table"}) {
    RecognizeRequest t = request("tiny-ocr");
    t.task = task;
    auto got = recognize(t);
    ASSERT_TRUE(got.ok()) << task << ": " << got.message();
  }
}

TEST_F(Recognition, AnotherModelReplacesModelAndProjector) {
  gguf_model("first");
  gguf_model("second");
  ASSERT_TRUE(recognize(request("first")).ok());
  ASSERT_TRUE(recognize(request("second")).ok());
  // Key and projector are checked separately, because a new text model with the old projector
  // would read pictures with the wrong weights.
  EXPECT_EQ(loaded_key(), "ocr/second/model.gguf");
  EXPECT_EQ(projector_path(), (folder("second") / "mmproj.gguf").string());
}

TEST_F(Recognition, AFolderWithBothKindsIsReadWithTheGgufModel) {
  gguf_model("both");
  // These stub files cannot be built into a model, so a successful run is already proof that the
  // GGUF pair was chosen.
  paddle_model("both");
  auto ready = local_ocr_model_ready(paths_, "both");
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(*ready);
  ASSERT_TRUE(recognize(request("both")).ok());
  EXPECT_EQ(loaded_key(), "ocr/both/model.gguf");
  EXPECT_FALSE(ocr_slot_resident());
}

TEST_F(Recognition, PictureNeedingMoreContextThanTheModelHoldsIsRefused) {
  auto text = test::tiny_ocr_text_options();
  // The prompt and the picture's tokens need more than 24 places, so the request fails on its size
  // after both files have loaded.
  text.n_ctx_train = 24;
  gguf_model("short", text);
  auto r = recognize(request("short"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.message(), StartsWith("this picture needs "));
  EXPECT_THAT(r.message(), HasSubstr(" tokens; the model holds 24"));
  // The failure leaves model and projector loaded.
  EXPECT_EQ(loaded_key(), "ocr/short/model.gguf");
  EXPECT_TRUE(projector_path().has_value());
  EXPECT_FALSE(ai_.busy->load());
}

TEST_F(Recognition, BadPicturesFailAfterTheModelLoads) {
  gguf_model("tiny-ocr");
  struct Case {
    std::string bytes;
    std::string prefix;
  };
  // The last three have a correct signature and so get as far as the decoder. The WebP text
  // contains zero bytes, so its length of 22 is given; a plain literal would stop after the 0x10.
  const Case cases[] = {
      {"GIF89a not supported", "read image: unknown image format"},
      {std::string("\x89PNG\r\n\x1A\n", 8) + "broken", "decode image: "},
      {"\xFF\xD8\xFF\xE0 broken jpeg", "decode image: "},
      {std::string("RIFF\x10\0\0\0WEBPVP8 broken", 22), "decode image: "},
  };
  for (const auto& c : cases) {
    RecognizeRequest r = request("tiny-ocr");
    r.image = qm::encode_base64(c.bytes);
    auto got = recognize(r);
    ASSERT_FALSE(got.ok()) << c.prefix;
    EXPECT_THAT(got.message(), StartsWith(c.prefix));
  }
  // The key is set although no picture was readable, which shows that the model loads first and
  // that a bad picture does not unload it.
  EXPECT_EQ(loaded_key(), "ocr/tiny-ocr/model.gguf");
}

TEST_F(Recognition, HostilePicturesGiveAClearErrorAndTinyOnesAreRead) {
  gguf_model("tiny-ocr");
  const std::string valid = test::encode_png(test::pattern_image(40, 30));
  for (const auto& bad : test::hostile_pictures(valid)) {
    RecognizeRequest r = request("tiny-ocr", 4);
    r.image = qm::encode_base64(bad.bytes);
    auto got = recognize(r);
    ASSERT_FALSE(got.ok()) << bad.name;
    EXPECT_FALSE(got.message().empty()) << bad.name;
  }
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {1, 150}}) {
    RecognizeRequest r = request("tiny-ocr", 4);
    r.image = qm::encode_base64(test::encode_png(test::pattern_image(w, h)));
    auto got = recognize(r);
    // For such small pictures a text or a worded error both pass; what is ruled out is a failure
    // without a message.
    EXPECT_TRUE(got.ok() || !got.message().empty()) << w << " x " << h;
  }
  EXPECT_EQ(loaded_key(), "ocr/tiny-ocr/model.gguf");
}

TEST_F(Recognition, ProjectorThatDoesNotLoadIsReportedAndTheModelStays) {
  const fs::path garbage = gguf_model("garbage");
  // The three folders fail at different points: a file that is not GGUF, a projector without a
  // vision part, and one whose output width does not fit the text model.
  test::write_bytes(garbage / "mmproj.gguf", "not a gguf file at all");
  const fs::path blind = gguf_model("blind");
  test::TinyMmprojOptions no_vision;
  no_vision.vision = false;
  test::write_tiny_mmproj(blind / "mmproj.gguf", no_vision);
  const fs::path narrow = gguf_model("narrow");
  test::TinyMmprojOptions other_width;
  other_width.text_embd = 32;  // does not match the text model's 64
  test::write_tiny_mmproj(narrow / "mmproj.gguf", other_width);
  for (const char* id : {"garbage", "blind", "narrow"}) {
    auto r = recognize(request(id));
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_THAT(r.message(), StartsWith("could not load the vision projector: ")) << id;
    // The message must stay on one line.
    EXPECT_EQ(r.message().find('\n'), std::string::npos) << r.message();
    // The text model loads before the projector and stays, so the key moves to each folder in turn
    // while no projector is left behind.
    EXPECT_EQ(loaded_key(), "ocr/" + std::string(id) + "/model.gguf");
    EXPECT_FALSE(projector_path().has_value()) << id;
    EXPECT_FALSE(ai_.busy->load());
  }
}

TEST_F(Recognition, WeightsThatAreNotFiniteAreRefusedBeforeTheyLoad) {
  const struct {
    const char* id;
    const char* file;
    float value;
  } cases[] = {
      {"nan-model", "model.gguf", std::numeric_limits<float>::quiet_NaN()},
      {"infinite-model", "model.gguf", -std::numeric_limits<float>::infinity()},
      {"nan-projector", "mmproj.gguf", std::numeric_limits<float>::quiet_NaN()},
  };
  for (const auto& c : cases) {
    // The helper returns the name of the tensor it changed, so the full message can be compared
    // without fixing a name.
    const std::string tensor = test::poison_gguf_tensor(gguf_model(c.id) / c.file, "", c.value);
    auto r = recognize(request(c.id));
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.message(), "tensor " + tensor + " holds values that are not finite numbers") << c.id;
    EXPECT_FALSE(projector_path().has_value()) << c.id;
    // Only a damaged text model must stay out of the engine. With a damaged projector the model
    // itself is sound, so its key is not checked.
    if (std::string_view(c.file) == "model.gguf") {
      EXPECT_NE(loaded_key(), "ocr/" + std::string(c.id) + "/model.gguf");
    }
    EXPECT_FALSE(ai_.busy->load());
  }
  // The same engine must still work after three refusals, so a healthy model is loaded as the last
  // step.
  gguf_model("healthy");
  EXPECT_TRUE(recognize(request("healthy")).ok());
}

TEST_F(Recognition, PoisonedEngineLockIsReported) {
  gguf_model("tiny-ocr");
  ai_.engine->poison();
  auto r = recognize(request("tiny-ocr"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "inference engine lock poisoned");
  // Clearing the flag lets TearDown take the lock and unload as usual.
  ai_.engine->clear_poison();
}

TEST_F(Recognition, TextSlotHoldsModelAndProjectorAroundTheRunAndTheContextDuringIt) {
  gguf_model("tiny-ocr");
  std::vector<uint64_t> sets;
  int touches = 0;
  // Starts from the real services and replaces just the four residency calls, so the run itself is
  // unchanged while its bookkeeping is recorded.
  auto services = local_ai::default_engine_services();
  services.residency_acquire_text = [](uint64_t, std::function<bool()>) { return ok(); };
  services.residency_forget_text = [] {};
  services.residency_set_text_bytes = [&sets](uint64_t b) { sets.push_back(b); };
  services.residency_touch_text = [&touches] { ++touches; };
  // Declared after sets and touches, which the callbacks hold by reference, so it is destroyed
  // before them and the replaced services end with this test.
  local_ai::ScopedEngineServices scoped(services);

  ASSERT_TRUE(recognize(request("tiny-ocr")).ok());
  const uint64_t model = fs::file_size(folder("tiny-ocr") / "model.gguf");
  const uint64_t projector = fs::file_size(folder("tiny-ocr") / "mmproj.gguf");
  // Guards the index below, which looks at the last call but one.
  ASSERT_GE(sets.size(), 2u);
  // The two last reports are model, projector and context during the run, then model and projector
  // after it. Without the second one the slot would go on counting memory that has been freed.
  EXPECT_GT(sets[sets.size() - 2], model + projector);  // with the context's cache
  EXPECT_EQ(sets.back(), model + projector);           // the context is gone
  EXPECT_GE(touches, 1);
}

TEST_F(Recognition, UnloadingTouchesOnlyRecognitionModels) {
  gguf_model("one");
  ASSERT_TRUE(recognize(request("one")).ok());
  // The id must match the loaded key; a different one leaves the model in place.
  unload_resident_ocr_model(ai_, "other");
  EXPECT_EQ(loaded_key(), "ocr/one/model.gguf");
  unload_resident_ocr_model(ai_, "one");
  EXPECT_EQ(loaded_key(), std::nullopt);
  EXPECT_FALSE(projector_path().has_value());

  ASSERT_TRUE(recognize(request("one")).ok());
  unload_ocr_if_resident(ai_);
  EXPECT_EQ(loaded_key(), std::nullopt);

  // A text model under its own key stays.
  const fs::path text = dir_ / "text.gguf";
  test::write_tiny_gguf(text);
  {
    // The block ends the lock before the unload calls below, which need the engine themselves.
    auto engine = ai_.engine->lock();
    ASSERT_TRUE(local_ai::ensure_loaded(**engine, "text.gguf", text, std::nullopt, nullptr).ok());
  }
  // Neither call may touch this model, because its key does not start with "ocr/" as those of
  // recognition models do.
  unload_ocr_if_resident(ai_);
  unload_resident_ocr_model(ai_, "one");
  EXPECT_EQ(loaded_key(), "text.gguf");

  // A poisoned engine is left alone.
  ai_.engine->poison();
  unload_ocr_if_resident(ai_);
  // The flag is cleared first because loaded_key uses the lock without checking whether it was
  // obtained.
  ai_.engine->clear_poison();
  EXPECT_EQ(loaded_key(), "text.gguf");
}

TEST_F(Recognition, RequestErrorsComeFirst) {
  // No model folder is written in this test, so these messages can appear only if id and picture
  // text are checked before any file is opened.
  EXPECT_EQ(recognize(request("../up")).message(), "invalid ocr model id: ../up");
  RecognizeRequest bad = request("tiny-ocr");
  bad.image = "abc";
  EXPECT_EQ(recognize(bad).message(), "decode base64 image: invalid length 3: not a multiple of 4");
  EXPECT_EQ(local_ocr_model_ready(paths_, ".hidden").message(), "invalid ocr model id: .hidden");
}

TEST_F(Recognition, FolderWithoutTheGgufPairGoesToThePaddlePath) {
  const fs::path dir = folder("only-gguf");
  fs::create_directories(dir);
  // Without mmproj.gguf the folder is not a GGUF pair. It then counts as the other kind, which
  // also lacks its files, so it is not ready and recognition stops at the first of them,
  // config.json.
  test::write_tiny_gguf(dir / "model.gguf", test::tiny_ocr_text_options());
  auto ready = local_ocr_model_ready(paths_, "only-gguf");
  ASSERT_TRUE(ready.ok());
  EXPECT_FALSE(*ready);
  auto r = recognize(request("only-gguf"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.message(), StartsWith("read config.json: "));
  EXPECT_EQ(loaded_key(), std::nullopt);
  EXPECT_FALSE(ocr_slot_resident());
}

TEST_F(Recognition, PaddleLoadFailuresLeaveTheSlotEmptyAndForgotten) {
  struct Case {
    std::string id;
    bool config, tokenizer, weights;
    std::string prefix;
  };
  // Each case gets one step further, which fixes the order: tokenizer, weights, then building. The
  // complete set fails last because its contents are stubs.
  const Case cases[] = {
      {"no-tokenizer", true, false, true, "load tokenizer.json: "},
      {"no-weights", true, true, false, "load weights: "},
      {"complete", true, true, true, "build model: "},
  };
  for (const auto& c : cases) {
    paddle_model(c.id, c.config, c.tokenizer, c.weights);
    auto r = recognize(request(c.id));
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_THAT(r.message(), StartsWith(c.prefix)) << c.id;
    EXPECT_FALSE(ocr_slot_resident()) << c.id;
    // The slot is inspected directly, since an empty residency record alone would not show that no
    // model was left in it.
    auto slot = ocr_.engine.lock();
    ASSERT_TRUE(slot.ok());
    EXPECT_FALSE((*slot)->has_value()) << c.id;
  }
  const fs::path bad = paddle_model("bad-config");
  test::write_bytes(bad / "config.json", "{not json");
  EXPECT_THAT(recognize(request("bad-config")).message(), StartsWith("parse config.json: "));
  // Readiness depends on the files being there and not on their contents: this folder counts as
  // ready although building it failed above.
  auto ready = local_ocr_model_ready(paths_, "complete");
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(*ready);
}

TEST_F(Recognition, PoisonedPaddleSlotIsReported) {
  paddle_model("paddle");
  // This lock belongs to ocr_ and is separate from the text engine's, hence the different message.
  // TearDown does not take it, so the flag can stay set.
  ocr_.engine.poison();
  EXPECT_EQ(recognize(request("paddle")).message(), "ocr engine poisoned");
}

}  // namespace
}  // namespace qm::local_ocr
