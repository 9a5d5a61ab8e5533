/*
 * Runs the split end to end on a small combined model and checks the two files it yields, a
 * safetensors head and a GGUF model that llama.cpp can load. A Fixture says what the combined file
 * holds, write_combined() puts it under the download's name in a temporary data folder, and
 * prepare() splits it there. That folder is the state the steps share: a success swaps the
 * download for the two outputs, a refusal keeps the download, and listing() shows which happened.
 * Loops therefore have to clear or overwrite what the last round left. Name checks, readiness and
 * the decoding of head tensors are tested at the end.
 */
#include "local_ai/tavik_file/tavik_file.h"

#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <optional>

#include "support/file_size_limit.h"
#include <llama.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "ggml_kit/backends.h"
#include "shell/paths.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

namespace qm::local_ai::tavik_file {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kHidden = 64;  // the tiny model's embedding length
constexpr int64_t kOut = 8;      // two heads of 4

// One deleter serves both kinds of context, and overload resolution picks the matching free
// function. gguf_free() doesn't release the ggml context made beside it, so each needs its own
// owner.
struct CtxFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
  void operator()(ggml_context* c) const { ggml_free(c); }
};

// The column part stays below one half, so no two elements are equal: row 7, column 63 gives
// 7.4921875. A swapped row or a shifted column shows up in the comparison.
float weight_value(int64_t row, int64_t col) { return static_cast<float>(row) + static_cast<float>(col) / 128.0f; }
// Biases are negative and weights are not, so one can't pass for the other.
float bias_value(int64_t row) { return -1.0f - static_cast<float>(row); }

struct Fixture {
  ggml_type weight_type = GGML_TYPE_F32;
  std::vector<int64_t> weight_dims{kHidden, kOut};
  std::vector<int64_t> bias_dims{kOut};
  bool with_weight = true;
  bool with_bias = true;
  std::string decision_type = "tavik";
  std::vector<std::pair<std::string, float>> temperatures{{"choice", 0.7f}, {"score", 0.7000005f}};
};

// A tiny llama model with the decision keys and the classification head added through ggml's gguf API.
void write_combined(const fs::path& path, const Fixture& f) {
  // An ASSERT in here returns from this helper, not from the test that called it, which then goes
  // on without a finished download.
  const fs::path plain = path.string() + ".plain";
  test::TinyGgufOptions options;
  options.extra_strings["llama.decision.type"] = f.decision_type;
  options.extra_u32["llama.embedding_length_out"] = static_cast<uint32_t>(kOut);
  test::write_tiny_gguf(plain, options);

  ggml_context* raw = nullptr;
  gguf_init_params params{};
  // With no_alloc false the tensor data is loaded too, into a ggml context that is handed back
  // through raw and has to be freed separately.
  params.no_alloc = false;
  params.ctx = &raw;
  std::unique_ptr<gguf_context, CtxFree> src(gguf_init_from_file(plain.c_str(), params));
  ASSERT_TRUE(src);
  std::unique_ptr<ggml_context, CtxFree> data(raw);
  std::unique_ptr<gguf_context, CtxFree> out(gguf_init_empty());
  gguf_set_kv(out.get(), src.get());
  for (const auto& [kind, value] : f.temperatures)
    gguf_set_val_f32(out.get(), ("llama.decision.temperature." + kind).c_str(), value);
  // The output context refers to the tensors' data and doesn't copy it, so data, and head below,
  // must live until the file is written.
  for (int64_t i = 0; i < gguf_get_n_tensors(src.get()); ++i)
    gguf_add_tensor(out.get(), ggml_get_tensor(data.get(), gguf_get_tensor_name(src.get(), i)));

  ggml_init_params head_params{};
  // The largest weight is 8 * 64 floats, 2 KiB, so 1 MiB leaves ample room for ggml's own records.
  head_params.mem_size = 1 << 20;
  std::unique_ptr<ggml_context, CtxFree> head(ggml_init(head_params));
  if (f.with_weight) {
    ggml_tensor* w = ggml_new_tensor(head.get(), f.weight_type, static_cast<int>(f.weight_dims.size()), f.weight_dims.data());
    ggml_set_name(w, "cls.output.weight");
    const int64_t n = ggml_nelements(w);
    std::vector<float> values(static_cast<size_t>(n));
    // Row and column come from kHidden, not from the dims, so the one-dimensional weight holds the
    // same 512 values as the matrix.
    for (int64_t i = 0; i < n; ++i) values[static_cast<size_t>(i)] = weight_value(i / kHidden, i % kHidden);
    if (f.weight_type == GGML_TYPE_F32) {
      std::memcpy(w->data, values.data(), values.size() * 4);
    } else {
      // Q8_0 and Q4_0 work in blocks of 32 values, so a row of 64 is two whole blocks. F16 and
      // BF16 are converted by the same call.
      ggml_quantize_chunk(f.weight_type, values.data(), w->data, 0, n / kHidden, kHidden, nullptr);
    }
    gguf_add_tensor(out.get(), w);
  }
  if (f.with_bias) {
    ggml_tensor* b = ggml_new_tensor(head.get(), GGML_TYPE_F32, static_cast<int>(f.bias_dims.size()), f.bias_dims.data());
    ggml_set_name(b, "cls.output.bias");
    for (int64_t i = 0; i < ggml_nelements(b); ++i) static_cast<float*>(b->data)[i] = bias_value(i);
    gguf_add_tensor(out.get(), b);
  }
  ASSERT_TRUE(gguf_write_to_file(out.get(), path.c_str(), false));
  // The plain model lies beside the download, where listing() would show it.
  fs::remove(plain);
}

std::string slurp(const fs::path& p) {
  auto bytes = read_file(p);
  return bytes ? *bytes : std::string();
}

// memcpy is used because the tensor data may start at an address that isn't aligned for float.
// Nothing checks the range here: the caller has to compare the file's size first.
std::vector<float> floats_at(const std::string& bytes, size_t at, size_t n) {
  std::vector<float> v(n);
  std::memcpy(v.data(), bytes.data() + at, n * 4);
  return v;
}

class TavikFileTest : public ::testing::Test {
 protected:
  // The members, paths_ included, are constructed before this body runs, so the tests rely on the
  // variable being read when a path is asked for.
  TavikFileTest() {
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    fs::create_directories(root());
  }
  fs::path root() const { return data_.path() / "com.quillmoor.quillmoor" / "local-models"; }
  // The names are sorted because a directory iterator has no set order. Folders and leftover .part
  // files are listed too, which is how the tests notice them.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A success removes the download, so a test that wants another split has to write the file
  // again.
  Status prepare() { return local_ai_tavik_prepare(paths_, "tavik-x-q8.gguf", "tavik-x-model.gguf", "tavik-x-head.safetensors"); }

  test::TempDir data_{"qm-tavik"};
  shell::PathResolver paths_;
};

TEST_F(TavikFileTest, GoodSplitWritesHeadAndLoadableModel) {
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    Fixture f;
    f.weight_type = type;
    f.weight_dims = {kHidden, kOut, 1};  // a trailing dimension of one is still a matrix
    write_combined(root() / "tavik-x-q8.gguf", f);
    // The source is read into memory now, because the split removes the download and the
    // comparison below still needs it.
    const std::string source = slurp(root() / "tavik-x-q8.gguf");
    // gtest evaluates the streamed message on failure alone, so a split that succeeds runs once.
    ASSERT_TRUE(prepare()) << prepare().message();
    EXPECT_EQ(listing(), (std::vector<std::string>{"tavik-x-head.safetensors", "tavik-x-model.gguf"}));

    const std::string head = slurp(root() / "tavik-x-head.safetensors");
    uint64_t length = 0;
    std::memcpy(&length, head.data(), 8);
    // The tensors follow each other without gaps: 4 biases take 16 bytes and 4 * 64 weights 1024,
    // which gives the bounds 16, 1040, 1056 and 2080. The two close temperatures come out as a
    // single 0.7.
    EXPECT_EQ(head.substr(8, length),
              R"({"__metadata__":{"format":"tavik-pointer-head/1","head_dim":"4","temperature":"0.7"},)"
              R"("k.bias":{"data_offsets":[0,16],"dtype":"F32","shape":[4]},)"
              R"("k.weight":{"data_offsets":[16,1040],"dtype":"F32","shape":[4,64]},)"
              R"("q.bias":{"data_offsets":[1040,1056],"dtype":"F32","shape":[4]},)"
              R"("q.weight":{"data_offsets":[1056,2080],"dtype":"F32","shape":[4,64]}})");
    ASSERT_EQ(head.size(), 8 + length + 2080);
    const size_t data = 8 + length;
    // Query is rows 0..3, key rows 4..7; quantised heads come back within their precision.
    const float tolerance = type == GGML_TYPE_F32 ? 0.0f : 0.05f;
    // The data begins with k.bias, the source's bias rows 4 to 7: -1 - 4 = -5 down to -8.
    EXPECT_EQ(floats_at(head, data, 4), (std::vector<float>{-5, -6, -7, -8}));
    EXPECT_EQ(floats_at(head, data + 1040, 4), (std::vector<float>{-1, -2, -3, -4}));
    const auto k = floats_at(head, data + 16, 4 * kHidden);
    const auto q = floats_at(head, data + 1056, 4 * kHidden);
    for (int64_t r = 0; r < 4; ++r)
      for (int64_t c = 0; c < kHidden; ++c) {
        // Q8_0 scales a block's largest value to 127, so a step is at most about 7.49 / 127 =
        // 0.059 and rounding is off by about 0.03. BF16 has steps of 1/32 near 7. Both stay inside
        // 0.05.
        EXPECT_NEAR(q[static_cast<size_t>(r * kHidden + c)], weight_value(r, c), tolerance);
        EXPECT_NEAR(k[static_cast<size_t>(r * kHidden + c)], weight_value(r + 4, c), tolerance);
      }

    // The model keeps every other entry and tensor, byte for byte.
    ggml_context* raw = nullptr;
    gguf_init_params params{};
    params.ctx = &raw;
    std::unique_ptr<gguf_context, CtxFree> model(gguf_init_from_file((root() / "tavik-x-model.gguf").c_str(), params));
    ASSERT_TRUE(model);
    std::unique_ptr<ggml_context, CtxFree> model_data(raw);
    // The first context already belongs to model_data, so raw can be reused for the second.
    params.ctx = &raw;
    std::unique_ptr<gguf_context, CtxFree> src(gguf_init_from_buffer(source.data(), source.size(), params));
    ASSERT_TRUE(src);
    std::unique_ptr<ggml_context, CtxFree> src_data(raw);
    EXPECT_EQ(gguf_find_key(model.get(), "llama.embedding_length_out"), -1);
    EXPECT_EQ(gguf_get_n_kv(model.get()), gguf_get_n_kv(src.get()) - 1);
    EXPECT_GE(gguf_find_key(model.get(), "llama.decision.temperature.score"), 0);
    EXPECT_EQ(gguf_find_tensor(model.get(), "cls.output.weight"), -1);
    EXPECT_EQ(gguf_find_tensor(model.get(), "cls.output.bias"), -1);
    ASSERT_EQ(gguf_get_n_tensors(model.get()), gguf_get_n_tensors(src.get()) - 2);
    for (int64_t i = 0; i < gguf_get_n_tensors(model.get()); ++i) {
      const char* name = gguf_get_tensor_name(model.get(), i);
      const ggml_tensor* a = ggml_get_tensor(model_data.get(), name);
      const ggml_tensor* b = ggml_get_tensor(src_data.get(), name);
      ASSERT_TRUE(a && b) << name;
      // The sizes have to agree before memcmp, which would otherwise read past the shorter tensor.
      // Tensors are paired by name, so their order doesn't matter.
      ASSERT_EQ(ggml_nbytes(a), ggml_nbytes(b));
      EXPECT_EQ(std::memcmp(a->data, b->data, ggml_nbytes(a)), 0) << name;
    }

    ASSERT_TRUE(nn::load_backends());
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    llama_model* loaded = llama_model_load_from_file((root() / "tavik-x-model.gguf").c_str(), mp);
    // EXPECT with a null check, rather than ASSERT, lets the clean-up below run. The context is
    // freed before the model it was made from.
    EXPECT_NE(loaded, nullptr);
    if (loaded != nullptr) {
      llama_context_params cp = llama_context_default_params();
      cp.n_ctx = 64;
      cp.n_threads = 1;
      cp.n_threads_batch = 1;
      llama_context* lctx = llama_init_from_model(loaded, cp);
      EXPECT_NE(lctx, nullptr);
      if (lctx != nullptr) llama_free(lctx);
      llama_model_free(loaded);
    }
    // The outputs go before the next type, so that its listing shows files from its own split.
    fs::remove(root() / "tavik-x-head.safetensors");
    fs::remove(root() / "tavik-x-model.gguf");
  }
}

TEST_F(TavikFileTest, RerunReplacesExistingOutputs) {
  write_combined(root() / "tavik-x-q8.gguf", Fixture{});
  ASSERT_TRUE(write_file_atomic(root() / "tavik-x-model.gguf", "old model"));
  ASSERT_TRUE(write_file_atomic(root() / "tavik-x-head.safetensors", "old head"));
  ASSERT_TRUE(prepare()) << prepare().message();
  EXPECT_EQ(listing(), (std::vector<std::string>{"tavik-x-head.safetensors", "tavik-x-model.gguf"}));
  // "old model" is 9 bytes, so a size above 1000 shows that the file was replaced.
  EXPECT_GT(fs::file_size(root() / "tavik-x-model.gguf"), 1000u);
  EXPECT_NE(slurp(root() / "tavik-x-head.safetensors").find("tavik-pointer-head/1"), std::string::npos);
  // A second run finds no download and leaves the finished files alone.
  EXPECT_FALSE(prepare());
  EXPECT_EQ(listing(), (std::vector<std::string>{"tavik-x-head.safetensors", "tavik-x-model.gguf"}));
}

TEST_F(TavikFileTest, RefusedFilesKeepTheDownloadAndLeaveNoPartFiles) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    std::string error;
  };
  // The temperatures probe the edges: 1e-40 is above zero but below the smallest normal float,
  // about 1.18e-38, and is refused like zero. The odd head sets weight and bias both to 7, so a
  // mismatch between them can't be what refuses it.
  const std::vector<Case> cases = {
      {"no weight", [](Fixture& f) { f.with_weight = false; }, "Tavik GGUF has no cls.output.weight"},
      {"no bias", [](Fixture& f) { f.with_bias = false; }, "Tavik GGUF has no cls.output.bias"},
      {"other decision", [](Fixture& f) { f.decision_type = "other"; }, "this GGUF is not a Tavik decision model"},
      {"no temperature", [](Fixture& f) { f.temperatures.clear(); }, "Tavik GGUF has no temperature"},
      {"temperatures differ", [](Fixture& f) { f.temperatures = {{"choice", 0.7f}, {"noul", 0.8f}}; },
       "Tavik GGUF has different temperatures per question type, which isn't handled"},
      {"zero temperature", [](Fixture& f) { f.temperatures = {{"choice", 0.0f}}; },
       "Tavik GGUF temperature 0 is not a positive number"},
      {"negative temperature", [](Fixture& f) { f.temperatures = {{"score", -0.5f}}; },
       "Tavik GGUF temperature -0.5 is not a positive number"},
      {"infinite temperature", [](Fixture& f) { f.temperatures = {{"noul", INFINITY}}; },
       "Tavik GGUF temperature inf is not a positive number"},
      {"NaN temperature", [](Fixture& f) { f.temperatures = {{"choice", NAN}}; },
       "Tavik GGUF temperature nan is not a positive number"},
      {"subnormal temperature", [](Fixture& f) { f.temperatures = {{"choice", 1e-40f}}; },
       "Tavik GGUF temperature 1e-40 is not a positive number"},
      {"odd head", [](Fixture& f) { f.weight_dims = {kHidden, 7}; f.bias_dims = {7}; }, "Tavik head has the wrong shape"},
      {"bias not matching", [](Fixture& f) { f.bias_dims = {6}; }, "Tavik head has the wrong shape"},
      {"bias as matrix", [](Fixture& f) { f.bias_dims = {kOut, 2}; }, "Tavik head has the wrong shape"},
      {"weight of one dimension", [](Fixture& f) { f.weight_dims = {kHidden * kOut}; }, "Tavik head has the wrong shape"},
      {"unhandled type", [](Fixture& f) { f.weight_type = GGML_TYPE_Q4_0; }, "Tavik head stored as GGUF type 2, which isn't handled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.change(f);
    // This overwrites the download that the refused case before it left in place.
    write_combined(root() / "tavik-x-q8.gguf", f);
    const Status done = prepare();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.message(), c.error);
    EXPECT_EQ(listing(), std::vector<std::string>{"tavik-x-q8.gguf"});
  }
}

TEST_F(TavikFileTest, OneTemperatureOfOneIsWrittenWithoutFraction) {
  Fixture f;
  f.temperatures = {{"noul", 1.0f}};
  write_combined(root() / "tavik-x-q8.gguf", f);
  ASSERT_TRUE(prepare()) << prepare().message();
  // The closing quote and brace belong to the match, so "1.0" or "1.000000" would fail it.
  EXPECT_NE(slurp(root() / "tavik-x-head.safetensors").find(R"("temperature":"1"})"), std::string::npos);
}

TEST_F(TavikFileTest, AnOutputThatCannotBeCreatedRemovesTheOtherPartFile) {
  struct Case {
    std::string blocked;
    std::string prefix;
  };
  // The prefix tells which output failed. Blocking each in turn covers the clean-up both ways:
  // whichever part file is created first, one of the two cases leaves it behind to be removed.
  for (const Case& c : {Case{"tavik-x-head.safetensors.part", "Tavik head: "}, Case{"tavik-x-model.gguf.part", "Tavik: "}}) {
    SCOPED_TRACE(c.blocked);
    write_combined(root() / "tavik-x-q8.gguf", Fixture{});
    // A non-empty folder in the way of the temporary file: creating the file fails and the folder stays.
    fs::create_directories(root() / c.blocked / "inside");
    const Status done = prepare();
    ASSERT_FALSE(done);
    // rfind at position 0 tests for a prefix. The system's own error text after it is left open.
    EXPECT_EQ(done.message().rfind(c.prefix, 0), 0u) << done.message();
    EXPECT_EQ(listing(), (std::vector<std::string>{c.blocked, "tavik-x-q8.gguf"}));
    fs::remove_all(root() / c.blocked);
  }
}

TEST_F(TavikFileTest, AFailedWriteOrAPlantedLinkFailsTheSplitAndKeepsTheDownload) {
  // The sizes of a good split, to let the disk fill up in the middle of each file.
  write_combined(root() / "tavik-x-q8.gguf", Fixture{});
  ASSERT_TRUE(prepare());
  const auto head_size = fs::file_size(root() / "tavik-x-head.safetensors");
  const auto model_size = fs::file_size(root() / "tavik-x-model.gguf");
  fs::remove(root() / "tavik-x-head.safetensors");
  fs::remove(root() / "tavik-x-model.gguf");
  // The victim lies outside root(), so listing() doesn't show it.
  const fs::path victim = data_.path() / "victim";
  ASSERT_TRUE(write_file_atomic(victim, "precious"));
  struct Case {
    std::string name;
    rlim_t limit;            // bytes a file may grow to; 0: no limit
    std::string planted;     // a link to the victim under this name
    std::string error;
  };
  // The limit for the model is never below head_size, so the head can be written in full and the
  // model is the file that fails; this needs a model larger than its head. The link cases expect
  // the text of ELOOP, which comes from refusing to open through a link.
  const std::vector<Case> cases = {
      {"the head's write fails", head_size / 2, "", "Tavik head: File too large"},
      {"the model's write fails", std::max<rlim_t>(head_size, model_size / 2) , "", "File too large"},
      {"a link at the head's part file", 0, "tavik-x-head.safetensors.part", "Tavik head: Too many levels of symbolic links"},
      {"a link at the model's part file", 0, "tavik-x-model.gguf.part", "Tavik: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_combined(root() / "tavik-x-q8.gguf", Fixture{});
    if (!c.planted.empty()) fs::create_symlink(victim, root() / c.planted);
    // The lambda bounds the life of the limit: it ends once prepare() has returned, before the
    // checks and the next round's larger writes.
    const Status done = [&] {
      std::optional<test::FileSizeLimit> full;
      if (c.limit) full.emplace(c.limit);
      return prepare();
    }();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.message(), c.error);
    // For the planted links this also shows that the link itself is gone, and the next check that
    // nothing was written through it.
    EXPECT_EQ(listing(), std::vector<std::string>{"tavik-x-q8.gguf"});
    EXPECT_EQ(slurp(victim), "precious");
  }
}

TEST_F(TavikFileTest, DamagedFilesAreRefused) {
  write_combined(root() / "good.gguf", Fixture{});
  const std::string good = slurp(root() / "good.gguf");
  // Copies the low width bytes of value into a fresh copy of the good file, which fits GGUF on a
  // little-endian host. The version sits at byte 4, the tensor count at 8, the metadata count at
  // 16 and the first key's length at 24.
  auto patched = [&](size_t at, uint64_t value, size_t width) {
    std::string s = good;
    std::memcpy(s.data() + at, &value, width);
    return s;
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The counts of 2^40 and the length of 2^50 are far beyond what the file can hold. Cutting 100
  // bytes takes all of the last tensor, the 32-byte bias, and the end of the weight.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not gguf", "this is not a model file at all, just text"},
      {"header only", good.substr(0, 24)},
      {"cut in the metadata", good.substr(0, 200)},
      {"cut in the tensor data", good.substr(0, good.size() - 100)},
      {"version 2", patched(4, 2, 4)},
      {"huge tensor count", patched(8, uint64_t{1} << 40, 8)},
      {"huge metadata count", patched(16, uint64_t{1} << 40, 8)},
      {"huge key length", patched(24, uint64_t{1} << 50, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root() / "tavik-x-q8.gguf");
    ASSERT_TRUE(write_file_atomic(root() / "tavik-x-q8.gguf", c.bytes));
    const Status done = prepare();
    EXPECT_FALSE(done);
    // good.gguf stays in the folder throughout, so it is expected beside the refused download.
    EXPECT_EQ(listing(), (std::vector<std::string>{"good.gguf", "tavik-x-q8.gguf"}));
  }
  ASSERT_TRUE(write_file_atomic(root() / "tavik-x-q8.gguf", patched(4, 2, 4)));
  EXPECT_EQ(prepare().message(), "GGUF version 2 isn't handled");
  // With no download at all the message carries the "Tavik: " prefix, unlike the text for a bad
  // version above.
  fs::remove(root() / "tavik-x-q8.gguf");
  EXPECT_EQ(prepare().message().rfind("Tavik: ", 0), 0u) << prepare().message();
}

TEST_F(TavikFileTest, NamesAreCheckedBeforeAnyFileIsTouched) {
  write_combined(root() / "tavik-x-q8.gguf", Fixture{});
  // Both output names are checked against the download, the model's here and the head's next,
  // since finishing either would replace the file being split.
  EXPECT_EQ(local_ai_tavik_prepare(paths_, "tavik-x-q8.gguf", "tavik-x-q8.gguf", "h.safetensors").message(),
            "the split must not overwrite the download");
  EXPECT_EQ(local_ai_tavik_prepare(paths_, "tavik-x-q8.gguf", "m.gguf", "tavik-x-q8.gguf").message(),
            "the split must not overwrite the download");
  EXPECT_EQ(local_ai_tavik_prepare(paths_, "../x.gguf", "m.gguf", "h.safetensors").message(),
            "invalid model file name: ../x.gguf");
  EXPECT_EQ(local_ai_tavik_prepare(paths_, "tavik-x-q8.gguf", "m.exe", "h.safetensors").message(),
            "invalid model file name: m.exe");
  EXPECT_EQ(listing(), std::vector<std::string>{"tavik-x-q8.gguf"});
}

TEST_F(TavikFileTest, ReadinessNeedsBothFiles) {
  // The result is dereferenced, so missing files give a plain false here and not an error.
  EXPECT_EQ(*local_ai_tavik_ready(paths_, "m.gguf", "h.safetensors"), false);
  ASSERT_TRUE(write_file_atomic(root() / "m.gguf", "x"));
  EXPECT_EQ(*local_ai_tavik_ready(paths_, "m.gguf", "h.safetensors"), false);
  ASSERT_TRUE(write_file_atomic(root() / "h.safetensors", "x"));
  // One byte in each file is enough: readiness depends on presence, not on contents.
  EXPECT_EQ(*local_ai_tavik_ready(paths_, "m.gguf", "h.safetensors"), true);
  EXPECT_EQ(*local_ai_tavik_ready(paths_, "../m.gguf", "h.safetensors"), false);
  // The name is valid and exists, but a folder doesn't count as a model file.
  fs::create_directory(root() / "d.gguf");
  EXPECT_EQ(*local_ai_tavik_ready(paths_, "d.gguf", "h.safetensors"), false);
}

TEST(DecodeHeadTensor, WholeUnitsAndTruncation) {
  const float f = 1.5f;
  std::string f32(reinterpret_cast<const char*>(&f), 4);
  EXPECT_EQ(*decode_head_tensor(GGML_TYPE_F32, f32 + f32 + "xy", 2), (std::vector<float>{1.5f, 1.5f}));
  EXPECT_EQ(decode_head_tensor(GGML_TYPE_F32, f32 + "xy", 2).message(), "Tavik head tensor is truncated");
  // A head tensor without a single byte (its offset at the end of the data) is truncated, in every type.
  for (uint32_t type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0})
    EXPECT_EQ(decode_head_tensor(type, "", 4).message(), "Tavik head tensor is truncated") << type;
  // F16 0x3c00 is 1, 0x0001 the smallest subnormal, 0x7c00 infinity; BF16 0x3fc0 is 1.5.
  const std::string halves("\x00\x3c\x01\x00\x00\x7c", 6);
  const auto h = *decode_head_tensor(GGML_TYPE_F16, halves, 3);
  EXPECT_EQ(h[0], 1.0f);
  EXPECT_EQ(h[1], std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::isinf(h[2]));
  EXPECT_EQ(*decode_head_tensor(GGML_TYPE_BF16, std::string("\xc0\x3f", 2), 1), std::vector<float>{1.5f});
  // Q8_0: scale 0.5 (F16 0x3800), then 32 signed bytes; a partial block is not decoded.
  std::string block("\x00\x38", 2);
  for (int i = 0; i < 32; ++i) block += static_cast<char>(i - 16);
  const auto q = *decode_head_tensor(8, block + "zz", 32);
  // Each value is its signed byte times the scale: (0 - 16) * 0.5 = -8 and (31 - 16) * 0.5 = 7.5.
  EXPECT_EQ(q[0], -8.0f);
  EXPECT_EQ(q[31], 7.5f);
  // The 33rd value needs a second block, 68 bytes in all, and 36 are there.
  EXPECT_EQ(decode_head_tensor(8, block + "zz", 33).message(), "Tavik head tensor is truncated");
  EXPECT_EQ(decode_head_tensor(2, block, 1).message(), "Tavik head stored as GGUF type 2, which isn't handled");
}

}  // namespace
}  // namespace qm::local_ai::tavik_file
