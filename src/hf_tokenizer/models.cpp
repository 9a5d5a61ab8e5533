// The models that turn one pre-token into ids: BPE (byte-level or with an end-of-word suffix),
// Unigram (best segmentation by piece scores) and WordPiece (longest match first).
#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <unordered_map>

#include "hf_tokenizer/internal.h"

namespace qm::hf_tokenizer::detail {

namespace {

std::string byte_token(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "<0x%02X>", b);
  return buf;
}

// Appends the tokens "<0xXX>" of the text's bytes when the vocabulary has all of them.
bool push_bytes(const Vocab& vocab, std::string_view text, std::vector<int32_t>& out) {
  std::vector<int32_t> ids;
  for (char c : text) {
    auto id = vocab.find(byte_token(static_cast<uint8_t>(c)));
    if (!id) return false;
    ids.push_back(*id);
  }
  out.insert(out.end(), ids.begin(), ids.end());
  return true;
}

// Unknown text: its bytes when the vocabulary has byte tokens, else the unknown token once per run.
void push_unknown(const Vocab& vocab, std::string_view text, bool byte_fallback, std::optional<int32_t> unk,
                  bool fuse_unk, bool& last_unknown, std::vector<int32_t>& out) {
  if (byte_fallback && push_bytes(vocab, text, out)) {
    last_unknown = false;
    return;
  }
  if (!unk) return;
  if (!(fuse_unk && last_unknown)) out.push_back(*unk);
  last_unknown = true;
}

struct Bpe : Model {
  struct Merge {
    uint32_t rank;
    int32_t id;  // the merged token
  };
  static uint64_t pair_key(int32_t a, int32_t b) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
  }
  std::unordered_map<uint64_t, Merge> merges;  // by the pair of token ids
  std::string prefix, suffix;
  std::optional<int32_t> unk;
  bool fuse_unk = false, byte_fallback = false, ignore_merges = false;

  const Merge* merge_of(int32_t a, int32_t b) const {
    auto it = merges.find(pair_key(a, b));
    return it == merges.end() ? nullptr : &it->second;
  }

  // The word's characters as tokens (each with the subword prefix after the first, the last with the
  // end-of-word suffix); a character outside the vocabulary becomes its bytes' tokens or the unknown
  // token (runs of unknowns fused when asked).
  std::vector<int32_t> initial_symbols(const std::string& word) const {
    std::vector<int32_t> syms;
    syms.reserve(word.size());
    bool pending_unk = false;
    std::string s;
    for (size_t at = 0; at < word.size();) {
      Cpt c = decode_at(word, at);
      at += c.len;
      s.clear();
      if (c.pos > 0) s += prefix;
      s.append(word, c.pos, c.len);
      if (at == word.size()) s += suffix;
      if (auto id = vocab.find(s)) {
        if (pending_unk) syms.push_back(*unk);
        pending_unk = false;
        syms.push_back(*id);
        continue;
      }
      // Bytes go in without closing a pending unknown, as the reference implementation does.
      if (byte_fallback && push_bytes(vocab, s, syms)) continue;
      if (!unk) continue;
      if (pending_unk && !fuse_unk) syms.push_back(*unk);
      pending_unk = true;
    }
    if (pending_unk) syms.push_back(*unk);
    return syms;
  }

  // Merges by rank (the leftmost first among equals) over a linked list of symbols, with a heap of
  // candidate pairs; a heap entry whose pair has changed since it was pushed is passed over. Each
  // merge costs O(log n), so a word of n characters takes O(n log n).
  void encode(const std::string& word, std::vector<int32_t>& out) const override {
    if (word.empty()) return;
    if (ignore_merges) {
      if (auto id = vocab.find(word + suffix)) {
        out.push_back(*id);
        return;
      }
    }
    std::vector<int32_t> id = initial_symbols(word);
    const size_t n = id.size();
    if (n < 2 || merges.empty()) {
      out.insert(out.end(), id.begin(), id.end());
      return;
    }
    constexpr uint32_t kEnd = UINT32_MAX;
    std::vector<uint32_t> prev(n), next(n);
    std::vector<bool> gone(n, false);
    for (size_t i = 0; i < n; ++i) {
      prev[i] = i == 0 ? kEnd : static_cast<uint32_t>(i - 1);
      next[i] = i + 1 == n ? kEnd : static_cast<uint32_t>(i + 1);
    }
    struct Candidate {
      uint32_t rank;
      uint32_t pos;
      int32_t id;
      bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::vector<Candidate> heap;
    heap.reserve(n);
    for (size_t i = 0; i + 1 < n; ++i)
      if (const Merge* m = merge_of(id[i], id[i + 1])) heap.push_back({m->rank, static_cast<uint32_t>(i), m->id});
    auto later = std::greater<Candidate>();
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      Candidate top = heap.back();
      heap.pop_back();
      uint32_t pos = top.pos;
      if (gone[pos] || next[pos] == kEnd) continue;
      uint32_t right = next[pos];
      const Merge* now = merge_of(id[pos], id[right]);
      if (!now || now->id != top.id) continue;  // stale: the pair changed since
      id[pos] = top.id;
      gone[right] = true;
      next[pos] = next[right];
      if (next[right] != kEnd) prev[next[right]] = pos;
      if (prev[pos] != kEnd)
        if (const Merge* m = merge_of(id[prev[pos]], id[pos])) {
          heap.push_back({m->rank, prev[pos], m->id});
          std::push_heap(heap.begin(), heap.end(), later);
        }
      if (next[pos] != kEnd)
        if (const Merge* m = merge_of(id[pos], id[next[pos]])) {
          heap.push_back({m->rank, pos, m->id});
          std::push_heap(heap.begin(), heap.end(), later);
        }
    }
    for (uint32_t i = 0; i != kEnd; i = next[i]) out.push_back(id[i]);
  }
};

struct Unigram : Model {
  std::vector<double> scores;  // by id
  std::optional<int32_t> unk;
  bool byte_fallback = false;
  size_t max_piece = 1;
  double unk_score = -10.0;

  void encode(const std::string& text, std::vector<int32_t>& out) const override {
    auto cps = code_points(text);
    size_t n = cps.size();
    if (n == 0) return;
    // best[i]: the best segmentation of the first i code points; from[i] where its last piece starts.
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    std::vector<double> best(n + 1, kNone);
    std::vector<size_t> from(n + 1, 0);
    std::vector<int32_t> piece(n + 1, -1);  // -1: the unknown stand-in for one code point
    best[0] = 0;
    for (size_t i = 0; i < n; ++i) {
      if (best[i] == kNone) continue;
      bool single = false;
      for (size_t j = i + 1; j <= n; ++j) {
        size_t bytes = cps[j - 1].pos + cps[j - 1].len - cps[i].pos;
        if (bytes > max_piece) break;
        auto id = vocab.find(std::string_view(text).substr(cps[i].pos, bytes));
        if (!id) continue;
        if (j == i + 1) single = true;
        double s = best[i] + scores[static_cast<size_t>(*id)];
        if (s > best[j]) {
          best[j] = s;
          from[j] = i;
          piece[j] = *id;
        }
      }
      if (!single && best[i] + unk_score > best[i + 1]) {
        best[i + 1] = best[i] + unk_score;
        from[i + 1] = i;
        piece[i + 1] = -1;
      }
    }
    std::vector<std::pair<size_t, size_t>> path;  // (start, end) in code points
    for (size_t j = n; j > 0; j = from[j]) path.emplace_back(from[j], j);
    bool last_unknown = false;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      auto [b, e] = *it;
      if (piece[e] >= 0) {
        out.push_back(piece[e]);
        last_unknown = false;
        continue;
      }
      std::string_view span = std::string_view(text).substr(cps[b].pos, cps[e - 1].pos + cps[e - 1].len - cps[b].pos);
      push_unknown(vocab, span, byte_fallback, unk, true, last_unknown, out);
    }
  }
};

struct WordPiece : Model {
  std::string prefix = "##";
  std::optional<int32_t> unk;
  size_t max_chars = 100;

  void encode(const std::string& word, std::vector<int32_t>& out) const override {
    size_t chars = 0;
    for (char c : word) chars += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
    if (chars > max_chars) {
      if (unk) out.push_back(*unk);
      return;
    }
    auto cps = code_points(word);
    std::vector<int32_t> ids;
    size_t i = 0;
    while (i < cps.size()) {
      std::optional<int32_t> found;
      size_t j = cps.size();
      for (; j > i; --j) {
        std::string sub = (i > 0 ? prefix : "") + word.substr(cps[i].pos, cps[j - 1].pos + cps[j - 1].len - cps[i].pos);
        if ((found = vocab.find(sub))) break;
      }
      if (!found) {
        if (unk) out.push_back(*unk);
        return;
      }
      ids.push_back(*found);
      i = j;
    }
    out.insert(out.end(), ids.begin(), ids.end());
  }
};

Result<Vocab> vocab_from_map(const Json& j) {
  if (!j.is_object()) return fail("bad \"vocab\"");
  Vocab v;
  for (const auto& [token, id] : j.items()) {
    auto checked = token_id_from(id);
    if (!checked) return fail("bad id for token " + token);
    v.add(token, *checked);
  }
  return v;
}

// The "unk_token" member: absent or null for none; a token that the vocabulary lacks is refused.
Result<std::optional<int32_t>> unk_token(const Vocab& v, const Json& j) {
  if (!j.contains("unk_token") || j.at("unk_token").is_null()) return std::optional<int32_t>();
  if (!j.at("unk_token").is_string()) return fail("bad \"unk_token\"");
  auto name = j.at("unk_token").get<std::string>();
  auto id = v.find(name);
  if (!id) return fail("the unknown token " + name + " is missing from the vocabulary");
  return std::optional<int32_t>(*id);
}

}  // namespace

Result<std::unique_ptr<Model>> make_model(const Json& j) {
  if (!j.is_object()) return fail("no model");
  std::string type = j.value("type", j.contains("merges") ? "BPE" : "");
  if (type == "BPE") {
    auto m = std::make_unique<Bpe>();
    QM_TRY(m->vocab, vocab_from_map(j.value("vocab", Json())));
    QM_TRY(m->prefix, member<std::string>(j, "continuing_subword_prefix", ""));
    QM_TRY(m->suffix, member<std::string>(j, "end_of_word_suffix", ""));
    QM_TRY(m->fuse_unk, member(j, "fuse_unk", false));
    QM_TRY(m->byte_fallback, member(j, "byte_fallback", false));
    QM_TRY(m->ignore_merges, member(j, "ignore_merges", false));
    QM_TRY(m->unk, unk_token(m->vocab, j));
    const Json merges = j.value("merges", Json::array());
    if (!merges.is_array()) return fail("bad \"merges\"");
    uint32_t rank = 0;
    for (const auto& merge : merges) {
      std::string a, b;
      if (merge.is_string()) {
        auto s = merge.get<std::string>();
        auto space = s.find(' ', 1);
        if (space == std::string::npos) return fail("bad merge " + s);
        a = s.substr(0, space);
        b = s.substr(space + 1);
      } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
        a = merge[0].get<std::string>();
        b = merge[1].get<std::string>();
      } else {
        return fail("bad merge " + merge.dump());
      }
      std::string joined = a + (!m->prefix.empty() && b.starts_with(m->prefix) ? b.substr(m->prefix.size()) : b);
      auto a_id = m->vocab.find(a), b_id = m->vocab.find(b), joined_id = m->vocab.find(joined);
      for (const auto& [token, found] : {std::pair{&a, &a_id}, std::pair{&b, &b_id}, std::pair{&joined, &joined_id}})
        if (!*found) return fail("merge \"" + a + " " + b + "\" names a token missing from the vocabulary: " + *token);
      // A pair listed twice takes its last rank, as the reference implementation reads it.
      m->merges.insert_or_assign(Bpe::pair_key(*a_id, *b_id), Bpe::Merge{rank++, *joined_id});
    }
    return std::unique_ptr<Model>(std::move(m));
  }
  if (type == "Unigram") {
    auto m = std::make_unique<Unigram>();
    const Json vocab = j.value("vocab", Json());
    if (!vocab.is_array()) return fail("bad \"vocab\"");
    double min_score = 0;
    int32_t id = 0;
    for (const auto& entry : vocab) {
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
        return fail("bad unigram entry " + entry.dump());
      auto piece = entry[0].get<std::string>();
      double score = entry[1].get<double>();
      m->max_piece = std::max(m->max_piece, piece.size());
      m->vocab.add(std::move(piece), id++);
      m->scores.push_back(score);
      min_score = std::min(min_score, score);
    }
    m->unk_score = min_score - 10.0;
    if (j.contains("unk_id") && !j.at("unk_id").is_null()) {
      auto unk = token_id_from(j.at("unk_id"));
      if (!unk || static_cast<size_t>(*unk) >= m->scores.size())
        return fail("\"unk_id\" " + j.at("unk_id").dump() + " is past the vocabulary of " +
                    std::to_string(m->scores.size()) + " pieces");
      m->unk = *unk;
    }
    QM_TRY(m->byte_fallback, member(j, "byte_fallback", false));
    return std::unique_ptr<Model>(std::move(m));
  }
  if (type == "WordPiece") {
    auto m = std::make_unique<WordPiece>();
    QM_TRY(m->vocab, vocab_from_map(j.value("vocab", Json())));
    QM_TRY(m->prefix, member<std::string>(j, "continuing_subword_prefix", "##"));
    QM_TRY(m->max_chars, member<size_t>(j, "max_input_chars_per_word", 100));
    QM_TRY(m->unk, unk_token(m->vocab, j));
    return std::unique_ptr<Model>(std::move(m));
  }
  return fail("unsupported model " + type);
}

}  // namespace qm::hf_tokenizer::detail
