// The JSON writer of MediaEvent, kept apart so it can move onto the shared record layer.
#include <nlohmann/json.hpp>

#include "job_process/media_event.h"

namespace qm::job_process {

namespace {

std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Writer {
  std::string operator()(const StageEvent& e) const { return R"({"type":"stage","stage":)" + quoted(e.stage) + "}"; }
  std::string operator()(const StepEvent& e) const {
    return R"({"type":"step","step":)" + std::to_string(e.step) + R"(,"steps":)" + std::to_string(e.steps) + "}";
  }
  std::string operator()(const PhaseEvent& e) const {
    return R"({"type":"phase","index":)" + std::to_string(e.index) + R"(,"total":)" + std::to_string(e.total) +
           R"(,"name":)" + quoted(e.name) + "}";
  }
};

}  // namespace

std::string media_event_json(const MediaEvent& event) { return std::visit(Writer{}, event); }

}  // namespace qm::job_process
