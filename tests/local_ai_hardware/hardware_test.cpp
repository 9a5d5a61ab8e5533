// The memory report, the device list and the hardware reply; the load plan and its cache sizing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local_ai/hardware/devices.h"
#include "local_ai/hardware/load_plan.h"
#include "local_ai/hardware/system_memory.h"
#include "local_ai_hardware/gguf_files.h"
#include "records/records.h"
#include "support/temp_dir.h"

namespace qm::local_ai::hardware {
namespace {

namespace fs = std::filesystem;

TEST(SystemMemory, ParsesMeminfo) {
  struct Case {
    const char* label;
    std::string text;
    SystemMemory expected;
  };
  // Expected values are in bytes, kB x 1024, and the last field tells whether the available figure
  // is an estimate. Without a usable MemAvailable the total stands in for it: 1000 kB gives
  // 1024000 twice, flagged. Matching by prefix would take MemTotalX and answer 5120 instead of
  // 7168.
  const std::vector<Case> cases = {
      {"both figures", "MemTotal:       16318480 kB\nMemFree:         1000000 kB\nMemAvailable:    8159240 kB\n",
       {16318480ull * 1024, 8159240ull * 1024, false}},
      {"available reported as 0", "MemTotal: 1000 kB\nMemAvailable: 0 kB\n", {1024000, 1024000, true}},
      {"no available figure", "MemTotal: 1000 kB\nMemFree: 10 kB\n", {1024000, 1024000, true}},
      {"a key that only starts alike", "MemTotalX: 5 kB\nMemTotal: 7 kB\nMemAvailable: 3 kB", {7168, 3072, false}},
      {"nothing readable", "", {0, 0, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_meminfo(c.text), c.expected);
  }
}

TEST(SystemMemory, ThisMachine) {
  const SystemMemory m = system_memory();
  EXPECT_GT(m.total, 0u);
  EXPECT_GT(m.available, 0u);
  // This holds for an estimate too, since the total then stands in for the available figure.
  EXPECT_LE(m.available, m.total);
}

TEST(Devices, KindsByRegistryType) {
  // Numbers outside the known types, below as well as above, fall back to "other" rather than
  // failing.
  const std::vector<std::pair<int, std::string>> cases = {{0, "cpu"}, {1, "gpu"}, {2, "igpu"}, {3, "accel"},
                                                           {4, "other"}, {-1, "other"}, {99, "other"}};
  for (const auto& [type, kind] : cases) EXPECT_EQ(device_kind(type), kind) << type;
}

// The description stays empty and the total has a default because the choice cases below differ in
// name, kind and free memory.
GpuDevice device(std::string name, std::string kind, uint64_t free, uint64_t total = 100) {
  return GpuDevice{std::move(name), "", std::move(kind), free, total};
}

TEST(Devices, BestAccelerator) {
  struct Case {
    const char* label;
    std::vector<GpuDevice> devices;
    std::optional<std::string> best;
  };
  // Order matters on a tie: a and b both have 30 free and b, the later one, is expected. The c
  // after them has less and must not replace it.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"only the cpu", {device("CPU", "cpu", 1000)}, std::nullopt},
      {"other kinds never count", {device("meta", "other", 1000)}, std::nullopt},
      {"most free memory", {device("a", "gpu", 10), device("b", "igpu", 30), device("c", "accel", 20)}, "b"},
      {"the later one between equals", {device("a", "gpu", 30), device("b", "gpu", 30), device("c", "gpu", 5)}, "b"},
      {"the cpu's memory does not compete", {device("CPU", "cpu", 1000), device("g", "gpu", 1)}, "g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto best = best_accelerator(c.devices);
    // Comparing has_value first ends the test on a mismatch, so neither optional is dereferenced
    // while empty.
    ASSERT_EQ(best.has_value(), c.best.has_value());
    if (best) {
      EXPECT_EQ(best->name, *c.best);
    }
  }
}

TEST(Devices, HardwareReplyWithoutAccelerator) {
  // The literal is split because C is a hex digit: written together, the escape would run on as
  // \xffC. A lone 0xff isn't valid UTF-8, so the JSON is expected to carry U+FFFD (ef bf bd) in
  // its place.
  const HardwareInfo info = hardware_info_from({8000, 6000, false}, {{"CPU", "Some \xff" "CPU", "cpu", 6000, 8000}});
  EXPECT_EQ(rec::write(info),
            R"({"totalMemory":8000,"availableMemory":6000,"availableMemoryEstimated":false,"backend":"cpu",)"
            R"("os":"linux","devices":[{"name":"CPU","description":")" "Some \xef\xbf\xbd" R"(CPU","kind":"cpu","freeBytes":6000,)"
            R"("totalBytes":8000}],"vramFree":0,"vramTotal":0,"accelerator":null})");
}

TEST(Devices, HardwareReplyWithAccelerator) {
  // Both devices stay in the list, but the VRAM figures are those of GPU0 alone, 40 and 80; the
  // CPU's memory isn't added.
  const HardwareInfo info =
      hardware_info_from({8000, 8000, true}, {device("CPU", "cpu", 1), device("GPU0", "gpu", 40, 80)});
  EXPECT_TRUE(info.available_memory_estimated);
  EXPECT_EQ(info.devices.size(), 2u);
  EXPECT_EQ(info.vram_free, 40u);
  EXPECT_EQ(info.vram_total, 80u);
  EXPECT_EQ(info.accelerator, "GPU0");
}

TEST(Devices, ThisMachine) {
  const HardwareInfo info = local_ai_hardware();
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.backend, "cpu");
  EXPECT_GT(info.total_memory, 0u);
  // Whether the machine has an accelerator isn't known beforehand, so the test works it out from
  // the listed kinds and holds the reply to that.
  bool cpu = false, accelerator = false;
  for (const auto& d : info.devices) {
    cpu = cpu || d.kind == "cpu";
    accelerator = accelerator || d.kind == "gpu" || d.kind == "igpu" || d.kind == "accel";
  }
  EXPECT_TRUE(cpu);
  EXPECT_EQ(info.accelerator.has_value(), accelerator);
  if (!accelerator) {
    EXPECT_EQ(info.vram_free, 0u);
    EXPECT_EQ(info.vram_total, 0u);
  }
}

ModelFacts facts(uint64_t file_bytes, uint32_t n_layers = 32) {
  ModelFacts f;
  f.file_bytes = file_bytes;
  f.n_layers = n_layers;
  return f;
}

TEST(LoadPlan, RefusesWhatDoesNotFit) {
  // The allowance is 80% of the available 8.0 GB, 6.4 GB. The total isn't the measure: 80% of 16
  // GB is 12.8 GB, and the 10 GB model would fit.
  const SystemMemory eight_gb{16'000'000'000, 8'000'000'000, false};
  // The second argument is the cache size, added to the file size to make the need; the last one
  // turns the limit off.
  const auto refused = plan_for(facts(10'000'000'000), 0, eight_gb, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(),
            "not enough memory: this model needs about 10.0 GB but only 6.4 GB is available. Try a smaller model or "
            "quantization.");
  // The figure named is the share the need was compared with: naming all 8.0 GB here would refuse a
  // 7.2 GB need while saying more than that is available.
  EXPECT_EQ(plan_for(facts(6'000'000'000), 1'250'000'000, eight_gb, false).message(),
            "not enough memory: this model needs about 7.2 GB but only 6.4 GB is available. Try a smaller model or "
            "quantization.");
  // Limits off: the same model gets its plan.
  const auto allowed = plan_for(facts(10'000'000'000), 0, eight_gb, true);
  // The need is the same as in the refused call, so the plan here is owed to the flag alone.
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->n_layers, 32u);
}

TEST(LoadPlan, AllowanceIsEightyPercentOfAvailable) {
  // A total of 0 shows that the available figure alone sets the allowance: 80% of 10000 is 8000.
  const SystemMemory m{0, 10'000, false};
  EXPECT_TRUE(plan_for(facts(7'000), 1'000, m, false));   // 8000 = allowance
  EXPECT_FALSE(plan_for(facts(7'000), 1'001, m, false));  // one byte over
  EXPECT_FALSE(plan_for(facts(UINT64_MAX), 1, m, false)); // saturates, never wraps into fitting
}

TEST(LoadPlan, PlacesEveryLayerOnTheCpu) {
  // 100 bytes are well within the allowance of 800, so this plan comes from the normal path with
  // limits on. The 40 layers are reported, yet none goes to a GPU.
  const auto plan = plan_for(facts(100, 40), 0, {1000, 1000, false}, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(rec::write(*plan),
            R"({"nGpuLayers":0,"nLayers":40,"fullyOffloaded":false,"accelerator":null,"vramFreeBytes":0})");
}

TEST(LoadPlan, FromTheFile) {
  test::TempDir dir("qm-plan");
  std::ofstream(dir / "text.gguf") << "not a model";
  EXPECT_EQ(plan_load(dir / "text.gguf", 0, false).message(),
            "could not read GGUF header: " + (dir / "text.gguf").string());

  // A sparse model twice the size of this machine's memory.
  test::GgufBuilder b;
  // One tensorless header with a layer count is enough for a plan, and the 7 read back below shows
  // that it came from the file.
  b.str("general.architecture", "llama").u32("llama.block_count", 7);
  const fs::path big = dir / "big.gguf";
  b.write(big);
  // Has to follow write(), which sets the file to its own size. Available memory is at most the
  // total, so twice the total exceeds the allowance on whatever machine runs this.
  fs::resize_file(big, system_memory().total * 2);
  const auto refused = plan_load(big, 0, false);
  ASSERT_FALSE(refused);
  // The figures depend on the machine, so just the start of the text is compared: rfind with
  // position 0 can match at the beginning and nowhere else.
  EXPECT_EQ(refused.message().rfind("not enough memory: this model needs about ", 0), 0u) << refused.message();
  const auto allowed = plan_load(big, 0, true);
  ASSERT_TRUE(allowed) << allowed.message();
  EXPECT_EQ(allowed->n_layers, 7u);
}

TEST(LoadPlan, ModelInfoCacheSizing) {
  struct Case {
    uint32_t n_ctx_train;
    uint64_t kv_bytes_per_token;
    uint32_t n_layers;
    uint64_t cache;
  };
  // The context is held between 512 and 8192 tokens and multiplied by the bytes per token: 131072
  // counts as 8192, so 8192 x 1000 = 8192000. With 0 bytes per token, 16384 bytes per layer are
  // assumed: 2048 x 16384 x 32 = 1 GiB, or 0 when there are no layers either.
  const std::vector<Case> cases = {
      {4096, 1000, 32, 4'096'000},
      {131072, 1000, 32, 8'192'000},        // limited to 8192 tokens
      {0, 1000, 32, 512'000},               // raised to 512
      {512, 1000, 32, 512'000},
      {513, 1000, 32, 513'000},
      {2048, 0, 32, 2048ull * 16'384 * 32}, // per-layer fallback
      {2048, 0, 0, 0},
      {8192, UINT64_MAX, 1, UINT64_MAX},    // saturating
  };
  for (const auto& c : cases) {
    ModelFacts f;
    f.n_ctx_train = c.n_ctx_train;
    f.kv_bytes_per_token = c.kv_bytes_per_token;
    f.n_layers = c.n_layers;
    EXPECT_EQ(model_info_cache_bytes(f), c.cache) << c.n_ctx_train << " " << c.kv_bytes_per_token;
  }
}

}  // namespace
}  // namespace qm::local_ai::hardware
