/*
 * Turns an audio request into command lines for helper programs, runs them in a work folder and
 * returns the bytes of the WAV they leave there. build_audio_command() hands the request to
 * AudioBuild, which checks it, writes the input files the engine needs and yields one step, or two
 * for ace_step. run_audio_in_work() then checks that each step's helper is built, runs the steps
 * in order and reads the file named by audio_output_name(). That name ties the two halves
 * together: the builder passes it to the single-step engines, and the runner looks for it
 * afterwards. Cancelling goes through the flag in the shared LocalMediaState, which is read
 * between steps and cleared at the end.
 */
#include "local_media/audio/audio_job.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "job_process/text.h"
#include "local_ai/store/model_store.h"
#include "local_media/helper_job.h"
#include "local_media/media_files.h"
#include "records/records.h"

namespace qm::local_media {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSoundNotBuilt = "this kind of on-device sound isn't included in this build";

// Indexed by the numeric value of AudioRole in audio_role_name(), without a range check, so the
// order and the count must follow the enum exactly. A role inserted in the enum needs its name at
// the same position here.
constexpr std::array<std::string_view, 18> kRoleNames = {
    "AceLm",       "AceSynth", "AceTextEncoder", "AceVae", "Talker", "Codec",          "Dit",
    "T5",          "Autoencoder", "Same",        "Conditioner", "Vocab", "Model", "Flow",
    "Vocoder",     "SpeakerEncoder", "SpeechTokenizer", "VoiceBank"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view value) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// The seconds with one digit after the point ("11.0"), whatever the process's locale.
std::string one_decimal(float value) {
  // The callers pass results of clamp_seconds() between 1 and 47, so the text is at most four
  // characters, such as "47.0", and the buffer can't run out.
  std::array<char, 64> buf{};
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 1);
  return std::string(buf.data(), end.ptr);
}

// Builds the arguments of one engine, with the request files it needs written into the work folder.
class AudioBuild {
 public:
  // The object serves a single build: the engine methods append to args_ and may set input_, and
  // one() moves both out.
  AudioBuild(const AudioRequest& request, const fs::path& model_dir, const fs::path& work)
      : request_(request), model_dir_(model_dir), work_(work) {}

  // Runs the checks common to all engines before any file is written. Each listed file name is
  // checked, including those of roles the chosen engine doesn't use. The text limit counts bytes,
  // so text outside ASCII reaches it with fewer characters.
  Result<std::vector<HelperStep>> build() {
    if (job_process::is_blank(request_.text)) return fail("there is nothing to make");
    if (request_.text.size() > kMaxAudioTextBytes) return fail("that text is too long");
    for (const auto& file : request_.files) QM_TRY_VOID(local_ai::check_model_file_name(file.file));
    out_ = (work_ / std::string(audio_output_name(request_.engine))).string();
    switch (request_.engine) {
      case AudioEngine::ace_step: return ace_step();
      case AudioEngine::qwen_tts: return one("quillmoor-qwen-tts", qwen_tts());
      case AudioEngine::stable_audio_open: return one("quillmoor-sat", stable_audio_open());
      case AudioEngine::stable_audio3: return one("quillmoor-sa3", stable_audio3());
      case AudioEngine::audio_cpp: return one("quillmoor-audiocpp", audio_cpp());
      case AudioEngine::cosyvoice: return one("quillmoor-crispasr", cosyvoice());
    }
    // The switch has no default case, so only an engine value outside the listed ones gets here.
    return fail("unknown audio engine");
  }

 private:
  // The engine method is called as the argument, so args_ and input_ are already filled when this
  // body starts. If it failed, its error is returned and the partly filled arguments are dropped.
  Result<std::vector<HelperStep>> one(std::string_view helper, Status built) {
    QM_TRY_VOID(std::move(built));
    return std::vector<HelperStep>{{std::string(helper), std::move(args_), std::move(input_)}};
  }

  void push(std::string_view flag, std::string value) {
    args_.emplace_back(flag);
    args_.push_back(std::move(value));
  }

  // "<flag>" and the role's file path in the model's folder.
  Status push_role(std::string_view flag, AudioRole role) {
    // A role without a file is an error, so each role an engine pushes is required. The name is
    // checked before it is joined to the model's folder.
    QM_TRY(auto file, audio_file_for_role(request_.files, role));
    QM_TRY(auto name, local_ai::check_model_file_name(file));
    push(flag, (model_dir_ / name).string());
    return ok();
  }

  // A missing or negative seed adds no flag, which leaves the choice to the helper; 0 is passed on
  // as a real seed.
  void push_seed() {
    if (request_.seed && *request_.seed >= 0) push("--seed", std::to_string(*request_.seed));
  }

  // A missing language simply adds no flag, while one that is given but malformed fails the whole
  // build.
  Status push_language(std::string_view flag) {
    if (!request_.language) return ok();
    QM_TRY(auto language, check_name_value(*request_.language, "language"));
    push(flag, std::move(language));
    return ok();
  }

  // Reference text made only of blanks counts as not given, so no flag is added for it.
  bool reference_text_given() const {
    return request_.reference && request_.reference->text && !job_process::is_blank(*request_.reference->text);
  }

  bool instruct_given() const { return request_.instruct && !job_process::is_blank(*request_.instruct); }

  // Unlike the other engines, this one describes the song in a JSON file and returns two steps
  // itself, leaving args_ and out_ unused. The first step reads song.json. The second reads
  // song0.json, which isn't written here, so it has to be in the work folder once the first step
  // has ended; the steps can't be swapped or run side by side.
  Result<std::vector<HelperStep>> ace_step() {
    rec::Value song = rec::Value::object();
    song["caption"] = request_.text;
    // Missing or blank lyrics become the marker "[Instrumental]", so the field is never empty.
    const bool lyrics = request_.lyrics && !job_process::is_blank(*request_.lyrics);
    song["lyrics"] = lyrics ? std::string(job_process::trim_space(*request_.lyrics)) : std::string("[Instrumental]");
    QM_TRY(float seconds, clamp_seconds(request_, 600.0f));
    // Through the float's shortest text, so that 12.3 stays 12.3 rather than its double expansion.
    const std::string shortest = rec::format_f32(seconds);
    // The float's value is the fallback, since from_chars leaves its target unchanged when it
    // can't parse the text.
    double duration = seconds;
    std::from_chars(shortest.data(), shortest.data() + shortest.size(), duration);
    song["duration"] = duration;
    // Without a wish 8 steps are used; a wish of 0 becomes 1 and one of 250 becomes 100.
    song["inference_steps"] = std::clamp<uint32_t>(request_.steps.value_or(8), 1, 100);
    song["shift"] = 3.0;
    song["output_format"] = "wav16";
    // The JSON holds bare file names because both helpers get the folder through "--models".
    QM_TRY(auto lm, audio_file_for_role(request_.files, AudioRole::ace_lm));
    QM_TRY(song["lm_model"], local_ai::check_model_file_name(lm));
    QM_TRY(auto synth, audio_file_for_role(request_.files, AudioRole::ace_synth));
    QM_TRY(song["synth_model"], local_ai::check_model_file_name(synth));
    if (request_.seed && *request_.seed >= 0) song["seed"] = *request_.seed;
    if (request_.language) {
      QM_TRY(song["vocal_language"], check_name_value(*request_.language, "language"));
    }
    QM_TRY(auto song_file, write_work_file(work_, "song.json", rec::dump(song)));
    const std::string models = model_dir_.string();
    return std::vector<HelperStep>{
        {"quillmoor-ace-lm", {"--models", models, "--request", song_file.string()}, std::nullopt},
        {"quillmoor-ace-synth", {"--models", models, "--request", (work_ / "song0.json").string()}, std::nullopt}};
  }

  // The words to speak travel through standard input, from line.txt, rather than as an argument. A
  // voice sample takes precedence: when one is given, the named voice is ignored, and it isn't
  // checked either. The sample's text is handed over as a file path, unlike in audio_cpp() and
  // cosyvoice(), which pass the words themselves.
  Status qwen_tts() {
    QM_TRY_VOID(push_role("--model", AudioRole::talker));
    QM_TRY_VOID(push_role("--codec", AudioRole::codec));
    QM_TRY(auto language, check_name_value(request_.language.value_or("English"), "language"));
    push("--lang", std::move(language));
    push("-o", out_);
    push_seed();
    if (request_.reference) {
      QM_TRY(auto sample, write_voice_reference(work_, request_.reference->wav));
      push("--ref-wav", sample.string());
      if (reference_text_given()) {
        QM_TRY(auto text_file, write_work_file(work_, "reference.txt", *request_.reference->text));
        push("--ref-text", text_file.string());
      }
    } else if (request_.voice) {
      QM_TRY(auto voice, check_name_value(*request_.voice, "voice"));
      push("--speaker", std::move(voice));
    }
    if (instruct_given()) push("--instruct", first_chars(*request_.instruct, 500));
    QM_TRY(input_, write_work_file(work_, "line.txt", request_.text));
    return ok();
  }

  Status stable_audio_open() {
    QM_TRY(auto family, check_name_value(request_.family.value_or("arc"), "model"));
    if (family != "arc" && family != "sao1") return fail("unknown Stable Audio Open model: " + family);
    push("--model", family);
    QM_TRY_VOID(push_role("--dit", AudioRole::dit));
    QM_TRY_VOID(push_role("--t5", AudioRole::t5));
    QM_TRY_VOID(push_role("--ae", AudioRole::autoencoder));
    push("--prompt", first_chars(request_.text, 1000));
    // The maximum depends on the model: a request for 30 seconds becomes "11.0" with arc and stays
    // "30.0" with sao1.
    QM_TRY(float seconds, clamp_seconds(request_, family == "arc" ? 11.0f : 47.0f));
    push("--seconds", one_decimal(seconds));
    push("--out", out_);
    push_seed();
    // No flag is added when the request names no step count, so the helper's own default applies.
    if (request_.steps) push("--steps", std::to_string(std::clamp<uint32_t>(*request_.steps, 1, 200)));
    return ok();
  }

  Status stable_audio3() {
    QM_TRY_VOID(push_role("--tok", AudioRole::vocab));
    QM_TRY_VOID(push_role("--t5", AudioRole::t5));
    QM_TRY_VOID(push_role("--cond", AudioRole::conditioner));
    QM_TRY_VOID(push_role("--dit", AudioRole::dit));
    QM_TRY_VOID(push_role("--same", AudioRole::same));
    push("--prompt", first_chars(request_.text, 1000));
    // A request for 45 seconds is lowered to "30.0" here rather than refused.
    QM_TRY(float seconds, clamp_seconds(request_, 30.0f));
    push("--duration", one_decimal(seconds));
    push("--out", out_);
    push_seed();
    return ok();
  }

  // Serves several voice models through one helper, and the differences between them are settled
  // here: how the text is marked, how a voice sample is passed, and whether an instruction is used
  // at all.
  Status audio_cpp() {
    static constexpr std::array<std::string_view, 4> kVoiceModels = {"chatterbox", "chatterbox_turbo", "vibevoice",
                                                                     "breeze_tts"};
    // There is no default model: a missing family becomes an empty string, which
    // check_name_value() refuses.
    QM_TRY(auto voice_model, check_name_value(request_.family.value_or(""), "voice model"));
    if (!listed(kVoiceModels, voice_model)) return fail("unknown voice model: " + voice_model);
    const bool vibevoice = voice_model == "vibevoice";
    // Vibevoice gets its text trimmed and marked with a speaker, so " Hello " becomes "Speaker 1:
    // Hello"; the other models get the text unchanged.
    std::string words =
        vibevoice ? "Speaker 1: " + std::string(job_process::trim_space(request_.text)) : request_.text;
    push("--task", request_.reference ? "clon" : "tts");
    push("--family", voice_model);
    QM_TRY_VOID(push_role("--model", AudioRole::model));
    // The helper's contract names its GPU back end so; it is passed as the helper expects it.
    push("--backend", "metal");
    push("--text", std::move(words));
    push("--out", out_);
    push_seed();
    QM_TRY_VOID(push_language("--language"));
    if (request_.reference) {
      QM_TRY(auto sample, write_voice_reference(work_, request_.reference->wav));
      // Vibevoice takes the sample as a request option, and the sample's text isn't passed to it.
      // The other models have a flag of their own for each.
      if (vibevoice) {
        push("--request-option", "voice_samples=" + sample.string());
      } else {
        push("--voice-ref", sample.string());
        if (reference_text_given()) push("--reference-text", first_chars(*request_.reference->text, 2000));
      }
    } else if (voice_model == "chatterbox") {
      // Only plain chatterbox insists on a sample; chatterbox_turbo and the other models go on
      // without one.
      return fail("Chatterbox speaks in a voice it is given: add a voice sample");
    }
    // An instruction sent with any other model is left out without an error.
    if (instruct_given() && voice_model == "breeze_tts")
      push("--request-option", "instruct=" + first_chars(*request_.instruct, 500));
    return ok();
  }

  // Four of the model's files never appear among the arguments, because the helper finds them by
  // name. Their names are therefore compared with the accepted ones first, so that a wrongly named
  // file is reported here and not by the helper.
  Status cosyvoice() {
    struct NamedFile {
      AudioRole role;
      std::array<std::string_view, 2> names;
    };
    static constexpr std::array<NamedFile, 4> kNamedFiles = {{
        {AudioRole::vocoder, {"cosyvoice3-hift-f16.gguf", "cosyvoice3-hift.gguf"}},
        {AudioRole::voice_bank, {"cosyvoice3-voices.gguf", "voices.gguf"}},
        {AudioRole::speaker_encoder, {"cosyvoice3-campplus-f16.gguf", "cosyvoice3-campplus.gguf"}},
        {AudioRole::speech_tokenizer, {"cosyvoice3-s3tok-f16.gguf", "cosyvoice3-s3tok.gguf"}},
    }};
    static constexpr std::array<std::string_view, 8> kVoices = {"fleurs-en", "fleurs-de", "fleurs-fr", "fleurs-es",
                                                                "fleurs-ja", "fleurs-ko", "fleurs-zh", "zero_shot"};
    for (const auto& named : kNamedFiles) {
      QM_TRY(auto file, audio_file_for_role(request_.files, named.role));
      if (!listed(named.names, file))
        return fail("CosyVoice 3 finds its " + std::string(audio_role_name(named.role)) + " file by name, and " + file +
                    " isn't one");
    }
    push("--backend", "cosyvoice3-tts");
    QM_TRY_VOID(push_role("-m", AudioRole::talker));
    QM_TRY_VOID(push_role("--codec-model", AudioRole::flow));
    push("--tts", request_.text);
    push("--tts-output", out_);
    // These flags are passed without a value, so they bypass push(), which would add a second
    // entry.
    for (const char* flag : {"--i-have-rights", "--no-spoken-disclaimer", "--accept-marking-responsibility"})
      args_.emplace_back(flag);
    push_seed();
    QM_TRY_VOID(push_language("-l"));
    // The same "--voice" flag carries either a built-in voice name, checked against the list, or
    // the path of the written sample further down.
    if (!request_.reference) {
      QM_TRY(auto voice, check_name_value(request_.voice.value_or("fleurs-en"), "voice"));
      if (!listed(kVoices, voice)) return fail("unknown CosyVoice 3 voice: " + voice);
      push("--voice", std::move(voice));
      return ok();
    }
    // Both branches of the conditional yield a temporary string, and binding it to a const
    // reference keeps it alive until the method returns. The view in said depends on that.
    const std::string& words = request_.reference->text ? *request_.reference->text : std::string();
    const std::string_view said = job_process::trim_space(words);
    // Tested before the sample is decoded, so a request without the words writes no reference.wav.
    if (said.empty()) return fail("CosyVoice 3 needs the words said in the voice sample");
    QM_TRY(auto sample, write_voice_reference(work_, request_.reference->wav));
    push("--voice", sample.string());
    push("--ref-text", first_chars(said, 2000));
    return ok();
  }

  // The request and both paths are held by reference and must outlive the builder;
  // build_audio_command() uses it within a single expression.
  const AudioRequest& request_;
  const fs::path& model_dir_;
  const fs::path& work_;
  std::string out_;
  std::vector<std::string> args_;
  // Set only by qwen_tts(); for the other engines the step has no input file.
  std::optional<fs::path> input_;
};

// Carries a job from the model's files to the finished WAV. The order limits wasted work: model
// files are checked before a work folder exists, and helpers before the first one starts.
Result<std::string> run_audio_in_work(const shell::PathResolver& paths, LocalMediaState& state,
                                      const AudioRequest& request, const job_process::ChannelSend& on_event,
                                      std::optional<fs::path>& work_out) {
  QM_TRY(auto model_dir, media_model_dir(paths, request.model));
  std::vector<std::string> names;
  for (const auto& file : request.files) names.push_back(file.file);
  QM_TRY_VOID(check_model_files(model_dir, names));
  QM_TRY(auto work, media_work_dir(paths));
  // Handed to the caller right away, so that it knows the folder even when a later line returns an
  // error.
  work_out = work;
  QM_TRY(auto steps, build_audio_command(request, model_dir, work));
  // All steps are checked up front; otherwise a two-step job could finish its first helper and
  // only then find the second one absent.
  for (const auto& step : steps)
    if (!media_helper_built(step.helper)) return fail(std::string(kSoundNotBuilt));

  {
    // The room lives for this block only, so it is released before the result is read, and also
    // when a step returns early with an error.
    MediaRoom room(model_dir, names);
    on_event(job_process::media_event_json(job_process::StageEvent{"load"}));
    const auto total = static_cast<uint32_t>(steps.size());
    for (uint32_t i = 1; i <= total; ++i) {
      auto& step = steps[i - 1];
      // Phases are reported only for two-step jobs, counted from 1: step 1 is "writing", step 2
      // "rendering".
      if (total == 2)
        on_event(job_process::media_event_json(job_process::PhaseEvent{i, total, i == 1 ? "writing" : "rendering"}));
      QM_TRY(auto run, run_media_helper(state, step.helper, std::move(step.args), work, step.input_file, {}, on_event));
      // Looked at before the exit code, so that a helper that ended badly because of the cancel
      // isn't reported as a failure. The flag stays set here for the test after the loop.
      if (state.cancel.load()) break;
      if (run.outcome.exit_code != 0) return fail(helper_failure_message(run));
    }
  }
  // Reads and clears the flag in one step, so this cancel doesn't carry over into the next job. It
  // also catches a cancel that came in after the last helper had finished.
  if (state.cancel.exchange(false)) return fail("cancelled");
  auto bytes = read_file(work / std::string(audio_output_name(request.engine)));
  if (!bytes) return fail("the generator made no sound file");
  if (bytes->size() <= 43 || !bytes->starts_with("RIFF")) return fail("the generator's result wasn't a WAV");
  return std::move(bytes.value());
}

}  // namespace

std::string_view audio_role_name(AudioRole role) { return kRoleNames[static_cast<size_t>(role)]; }

Result<std::string> audio_file_for_role(const std::vector<AudioFile>& files, AudioRole role) {
  for (const auto& file : files)
    if (file.role == role) return file.file;
  return fail("the model lists no " + std::string(audio_role_name(role)) + " file");
}

// The character ranges are spelled out, so the result doesn't depend on the locale and bytes
// outside ASCII are refused. "fleurs-en" passes; "en US", an empty value and one of 40 characters
// don't.
Result<std::string> check_name_value(std::string_view value, std::string_view what) {
  bool ok = !value.empty() && value.size() <= 39;
  for (char c : value)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  if (!ok) return fail("invalid " + std::string(what) + ": " + std::string(value));
  return std::string(value);
}

Result<float> clamp_seconds(const AudioRequest& request, float maximum) {
  const float length = request.seconds.value_or(10.0f);
  // Written as a negated comparison so that NaN, for which every comparison is false, is refused
  // as well; infinity is left to the second test. The maximum must be at least 1, as std::clamp
  // needs ordered bounds.
  if (!(length > 0.0f) || !std::isfinite(length)) return fail("length is out of range");
  return std::clamp(length, 1.0f, maximum);
}

Result<fs::path> write_work_file(const fs::path& work, std::string_view name, std::string_view text) {
  const fs::path path = work / std::string(name);
  if (auto written = write_file_atomic(path, text); !written)
    return fail("write " + std::string(name) + ": " + written.error().message);
  return path;
}

Result<fs::path> write_voice_reference(const fs::path& work, std::string_view base64) {
  auto bytes = decode_base64(job_process::trim_space(base64), Base64StrayBits::ignore);
  if (!bytes) return fail("the voice sample wasn't valid base64");
  const std::string_view b = *bytes;
  // The size test has to come first: it guarantees at least 44 bytes, which keeps both substr
  // calls in range. A RIFF file has its tag at byte 0 and the form type "WAVE" at byte 8, after
  // the four size bytes.
  if (b.size() <= 43 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return fail("the voice sample must be a WAV");
  // The limit applies to the decoded bytes, 20 * 1024 * 1024 = 20971520 of them, not to the longer
  // base64 text.
  if (b.size() > kMaxVoiceSampleBytes) return fail("the voice sample is too long");
  const fs::path path = work / "reference.wav";
  if (auto written = write_file_atomic(path, b); !written) return fail("write voice sample: " + written.error().message);
  return path;
}

// No ace_step argument carries this name, so "song00.wav" has to match what the second helper
// writes by itself; the other engines are told "out.wav" through their output flag.
std::string_view audio_output_name(AudioEngine engine) {
  return engine == AudioEngine::ace_step ? "song00.wav" : "out.wav";
}

Result<std::vector<HelperStep>> build_audio_command(const AudioRequest& request, const fs::path& model_dir,
                                                    const fs::path& work) {
  return AudioBuild(request, model_dir, work).build();
}

Result<std::string> run_audio_job(const shell::PathResolver& paths, LocalMediaState& state,
                                  const AudioRequest& request, const job_process::ChannelSend& on_event,
                                  const std::optional<std::string>& job_id) {
  // The lambda fills the work folder through the reference it is given. It captures everything by
  // reference, so it must run before this function returns.
  return run_media_job(state, job_id, [&](std::optional<fs::path>& work) {
    return run_audio_in_work(paths, state, request, on_event, work);
  });
}

}  // namespace qm::local_media
