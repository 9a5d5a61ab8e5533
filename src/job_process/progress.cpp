/*
 * Turns the raw output of helper processes into progress records. The feeding functions share one
 * splitter, which cuts pieces into lines, carries an unended line over in the state and hands each
 * trimmed line to the parser. There the rules run in a fixed order (phase, bar, step words, stage)
 * and the first one that decides ends the search. A state therefore belongs to one stream, whose
 * pieces must arrive in order. The marker search keeps no state and works on text already
 * collected.
 */
#include "job_process/progress.h"

#include "job_process/text.h"

namespace qm::job_process {

namespace {

// The terminal code that erases to the end of the line. Left at the end of a bar, it would hide
// the rate's unit from the check in bar_line.
constexpr std::string_view kEraseLine = "\x1b[K";

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

void keep_error_line(ProgressParseState& state, std::string_view line) {
  // Case matters here. Keeping a line does not use it up: "step 3/20 failed" is stored and still
  // gives a step record.
  if (!(line.starts_with("[E]") || contains(line, "error") || contains(line, "failed"))) return;
  state.error_lines.emplace_back(line);
  while (state.error_lines.size() > kMaxErrorLines) state.error_lines.pop_front();
}

// "[2/6] skeleton": phase 2 of 6, called "skeleton".
std::optional<MediaEvent> phase_line(std::string_view line) {
  if (!line.starts_with("[")) return std::nullopt;
  std::string_view rest = line.substr(1);
  // The space after the bracket is required, so a bare "[2/6]" is no phase; "[E] text" gets past
  // this check but fails for want of a slash.
  size_t close = rest.find("] ");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view counts = rest.substr(0, close);
  size_t slash = counts.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto index = parse_u32(counts.substr(0, slash));
  auto total = parse_u32(counts.substr(slash + 1));
  if (!index || !total) return std::nullopt;
  std::string name;
  for (std::string_view word : split_words(rest.substr(close + 2))) {
    if (!name.empty()) name += ' ';
    name += word;
  }
  return PhaseEvent{*index, *total, std::move(name)};
}

// A bar that ends in "| 3/20 - 1.52s/it". Gives a step record, or decides that the line gives no
// record at all (a bar with some other rate), or leaves the line to the later rules.
enum class BarVerdict { step, nothing, not_a_bar };

BarVerdict bar_line(std::string_view line, StepEvent& out) {
  // The last pipe counts because the bar itself may be drawn between pipes: "|==>  | 3/20 -
  // 1.52s/it" leaves "3/20 - 1.52s/it".
  size_t pipe = line.rfind('|');
  if (pipe == std::string_view::npos) return BarVerdict::not_a_bar;
  std::string_view tail = trim_space(line.substr(pipe + 1));
  while (tail.ends_with(kEraseLine)) tail.remove_suffix(kEraseLine.size());
  size_t dash = tail.find(" - ");
  if (dash == std::string_view::npos) return BarVerdict::not_a_bar;
  std::string_view counts = trim_space(tail.substr(0, dash));
  std::string_view rate = tail.substr(dash + 3);
  // Anything after a further " - " is not part of the rate; without one, find gives npos and
  // substr keeps the whole rest.
  rate = trim_space(rate.substr(0, rate.find(" - ")));
  size_t slash = counts.find('/');
  if (slash == std::string_view::npos) return BarVerdict::not_a_bar;
  auto step = parse_u32(trim_space(counts.substr(0, slash)));
  auto steps = parse_u32(trim_space(counts.substr(slash + 1)));
  if (!step || !steps) return BarVerdict::not_a_bar;
  // Tested only after the counts have parsed: "| 3/20 - 5MB/s" is surely a bar, so it must end
  // here and not reach the later rules.
  if (!(rate.ends_with("s/it") || rate.ends_with("it/s"))) return BarVerdict::nothing;
  out = StepEvent{*step, *steps};
  return BarVerdict::step;
}

// "step 3/20" or "Step 3/20, ...": only the first keyword found counts ("step " before "Step ").
std::optional<MediaEvent> step_words(std::string_view line) {
  size_t at = line.find("step ");
  if (at == std::string_view::npos) at = line.find("Step ");
  if (at == std::string_view::npos) return std::nullopt;
  // Both keywords are five bytes long, so one offset serves either.
  std::string_view word = first_word(line.substr(at + 5));
  size_t slash = word.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view right = word.substr(slash + 1);
  while (right.ends_with(',')) right.remove_suffix(1);
  auto step = parse_u32(word.substr(0, slash));
  auto steps = parse_u32(right);
  if (!step || !steps) return std::nullopt;
  return StepEvent{*step, *steps};
}

// The views returned point at string literals, so they outlive the line.
std::optional<std::string_view> stage_words(std::string_view line) {
  if (contains(line, "get_learned_condition completed")) return "sample";
  if (contains(line, "decode_first_stage")) return "decode";
  if (contains(line, "decoding ") && contains(line, "latent")) return "decode";
  if (contains(line, "save result")) return "save";
  return std::nullopt;
}

void send_line(ProgressParseState& state, std::string_view text, const auto& send) {
  std::string_view line = trim_space(text);
  if (line.empty()) return;
  if (auto event = parse_progress_line(state, line)) send(*event);
}

// At most `limit` bytes of whole UTF-8 text, never splitting a character.
std::string_view utf8_head(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // If the first byte left out is a continuation byte (10xxxxxx), the cut would split a character,
  // so it moves back to that character's first byte. "abcé" is five bytes; a limit of 4 lands on
  // the second byte of "é" and gives "abc".
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Takes the head of `text` that fits in what is left of the line's allowance into `pending`; the
// rest of the line is skipped, so it never occupies memory however long the helper keeps writing.
void keep_line_head(ProgressParseState& state, std::string_view text) {
  if (state.skipping_rest) return;
  // The subtraction cannot wrap: what is appended never exceeds the room left, so pending stays
  // within the limit.
  const std::string_view head = utf8_head(text, kMaxProgressLine - state.pending.size());
  state.pending.append(head);
  // Also set when the cut moved back and left a few bytes free; otherwise a later piece could be
  // joined on after a gap.
  state.skipping_rest = head.size() < text.size();
}

template <typename Send>
void feed_lines(ProgressParseState& state, std::string_view piece, const Send& send) {
  for (;;) {
    // A "\r\n" pair ends two lines, the second one empty, which send_line drops.
    const size_t end = piece.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      keep_line_head(state, piece);
      return;
    }
    // An empty pending alone does not prove a fresh line: an overlong run of continuation bytes is
    // cut to nothing while its rest is still being skipped.
    if (state.pending.empty() && !state.skipping_rest) {
      // The usual case, a whole line within the piece: read in place.
      send_line(state, utf8_head(piece.substr(0, end), kMaxProgressLine), send);
    } else {
      keep_line_head(state, piece.substr(0, end));
      // The line is a view into pending, so pending is cleared only after the send.
      send_line(state, state.pending, send);
      state.pending.clear();
      state.skipping_rest = false;
    }
    piece.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<MediaEvent> parse_progress_line(ProgressParseState& state, std::string_view line) {
  // Comes before the rules, so a line that gives a record or is dropped as a bar is still searched
  // for errors.
  keep_error_line(state, line);
  if (auto phase = phase_line(line)) return phase;
  StepEvent bar;
  switch (bar_line(line, bar)) {
    case BarVerdict::step: return bar;
    case BarVerdict::nothing: return std::nullopt;
    case BarVerdict::not_a_bar: break;
  }
  if (auto step = step_words(line)) return step;
  auto stage = stage_words(line);
  // Only the latest stage is compared: decode, decode, save, decode gives three records, since a
  // stage may come back after another.
  if (!stage || state.last_stage == *stage) return std::nullopt;
  state.last_stage = std::string(*stage);
  return StageEvent{std::string(*stage)};
}

void feed_progress_text(ProgressParseState& state, std::string_view piece,
                        const std::function<void(const MediaEvent&)>& send) {
  feed_lines(state, piece, send);
}

void emit_python_job_progress(ProgressParseState& state, const EmitEvent& emit, std::string_view piece) {
  feed_lines(state, piece, [&](const MediaEvent& e) { emit(kPythonJobProgressEvent, media_event_json(e)); });
}

void job_output_reader(ProgressParseState& state, const ChannelSend& send, std::string_view piece) {
  feed_lines(state, piece, [&](const MediaEvent& e) { send(media_event_json(e)); });
}

// The payload returned is a view into `text`, so it is valid only as long as that text is.
std::optional<std::string_view> find_marker(std::string_view text, std::string_view marker) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Trimming takes the final space off a bare "QUILLMOOR_ERROR ", which then no longer matches.
    // A marker without that space, such as "QUILLMOOR_OK", matches alone and gives an empty
    // payload.
    line = trim_space(line);
    if (line.starts_with(marker)) return line.substr(marker.size());
  }
  return std::nullopt;
}

std::optional<std::string_view> find_error_marker(std::string_view text) { return find_marker(text, kErrorMarker); }

}  // namespace qm::job_process
