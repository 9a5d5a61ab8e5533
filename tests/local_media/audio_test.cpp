// Sound by the audio helpers: the request record, the small checks, each engine's steps with their
// request files, and whole jobs against fake helper scripts (two ACE steps, standard input, failures,
// results that are no WAV, cancel).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "local_media/audio/audio_job.h"
#include "local_media/helper_fixture.h"
#include "local_media/helper_job.h"
#include "local_media/jobs.h"
#include "records/records.h"

namespace qm::local_media {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The smallest sample with the WAV marks: 44 bytes.
const std::string kWav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(28, '\0');

// Member and enum names match by exact case, so the role "T5" is refused where "t5" decodes. An
// unknown engine's message names the valid ones, which is why it is searched for stable_audio3.
TEST(AudioRequestRecord, Decoding) {
  // Decoding keeps values as they come: the seed stays -1, and a sample holding just the four
  // letters RIFF passes, since the WAV check belongs to write_voice_reference.
  auto request = rec::read_text<AudioRequest>(
      R"({"model":"m","engine":"qwen_tts","files":[{"role":"t5","file":"t.gguf"}],"text":"hi","seed":-1,)"
      R"("reference":{"wav":"UklGRg=="}})");
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->seed, -1);
  EXPECT_EQ(request->files, (std::vector<AudioFile>{{AudioRole::t5, "t.gguf"}}));
  ASSERT_TRUE(request->reference);
  EXPECT_FALSE(request->reference->text);
  EXPECT_FALSE(rec::read_text<AudioRequest>(
      R"({"model":"m","engine":"qwen_tts","files":[{"role":"T5","file":"t.gguf"}],"text":"hi"})"));
  auto engine = rec::read_text<AudioRequest>(R"({"model":"m","engine":"stable_audio4","files":[],"text":"hi"})");
  ASSERT_FALSE(engine);
  EXPECT_THAT(engine.error().message, HasSubstr("stable_audio3"));
  // A record may also be a plain array in member order. The four required members are enough and
  // the optional tail may be left off; with three elements the message gives the full count of 13.
  EXPECT_TRUE(rec::read_text<AudioRequest>(R"(["m","cosyvoice",[],"hi"])"));
  auto short_array = rec::read_text<AudioRequest>(R"(["m","cosyvoice",[]])");
  ASSERT_FALSE(short_array);
  EXPECT_THAT(short_array.error().message, HasSubstr("struct AudioRequest with 13 elements"));
}

TEST(AudioChecks, NamesSecondsAndCuts) {
  // These names end up as helper arguments. Letters, digits, hyphens and underscores pass, up to
  // 39 characters; the fortieth, an empty value, a space, a dot or a non-ASCII letter is refused,
  // with the value repeated in the message.
  EXPECT_EQ(check_name_value("fleurs-en_2", "voice").value(), "fleurs-en_2");
  EXPECT_EQ(check_name_value(std::string(39, 'a'), "voice").value(), std::string(39, 'a'));
  for (std::string bad : {std::string(40, 'a'), std::string(), std::string("en us"), std::string("de.x"),
                          std::string("\xC3\xA9t\xC3\xA9")})
    EXPECT_EQ(check_name_value(bad, "language").error().message, "invalid language: " + bad);

  struct Case {
    std::optional<float> seconds;
    float maximum;
    std::optional<float> expect;  // none: "length is out of range"
  };
  // With no length the result is 10 seconds, or the engine's maximum if that is smaller. A
  // positive length is pulled into 1 to maximum, so 0.5 gives 1 and 30 against 11 gives 11. Zero,
  // negatives, NaN and infinity are refused and not clamped: infinity against 30 must not turn
  // into 30.
  const Case cases[] = {
      {std::nullopt, 600, 10.0f}, {std::nullopt, 5, 5.0f},  {0.5f, 47, 1.0f},     {30.0f, 11, 11.0f},
      {12.5f, 30, 12.5f},         {0.0f, 30, std::nullopt}, {-1.0f, 30, std::nullopt}, {NAN, 30, std::nullopt},
      {INFINITY, 30, std::nullopt},
  };
  for (const auto& c : cases) {
    AudioRequest r;
    r.seconds = c.seconds;
    auto got = clamp_seconds(r, c.maximum);
    if (c.expect) {
      ASSERT_TRUE(got) << c.seconds.value_or(-99);
      EXPECT_EQ(got.value(), *c.expect);
    } else {
      ASSERT_FALSE(got) << c.seconds.value_or(-99);
      EXPECT_EQ(got.error().message, "length is out of range");
    }
  }

  // The cut counts characters, not bytes: two characters of this text are three bytes, and the
  // single note below is four. A byte count would split a UTF-8 sequence and hand the helper
  // broken text.
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars("\xF0\x9F\x8E\xB5x", 1), "\xF0\x9F\x8E\xB5");
  EXPECT_EQ(first_chars("ab", 5), "ab");

  // The message spells the role in its C++ style, AceLm, and not as the record's JSON does in
  // lower case.
  EXPECT_EQ(audio_file_for_role({{AudioRole::ace_synth, "s.gguf"}}, AudioRole::ace_lm).error().message,
            "the model lists no AceLm file");
  EXPECT_EQ(audio_file_for_role({}, AudioRole::speaker_encoder).error().message,
            "the model lists no SpeakerEncoder file");
  // When a role is listed twice the first entry wins.
  EXPECT_EQ(audio_file_for_role({{AudioRole::dit, "a"}, {AudioRole::dit, "b"}}, AudioRole::dit).value(), "a");
}

TEST(AudioChecks, VoiceSamples) {
  test::TempDir dir{"qm-audio-ref"};
  struct Case {
    std::string base64;
    std::string error;  // empty: accepted
  };
  // Whitespace around the base64 is ignored. One byte under 44 is too short for a WAV, and the MP3
  // text is long enough, so there only the marks can fail. "UklGR" has a length base64 can't have,
  // while an empty string decodes to no bytes and so fails the later WAV check instead.
  const Case cases[] = {
      {" " + base64(kWav) + "\n", ""},
      {base64(kWav.substr(0, 43)), "the voice sample must be a WAV"},
      {base64("ID3\x04mp3 frames and more bytes than forty-three of them, surely"), "the voice sample must be a WAV"},
      {"UklGR", "the voice sample wasn't valid base64"},
      {"", "the voice sample must be a WAV"},
  };
  for (const auto& c : cases) {
    auto written = write_voice_reference(dir.path(), c.base64);
    if (c.error.empty()) {
      ASSERT_TRUE(written) << written.error().message;
      EXPECT_EQ(written.value(), dir.path() / "reference.wav");
      // The file holds the decoded bytes unchanged, without a rewritten header, so a helper reads
      // just what was sent.
      EXPECT_EQ(test::read_file(written.value()), kWav);
    } else {
      ASSERT_FALSE(written) << c.error;
      EXPECT_EQ(written.error().message, c.error);
    }
  }
  // The limit applies to the decoded bytes, not the longer base64 text, and includes its own
  // value: one byte over is refused, and the next sample of exactly kMaxVoiceSampleBytes is
  // written.
  const std::string big = kWav + std::string(kMaxVoiceSampleBytes + 1 - kWav.size(), 'x');
  EXPECT_EQ(write_voice_reference(dir.path(), base64(big)).error().message, "the voice sample is too long");
  const std::string largest = kWav + std::string(kMaxVoiceSampleBytes - kWav.size(), 'x');
  EXPECT_TRUE(write_voice_reference(dir.path(), base64(largest)));
}

// Builds commands without running anything. No model file is put on disk here and the builds still
// succeed, so a missing file is for the job to notice; the request files do get written, into
// dir_.
class AudioBuildTest : public ::testing::Test {
 protected:
  AudioRequest request(AudioEngine engine, std::vector<AudioFile> files) const {
    AudioRequest r;
    r.model = "m";
    r.engine = engine;
    r.files = std::move(files);
    r.text = "a calm sea";
    return r;
  }
  Result<std::vector<HelperStep>> build(const AudioRequest& r) { return build_audio_command(r, model_, dir_.path()); }
  std::string m(const std::string& file) const { return (model_ / file).string(); }
  std::string w(const std::string& file) const { return (dir_.path() / file).string(); }
  // The one step's arguments, or the error.
  std::vector<std::string> args(const AudioRequest& r) {
    auto steps = build(r);
    if (!steps) return {"error: " + steps.error().message};
    EXPECT_EQ(steps->size(), 1u);
    return steps->front().args;
  }
  // Gives "built" on success, so a test that expects a refusal shows plainly that there was none.
  std::string error(const AudioRequest& r) {
    auto steps = build(r);
    return steps ? "built" : steps.error().message;
  }

  // Must stay above model_, whose initializer calls dir_.path(); members are initialized in the
  // order they are declared.
  test::TempDir dir_{"qm-audio-build"};
  fs::path model_ = dir_.path() / "models" / "m";
  // The order matters to the ACE cases: erasing the first entry removes the language model file,
  // and pop_back removes the synth file.
  std::vector<AudioFile> ace_ = {{AudioRole::ace_lm, "lm.gguf"}, {AudioRole::ace_synth, "synth.gguf"}};
};

TEST_F(AudioBuildTest, TextLimits) {
  // With no files listed, a text that passes its own checks fails next on the first role looked
  // up. That message is how the test tells an accepted text from a refused one without a full
  // model.
  AudioRequest r = request(AudioEngine::stable_audio3, {});
  r.text = std::string(20000, 'a');
  EXPECT_EQ(error(r), "the model lists no Vocab file");  // the text passed
  r.text = std::string(20001, 'a');
  EXPECT_EQ(error(r), "that text is too long");
  // Blank text is reported as nothing to make even when it is longer than the 20000 limit, so
  // being blank takes precedence over being too long.
  r.text = std::string(30000, ' ');
  EXPECT_EQ(error(r), "there is nothing to make");
  r.text = "\xE3\x80\x80\t";  // an ideographic space and a tab
  EXPECT_EQ(error(r), "there is nothing to make");
  r.text = "x";
  r.files = {{AudioRole::vocab, "../v.json"}};
  EXPECT_NE(error(r), "built");
}

// The request travels in JSON files, not arguments. The first step reads song.json, and the second
// is pointed at song0.json, which the build only names: the first helper has to write it while it
// runs.
TEST_F(AudioBuildTest, AceStepWritesTheSongRequest) {
  AudioRequest r = request(AudioEngine::ace_step, ace_);
  auto steps = build(r);
  ASSERT_TRUE(steps) << steps.error().message;
  EXPECT_EQ(steps.value(),
            (std::vector<HelperStep>{
                {"quillmoor-ace-lm", {"--models", model_.string(), "--request", w("song.json")}, std::nullopt},
                {"quillmoor-ace-synth", {"--models", model_.string(), "--request", w("song0.json")}, std::nullopt}}));
  auto song = rec::parse(test::read_file(dir_.path() / "song.json"));
  ASSERT_TRUE(song);
  // The whole object is compared, so this also shows that a seed and a vocal language nobody set
  // are left out, not written as null. The duration of 10.0 is the default for a request without a
  // length.
  EXPECT_EQ(song.value(), rec::parse(R"({"caption":"a calm sea","lyrics":"[Instrumental]","duration":10.0,)"
                                     R"("inference_steps":8,"shift":3.0,"output_format":"wav16",)"
                                     R"("lm_model":"lm.gguf","synth_model":"synth.gguf"})")
                              .value());

  struct Case {
    std::function<void(AudioRequest&)> change;
    std::string member;
    std::string expect;  // the member's JSON text, "absent", or "error: <message>"
  };
  // Steps are held to 1 to 100. A negative seed is omitted but 0 is a real seed and stays. Lyrics
  // are trimmed, and blank ones fall back to the instrumental mark. 12.3f must be written as 12.3,
  // not as the long decimal a widened float would give.
  const Case cases[] = {
      {[](AudioRequest& x) { x.steps = 0; }, "inference_steps", "1"},
      {[](AudioRequest& x) { x.steps = 250; }, "inference_steps", "100"},
      {[](AudioRequest& x) { x.seed = -1; }, "seed", "absent"},
      {[](AudioRequest& x) { x.seed = 0; }, "seed", "0"},
      {[](AudioRequest& x) { x.lyrics = "  la la\n"; }, "lyrics", "\"la la\""},
      {[](AudioRequest& x) { x.lyrics = " \n"; }, "lyrics", "\"[Instrumental]\""},
      {[](AudioRequest& x) { x.language = "en"; }, "vocal_language", "\"en\""},
      {[](AudioRequest& x) { x.language = "e n"; }, "", "error: invalid language: e n"},
      {[](AudioRequest& x) { x.seconds = 12.3f; }, "duration", "12.3"},
      {[](AudioRequest& x) { x.seconds = 900.0f; }, "duration", "600.0"},
      {[](AudioRequest& x) { x.seconds = 0.0f; }, "", "error: length is out of range"},
      {[](AudioRequest& x) { x.files.erase(x.files.begin()); }, "", "error: the model lists no AceLm file"},
      {[](AudioRequest& x) { x.files.pop_back(); }, "", "error: the model lists no AceSynth file"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so no change carries over to the next.
    AudioRequest x = r;
    c.change(x);
    auto built = build(x);
    if (c.expect.starts_with("error: ")) {
      ASSERT_FALSE(built) << c.expect;
      EXPECT_EQ("error: " + built.error().message, c.expect);
      // A refused build must not be followed by reading song.json, which may still hold the
      // request of an earlier case.
      continue;
    }
    ASSERT_TRUE(built) << built.error().message;
    auto written = rec::parse(test::read_file(dir_.path() / "song.json")).value();
    if (c.expect == "absent") {
      EXPECT_FALSE(written.contains(c.member)) << c.member;
    } else {
      ASSERT_TRUE(written.contains(c.member)) << c.member;
      // The dumped text is compared, not the number, so 600.0 has to keep its decimal point.
      EXPECT_EQ(rec::dump(written[c.member]), c.expect) << c.member;
    }
  }
}

// The files are listed codec first and still come out as talker, then codec: they are found by
// role, so a model may list them in any order.
TEST_F(AudioBuildTest, QwenTtsTakesTheLineOnItsInput) {
  AudioRequest r = request(AudioEngine::qwen_tts, {{AudioRole::codec, "codec.gguf"}, {AudioRole::talker, "t.gguf"}});
  r.seed = 5;
  r.voice = "Vivian";
  // 501 characters in 503 bytes. The cut to 500 characters keeps the first accented letter whole
  // and drops the second; a cut at 500 bytes would have split it.
  r.instruct = std::string(499, 'a') + "\xC3\xA9\xC3\xA9";
  auto steps = build(r);
  ASSERT_TRUE(steps) << steps.error().message;
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_EQ(steps->front().helper, "quillmoor-qwen-tts");
  // The text is absent from the arguments below; the job feeds this file to the helper's standard
  // input.
  EXPECT_EQ(steps->front().input_file, dir_.path() / "line.txt");
  EXPECT_EQ(test::read_file(dir_.path() / "line.txt"), "a calm sea");
  EXPECT_EQ(steps->front().args,
            (std::vector<std::string>{"--model", m("t.gguf"), "--codec", m("codec.gguf"), "--lang", "English", "-o",
                                      w("out.wav"), "--seed", "5", "--speaker", "Vivian", "--instruct",
                                      std::string(499, 'a') + "\xC3\xA9"}));

  // The voice is still Vivian here, yet no --speaker is expected: a reference replaces the named
  // voice. The blank instruction drops its option too, and the words of the sample travel as a
  // file path, not as text.
  r.reference = VoiceReference{base64(kWav), "the words"};
  r.language = "German";
  r.instruct = " ";
  EXPECT_EQ(args(r), (std::vector<std::string>{"--model", m("t.gguf"), "--codec", m("codec.gguf"), "--lang", "German",
                                               "-o", w("out.wav"), "--seed", "5", "--ref-wav", w("reference.wav"),
                                               "--ref-text", w("reference.txt")}));
  EXPECT_EQ(test::read_file(dir_.path() / "reference.txt"), "the words");
  // Blank words count as none. The reference.txt of the build before may still be in the folder,
  // so the arguments are checked and not the file.
  r.reference->text = "  ";
  EXPECT_THAT(args(r), ::testing::Not(::testing::Contains("--ref-text")));
  r.voice = "no such voice!";
  r.reference.reset();
  EXPECT_EQ(error(r), "invalid voice: no such voice!");
}

TEST_F(AudioBuildTest, StableAudioOpenFamiliesAndLengths) {
  AudioRequest r = request(AudioEngine::stable_audio_open, {{AudioRole::t5, "t5.gguf"},
                                                            {AudioRole::dit, "dit.gguf"},
                                                            {AudioRole::autoencoder, "ae.gguf"}});
  // The prompt is cut to 1000 characters: 999 plain ones and one accented letter.
  r.text = std::string(999, 'p') + "\xC3\xA9\xC3\xA9";
  // Without a family the model is arc, whose maximum is 11 seconds, so 30 becomes 11.0. The sao1
  // cases below keep 30 and cut 60 to 47.
  r.seconds = 30.0f;
  EXPECT_EQ(args(r), (std::vector<std::string>{"--model", "arc", "--dit", m("dit.gguf"), "--t5", m("t5.gguf"), "--ae",
                                               m("ae.gguf"), "--prompt", std::string(999, 'p') + "\xC3\xA9",
                                               "--seconds", "11.0", "--out", w("out.wav")}));
  struct Case {
    std::function<void(AudioRequest&)> change;
    std::string seconds;  // or the error
  };
  // "ARC" is a well-formed name that matches no family, while "a/b" already fails the name check,
  // hence the two different messages.
  const Case cases[] = {
      {[](AudioRequest& x) { x.family = "sao1"; }, "30.0"},
      {[](AudioRequest& x) {
         x.family = "sao1";
         x.seconds = 60.0f;
       },
       "47.0"},
      {[](AudioRequest& x) { x.seconds = 0.5f; }, "1.0"},
      {[](AudioRequest& x) { x.seconds = 0.0f; }, "length is out of range"},
      {[](AudioRequest& x) { x.seconds = -3.0f; }, "length is out of range"},
      {[](AudioRequest& x) { x.family = "ARC"; }, "unknown Stable Audio Open model: ARC"},
      {[](AudioRequest& x) { x.family = "a/b"; }, "invalid model: a/b"},
      {[](AudioRequest& x) { x.files.pop_back(); }, "the model lists no Autoencoder file"},
  };
  for (const auto& c : cases) {
    AudioRequest x = r;
    c.change(x);
    auto got = args(x);
    // A list of one is the error form from args. In a built command, index 11 is the value right
    // after --seconds.
    if (got.size() == 1) {
      EXPECT_EQ(got.front(), "error: " + c.seconds);
    } else {
      EXPECT_EQ(got[11], c.seconds);
    }
  }
  r.steps = 0;
  r.seed = 0;
  auto got = args(r);
  // The optional seed and steps come after --out, so the last four arguments are enough. Steps are
  // held to 1 to 200 here, twice the ACE maximum, and seed 0 is passed on.
  EXPECT_EQ(std::vector<std::string>(got.end() - 4, got.end()), (std::vector<std::string>{"--seed", "0", "--steps", "1"}));
  r.steps = 500;
  EXPECT_EQ(args(r).back(), "200");
}

// 45 seconds is cut to 30, and a negative seed leaves out --seed altogether.
TEST_F(AudioBuildTest, StableAudio3) {
  AudioRequest r = request(AudioEngine::stable_audio3,
                           {{AudioRole::same, "s.gguf"}, {AudioRole::dit, "d.gguf"}, {AudioRole::conditioner, "c.gguf"},
                            {AudioRole::t5, "t.gguf"}, {AudioRole::vocab, "v.json"}});
  r.seconds = 45.0f;
  r.seed = -1;
  EXPECT_EQ(args(r), (std::vector<std::string>{"--tok", m("v.json"), "--t5", m("t.gguf"), "--cond", m("c.gguf"),
                                               "--dit", m("d.gguf"), "--same", m("s.gguf"), "--prompt", "a calm sea",
                                               "--duration", "30.0", "--out", w("out.wav")}));
}

// One request is changed from family to family, so earlier fields linger on purpose: "whisper"
// stays set throughout and must appear for breeze_tts alone.
TEST_F(AudioBuildTest, AudioCppVoiceModels) {
  AudioRequest r = request(AudioEngine::audio_cpp, {{AudioRole::model, "tts.gguf"}});
  r.family = "chatterbox";
  EXPECT_EQ(error(r), "Chatterbox speaks in a voice it is given: add a voice sample");
  r.family = "chatterbox_turbo";
  r.language = "en";
  r.instruct = "whisper";  // only breeze_tts takes it
  EXPECT_EQ(args(r), (std::vector<std::string>{"--task", "tts", "--family", "chatterbox_turbo", "--model",
                                               m("tts.gguf"), "--backend", "metal", "--text", "a calm sea", "--out",
                                               w("out.wav"), "--language", "en"}));
  // A reference changes the task from tts to clon. Plain chatterbox can't go without one, while
  // the turbo family above could.
  r.family = "chatterbox";
  r.reference = VoiceReference{base64(kWav), "said"};
  r.language.reset();
  EXPECT_EQ(args(r), (std::vector<std::string>{"--task", "clon", "--family", "chatterbox", "--model", m("tts.gguf"),
                                               "--backend", "metal", "--text", "a calm sea", "--out", w("out.wav"),
                                               "--voice-ref", w("reference.wav"), "--reference-text", "said"}));
  // This family takes a script: the text is trimmed and given a speaker label. The sample goes in
  // as a request option in place of --voice-ref, and its words, though still set, aren't passed.
  r.family = "vibevoice";
  r.text = "  hello  ";
  r.seed = 3;
  EXPECT_EQ(args(r), (std::vector<std::string>{"--task", "clon", "--family", "vibevoice", "--model", m("tts.gguf"),
                                               "--backend", "metal", "--text", "Speaker 1: hello", "--out",
                                               w("out.wav"), "--seed", "3", "--request-option",
                                               "voice_samples=" + w("reference.wav")}));
  // The same padded text goes through untrimmed here, so trimming belongs to the vibevoice script
  // alone.
  r.family = "breeze_tts";
  r.reference.reset();
  r.seed.reset();
  EXPECT_EQ(args(r), (std::vector<std::string>{"--task", "tts", "--family", "breeze_tts", "--model", m("tts.gguf"),
                                               "--backend", "metal", "--text", "  hello  ", "--out", w("out.wav"),
                                               "--request-option", "instruct=whisper"}));
  // "bark" passes the name check and then matches no family. A missing family is treated as an
  // empty name, which fails the name check itself.
  r.family = "bark";
  EXPECT_EQ(error(r), "unknown voice model: bark");
  r.family.reset();
  EXPECT_EQ(error(r), "invalid voice model: ");
}

// Only the talker and flow files are passed as arguments. The helper finds the others itself, so
// they must be listed, and the vocoder, speaker encoder and tokenizer must carry names it knows;
// the encoder shows that a suffix such as -f16 is allowed.
TEST_F(AudioBuildTest, CosyVoiceFindsItsFilesByName) {
  const std::vector<AudioFile> files = {
      {AudioRole::talker, "llm.gguf"},
      {AudioRole::flow, "flow.gguf"},
      {AudioRole::vocoder, "cosyvoice3-hift.gguf"},
      {AudioRole::voice_bank, "voices.gguf"},
      {AudioRole::speaker_encoder, "cosyvoice3-campplus-f16.gguf"},
      {AudioRole::speech_tokenizer, "cosyvoice3-s3tok.gguf"},
  };
  AudioRequest r = request(AudioEngine::cosyvoice, files);
  r.language = "en";
  EXPECT_EQ(args(r), (std::vector<std::string>{"--backend", "cosyvoice3-tts", "-m", m("llm.gguf"), "--codec-model",
                                               m("flow.gguf"), "--tts", "a calm sea", "--tts-output", w("out.wav"),
                                               "--i-have-rights", "--no-spoken-disclaimer",
                                               "--accept-marking-responsibility", "-l", "en", "--voice", "fleurs-en"}));
  r.language.reset();
  r.reference = VoiceReference{base64(kWav), "  the words said  "};
  auto got = args(r);
  // With a sample, --voice takes the path of the WAV in place of a bank voice, and the spoken
  // words are passed trimmed as an argument, not as a file.
  EXPECT_EQ(std::vector<std::string>(got.end() - 4, got.end()),
            (std::vector<std::string>{"--voice", w("reference.wav"), "--ref-text", "the words said"}));

  struct Case {
    std::function<void(AudioRequest&)> change;
    std::string error;
  };
  // The indexes follow the order of the list above: 2 is the vocoder, 3 the voice bank, 5 the
  // tokenizer. The voice bank is required even though these requests bring their own sample.
  const Case cases[] = {
      {[](AudioRequest& x) { x.reference->text.reset(); }, "CosyVoice 3 needs the words said in the voice sample"},
      {[](AudioRequest& x) {
         x.reference.reset();
         x.voice = "fleurs-it";
       },
       "unknown CosyVoice 3 voice: fleurs-it"},
      {[](AudioRequest& x) { x.files[2].file = "hift.gguf"; },
       "CosyVoice 3 finds its Vocoder file by name, and hift.gguf isn't one"},
      {[](AudioRequest& x) { x.files[5].file = "tok.gguf"; },
       "CosyVoice 3 finds its SpeechTokenizer file by name, and tok.gguf isn't one"},
      {[](AudioRequest& x) { x.files.erase(x.files.begin() + 3); }, "the model lists no VoiceBank file"},
      {[](AudioRequest& x) { x.files.erase(x.files.begin()); }, "the model lists no Talker file"},
  };
  for (const auto& c : cases) {
    AudioRequest x = r;
    c.change(x);
    EXPECT_EQ(error(x), c.error);
  }
}

// Runs whole jobs with shell scripts in place of the helpers. The base SetUp has to come first,
// since the model files are placed in folders it prepares; a job whose listed files aren't there
// is refused before any script starts.
class AudioJob : public HelperJobTest {
 protected:
  void SetUp() override {
    HelperJobTest::SetUp();
    for (const char* file : {"lm.gguf", "synth.gguf", "t.gguf", "codec.gguf"}) model_file("m", file);
  }
  AudioRequest ace() const {
    AudioRequest r;
    r.model = "m";
    r.engine = AudioEngine::ace_step;
    r.files = {{AudioRole::ace_lm, "lm.gguf"}, {AudioRole::ace_synth, "synth.gguf"}};
    r.text = "waves";
    return r;
  }
  // Starts from the ACE request to keep its model name, then replaces the engine, files and text.
  AudioRequest qwen() const {
    AudioRequest r = ace();
    r.engine = AudioEngine::qwen_tts;
    r.files = {{AudioRole::talker, "t.gguf"}, {AudioRole::codec, "codec.gguf"}};
    r.text = "Hello there.";
    return r;
  }
  // The job name is optional. Give one when the test cancels the job or looks for it in
  // state_.book.
  Result<std::string> run(const AudioRequest& r, std::optional<std::string> job = std::nullopt) {
    return run_audio_job(paths_, state_, r, sender(), job);
  }
};

TEST_F(AudioJob, AceStepRunsBothStepsInOrder) {
  // Kept outside the job's work folder, which is gone by the time the test reads it.
  const fs::path seen = dir_.path() / "seen.txt";
  // The bare file names work because a helper runs in the job's work folder. This script logs its
  // line only if song.json is already there, and the "step 1/1" it prints becomes the step event
  // below.
  helper("quillmoor-ace-lm", "test -f song.json && echo \"lm $*\" >> '" + seen.string() +
                                 "'\necho 'step 1/1'\necho '{}' > song0.json");
  // Stops with 9 if the first step left no song0.json, so a wrong order fails the job. The %040d
  // prints forty zeros, which with RIFF makes 44 bytes, the least a result may have.
  helper("quillmoor-ace-synth", "test -f song0.json || exit 9\necho \"synth $*\" >> '" + seen.string() +
                                    "'\nprintf '" + std::string("RIFF") + "%040d' 0 > song00.wav");
  auto reply = run(ace(), "song");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply.value(), "RIFF" + std::string(40, '0'));
  // The load stage is sent once for the job, not once per helper; the phases count the steps from
  // 1.
  EXPECT_EQ(events_, (std::vector<std::string>{R"({"type":"stage","stage":"load"})",
                                               R"({"type":"phase","index":1,"total":2,"name":"writing"})",
                                               R"({"type":"step","step":1,"steps":1})",
                                               R"({"type":"phase","index":2,"total":2,"name":"rendering"})"}));
  const std::string lines = test::read_file(seen);
  EXPECT_THAT(lines, HasSubstr("lm --models "));
  // The first line must end in song.json and be followed directly by the synth line, which proves
  // both the order and that each helper ran its own request.
  EXPECT_THAT(lines, HasSubstr("/song.json\nsynth --models "));
  EXPECT_THAT(lines, HasSubstr("/song0.json\n"));
  EXPECT_FALSE(work_left());
  EXPECT_EQ(state_.book.finished, (std::deque<std::string>{"song"}));
}

TEST_F(AudioJob, TheLineReachesTheHelperOnItsInput) {
  const fs::path got = dir_.path() / "got.txt";
  // cat reads to the end of its input, so the job has to close the pipe after the text or this
  // script would never finish. The text arrives with no newline added.
  helper("quillmoor-qwen-tts", "cat > '" + got.string() + "'\nprintf 'RIFF%040d' 0 > out.wav");
  auto reply = run(qwen());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(test::read_file(got), "Hello there.");
  EXPECT_EQ(events_, (std::vector<std::string>{R"({"type":"stage","stage":"load"})"}));  // one step: no phases
}

TEST_F(AudioJob, Failures) {
  const fs::path synth_ran = dir_.path() / "synth-ran";
  helper("quillmoor-ace-synth", "touch '" + synth_ran.string() + "'\nprintf 'RIFF%040d' 0 > song00.wav");
  // What a failing helper writes to its error output becomes the job's message; a silent one is
  // reported by its exit code.
  expect_helper_failures("quillmoor-ace-lm",
                         {
                             {"echo 'error: the lyrics model failed' >&2\nexit 1", "error: the lyrics model failed"},
                             {"exit 5", "the generator stopped (exit 5)"},
                         },
                         [&] { return run(ace()); });
  EXPECT_FALSE(fs::exists(synth_ran)) << "the second step ran after the first failed";

  // Exit code 0 isn't enough: the sound file must exist, have at least 44 bytes and begin with
  // RIFF. The OggS result has the full 44, so only its first letters are wrong.
  expect_helper_failures("quillmoor-qwen-tts",
                         {
                             {"exit 0", "the generator made no sound file"},
                             {"printf 'RIFF%039d' 0 > out.wav", "the generator's result wasn't a WAV"},  // 43 bytes
                             {"printf 'OggS%040d' 0 > out.wav", "the generator's result wasn't a WAV"},
                         },
                         [&] { return run(qwen()); });
}

TEST_F(AudioJob, RefusedBeforeAnyHelperRuns) {
  // Only one of the two ACE helpers is built: the job is registered, then refused.
  const fs::path ran = dir_.path() / "ran";
  helper("quillmoor-ace-lm", "touch '" + ran.string() + "'");
  EXPECT_EQ(run(ace(), "half").error().message, "this kind of on-device sound isn't included in this build");
  // A refused job is still entered as finished under its name.
  EXPECT_EQ(state_.book.finished, (std::deque<std::string>{"half"}));
  // The vae file was never placed in the model folder. The synth helper is still missing as well,
  // so this message shows that the model's files are checked before the helpers.
  AudioRequest r = ace();
  r.files.push_back({AudioRole::ace_vae, "vae.gguf"});
  EXPECT_EQ(run(r).error().message, "this model isn't fully downloaded yet (Settings → AI)");
  r = ace();
  r.text = " ";
  EXPECT_EQ(run(r).error().message, "there is nothing to make");
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_FALSE(work_left());
  // A cancel may arrive before its job does. It is remembered by name and stops the job at its
  // start, ahead of the check for the helper, which doesn't exist here either.
  local_media_cancel(state_, std::string("early"));
  EXPECT_EQ(run(qwen(), "early").error().message, "cancelled");
  // Comes last because the engine state is shared by the runs of this test, and a poisoned engine
  // refuses the job.
  state_.engine.poison();
  EXPECT_EQ(run(qwen()).error().message, "media engine poisoned");
}

TEST_F(AudioJob, CancelDuringTheFirstStepSkipsTheSecond) {
  const fs::path synth_ran = dir_.path() / "synth-ran";
  // The blocking part holds the script until the cancel arrives, so the job is certain to be
  // inside its first step at that moment.
  helper("quillmoor-ace-lm", blocking_body() + "echo '{}' > song0.json");
  helper("quillmoor-ace-synth", "touch '" + synth_ran.string() + "'\nprintf 'RIFF%040d' 0 > song00.wav");
  expect_cancelled_while_running([&] { return run(ace(), "long"); }, "long");
  EXPECT_FALSE(fs::exists(synth_ran));
}

}  // namespace
}  // namespace qm::local_media
