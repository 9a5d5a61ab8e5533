// The Python job scripts as the program carries them, run with this machine's /usr/bin/python3 the
// way a job runs them: input checks and their reasons, the stage lines up to the point where a
// runner needs its model, "not-downloaded", "missing-package" and the shared module's helpers.
// PyTorch and the models are not here; the checks that need numpy or PIL skip when those are absent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "job_process/runner.h"
#include "python_job/runners.h"
#include "python_job/scripts.h"
#include "support/temp_dir.h"

namespace qm::python_job {
namespace {

namespace fs = std::filesystem;
const std::string kPython = "/usr/bin/python3";
const std::string kMarker = "QUILLMOOR_ERROR ";

// What a test sees of one finished process: its exit code, everything it wrote to standard output,
// and the tail of its standard error that the job runner kept.
struct ScriptRun {
  std::uint32_t code = 0;
  std::string out;
  std::string err;

  // The reason on the marker line, or "" when there is none.
  std::string reason() const {
    auto at = err.find(kMarker);
    if (at == std::string::npos) return "";
    auto end = err.find('\n', at);
    // When the marker line is the last one and has no newline, the reason runs to the end of the
    // text. Otherwise the length leaves out the marker and the newline.
    return err.substr(at + kMarker.size(), end == std::string::npos ? std::string::npos : end - at - kMarker.size());
  }
};

// Writes the bytes lowest first whatever the host's own order, so 258 becomes 02 01 00 00. The
// binary inputs built below are all made from these helpers.
std::string u32(std::uint32_t v) {
  return {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
}
std::string u16(std::uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }
std::string f32(float v) {
  std::uint32_t bits;
  // Copying the bytes is the defined way to read a float's bit pattern; it also carries NaN and
  // infinity through unchanged, which the mesh content checks rely on.
  std::memcpy(&bits, &v, 4);
  return u32(bits);
}

// A mesh.bin of one triangle, with its counts as given.
std::string mesh(std::uint32_t vertices = 3, std::uint32_t triangles = 1, float x = 0.0f, std::uint32_t last = 2) {
  // The header is 16 bytes, and each vertex and each triangle adds 12, so the default mesh is 16 +
  // 36 + 12 = 64 bytes.
  std::string out = "QMMESH01" + u32(vertices) + u32(triangles);
  // The x argument goes to vertex 0 alone. Other vertices get their own number as x and its parity
  // as y, so vertex 3 is (3, 1, 0).
  for (std::uint32_t v = 0; v < vertices; ++v) out += f32(v == 0 ? x : float(v)) + f32(float(v % 2)) + f32(0.0f);
  // The last argument replaces the third index of the first triangle alone, which lets a test
  // point one corner past the vertices while the counts stay right.
  for (std::uint32_t t = 0; t < triangles; ++t) out += u32(0) + u32(1) + u32(t == 0 ? last : 2);
  return out;
}

// A WAV file: format tag, channels, rate, bits and length in frames (silence).
std::string wav(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                std::uint32_t frames) {
  // Bytes in one frame across all channels: 2 channels of 12 bits make 3 bytes, 2 channels of 24
  // bits make 6.
  const std::uint16_t align = std::uint16_t(channels * bits / 8);
  std::string data(std::size_t(frames) * align, '\0');
  std::string fmt = u16(tag) + u16(channels) + u32(rate) + u32(rate * align) + u16(align) + u16(bits);
  std::string body =
      "WAVEfmt " + u32(std::uint32_t(fmt.size())) + fmt + "data" + u32(std::uint32_t(data.size())) + data;
  // The RIFF size counts what follows it, so the four letters and the size field itself are left
  // out.
  return "RIFF" + u32(std::uint32_t(body.size())) + body;
}

// The eight-byte PNG signature with no image behind it. It is enough for checks that look at the
// leading bytes, but not for a test in which the picture is decoded.
const std::string kPng = "\x89PNG\r\n\x1a\n";

// A binary glTF holding only its JSON description.
std::string glb(std::string json, std::uint32_t version = 2) {
  while (json.size() % 4) json += ' ';
  // The total length covers the 12-byte file header and the 8-byte chunk header, hence the 20. The
  // JSON was padded with spaces to a multiple of four first, so "{}" counts as 4 bytes and the
  // file as 24.
  return "glTF" + u32(version) + u32(std::uint32_t(20 + json.size())) + u32(std::uint32_t(json.size())) + "JSON" + json;
}

// One picture set entry: caption, then picture bytes.
std::string picture_entry(const std::string& caption, const std::string& picture) {
  return u32(std::uint32_t(caption.size())) + caption + u32(std::uint32_t(picture.size())) + picture;
}
// The count is written as given and the tail follows the last entry, so a test can add bytes that
// no entry covers. A default entry is 4 + 14 + 4 + 12 = 34 bytes after a 12-byte header.
std::string pictures(std::uint32_t count, const std::string& picture = kPng + "body", const std::string& tail = "") {
  std::string out = "QMPICS01" + u32(count);
  for (std::uint32_t i = 0; i < count; ++i) out += picture_entry("a photo of sks", picture);
  return out + tail;
}

// Settings for the klein-4b base, from which the training tests derive each faulty variant by
// changing one thing.
const std::string kSettings =
    R"({"version":1,"base":"klein-4b","steps":500,"rank":16,"learningRate":"1e-4","resolution":768,"trigger":"sks"})";

// Gives each test its own temporary folder with a job folder and a model path inside. A test
// places inputs with put() and model files with model_file(), then starts Python through
// run_runner() or run_snippet(), which both end in run_file(). The job folder is kept between runs
// of one test, so files from an earlier case stay until they are overwritten.
class Scripts : public ::testing::Test {
 protected:
  Scripts() { fs::create_directories(job_); }

  // Whether this machine's python3 can import `module` (asked once per module).
  static bool python_has(const std::string& module) {
    // The cache is static, so it is shared by all tests in this process. A module's answer is not
    // asked for again, even if it was no.
    static std::map<std::string, bool> known;
    auto found = known.find(module);
    if (found != known.end()) return found->second;
    test::TempDir dir{"qm-pyscripts-probe"};
    job_process::JobCommand command{kPython, {"-E", "-B", "-c", "import " + module}, dir.path(), {}, {}};
    std::atomic<std::uint32_t> pid{0};
    std::atomic<bool> cancel{false};
    auto outcome = job_process::run_job_process(command, pid, cancel, [](std::string_view) {});
    // A probe that could not be started counts as a missing module, just like an import that
    // failed, so dependent tests skip in both cases.
    return known[module] = outcome && outcome->exit_code == 0;
  }

  // This changes the path and creates nothing. Call it before model_file(), which writes below
  // whatever path is current.
  void use_model(const std::string& id) { model_ = dir_ / "models" / id; }
  void model_file(const std::string& relative, const std::string& text = "") {
    fs::path file = model_ / relative;
    fs::create_directories(file.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before a script is started.
    std::ofstream(file, std::ios::binary) << text;
  }
  void put(const std::string& name, const std::string& bytes) { std::ofstream(job_ / name, std::ios::binary) << bytes; }

  // Runs a script of the job folder the way a job does.
  ScriptRun run_file(const std::string& file, const std::vector<std::string>& extra = {}) {
    // The shared modules are written next to the script before each run, because Python looks for
    // imports in the script's own folder first.
    for (auto [name, text] : {std::pair{kJobModuleFile, kJobModuleScript}, {kCutoutModuleFile, kCutoutModuleScript}})
      std::ofstream(job_ / std::string(name), std::ios::binary) << text;
    // The model folder exists even when a test put nothing in it, so such a run fails on the first
    // file it looks for and not on the folder.
    fs::create_directories(model_);
    // -E ignores PYTHON* environment variables, -B writes no bytecode files, -u leaves output
    // unbuffered, and -X utf8 makes text handling independent of the locale. The job folder is
    // also the working directory, so a snippet can open files there by bare name.
    job_process::JobCommand command{kPython,
                                    {"-E", "-B", "-u", "-X", "utf8", (job_ / file).string(), "--job", job_.string(),
                                     "--model", model_.string()},
                                    job_,
                                    {},
                                    {}};
    command.args.insert(command.args.end(), extra.begin(), extra.end());
    std::atomic<std::uint32_t> pid{0};
    std::atomic<bool> cancel{false};
    ScriptRun run;
    // Standard output arrives in pieces, which are joined here; standard error comes from the
    // outcome once the process has ended.
    auto outcome = job_process::run_job_process(command, pid, cancel, [&](std::string_view text) { run.out += text; });
    // This fails only when the process could not be run properly. A script that exits with a
    // nonzero code still has an outcome, and its code is left for the test to judge.
    EXPECT_TRUE(outcome) << outcome.error().message;
    if (outcome) {
      run.code = outcome->exit_code;
      run.err = outcome->stderr_tail;
    }
    return run;
  }
  // Writes the embedded script into the job folder under its own name and runs that copy, so what
  // is tested is the text the program carries.
  ScriptRun run_runner(const std::string& script_file) {
    put(script_file, std::string(runner_script(script_file)));
    return run_file(script_file);
  }
  // Runs Python code with the shared modules importable; its standard output is the result.
  ScriptRun run_snippet(const std::string& code) {
    // The three lines in front give the code sys, job and the parsed args. The code follows at
    // column zero, so the raw strings in the tests must not be indented. Nothing here calls
    // job.run, so an uncaught exception prints a plain traceback without the marker unless the
    // snippet calls it itself.
    put("snippet.py", "import sys\nimport quillmoor_job as job\nargs = job.parser().parse_args()\n" + code);
    return run_file("snippet.py");
  }
  // Python code that loads a runner's functions as `runner`, without running its main.
  std::string load_runner(const std::string& script_file) {
    put(script_file, std::string(runner_script(script_file)));
    // The result goes in front of a snippet. It reads the runner's source, cuts off the final
    // job.run(main) line and executes the rest in a fresh module object. The assert stops the
    // snippet if a runner ends differently, since the fixed-length cut would then remove the wrong
    // text.
    return "source = open(job.job_file(args, '" + script_file + "'), encoding='utf-8').read()\n"
           "assert source.endswith('\\njob.run(main)\\n')\n"
           "runner = type(sys)('runner')\n"
           "exec(compile(source[:-len('job.run(main)\\n')], '" + script_file + "', 'exec'), runner.__dict__)\n";
  }
  // The model folder holds every file a runner checks; its code fails to import `package`.
  void model_code_needing(const std::vector<std::string>& files, const std::string& package) {
    // Python files get an import line and other files a single byte. The package is used for .py
    // files alone, so a list without any may pass an empty name.
    for (const auto& file : files) model_file(file, file.ends_with(".py") ? "import " + package + "\n" : "w");
  }

  // Members are initialised in declaration order, and the two paths below are built from this one,
  // so it has to stay first.
  test::TempDir dir_{"qm-pyscripts"};
  fs::path job_ = dir_ / "job-1";
  fs::path model_ = dir_ / "models" / "model";
};

TEST_F(Scripts, EveryRunnerHasAScriptThatPythonCompiles) {
  std::string files;
  for (const auto& runner : builtin_runners()) {
    ASSERT_FALSE(runner.script.empty()) << runner.key;
    EXPECT_EQ(runner.script, runner_script(runner.script_file));
    put(runner.script_file, std::string(runner.script));
    files += "'" + runner.script_file + "', ";
  }
  EXPECT_TRUE(runner_script("no_such_runner.py").empty());
  // compile() parses a script without running it, so syntax errors show up on a machine that has
  // none of the model packages. The shared modules are in the list too, because run_file() writes
  // them before the script starts.
  put("compile_all.py", "import sys\nfor name in [" + files +
                            "'quillmoor_job.py', 'quillmoor_cutout.py']:\n"
                            "    compile(open(name, encoding='utf-8').read(), name, 'exec')\nprint('compiled')\n");
  auto run = run_file("compile_all.py");
  EXPECT_EQ(run.code, 0u) << run.err;
  EXPECT_EQ(run.out, "compiled\n");
  EXPECT_FALSE(fs::exists(job_ / "__pycache__"));

  // Loading a runner imports nothing heavy: its help shows without PyTorch or the model.
  for (const auto& runner : builtin_runners()) {
    // The loop above already put the scripts in the job folder, so run_file() is enough. --help
    // ends argument parsing with code 0 before any input is looked at.
    auto help = run_file(runner.script_file, {"--help"});
    EXPECT_EQ(help.code, 0u) << runner.script_file << "\n" << help.err;
    EXPECT_NE(help.out.find("--job JOB"), std::string::npos) << help.out;
  }
}

TEST_F(Scripts, MissingModelCodePackageIsNamedAfterTheStagesSoFar) {
  use_model("hy-nomas");
  put("job.json", R"({"prompt":"a  slow\n shot","seconds":5})");
  // The listed files all exist, so the run gets past the download check and fails when the model's
  // __init__.py is imported.
  model_code_needing({"src/hy_nomas/__init__.py", "weights/transformer.safetensors", "weights/vae.safetensors",
                      "weights/text_encoder.safetensors"},
                     "qm_absent_package.inner");
  auto run = run_runner("hy_nomas_runner.py");
  EXPECT_EQ(run.code, 1u);
  EXPECT_EQ(run.out, "[1/4] prepare\n[2/4] load\n");
  // The failing import is qm_absent_package.inner, but the reason names the top-level package, the
  // part before the dot.
  EXPECT_EQ(run.reason(), "missing-package qm_absent_package");
  EXPECT_LT(run.err.find("Traceback"), run.err.find(kMarker)) << "the traceback comes before the marker";
  // Python would normally cache the compiled __init__.py beside it; with -B the model folder gains
  // nothing from a run.
  EXPECT_FALSE(fs::exists(model_ / "src" / "hy_nomas" / "__pycache__"));
}

TEST_F(Scripts, NotDownloadedNamesTheFirstMissingModelFile) {
  struct Case {
    std::string model, script, input, data, missing;
  };
  const std::vector<Case> cases = {
      {"hy-nomas", "hy_nomas_runner.py", "job.json", R"({"prompt":"a shot"})", "src/hy_nomas/__init__.py"},
      {"matrix-game-4", "matrix_game_runner.py", "job.json", R"({"scene":"castle"})", "src/matrix_game/__init__.py"},
      {"fish-speech-s2-pro", "fish_speech_runner.py", "request.json", R"({"text":"hello"})",
       "src/fish_speech/__init__.py"},
  };
  for (const auto& c : cases) {
    use_model(c.model);
    put(c.input, c.data);
    auto run = run_runner(c.script);
    EXPECT_EQ(run.code, 1u) << c.script;
    // Checks for exactly one stage line without fixing the number of stages, which differs between
    // runners: the first newline must also be the last character.
    EXPECT_TRUE(run.out.starts_with("[1/") && run.out.ends_with("] prepare\n") &&
                run.out.find('\n') + 1 == run.out.size())
        << run.out;
    EXPECT_EQ(run.reason(), "not-downloaded " + c.missing) << c.script << "\n" << run.err;
  }
}

TEST_F(Scripts, BrokenPackageAndOtherFailuresBecomeReasons) {
  use_model("hy-nomas");
  put("job.json", R"({"prompt":"a shot"})");
  // No .py file is in this list, so the empty package name is not used; the faulty __init__.py is
  // written by hand below.
  model_code_needing({"weights/transformer.safetensors", "weights/vae.safetensors", "weights/text_encoder.safetensors"},
                     "");
  model_file("src/hy_nomas/__init__.py", "from json import no_such_name\n");
  auto run = run_runner("hy_nomas_runner.py");
  EXPECT_EQ(run.code, 1u);
  // The json module exists and lacks the name, so this counts as broken and not missing. Only the
  // start is compared because Python's own message may go on with the module's location.
  EXPECT_TRUE(run.reason().starts_with("broken-package json cannot import name 'no_such_name'")) << run.reason();
}

TEST_F(Scripts, HyNomasJobChecks) {
  use_model("hy-nomas");
  // The model folder is empty, so a request that passes the checks ends in "not-downloaded". The
  // last case uses this to show that 99 seconds and a seed of -1 are not refused. Python's JSON
  // reader accepts NaN, and its booleans are also integers, so both need a refusal of their own.
  // The \xff case is an ordinary literal because a raw string would keep the escape as text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "bad-input prompt is empty"},
      {R"({"prompt":" \n\t "})", "bad-input prompt is empty"},
      {R"({"prompt":null})", "bad-input prompt is empty"},
      {R"({"prompt":42})", "bad-input prompt is not text"},
      {R"({"prompt":"a","seconds":"5"})", "bad-input seconds is not a number"},
      {R"({"prompt":"a","seconds":true})", "bad-input seconds is not a number"},
      {R"({"prompt":"a","seconds":NaN})", "bad-input seconds is not a finite number"},
      {R"({"prompt":"a","camera":"zoom"})",
       "bad-input camera must be one of none, push_in, pull_out, pan_left, pan_right, tilt_up, tilt_down, "
       "truck_left, truck_right, crane_up, crane_down, arc"},
      {R"([1])", "bad-input job.json is not a JSON object"},
      {"{\"prompt\":\"\xff\"}", "bad-input job.json is not UTF-8"},
      {R"({"prompt":)", "bad-input job.json is not JSON: Expecting value: line 1 column 11 (char 10)"},
      {R"({"prompt":"a","seconds":99,"camera":"arc","seed":-1})", "not-downloaded src/hy_nomas/__init__.py"},
  };
  for (const auto& [json, reason] : cases) {
    put("job.json", json);
    auto run = run_runner("hy_nomas_runner.py");
    EXPECT_EQ(run.code, 1u) << json;
    EXPECT_EQ(run.out, "[1/4] prepare\n") << json;
    EXPECT_EQ(run.reason(), reason) << json;
  }
}

TEST_F(Scripts, RequestOfOneByteOverItsLimitIsRefused) {
  use_model("fish-speech-s2-pro");
  const std::string head = R"({"text":""})";
  // Trailing spaces keep the JSON valid, so only the size changes. At 262144 bytes the file is
  // read and the complaint is about its empty text; one byte more and the size is reported
  // instead.
  put("request.json", head + std::string(262144 - head.size(), ' '));
  EXPECT_EQ(run_runner("fish_speech_runner.py").reason(), "bad-input text is empty");
  put("request.json", head + std::string(262145 - head.size(), ' '));
  EXPECT_EQ(run_runner("fish_speech_runner.py").reason(), "bad-input request.json is larger than 262144 bytes");
}

TEST_F(Scripts, FishSpeechReferenceChecks) {
  use_model("fish-speech-s2-pro");
  const std::string with_text = R"({"text":"hello","referenceText":"what the sample says"})";
  struct Case {
    std::string request, sample, reason;
  };
  // Each faulty sample breaks one rule and keeps the others: 15999 frames at 16000 Hz is one frame
  // short of a second, while the 4000 Hz file lasts two seconds, so only its rate is wrong. Format
  // tag 3 is floating point, not PCM. The last two cases pass all the checks and stop at the
  // missing model.
  const std::vector<Case> cases = {
      {with_text, "not a wave", "bad-input reference.wav is not a WAV file"},
      {with_text, wav(3, 1, 16000, 32, 16000), "bad-input reference.wav is not PCM"},
      {with_text, wav(1, 1, 16000, 16, 15999), "bad-input reference.wav is shorter than one second"},
      {with_text, wav(1, 1, 4000, 16, 8000), "bad-input reference.wav is sampled at 4000 Hz, below 8000 Hz"},
      {with_text, wav(1, 2, 8000, 12, 8000), "bad-input reference.wav has 12-bit samples in 2 channels; 8 to 32 bits "
                                             "are read"},
      {R"({"text":"hello"})", wav(1, 1, 16000, 16, 16000), "bad-input referenceText is empty"},
      {R"({"text":"hello","referenceText":")" + std::string(2001, 'a') + "\"}", wav(1, 1, 16000, 16, 16000),
       "bad-input referenceText is longer than 2000 characters"},
      {R"({"text":"hello","temperature":"hot"})", "", "bad-input temperature is not a number"},
      {with_text, wav(1, 2, 44100, 24, 44100), "not-downloaded src/fish_speech/__init__.py"},
      {R"({"text":"hello"})", "", "not-downloaded src/fish_speech/__init__.py"},
  };
  for (const auto& c : cases) {
    put("request.json", c.request);
    // Written for every case, even when empty, so that the previous sample does not stay behind. A
    // zero-byte reference.wav counts as no reference: the last case needs no referenceText.
    put("reference.wav", c.sample);
    auto run = run_runner("fish_speech_runner.py");
    EXPECT_EQ(run.code, 1u);
    EXPECT_EQ(run.reason(), c.reason) << c.request.substr(0, 80);
  }
}

TEST_F(Scripts, WeVisOneAndMatrixGameRequestChecks) {
  struct Case {
    std::string model, script, input, json, reason;
  };
  // A query of 301 characters is one over the limit. The final case shows that a scene from the
  // list with a seed of 1.5e300 passes the request checks and gets as far as the model files.
  const std::vector<Case> cases = {
      {"wevisone-vl-2b", "wevisone_runner.py", "request.json", R"({"query":")" + std::string(301, 'a') + "\"}",
       "bad-input query is longer than 300 characters"},
      {"wevisone-vl-2b", "wevisone_runner.py", "request.json", R"({"query":"the cat","output":"outline"})",
       "bad-input output must be one of cutout, matte, mask"},
      {"wevisone-vl-2b", "wevisone_runner.py", "request.json", R"({"query":"the cat","crop":"yes"})",
       "bad-input crop is not true or false"},
      {"matrix-game-4", "matrix_game_runner.py", "job.json", R"({"prompt":"road"})", "bad-input scene is missing"},
      {"matrix-game-4", "matrix_game_runner.py", "job.json", R"({"scene":"moon"})",
       "bad-input scene must be one of castle, egypt, racing"},
      {"matrix-game-4", "matrix_game_runner.py", "job.json", R"({"scene":"racing","seed":1.5e300})",
       "not-downloaded src/matrix_game/__init__.py"},
  };
  for (const auto& c : cases) {
    use_model(c.model);
    put(c.input, c.json);
    auto run = run_runner(c.script);
    EXPECT_EQ(run.code, 1u);
    EXPECT_EQ(run.reason(), c.reason) << c.json.substr(0, 80);
  }
}

TEST_F(Scripts, UniMateModelMustHoldEverythingItself) {
  use_model("unimate");
  // A cfgScale of 100 does not stop the run: the last case below gets through to the model check
  // with it.
  put("request.json", R"({"prompt":"wave hello","cfgScale":100})");
  // A buffer without a uri and an image in a data: uri keep their content inside the file, so the
  // last case passes. Any uri that names a file is refused, whether relative or absolute. "[]" is
  // valid JSON but not the object a glTF description has to be.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nope", "bad-input model.glb is not a binary glTF file"},
      {glb("{}", 1), "bad-input model.glb is not a glTF 2.0 file"},
      {glb("[]"), "bad-input model.glb has an unreadable description"},
      {glb(R"({"buffers":[{"byteLength":4,"uri":"secret.bin"}]})"),
       "bad-input model.glb refers to files outside itself"},
      {glb(R"({"images":[{"uri":"/home/someone/face.png"}]})"), "bad-input model.glb refers to files outside itself"},
      {glb(R"({"buffers":[{"byteLength":4}],"images":[{"uri":"data:image/png;base64,AAAA"}]})"),
       "not-downloaded src/unimate/__init__.py"},
  };
  for (const auto& [model, reason] : cases) {
    put("model.glb", model);
    auto run = run_runner("unimate_runner.py");
    EXPECT_EQ(run.out, "[1/5] prepare\n");
    EXPECT_EQ(run.reason(), reason);
  }
}

TEST_F(Scripts, MeshChecks) {
  use_model("unirig");
  std::string bad_magic = mesh();
  // Turns QMMESH01 into QMMESH02, so a different final digit is enough for the file to be refused.
  bad_magic[7] = '2';
  // The meshes with 2 vertices or 0 triangles are both 52 bytes, exactly what their counts say, so
  // it is the range check that refuses them and not the size check. This test does not skip
  // without numpy, so these checks have to work before numpy is needed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {mesh() + "x", "bad-input mesh.bin is 65 bytes, its counts say 64"},
      {mesh().substr(0, 63), "bad-input mesh.bin is 63 bytes, its counts say 64"},
      {"QMMESH0", "bad-input mesh.bin is not a Quillmoor mesh"},
      {bad_magic, "bad-input mesh.bin is not a Quillmoor mesh"},
      {mesh(2, 1), "bad-input mesh.bin has 2 vertices (3 to 20000000)"},
      {mesh(3, 0), "bad-input mesh.bin has 0 triangles (1 to 20000000)"},
  };
  for (const auto& [bytes, reason] : cases) {
    put("mesh.bin", bytes);
    auto run = run_runner("unirig_runner.py");
    EXPECT_EQ(run.code, 1u);
    EXPECT_EQ(run.out, "[1/6] prepare\n");
    EXPECT_EQ(run.reason(), reason) << bytes.size();
  }
}

TEST_F(Scripts, MeshContentChecksWithNumpy) {
  if (!python_has("numpy")) GTEST_SKIP() << "python3-numpy is not installed";
  use_model("unirig");
  // These files have the right size and counts, so the fault shows only when the values are read.
  // Three vertices have indices 0 to 2, which makes index 3 the first one out of range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {mesh(3, 1, std::numeric_limits<float>::quiet_NaN()),
       "bad-input mesh.bin has a position that is not a finite number"},
      {mesh(3, 1, std::numeric_limits<float>::infinity()),
       "bad-input mesh.bin has a position that is not a finite number"},
      {mesh(3, 1, 0.0f, 3), "bad-input mesh.bin has a triangle with a vertex index past its vertices"},
      {mesh(4, 2), "not-downloaded src/unirig/__init__.py"},
  };
  for (const auto& [bytes, reason] : cases) {
    put("mesh.bin", bytes);
    EXPECT_EQ(run_runner("unirig_runner.py").reason(), reason);
  }
  // Reading and writing back must give the same 88 bytes: 16 for the header, 48 for four vertices
  // and 24 for two triangles.
  put("mesh.bin", mesh(4, 2));
  auto run = run_snippet(
      "p, f = job.read_mesh(job.job_file(args, 'mesh.bin'))\n"
      "job.write_mesh(job.job_file(args, 'copy.bin'), p, f)\n"
      "print(p.shape, f.shape, p.dtype, f.dtype, p[3].tolist(), f[1].tolist())\n");
  EXPECT_EQ(run.out, "(4, 3) (2, 3) float32 uint32 [3.0, 1.0, 0.0] [0, 1, 2]\n") << run.err;
  std::ifstream copy(job_ / "copy.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), mesh(4, 2));
}

TEST_F(Scripts, TrainingSettingsChecks) {
  use_model("aitoolkit-klein-4b");
  // A picture set with an allowed number of entries, so the complaint in each case has to come
  // from the settings.
  put("pictures.bin", pictures(4));
  // Replaces one value in the settings and leaves the rest alone. The value is JSON text, so a
  // string has to bring its own quotes: with("steps", "99") gives "steps":99, before "rank".
  auto with = [](const std::string& key, const std::string& value) {
    std::string s = kSettings;
    auto at = s.find("\"" + key + "\":");
    // The old value is taken to end at the next comma or closing brace, which holds as long as no
    // value in kSettings contains either.
    auto end = s.find_first_of(",}", at);
    return s.substr(0, at) + "\"" + key + "\":" + value + s.substr(end);
  };
  // klein-9b is a known base but does not belong to the klein-4b model folder, while klein-2b is
  // not known at all, and the two get different reasons. The step counts 99 and 3001 lie just
  // outside the allowed range. A null trigger counts as missing, a blank one as empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kSettings.substr(0, kSettings.size() - 1) + R"(,"extra":1})", "bad-input settings.json: extra is not a setting"},
      {with("version", "2"), "bad-input settings.json: version 2 is not 1"},
      {with("base", "\"klein-9b\""), "bad-input settings.json: base klein-9b is not the base of this model"},
      {with("base", "\"klein-2b\""), "bad-input settings.json: base must be one of klein-4b, klein-9b"},
      {with("steps", "99"), "bad-input settings.json: steps must be 100 to 3000"},
      {with("steps", "3001"), "bad-input settings.json: steps must be 100 to 3000"},
      {with("steps", "500.5"), "bad-input settings.json: steps is not a whole number"},
      {with("rank", "12"), "bad-input settings.json: rank must be 8, 16 or 32"},
      {with("learningRate", "\"3e-4\""), "bad-input settings.json: learningRate must be one of 5e-5, 1e-4, 2e-4"},
      {with("resolution", "640"), "bad-input settings.json: resolution must be 512, 768 or 1024"},
      {with("trigger", "null"), "bad-input settings.json: trigger is missing"},
      {with("trigger", "\"  \""), "bad-input trigger is empty"},
  };
  for (const auto& [json, reason] : cases) {
    put("settings.json", json);
    auto run = run_runner("aitoolkit_runner.py");
    EXPECT_EQ(run.code, 1u);
    EXPECT_EQ(run.out, "[1/4] prepare\n");
    EXPECT_EQ(run.reason(), reason) << json;
  }
}

TEST_F(Scripts, TrainingPictureSetChecks) {
  use_model("aitoolkit-klein-9b");
  std::string settings = kSettings;
  // The base has to match the model folder, or the run would stop at the settings before the
  // pictures are judged. The 8 is the length of "klein-4b".
  settings.replace(settings.find("klein-4b"), 8, "klein-9b");
  put("settings.json", settings);
  // Counts of 3 and 51 lie just outside 4 to 50. Cutting at 40 bytes leaves 6 of the first
  // picture's 12 bytes, since that picture starts at byte 34. The caption cases claim four entries
  // and hold one, but fail on that first caption. A lone \xc3 starts a two-byte UTF-8 character
  // that never ends.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {pictures(4, kPng + "body", "x"), "bad-input pictures.bin has bytes after its last picture"},
      {pictures(3), "bad-input pictures.bin holds 3 pictures; 4 to 50 are needed"},
      {pictures(51), "bad-input pictures.bin holds 51 pictures; 4 to 50 are needed"},
      {pictures(4, "GIF89a"), "bad-input pictures.bin picture 1 is not PNG, JPEG or WebP"},
      {pictures(4, ""), "bad-input pictures.bin picture 1 is 0 bytes; 1 byte to 40 MiB are allowed"},
      {pictures(4).substr(0, 40), "bad-input pictures.bin ends inside a picture"},
      {"QMPICS02" + u32(4), "bad-input pictures.bin is not a Quillmoor picture set"},
      {"QMPICS01" + u32(4) + picture_entry(std::string(2001, 'a'), kPng),
       "bad-input pictures.bin caption 1 is longer than 2000 bytes"},
      {"QMPICS01" + u32(4) + picture_entry("\xc3", kPng), "bad-input pictures.bin caption 1 is not UTF-8"},
  };
  for (const auto& [bytes, reason] : cases) {
    put("pictures.bin", bytes);
    EXPECT_EQ(run_runner("aitoolkit_runner.py").reason(), reason);
  }
}

TEST_F(Scripts, InfiniSplatInputChoice) {
  use_model("infinisplat-v2");
  // One byte is not a picture, yet the reason is about the number of pictures, so that check comes
  // before any decoding.
  put("image.png", "p");
  EXPECT_EQ(run_runner("infinisplat_runner.py").reason(),
            "bad-input InfiniSplat needs at least two overlapping pictures of the place");
  // image.png is still in the job folder from the run above, so the script now finds both kinds of
  // input.
  put("panorama.png", "p");
  EXPECT_EQ(run_runner("infinisplat_runner.py").reason(), "bad-input send either a panorama or pictures, not both");
}

TEST_F(Scripts, RequestHelpers) {
  // Numbers outside their range are moved to the nearest bound and not refused: 50 becomes 20 and
  // -3.7 becomes 2. Null and absent keys take the default.
  auto run = run_snippet(R"(r = {"a": 50, "b": -3.7, "t": "  one \n two  ", "n": None, "big": 10 ** 30, "f": 2.5}
print(job.request_number(r, "a", 5, 2, 20), job.request_number(r, "b", 5, 2, 20), job.request_number(r, "n", 5, 2, 20))
print(job.request_number(r, "b", 0, whole=True), job.request_number(r, "big", 0, 0, 2147483647, whole=True))
print(job.request_number(r, "f", 0, 1.5, 9.0), job.request_number(r, "missing", 3.0, 1.5, 9.0))
print(repr(job.request_text(r, "t", 100)), repr(job.request_text(r, "n", 100)),
      repr(job.request_text(r, "t", 3, cut=True)))
print(job.request_flag({"c": True}, "c"), job.request_flag({}, "c"), job.request_choice({}, "o", "cutout", ("cutout",)))
)");
  EXPECT_EQ(run.code, 0u) << run.err;
  // With whole=True, -3.7 becomes -4, so it is not simply cut off at the point, and 10 ** 30 is
  // brought down to the upper bound. Text has its runs of whitespace joined into one space before
  // the cut, so three characters leave 'one'.
  EXPECT_EQ(run.out, "20 2 5\n-4 2147483647\n2.5 3.0\n'one two' '' 'one'\nTrue False cutout\n");
}

TEST_F(Scripts, ReasonsAndExitCodes) {
  struct Case {
    std::string body;
    std::uint32_t code;
    std::string reason;
  };
  // Line breaks and repeated spaces in a message are reduced to one space, which keeps the reason
  // on the single marker line. Running out of memory is recognised in any letter case. An
  // interrupt or a deliberate exit leaves no reason, only its code, and 130 is the usual code for
  // a process stopped by an interrupt.
  const std::vector<Case> cases = {
      {"raise job.JobError('bad-output', 'no\\n  video')", 1, "bad-output no video"},
      {"import qm_absent.deep", 1, "missing-package qm_absent"},
      {"raise ImportError('libcudart.so.12: cannot open shared object file', name='flash_attn_2_cuda')", 1,
       "broken-package flash_attn_2_cuda libcudart.so.12: cannot open shared object file"},
      {"raise RuntimeError('CUDA error: OUT OF MEMORY')", 1, "out-of-memory"},
      {"raise ValueError('odd  value')", 1, "ValueError: odd value"},
      {"raise KeyboardInterrupt()", 130, ""},
      {"sys.exit(7)", 7, ""},
      {"print('fine')", 0, ""},
  };
  for (const auto& c : cases) {
    // The body is indented once, so it must be a single line of Python. An escaped \\n in a case
    // stays an escape inside the Python string.
    auto run = run_snippet("def main():\n    " + c.body + "\njob.run(main)\n");
    EXPECT_EQ(run.code, c.code) << c.body << "\n" << run.err;
    EXPECT_EQ(run.reason(), c.reason) << c.body;
  }
}

TEST_F(Scripts, OutputIsWholeOrAbsent) {
  // The output may be given as bytes or as a function that fills a path. The function here writes
  // part of the data and then raises, and neither other.bin nor a leftover .part file may remain.
  // The listing therefore includes both endings.
  auto run = run_snippet(R"(import os
job.write_output(args, "out.bin", b"whole")
def half(path):
    open(path, "wb").write(b"half")
    raise RuntimeError("stopped halfway")
try:
    job.write_output(args, "other.bin", half)
except RuntimeError:
    pass
try:
    job.write_output(args, "empty.bin", b"")
except job.JobError as e:
    print(e)
print(sorted(n for n in os.listdir(args.job) if n.endswith((".bin", ".part"))))
)");
  EXPECT_EQ(run.out, "bad-output empty.bin came out empty\n['out.bin']\n") << run.err;
}

TEST_F(Scripts, OfflineAndModelPaths) {
  // use_model() is not called here, so these files go into the fixture's default model folder.
  model_file("src/cutout/model.py", "VALUE = 7\n");
  // src/pkg has no __init__.py, and model_code() must still find pkg.inner.
  model_file("src/pkg/inner.py", "WHERE = 'inner'\n");
  auto run = run_snippet(R"(import os
os.environ["TOKENIZERS_PARALLELISM"] = "true"
job.offline()
print(os.environ["HF_HUB_OFFLINE"], os.environ["TRANSFORMERS_OFFLINE"], os.environ["HF_DATASETS_OFFLINE"],
      os.environ["TOKENIZERS_PARALLELISM"])
print(job.model_path(args, "weights/a/b.safetensors")
      == os.path.join(os.path.abspath(args.model), "weights", "a", "b.safetensors"))
print(job.job_file(args, "image.png") == os.path.join(os.path.abspath(args.job), "image.png"))
print(job.load_model_module(args, "src/cutout/model.py", "qm_cutout_code").VALUE, job.model_code(args, "pkg.inner").WHERE)
try:
    job.load_model_module(args, "src/cutout/other.py", "qm_other")
except job.JobError as e:
    print(e)
)");
  EXPECT_EQ(run.out, "1 1 1 true\nTrue\nTrue\n7 inner\nnot-downloaded src/cutout/other.py\n") << run.err;
}

// Adds what the tests that decode real pictures need: a skip when PIL is absent and a way to draw
// inputs with PIL.
class PictureScripts : public Scripts {
 protected:
  // A skip in SetUp keeps gtest from running the test body, so the tests below need no PIL check
  // of their own.
  void SetUp() override {
    if (!python_has("PIL")) GTEST_SKIP() << "python3-pil is not installed";
  }
  // Writes a picture made by PIL into the job folder.
  void picture(const std::string& name, const std::string& make) {
    // The Python text must be a single expression that yields a picture, because .save(...) is
    // attached directly to its end.
    auto run = run_snippet("from PIL import Image\n" + make + ".save(job.job_file(args, '" + name + "'))\n");
    // A failed ASSERT leaves this helper and not the test that called it; the failure is still
    // recorded.
    ASSERT_EQ(run.code, 0u) << run.err;
  }
};

TEST_F(PictureScripts, SizesAndTransparency) {
  picture("thin.png", "Image.new('RGB', (7, 4000))");
  picture("big.png", "Image.new('RGB', (8000, 6000), (10, 20, 30))");
  picture("opaque.png", "Image.new('RGBA', (16, 16), (1, 2, 3, 255))");
  picture("clear.png", "Image.new('RGBA', (16, 16), (1, 2, 3, 0))");
  picture("palette.png", "Image.new('P', (16, 16), 0)");
  put("junk.png", "not a picture");
  // has_cutout asks about real transparency and not the mode: an RGBA picture with alpha 255
  // throughout comes back as RGB, while one with alpha 0 stays RGBA. The text from " (" onwards is
  // dropped for the junk file because it holds a detail this test does not fix.
  auto run = run_snippet(R"(def show(name):
    try:
        p = job.read_picture(job.job_file(args, name))
        print(name, p.size, p.mode, job.has_cutout(p))
    except job.JobError as e:
        print(name, e)
show("thin.png")
show("big.png")
show("opaque.png")
show("clear.png")
show("palette.png")
print(str(job.reason_for(job.JobError("x"))))
try:
    job.read_picture(job.job_file(args, "junk.png"))
except job.JobError as e:
    print(str(e).split(" (")[0])
)");
  // thin.png is refused for its width of 7 despite its height. big.png is scaled by 4096 / 8000 =
  // 0.512, so its 6000 rows become 3072 and the proportions are kept.
  EXPECT_EQ(run.out,
            "thin.png bad-input thin.png is 7 by 4000 pixels, smaller than 8 by 8\n"
            "big.png (4096, 3072) RGB False\n"
            "opaque.png (16, 16) RGB False\n"
            "clear.png (16, 16) RGBA True\n"
            "palette.png (16, 16) RGB False\n"
            "x\n"
            "bad-input junk.png is not a picture that can be read\n")
      << run.err;
}

TEST_F(PictureScripts, SeeThroughPictureSkipsTheCutOutModel) {
  use_model("triposg");
  // The model's code is there but cannot import; the cut-out model is not there at all.
  model_code_needing({"src/triposg/pipelines/pipeline_triposg.py", "weights/triposg/model_index.json",
                      "weights/triposg/transformer/diffusion_pytorch_model.safetensors",
                      "weights/triposg/vae/diffusion_pytorch_model.safetensors",
                      "weights/triposg/image_encoder_dinov2/model.safetensors"},
                     "qm_absent_package");
  struct Case {
    std::string make, out, reason;  // `make` leaves the picture in `i`
  };
  // The stage reached tells which path was taken. A picture with both clear and opaque areas
  // passes the cutout stage without the cut-out model and fails later, in load. A fully clear one
  // has nothing left to work on. An opaque one needs the cut-out model and stops because it is
  // absent.
  const std::vector<Case> cases = {
      {"i = Image.new('RGBA', (32, 32), (9, 9, 9, 0))\ni.paste((200, 10, 10, 255), (8, 8, 20, 20))",
       "[1/5] prepare\n[2/5] cutout\n[3/5] load\n", "missing-package qm_absent_package"},
      {"i = Image.new('RGBA', (32, 32), (9, 9, 9, 0))", "[1/5] prepare\n[2/5] cutout\n",
       "bad-input nothing was left of the picture once its background was cut away"},
      {"i = Image.new('RGB', (32, 32), (9, 9, 9))", "[1/5] prepare\n[2/5] cutout\n",
       "not-downloaded src/cutout/model.py"},
  };
  for (const auto& c : cases) {
    auto made = run_snippet("from PIL import Image\n" + c.make + "\ni.save(job.job_file(args, 'image.png'))\n");
    ASSERT_EQ(made.code, 0u) << made.err;
    auto run = run_runner("triposg_runner.py");
    EXPECT_EQ(run.code, 1u);
    EXPECT_EQ(run.out, c.out) << c.make;
    EXPECT_EQ(run.reason(), c.reason) << c.make;
  }
}

TEST_F(PictureScripts, WholeTrainingPicturesReachTheModelCheck) {
  use_model("aitoolkit-klein-4b");
  put("settings.json", kSettings);
  picture("p.png", "Image.new('RGB', (16, 16), (1, 2, 3))");
  std::ifstream in(job_ / "p.png", std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), {});
  // These are complete PNG files, unlike the bare signature used elsewhere, because the run
  // decodes them before it looks for the model.
  put("pictures.bin", pictures(4, png));
  auto run = run_runner("aitoolkit_runner.py");
  EXPECT_EQ(run.reason(), "not-downloaded src/toolkit/job.py") << run.err;
  // The data set is written before the model check, so it is there although the run failed. Files
  // are numbered from 01, which makes the fourth picture 04.png with its caption in 04.txt.
  std::ifstream caption(job_ / "dataset" / "04.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(caption), {}), "a photo of sks");
  EXPECT_TRUE(fs::is_regular_file(job_ / "dataset" / "04.png"));

  picture("small.png", "Image.new('RGB', (4, 16))");
  std::ifstream small_in(job_ / "small.png", std::ios::binary);
  // All four entries are too small, and the reason names the first of them.
  put("pictures.bin", pictures(4, std::string((std::istreambuf_iterator<char>(small_in)), {})));
  EXPECT_EQ(run_runner("aitoolkit_runner.py").reason(),
            "bad-input picture_01.png is 4 by 16 pixels, smaller than 8 by 8");
}

TEST_F(PictureScripts, WeVisOneResults) {
  // The matte has values on both sides of the mask's threshold: 127 over a 50 by 50 area and 128
  // over a smaller area inside it, with 0 elsewhere.
  auto run = run_snippet(load_runner("wevisone_runner.py") + R"(from PIL import Image
picture = Image.new("RGB", (100, 100), (1, 2, 3))
matte = Image.new("L", (100, 100), 0)
matte.paste(127, (10, 10, 60, 60))
matte.paste(128, (20, 20, 40, 40))
cut = runner.result_picture(picture, matte, "cutout", False)
cropped = runner.result_picture(picture, matte, "cutout", True)
mask = runner.result_picture(picture, matte, "mask", False)
print(cut.mode, cut.size, cut.getpixel((30, 30)), cut.getpixel((5, 5)))
print(cropped.size, mask.mode, mask.getpixel((15, 15)), mask.getpixel((30, 30)))
print(runner.result_picture(picture, matte, "matte", False) is matte)
)");
  // The cutout uses the matte as alpha, so the centre has 128 and the outside 0. The crop is 52 by
  // 52, slightly larger than the 50 by 50 area the matte covers. In the mask 127 becomes 0 and 128
  // becomes 255. The matte output is the same object, not a copy.
  EXPECT_EQ(run.out, "RGBA (100, 100) (1, 2, 3, 128) (1, 2, 3, 0)\n(52, 52) L 0 255\nTrue\n") << run.err;
}

TEST_F(PictureScripts, PanoramaIsCutIntoTwentyFourViews) {
  if (!python_has("numpy")) GTEST_SKIP() << "python3-numpy is not installed";
  use_model("infinisplat-v2");
  // Three to one is not the shape of a full panorama; the 200 by 100 picture below has the
  // required 2:1.
  picture("panorama.png", "Image.new('RGB', (300, 100))");
  EXPECT_EQ(run_runner("infinisplat_runner.py").reason(),
            "bad-input panorama.png is 300 by 100 pixels, not a 2:1 equirectangular panorama");
  // Left half red, right half blue: the view facing forward (yaw 0) looks at the seam, the one
  // facing back (yaw 180) at the panorama's left and right edges.
  picture("panorama.png",
          "(lambda i: (i.paste((0, 0, 255), (100, 0, 200, 100)), i)[1])(Image.new('RGB', (200, 100), (255, 0, 0)))");
  // Row 385 is the middle of a 770-pixel view, and columns 100 and 670 lie on either side of its
  // centre. Ahead, red is on the left and blue on the right. In the view at index 6, half a turn
  // away, the sides are swapped because the panorama's edges meet there.
  auto run = run_snippet(load_runner("infinisplat_runner.py") + R"(
shots, size, directions = runner.views(args, [], True)
print(len(shots), size, {s.size for s in shots}, len(set(directions)))
front, back = shots[0], shots[6]
print(front.getpixel((100, 385)), front.getpixel((670, 385)), back.getpixel((100, 385)), back.getpixel((670, 385)))
)");
  EXPECT_EQ(run.out, "24 770 {(770, 770)} 24\n(255, 0, 0) (0, 0, 255) (0, 0, 255) (255, 0, 0)\n") << run.err;
}

TEST_F(Scripts, RunnerHelpers) {
  if (!python_has("numpy")) GTEST_SKIP() << "python3-numpy is not installed";
  struct Case {
    std::string script, code, out;
  };
  // fit_into_box doubles a 2 by 1 by 1 shape to fill a box of 4 and centres it, so y runs from 1
  // to 3. At 24 frames a second 7.3 seconds give 175 frames, and 12 seconds split into two runs of
  // 144. With parents 2, -1, 1 the joint order becomes 1, 2, 0. A rig name's length counts UTF-8
  // bytes, 5 for the accented name. The stereo frame holds -1.0 and -0.5, which average to -0.75.
  const std::vector<Case> cases = {
      {"hi3d_runner.py",
       "import numpy as np\n"
       "v = runner.fit_into_box(np.array([[0, 0, 0], [2, 1, 1]], np.float32),\n"
       "                        np.array([[0, 0, 0], [4, 4, 4]], np.float32))\n"
       "print(v.tolist())\n",
       "[[0.0, 1.0, 1.0], [4.0, 3.0, 3.0]]\n"},
      {"hy_nomas_runner.py", "print([runner.segments(s) for s in (2, 5, 7.3, 12, 20)])\n",
       "[[48], [120], [175], [144, 144], [120, 120, 120, 120]]\n"},
      {"triposplat_runner.py", "print(runner.splat_count(131072, 32), runner.splat_count(10, 1000), "
                               "runner.splat_count(10 ** 9, 100000))\n",
       "4096 33 2\n"},
      {"unirig_runner.py",
       "print(runner.parents_first(['h0', 'h1', 'h2'], ['t0', 't1', 't2'], [2, -1, 1], ['a', 'b', 'c']))\n"
       "try:\n    runner.parents_first([0, 0], [0, 0], [1, 0], ['a', 'b'])\nexcept job.JobError as e:\n    print(e)\n"
       "data = runner.rig_bytes([[0, 0, 0]] * 2, [[0, 1, 0]] * 2, [-1, 0], [[0, 1, 0, 0]] * 3,\n"
       "                        [[0.75, 0.25, 0, 0]] * 3, ['root', 'h\u00e9ad'], 3)\n"
       "print(len(data), data[:16], data[-7:])\n",
       "(['h1', 'h2', 'h0'], ['t1', 't2', 't0'], [-1, 0, 1], ['b', 'c', 'a'], [1, 2, 0])\n"
       "no-skeleton the skeleton's joints do not form a tree\n"
       "157 b'QMRIG001\\x02\\x00\\x00\\x00\\x03\\x00\\x00\\x00' b'\\x05\\x00h\\xc3\\xa9ad'\n"},
      {"fish_speech_runner.py",
       "import wave, io, numpy as np\n"
       "frames = bytes([0, 0, 0x80, 0, 0, 0xc0]) * 8000\n"
       "open(job.job_file(args, 'reference.wav'), 'wb').write(b'RIFF' + (36 + len(frames)).to_bytes(4, 'little') +\n"
       "    b'WAVEfmt ' + (16).to_bytes(4, 'little') + (1).to_bytes(2, 'little') + (2).to_bytes(2, 'little') +\n"
       "    (8000).to_bytes(4, 'little') + (48000).to_bytes(4, 'little') + (6).to_bytes(2, 'little') +\n"
       "    (24).to_bytes(2, 'little') + b'data' + len(frames).to_bytes(4, 'little') + frames)\n"
       "samples, rate = runner.reference_voice(args)\n"
       "print(len(samples), rate, samples[:2].tolist())\n"
       "out = wave.open(io.BytesIO(runner.wav_bytes(np.ones(22050, np.float32) * 0.5, 22050)))\n"
       "print(out.getnchannels(), out.getsampwidth(), out.getframerate(), out.getnframes())\n",
       "8000 8000 [-0.75, -0.75]\n1 2 44100 44100\n"},
  };
  for (const auto& c : cases) {
    // load_runner() writes the script into the job folder while this argument is built, so the
    // file is there when the snippet opens it.
    auto run = run_snippet(load_runner(c.script) + c.code);
    EXPECT_EQ(run.out, c.out) << c.script << "\n" << run.err;
  }
}

TEST_F(Scripts, GuideVideoIsReadAsAVideoOnly) {
  if (!python_has("numpy") || !fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg or python3-numpy is missing";
  use_model("matrix-game-4");
  // The model files are present but their code cannot be imported, so getting as far as the load
  // stage proves that the guide video was accepted.
  model_code_needing({"src/matrix_game/__init__.py", "weights/encoder.safetensors", "weights/model.safetensors",
                      "weights/vae.safetensors"},
                     "qm_absent_package");
  put("job.json", R"({"scene":"egypt"})");
  // guide.video has no telling extension, so it has to be recognised by its content. The copy
  // guide2.mp4 gives the lists below a real video to name, so their refusal cannot come from a
  // missing file. The output check looks for "ftyp" at bytes 4 to 7, where an MP4 file names its
  // first box.
  auto made = run_snippet(R"(import subprocess
subprocess.run([job.ffmpeg(), "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=12", "-frames:v", "6",
                "-c:v", "mpeg4", "-f", "mp4", job.job_file(args, "guide.video")], check=True)
import shutil
shutil.copyfile(job.job_file(args, "guide.video"), job.job_file(args, "guide2.mp4"))
import numpy as np
frames = [np.full((48, 64, 3), v, np.uint8) for v in (0, 128, 255)]
job.write_output(args, "out.mp4", lambda path: job.encode_video(frames, path, 64, 48, "24"))
print(open(job.job_file(args, "out.mp4"), "rb").read()[4:8])
)");
  ASSERT_EQ(made.code, 0u) << made.err;
  EXPECT_EQ(made.out, "b'ftyp'\n");
  auto run = run_runner("matrix_game_runner.py");
  EXPECT_EQ(run.out, "[1/4] prepare\n[2/4] load\n");
  EXPECT_EQ(run.reason(), "missing-package qm_absent_package") << run.err;

  // A playlist or a concat list would have ffmpeg read the files it names.
  const std::vector<std::string> lists = {"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nguide2.mp4\n#EXT-X-ENDLIST\n",
                                          "ffconcat version 1.0\nfile 'guide2.mp4'\n"};
  for (const auto& list : lists) {
    put("guide.video", list);
    auto refused = run_runner("matrix_game_runner.py");
    EXPECT_EQ(refused.out, "[1/4] prepare\n");
    EXPECT_EQ(refused.reason(), "bad-input guide.video is not a video ffmpeg can read") << list;
  }
}

TEST_F(Scripts, SplatRecords) {
  if (!python_has("numpy")) GTEST_SKIP() << "python3-numpy is not installed";
  // The third splat has a negative scale and is dropped, so three go in and two records of 32
  // bytes come out: six floats, then four colour bytes and four rotation bytes. With limit=1 one
  // record is left. A lone splat with a zero scale leaves nothing, which is an error and not an
  // empty result.
  auto run = run_snippet(R"(import struct
data = job.splat_records([[0, 0, 0], [1, 2, 3], [5, 5, 5]], [[0.1, 0.1, 0.1], [1, 2, 3], [1, -1, 1]],
                         [[1, 0, 0], [0, 0.5, 1]] + [[0, 0, 0]], [0.5, 1.0, 1.0],
                         [[1, 0, 0, 0], [0, 0, 0, 2], [1, 0, 0, 0]])
print(len(data))
print(struct.unpack("<6f4B4B", data[:32]))
print(struct.unpack("<6f4B4B", data[32:]))
print(len(job.splat_records([[0, 0, 0], [1, 1, 1]], [[1, 1, 1], [2, 2, 2]], [[0, 0, 0]] * 2, [1, 1],
                            [[1, 0, 0, 0]] * 2, limit=1)))
try:
    job.splat_records([[0, 0, 0]], [[0, 1, 1]], [[0, 0, 0]], [1], [[1, 0, 0, 0]])
except job.JobError as e:
    print(e)
)");
  // The larger splat comes first although it was given second. Colours and opacity map 0 to 1 onto
  // 0 to 255, so 0.5 becomes 128. Rotations are brought to length one, so a last component of 2
  // counts as 1; then 0 is stored as 128 and 1 as 255.
  EXPECT_EQ(run.out,
            "64\n"
            "(1.0, 2.0, 3.0, 1.0, 2.0, 3.0, 0, 128, 255, 255, 128, 128, 128, 255)\n"
            "(0.0, 0.0, 0.0, 0.10000000149011612, 0.10000000149011612, 0.10000000149011612, 255, 0, 0, 128, 255, "
            "128, 128, 128)\n"
            "32\n"
            "bad-output the model produced no usable splats\n")
      << run.err;
}

}  // namespace
}  // namespace qm::python_job
