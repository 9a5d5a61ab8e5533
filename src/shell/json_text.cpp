/*
 * Parses JSON text under a nesting limit and quotes text as JSON strings, turning the parser's
 * exceptions into failed results.
 */
#include "shell/json_text.h"

namespace qm::shell {

namespace {
struct TooDeep {};
}  // namespace

Result<nlohmann::json> parse_json(std::string_view text, int max_depth) {
  try {
    nlohmann::json::parser_callback_t guard = [max_depth](int depth, nlohmann::json::parse_event_t event,
                                                          nlohmann::json&) {
      // The outermost container starts at depth 0, so with max_depth 2 `[[1]]` parses and the
      // third bracket of `[[[1]]]` throws. Returning false would only discard that value and parse
      // on.
      if ((event == nlohmann::json::parse_event_t::object_start ||
           event == nlohmann::json::parse_event_t::array_start) &&
          depth >= max_depth)
        throw TooDeep{};
      return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), guard, true, false);
  } catch (const TooDeep&) {
    return fail("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

std::string json_quote(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qm::shell
