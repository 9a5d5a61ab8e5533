// The four texts of the consent dialog in the page's language.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::ai_read {

struct ConsentTexts {
  std::string title;
  std::string body;
  std::string allow;
  std::string deny;
};

// The locales tried, in order: the trimmed locale with "_" made "-", its language part, "en".
std::vector<std::string> consent_locales(const std::optional<std::string>& locale);

// Each text from the first tried locale that has it (codes compared exactly), else English.
ConsentTexts consent_texts(const std::optional<std::string>& locale);

}  // namespace qm::ai_read
