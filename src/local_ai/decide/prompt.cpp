// The decision prompt: the state part, then per question its instruction and its options, each
// framed by marker tokens. User text is tokenized as plain text only, after any marker-like
// sequence in it has been broken, so a record can never forge a marker.
#include "local_ai/decide/decide.h"

namespace qm::local_ai::decide {

namespace {

// The broken bar takes two bytes in UTF-8, so each marker that is broken makes the text two bytes
// longer.
constexpr std::string_view kBrokenOpen = "<\xC2\xA6";   // "<¦"
constexpr std::string_view kBrokenClose = "\xC2\xA6>";  // "¦>"

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends the tokens of one piece of user text (none for an empty text).
Status append_user_text(const llama_model* model, std::string_view text, std::vector<int32_t>& out) {
  if (text.empty()) return ok();
  QM_TRY(const std::vector<int32_t> tokens, tokenize_text(model, neutralize_markers(text), false));
  out.insert(out.end(), tokens.begin(), tokens.end());
  return ok();
}

}  // namespace

// Copies the text while looking for "<|" and the nearest "|>" after it; only a non-empty run of
// word characters between them is rewritten. Otherwise just the "<|" is copied and the search
// resumes right behind it, so a marker nested in a false start is still found: "<|x<|end|>"
// becomes "<|x<¦end¦>".
std::string neutralize_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (true) {
    const size_t open = text.find("<|", i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const size_t close = text.find("|>", open + 2);
    if (close != std::string_view::npos) {
      const std::string_view inner = text.substr(open + 2, close - open - 2);
      bool word = !inner.empty();
      for (char c : inner) word = word && is_word_char(c);
      if (word) {
        out.append(kBrokenOpen);
        out.append(inner);
        out.append(kBrokenClose);
        i = close + 2;
        continue;
      }
    }
    out.append("<|");
    i = open + 2;
  }
  out.append(text.substr(i));
  return out;
}

Result<DecidePrompt> build_decide_prompt(const llama_model* model, const TavikRecord& record) {
  int32_t markers[5];
  const std::string_view marker_texts[5] = {kStateOpen, kQuestionOpen, kOptionOpen, kOptionClose, kQuestionClose};
  for (size_t m = 0; m < 5; ++m) {
    QM_TRY(const std::vector<int32_t> tokens, tokenize_text(model, marker_texts[m], true));
    // A vocabulary without the marker would split its text into several tokens, and the positions
    // recorded below rely on each marker taking exactly one.
    if (tokens.size() != 1)
      return fail("this model has no " + std::string(marker_texts[m]) + " token; it is not a Tavik model");
    markers[m] = tokens[0];
  }
  // The names bind by position, so their order must match marker_texts.
  const auto [state_open, question_open, option_open, option_close, question_close] = markers;

  DecidePrompt prompt;
  prompt.state_tokens.push_back(state_open);
  QM_TRY_VOID(append_user_text(model, record.state, prompt.state_tokens));
  // The count includes the opening marker, so the user's state can fill at most 65535 of the 65536
  // tokens.
  const uint64_t S = prompt.state_tokens.size();
  if (S > kMaxStateTokens)
    return fail("the state is " + std::to_string(S) + " tokens, over the " + std::to_string(kMaxStateTokens) +
                "-token limit: shorten it or split it across requests");

  for (const TavikQuestion& question : record.questions) {
    if (question.options.empty()) return fail("a question needs at least one option");
    QuestionTokens q;
    q.tokens.push_back(question_open);
    QM_TRY_VOID(append_user_text(model, question.instr, q.tokens));
    for (const std::string& option : question.options) {
      q.tokens.push_back(option_open);
      QM_TRY_VOID(append_user_text(model, option, q.tokens));
      q.tokens.push_back(option_close);
      // Taken right after the push, so it is the index of the closing marker. With a 2-token
      // instruction and options of 1 and 2 tokens, the option markers sit at 3 and 5, then 6 and
      // 9: option_ends is {5, 9} and last_index is 10.
      q.option_ends.push_back(q.tokens.size() - 1);
    }
    q.tokens.push_back(question_close);
    q.last_index = q.tokens.size() - 1;
    const uint64_t Q = q.tokens.size();
    // Each question is measured with the state alone, not with the questions before it. A state at
    // its full 65536 tokens leaves 8192 for a question, markers included.
    if (Q + S > kMaxQuestionAndStateTokens)
      return fail("a question is too long: " + std::to_string(Q) + " tokens with a " + std::to_string(S) + "-token state");
    prompt.questions.push_back(std::move(q));
  }
  return prompt;
}

}  // namespace qm::local_ai::decide
