// Stop strings over streamed text. Generated text is held back only as long as it could still
// become a stop string, so nothing from a stop string on ever reaches the page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::local_ai {

class StopStringFilter {
 public:
  // Empty strings are dropped; order matters (the first listed wins between equal positions).
  explicit StopStringFilter(const std::vector<std::string>& stops);

  struct Step {
    std::string emit;      // text safe to send now (may be empty)
    bool stopped = false;  // a stop string was found; `emit` is the text before it
  };
  Step push(std::string_view text);
  // Hands out the held text (the generation ends without a stop string).
  std::string flush();

 private:
  std::vector<std::string> stops_;
  std::string pending_;
};

}  // namespace qm::local_ai
