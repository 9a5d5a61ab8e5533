// JSON of this module.
#include <nlohmann/json.hpp>

#include "biometric/biometric.h"

namespace qm::biometric {

// Keys keep the order they are added in; invalid UTF-8 becomes a replacement character instead of
// throwing from dump.
std::string write_biometric_status(const BiometricStatus& status) {
  nlohmann::ordered_json out;
  out["available"] = status.available;
  out["kind"] = status.kind;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qm::biometric
