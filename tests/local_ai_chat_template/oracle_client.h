// Runs oracle.py (Python's jinja2) over a batch of templates and conversations.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {

struct OracleConversation {
  std::string name;
  std::vector<std::pair<std::string, std::string>> messages;  // role, content
};

struct OracleTemplate {
  std::string name;
  std::string source;
};

inline constexpr const char* kOracleBos = "<s>";
inline constexpr const char* kOracleEos = "</s>";

// One JSON object per template and conversation, in input order (see oracle.py). An empty list
// means python3 could not be run; the caller's test then fails.
std::vector<nlohmann::json> run_oracle(const std::vector<OracleTemplate>& templates,
                                       const std::vector<OracleConversation>& conversations, int repeat = 0);

}  // namespace qm::test
