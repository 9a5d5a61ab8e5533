// Normalizers and pre-tokenizers.
#include "core/base64.h"
#include "hf_tokenizer/internal.h"

namespace qm::hf_tokenizer::detail {

namespace {

template <typename F>
std::string map_cps(const std::string& text, F f) {
  std::string out;
  out.reserve(text.size());
  for_each_cp(text, [&](const Cpt& c) { f(c, out); });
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
  std::string apply(std::string text) const override { return lowercase(text); }
};

struct Unicode : Normalizer {
  NormalForm form = NormalForm::NFC;
  std::string apply(std::string text) const override { return normalize(text, form); }
};

struct StripAccents : Normalizer {
  std::string apply(std::string text) const override {
    return map_cps(text, [&](const Cpt& c, std::string& out) {
      if (!is_mark(c.cp)) out.append(text, c.pos, c.len);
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
  bool clean_text = true, chinese = true, strip_accents = true, lowercase_text = true;
  std::string apply(std::string text) const override {
    std::string out;
    out.reserve(text.size());
    for_each_cp(text, [&](const Cpt& c) {
      uint32_t cp = c.cp;
      bool tab_or_break = cp == '\t' || cp == '\n' || cp == '\r';
      if (clean_text) {
        if (cp == 0 || cp == 0xFFFD || (!tab_or_break && is_other(cp))) return;
        if (tab_or_break || is_space(cp)) cp = ' ';
      }
      if (chinese && is_cjk(cp)) {
        out += ' ';
        out += utf8(cp);
        out += ' ';
        return;
      }
      if (cp == c.cp)
        out.append(text, c.pos, c.len);
      else
        out += static_cast<char>(cp);  // a space put for white space
    });
    if (strip_accents) {
      out = normalize(out, NormalForm::NFD);
      // Only the non-spacing marks go (the vowel signs of Indic scripts that take space stay).
      out = map_cps(out, [&](const Cpt& c, std::string& kept) {
        if (!is_nonspacing_mark(c.cp)) kept.append(out, c.pos, c.len);
      });
    }
    if (lowercase_text) out = lowercase(out);
    return out;
  }
};

// The "Precompiled" normalizer: a character map compiled from a SentencePiece model. The map is a
// double-array trie (darts-clone layout, 32-bit little-endian units) over UTF-8 keys whose values are
// offsets of NUL-terminated replacements in the blob after it. Each grapheme cluster shorter than
// six bytes is looked up whole; otherwise, or when it is not in the map, each of its characters is.
// The first (shortest) key that is a prefix of the looked-up text gives the replacement for all of it,
// as the reference implementation does; text without a key is kept as it is.
struct Precompiled : Normalizer {
  std::vector<uint32_t> units;
  std::string blob;

  static Result<std::unique_ptr<Normalizer>> from(const Json& j) {
    auto n = std::make_unique<Precompiled>();
    if (!j.contains("precompiled_charsmap") || j.at("precompiled_charsmap").is_null())
      return std::unique_ptr<Normalizer>(std::move(n));
    if (!j.at("precompiled_charsmap").is_string()) return fail("bad \"precompiled_charsmap\"");
    auto bytes = decode_base64(j.at("precompiled_charsmap").get<std::string>(), Base64StrayBits::ignore);
    if (!bytes) return fail("bad \"precompiled_charsmap\": " + bytes.message());
    const std::string& map = *bytes;
    if (map.empty()) return std::unique_ptr<Normalizer>(std::move(n));
    if (map.size() < 4) return fail("bad \"precompiled_charsmap\": too short");
    uint32_t trie_bytes = 0;
    for (int k = 3; k >= 0; --k) trie_bytes = (trie_bytes << 8) | static_cast<uint8_t>(map[static_cast<size_t>(k)]);
    if (trie_bytes % 4 != 0 || trie_bytes > map.size() - 4)
      return fail("bad \"precompiled_charsmap\": the trie size " + std::to_string(trie_bytes) + " does not fit");
    n->units.resize(trie_bytes / 4);
    for (size_t i = 0; i < n->units.size(); ++i) {
      uint32_t u = 0;
      for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<uint8_t>(map[4 + i * 4 + static_cast<size_t>(k)]);
      n->units[i] = u;
    }
    n->blob = map.substr(4 + trie_bytes);
    if (valid_utf8(n->blob) != n->blob) return fail("bad \"precompiled_charsmap\": the replacements are not UTF-8");
    return std::unique_ptr<Normalizer>(std::move(n));
  }

  // The replacement of the first key that starts `chunk`. Every unit read is bounds-checked: the map
  // comes from the file.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    if (units.empty()) return std::nullopt;
    auto offset = [](uint32_t u) -> size_t { return (u >> 10) << ((u & (1u << 9)) >> 6); };
    size_t node = offset(units[0]);
    for (char ch : chunk) {
      auto c = static_cast<uint8_t>(ch);
      if (c == 0) break;
      node ^= c;
      if (node >= units.size()) return std::nullopt;
      uint32_t unit = units[node];
      if ((unit & ((1u << 31) | 0xFF)) != c) return std::nullopt;
      node ^= offset(unit);
      if ((unit >> 8) & 1) {
        if (node >= units.size()) return std::nullopt;
        size_t at = units[node] & 0x7FFFFFFFu;
        if (at >= blob.size()) return std::nullopt;
        size_t end = blob.find('\0', at);
        return std::string_view(blob).substr(at, (end == std::string::npos ? blob.size() : end) - at);
      }
    }
    return std::nullopt;
  }

  std::string apply(std::string text) const override {
    if (units.empty()) return text;
    std::string out;
    out.reserve(text.size());
    std::string_view all(text);
    for_each_grapheme(text, [&](size_t b, size_t e) {
      std::string_view g = all.substr(b, e - b);
      if (g.size() < 6) {
        if (auto r = transform(g)) {
          out += *r;
          return;
        }
      }
      for_each_cp(g, [&](const Cpt& c) {
        std::string_view ch = g.substr(c.pos, c.len);
        if (auto r = transform(ch))
          out += *r;
        else
          out += ch;
      });
    });
    return out;
  }
};

// ---- pre-tokenizers ----

// Each piece of a stage goes through the later stages before the stage's next piece.
struct PreSeq : PreTokenizer {
  std::vector<std::unique_ptr<PreTokenizer>> parts;
  void each_piece(const std::string& text, bool text_start, const PieceFn& each) const override {
    from_stage(0, text, text_start, each);
  }
  void from_stage(size_t stage, const std::string& text, bool text_start, const PieceFn& each) const {
    if (stage == parts.size()) return each(text);
    bool first = text_start;  // the stage's first piece opens the text
    parts[stage]->each_piece(text, text_start, [&](const std::string& piece) {
      from_stage(stage + 1, piece, first, each);
      first = false;
    });
  }
};

// A pre-tokenizer that splits a text into a list of pieces.
struct PerPiece : PreTokenizer {
  // `first`: the piece opens the text given to encode.
  virtual void split(const std::string& piece, bool first, std::vector<std::string>& out) const = 0;
  void each_piece(const std::string& text, bool text_start, const PieceFn& each) const override {
    // Room for words of two bytes or more: a long text's list is not copied over as it grows (and
    // pages reserved and never written cost nothing).
    std::vector<std::string> pieces;
    pieces.reserve(text.size() / 2 + 1);
    split(text, text_start, pieces);
    for (const auto& piece : pieces) each(piece);
  }
};

// The split that byte-level BPE tokenizers use:
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// walked over the bytes (ASCII characters are single bytes; others are decoded where they stand),
// calling emit(begin, end) for each word.
template <typename Emit>
void split_words(std::string_view text, Emit emit) {
  enum Kind { kSpace, kLetter, kNumber, kOther, kEnd };
  const size_t n = text.size();
  auto kind = [&](size_t at, size_t* len = nullptr) {
    if (at >= n) return kEnd;
    auto b = static_cast<uint8_t>(text[at]);
    if (b < 0x80) {
      if (len) *len = 1;
      if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return kLetter;
      if (b >= '0' && b <= '9') return kNumber;
      if (b == ' ' || (b >= '\t' && b <= '\r')) return kSpace;
      return kOther;
    }
    Cpt c = decode_at(text, at);
    if (len) *len = c.len;
    return is_space(c.cp) ? kSpace : is_letter(c.cp) ? kLetter : is_number(c.cp) ? kNumber : kOther;
  };
  // The end of the run of `k` that starts at `at`.
  auto run_end = [&](size_t at, Kind k) {
    size_t len = 0;
    while (kind(at, &len) == k) at += len;
    return at;
  };
  size_t i = 0;
  while (i < n) {
    if (text[i] == '\'' && i + 1 < n) {
      char a = text[i + 1], b = i + 2 < n ? text[i + 2] : 0;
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
    size_t j = text[i] == ' ' && kind(i + 1) != kSpace && kind(i + 1) != kEnd ? i + 1 : i;
    Kind k = kind(j);
    if (k == kLetter || k == kNumber || k == kOther) {
      j = run_end(j, k);
    } else {
      // White space: a run that reaches a non-space leaves its last character to the next word.
      size_t last = i, len = 0;
      j = i;
      while (kind(j, &len) == kSpace) {
        last = j;
        j += len;
      }
      if (j < n && last > i) j = last;
    }
    emit(i, j);
    i = j;
  }
}

struct ByteLevelPre : PerPiece {
  bool add_prefix_space = true;
  bool use_regex = true;
  void split(const std::string& piece, bool, std::vector<std::string>& out) const override {
    std::string spaced;
    std::string_view text = piece;
    if (add_prefix_space && !piece.empty() && piece[0] != ' ') {
      spaced = " " + piece;
      text = spaced;
    }
    auto map_bytes = [&](size_t b, size_t e) {
      std::string mapped;
      mapped.reserve(2 * (e - b));
      for (size_t k = b; k < e; ++k) mapped += byte_char(static_cast<uint8_t>(text[k]));
      out.push_back(std::move(mapped));
    };
    if (use_regex) {
      split_words(text, map_bytes);
    } else {
      map_bytes(0, text.size());
    }
  }
};

struct SplitPre : PerPiece {
  Pattern pattern;
  Behavior behavior = Behavior::Isolated;
  bool invert = false;
  void split(const std::string& piece, bool, std::vector<std::string>& out) const override {
    split_at(piece, pattern.find_all(piece), behavior, invert, out);
  }
};

// Splits at code points chosen by a test.
template <typename Test>
std::vector<std::pair<size_t, size_t>> each_cp(const std::string& text, Test test) {
  std::vector<std::pair<size_t, size_t>> out;
  out.reserve(text.size());  // at most one a byte; what is not written is never touched
  for_each_cp(text, [&](const Cpt& c) {
    if (test(c.cp)) out.emplace_back(c.pos, c.pos + c.len);
  });
  return out;
}

// Runs of code points that share a test's answer; only the runs that pass are returned.
template <typename Test>
std::vector<std::pair<size_t, size_t>> runs(const std::string& text, Test test) {
  std::vector<std::pair<size_t, size_t>> out;
  out.reserve(text.size() / 2 + 1);
  for_each_cp(text, [&](const Cpt& c) {
    if (!test(c.cp)) return;
    if (!out.empty() && out.back().second == c.pos)
      out.back().second = c.pos + c.len;
    else
      out.emplace_back(c.pos, c.pos + c.len);
  });
  return out;
}

// Appends the runs of the piece between white space, each character that `alone` picks standing apart.
template <typename Alone>
void split_words_at_space(const std::string& piece, Alone alone, std::vector<std::string>& out) {
  size_t start = 0;
  bool in_word = false;
  for_each_cp(piece, [&](const Cpt& c) {
    const bool space = is_space(c.cp);
    if (!space && !alone(c.cp)) {
      if (!in_word) start = c.pos;
      in_word = true;
      return;
    }
    if (in_word) out.emplace_back(piece, start, c.pos - start);
    in_word = false;
    if (!space) out.emplace_back(piece, c.pos, c.len);
  });
  if (in_word) out.emplace_back(piece, start, piece.size() - start);
}

struct WhitespaceSplit : PerPiece {
  void split(const std::string& piece, bool, std::vector<std::string>& out) const override {
    split_words_at_space(piece, [](uint32_t) { return false; }, out);
  }
};

// \w+|[^\w\s]+ with the Unicode definition of word characters (which joins U+200D to the words, as
// the reference implementation's regex engine does).
struct Whitespace : PerPiece {
  void split(const std::string& piece, bool, std::vector<std::string>& out) const override {
    auto cps = code_points(piece);
    size_t i = 0;
    while (i < cps.size()) {
      if (is_space(cps[i].cp)) {
        ++i;
        continue;
      }
      bool w = is_word(cps[i].cp);
      size_t j = i;
      while (j < cps.size() && !is_space(cps[j].cp) && is_word(cps[j].cp) == w) ++j;
      out.push_back(piece.substr(cps[i].pos, cps[j - 1].pos + cps[j - 1].len - cps[i].pos));
      i = j;
    }
  }
};

struct Punctuation : PerPiece {
  Behavior behavior = Behavior::Isolated;
  void split(const std::string& piece, bool, std::vector<std::string>& out) const override {
    split_at(piece, each_cp(piece, is_punctuation), behavior, false, out);
  }
};

struct BertPre : PerPiece {
  void split(const std::string& piece, bool, std::vector<std::string>& out) const override {
    // The words between white space, each punctuation character a piece of its own.
    split_words_at_space(piece, is_punctuation, out);
  }
};

struct Digits : PerPiece {
  bool individual = false;
  void split(const std::string& piece, bool, std::vector<std::string>& out) const override {
    auto digit = [](uint32_t cp) { return is_number(cp); };
    auto matches = individual ? each_cp(piece, digit) : runs(piece, digit);
    split_at(piece, matches, Behavior::Isolated, false, out);
  }
};

struct Metaspace : PerPiece {
  std::string replacement = "\xE2\x96\x81";  // U+2581
  enum class Prepend { Always, First, Never } prepend = Prepend::Always;
  bool split_words = true;
  void split(const std::string& piece, bool first, std::vector<std::string>& out) const override {
    std::string text;
    for (char c : piece) {
      if (c == ' ')
        text += replacement;
      else
        text += c;
    }
    bool add = prepend == Prepend::Always || (prepend == Prepend::First && first);
    if (add && !text.starts_with(replacement)) text = replacement + text;
    if (!split_words) {
      out.push_back(std::move(text));
      return;
    }
    std::vector<std::pair<size_t, size_t>> at;
    for (size_t p = text.find(replacement); p != std::string::npos; p = text.find(replacement, p + replacement.size()))
      at.emplace_back(p, p + replacement.size());
    split_at(text, at, Behavior::MergedWithNext, false, out);
  }
};

}  // namespace

Result<std::unique_ptr<Normalizer>> make_normalizer(const Json& j) {
  if (j.is_null()) return std::unique_ptr<Normalizer>();
  std::string type = type_of(j);
  if (type == "Sequence") return make_sequence<Normalizer, NormalizerSeq>(j, "normalizers", make_normalizer);
  if (type == "Lowercase") return std::unique_ptr<Normalizer>(std::make_unique<Lowercase>());
  static const std::pair<const char*, NormalForm> kForms[] = {
      {"NFC", NormalForm::NFC}, {"NFD", NormalForm::NFD}, {"NFKC", NormalForm::NFKC}, {"NFKD", NormalForm::NFKD}};
  for (auto [name, form] : kForms) {
    if (type != name) continue;
    auto u = std::make_unique<Unicode>();
    u->form = form;
    return std::unique_ptr<Normalizer>(std::move(u));
  }
  if (type == "Precompiled") return Precompiled::from(j);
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
    QM_TRY(b->lowercase_text, member(j, "lowercase", true));
    QM_TRY(b->strip_accents, member(j, "strip_accents", b->lowercase_text));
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
    if (scheme == "always")
      m->prepend = Metaspace::Prepend::Always;
    else if (scheme == "first")
      m->prepend = Metaspace::Prepend::First;
    else if (scheme == "never")
      m->prepend = Metaspace::Prepend::Never;
    else
      return fail("unsupported prepend_scheme " + scheme);
    QM_TRY(m->split_words, member(j, "split", true));
    return std::unique_ptr<PreTokenizer>(std::move(m));
  }
  return fail("unsupported pre-tokenizer " + type);
}

}  // namespace qm::hf_tokenizer::detail
