/*
 * Checks which strings check_model_id accepts as a model id, and that a refusal names the engine
 * and repeats the id unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_models/model_id.h"

namespace qm::engine_models {
namespace {

TEST(ModelId, AcceptsFolderNamesAndRefusesEverythingElse) {
  for (const std::string& good : std::vector<std::string>{"whisper-base", "a", "Model_1.2", "custom-x", std::string(127, 'a')})
    EXPECT_TRUE(check_model_id(good, "stt")) << good;
  // The limit is 127 characters. The explicit length 3 keeps the zero byte and the b after it.
  for (const std::string& bad : std::vector<std::string>{"", ".hidden", "a..b", "..", "a/b", "a\\b", "a b", "é", std::string(128, 'a'),
                          std::string("a\0b", 3)}) {
    auto s = check_model_id(bad, "tts");
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.message(), "invalid tts model id: " + bad);
  }
}

}  // namespace
}  // namespace qm::engine_models
