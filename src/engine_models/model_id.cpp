/*
 * Accepts a model id only if it can serve as a single path component, and quotes it in the failure
 * otherwise.
 */
#include "engine_models/model_id.h"

#include <string>

namespace qm::engine_models {

Status check_model_id(std::string_view id, std::string_view engine_word) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  };
  // "v1.2" passes; "a..b" and ".a" fail here, and "a/b" fails in the loop below.
  bool good = !id.empty() && id.size() <= 127 && id.front() != '.' && id.find("..") == std::string_view::npos;
  for (char c : id) good = good && allowed(c);
  if (!good) return fail("invalid " + std::string(engine_word) + " model id: " + std::string(id));
  return ok();
}

}  // namespace qm::engine_models
