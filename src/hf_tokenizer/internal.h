// The tokenizer's stages. Each stage is read once from its JSON object into one of these classes; an
// unknown stage type fails the load, so a tokenizer we cannot follow is refused instead of encoding
// text into ids the model never saw.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "records/records.h"

namespace qm::hf_tokenizer::detail {

using Json = nlohmann::json;

// ---- text ----

// A failure while encoding one text (a pattern the regex engine gives up on, a text past the size
// limit). Thrown inside the module and answered as an error by Tokenizer::encode.
struct EncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One code point of a UTF-8 text and where it sits. A byte that starts no valid sequence stands alone
// as U+FFFD, so text that is not UTF-8 still splits into whole bytes.
struct Cpt {
  uint32_t cp;
  size_t pos;
  size_t len;
};
// The code point that starts at byte `i` (< text.size()).
inline Cpt decode_at(std::string_view s, size_t i) {
  auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) return {b, i, 1};
  size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, i, 1};
  uint32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, i, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters either.
  static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, i, 1};
  return {cp, i, len};
}
// Calls f(Cpt) for each code point of the text, in order.
template <typename F>
void for_each_cp(std::string_view s, F f) {
  for (size_t i = 0; i < s.size();) {
    Cpt c = decode_at(s, i);
    f(c);
    i += c.len;
  }
}
std::vector<Cpt> code_points(std::string_view text);
std::string utf8(uint32_t cp);
// The text with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);
bool is_utf8(std::string_view text);

// Unicode general categories and properties, from ICU.
bool is_letter(uint32_t cp);       // L
bool is_number(uint32_t cp);       // N
bool is_space(uint32_t cp);        // White_Space
bool is_punctuation(uint32_t cp);  // P and the ASCII punctuation characters
bool is_mark(uint32_t cp);         // M
bool is_nonspacing_mark(uint32_t cp);  // Mn
// A word character as Unicode regular expressions define \w: Alphabetic, M, Nd, Pc, Join_Control.
bool is_word(uint32_t cp);
bool is_other(uint32_t cp);        // C (control, format, unassigned, private use, surrogate)
bool is_cjk(uint32_t cp);          // the CJK ideograph blocks that BERT puts apart

enum class NormalForm { NFC, NFD, NFKC, NFKD };
std::string normalize(std::string_view text, NormalForm form);
// Full Unicode lower-casing (final sigma, one character to several).
std::string lowercase(std::string_view text);
// Calls each(begin, end) with the byte range of each extended grapheme cluster, in order.
void for_each_grapheme(std::string_view text, const std::function<void(size_t, size_t)>& each);

// Byte-level alphabet: every byte as one printable character.
const std::string& byte_char(uint8_t byte);
std::optional<uint8_t> char_byte(uint32_t cp);

// A pattern in the tokenizer file's regex dialect (Oniguruma's: Unicode classes, lookaround,
// case-blind groups), matched over UTF-8 text.
class Regex {
 public:
  static Result<Regex> compile(std::string_view pattern);
  // Byte ranges [begin, end) of the non-overlapping, non-empty matches, left to right. Throws
  // EncodeError when the engine gives up.
  std::vector<std::pair<size_t, size_t>> find_all(std::string_view text) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> re_;
};

// The pattern with the greedy `+` or `*` that ends a top-level alternative made possessive (`++`,
// `*+`). Nothing follows such a quantifier, so the first match the engine finds is the same, but a
// greedy one keeps a way back for each character it takes: a run of a million letters costs tens of
// megabytes and time out of proportion, where a possessive one is a plain loop. Patterns with
// comments or free spacing are left as they are.
std::string possessive_ends(std::string_view pattern);

// A "pattern" member: {"String": s} or {"Regex": r}.
struct Pattern {
  std::string literal;
  std::optional<Regex> regex;
  static Result<Pattern> from(const Json& j);
  std::vector<std::pair<size_t, size_t>> find_all(std::string_view text) const;
  std::string replace_all(std::string_view text, std::string_view content) const;
};

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };
Result<Behavior> behavior_from(const Json& j);
// Splits `text` at `matches` (the delimiters, or with invert the kept parts); empty pieces dropped.
// The pieces are appended to `out`, or returned.
void split_at(std::string_view text, const std::vector<std::pair<size_t, size_t>>& matches, Behavior behavior,
              bool invert, std::vector<std::string>& out);
std::vector<std::string> split_at(std::string_view text, const std::vector<std::pair<size_t, size_t>>& matches,
                                  Behavior behavior, bool invert);

// Room for `more` elements, growing geometrically so that many small reservations stay linear.
// Reserved memory that is never written costs no page.
template <typename T>
void reserve_more(std::vector<T>& v, size_t more) {
  if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

// ---- stages ----

struct Normalizer {
  virtual ~Normalizer() = default;
  virtual std::string apply(std::string text) const = 0;
};
Result<std::unique_ptr<Normalizer>> make_normalizer(const Json& j);

struct PreTokenizer {
  using PieceFn = std::function<void(const std::string&)>;
  virtual ~PreTokenizer() = default;
  // Calls each(piece) for the pieces of `text` in order, each as soon as it is made, so a long text
  // is not held as a list of pieces after every stage. `text_start`: the text is the start of the text
  // given to encode (no added token before it).
  virtual void each_piece(const std::string& text, bool text_start, const PieceFn& each) const = 0;
  // The pieces of `text`, listed.
  std::vector<std::string> apply(const std::string& text, bool text_start) const {
    std::vector<std::string> pieces;
    each_piece(text, text_start, [&](const std::string& piece) { pieces.push_back(piece); });
    return pieces;
  }
};
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const Json& j);

// Looks up strings by view, without building a key string for each lookup.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A hash table from 64-bit keys to 64-bit values (open addressing, linear probing), for the lookups
// of inner loops (pairs of token ids, trie edges): one probe usually touches one cache line, where a
// node-based map chases pointers.
class FlatMap64 {
 public:
  static constexpr uint64_t kNoKey = ~uint64_t{0};  // never stored

  void insert_or_assign(uint64_t key, uint64_t value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    Slot* s = probe(key);
    if (s->key == kNoKey) {
      s->key = key;
      ++size_;
    }
    s->value = value;
  }
  const uint64_t* find(uint64_t key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = slot_of(key);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s.value;
      if (s.key == kNoKey) return nullptr;
    }
  }
  size_t size() const { return size_; }
  // Starts loading the slot a later find(key) reads first, for loops that know their next keys.
  void prefetch(uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(key)]);
  }

 private:
  struct Slot {
    uint64_t key = kNoKey;
    uint64_t value = 0;
  };
  size_t slot_of(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
  Slot* probe(uint64_t key) {
    for (size_t i = slot_of(key);; i = (i + 1) & (slots_.size() - 1))
      if (slots_[i].key == key || slots_[i].key == kNoKey) return &slots_[i];
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    for (const Slot& s : old)
      if (s.key != kNoKey) *probe(s.key) = s;
  }
  std::vector<Slot> slots_;
  size_t size_ = 0;
  unsigned shift_ = 64;
};

class Vocab {
 public:
  void add(std::string token, int32_t id);
  std::optional<int32_t> find(std::string_view token) const;
  const std::string* token(int32_t id) const;
  size_t size() const { return by_token_.size(); }

 private:
  std::unordered_map<std::string, int32_t, TextHash, std::equal_to<>> by_token_;
  std::unordered_map<int32_t, std::string> by_id_;
};

struct Model {
  virtual ~Model() = default;
  virtual void encode(const std::string& piece, std::vector<int32_t>& out) const = 0;
  Vocab vocab;
};
Result<std::unique_ptr<Model>> make_model(const Json& j);

struct Decoder {
  virtual ~Decoder() = default;
  virtual std::vector<std::string> apply(std::vector<std::string> tokens) const = 0;
};
Result<std::unique_ptr<Decoder>> make_decoder(const Json& j);

struct PostProcessor {
  virtual ~PostProcessor() = default;
  virtual std::vector<int32_t> apply(std::vector<int32_t> ids) const = 0;
  // Every id the processor may add, for checking against the vocabulary at load.
  virtual std::vector<int32_t> special_ids() const = 0;
};
Result<std::unique_ptr<PostProcessor>> make_post_processor(const Json& j);

struct AddedToken {
  int32_t id = 0;
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool special = false;
  // Found in the normalized text (by its normalized content) rather than in the raw text; the file's
  // "normalized", which defaults to true for all but special tokens.
  bool normalized = true;
};

// A byte trie over added tokens' contents, so finding them costs the length of the longest one per
// position of the text rather than their number.
class AddedTrie {
 public:
  AddedTrie() : nodes_(1) {}
  // `index` names the token (into Pipeline::added); of two with one key the first added is found.
  void add(std::string_view key, size_t index);
  bool empty() const { return nodes_.size() == 1; }
  struct Hit {
    size_t index;
    size_t length;  // of the key, in bytes
  };
  // The tokens whose key starts at `at`, longest first.
  std::vector<Hit> at(std::string_view text, size_t at) const;

 private:
  struct Node {
    std::vector<std::pair<char, uint32_t>> next;
    std::optional<size_t> token;
  };
  std::vector<Node> nodes_;
};

struct Pipeline {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  std::vector<AddedToken> added;  // longest content first, for matching
  std::unordered_map<int32_t, size_t> added_by_id;
  std::unordered_map<std::string, int32_t> added_by_content;
  // The added tokens matched in the raw text, and those matched (by their normalized content) in the
  // normalized text between them, as the reference library does.
  AddedTrie raw_added, normalized_added;
  void index_added();
};

// Reads an optional member by the record layer's rules (a count takes only an integer in its type's
// range, a flag only a boolean), failing with the member's name and what was wrong:
// `bad "max_input_chars_per_word": invalid type: floating point `4.4e30`, expected u64`.
template <typename T>
Result<T> member(const Json& j, const char* key, T fallback) {
  if (!j.is_object() || !j.contains(key) || j.at(key).is_null()) return fallback;
  auto read = rec::read<T>(j.at(key), rec::Source::buffered);
  if (!read) return fail(std::string("bad \"") + key + "\": " + read.message());
  return read;
}

// A token id: an integer from 0 to the largest int32_t ("invalid value: integer `-1`, expected an
// integer from 0 to 2147483647").
Result<int32_t> token_id_from(const Json& j);

inline std::string type_of(const Json& j) {
  return j.is_object() && j.contains("type") && j.at("type").is_string() ? j.at("type").get<std::string>() : "";
}

// A "Sequence" stage: the stages listed under `key`, run in order. `Seq` has a `parts` list.
template <typename Base, typename Seq, typename Make>
Result<std::unique_ptr<Base>> make_sequence(const Json& j, const char* key, Make make) {
  auto seq = std::make_unique<Seq>();
  if (!j.contains(key) || !j.at(key).is_array()) return fail(std::string("bad \"") + key + "\"");
  for (const auto& part : j.at(key)) {
    QM_TRY(auto stage, make(part));
    if (stage) seq->parts.push_back(std::move(stage));
  }
  return std::unique_ptr<Base>(std::move(seq));
}

}  // namespace qm::hf_tokenizer::detail
