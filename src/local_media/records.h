// The requests of the media helper jobs (pictures and videos, 3D models, sound) and of LoRA training,
// the header of a LoRA upload, and the training replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace qm::local_media {

// Plain data records for the media and training commands, each paired with a describe() that ties
// its members to the camelCase names used in the page's JSON. The enums do the same with a list of
// names, and the records nest: a request holds lists of files, which in turn hold a role. Values
// are only carried here; ranges and file names are checked by the code that runs the job. Members
// that a sender may leave out are mostly optionals, so "not given" stays distinct from zero or
// empty text.
enum class MediaMode { image, video };
inline auto describe(MediaMode) { return rec::names<MediaMode>("image", "video"); }

enum class MediaSwitch { diffusion_fa, offload_to_cpu, vae_tiling, temporal_tiling, vae_conv_direct, no_batched_cfg };
// The names repeat the enumerators in their declared order; a new switch belongs at the same place
// in both lists.
inline auto describe(MediaSwitch) {
  return rec::names<MediaSwitch>("diffusion_fa", "offload_to_cpu", "vae_tiling", "temporal_tiling", "vae_conv_direct",
                                 "no_batched_cfg");
}

enum class ModelRole {
  model,
  diffusion_model,
  high_noise_diffusion_model,
  uncond_diffusion_model,
  vae,
  audio_vae,
  llm,
  llm_vision,
  t5xxl,
  clip_l,
  clip_g,
  clip_vision,
  embeddings_connectors,
  tokenizer,
};
// Keep this list in step with the enum above, entry by entry: a role added to one alone would
// leave the two out of line.
inline auto describe(ModelRole) {
  return rec::names<ModelRole>("model", "diffusion_model", "high_noise_diffusion_model", "uncond_diffusion_model", "vae",
                               "audio_vae", "llm", "llm_vision", "t5xxl", "clip_l", "clip_g", "clip_vision",
                               "embeddings_connectors", "tokenizer");
}

// One file of a media model and what it is to the helper.
struct ModelFile {
  ModelRole role = ModelRole::model;
  std::string file;

  // Compares role and file name, so one file listed under two roles makes two different entries.
  bool operator==(const ModelFile&) const = default;
  static auto describe() {
    using R = ModelFile;
    return rec::record<R>("ModelFile", rec::field("role", &R::role), rec::field("file", &R::file));
  }
};

// A LoRA adapter of a model the user added, applied with `weight`.
struct LoraUse {
  std::string model;
  std::string file;
  float weight = 0;

  // Compares the weight as a plain float: 0.5 equals 0.5 exactly, and a weight that is NaN makes
  // the record unequal even to itself.
  bool operator==(const LoraUse&) const = default;
  static auto describe() {
    using R = LoraUse;
    return rec::record<R>("LoraUse", rec::field("model", &R::model), rec::field("file", &R::file),
                          rec::field("weight", &R::weight));
  }
};

// The argument "request" of "local_media_generate".
struct MediaRequest {
  std::string model;
  MediaMode mode = MediaMode::image;
  // A list of pairs rather than a map, so the type itself allows a role to occur twice and keeps
  // the order given.
  std::vector<ModelFile> files;
  std::string prompt;
  // Absent and empty text are two different states here, and the comparison below tells them
  // apart.
  std::optional<std::string> negative_prompt;
  // Zero is just the value before reading. Width and height are described with rec::field, unlike
  // the settings described with rec::defaulted.
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<uint32_t> steps;
  std::optional<float> cfg_scale;
  std::optional<float> guidance;
  std::optional<std::string> sampler;
  std::optional<std::string> scheduler;
  std::optional<float> flow_shift;
  std::optional<uint32_t> high_noise_steps;
  std::optional<float> high_noise_cfg_scale;
  std::optional<std::string> high_noise_sampler;
  std::optional<std::string> rng;
  std::optional<uint32_t> frames;
  std::optional<uint32_t> fps;
  // Signed and 64 bits wide, unlike the unsigned 32-bit seed of MeshRequest, so a seed can't be
  // moved between the two without a range check.
  std::optional<int64_t> seed;
  std::optional<std::string> init_image;
  std::optional<std::string> end_image;
  // No optional around the list: an empty list is how "no reference pictures" is expressed. The
  // same goes for the switches and LoRAs below.
  std::vector<std::string> ref_images;
  std::optional<float> strength;
  std::vector<MediaSwitch> switches;
  std::vector<LoraUse> loras;

  // Member by member in declared order. Two absent optionals are equal, an absent and a present
  // one are not, and a NaN in one of the float settings makes the whole request unequal to its own
  // copy.
  bool operator==(const MediaRequest&) const = default;
  static auto describe() {
    using R = MediaRequest;
    // A new member has to be added here as well as above; one that is only declared would take
    // part in the comparison but not in the JSON.
    return rec::record<R>(
        "MediaRequest", rec::field("model", &R::model), rec::field("mode", &R::mode), rec::field("files", &R::files),
        rec::field("prompt", &R::prompt), rec::defaulted("negativePrompt", &R::negative_prompt),
        rec::field("width", &R::width), rec::field("height", &R::height), rec::defaulted("steps", &R::steps),
        rec::defaulted("cfgScale", &R::cfg_scale), rec::defaulted("guidance", &R::guidance),
        rec::defaulted("sampler", &R::sampler), rec::defaulted("scheduler", &R::scheduler),
        rec::defaulted("flowShift", &R::flow_shift), rec::defaulted("highNoiseSteps", &R::high_noise_steps),
        rec::defaulted("highNoiseCfgScale", &R::high_noise_cfg_scale),
        rec::defaulted("highNoiseSampler", &R::high_noise_sampler), rec::defaulted("rng", &R::rng),
        rec::defaulted("frames", &R::frames), rec::defaulted("fps", &R::fps), rec::defaulted("seed", &R::seed),
        rec::defaulted("initImage", &R::init_image), rec::defaulted("endImage", &R::end_image),
        rec::defaulted("refImages", &R::ref_images), rec::defaulted("strength", &R::strength),
        rec::defaulted("switches", &R::switches), rec::defaulted("loras", &R::loras));
  }
};

// build_mesh_args tests for pixal3d and sends "trellis" for anything else, so a third family needs
// a change there too, or the helper would be told the wrong model.
enum class MeshFamily { trellis, pixal3d };
inline auto describe(MeshFamily) { return rec::names<MeshFamily>("trellis", "pixal3d"); }

// The argument "request" of "local_media_mesh_generate".
struct MeshRequest {
  std::string model;
  MeshFamily family = MeshFamily::trellis;
  // Bare names without a role, unlike ModelFile: the mesh helper is given the model's folder as a
  // whole, and this list serves to check that folder's files.
  std::vector<std::string> files;
  std::string picture;  // base64
  // The starting value 0 is not usable: build_mesh_args takes just 512 or 1024, so a request built
  // in code must set it.
  uint32_t resolution = 0;
  // When given, 1000 to 2000000; when absent, the helper gets no face count at all.
  std::optional<uint32_t> faces;
  std::optional<uint32_t> seed;
  // The default stands twice, here for a record made in code and as the third argument of
  // rec::defaulted for one that is read. Change both together, or the two ways would differ on
  // whether a mesh gets its texture.
  bool texture = true;

  bool operator==(const MeshRequest&) const = default;
  static auto describe() {
    using R = MeshRequest;
    return rec::record<R>("MeshRequest", rec::field("model", &R::model), rec::field("family", &R::family),
                          rec::field("files", &R::files), rec::field("picture", &R::picture),
                          rec::field("resolution", &R::resolution), rec::defaulted("faces", &R::faces),
                          rec::defaulted("seed", &R::seed), rec::defaulted("texture", &R::texture, true));
  }
};

enum class AudioEngine { ace_step, qwen_tts, stable_audio_open, stable_audio3, audio_cpp, cosyvoice };
// Same order as the enumerators above, as with the other enums.
inline auto describe(AudioEngine) {
  return rec::names<AudioEngine>("ace_step", "qwen_tts", "stable_audio_open", "stable_audio3", "audio_cpp",
                                 "cosyvoice");
}

// Its `model` is a different type from ModelRole::model. Both are scoped enums, so the compiler
// refuses to mix an audio file's role with a picture model's.
enum class AudioRole {
  ace_lm,
  ace_synth,
  ace_text_encoder,
  ace_vae,
  talker,
  codec,
  dit,
  t5,
  autoencoder,
  same,
  conditioner,
  vocab,
  model,
  flow,
  vocoder,
  speaker_encoder,
  speech_tokenizer,
  voice_bank,
};
inline auto describe(AudioRole) {
  return rec::names<AudioRole>("ace_lm", "ace_synth", "ace_text_encoder", "ace_vae", "talker", "codec", "dit", "t5",
                               "autoencoder", "same", "conditioner", "vocab", "model", "flow", "vocoder",
                               "speaker_encoder", "speech_tokenizer", "voice_bank");
}

// One file of an audio model and what it is to the helper.
struct AudioFile {
  // The starting role is `model`, which is not the first enumerator; a value-initialised AudioRole
  // would be ace_lm instead.
  AudioRole role = AudioRole::model;
  std::string file;

  bool operator==(const AudioFile&) const = default;
  static auto describe() {
    using R = AudioFile;
    return rec::record<R>("AudioFile", rec::field("role", &R::role), rec::field("file", &R::file));
  }
};

// A voice sample to speak like: a WAV file in base64 and, when known, the words said in it.
struct VoiceReference {
  std::string wav;
  // Absent when the words are unknown, which is not the same as a sample known to hold no words.
  std::optional<std::string> text;

  bool operator==(const VoiceReference&) const = default;
  static auto describe() {
    using R = VoiceReference;
    return rec::record<R>("VoiceReference", rec::field("wav", &R::wav), rec::defaulted("text", &R::text));
  }
};

// The argument "request" of "local_media_audio_generate".
struct AudioRequest {
  std::string model;
  AudioEngine engine = AudioEngine::ace_step;
  std::vector<AudioFile> files;
  std::string text;
  std::optional<std::string> lyrics;
  // A float, so a length such as 2.5 seconds can be given.
  std::optional<float> seconds;
  std::optional<int64_t> seed;
  std::optional<std::string> voice;
  std::optional<std::string> language;
  std::optional<std::string> family;
  std::optional<std::string> instruct;
  // The whole sample is optional, but once present its `wav` is described as a plain field and
  // just its text as one with a default.
  std::optional<VoiceReference> reference;
  std::optional<uint32_t> steps;

  bool operator==(const AudioRequest&) const = default;
  static auto describe() {
    using R = AudioRequest;
    return rec::record<R>("AudioRequest", rec::field("model", &R::model), rec::field("engine", &R::engine),
                          rec::field("files", &R::files), rec::field("text", &R::text),
                          rec::defaulted("lyrics", &R::lyrics), rec::defaulted("seconds", &R::seconds),
                          rec::defaulted("seed", &R::seed), rec::defaulted("voice", &R::voice),
                          rec::defaulted("language", &R::language), rec::defaulted("family", &R::family),
                          rec::defaulted("instruct", &R::instruct), rec::defaulted("reference", &R::reference),
                          rec::defaulted("steps", &R::steps));
  }
};

enum class ImageModelFamily { klein_4b, klein_9b };
// The JSON names have a hyphen where the enumerators have an underscore, since a C++ name can't
// hold a hyphen. They can't be made from the enumerators' spelling.
inline auto describe(ImageModelFamily) { return rec::names<ImageModelFamily>("klein-4b", "klein-9b"); }

// One training picture (base64) with its caption.
struct TrainPicture {
  std::string data;
  std::string caption;

  bool operator==(const TrainPicture&) const = default;
  static auto describe() {
    using R = TrainPicture;
    return rec::record<R>("TrainPicture", rec::field("data", &R::data), rec::field("caption", &R::caption));
  }
};

// The argument "request" of "local_lora_train". `base`, `hf_token` and the pictures' content are
// carried for a training helper; only their count is looked at here.
struct TrainRequest {
  ImageModelFamily base = ImageModelFamily::klein_4b;
  std::string lora_id;
  std::string file;
  std::string trigger;
  // Zero fails the check: check_train_request wants 100 to 3000 steps and a rank of 8, 16 or 32,
  // so both must be set.
  uint32_t steps = 0;
  uint32_t rank = 0;
  std::vector<TrainPicture> pictures;
  std::optional<std::string> hf_token;

  bool operator==(const TrainRequest&) const = default;
  static auto describe() {
    using R = TrainRequest;
    return rec::record<R>("TrainRequest", rec::field("base", &R::base), rec::field("loraId", &R::lora_id),
                          rec::field("file", &R::file), rec::field("trigger", &R::trigger),
                          rec::field("steps", &R::steps), rec::field("rank", &R::rank),
                          rec::field("pictures", &R::pictures), rec::defaulted("hfToken", &R::hf_token));
  }
};

// The JSON header of a LoRA upload: where the LoRA is kept.
struct SaveHeader {
  // Held to the same rules as the pair in TrainRequest: check_lora_target in lora.cpp serves both.
  std::string lora_id;
  std::string file;

  bool operator==(const SaveHeader&) const = default;
  static auto describe() {
    using R = SaveHeader;
    return rec::record<R>("SaveHeader", rec::field("loraId", &R::lora_id), rec::field("file", &R::file));
  }
};

// The reply of "local_lora_train_supported".
struct TrainSupport {
  // local_lora_train_supported fills this with false and still reports the memory.
  bool helper = false;
  uint64_t memory_gib = 0;

  bool operator==(const TrainSupport&) const = default;
  static auto describe() {
    using R = TrainSupport;
    return rec::record<R>("TrainSupport", rec::field("helper", &R::helper), rec::field("memoryGib", &R::memory_gib));
  }
};

// A kept LoRA file: its name, size and SHA-256 (64 lower-case hexadecimal digits).
struct TrainResult {
  std::string file;
  // The count of bytes that were uploaded and written, without the upload's own header.
  uint64_t size_bytes = 0;
  std::string sha256;

  bool operator==(const TrainResult&) const = default;
  static auto describe() {
    using R = TrainResult;
    return rec::record<R>("TrainResult", rec::field("file", &R::file), rec::field("sizeBytes", &R::size_bytes),
                          rec::field("sha256", &R::sha256));
  }
};

}  // namespace qm::local_media
