// Whole image-to-3D runs on a tiny checkpoint placed in the models folder (behind a sparse hole so
// that it counts as completely downloaded): the request checks, the progress schedule, the engine
// slot and residency, cancel, load failures, and two runs at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "local_ai/residency/residency.h"
#include "local_ai_custom_files/fixture.h"
#include "local_mesh/commands.h"
#include "local_mesh/fixture.h"
#include "records/records.h"
#include "support/eventually.h"
#include "support/hostile_pictures.h"

namespace qm::local_mesh {
namespace {

namespace fs = std::filesystem;
namespace res = local_ai::residency;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string cut_out_png() {
  // A 96 × 96 picture: a transparent background and an opaque square with a lighter middle.
  const uint32_t side = 96;
  // Zero fill leaves alpha at 0, so whatever the loop doesn't touch is transparent. The opaque
  // part covers columns 24 to 71 and rows 20 to 75.
  std::vector<uint8_t> rgba(side * side * 4, 0);
  for (uint32_t y = 20; y < 76; ++y)
    for (uint32_t x = 24; x < 72; ++x) {
      uint8_t* p = &rgba[(y * side + x) * 4];
      // The comparisons are strict, so the lighter part spans 37 to 59 in both directions.
      const bool middle = x > 36 && x < 60 && y > 36 && y < 60;
      p[0] = middle ? 240 : 180;
      p[1] = 60;
      p[2] = middle ? 30 : 90;
      p[3] = 255;
    }
  return test::png_bytes(side, side, rgba);
}

// Each test gets its own data folder, state and event list, and starts without a checkpoint until
// it calls install_model or writes one. The residency registry is shared by the whole process, so
// TearDown has to undo what a test left there.
class MeshRun : public ::testing::Test {
 protected:
  void SetUp() override {
    res::residency_registry().set_over_budget_allowed(true);
    auto dir = mesh_model_dir(paths_);
    ASSERT_TRUE(dir) << dir.message();
    checkpoint_ = *dir / "model.ckpt";
    fs::create_directories(*dir);
    context_.paths = paths_;
    context_.state = state_;
    // The callback keeps a pointer to this fixture, also in copies of context_, so every run must
    // end before the test does.
    context_.emit = [this](const Progress& p) {
      std::lock_guard lock(mutex_);
      events_.push_back(rec::write(p));
      // The hook runs with mutex_ held. It must not call stages() or clear_events(), which lock
      // the same non-recursive mutex; the hooks below only cancel.
      if (on_event_) on_event_(p);
    };
  }
  void TearDown() override {
    res::residency_forget(res::ResidencySlot::mesh);
    res::residency_registry().set_over_budget_allowed(false);
  }

  void install_model(const test::TinyOptions& options = {}) {
    test::write_checkpoint(checkpoint_, test::tiny_mesh_weights(options), test::kCompleteLead);
  }
  std::vector<std::string> stages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      // 9 is the length of `"stage":"`. In {"stage":"load","fraction":0.0} the key is found at 1,
      // so the name starts at 10 and ends before the quote at 14.
      const auto at = e.find("\"stage\":\"") + 9;
      out.push_back(e.substr(at, e.find('"', at) - at));
    }
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  Result<std::string> generate(const std::string& bytes, shell::Headers headers = {}) {
    shell::RawPayload raw{bytes, std::move(headers)};
    return local_mesh_generate(context_, &raw);
  }
  // False means either an empty slot or a lock that could not be taken, such as a poisoned one. It
  // takes the engine lock, so call it between runs and not from an event hook, where the run may
  // be holding that lock.
  bool engine_loaded() {
    auto slot = state_->engine.lock();
    return slot.ok() && slot.value()->has_value();
  }
  // The slot must be listed with exactly kResidencyBytes; an entry of another size counts as not
  // resident.
  bool resident() {
    for (const auto& r : res::resident_models())
      if (r.slot == "3D model") return r.bytes == kResidencyBytes;
    return false;
  }

  // Members are built in this order and destroyed in reverse: home_ needs the path of data_, and
  // the folder outlives everything declared after it.
  qm::test::TempDir data_{"qm-mesh-run"};
  qm::test::DataHome home_{data_.path()};
  shell::PathResolver paths_;
  fs::path checkpoint_;
  std::shared_ptr<LocalMeshState> state_ = std::make_shared<LocalMeshState>();
  MeshRunContext context_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::function<void(const Progress&)> on_event_;
};

// Checks the blob's own layout and returns its vertex and triangle counts.
std::pair<uint32_t, uint32_t> check_blob(const std::string& blob) {
  // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
  EXPECT_GE(blob.size(), 12u);
  EXPECT_EQ(blob.substr(0, 4), "TMSH");
  uint32_t v = 0, f = 0;
  std::memcpy(&v, blob.data() + 4, 4);
  std::memcpy(&f, blob.data() + 8, 4);
  EXPECT_GE(v, 1u);
  EXPECT_GE(f, 1u);
  // A 12-byte header, 15 bytes per vertex and three 4-byte indices per triangle: 4 vertices and 2
  // triangles make 12 + 60 + 24 = 96 bytes.
  EXPECT_EQ(blob.size(), 12 + 15 * size_t(v) + 12 * size_t(f));
  for (uint32_t t = 0; t < 3 * f; ++t) {
    uint32_t index;
    // The indices start after 15 * v bytes, which need not be a multiple of 4, so they are copied
    // out instead of read through a pointer.
    std::memcpy(&index, blob.data() + 12 + 15 * size_t(v) + 4 * size_t(t), 4);
    if (index >= v) {
      ADD_FAILURE() << "index " << index << " of " << v;
      // One bad index is enough; going on could report a failure for every index of a damaged
      // blob.
      break;
    }
  }
  return {v, f};
}

TEST(MeshRequest, ResolutionHeader) {
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {std::nullopt, 128}, {"", 128}, {"abc", 128}, {"-5", 128}, {"18446744073709551616", 128},
      {"18446744073709551615", 18446744073709551615ull}, {"+96", 96}, {"+", 128}, {"1024", 1024},
      {"10", 10}, {"0", 0}, {"12 ", 128}, {"1\x01", 128}, {"0096", 96},
  };
  // Anything but a whole decimal number that fits 64 bits falls back to 128. One leading plus and
  // leading zeros are accepted; a trailing space or control character is not. Zero and huge values
  // are passed on as they are.
  for (const auto& [value, expected] : cases) {
    shell::Headers headers;
    if (value) headers.emplace_back("x-resolution", *value);
    EXPECT_EQ(read_resolution(headers), expected) << (value ? *value : "absent");
  }
  // The second step clamps to 64..256. 200 stays 200, so there is no rounding to a power of two.
  const std::pair<uint64_t, uint32_t> grid[] = {{128, 128}, {1024, 256}, {10, 64}, {0, 64}, {256, 256}, {64, 64}, {200, 200}};
  for (const auto& [requested, n] : grid) EXPECT_EQ(grid_resolution(requested), n) << requested;
  EXPECT_FALSE(local_mesh_supported());
}

TEST_F(MeshRun, ReadinessFollowsTheCheckpointSize) {
  EXPECT_EQ(local_mesh_model_ready(paths_).value(), false);
  EXPECT_EQ(generate(cut_out_png()).message(), "the 3D model isn't downloaded yet (Settings → AI)");
  { std::ofstream(checkpoint_).put('x'); }
  // resize_file needs an existing file, hence the single byte written first. The limit itself
  // still counts as incomplete; one byte more is ready, although the file holds no usable weights.
  fs::resize_file(checkpoint_, kCheckpointIncompleteBytes);
  EXPECT_EQ(local_mesh_model_ready(paths_).value(), false);
  EXPECT_EQ(generate(cut_out_png()).message(), "the 3D model isn't downloaded yet (Settings → AI)");
  fs::resize_file(checkpoint_, kCheckpointIncompleteBytes + 1);
  EXPECT_EQ(local_mesh_model_ready(paths_).value(), true);
  // Both refusals came before the "prepare" event, so a missing model reports no progress at all.
  EXPECT_TRUE(stages().empty());
  // Without any models folder at all the answer is false, not an error.
  fs::remove_all(data_.path());
  EXPECT_EQ(local_mesh_model_ready(paths_).value(), false);
}

TEST_F(MeshRun, RequestChecksComeFirst) {
  EXPECT_EQ(local_mesh_generate(context_, nullptr).message(), "expected the picture's bytes");
  // No model is installed yet, so this message also shows that the size is checked before the
  // model is looked for.
  EXPECT_EQ(generate(std::string(kMaxPictureBytes + 1, 'x')).message(), "that picture is too large");
  // Exactly the limit passes the size check; without a model the next failure is the model's.
  EXPECT_EQ(generate(std::string(kMaxPictureBytes, 'x')).message(), "the 3D model isn't downloaded yet (Settings → AI)");
  // With a model in place the same bytes get as far as decoding and fail there.
  install_model();
  EXPECT_EQ(generate(std::string(kMaxPictureBytes, 'x')).message(),
            "that picture could not be read (use a PNG, JPEG or WebP)");
  // Refused before the engine lock: nothing was loaded.
  EXPECT_EQ(stages(), (std::vector<std::string>{"prepare"}));
  // The single "prepare" event belongs to the last call; the earlier refusals added none.
  EXPECT_FALSE(engine_loaded());
  EXPECT_FALSE(resident());
}

TEST_F(MeshRun, RunsLoadOnceAndAnswerTheSameMesh) {
  install_model();
  // 10 is raised to the smallest grid, 64.
  auto first = generate(cut_out_png(), {{"x-resolution", "10"}});
  ASSERT_TRUE(first) << first.message();
  check_blob(*first);
  EXPECT_THAT(stages(), ElementsAre("prepare", "load", "encode", "encode", "encode", "field", "mesh", "colour"));
  {
    // The inner scope releases mutex_ before the next generate, whose events need it.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(events_[0], R"({"stage":"prepare","fraction":0.0})");
    EXPECT_EQ(events_[1], R"({"stage":"load","fraction":0.0})");
    EXPECT_EQ(events_[3], R"({"stage":"encode","fraction":0.1})");
    EXPECT_EQ(events_[5], R"({"stage":"field","fraction":0.5})");
    EXPECT_EQ(events_[6], R"({"stage":"mesh","fraction":0.9})");
    EXPECT_EQ(events_[7], R"({"stage":"colour","fraction":0.95})");
  }
  EXPECT_TRUE(engine_loaded());
  EXPECT_TRUE(resident());

  // Cancel with nothing running has no lasting effect.
  local_mesh_cancel(*state_);
  clear_events();
  // No "load" this time: the engine from the first run is still in the slot.
  auto second = generate(cut_out_png(), {{"x-resolution", "+64"}});
  ASSERT_TRUE(second) << second.message();
  EXPECT_THAT(stages(), ElementsAre("prepare", "encode", "encode", "encode", "field", "mesh", "colour"));
  clear_events();
  auto third = generate(cut_out_png(), {{"x-resolution", "0"}});
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *first);  // 0 and 10 both run at 64, and the run is deterministic
}

TEST_F(MeshRun, CancelStopsTheRunAndKeepsTheEngine) {
  install_model();
  // Up to three "encode" events may arrive, so the hook can cancel more than once; the answer must
  // still be a plain "cancelled".
  on_event_ = [this](const Progress& p) {
    if (p.stage == "encode") local_mesh_cancel(*state_);
  };
  EXPECT_EQ(generate(cut_out_png(), {{"x-resolution", "64"}}).message(), "cancelled");
  EXPECT_TRUE(engine_loaded());
  // Cancelled during the field: still exactly "cancelled".
  on_event_ = [this](const Progress& p) {
    if (p.stage == "field") local_mesh_cancel(*state_);
  };
  clear_events();
  EXPECT_EQ(generate(cut_out_png(), {{"x-resolution", "64"}}).message(), "cancelled");
  // The list ends at "field": a run cancelled there never announces the mesh or colour stage.
  EXPECT_THAT(stages(), ElementsAre("prepare", "encode", "encode", "encode", "field"));
  on_event_ = nullptr;
  clear_events();
  auto next = generate(cut_out_png(), {{"x-resolution", "64"}});
  ASSERT_TRUE(next) << next.message();
  // Stage 0 is "prepare"; a reload would have put "load" at 1.
  EXPECT_EQ(stages().at(1), "encode");  // no reload
}

TEST_F(MeshRun, ACancelWhilePreparingStopsTheRun) {
  install_model();
  on_event_ = [this](const Progress& p) {
    if (p.stage == "prepare") local_mesh_cancel(*state_);
  };
  EXPECT_EQ(generate(cut_out_png(), {{"x-resolution", "64"}}).message(), "cancelled");
  EXPECT_THAT(stages(), ElementsAre("prepare"));
  // The cancel is noticed before the load begins, so the slot stays empty. In the second half
  // loading has already been announced; it runs to its end and the engine is stored before the run
  // stops.
  EXPECT_FALSE(engine_loaded());
  // A cancel while the network loads stops the run at its first check point; the engine stays.
  on_event_ = [this](const Progress& p) {
    if (p.stage == "load") local_mesh_cancel(*state_);
  };
  clear_events();
  EXPECT_EQ(generate(cut_out_png(), {{"x-resolution", "64"}}).message(), "cancelled");
  EXPECT_TRUE(engine_loaded());
  on_event_ = nullptr;
  clear_events();
  auto next = generate(cut_out_png(), {{"x-resolution", "64"}});
  ASSERT_TRUE(next) << next.message();
}

// Runs `first` with its own events; at its first "encode" event (the engine lock held) calls `during`.
Result<std::string> run_with_encode_hook(MeshRunContext context, const std::function<void()>& during) {
  // The context is a copy, so replacing emit leaves context_ alone and this run's events don't
  // reach events_.
  bool hooked = false;
  context.emit = [&](const Progress& p) {
    // "encode" is reported several times per run. Without the flag `during` would start a second
    // thread over one that is still joinable, which ends the program.
    if (p.stage != "encode" || hooked) return;
    hooked = true;
    // This blocks the run while it holds the engine lock. `during` may wait for another run to
    // register, but waiting for it to finish would never end.
    during();
  };
  shell::RawPayload raw{cut_out_png(), {{"x-resolution", "64"}}};
  return local_mesh_generate(context, &raw);
}

TEST_F(MeshRun, ACancelStopsTheRunsUnderWayAndNoneStartedAfterIt) {
  using namespace std::chrono_literals;
  install_model();
  // The thread writes `later`, and the test reads it only after the join. The starting message
  // shows up if the run never happened.
  Result<std::string> later = fail("not run");
  std::thread later_run;
  auto start_later_run = [&] {
    later_run = std::thread([&] {
      shell::RawPayload raw{cut_out_png(), {{"x-resolution", "64"}}};
      later = local_mesh_generate(context_, &raw);
    });
  };

  // A cancel with one run under way is that run's; a run started after it goes on to its mesh.
  auto first = run_with_encode_hook(context_, [&] {
    // The cancel comes before the second run exists. Waiting for a count of 2 then proves that the
    // second registered while the first was still held in its hook, so the two really overlap.
    local_mesh_cancel(*state_);
    start_later_run();
    ASSERT_TRUE(qm::test::eventually([&] { return state_->cancels.under_way() == 2; }, 60s));
  });
  // A failed ASSERT inside the lambda only leaves the lambda, so this join is still reached. It
  // also makes later_run free to be assigned again.
  later_run.join();
  EXPECT_EQ(first.message(), "cancelled");
  ASSERT_TRUE(later) << later.message();

  // A cancel while one run works and another waits for the engine stops both.
  first = run_with_encode_hook(context_, [&] {
    start_later_run();
    // The wait has to come before the cancel here: a run that had not registered yet would count
    // as started afterwards and go on to its mesh.
    ASSERT_TRUE(qm::test::eventually([&] { return state_->cancels.under_way() == 2; }, 60s));
    local_mesh_cancel(*state_);
  });
  later_run.join();
  EXPECT_EQ(first.message(), "cancelled");
  EXPECT_EQ(later.message(), "cancelled");
  // Cancelled runs must also leave the count, or it would grow with each of them.
  EXPECT_EQ(state_->cancels.under_way(), 0u);
  EXPECT_TRUE(engine_loaded());
}

TEST_F(MeshRun, LoadFailuresAndPictureMessages) {
  test::TinyOptions options;
  auto weights = test::tiny_mesh_weights(options);
  // The file is well formed except for this one tensor, so the message has to name it.
  std::erase_if(weights, [](const test::TensorData& t) { return t.name == "decoder.layers.18.weight"; });
  test::write_checkpoint(checkpoint_, weights, test::kCompleteLead);
  EXPECT_EQ(generate(cut_out_png()).message(),
            "could not load the 3D model: the model file is incomplete (no decoder.layers.18.weight); delete it and "
            "download it again");
  EXPECT_FALSE(engine_loaded());
  EXPECT_FALSE(resident());
  EXPECT_EQ(stages(), (std::vector<std::string>{"prepare", "load"}));

  // A noisy photo without transparency.
  std::vector<uint8_t> noisy(64 * 64 * 4);
  // Every fourth byte is alpha and stays 255; the others are repeatable noise. The picture thus
  // has neither transparency nor an even background.
  for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(i * 2654435761u >> 13);
  // The damaged checkpoint is still in place, so getting this message shows that the picture is
  // judged before the network is loaded.
  EXPECT_EQ(generate(test::png_bytes(64, 64, noisy)).message(),
            "the object has to be cut out first: use a picture with a transparent background, or the object on a "
            "plain, even background");

  // A poisoned engine lock is named.
  state_->engine.poison();
  // This picture passes its checks and the checkpoint is still damaged, yet the lock is what gets
  // reported: it is taken before loading starts.
  EXPECT_EQ(generate(cut_out_png()).message(), "3D engine poisoned");
}

TEST_F(MeshRun, DamagedWeightsAreNamedAtLoad) {
  // Both kinds of bad value are tried. A refused load leaves the slot empty, so the second pass
  // really loads its own file.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    auto weights = test::tiny_mesh_weights({});
    ASSERT_GT(weights.size(), 3u);
    // A tensor from the middle and its last value: a check that looked only at the first tensors
    // or the first values would miss it.
    test::TensorData& damaged = weights[weights.size() / 2];
    damaged.values.back() = bad;
    test::write_checkpoint(checkpoint_, weights, test::kCompleteLead);
    const std::string message = generate(cut_out_png()).message();
    EXPECT_NE(message.find("tensor " + damaged.name + " holds values that are not finite numbers"), std::string::npos)
        << message;
    EXPECT_FALSE(engine_loaded());
    EXPECT_FALSE(resident());
  }
}

TEST_F(MeshRun, HostilePicturesGiveAClearErrorAndKeepTheEngine) {
  install_model();
  // A good run first, so that there is an engine for the failing ones to keep.
  ASSERT_TRUE(generate(cut_out_png(), {{"x-resolution", "10"}}).ok());
  for (const auto& picture : qm::test::hostile_pictures(cut_out_png())) {
    auto got = generate(picture.bytes, {{"x-resolution", "10"}});
    ASSERT_FALSE(got.ok()) << picture.name;
    EXPECT_FALSE(got.message().empty()) << picture.name;
  }
  // The smallest real pictures: one pixel, one row.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {1, 300}, {300, 1}}) {
    auto got = generate(test::png_bytes(w, h, std::vector<uint8_t>(size_t(w) * h * 4, 0)), {{"x-resolution", "10"}});
    // These pictures are fully transparent. Either outcome is accepted, as long as a mesh is well
    // formed and a failure has a message.
    if (got.ok()) check_blob(*got);
    else EXPECT_FALSE(got.message().empty()) << w << " x " << h;
  }
  EXPECT_TRUE(engine_loaded());
}

TEST_F(MeshRun, TheSecondRunWaitsForTheFirst) {
  install_model();
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto run = [&](const std::string& name) {
    // The copy shares state_ with context_, so both runs compete for the same engine slot.
    MeshRunContext context = context_;
    context.emit = [&, name](const Progress& p) {
      std::lock_guard lock(order_mutex);
      order.push_back(name + ":" + p.stage);
    };
    shell::RawPayload raw{cut_out_png(), {{"x-resolution", "64"}}};
    auto blob = local_mesh_generate(context, &raw);
    EXPECT_TRUE(blob) << blob.message();
    // Locked only after the run has returned, because its events take the same mutex.
    std::lock_guard lock(order_mutex);
    order.push_back(name + ":reply");
  };
  std::thread a(run, "a"), b(run, "b");
  // Both joins come before `order` is read, which is why the checks below need no lock.
  a.join();
  b.join();
  // Whichever run encoded first replied before the other encoded at all.
  const auto first_encode = std::find_if(order.begin(), order.end(), [](const std::string& e) { return e.ends_with(":encode"); });
  ASSERT_NE(first_encode, order.end());
  // Run names are one letter long, so the first character of an event identifies its run.
  const std::string winner = first_encode->substr(0, 1), other = winner == "a" ? "b" : "a";
  const auto reply = std::find(order.begin(), order.end(), winner + ":reply");
  const auto other_encode = std::find(order.begin(), order.end(), other + ":encode");
  ASSERT_NE(other_encode, order.end());
  // Only the other run's first "encode" is compared. Its "prepare" may fall anywhere, since that
  // stage does not wait for the engine.
  EXPECT_LT(reply - order.begin(), other_encode - order.begin());
  // Whichever run gets the lock first loads the network and the other finds it in the slot, so the
  // sum is 1 in either order.
  EXPECT_EQ(std::count(order.begin(), order.end(), "a:load") + std::count(order.begin(), order.end(), "b:load"), 1);
}

}  // namespace
}  // namespace qm::local_mesh
