// Image and video generation: the request record, the pictures and checks, the helper's argument
// list, and whole jobs against a fake "quillmoor-sd" script (success, error lines, bad exits, no
// output, cancel by job id).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include "local_ai/residency/residency.h"
#include "local_media/generate.h"
#include "local_media/jobs.h"
#include "local_media/media_files.h"
#include "local_media/helper_fixture.h"
#include "records/records.h"

namespace qm::local_media {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(MediaRequestRecord, ReadsDefaultsAndRejectsUnknownValues) {
  // Only the fields without a default are needed, so this text leaves out the LoRAs and the
  // negative prompt to see what they become. The seed is signed.
  auto request = rec::read_text<MediaRequest>(
      R"({"model":"sd","mode":"video","files":[{"role":"vae","file":"v.gguf"}],"prompt":"p","width":64,)"
      R"("height":64,"seed":-5,"switches":["vae_tiling","vae_tiling"]})");
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->mode, MediaMode::video);
  EXPECT_EQ(request->files, (std::vector<ModelFile>{{ModelRole::vae, "v.gguf"}}));
  EXPECT_EQ(request->seed, -5);
  // A repeated switch is kept twice; reading the record does not remove duplicates.
  EXPECT_EQ(request->switches.size(), 2u);
  EXPECT_TRUE(request->loras.empty());
  EXPECT_FALSE(request->negative_prompt);

  // An unknown mode fails the whole record instead of falling back to a default, and the message
  // names the value.
  auto bad = rec::read_text<MediaRequest>(
      R"({"model":"sd","mode":"audio","files":[],"prompt":"p","width":64,"height":64})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("audio"));
  // The prompt is missing here, and unlike the LoRAs it has no default.
  EXPECT_FALSE(rec::read_text<MediaRequest>(R"({"model":"sd","mode":"image","files":[],"width":64,"height":64})"));
}

TEST(MediaPictures, KindComesFromTheContentAndBadInputIsRefused) {
  test::TempDir dir{"qm-media-pic"};
  struct Case {
    std::string base64;
    std::string expect;  // the file name, or the error
  };
  // The extension is chosen from the first decoded bytes, never from a name the caller gives.
  // Blanks around the base64 are ignored, but padding is required. The WebP rows pass their
  // lengths because the header holds NULs: 16 bytes reach past "WEBP" and are accepted. The empty
  // text is valid base64 for no bytes, so it fails on the kind of picture instead.
  const Case cases[] = {
      {"  " + base64(kPng) + "\n", "init.png"},
      {base64("\xFF\xD8\xFF\xE0jpeg"), "init.jpg"},
      {base64(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "init.webp"},
      {base64(std::string("RIFF\x10\0\0\0WEBP", 12)), "pictures must be PNG, JPEG or WebP"},  // 12 bytes: too short
      {base64("GIF89a"), "pictures must be PNG, JPEG or WebP"},
      {"not base64!", "a picture wasn't valid base64"},
      {base64(kPng).substr(0, 5), "a picture wasn't valid base64"},
      {"iVBORw", "a picture wasn't valid base64"},  // padding left off
      {"", "pictures must be PNG, JPEG or WebP"},
  };
  for (const auto& c : cases) {
    auto written = write_picture(dir.path(), "init", c.base64);
    // A file name has a dot and no space, while the error texts here contain spaces, which tells
    // the two kinds of row apart.
    if (c.expect.find('.') != std::string::npos && c.expect.find(' ') == std::string::npos) {
      ASSERT_TRUE(written) << c.base64 << ": " << written.error().message;
      EXPECT_EQ(written.value(), dir.path() / c.expect);
      EXPECT_TRUE(fs::exists(written.value()));
    } else {
      ASSERT_FALSE(written) << c.base64;
      EXPECT_EQ(written.error().message, c.expect) << c.base64;
    }
  }
  // The four signature bytes come on top of the limit, so the decoded picture is 4 bytes too big
  // although its start is that of a PNG.
  const std::string big = base64(std::string("\x89PNG") + std::string(kMaxPictureBytes, 'x'));
  EXPECT_EQ(write_picture(dir.path(), "ref0", big).error().message, "that picture is too large");
}

TEST(MediaChecks, FloatsAndLoras) {
  // Numbers are written in their short form, without trailing zeros or float noise: 1000.0f
  // becomes "1000" and -0.1f becomes "-0.1". The argument lists below depend on this text.
  EXPECT_EQ(checked_float_value(7.5f, "cfg scale").value(), "7.5");
  EXPECT_EQ(checked_float_value(1000.0f, "guidance").value(), "1000");
  EXPECT_EQ(checked_float_value(-0.1f, "flow shift").value(), "-0.1");
  EXPECT_EQ(checked_float_value(1000.5f, "guidance").error().message, "guidance is out of range");
  // NaN needs its own care, since every ordered comparison with it is false and a plain "too small
  // or too large" test would let it through.
  EXPECT_EQ(checked_float_value(std::nanf(""), "flow shift").error().message, "flow shift is out of range");

  // The result is the path relative to the models folder, and it is used in that form inside the
  // prompt's LoRA tag.
  EXPECT_EQ(check_lora_use({"custom-style", "a.safetensors", 1}).value(), "custom-style/a.safetensors");
  EXPECT_EQ(check_lora_use({"style", "a.gguf", 1}).error().message, "not a LoRA you added: style");
  EXPECT_EQ(check_lora_use({"custom-style", "a.bin", 1}).error().message,
            "a LoRA is a .safetensors or .gguf file: a.bin");
  // The custom- prefix and a good extension do not excuse a path part, neither in the file name
  // nor in the model id.
  EXPECT_FALSE(check_lora_use({"custom-style", "../x.gguf", 1}));
  EXPECT_FALSE(check_lora_use({"custom/../x", "x.gguf", 1}));
}

class MediaArgs : public ::testing::Test {
 protected:
  // The prompt carries a LoRA tag typed by the user, which the builder has to take out: LoRAs may
  // enter only through the request's own list, where they are checked.
  MediaRequest image() const {
    MediaRequest r;
    r.model = "sd";
    r.files = {{ModelRole::diffusion_model, "unet.gguf"}, {ModelRole::vae, "vae.safetensors"}};
    r.prompt = "a cat <lora:old:1> on a mat";
    r.width = 512;
    r.height = 256;
    return r;
  }
  // The folders are, in order, the model's own, the one holding all models, and the work folder.
  // The work folder is the temp folder itself, so the text files and pictures land directly in it.
  // The model files are never created, so the builder does not look for them; that is left to the
  // job.
  Result<std::vector<std::string>> build(const MediaRequest& r) {
    return build_media_args(r, dir_.path() / "m" / "sd", dir_.path() / "m", dir_.path());
  }
  std::string work(const std::string& name) const { return (dir_.path() / name).string(); }
  test::TempDir dir_{"qm-media-args"};
};

TEST_F(MediaArgs, ImageWithDefaultsInOrder) {
  auto args = build(image());
  ASSERT_TRUE(args) << args.error().message;
  const std::string model = (dir_.path() / "m" / "sd").string();
  // The whole list is compared, so order counts. The model files come in the order of the request,
  // an unset seed becomes -1, and options left unset, such as steps and sampler, add no argument.
  EXPECT_EQ(args.value(), (std::vector<std::string>{
                              "--mode", "img_gen", "--diffusion-model", model + "/unet.gguf", "--vae",
                              model + "/vae.safetensors", "--prompt-file", work("prompt.txt"), "--width", "512",
                              "--height", "256", "--seed", "-1", "--flash-attn", "off", "--conv-direct", "off",
                              "--output", work("out.png"), "--disable-image-metadata"}));
  // Just the tag is cut out. The blanks on both sides of it stay, hence the two spaces.
  EXPECT_EQ(test::read_file(dir_.path() / "prompt.txt"), "a cat  on a mat");
  EXPECT_FALSE(fs::exists(dir_.path() / "negative.txt"));
}

TEST_F(MediaArgs, VideoWithEveryOption) {
  MediaRequest r = image();
  r.mode = MediaMode::video;
  // A tag that is never closed is cut to the end of the prompt, leaving "dog ". The request's own
  // tags are then added, each after a space, which gives the double space checked below.
  r.prompt = "dog <lora:unclosed";
  r.negative_prompt = "blurry";
  r.steps = 20;
  r.high_noise_steps = 4;
  r.high_noise_cfg_scale = 3.5f;
  r.high_noise_sampler = "euler";
  r.rng = "cpu";
  r.cfg_scale = 1.0f;
  r.guidance = 0.75f;
  r.flow_shift = 3.0f;
  r.sampler = "dpm++2m";
  r.scheduler = "karras";
  // Raised to the minimum, so --fps gets 1. The frame count is left unset and comes out as 33.
  r.fps = 0;
  r.seed = 42;
  r.init_image = base64(kPng);
  r.strength = 0.5f;
  // The two bytes FF D8 are enough to be taken for a JPEG, so the end picture gets .jpg while the
  // start picture stays .png.
  r.end_image = base64("\xFF\xD8z");
  // Two more than are used: the first ten become ref0 to ref9, and the rest are dropped without an
  // error.
  r.ref_images.assign(12, base64(kPng));
  // Not every switch becomes a flag of its own. The first is folded into the --flash-attn value as
  // "off,diffusion=on", the second becomes "--batched-cfg off", and the third is a bare flag.
  r.switches = {MediaSwitch::diffusion_fa, MediaSwitch::no_batched_cfg, MediaSwitch::offload_to_cpu};
  r.loras = {{"custom-a", "l.gguf", 0.75f}, {"custom-b", "m.safetensors", 1.0f}};
  auto args = build(r);
  ASSERT_TRUE(args) << args.error().message;
  // Compared with the picture request, --lora-model-dir appears because there are LoRAs, and the
  // frame count and fps because this is a video.
  std::vector<std::string> expect = {"--mode", "vid_gen", "--diffusion-model",
                                     (dir_.path() / "m" / "sd" / "unet.gguf").string(), "--vae",
                                     (dir_.path() / "m" / "sd" / "vae.safetensors").string(), "--lora-model-dir",
                                     (dir_.path() / "m").string(), "--prompt-file", work("prompt.txt"),
                                     "--negative-prompt-file", work("negative.txt"), "--width", "512", "--height",
                                     "256", "--steps", "20", "--high-noise-steps", "4", "--high-noise-cfg-scale",
                                     "3.5", "--high-noise-sampling-method", "euler", "--rng", "cpu", "--cfg-scale",
                                     "1", "--guidance", "0.75", "--flow-shift", "3", "--sampling-method", "dpm++2m",
                                     "--scheduler", "karras", "--video-frames", "33", "--fps", "1", "--seed", "42",
                                     "--init-img", work("init.png"), "--strength", "0.5", "--end-img",
                                     work("end.jpg")};
  for (int i = 0; i < 10; ++i) {
    expect.push_back("--ref-image");
    expect.push_back(work("ref" + std::to_string(i) + ".png"));
  }
  for (const char* a : {"--conv-direct", "off", "--flash-attn", "off,diffusion=on", "--batched-cfg", "off",
                        "--offload-to-cpu", "--output"})
    expect.emplace_back(a);
  // A video is written to out.webm and a picture to out.png. The job looks for exactly the name
  // that belongs to its mode.
  expect.push_back(work("out.webm"));
  expect.emplace_back("--disable-image-metadata");
  EXPECT_EQ(args.value(), expect);
  EXPECT_EQ(test::read_file(dir_.path() / "prompt.txt"), "dog  <lora:custom-a/l.gguf:0.75> <lora:custom-b/m.safetensors:1>");
  EXPECT_EQ(test::read_file(dir_.path() / "negative.txt"), "blurry");
  // The pictures past the tenth are not even written to disk.
  EXPECT_FALSE(fs::exists(dir_.path() / "ref10.png"));
}

TEST_F(MediaArgs, FpsIsCappedAndBlankNegativePromptIsSkipped) {
  MediaRequest r = image();
  r.mode = MediaMode::video;
  // Lowered to 120 rather than refused, unlike the frame count, where 1025 is the last value
  // accepted and 1026 is an error.
  r.fps = 500;
  r.frames = 1025;
  // Blanks alone count as no negative prompt, so neither the option nor its file is wanted.
  r.negative_prompt = " \t";
  auto args = build(r).value();
  EXPECT_THAT(args, ::testing::Contains("120"));
  EXPECT_THAT(args, ::testing::Contains("1025"));
  EXPECT_THAT(args, ::testing::Not(::testing::Contains("--negative-prompt-file")));
}

TEST_F(MediaArgs, RefusedRequests) {
  struct Case {
    // Makes one change to a request that is otherwise good, so the error can come from that change
    // alone.
    std::function<void(MediaRequest&)> change;
    std::string error;
  };
  // Sampler, scheduler and rng names must match a known name exactly, capitals included: "euler"
  // passes in the video test and "Euler" does not. Where a number is checked, NaN and infinity are
  // refused with the same text as a value out of range. Strength 0 is already outside the accepted
  // range.
  const Case cases[] = {
      {[](MediaRequest& r) { r.loras.assign(5, {"custom-a", "l.gguf", 1}); }, "at most 4 LoRAs at once"},
      {[](MediaRequest& r) { r.loras = {{"custom-a", "l.gguf", 4.5f}}; }, "LoRA strength is out of range"},
      {[](MediaRequest& r) { r.loras = {{"custom-a", "l.gguf", std::nanf("")}}; }, "LoRA strength is out of range"},
      {[](MediaRequest& r) { r.sampler = "Euler"; }, "unknown sampler: Euler"},
      {[](MediaRequest& r) { r.high_noise_sampler = "x"; }, "unknown sampler: x"},
      {[](MediaRequest& r) { r.scheduler = "linear"; }, "unknown scheduler: linear"},
      {[](MediaRequest& r) { r.rng = "gpu"; }, "unknown rng: gpu"},
      {[](MediaRequest& r) { r.cfg_scale = -1001.0f; }, "cfg scale is out of range"},
      {[](MediaRequest& r) { r.high_noise_cfg_scale = INFINITY; }, "cfg scale is out of range"},
      {[](MediaRequest& r) {
         r.mode = MediaMode::video;
         r.frames = 0;
       },
       "frames must be between 1 and 1025"},
      {[](MediaRequest& r) {
         r.mode = MediaMode::video;
         r.frames = 1026;
       },
       "frames must be between 1 and 1025"},
      {[](MediaRequest& r) {
         r.init_image = base64(kPng);
         r.strength = 0.0f;
       },
       "strength must be between 0 and 1"},
      {[](MediaRequest& r) {
         r.init_image = base64(kPng);
         r.strength = 1.5f;
       },
       "strength must be between 0 and 1"},
      {[](MediaRequest& r) {
         r.init_image = base64(kPng);
         r.strength = std::nanf("");
       },
       "strength must be between 0 and 1"},
      {[](MediaRequest& r) { r.end_image = "@@@@"; }, "a picture wasn't valid base64"},
  };
  for (const auto& c : cases) {
    // A fresh request for each row, so that changes do not pile up.
    MediaRequest r = image();
    c.change(r);
    auto args = build(r);
    ASSERT_FALSE(args) << c.error;
    EXPECT_EQ(args.error().message, c.error);
  }
  MediaRequest r = image();
  // An "=" in the file name is enough for the refusal. With tok.json the same request builds,
  // which also relies on the temp folder's path having neither a comma nor an "=".
  r.files.push_back({ModelRole::tokenizer, "tok=1.json"});
  EXPECT_EQ(build(r).error().message,
            "the models folder's path has a comma or '=' in it, which this model's tokenizer can't take");
  r.files.back().file = "tok.json";
  EXPECT_TRUE(build(r));
  r.strength = 5.0f;  // without a start picture the strength is not used
  EXPECT_TRUE(build(r));
}

// Whole jobs against a fake helper script beside a fake program path.
class MediaJob : public HelperJobTest {
 protected:
  void SetUp() override {
    HelperJobTest::SetUp();
    model_file("sd", "unet.gguf");
    for (const auto& entry : WORD_LISTS)
      test::write_file(home_.store() / "sd-word-lists" / std::string(kWordListsVersion) / std::string(entry.file), "w");
  }

  // Hides the base class's version, which also takes the helper's name, so the tests here give
  // just the script body.
  void helper(const std::string& body) { HelperJobTest::helper(kSdHelper, body); }

  // The smallest request that runs: one model file, which SetUp has created, and the lowest width
  // and height allowed.
  MediaRequest request() const {
    MediaRequest r;
    r.model = "sd";
    r.files = {{ModelRole::diffusion_model, "unet.gguf"}};
    r.prompt = "a cat";
    r.width = 64;
    r.height = 64;
    return r;
  }

  // Blocks until the helper has ended. Events go through sender() into events_, and without a job
  // id the run cannot be cancelled by name.
  Result<std::string> run(const MediaRequest& r, std::optional<std::string> job = std::nullopt) {
    return run_image_video_job(paths_, state_, r, sender(), job);
  }
};

TEST_F(MediaJob, SuccessRepliesWithTheOutputBytesAndSendsProgress) {
  const fs::path seen = dir_.path() / "seen.txt";
  // The script records its working folder, the word-list variable and its arguments, split by "|",
  // for the checks below. It then prints two progress lines and writes out.png by its bare name,
  // which works because the job starts it inside the work folder.
  helper("echo \"$PWD|$QUILLMOOR_SD_WORD_LISTS|$*\" > '" + seen.string() +
         "'\necho 'step 1/2'\necho 'step 2/2'\nprintf 'PICTURE' > out.png");
  auto reply = run(request(), "job-1");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply.value(), "PICTURE");
  // The load stage is sent before any step, and "step 1/2" is turned into step 1 of 2.
  EXPECT_EQ(events_, (std::vector<std::string>{R"({"type":"stage","stage":"load"})",
                                               R"({"type":"step","step":1,"steps":2})",
                                               R"({"type":"step","step":2,"steps":2})"}));
  const std::string line = test::read_file(seen);
  EXPECT_THAT(line, HasSubstr("/local-media/job-"));
  EXPECT_THAT(line, HasSubstr("|" + (home_.store() / "sd-word-lists" / std::string(kWordListsVersion)).string() + "|"));
  EXPECT_THAT(line, HasSubstr("--mode img_gen --diffusion-model"));
  // The output is read into the reply before the work folder is removed, so the bytes outlive the
  // file.
  EXPECT_FALSE(work_left());
  // The id is noted as finished, and the pid goes back to 0 so that a later cancel has no old
  // process to aim at.
  EXPECT_EQ(state_.book.finished, (std::deque<std::string>{"job-1"}));
  EXPECT_EQ(state_.pid.load(), 0u);
  for (const auto& resident : local_ai::residency::resident_models())
    EXPECT_NE(resident.slot, "image and video");  // the slot is given back
}

TEST_F(MediaJob, FailuresOfTheHelper) {
  // The message comes from the helper's output when a line there reads like an error, and the last
  // such line wins over earlier ones. A progress line with "error" in it gives way to the later
  // "late failed". With no such line the exit code is reported, and a death by signal counts as
  // 128 plus its number, so signal 9 gives 137. An exit of 0 without the expected output file is a
  // failure too.
  expect_helper_failures(kSdHelper,
                         {
                             {"echo 'first error' >&2\necho '[E] model load failed: bad tensor' >&2\nexit 1",
                              "[E] model load failed: bad tensor"},
                             {"printf 'error: out of memory'\nexit 1", "error: out of memory"},  // an unended last line
                             {"printf 'step 1/2 error'\necho 'late failed' >&2\nexit 1", "late failed"},
                             {"exit 3", "the generator stopped (exit 3)"},
                             {"echo done", "the generator stopped (exit 0)"},  // no output file
                             // The video's name for a picture is no output.
                             {"printf x > out.webm\nexit 0", "the generator stopped (exit 0)"},
                             {"kill -9 $$", "the generator stopped (exit 137)"},
                             {"echo 'quillmoor media helper: not built' >&2\nexit 1",
                              "on-device image and video generation isn't included in this build"},
                         },
                         [&] { return run(request()); });
}

TEST_F(MediaJob, RefusedBeforeTheHelperRuns) {
  // The helper would create this file, so its absence proves that the script was never started.
  const fs::path ran = dir_.path() / "ran";
  helper("touch '" + ran.string() + "'");
  struct Case {
    std::function<void(MediaRequest&)> change;
    std::string error;
  };
  // The vae and LoRA rows name files that are not on disk, and get different messages. The row
  // with an empty error has a path in its file name; there the refusal is checked but not its
  // text. Sizes are refused on both sides of 64 to 4096, and steps on both sides of 1 to 200.
  const Case cases[] = {
      {[](MediaRequest& r) { r.files.push_back({ModelRole::vae, "vae.gguf"}); },
       "this model isn't fully downloaded yet (Settings → AI)"},
      {[](MediaRequest& r) { r.files = {{ModelRole::vae, "../sd/unet.gguf"}}; }, ""},
      {[](MediaRequest& r) { r.model = "../x"; }, "invalid model id: ../x"},
      {[](MediaRequest& r) { r.loras = {{"custom-a", "l.gguf", 1}}; },
       "a LoRA in this request isn't on this device (Settings → AI)"},
      {[](MediaRequest& r) { r.files.clear(); }, "the model lists no files"},
      {[](MediaRequest& r) { r.width = 63; }, "width and height must be between 64 and 4096"},
      {[](MediaRequest& r) { r.height = 4097; }, "width and height must be between 64 and 4096"},
      {[](MediaRequest& r) { r.steps = 0; }, "steps must be between 1 and 200"},
      {[](MediaRequest& r) { r.high_noise_steps = 201; }, "steps must be between 1 and 200"},
      {[](MediaRequest& r) { r.sampler = "nope"; }, "unknown sampler: nope"},
  };
  for (const auto& c : cases) {
    MediaRequest r = request();
    c.change(r);
    auto reply = run(r);
    ASSERT_FALSE(reply);
    if (!c.error.empty()) {
      EXPECT_EQ(reply.error().message, c.error);
    }
    // Checked after every row, since a refusal may come after the work folder has been made.
    EXPECT_FALSE(work_left());
  }
  EXPECT_FALSE(fs::exists(ran));

  // One missing word list out of the eight is enough to refuse a request that is otherwise good,
  // with the same text as for a missing model file.
  fs::remove(home_.store() / "sd-word-lists" / std::string(kWordListsVersion) / std::string(WORD_LISTS[7].file));
  EXPECT_EQ(run(request()).error().message, "this model isn't fully downloaded yet (Settings → AI)");
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(MediaJob, NotBuiltPoisonedAndPreCancelled) {
  // This script could run, but its 10 bytes are within the placeholder size, so size alone decides
  // that it is not built.
  test::write_file(dir_.path() / "bin" / std::string(kSdHelper), "#!/bin/sh\n");  // the placeholder
  EXPECT_EQ(run(request()).error().message, "on-device image and video generation isn't included in this build");
  helper("printf P > out.png");
  // No job has this id yet. The cancel is remembered and meets the job when it starts, so a cancel
  // that overtakes its own request is not lost.
  local_media_cancel(state_, std::string("early"));
  EXPECT_EQ(run(request(), "early").error().message, "cancelled");
  EXPECT_EQ(run(request(), "early").value(), "P");  // the cancel is used up
  // Kept for the end, because the lock stays broken for the rest of the test and later runs would
  // fail on it.
  state_.engine.poison();
  EXPECT_EQ(run(request()).error().message, "media engine poisoned");
}

TEST_F(MediaJob, CancelByJobIdStopsTheRunningHelper) {
  // The blocking part comes first, so out.png would be written only if the helper were left to
  // finish; the cancel has to end it before that.
  helper(blocking_body() + "printf P > out.png");
  // The job runs while the cancel is sent under the same id, "long"; with differing ids the helper
  // would keep blocking.
  expect_cancelled_while_running([&] { return run(request(), "long"); }, "long");
  // A cancelled job is entered as finished just like a successful one, and only once.
  EXPECT_EQ(state_.book.finished, (std::deque<std::string>{"long"}));
}

}  // namespace
}  // namespace qm::local_media
