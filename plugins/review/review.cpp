/*
 * Answers request_review with a fixed JSON reply, built by to_json_text() and served through the
 * shared fixed-reply plugin.
 */
#include "plugins/review/review.h"

#include "shell/json_text.h"
#include "plugins/fixed_reply/fixed_reply.h"

namespace qm::plugins::review {

std::string to_json_text(const ReviewResult& r) {
  std::string out = std::string("{\"requested\":") + (r.requested ? "true" : "false");
  // The object is assembled by hand, so json_quote must escape the reason or a quote in it would
  // break the JSON.
  if (r.reason) out += ",\"reason\":" + shell::json_quote(*r.reason);
  return out + "}";
}

std::optional<Result<std::string>> call(std::string_view command) {
  if (command == "request_review") return Result<std::string>(to_json_text(ReviewResult{false, "unsupported"}));
  return std::nullopt;
}

std::unique_ptr<shell::Plugin> make_plugin() { return make_fixed_reply_plugin(std::string(kPluginName), call); }

}  // namespace qm::plugins::review
