/*
 * Checks how the output text of a job becomes progress events. parse_progress_line turns one line
 * into a phase, step or stage event, and job_output_reader cuts arriving pieces into lines and
 * sends each event as JSON. Both work on a ProgressParseState that carries the unfinished line,
 * the last stage and the recent error lines from call to call, so a test keeps one state per
 * simulated job. The remaining tests cover the JSON text itself and the search for marker lines in
 * a finished log.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job_process/media_event.h"
#include "job_process/progress.h"

namespace qm::job_process {
namespace {

// Uses a fresh state for each line, so a stage reported by one case cannot silence the same stage
// in the next.
std::optional<MediaEvent> parse(std::string_view line) {
  ProgressParseState state;
  return parse_progress_line(state, line);
}

TEST(ParseProgressLine, LineForms) {
  struct Case {
    std::string line;
    std::optional<MediaEvent> event;
  };
  // The cases fix the precedence: a phase wins over step words, a bar with a rate over both step
  // words and stages, and step words come next. Numbers must fit 32 bits: 4294967296 is one too
  // many, so that line gives no event.
  const Case cases[] = {
      // Phases.
      {"[2/6] skeleton", PhaseEvent{2, 6, "skeleton"}},
      {"[2/6]   rig    the \t  mesh   ", PhaseEvent{2, 6, "rig the mesh"}},
      {"[+3/+4] x", PhaseEvent{3, 4, "x"}},
      {"[2/6]skeleton", std::nullopt},      // no space after the bracket
      {"[ 2/6] skeleton", std::nullopt},    // space before the first number
      {"[2/ 6] skeleton", std::nullopt},
      {"[2-6] skeleton", std::nullopt},
      {"[2/6] step 3/20", PhaseEvent{2, 6, "step 3/20"}},  // phase comes before step words
      // Step words.
      {"step 3/20", StepEvent{3, 20}},
      {"Step 3/20, loss 0.5", StepEvent{3, 20}},
      {"Step 3/20,,, more", StepEvent{3, 20}},
      {"training step 4/10 done", StepEvent{4, 10}},
      {"step one, then Step 3/20", std::nullopt},  // only the first keyword counts
      {"step 3/", std::nullopt},
      {"step x/20", std::nullopt},
      {"step 4294967296/1", std::nullopt},
      // Bars with a rate.
      {"sampling |=====     | 3/20 - 1.52s/it\x1b[K", StepEvent{3, 20}},
      {"|====| 3/20 - 4.10it/s\x1b[K\x1b[K", StepEvent{3, 20}},
      {"|====|  3 / 20  -  2.0s/it - eta 5s", StepEvent{3, 20}},
      {"|====| 3/20 - fast", std::nullopt},  // a bar with another rate gives nothing at all...
      {"|====| 3/20 - fast save result", std::nullopt},  // ...not even a stage
      {"|====| 3/20", std::nullopt},
      {"a|b step 5/9", StepEvent{5, 9}},     // not a bar: falls through to the step words
      // Stages.
      {"[INFO] get_learned_condition completed, taking 12 ms", StageEvent{"sample"}},
      {"calling decode_first_stage", StageEvent{"decode"}},
      {"decoding 1 latent", StageEvent{"decode"}},
      {"decoding", std::nullopt},
      {"latent decoding", std::nullopt},  // "decoding " needs its space
      {"save result image", StageEvent{"save"}},
      {"nothing to see", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.line), c.event) << c.line;
}

// Only a repeat of the latest stage is silent. After "decode" the same "sample" line counts as new
// again, so a job that samples several times reports each round.
TEST(ParseProgressLine, AStageIsReportedOnceUntilAnotherComes) {
  ProgressParseState state;
  EXPECT_EQ(parse_progress_line(state, "get_learned_condition completed"), MediaEvent(StageEvent{"sample"}));
  EXPECT_EQ(parse_progress_line(state, "get_learned_condition completed"), std::nullopt);
  EXPECT_EQ(parse_progress_line(state, "decode_first_stage"), MediaEvent(StageEvent{"decode"}));
  EXPECT_EQ(parse_progress_line(state, "get_learned_condition completed"), MediaEvent(StageEvent{"sample"}));
  EXPECT_EQ(state.last_stage, "sample");
}

TEST(ParseProgressLine, KeepsTheLastSixErrorLooking) {
  ProgressParseState state;
  (void)parse_progress_line(state, "Error with a capital E");  // case-sensitive: not kept
  (void)parse_progress_line(state, "load failed");
  (void)parse_progress_line(state, "[E] bad tensor");
  // Counting starts at 3 because "load failed" and "[E] bad tensor" are the first two kept lines.
  // With "error at step 2/9" there are eight, and the limit of six pushes out those two.
  for (int i = 3; i <= 7; ++i) (void)parse_progress_line(state, "error " + std::to_string(i));
  // Error lines are also parsed as usual.
  EXPECT_EQ(parse_progress_line(state, "error at step 2/9"), MediaEvent(StepEvent{2, 9}));
  std::vector<std::string> kept(state.error_lines.begin(), state.error_lines.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"error 3", "error 4", "error 5", "error 6", "error 7",
                                            "error at step 2/9"}));
}

// A line may end in \n, \r\n or a lone \r, which is how a progress bar redraws itself. Here "lo"
// and "ad" join into "load", the blank lines give nothing, and each redraw gives its own step.
TEST(FeedProgressText, SplitsLinesAcrossPiecesAndRedraws) {
  ProgressParseState state;
  std::vector<std::string> sent;
  auto send = [&](const std::string& json) { sent.push_back(json); };
  job_output_reader(state, send, "[1/2] lo");
  job_output_reader(state, send, "ad\r\n\r\n  \n|=| 1/4 - 1.0s/it\x1b[K\r|==| 2/4 - 1.0s/it\x1b[K\r");
  job_output_reader(state, send, "|===| 3/4 - 1.0s/it\x1b[K\rsave result\nstep 9/9");
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"type":"phase","index":1,"total":2,"name":"load"})",
                      R"({"type":"step","step":1,"steps":4})",
                      R"({"type":"step","step":2,"steps":4})",
                      R"({"type":"step","step":3,"steps":4})",
                      R"({"type":"stage","stage":"save"})",
                  }));
  EXPECT_EQ(state.pending, "step 9/9");  // the unended line waits for its end
}

// An overlong line is read by its head; the rest of it is skipped up to its end, never kept.
TEST(FeedProgressText, AnOverlongLineKeepsItsHeadAndSkipsTheRest) {
  ProgressParseState state;
  std::vector<std::string> sent;
  auto send = [&](const std::string& json) { sent.push_back(json); };
  // The prefix takes 6 bytes and the letters kMaxProgressLine - 7, so the two-byte é starts at the
  // last byte within the limit. Cutting there would leave half a character and broken UTF-8, hence
  // a kept length of kMaxProgressLine - 1.
  const std::string head = "[1/2] " + std::string(kMaxProgressLine - 7, 'a') + "\xC3\xA9";  // splits the é
  job_output_reader(state, send, head);
  EXPECT_EQ(state.pending.size(), kMaxProgressLine - 1);  // cut before the split character
  EXPECT_TRUE(state.skipping_rest);
  // Read as a line, this text would yield an error line and perhaps a step. Some 400 KB of it must
  // neither be parsed nor make `pending` grow.
  for (int i = 0; i < 100; ++i) job_output_reader(state, send, std::string(4096, 'b') + "error |=| 9/9 - 1s/it");
  EXPECT_EQ(state.pending.size(), kMaxProgressLine - 1);
  // The first line end closes the overlong line: "tail" is dropped with the rest, the kept head is
  // parsed only now, and "step 1/2" is read normally again.
  job_output_reader(state, send, "tail\nstep 1/2\n");
  EXPECT_EQ(state.pending, "");
  EXPECT_FALSE(state.skipping_rest);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"type":"phase","index":1,"total":2,"name":")" + std::string(kMaxProgressLine - 7, 'a') + R"("})");
  EXPECT_EQ(sent[1], R"({"type":"step","step":1,"steps":2})");
  EXPECT_TRUE(state.error_lines.empty());  // "error" came after the kept head

  // A whole overlong line inside one piece is cut the same way.
  ProgressParseState whole;
  sent.clear();
  // The step stands in the head and is found, while "error" lies beyond the limit and is not. The
  // line end is in the same piece, so skipping has to stop there for "step 3/3" to be seen.
  job_output_reader(whole, send, "step 2/3 " + std::string(3 * kMaxProgressLine, 'c') + " error\nstep 3/3\n");
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"type":"step","step":2,"steps":3})", R"({"type":"step","step":3,"steps":3})"}));
  EXPECT_TRUE(whole.error_lines.empty());
}

TEST(FeedProgressText, PythonJobProgressGoesOutAsTheEvent) {
  ProgressParseState state;
  std::vector<std::pair<std::string, std::string>> emitted;
  emit_python_job_progress(
      state, [&](std::string_view event, const std::string& json) { emitted.emplace_back(event, json); },
      "[2/6] skeleton\n");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "python-job-progress");
  EXPECT_EQ(emitted[0].second, R"({"type":"phase","index":2,"total":6,"name":"skeleton"})");
}

// Quotes, backslashes and control characters are escaped, while é passes through as UTF-8. The
// step 4294967295 is the largest 32-bit value and must not turn negative, and a total of 0 is
// written as it is.
TEST(MediaEventJson, EscapesTextAndKeepsTheFieldOrder) {
  EXPECT_EQ(media_event_json(PhaseEvent{1, 0, "a \"b\" \\ \x1b c\xC3\xA9"}),
            R"({"type":"phase","index":1,"total":0,"name":"a \"b\" \\ \u001b cé"})");
  EXPECT_EQ(media_event_json(StepEvent{4294967295u, 0}), R"({"type":"step","step":4294967295,"steps":0})");
  EXPECT_EQ(media_event_json(StageEvent{"load"}), R"({"type":"stage","stage":"load"})");
}

// The marker must start the line once surrounding blanks are trimmed, so "say QUILLMOOR_ERROR x"
// does not count. A bare marker does not end the search: the next line that has a payload is still
// found.
TEST(FindMarker, FirstTrimmedLineWithTheMarker) {
  EXPECT_EQ(find_error_marker("Traceback\n   QUILLMOOR_ERROR out-of-memory   \r\nQUILLMOOR_ERROR later\n"),
            "out-of-memory");
  EXPECT_EQ(find_error_marker("QUILLMOOR_ERROR    \nnothing"), std::nullopt);  // a bare marker has no payload
  EXPECT_EQ(find_error_marker("QUILLMOOR_ERROR  \nQUILLMOOR_ERROR missing-package torch"),
            "missing-package torch");
  EXPECT_EQ(find_error_marker("say QUILLMOOR_ERROR x"), std::nullopt);
  EXPECT_EQ(find_marker("log\nQUILLMOOR_PROBE {\"ok\":true}", kProbeMarker), "{\"ok\":true}");
  // Unlike the error payloads above, the text after this marker keeps its leading space.
  EXPECT_EQ(find_marker("QUILLMOOR_OK frames=3", kOkMarker), " frames=3");
}

}  // namespace
}  // namespace qm::job_process
