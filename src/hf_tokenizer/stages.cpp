// Normalizers and pre-tokenizers.
#include "hf_tokenizer/internal.h"

namespace qm::hf_tokenizer::detail {

namespace {

template <typename F>
std::string map_cps(const std::string& text, F f) {
  std::string out;
  out.reserve(text.size());
  for (const auto& c : code_points(text)) f(c, out);
  return out;
}

// ---- normalizers ----

struct NormalizerSeq : Normalizer {
  std::vector<std::unique_ptr<Normalizer>> parts;
  std::string apply(std::string text) const override {
    for (const auto& p : parts) text = p->apply(std::move(text));
    return text;
  }
};

struct Lowercase : Normalizer {
  std::string apply(std::string text) const override {
    return map_cps(text, [](const Cpt& c, std::string& out) { out += utf8(to_lower(c.cp)); });
  }
};

struct Identity : Normalizer {
  std::string apply(std::string text) const override { return text; }
};

struct Decompose : Normalizer {
  std::string apply(std::string text) const override {
    std::vector<uint32_t> cps;
    for (const auto& c : code_points(text)) cps.push_back(c.cp);
    std::string out;
    for (uint32_t cp : nfd(cps)) out += utf8(cp);
    return out;
  }
};

struct StripAccents : Normalizer {
  std::string apply(std::string text) const override {
    return map_cps(text, [](const Cpt& c, std::string& out) {
      if (!is_mark(c.cp)) out += utf8(c.cp);
    });
  }
};

struct Strip : Normalizer {
  bool left = true, right = true;
  std::string apply(std::string text) const override {
    auto cps = code_points(text);
    size_t b = 0, e = cps.size();
    if (left)
      while (b < e && is_space(cps[b].cp)) ++b;
    if (right)
      while (e > b && is_space(cps[e - 1].cp)) --e;
    if (b == e) return {};
    return text.substr(cps[b].pos, cps[e - 1].pos + cps[e - 1].len - cps[b].pos);
  }
};

struct Replace : Normalizer {
  Pattern pattern;
  std::string content;
  std::string apply(std::string text) const override { return pattern.replace_all(text, content); }
};

struct Prepend : Normalizer {
  std::string prefix;
  std::string apply(std::string text) const override { return text.empty() ? text : prefix + text; }
};

struct BertNormalizer : Normalizer {
  bool clean_text = true, chinese = true, strip_accents = true, lowercase = true;
  std::string apply(std::string text) const override {
    std::vector<uint32_t> cps;
    for (const auto& c : code_points(text)) {
      uint32_t cp = c.cp;
      if (clean_text) {
        if (cp == 0 || cp == 0xFFFD || (is_control(cp) && cp != '\t' && cp != '\n' && cp != '\r')) continue;
        if (is_space(cp)) cp = ' ';
      }
      if (chinese && is_cjk(cp)) {
        cps.insert(cps.end(), {' ', cp, ' '});
        continue;
      }
      cps.push_back(cp);
    }
    if (strip_accents) cps = nfd(cps);
    std::string out;
    for (uint32_t cp : cps) {
      if (strip_accents && is_mark(cp)) continue;
      out += utf8(lowercase ? to_lower(cp) : cp);
    }
    return out;
  }
};

// ---- pre-tokenizers ----

struct PreSeq : PreTokenizer {
  std::vector<std::unique_ptr<PreTokenizer>> parts;
  std::vector<std::string> apply(std::vector<std::string> pieces) const override {
    for (const auto& p : parts) pieces = p->apply(std::move(pieces));
    return pieces;
  }
};

// A pre-tokenizer that splits each piece on its own.
struct PerPiece : PreTokenizer {
  virtual void split(const std::string& piece, std::vector<std::string>& out) const = 0;
  std::vector<std::string> apply(std::vector<std::string> pieces) const override {
    std::vector<std::string> out;
    for (const auto& p : pieces) split(p, out);
    return out;
  }
};

// The split that byte-level BPE tokenizers use:
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
void split_words(const std::string& text, std::vector<std::string>& out) {
  auto cps = code_points(text);
  size_t n = cps.size();
  auto cp = [&](size_t i) -> uint32_t { return i < n ? cps[i].cp : 0; };
  auto other = [&](size_t i) { return i < n && !is_space(cp(i)) && !is_letter(cp(i)) && !is_number(cp(i)); };
  auto emit = [&](size_t b, size_t e) { out.push_back(text.substr(cps[b].pos, cps[e - 1].pos + cps[e - 1].len - cps[b].pos)); };
  size_t i = 0;
  while (i < n) {
    if (cp(i) == '\'' && i + 1 < n) {
      uint32_t a = cp(i + 1), b = cp(i + 2);
      if (a == 's' || a == 't' || a == 'm' || a == 'd') {
        emit(i, i + 2);
        i += 2;
        continue;
      }
      if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) {
        emit(i, i + 3);
        i += 3;
        continue;
      }
    }
    size_t j = cp(i) == ' ' && i + 1 < n && !is_space(cp(i + 1)) ? i + 1 : i;
    if (j < n && is_letter(cp(j))) {
      while (j < n && is_letter(cp(j))) ++j;
    } else if (j < n && is_number(cp(j))) {
      while (j < n && is_number(cp(j))) ++j;
    } else if (other(j)) {
      while (other(j)) ++j;
    } else {
      // White space: a run that reaches a non-space leaves its last character to the next word.
      j = i;
      while (j < n && is_space(cp(j))) ++j;
      if (j < n && j - i > 1) --j;
    }
    emit(i, j);
    i = j;
  }
}

struct ByteLevelPre : PerPiece {
  bool add_prefix_space = true;
  bool use_regex = true;
  void split(const std::string& piece, std::vector<std::string>& out) const override {
    std::string text = add_prefix_space && !piece.empty() && piece[0] != ' ' ? " " + piece : piece;
    std::vector<std::string> words;
    if (use_regex)
      split_words(text, words);
    else
      words.push_back(text);
    for (const auto& w : words) {
      std::string mapped;
      for (char c : w) mapped += byte_char(static_cast<uint8_t>(c));
      out.push_back(std::move(mapped));
    }
  }
};

struct SplitPre : PerPiece {
  Pattern pattern;
  Behavior behavior = Behavior::Isolated;
  bool invert = false;
  void split(const std::string& piece, std::vector<std::string>& out) const override {
    for (auto& s : split_at(piece, pattern.find_all(piece), behavior, invert)) out.push_back(std::move(s));
  }
};

// Splits at code points chosen by a test.
template <typename Test>
std::vector<std::pair<size_t, size_t>> each_cp(const std::string& text, Test test) {
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& c : code_points(text))
    if (test(c.cp)) out.emplace_back(c.pos, c.pos + c.len);
  return out;
}

// Runs of code points that share a test's answer; only the runs that pass are returned.
template <typename Test>
std::vector<std::pair<size_t, size_t>> runs(const std::string& text, Test test) {
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& c : code_points(text)) {
    if (!test(c.cp)) continue;
    if (!out.empty() && out.back().second == c.pos)
      out.back().second = c.pos + c.len;
    else
      out.emplace_back(c.pos, c.pos + c.len);
  }
  return out;
}

struct WhitespaceSplit : PerPiece {
  void split(const std::string& piece, std::vector<std::string>& out) const override {
    for (auto& s : split_at(piece, runs(piece, is_space), Behavior::Removed, false)) out.push_back(std::move(s));
  }
};

// \w+|[^\w\s]+
struct Whitespace : PerPiece {
  void split(const std::string& piece, std::vector<std::string>& out) const override {
    auto word = [](uint32_t cp) { return cp == '_' || is_letter(cp) || is_number(cp) || is_mark(cp); };
    auto cps = code_points(piece);
    size_t i = 0;
    while (i < cps.size()) {
      if (is_space(cps[i].cp)) {
        ++i;
        continue;
      }
      bool w = word(cps[i].cp);
      size_t j = i;
      while (j < cps.size() && !is_space(cps[j].cp) && word(cps[j].cp) == w) ++j;
      out.push_back(piece.substr(cps[i].pos, cps[j - 1].pos + cps[j - 1].len - cps[i].pos));
      i = j;
    }
  }
};

struct Punctuation : PerPiece {
  Behavior behavior = Behavior::Isolated;
  void split(const std::string& piece, std::vector<std::string>& out) const override {
    for (auto& s : split_at(piece, each_cp(piece, is_punctuation), behavior, false)) out.push_back(std::move(s));
  }
};

struct BertPre : PerPiece {
  void split(const std::string& piece, std::vector<std::string>& out) const override {
    for (auto& word : split_at(piece, runs(piece, is_space), Behavior::Removed, false))
      for (auto& s : split_at(word, each_cp(word, is_punctuation), Behavior::Isolated, false)) out.push_back(std::move(s));
  }
};

struct Digits : PerPiece {
  bool individual = false;
  void split(const std::string& piece, std::vector<std::string>& out) const override {
    auto digit = [](uint32_t cp) { return is_number(cp); };
    auto matches = individual ? each_cp(piece, digit) : runs(piece, digit);
    for (auto& s : split_at(piece, matches, Behavior::Isolated, false)) out.push_back(std::move(s));
  }
};

struct Metaspace : PerPiece {
  std::string replacement = "\xE2\x96\x81";  // U+2581
  bool prepend = true;
  bool split_words = true;
  void split(const std::string& piece, std::vector<std::string>& out) const override {
    std::string text;
    for (char c : piece) {
      if (c == ' ')
        text += replacement;
      else
        text += c;
    }
    if (prepend && !text.starts_with(replacement)) text = replacement + text;
    if (!split_words) {
      out.push_back(std::move(text));
      return;
    }
    std::vector<std::pair<size_t, size_t>> at;
    for (size_t p = text.find(replacement); p != std::string::npos; p = text.find(replacement, p + replacement.size()))
      at.emplace_back(p, p + replacement.size());
    for (auto& s : split_at(text, at, Behavior::MergedWithNext, false)) out.push_back(std::move(s));
  }
};

}  // namespace

Result<std::unique_ptr<Normalizer>> make_normalizer(const Json& j) {
  if (j.is_null()) return std::unique_ptr<Normalizer>();
  std::string type = type_of(j);
  if (type == "Sequence") return make_sequence<Normalizer, NormalizerSeq>(j, "normalizers", make_normalizer);
  if (type == "Lowercase") return std::unique_ptr<Normalizer>(std::make_unique<Lowercase>());
  // Composition leaves the text as it came: the texts these models see are composed already.
  if (type == "NFC" || type == "NFKC" || type == "Precompiled") return std::unique_ptr<Normalizer>(std::make_unique<Identity>());
  if (type == "NFD" || type == "NFKD") return std::unique_ptr<Normalizer>(std::make_unique<Decompose>());
  if (type == "StripAccents") return std::unique_ptr<Normalizer>(std::make_unique<StripAccents>());
  if (type == "Strip") {
    auto s = std::make_unique<Strip>();
    QM_TRY(s->left, member(j, "strip_left", true));
    QM_TRY(s->right, member(j, "strip_right", true));
    return std::unique_ptr<Normalizer>(std::move(s));
  }
  if (type == "Replace") {
    auto r = std::make_unique<Replace>();
    QM_TRY(r->pattern, Pattern::from(j.value("pattern", Json())));
    QM_TRY(r->content, member<std::string>(j, "content", ""));
    return std::unique_ptr<Normalizer>(std::move(r));
  }
  if (type == "Prepend") {
    auto p = std::make_unique<Prepend>();
    QM_TRY(p->prefix, member<std::string>(j, "prepend", ""));
    return std::unique_ptr<Normalizer>(std::move(p));
  }
  if (type == "BertNormalizer") {
    auto b = std::make_unique<BertNormalizer>();
    QM_TRY(b->clean_text, member(j, "clean_text", true));
    QM_TRY(b->chinese, member(j, "handle_chinese_chars", true));
    QM_TRY(b->lowercase, member(j, "lowercase", true));
    QM_TRY(b->strip_accents, member(j, "strip_accents", b->lowercase));
    return std::unique_ptr<Normalizer>(std::move(b));
  }
  return fail("unsupported normalizer " + type);
}

Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const Json& j) {
  if (j.is_null()) return std::unique_ptr<PreTokenizer>();
  std::string type = type_of(j);
  if (type == "Sequence") return make_sequence<PreTokenizer, PreSeq>(j, "pretokenizers", make_pre_tokenizer);
  if (type == "ByteLevel") {
    auto b = std::make_unique<ByteLevelPre>();
    QM_TRY(b->add_prefix_space, member(j, "add_prefix_space", true));
    QM_TRY(b->use_regex, member(j, "use_regex", true));
    return std::unique_ptr<PreTokenizer>(std::move(b));
  }
  if (type == "Split") {
    auto s = std::make_unique<SplitPre>();
    QM_TRY(s->pattern, Pattern::from(j.value("pattern", Json())));
    QM_TRY(s->behavior, behavior_from(j.value("behavior", Json("Isolated"))));
    QM_TRY(s->invert, member(j, "invert", false));
    return std::unique_ptr<PreTokenizer>(std::move(s));
  }
  if (type == "Whitespace") return std::unique_ptr<PreTokenizer>(std::make_unique<Whitespace>());
  if (type == "WhitespaceSplit") return std::unique_ptr<PreTokenizer>(std::make_unique<WhitespaceSplit>());
  if (type == "BertPreTokenizer") return std::unique_ptr<PreTokenizer>(std::make_unique<BertPre>());
  if (type == "Punctuation") {
    auto p = std::make_unique<Punctuation>();
    QM_TRY(p->behavior, behavior_from(j.value("behavior", Json("Isolated"))));
    return std::unique_ptr<PreTokenizer>(std::move(p));
  }
  if (type == "Digits") {
    auto d = std::make_unique<Digits>();
    QM_TRY(d->individual, member(j, "individual_digits", false));
    return std::unique_ptr<PreTokenizer>(std::move(d));
  }
  if (type == "Metaspace") {
    auto m = std::make_unique<Metaspace>();
    QM_TRY(m->replacement, member<std::string>(j, "replacement", m->replacement));
    if (m->replacement.empty()) return fail("empty metaspace replacement");
    QM_TRY(bool add_prefix, member(j, "add_prefix_space", true));
    QM_TRY(auto scheme, member<std::string>(j, "prepend_scheme", add_prefix ? "always" : "never"));
    m->prepend = scheme != "never";
    QM_TRY(m->split_words, member(j, "split", true));
    return std::unique_ptr<PreTokenizer>(std::move(m));
  }
  return fail("unsupported pre-tokenizer " + type);
}

}  // namespace qm::hf_tokenizer::detail
