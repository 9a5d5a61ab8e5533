/*
 * Cuts streamed text at the earliest stop string, even one split over several pieces. Each push
 * joins the new text to the held tail and searches the whole, so a match may begin in an earlier
 * piece.
 */
#include "local_ai/engine/stop_strings.h"

#include "local_ai/engine/utf8.h"

namespace qm::local_ai {

StopStringFilter::StopStringFilter(const std::vector<std::string>& stops) {
  for (const auto& s : stops)
    if (!s.empty()) stops_.push_back(s);
}

StopStringFilter::Step StopStringFilter::push(std::string_view text) {
  Step step;
  if (stops_.empty()) {
    step.emit.assign(text);
    return step;
  }
  pending_.append(text);
  size_t best = std::string::npos;
  for (const auto& s : stops_) {
    const size_t at = pending_.find(s);
    if (at < best) best = at;  // strict: the first listed wins a tie
  }
  if (best != std::string::npos) {
    step.emit = pending_.substr(0, best);
    step.stopped = true;
    pending_.clear();
    return step;
  }
  // Hold back the longest tail that begins some stop string; tails start at character boundaries.
  size_t hold = 0;
  // With the stop "END", pushing "abcE" emits "abc" and holds "E"; a following "x" releases "Ex",
  // while "ND" completes the stop and emits nothing. Scanning from the front finds the longest
  // such tail first.
  const std::string_view p = pending_;
  for (size_t start = 0; start < p.size() && hold == 0; ++start) {
    if (!is_char_boundary(p, start)) continue;
    const std::string_view tail = p.substr(start);
    for (const auto& s : stops_) {
      if (s.size() > tail.size() && std::string_view(s).substr(0, tail.size()) == tail) {
        hold = tail.size();
        break;
      }
    }
  }
  step.emit = pending_.substr(0, pending_.size() - hold);
  pending_.erase(0, pending_.size() - hold);
  return step;
}

std::string StopStringFilter::flush() {
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

}  // namespace qm::local_ai
