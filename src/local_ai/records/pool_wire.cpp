/*
 * Converts pool protocol records to text lines and back, and generation events to their wire form
 * and back. A generation event crosses the pipe through wire_event_from, parent_message_line,
 * parse_child_line and gen_event_from_wire, in that order. Bad input gives the coordinator's
 * reader an error, but the application's reader an empty optional.
 */
#include "local_ai/records/pool_wire.h"

namespace qm::local_ai::pool {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string child_message_line(const ToChild& message) { return rec::write_line(message); }

std::string parent_message_line(const FromChild& message) { return rec::write_line(message); }

// Test this before read_child_message, which reports an error for a blank line.
bool is_blank_line(std::string_view line) { return trim(line).empty(); }

Result<ToChild> read_child_message(std::string_view line) { return rec::read_text<ToChild>(trim(line)); }

std::optional<FromChild> parse_child_line(std::string_view line) {
  // With `note {"type":"failed","message":"x"}` parsing starts at the brace; an earlier brace, as
  // in `{a} {"type":...}`, makes the whole line fail.
  const std::size_t brace = line.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  auto message = rec::read_text<FromChild>(trim(line.substr(brace)));
  if (!message) return std::nullopt;
  return std::move(message).value();
}

WireEvent wire_event_from(const GenEvent& event) {
  return std::visit(
      [](const auto& e) -> WireEvent {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, GenEvent::Token>) {
          return {WireEvent::Token{e.text}};
        } else if constexpr (std::is_same_v<E, GenEvent::Done>) {
          return {WireEvent::Done{std::string(rec::name_of(e.finish)), e.prompt_tokens, e.completion_tokens}};
        } else if constexpr (std::is_same_v<E, GenEvent::Error>) {
          return {WireEvent::Error{e.message}};
        } else {
          // Takes Progress, the one kind left; a new kind would land here too.
          return {WireEvent::Progress{std::string(rec::name_of(e.stage)), e.done, e.total}};
        }
      },
      event.kind);
}

GenEvent gen_event_from_wire(const WireEvent& event) {
  return std::visit(
      [](const auto& e) -> GenEvent {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, WireEvent::Token>) {
          return {GenEvent::Token{e.text}};
        } else if constexpr (std::is_same_v<E, WireEvent::Done>) {
          // Names match exactly: "length" gives GenFinish::length, while "Length" falls back to
          // stop, so the event still arrives.
          auto finish = rec::from_name<GenFinish>(e.finish).value_or(GenFinish::stop);
          return {GenEvent::Done{finish, e.prompt_tokens, e.completion_tokens}};
        } else if constexpr (std::is_same_v<E, WireEvent::Error>) {
          return {GenEvent::Error{e.message}};
        } else {
          auto stage = rec::from_name<GenStage>(e.stage).value_or(GenStage::prompt);
          return {GenEvent::Progress{stage, e.done, e.total}};
        }
      },
      event.kind);
}

}  // namespace qm::local_ai::pool
