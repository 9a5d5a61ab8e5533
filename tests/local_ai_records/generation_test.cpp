#include <gtest/gtest.h>

#include "local_ai/records/records.h"
#include "support/records_testing.h"

namespace {
using namespace qm::rec_test;
using namespace qm::local_ai;

GenerateRequest only_model(std::string file) {
  GenerateRequest r;
  r.model_file = std::move(file);
  return r;
}

TEST(GenerateRequestSmoke, OnlyModelFile) {
  expect_read(R"({"modelFile":"a.gguf"})", only_model("a.gguf"));
  expect_write(only_model("a.gguf"),
               R"({"modelFile":"a.gguf","messages":null,"prompt":"","maxTokens":null,"temperature":null,"topP":null,"seed":null,"stop":[],"jsonSchema":null,"nCtx":null})");
}
}  // namespace
