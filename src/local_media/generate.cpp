/*
 * Turns a media request into one run of the image helper and gives back the bytes that run wrote.
 * run_image_video_job first tests that the helper is built, then hands run_in_work to
 * run_media_job, which holds the engine lock and removes the work folder afterwards. run_in_work
 * looks for the model files, LoRAs and word lists before it makes that folder, then lets
 * build_media_args check the other settings, write prompts and pictures there and return the
 * arguments. A failed check returns its error at once, so the helper starts only with a complete
 * list.
 */
#include "local_media/generate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cctype>
#include <system_error>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "local_ai/store/model_store.h"
#include "local_media/helper_job.h"
#include "local_media/media_files.h"

namespace qm::local_media {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotBuilt = "on-device image and video generation isn't included in this build";

// Indexed by the numeric value of ModelRole in build_media_args, so the order must follow that
// enum. Two swapped entries would pass a file under another role's flag with no error here, and a
// new role needs its own entry.
constexpr std::array<std::string_view, 14> kRoleFlags = {
    "--model", "--diffusion-model", "--high-noise-diffusion-model", "--uncond-diffusion-model", "--vae",
    "--audio-vae", "--llm", "--llm_vision", "--t5xxl", "--clip_l", "--clip_g", "--clip_vision",
    "--embeddings-connectors", "--tokenizer"};
// Used for both the normal and the high-noise sampler. A request must match an entry exactly, case
// included, before its text becomes an argument.
constexpr std::array<std::string_view, 14> kSamplers = {"euler", "euler_a", "heun", "dpm2", "dpm++2s_a",
                                                        "dpm++2m", "dpm++2mv2", "ipndm", "ipndm_v", "lcm",
                                                        "ddim_trailing", "tcd", "res_multistep", "res_2s"};
constexpr std::array<std::string_view, 11> kSchedulers = {"discrete", "karras", "exponential", "ays",
                                                          "gits", "smoothstep", "sgm_uniform", "simple",
                                                          "lcm", "bong_tangent", "kl_optimal"};
constexpr std::array<std::string_view, 3> kRngs = {"std_default", "cuda", "cpu"};

// A template because the name tables differ in length and the length is part of the std::array
// type.
template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view value) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// Empty text counts as blank, since all_of is true for an empty range. The unsigned char parameter
// matters: isspace is undefined for negative values, which bytes of non-ASCII text can be where
// char is signed.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Shortest decimal text that reads back as the same float, without an exponent ("1", "0.75").
std::string shortest(float value) {
  // The largest float has 39 digits before the point, and the tiniest ones stay under 60
  // characters in fixed form, so 64 are enough for finite values and the result's error code is
  // not looked at.
  std::array<char, 64> buf{};
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return std::string(buf.data(), end.ptr);
}

// The prompt without any "<lora:...>" tag; an unclosed tag drops the rest.
std::string strip_lora_tags(std::string_view prompt) {
  // For "a <lora:x:1> b" the first round copies "a " and skips past the '>', the second copies "
  // b", giving "a  b" with both spaces kept.
  std::string out;
  while (true) {
    const size_t at = prompt.find("<lora:");
    if (at == std::string_view::npos) {
      out.append(prompt);
      return out;
    }
    out.append(prompt.substr(0, at));
    // The search starts at the tag, so a '>' earlier in the prompt, as in "a > b <lora:x:1>", is
    // not taken for its end.
    const size_t close = prompt.find('>', at);
    if (close == std::string_view::npos) return out;
    prompt.remove_prefix(close + 1);
  }
}

}  // namespace

Result<fs::path> write_picture(const fs::path& work, std::string_view base, std::string_view base64) {
  auto bytes = decode_base64(trim(base64), Base64StrayBits::ignore);
  if (!bytes) return fail("a picture wasn't valid base64");
  // The limit counts decoded bytes: 40 MiB, or 41943040, still passes.
  if (bytes->size() > kMaxPictureBytes) return fail("that picture is too large");
  const std::string_view b = *bytes;
  std::string_view ext;
  // The type comes from the leading bytes alone. WebP has "RIFF" at offset 0 and "WEBP" at offset
  // 8, with four bytes between them that are not examined.
  if (b.size() >= 4 && b.substr(0, 4) == "\x89PNG") {
    ext = "png";
  } else if (b.size() >= 2 && b.substr(0, 2) == "\xFF\xD8") {
    ext = "jpg";
  } else if (b.size() > 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") {
    ext = "webp";
  } else {
    return fail("pictures must be PNG, JPEG or WebP");
  }
  // The base is a fixed name chosen by build_media_args, such as "init" or "ref0", so nothing from
  // the picture text reaches the path except the extension picked above.
  const fs::path path = work / (std::string(base) + "." + std::string(ext));
  auto written = write_file_atomic(path, b);
  if (!written) return fail("write picture: " + written.error().message);
  return path;
}

Result<std::string> checked_float_value(float value, std::string_view name) {
  // The finite test is needed on its own: comparisons with NaN are false, so NaN would pass both
  // range tests. The limits themselves are accepted.
  if (!std::isfinite(value) || value < -1000.0f || value > 1000.0f)
    return fail(std::string(name) + " is out of range");
  return shortest(value);
}

// Both run_in_work, for the presence test, and build_media_args, for the prompt tag, use this
// result. It is relative to the folder that holds the model folders, so both must join it to the
// same media root.
Result<std::string> check_lora_use(const LoraUse& lora) {
  QM_TRY(auto model, check_media_model_id(lora.model));
  if (!is_custom_model_id(model)) return fail("not a LoRA you added: " + lora.model);
  QM_TRY(auto file, local_ai::check_model_file_name(lora.file));
  // The comparison is case-sensitive, so "style.GGUF" is refused.
  if (!file.ends_with(".safetensors") && !file.ends_with(".gguf"))
    return fail("a LoRA is a .safetensors or .gguf file: " + lora.file);
  return model + "/" + file;
}

void push_flag_value(std::vector<std::string>& args, std::string_view flag, std::string value) {
  args.emplace_back(flag);
  args.push_back(std::move(value));
}

// Expects `work` to exist and leaves files in it even when a later check fails; run_media_job
// removes them. Width, height, step counts and the presence of model files are not tested here, so
// run_in_work must do that first.
Result<std::vector<std::string>> build_media_args(const MediaRequest& request, const fs::path& model_dir,
                                                  const fs::path& media_root, const fs::path& work) {
  const bool video = request.mode == MediaMode::video;
  std::vector<std::string> args;
  push_flag_value(args, "--mode", video ? "vid_gen" : "img_gen");
  for (const auto& file : request.files) {
    const std::string path = (model_dir / file.file).string();
    // The whole path is searched, not just the file name: a models folder called "a,b" stops a
    // model with a tokenizer file but not one without.
    if (file.role == ModelRole::tokenizer && path.find_first_of(",=") != std::string::npos)
      return fail("the models folder's path has a comma or '=' in it, which this model's tokenizer can't take");
    push_flag_value(args, kRoleFlags[static_cast<size_t>(file.role)], path);
  }

  if (request.loras.size() > kMaxLoras) return fail("at most " + std::to_string(kMaxLoras) + " LoRAs at once");
  std::string prompt = strip_lora_tags(request.prompt);
  for (const auto& lora : request.loras) {
    // Negative strengths are allowed, and -4 and 4 themselves pass. NaN needs the finite test, as
    // the comparisons would let it through.
    if (!std::isfinite(lora.weight) || lora.weight < -4.0f || lora.weight > 4.0f)
      return fail("LoRA strength is out of range");
    QM_TRY(auto rel, check_lora_use(lora));
    // With weight 0.75 and file "a.safetensors" this appends " <lora:<model
    // id>/a.safetensors:0.75>". The leading space keeps the tag apart from the last word, and
    // shortest() keeps exponents out of the weight.
    prompt += " <lora:" + rel + ":" + shortest(lora.weight) + ">";
  }
  // This must be the root that check_lora_use's relative paths start from, otherwise the tags
  // point at nothing.
  if (!request.loras.empty()) push_flag_value(args, "--lora-model-dir", media_root.string());

  // The prompt travels in a file, so line breaks, quotes or a leading dash in it never become part
  // of the argument list.
  const fs::path prompt_file = work / "prompt.txt";
  if (auto w = write_file_atomic(prompt_file, prompt); !w) return fail("write prompt: " + w.error().message);
  push_flag_value(args, "--prompt-file", prompt_file.string());
  // A blank negative prompt counts as none, and the flag is left out. Other text is written as it
  // came, untrimmed.
  if (request.negative_prompt && !is_blank(*request.negative_prompt)) {
    const fs::path negative_file = work / "negative.txt";
    if (auto w = write_file_atomic(negative_file, *request.negative_prompt); !w)
      return fail("write negative prompt: " + w.error().message);
    push_flag_value(args, "--negative-prompt-file", negative_file.string());
  }

  push_flag_value(args, "--width", std::to_string(request.width));
  push_flag_value(args, "--height", std::to_string(request.height));
  // An unset option adds no flag, which leaves the choice to the helper.
  if (request.steps) push_flag_value(args, "--steps", std::to_string(*request.steps));
  if (request.high_noise_steps) push_flag_value(args, "--high-noise-steps", std::to_string(*request.high_noise_steps));
  // An unset value is a success that adds nothing; a bad one returns an error, which QM_TRY_VOID
  // below passes out of build_media_args.
  const auto float_flag = [&](const std::optional<float>& value, std::string_view name, std::string_view flag) -> Status {
    if (!value) return {};
    QM_TRY(auto text, checked_float_value(*value, name));
    push_flag_value(args, flag, std::move(text));
    return {};
  };
  const auto name_flag = [&](const std::optional<std::string>& value, auto& names, std::string_view kind,
                             std::string_view flag) -> Status {
    if (!value) return {};
    if (!listed(names, *value)) return fail("unknown " + std::string(kind) + ": " + *value);
    push_flag_value(args, flag, *value);
    return {};
  };
  QM_TRY_VOID(float_flag(request.high_noise_cfg_scale, "cfg scale", "--high-noise-cfg-scale"));
  QM_TRY_VOID(name_flag(request.high_noise_sampler, kSamplers, "sampler", "--high-noise-sampling-method"));
  QM_TRY_VOID(name_flag(request.rng, kRngs, "rng", "--rng"));
  QM_TRY_VOID(float_flag(request.cfg_scale, "cfg scale", "--cfg-scale"));
  QM_TRY_VOID(float_flag(request.guidance, "guidance", "--guidance"));
  QM_TRY_VOID(float_flag(request.flow_shift, "flow shift", "--flow-shift"));
  QM_TRY_VOID(name_flag(request.sampler, kSamplers, "sampler", "--sampling-method"));
  QM_TRY_VOID(name_flag(request.scheduler, kSchedulers, "scheduler", "--scheduler"));
  if (video) {
    // The two video settings treat bad values differently: 0 frames is an error, while an fps of 0
    // becomes 1 and 500 becomes 120. With neither set, 33 frames at 24 fps give about 1.4 seconds.
    const uint32_t frames = request.frames.value_or(33);
    if (frames < 1 || frames > 1025) return fail("frames must be between 1 and 1025");
    push_flag_value(args, "--video-frames", std::to_string(frames));
    push_flag_value(args, "--fps", std::to_string(std::clamp<uint32_t>(request.fps.value_or(24), 1, 120)));
  }
  // Unlike the optional flags above, the seed is passed in every request, as -1 when none was
  // given.
  push_flag_value(args, "--seed", std::to_string(request.seed.value_or(-1)));

  if (request.init_image) {
    QM_TRY(auto path, write_picture(work, "init", *request.init_image));
    push_flag_value(args, "--init-img", path.string());
    // Strength is read only together with an init image; without one it is ignored, even when out
    // of range.
    if (request.strength) {
      const float s = *request.strength;
      // 0 is refused and 1 is accepted.
      if (!std::isfinite(s) || !(s > 0.0f) || s > 1.0f) return fail("strength must be between 0 and 1");
      push_flag_value(args, "--strength", shortest(s));
    }
  }
  if (request.end_image) {
    QM_TRY(auto path, write_picture(work, "end", *request.end_image));
    push_flag_value(args, "--end-img", path.string());
  }
  // Pictures past the tenth are left out without an error, unlike surplus LoRAs, which fail the
  // request.
  const size_t refs = std::min(request.ref_images.size(), kMaxRefImages);
  for (size_t i = 0; i < refs; ++i) {
    // The index gives each picture its own file, "ref0" to "ref9", and the flag is repeated in the
    // request's order.
    QM_TRY(auto path, write_picture(work, "ref" + std::to_string(i), request.ref_images[i]));
    push_flag_value(args, "--ref-image", path.string());
  }

  const auto has = [&](MediaSwitch s) {
    return std::find(request.switches.begin(), request.switches.end(), s) != request.switches.end();
  };
  // These two flags get a value either way: plain "off" here when the switch is absent, or the
  // "off,...=on" form in the loop below when it is present.
  if (!has(MediaSwitch::diffusion_fa)) push_flag_value(args, "--flash-attn", "off");
  if (!has(MediaSwitch::vae_conv_direct)) push_flag_value(args, "--conv-direct", "off");
  for (const auto s : request.switches) {
    switch (s) {
      case MediaSwitch::diffusion_fa: push_flag_value(args, "--flash-attn", "off,diffusion=on"); break;
      case MediaSwitch::offload_to_cpu: args.emplace_back("--offload-to-cpu"); break;
      case MediaSwitch::vae_tiling: args.emplace_back("--vae-tiling"); break;
      case MediaSwitch::temporal_tiling: args.emplace_back("--temporal-tiling"); break;
      case MediaSwitch::vae_conv_direct: push_flag_value(args, "--conv-direct", "off,vae=on"); break;
      case MediaSwitch::no_batched_cfg: push_flag_value(args, "--batched-cfg", "off"); break;
    }
  }
  // run_in_work reads the result from this same name, so the two must change together.
  push_flag_value(args, "--output", (work / (video ? "out.webm" : "out.png")).string());
  args.emplace_back("--disable-image-metadata");
  return args;
}

namespace {

// The job's steps after the lock and the job book: everything that may leave a work folder behind.
Result<std::string> run_in_work(const shell::PathResolver& paths, LocalMediaState& state,
                                const MediaRequest& request, const job_process::ChannelSend& on_event,
                                std::optional<fs::path>& work_out) {
  QM_TRY(auto model_dir, media_model_dir(paths, request.model));
  std::vector<std::string> names;
  for (const auto& file : request.files) names.push_back(file.file);
  QM_TRY_VOID(check_model_files(model_dir, names));
  // A checked model id holds no slash, so it is exactly one folder below the media root and the
  // parent is that root. LoRA models lie beside it there.
  const fs::path media_root = model_dir.parent_path();
  for (const auto& lora : request.loras) {
    QM_TRY(auto rel, check_lora_use(lora));
    if (!path_present(media_root / rel)) return fail("a LoRA in this request isn't on this device (Settings → AI)");
  }
  QM_TRY(auto words, word_lists_dir(paths));
  for (const auto& entry : WORD_LISTS)
    if (!path_present(words / entry.file)) return fail(std::string(kNotDownloaded));
  QM_TRY(auto work, media_work_dir(paths));
  // Handed out right after creation, so run_media_job removes the folder on every later return,
  // failed checks included.
  work_out = work;

  // check_model_files accepts an empty list, so a model without files has to be caught here.
  if (request.files.empty()) return fail("the model lists no files");
  if (request.width < 64 || request.width > 4096 || request.height < 64 || request.height > 4096)
    return fail("width and height must be between 64 and 4096");
  // An unset count is not bad; 1 and 200 both pass.
  const auto bad_steps = [](const std::optional<uint32_t>& s) { return s && (*s < 1 || *s > 200); };
  if (bad_steps(request.steps) || bad_steps(request.high_noise_steps)) return fail("steps must be between 1 and 200");
  QM_TRY(auto args, build_media_args(request, model_dir, media_root, work));

  // Built after the checks, so a refused request asks for no memory. It lives until this function
  // returns, which covers the helper's run and the reading of its output. The names hold the
  // model's files only, not the LoRAs.
  MediaRoom room(model_dir, names);
  // Sent before the helper starts, so the channel reports a stage before any output arrives.
  on_event(job_process::media_event_json(job_process::StageEvent{"load"}));
  QM_TRY(auto run, run_media_helper(state, kSdHelper, std::move(args), work, std::nullopt,
                                    {{"QUILLMOOR_SD_WORD_LISTS", words.string()}}, on_event));
  return take_helper_output(state, run, work / (request.mode == MediaMode::video ? "out.webm" : "out.png"), kNotBuilt);
}

}  // namespace

Result<std::string> run_image_video_job(const shell::PathResolver& paths, LocalMediaState& state,
                                        const MediaRequest& request, const job_process::ChannelSend& on_event,
                                        const std::optional<std::string>& job_id) {
  // Tested before the lock is taken, so a build without the helper answers at once instead of
  // waiting for a running job.
  if (!media_helper_built(kSdHelper)) return fail(std::string(kNotBuilt));
  // Capturing by reference works because run_media_job calls the body before it returns and does
  // not keep it.
  return run_media_job(state, job_id, [&](std::optional<fs::path>& work) {
    return run_in_work(paths, state, request, on_event, work);
  });
}

}  // namespace qm::local_media
