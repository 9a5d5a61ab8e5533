// Tokenizer files of each model family the engines read, built from a corpus, for the tests that
// compare with the reference tokenizer library and for the benchmark.
#include "hf_tokenizer/tokenizer_files.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "hf_tokenizer/internal.h"
#include "hf_tokenizer/oracle_client.h"

namespace qm::hf_tokenizer::files {

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = {
      "Hello, world! It's a test of the tokenizer.",
      "Crème brûlée à la façon de Noël; naïve coöperation — ½ price, déjà vu.",
      "Привет, мир! Съешь же ещё этих мягких французских булок, да выпей чаю.",
      "Γειά σου Κόσμε· ΟΔΥΣΣΕΥΣ ΚΑΙ ΣΟΦΟΣ ἄνθρωπος.",
      "你好，世界。東京は日本の首都です。한국어 텍스트도 있습니다.",
      "مرحبا بالعالم، هذا اختبار ١٢٣ للنص العربي.",
      "नमस्ते दुनिया, यह एक परीक्षण है। ०१२३ क्षत्रिय",
      "emoji 👍🏽 family 👨‍👩‍👧‍👦 flags 🇫🇷🇯🇵 heart ❤️ done",
      "decomposed: e\xCC\x81 a\xCC\x88 o\xCC\x88 o\xCC\x82 A\xCC\x8A n\xCC\x83 and \xD0\x90\xCC\x81 stacked Z\xCD\x91\xCD\xA2",
      "compatibility: ﬁ ﬀ ① ² ｈｅｌｌｏ　ｗｏｒｌｄ ｶﾀｶﾅ Ⅻ ㍿ ℌ … x²",
      "tabs\tand\nnewlines\r\n  multiple   spaces\xC2\xA0nbsp\xE2\x80\x83" "em\xE3\x80\x80ideographic",
      "numbers 3.14159 1,000,000 ٣ ৪ 2nd 10th 1984",
      "don't you'll we've I'M 'quoted' \"double\" (parens) [brackets] {braces} <angle> a_b",
      "MiXeD CaSe İstanbul ǅungla ß STRASSE ẞ ΣΊΣΥΦΟΣ",
      " leading and trailing spaces  ",
  };
  return texts;
}

std::string joined_corpus() {
  std::string all;
  for (int round = 0; round < 3; ++round)
    for (const auto& t : corpus()) all += t + "\n";
  return all;
}

std::string long_run(size_t n) {
  std::string out(n, 'a');
  uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return out;
}

std::string mixed(size_t n) {
  std::string out;
  size_t chars = 0;
  while (chars < n) {
    for (const auto& text : corpus()) {
      for (size_t i = 0; i < text.size() && chars < n; ++i) {
        out += text[i];
        if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) {
          // Count a character at its first byte; copy its continuation bytes whole.
          ++chars;
          while (i + 1 < text.size() && (static_cast<uint8_t>(text[i + 1]) & 0xC0) == 0x80) out += text[++i];
        }
      }
      if (chars >= n) break;
      out += ' ';
      ++chars;
    }
  }
  return out;
}

namespace {

std::string base64(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A SentencePiece character map: a double-array trie (darts-clone units) over the keys' UTF-8 bytes
// whose leaf values are offsets of the NUL-terminated replacements in the blob that follows. Each
// trie node's children get a block of 256 units of their own, so no two nodes compete for a slot.
std::string precompiled_charsmap(const std::map<std::string, std::string>& table) {
  struct Node {
    std::map<uint8_t, size_t> children;
    std::optional<uint32_t> value;
  };
  std::vector<Node> nodes(1);
  std::string blob;
  for (const auto& [key, replacement] : table) {
    size_t n = 0;
    for (char c : key) {
      auto [it, added] = nodes[n].children.emplace(static_cast<uint8_t>(c), nodes.size());
      if (added) nodes.emplace_back();
      n = it->second;
    }
    nodes[n].value = static_cast<uint32_t>(blob.size());
    blob += replacement;
    blob += '\0';
  }
  // Node i's children (and its leaf value, at label 0) live in block i + 1.
  std::vector<uint32_t> units(256 * (nodes.size() + 1), 0);
  std::vector<size_t> position(nodes.size(), 0);  // where each node's own unit is
  auto base = [](size_t node) { return 256 * (node + 1); };
  auto unit = [](uint32_t offset, bool has_leaf, uint8_t label) {
    return (offset << 10) | (has_leaf ? 1u << 8 : 0u) | label;
  };
  units[0] = unit(static_cast<uint32_t>(base(0)), nodes[0].value.has_value(), 0);
  for (size_t n = 0; n < nodes.size(); ++n) {
    for (auto [label, child] : nodes[n].children) {
      size_t at = base(n) ^ label;
      position[child] = at;
      units[at] = unit(static_cast<uint32_t>(at ^ base(child)), nodes[child].value.has_value(), label);
    }
    if (nodes[n].value) units[base(n)] = (1u << 31) | *nodes[n].value;
  }
  std::string out;
  auto put = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  put(static_cast<uint32_t>(units.size() * 4));
  for (uint32_t u : units) put(u);
  return out + blob;
}

}  // namespace

// A map in the spirit of SentencePiece's NFKC one: full-width forms, compatibility characters, spaces,
// and a few whole graphemes (a letter with its combining mark) mapped to their composed forms.
std::string t5_charsmap() {
  std::map<std::string, std::string> table;
  for (uint32_t cp = 0xFF01; cp <= 0xFF5E; ++cp) table[detail::utf8(cp)] = detail::utf8(cp - 0xFF01 + 0x21);
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\xE3\x80\x80", " "}, {"\xC2\xA0", " "}, {"\xE2\x80\x83", " "}, {"ﬁ", "fi"}, {"ﬀ", "ff"},
           {"①", "1"}, {"²", "2"}, {"½", "1⁄2"}, {"Ⅻ", "XII"}, {"㍿", "株式会社"}, {"ℌ", "H"}, {"…", "..."},
           {"ｶ", "カ"}, {"ﾀ", "タ"}, {"ﾅ", "ナ"}, {"e\xCC\x81", "é"}, {"a\xCC\x88", "ä"}, {"A\xCC\x8A", "Å"},
           {"\xCC\x88", ""},  // a diaeresis on a letter the map has no composed form for is dropped
           {"\xD0\x90", "A"}, {"\xD0\x90\xCC\x81", "Á"}, {"ǅ", "Dž"}, {"ſ", "s"}}) {
    table[from] = to;
  }
  return base64(precompiled_charsmap(table));
}

Result<Json> trained(const std::string& model, const std::string& pre_tokenizer, const std::string& text) {
  QM_TRY(auto answer, oracle::run({{"train", {{"model", model}, {"pre_tokenizer", pre_tokenizer}, {"corpus", text}}}}));
  auto j = Json::parse(answer["tokenizer"].get<std::string>(), nullptr, false);
  if (j.is_discarded() || !j.contains("model")) return fail("the reference tokenizer trained no model");
  return j;
}

namespace {

Json special(int64_t id, const std::string& content) {
  return {{"id", id},          {"content", content}, {"single_word", false}, {"lstrip", false},
          {"rstrip", false},   {"normalized", false}, {"special", true}};
}

Json template_of(const std::string& first, int64_t first_id, const std::string& last, int64_t last_id) {
  Json single = Json::array();
  if (!first.empty()) single.push_back({{"SpecialToken", {{"id", first}, {"type_id", 0}}}});
  single.push_back({{"Sequence", {{"id", "A"}, {"type_id", 0}}}});
  single.push_back({{"SpecialToken", {{"id", last}, {"type_id", 0}}}});
  Json tokens = {{last, {{"id", last}, {"ids", {last_id}}, {"tokens", {last}}}}};
  if (!first.empty()) tokens[first] = {{"id", first}, {"ids", {first_id}}, {"tokens", {first}}};
  return {{"type", "TemplateProcessing"}, {"single", single}, {"pair", single}, {"special_tokens", tokens}};
}

}  // namespace

// Whisper's layout: byte-level BPE, special tokens past the vocabulary, a template around the text.
Json whisper_style(Json j) {
  auto n = static_cast<int64_t>(j["model"]["vocab"].size());
  j["added_tokens"] = {special(n, "<|endoftext|>"), special(n + 1, "<|startoftranscript|>")};
  j["post_processor"] = template_of("<|startoftranscript|>", n + 1, "<|endoftext|>", n);
  j["decoder"] = {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}};
  return j;
}

// CLIP's layout: BPE over the byte alphabet with "</w>" on the last symbol of each word. Its merges
// are learnt here by plain pair counting over the corpus' words.
Json clip_style(const std::vector<std::string>& texts) {
  std::vector<std::vector<std::string>> words;
  for (const auto& text : texts) {
    std::string lower;
    for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    size_t at = 0;
    while (at < lower.size()) {
      size_t end = lower.find_first_of(" \t\n\r", at);
      if (end == std::string::npos) end = lower.size();
      if (end > at) {
        std::vector<std::string> symbols;
        for (size_t k = at; k < end; ++k) symbols.push_back(detail::byte_char(static_cast<uint8_t>(lower[k])));
        symbols.back() += "</w>";
        words.push_back(std::move(symbols));
      }
      at = end + 1;
    }
  }
  Json vocab = Json::object();
  auto add = [&](const std::string& token) {
    if (!vocab.contains(token)) vocab[token] = vocab.size();
  };
  for (int b = 0; b < 256; ++b) add(detail::byte_char(static_cast<uint8_t>(b)));
  for (int b = 0; b < 256; ++b) add(detail::byte_char(static_cast<uint8_t>(b)) + "</w>");
  Json merges = Json::array();
  for (int round = 0; round < 400; ++round) {
    std::map<std::pair<std::string, std::string>, int> counts;
    for (const auto& w : words)
      for (size_t i = 0; i + 1 < w.size(); ++i) ++counts[{w[i], w[i + 1]}];
    auto best = std::max_element(counts.begin(), counts.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (best == counts.end() || best->second < 2) break;
    auto [a, b] = best->first;
    merges.push_back(a + " " + b);
    add(a + b);
    for (auto& w : words)
      for (size_t i = 0; i + 1 < w.size(); ++i)
        if (w[i] == a && w[i + 1] == b) {
          w[i] += b;
          w.erase(w.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
  }
  add("<|startoftext|>");
  add("<|endoftext|>");
  int64_t start = vocab["<|startoftext|>"], end = vocab["<|endoftext|>"];
  return {
      {"added_tokens", {special(start, "<|startoftext|>"), special(end, "<|endoftext|>")}},
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers",
         {{{"type", "NFC"}}, {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}}, {{"type", "Lowercase"}}}}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"},
           {"pattern",
            {{"Regex",
              "<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"}}},
           {"behavior", "Removed"},
           {"invert", true}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", false}}}}}},
      {"post_processor",
       {{"type", "RobertaProcessing"},
        {"sep", {"<|endoftext|>", end}},
        {"cls", {"<|startoftext|>", start}},
        {"trim_offsets", false},
        {"add_prefix_space", false}}},
      {"decoder", {{"type", "BPEDecoder"}, {"suffix", "</w>"}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", "<|endoftext|>"},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", "</w>"},
        {"fuse_unk", false},
        {"vocab", vocab},
        {"merges", merges}}},
  };
}

// T5's layout: Unigram over pieces that start words with "▁", the character map as normalizer.
// The pieces are the corpus' characters and the substrings that occur more than once, scored by how
// often they occur.
Json t5_style(const std::vector<std::string>& texts) {
  std::map<std::string, int> counts;
  for (const auto& text : texts) {
    std::string spaced = "\xE2\x96\x81";
    for (char c : text) spaced += c == ' ' ? std::string("\xE2\x96\x81") : std::string(1, c);
    auto cps = detail::code_points(spaced);
    for (size_t i = 0; i < cps.size(); ++i)
      for (size_t len = 1; len <= 6 && i + len <= cps.size(); ++len)
        ++counts[spaced.substr(cps[i].pos, cps[i + len - 1].pos + cps[i + len - 1].len - cps[i].pos)];
  }
  Json vocab = Json::array({Json::array({"<pad>", 0.0}), Json::array({"</s>", 0.0}), Json::array({"<unk>", 0.0})});
  for (const auto& [piece, count] : counts) {
    size_t length = detail::code_points(piece).size();
    if (length > 1 && count < 2) continue;
    vocab.push_back(Json::array({piece, std::log(static_cast<double>(count)) - 1.5 * static_cast<double>(length)}));
  }
  return {
      {"added_tokens", {special(0, "<pad>"), special(1, "</s>"), special(2, "<unk>")}},
      {"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", t5_charsmap()}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "WhitespaceSplit"}}, {{"type", "Metaspace"}, {"replacement", "▁"}, {"add_prefix_space", true}}}}}},
      {"post_processor", template_of("", 0, "</s>", 1)},
      {"decoder", {{"type", "Metaspace"}, {"replacement", "▁"}, {"add_prefix_space", true}}},
      {"model", {{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab}}},
  };
}

// BERT's layout: WordPiece trained by the reference library, its normalizer and pre-tokenizer, the
// special tokens around the text.
Json bert_style(Json j) {
  auto& vocab = j["model"]["vocab"];
  for (const char* name : {"[UNK]", "[CLS]", "[SEP]"})
    if (!vocab.contains(name)) vocab[name] = vocab.size();
  j["model"]["unk_token"] = "[UNK]";
  j["added_tokens"] = {special(vocab["[UNK]"], "[UNK]"), special(vocab["[CLS]"], "[CLS]"), special(vocab["[SEP]"], "[SEP]")};
  j["post_processor"] = {{"type", "BertProcessing"}, {"sep", {"[SEP]", vocab["[SEP]"]}}, {"cls", {"[CLS]", vocab["[CLS]"]}}};
  j["decoder"] = {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}};
  return j;
}

}  // namespace qm::hf_tokenizer::files
