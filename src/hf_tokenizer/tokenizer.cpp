#include "hf_tokenizer/tokenizer.h"

#include <algorithm>

#include "core/atomic_file.h"
#include "hf_tokenizer/internal.h"

namespace qm::hf_tokenizer {

using namespace detail;

namespace {

template <typename T>
Result<T> stage(const char* what, Result<T> r) {
  if (!r) return fail(std::string(what) + ": " + r.message());
  return r;
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool word_char(uint32_t cp) { return cp == '_' || is_letter(cp) || is_number(cp); }

// The code point that ends just before `at`, and the one that starts there.
uint32_t cp_before(std::string_view text, size_t at) {
  size_t b = at;
  while (b > 0 && (static_cast<uint8_t>(text[b - 1]) & 0xC0) == 0x80) --b;
  if (b > 0) --b;
  auto cps = code_points(text.substr(b, at - b));
  return cps.empty() ? 0 : cps.back().cp;
}
uint32_t cp_at(std::string_view text, size_t at) {
  auto cps = code_points(text.substr(at, std::min<size_t>(4, text.size() - at)));
  return cps.empty() ? 0 : cps.front().cp;
}

// Tokenizer files nest a few levels deep; reading, copying and printing JSON recurses once a level,
// so a file nested deeper than this is refused before it is read.
constexpr size_t kMaxJsonDepth = 128;

// The deepest nesting of arrays and objects in a JSON text (brackets inside strings not counted).
size_t json_depth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

void AddedTrie::add(std::string_view key, size_t index) {
  uint32_t node = 0;
  for (char c : key) {
    auto& next = nodes_[node].next;
    auto it = std::find_if(next.begin(), next.end(), [c](const auto& e) { return e.first == c; });
    if (it != next.end()) {
      node = it->second;
      continue;
    }
    auto child = static_cast<uint32_t>(nodes_.size());
    nodes_[node].next.emplace_back(c, child);
    nodes_.emplace_back();
    node = child;
  }
  if (!nodes_[node].token) nodes_[node].token = index;
}

std::vector<AddedTrie::Hit> AddedTrie::at(std::string_view text, size_t at) const {
  std::vector<Hit> found;
  uint32_t node = 0;
  for (size_t k = at; k < text.size(); ++k) {
    const auto& next = nodes_[node].next;
    auto it = std::find_if(next.begin(), next.end(), [c = text[k]](const auto& e) { return e.first == c; });
    if (it == next.end()) break;
    node = it->second;
    if (nodes_[node].token) found.push_back({*nodes_[node].token, k + 1 - at});
  }
  std::reverse(found.begin(), found.end());
  return found;
}

void Pipeline::index_added() {
  for (size_t i = 0; i < added.size(); ++i) {
    const AddedToken& t = added[i];
    if (!t.normalized) {
      raw_added.add(t.content, i);
      continue;
    }
    // A token matched after normalization is looked for in its normalized form: "Hello" under a
    // lower-casing normalizer is found as "hello".
    const std::string key = normalizer ? normalizer->apply(t.content) : t.content;
    if (!key.empty()) normalized_added.add(key, i);
  }
}

namespace {

// Finds the added tokens of `trie` in `text` left to right (at each position the longest that its
// single_word rule allows), appends their ids and calls plain(from, to) for the text before, between
// and after them (lstrip and rstrip take the white space beside a token out of that text).
template <typename Plain>
void split_added(const Pipeline& p, const AddedTrie& trie, std::string_view text, std::vector<int32_t>& ids,
                 Plain plain) {
  if (trie.empty()) {
    plain(size_t{0}, text.size());
    return;
  }
  size_t start = 0;  // beginning of the plain text not yet encoded
  size_t at = 0;
  while (at < text.size()) {
    const AddedToken* hit = nullptr;
    size_t hit_end = at;
    for (const auto& [index, length] : trie.at(text, at)) {
      const AddedToken& t = p.added[index];
      const size_t end = at + length;
      if (t.single_word &&
          ((at > 0 && word_char(cp_before(text, at))) || (end < text.size() && word_char(cp_at(text, end)))))
        continue;
      hit = &t;
      hit_end = end;
      break;
    }
    if (!hit) {
      ++at;
      continue;
    }
    size_t plain_end = at;
    if (hit->lstrip)
      while (plain_end > start && ascii_space(text[plain_end - 1])) --plain_end;
    plain(start, plain_end);
    ids.push_back(hit->id);
    at = hit_end;
    if (hit->rstrip)
      while (at < text.size() && ascii_space(text[at])) ++at;
    start = at;
  }
  plain(start, text.size());
}

}  // namespace

Result<Tokenizer> Tokenizer::load(const std::filesystem::path& tokenizer_json) {
  QM_TRY(auto text, read_file(tokenizer_json));
  return parse(text);
}

Result<Tokenizer> Tokenizer::parse(std::string_view json_text) {
  if (json_depth(json_text) > kMaxJsonDepth)
    return fail("JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
  Json j = Json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
  auto p = std::make_shared<Pipeline>();
  try {
    QM_TRY(p->normalizer, stage("normalizer", make_normalizer(j.value("normalizer", Json()))));
    QM_TRY(p->pre_tokenizer, stage("pre_tokenizer", make_pre_tokenizer(j.value("pre_tokenizer", Json()))));
    QM_TRY(p->model, stage("model", make_model(j.value("model", Json()))));
    QM_TRY(p->post_processor, stage("post_processor", make_post_processor(j.value("post_processor", Json()))));
    QM_TRY(p->decoder, stage("decoder", make_decoder(j.value("decoder", Json()))));
    const Json added = j.value("added_tokens", Json::array());
    if (!added.is_array()) return fail("bad \"added_tokens\"");
    for (const auto& a : added) {
      AddedToken t;
      if (!a.is_object() || !a.contains("id") || !a.contains("content") || !a.at("content").is_string())
        return fail("bad added token " + a.dump());
      auto id = token_id_from(a.at("id"));
      if (!id) return fail("bad added token " + a.dump() + ": bad \"id\": " + id.message());
      t.id = *id;
      t.content = a.at("content").get<std::string>();
      if (t.content.empty()) return fail("empty added token");
      QM_TRY(t.single_word, member(a, "single_word", false));
      QM_TRY(t.lstrip, member(a, "lstrip", false));
      QM_TRY(t.rstrip, member(a, "rstrip", false));
      QM_TRY(t.special, member(a, "special", false));
      QM_TRY(t.normalized, member(a, "normalized", !t.special));
      p->added.push_back(std::move(t));
    }
  } catch (const std::exception& e) {
    // A member of an unexpected JSON type deep inside a stage.
    return fail(std::string("bad tokenizer: ") + e.what());
  }
  std::stable_sort(p->added.begin(), p->added.end(),
                   [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
  for (size_t i = 0; i < p->added.size(); ++i) {
    p->added_by_id[p->added[i].id] = i;
    p->added_by_content.emplace(p->added[i].content, p->added[i].id);
  }
  p->index_added();
  // Ids the post-processor adds must name tokens: an id past the vocabulary would reach the model's
  // embedding table as an index out of its range.
  if (p->post_processor)
    for (int32_t id : p->post_processor->special_ids())
      if (!p->model->vocab.token(id) && !p->added_by_id.contains(id))
        return fail("post_processor: token id " + std::to_string(id) + " is past the vocabulary");
  return Tokenizer(std::move(p));
}

Result<std::vector<int32_t>> Tokenizer::encode(std::string_view raw, bool add_special_tokens) const {
  if (raw.size() > kMaxTextBytes)
    return fail("text of " + std::to_string(raw.size()) + " bytes is past the tokenizer's limit of " +
                std::to_string(kMaxTextBytes) + " bytes");
  const Pipeline& p = *p_;
  // Each copy of a long text is fresh memory, which costs more than reading it: text that is UTF-8
  // already is read where it is, and the stretch given to the pre-tokenizer is moved when it is whole.
  std::string cleaned;
  std::string_view text = raw;
  if (!is_utf8(raw)) {
    cleaned = valid_utf8(raw);
    text = cleaned;
  }
  std::vector<int32_t> ids;
  try {
    // Tokens matched on the raw text come out first; each stretch between them is normalized, the
    // tokens matched on normalized text come out of that, and what is left goes through the
    // pre-tokenizer and the model.
    split_added(p, p.raw_added, text, ids, [&](size_t from, size_t to) {
      if (from >= to) return;
      std::string part(text.substr(from, to - from));
      if (p.normalizer) part = p.normalizer->apply(std::move(part));
      // Normal forms and character maps can lengthen text many times (one character of U+FDFA becomes
      // eighteen); the limit holds for what the later stages get.
      if (part.size() > kMaxTextBytes)
        throw EncodeError("text of " + std::to_string(part.size()) + " bytes after normalization is past the tokenizer's limit of " +
                          std::to_string(kMaxTextBytes) + " bytes");
      // Without added tokens to find in it, the stretch is one piece and nothing reads it after.
      const bool one_piece = p.normalized_added.empty();
      split_added(p, p.normalized_added, part, ids, [&](size_t begin, size_t end) {
        if (begin >= end) return;
        const std::string stretch = one_piece ? std::move(part) : part.substr(begin, end - begin);
        if (!p.pre_tokenizer) return p.model->encode(stretch, ids);
        p.pre_tokenizer->each_piece(stretch, from == 0 && begin == 0,
                                    [&](const std::string& piece) { p.model->encode(piece, ids); });
      });
    });
  } catch (const EncodeError& e) {
    return fail(e.what());
  }
  if (add_special_tokens && p.post_processor) ids = p.post_processor->apply(std::move(ids));
  return ids;
}

std::string Tokenizer::decode(std::span<const int32_t> ids, bool skip_special_tokens) const {
  const Pipeline& p = *p_;
  std::vector<std::string> tokens;
  for (int32_t id : ids) {
    if (auto it = p.added_by_id.find(id); it != p.added_by_id.end()) {
      if (!(skip_special_tokens && p.added[it->second].special)) tokens.push_back(p.added[it->second].content);
      continue;
    }
    if (const std::string* t = p.model->vocab.token(id)) tokens.push_back(*t);
  }
  std::string out;
  if (p.decoder) {
    for (const auto& t : p.decoder->apply(std::move(tokens))) out += t;
    return out;
  }
  for (size_t i = 0; i < tokens.size(); ++i) out += (i ? " " : "") + tokens[i];
  return out;
}

std::optional<int32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = p_->added_by_content.find(std::string(token)); it != p_->added_by_content.end()) return it->second;
  return p_->model->vocab.find(token);
}

std::optional<std::string> Tokenizer::id_to_token(int32_t id) const {
  if (auto it = p_->added_by_id.find(id); it != p_->added_by_id.end()) return p_->added[it->second].content;
  if (const std::string* t = p_->model->vocab.token(id)) return *t;
  return std::nullopt;
}

size_t Tokenizer::vocab_size() const {
  size_t n = p_->model->vocab.size();
  for (const auto& [id, index] : p_->added_by_id)
    if (!p_->model->vocab.token(id)) ++n;
  return n;
}

}  // namespace qm::hf_tokenizer
