#include "local_ai/progress/gen_event.h"

#include <nlohmann/json.hpp>

#include "core/panic.h"

namespace qm::local_ai {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string encode_gen_event(const GenEvent& event) {
  // ordered_json keeps members in insertion order: the tag first, then the kind's fields.
  nlohmann::ordered_json j;
  std::visit(Overloaded{
                 [&](const GenToken& e) {
                   j["type"] = "token";
                   j["text"] = e.text;
                 },
                 [&](const GenProgress& e) {
                   j["type"] = "progress";
                   j["stage"] = std::string(e.stage);
                   j["done"] = e.done;
                   j["total"] = e.total;
                 },
                 [&](const GenDone& e) {
                   j["type"] = "done";
                   j["finish"] = std::string(e.finish);
                   j["promptTokens"] = e.prompt_tokens;
                   j["completionTokens"] = e.completion_tokens;
                 },
                 [&](const GenError& e) {
                   j["type"] = "error";
                   j["message"] = e.message;
                 },
             },
             event);
  // Token text is cut at UTF-8 character boundaries by the engine; replace rather than throw
  // should anything malformed reach this point.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void PageChannelSink::send(GenEvent event) {
  if (!channel_) return;
  // A page that stopped listening must never end a generation: delivery errors of any kind stay here.
  guard_entry([&] { (void)channel_(event); });
}

}  // namespace qm::local_ai
