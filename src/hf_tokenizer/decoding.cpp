// Decoders (ids' tokens back to text) and post-processors (special tokens around the encoded text).
#include <cstdio>

#include "hf_tokenizer/internal.h"

namespace qm::hf_tokenizer::detail {

namespace {

// The search resumes after the inserted text, so a replacement is never scanned again: "ab" to "b"
// turns "aab" into "ab" and stops there.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty needle is found at every position, so without this return the loop would not end.
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Bytes that do not form UTF-8 become U+FFFD, so the text can travel in JSON.
std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The length tells a bad byte from a genuine U+FFFD in the input: the genuine one takes three
  // bytes and is copied like any other character.
  for (const auto& c : code_points(bytes)) out += c.len == 1 && c.cp == 0xFFFD ? "\xEF\xBF\xBD" : std::string(bytes.substr(c.pos, c.len));
  return out;
}

// Each part gets the whole token list the part before it returned, so order matters: once a part
// has joined the list into one string, a later per-token step sees only the ends of the whole
// text.
struct DecoderSeq : Decoder {
  std::vector<std::unique_ptr<Decoder>> parts;
  std::vector<std::string> apply(std::vector<std::string> t) const override {
    for (const auto& p : parts) t = p->apply(std::move(t));
    return t;
  }
};

// The bytes of all tokens are joined before they are checked as UTF-8, because one character may
// be split over tokens: C3 in one and A9 in the next give "é" together, but two U+FFFD if checked
// apart. The result is a single string.
struct ByteLevelDec : Decoder {
  std::vector<std::string> apply(std::vector<std::string> tokens) const override {
    std::string bytes;
    for (const auto& t : tokens)
      for (const auto& c : code_points(t)) {
        // A character outside the byte alphabet stands for no byte, so its own UTF-8 bytes are
        // kept.
        if (auto b = char_byte(c.cp))
          bytes += static_cast<char>(*b);
        else
          bytes.append(t, c.pos, c.len);
      }
    return {lossy(bytes)};
  }
};

struct MetaspaceDec : Decoder {
  std::string replacement = "\xE2\x96\x81";
  bool prepend = true;
  std::vector<std::string> apply(std::vector<std::string> tokens) const override {
    for (size_t i = 0; i < tokens.size(); ++i) {
      replace_all(tokens[i], replacement, " ");
      // This runs after the replacement, so the marker is already a space here. Just one space
      // goes, and from the first token alone: with "_" as the marker, "_Hello", "_world" become
      // "Hello", " world".
      if (i == 0 && prepend && tokens[i].starts_with(' ')) tokens[i].erase(0, 1);
    }
    return tokens;
  }
};

struct BpeDec : Decoder {
  std::string suffix = "</w>";
  std::vector<std::string> apply(std::vector<std::string> tokens) const override {
    // The suffix ends a word, so it becomes the space between words, except in the last token,
    // where it would leave a trailing space: "lo", "w</w>", "er</w>" become "lo", "w ", "er".
    for (size_t i = 0; i < tokens.size(); ++i) replace_all(tokens[i], suffix, i + 1 == tokens.size() ? "" : " ");
    return tokens;
  }
};

struct WordPieceDec : Decoder {
  std::string prefix = "##";
  bool cleanup = true;
  std::vector<std::string> apply(std::vector<std::string> tokens) const override {
    for (size_t i = 0; i < tokens.size(); ++i) {
      // A token without the prefix starts a new word and gets a space: "play", "##ing", "now"
      // become "play", "ing", " now". The first token is left alone, even if it has the prefix.
      if (i > 0) {
        if (tokens[i].starts_with(prefix))
          tokens[i].erase(0, prefix.size());
        else
          tokens[i].insert(0, " ");
      }
      // Cleanup has to follow the space insertion: "." has just become " .", which the table turns
      // back into ".". It works inside one token, so a pattern spread over two tokens is not
      // matched.
      if (cleanup) {
        static const std::pair<std::string_view, std::string_view> kCleanup[] = {
            {" .", "."}, {" ?", "?"}, {" !", "!"}, {" ,", ","}, {" ' ", "'"}, {" n't", "n't"}, {" 'm", "'m"},
            {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
        for (auto [from, to] : kCleanup) replace_all(tokens[i], from, to);
      }
    }
    return tokens;
  }
};

// Neighbouring byte tokens are gathered and converted as one run, since a character's bytes arrive
// in separate tokens: "<0xC3>", "<0xA9>", "a" become "é", "a".
struct ByteFallbackDec : Decoder {
  std::vector<std::string> apply(std::vector<std::string> tokens) const override {
    std::vector<std::string> out;
    std::string bytes;
    auto flush = [&] {
      if (!bytes.empty()) out.push_back(lossy(bytes));
      bytes.clear();
    };
    for (auto& t : tokens) {
      unsigned value = 0;
      // The size is tested first, which keeps t[5] in range.
      if (t.size() == 6 && t.starts_with("<0x") && t[5] == '>' && std::sscanf(t.c_str() + 3, "%2x", &value) == 1) {
        bytes += static_cast<char>(value);
        continue;
      }
      // Pending bytes go out before the ordinary token, or the text would change order.
      flush();
      out.push_back(std::move(t));
    }
    // A run that reaches the end of the list has no later token to flush it.
    flush();
    return out;
  }
};

struct FuseDec : Decoder {
  std::vector<std::string> apply(std::vector<std::string> tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    // An empty list still gives one string, an empty one.
    return {all};
  }
};

struct StripDec : Decoder {
  std::string content = " ";
  size_t start = 0, stop = 0;
  std::vector<std::string> apply(std::vector<std::string> tokens) const override {
    // Every string starts and ends with an empty one, so the loops below would run to their full
    // counts while removing nothing.
    if (content.empty()) return tokens;
    for (auto& t : tokens) {
      // `start` is an upper limit: with 1 and a space as content, "  a" becomes " a". The front is
      // cut first, so a token that is one lone space is already empty when the end is looked at.
      for (size_t k = 0; k < start && t.starts_with(content); ++k) t.erase(0, content.size());
      for (size_t k = 0; k < stop && t.ends_with(content); ++k) t.erase(t.size() - content.size());
    }
    return tokens;
  }
};

struct ReplaceDec : Decoder {
  Pattern pattern;
  std::string content;
  std::vector<std::string> apply(std::vector<std::string> tokens) const override {
    for (auto& t : tokens) {
      try {
        // The token is assigned only once the replacement has succeeded, so a throw leaves it
        // whole.
        t = pattern.replace_all(t, content);
      } catch (const EncodeError&) {
        // A token the pattern engine gives up on is left as it is: decoding has no failure.
      }
    }
    return tokens;
  }
};

struct PostSeq : PostProcessor {
  std::vector<std::unique_ptr<PostProcessor>> parts;
  std::vector<int32_t> apply(std::vector<int32_t> ids) const override {
    // Later parts wrap what earlier ones added, so the last part's tokens end up outermost.
    for (const auto& p : parts) ids = p->apply(std::move(ids));
    return ids;
  }
  std::vector<int32_t> special_ids() const override {
    std::vector<int32_t> out;
    for (const auto& p : parts)
      for (int32_t id : p->special_ids()) out.push_back(id);
    return out;
  }
};

struct Template : PostProcessor {
  // Each item: the ids of a special token, or nullopt for the encoded sequence.
  std::vector<std::optional<std::vector<int32_t>>> single;
  std::vector<int32_t> apply(std::vector<int32_t> ids) const override {
    std::vector<int32_t> out;
    for (const auto& item : single) {
      // `ids` is read in place and not moved, as a template may hold the sequence more than once.
      // With items {1}, sequence, {2}, the ids 7, 8 become 1, 7, 8, 2.
      const auto& part = item ? *item : ids;
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }
  std::vector<int32_t> special_ids() const override {
    std::vector<int32_t> out;
    for (const auto& item : single)
      if (item) out.insert(out.end(), item->begin(), item->end());
    return out;
  }
};

struct Identity : PostProcessor {
  std::vector<int32_t> apply(std::vector<int32_t> ids) const override { return ids; }
  std::vector<int32_t> special_ids() const override { return {}; }
};

// Reads a [token, id] pair such as ["x", 2], giving 2; the token text is not looked at.
Result<int32_t> pair_id(const Json& j, const char* key) {
  if (!j.contains(key) || !j.at(key).is_array() || j.at(key).size() != 2) return fail(std::string("bad \"") + key + "\"");
  auto id = token_id_from(j.at(key)[1]);
  if (!id) return fail(std::string("bad \"") + key + "\": " + id.message());
  return *id;
}

}  // namespace

Result<std::unique_ptr<Decoder>> make_decoder(const Json& j) {
  // A null stage is a success holding a null pointer, which callers must test for; make_sequence
  // leaves such stages out of its list.
  if (j.is_null()) return std::unique_ptr<Decoder>();
  std::string type = type_of(j);
  if (type == "Sequence") return make_sequence<Decoder, DecoderSeq>(j, "decoders", make_decoder);
  if (type == "ByteLevel") return std::unique_ptr<Decoder>(std::make_unique<ByteLevelDec>());
  if (type == "Metaspace") {
    auto m = std::make_unique<MetaspaceDec>();
    QM_TRY(m->replacement, member<std::string>(j, "replacement", m->replacement));
    QM_TRY(bool add_prefix, member(j, "add_prefix_space", true));
    // "prepend_scheme" wins when present; otherwise "add_prefix_space" picks the default. Any
    // scheme but "never" strips the leading space.
    QM_TRY(auto scheme, member<std::string>(j, "prepend_scheme", add_prefix ? "always" : "never"));
    m->prepend = scheme != "never";
    return std::unique_ptr<Decoder>(std::move(m));
  }
  if (type == "BPEDecoder") {
    auto b = std::make_unique<BpeDec>();
    QM_TRY(b->suffix, member<std::string>(j, "suffix", b->suffix));
    return std::unique_ptr<Decoder>(std::move(b));
  }
  if (type == "WordPiece") {
    auto w = std::make_unique<WordPieceDec>();
    QM_TRY(w->prefix, member<std::string>(j, "prefix", w->prefix));
    QM_TRY(w->cleanup, member(j, "cleanup", true));
    return std::unique_ptr<Decoder>(std::move(w));
  }
  if (type == "ByteFallback") return std::unique_ptr<Decoder>(std::make_unique<ByteFallbackDec>());
  if (type == "Fuse") return std::unique_ptr<Decoder>(std::make_unique<FuseDec>());
  if (type == "Strip") {
    auto s = std::make_unique<StripDec>();
    QM_TRY(s->content, member<std::string>(j, "content", " "));
    QM_TRY(s->start, member<size_t>(j, "start", 0));
    QM_TRY(s->stop, member<size_t>(j, "stop", 0));
    return std::unique_ptr<Decoder>(std::move(s));
  }
  if (type == "Replace") {
    auto r = std::make_unique<ReplaceDec>();
    QM_TRY(r->pattern, Pattern::from(j.value("pattern", Json())));
    QM_TRY(r->content, member<std::string>(j, "content", ""));
    return std::unique_ptr<Decoder>(std::move(r));
  }
  return fail("unsupported decoder " + type);
}

Result<std::unique_ptr<PostProcessor>> make_post_processor(const Json& j) {
  if (j.is_null()) return std::unique_ptr<PostProcessor>();
  std::string type = type_of(j);
  if (type == "Sequence") return make_sequence<PostProcessor, PostSeq>(j, "processors", make_post_processor);
  if (type == "ByteLevel") return std::unique_ptr<PostProcessor>(std::make_unique<Identity>());
  if (type == "TemplateProcessing") {
    auto t = std::make_unique<Template>();
    const Json single = j.value("single", Json());
    const Json specials = j.value("special_tokens", Json::object());
    // A missing "single" is refused here, while missing "special_tokens" reads as an empty object,
    // enough for a template that names none.
    if (!single.is_array() || !specials.is_object()) return fail("bad template");
    for (const auto& item : single) {
      if (item.contains("Sequence")) {
        t->single.emplace_back(std::nullopt);
        continue;
      }
      if (!item.contains("SpecialToken") || !item.at("SpecialToken").contains("id")) return fail("bad template item " + item.dump());
      auto name = item.at("SpecialToken").at("id").get<std::string>();
      if (!specials.contains(name) || !specials.at(name).contains("ids")) return fail("template names unknown token " + name);
      // The ids come from the "special_tokens" entry, not from the template item, and one name may
      // stand for several ids, all added in order.
      const Json& ids = specials.at(name).at("ids");
      if (!ids.is_array()) return fail("bad ids of template token " + name);
      std::vector<int32_t> list;
      for (const auto& id : ids) {
        auto checked = token_id_from(id);
        if (!checked) return fail("bad ids of template token " + name + ": " + checked.message());
        list.push_back(*checked);
      }
      t->single.emplace_back(std::move(list));
    }
    return std::unique_ptr<PostProcessor>(std::move(t));
  }
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    auto t = std::make_unique<Template>();
    QM_TRY(auto cls, pair_id(j, "cls"));
    QM_TRY(auto sep, pair_id(j, "sep"));
    // The same layout as a template of cls, sequence, sep, so Template serves both types and
    // reports both ids through special_ids.
    t->single = {std::vector<int32_t>{cls}, std::nullopt, std::vector<int32_t>{sep}};
    return std::unique_ptr<PostProcessor>(std::move(t));
  }
  return fail("unsupported post-processor " + type);
}

}  // namespace qm::hf_tokenizer::detail
