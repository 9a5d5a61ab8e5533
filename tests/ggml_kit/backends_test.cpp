// The CPU kernels as the program finds, ranks and loads them: the real variant modules of the build,
// beside damaged and foreign files in a folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml_kit/backends.h"
#include "support/temp_dir.h"

namespace qm::nn {
namespace {

namespace fs = std::filesystem;

// Checks how CPU variants are ranked and then loaded, first on a folder filled by hand and then on
// the build's own module folder, where rank_cpu_variants supplies the name load_backends must
// choose. The expected order depends on the processor running the test, so AVX2 is looked up at
// run time. This helper reduces a ranking to its names, so that an order can be compared or
// printed whole.
std::vector<std::string> names(const std::vector<CpuVariant>& variants) {
  std::vector<std::string> out;
  for (const auto& v : variants) out.push_back(v.name);
  return out;
}

TEST(CpuVariants, UsableOnesComeFirstBestFirstAndTheOthersSayWhy) {
  test::TempDir dir("qm-cpu-variants");
  const fs::path modules = module_folder();
  fs::copy_file(modules / "libggml-cpu-x64.so", dir / "libggml-cpu-x64.so");
  fs::copy_file(modules / "libggml-cpu-haswell.so", dir / "libggml-cpu-haswell.so");
  // Its name fits a CPU variant but its content cannot be loaded, so it must stay in the ranking
  // with a reason instead of vanishing.
  std::ofstream(dir / "libggml-cpu-broken.so") << "not a shared library";
  // A genuine shared library under a variant's name: it loads, so only a check of what it provides
  // can turn it down.
  fs::copy_file(modules / "libggml-rpc.so", dir / "libggml-cpu-foreign.so");
  std::ofstream(dir / "libggml-cpu-x64.txt") << "ignored: not a module";
  std::ofstream(dir / "libggml-rpc.so") << "ignored: not a CPU variant";

  const auto ranked = rank_cpu_variants(dir.path());
  // Six files give four entries: the .txt fails on its extension and libggml-rpc.so on its prefix.
  // The assertion also guards the indexing of ranked[0] and ranked[1] below.
  ASSERT_EQ(ranked.size(), 4u) << ::testing::PrintToString(names(ranked));
  const bool avx2 = processor_features().find("AVX2") != std::string::npos;
  // The portable variant runs everywhere; the AVX2 one only where the processor has it, and then first.
  const std::vector<std::string> want = avx2 ? std::vector<std::string>{"haswell", "x64", "broken", "foreign"}
                                             : std::vector<std::string>{"x64", "broken", "foreign", "haswell"};
  // Unusable variants share score 0 and are expected in name order, which puts haswell last
  // without AVX2.
  EXPECT_EQ(names(ranked), want);
  for (const auto& v : ranked) {
    EXPECT_EQ(v.path, dir / ("libggml-cpu-" + v.name + ".so"));
    if (v.name == "x64" || (v.name == "haswell" && avx2)) {
      EXPECT_EQ(v.problem, "") << v.name;
      EXPECT_GT(v.score, 0) << v.name;
    } else {
      EXPECT_EQ(v.score, 0) << v.name;
    }
  }
  if (avx2) {
    EXPECT_GT(ranked[0].score, ranked[1].score);
  }
  const auto problem = [&](const std::string& name) {
    for (const auto& v : ranked)
      if (v.name == name) return v.problem;
    return std::string("(absent)");
  };
  EXPECT_TRUE(problem("broken").starts_with("it does not load: ")) << problem("broken");
  EXPECT_EQ(problem("foreign"), "it is not a ggml CPU back end");
  if (!avx2) {
    EXPECT_EQ(problem("haswell"), "this processor lacks instructions it needs");
  }
}

TEST(CpuVariants, AFolderWithoutModulesHasNone) {
  test::TempDir dir("qm-cpu-variants");
  EXPECT_TRUE(rank_cpu_variants(dir.path()).empty());
  // A folder that does not exist gives an empty ranking, just like an empty one.
  EXPECT_TRUE(rank_cpu_variants(dir / "missing").empty());
}

TEST(CpuVariants, TheBestOneIsLoadedOnceAndEveryCpuBackEndRunsOnIt) {
  const auto ranked = rank_cpu_variants(module_folder());
  ASSERT_FALSE(ranked.empty());
  ASSERT_EQ(ranked[0].problem, "");
  auto chosen = load_backends();
  ASSERT_TRUE(chosen) << chosen.message();
  EXPECT_EQ(*chosen, ranked[0].name);
  auto again = load_backends();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *chosen);
  // One CPU back end registered, and the RPC back end beside it.
  size_t cpus = 0;
  // Each comparison adds 0 or 1, so a second registration by the repeated load_backends call would
  // make the count 2.
  for (size_t i = 0; i < ggml_backend_reg_count(); ++i) cpus += std::string(ggml_backend_reg_name(ggml_backend_reg_get(i))) == "CPU";
  EXPECT_EQ(cpus, 1u);
  EXPECT_NE(ggml_backend_reg_by_name("RPC"), nullptr);

  auto backend = cpu_backend(2);
  ASSERT_TRUE(backend) << backend.message();
  EXPECT_STREQ(ggml_backend_name(*backend), "CPU");
  ggml_threadpool_params params = ggml_threadpool_params_default(2);
  ggml_threadpool* pool = new_threadpool(&params);
  EXPECT_NE(pool, nullptr);
  free_threadpool(pool);
  ggml_backend_free(*backend);
}

}  // namespace
}  // namespace qm::nn
