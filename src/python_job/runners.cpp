/*
 * Builds the runner table once and answers lookups in it by runner key and by input name. Each row
 * ties a script to a model, its accepted inputs and its limits, and the job code takes its size
 * checks, file names and time-out from that row. A new job kind is a new row in make_table.
 */
#include "python_job/runners.h"

#include "python_job/scripts.h"

namespace qm::python_job {

namespace {

// The constants are 64-bit so that products such as 2 * GiB do not overflow a 32-bit int.
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

// The script is looked up first because `script_file` is moved from in the return. The row keeps
// only a view of the script, so the text must live as long as the table.
RunnerSpec runner(std::string script_file, std::string key, std::string model_id, std::vector<InputSpec> required,
                  std::vector<InputSpec> optional, std::string output_file, std::uint64_t max_output, long seconds) {
  std::string_view script = runner_script(script_file);
  return RunnerSpec{std::move(script_file), script, std::move(key), std::move(model_id), std::move(required),
                    std::move(optional), std::move(output_file), max_output, std::chrono::seconds(seconds)};
}

// Both ends are included: images(2, 4, max) gives image_2.png, image_3.png and image_4.png.
std::vector<InputSpec> images(int first, int last, std::uint64_t max) {
  std::vector<InputSpec> out;
  for (int i = first; i <= last; ++i) out.push_back({"image_" + std::to_string(i) + ".png", max});
  return out;
}

std::vector<RunnerSpec> make_table() {
  const InputSpec image{"image.png", 64 * MiB};
  const InputSpec mesh{"mesh.bin", 1 * GiB};
  std::vector<RunnerSpec> t;
  // After the script come the key, the model id, the required and optional inputs, the output
  // file, its largest size and the limit in seconds; 1800 is 30 minutes.
  t.push_back(runner("unirig_runner.py", "unirig", "unirig", {mesh}, {}, "rig.bin", 1 * GiB, 1800));
  t.push_back(runner("triposplat_runner.py", "triposplat", "triposplat", {image}, {}, "model.splat", 64 * MiB, 1800));
  t.push_back(runner("anigen_runner.py", "anigen", "anigen", {image}, {}, "mesh.glb", 1 * GiB, 1800));
  t.push_back(runner("hi3d_runner.py", "hi3d", "hi3d", {mesh, image}, {}, "mesh.glb", 2 * GiB, 3600));
  t.push_back(runner("hunyuan3d_runner.py", "hunyuan3d", "hunyuan3d-2.1", {image}, {}, "mesh.glb", 1 * GiB, 2700));
  t.push_back(runner("hy_nomas_runner.py", "hy-nomas", "hy-nomas", {{"job.json", 64 * KiB}}, {}, "video.mp4", 1 * GiB,
                     3600));
  t.push_back(runner("matrix_game_runner.py", "matrix-game", "matrix-game-4",
                     {{"job.json", 64 * KiB}, {"guide.video", 2 * GiB}}, {}, "video.mp4", 1 * GiB, 3600));
  t.push_back(runner("wevisone_runner.py", "wevisone", "wevisone-vl-2b", {image, {"request.json", 64 * KiB}}, {},
                     "result.png", 256 * MiB, 900));
  t.push_back(runner("unimate_runner.py", "unimate", "unimate", {{"model.glb", 1 * GiB}, {"request.json", 64 * KiB}},
                     {}, "motion.glb", 1 * GiB, 1200));
  t.push_back(runner("fish_speech_runner.py", "fish-speech", "fish-speech-s2-pro",
                     {{"request.json", 256 * KiB}, {"reference.wav", 32 * MiB}}, {}, "speech.wav", 256 * MiB, 1800));
  // Both sizes share one script, and the key doubles as the model id. The limit of 28800 seconds
  // is 8 hours.
  for (const char* size : {"4b", "9b"}) {
    std::string key = std::string("aitoolkit-klein-") + size;
    t.push_back(runner("aitoolkit_runner.py", key, key, {{"settings.json", 64 * KiB}, {"pictures.bin", 512 * MiB}},
                       {}, "lora.safetensors", 1 * GiB, 28800));
  }
  t.push_back(runner("triposg_runner.py", "triposg", "triposg", {image}, {}, "mesh.glb", 1 * GiB, 1800));
  // The first picture is image.png, so the optional ones count from 2, four pictures at most.
  t.push_back(runner("uniforge3d_runner.py", "uniforge3d", "uniforge3d", {image}, images(2, 4, 64 * MiB), "mesh.glb",
                     1 * GiB, 3600));
  std::vector<InputSpec> pair{image, {"image_2.png", 64 * MiB}};
  // Two pictures are required and six more may follow, eight in total.
  t.push_back(runner("infinisplat_runner.py", "infinisplat", "infinisplat-v2", pair, images(3, 8, 64 * MiB),
                     "scene.splat", 64 * MiB, 1800));
  // Same script and model as the row above; the key differs, so it has its own input list and log
  // file.
  t.push_back(runner("infinisplat_runner.py", "infinisplat-panorama", "infinisplat-v2",
                     {{"panorama.png", 128 * MiB}}, {}, "scene.splat", 64 * MiB, 1800));
  return t;
}

}  // namespace

RunnerTable builtin_runners() {
  // Built on the first call, which C++ makes thread-safe, and never changed afterwards, so the
  // returned span stays valid.
  static const std::vector<RunnerSpec> table = make_table();
  return table;
}

// Returns a copy of the row; the match is exact and case-sensitive.
Result<RunnerSpec> find_runner(std::string_view key, RunnerTable table) {
  for (const auto& r : table)
    if (r.key == key) return r;
  return fail(std::string(key) + " is not a Python job the app runs");
}

std::optional<InputSpec> find_input_spec(const RunnerSpec& runner, std::string_view name) {
  for (const auto* list : {&runner.required_inputs, &runner.optional_inputs})
    for (const auto& spec : *list)
      if (spec.name == name) return spec;
  return std::nullopt;
}

}  // namespace qm::python_job
