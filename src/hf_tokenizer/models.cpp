// The models that turn one pre-token into ids: BPE (byte-level or with an end-of-word suffix),
// Unigram (best segmentation by piece scores) and WordPiece (longest match first).
#include <algorithm>
#include <cstdio>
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

// Unknown text: its bytes when the vocabulary has byte tokens, else the unknown token once per run.
void push_unknown(const Vocab& vocab, std::string_view text, bool byte_fallback, std::optional<int32_t> unk,
                  bool fuse_unk, bool& last_unknown, std::vector<int32_t>& out) {
  if (byte_fallback) {
    std::vector<int32_t> ids;
    for (char c : text) {
      auto id = vocab.find(byte_token(static_cast<uint8_t>(c)));
      if (!id) break;
      ids.push_back(*id);
    }
    if (ids.size() == text.size()) {
      out.insert(out.end(), ids.begin(), ids.end());
      last_unknown = false;
      return;
    }
  }
  if (!unk) return;
  if (!(fuse_unk && last_unknown)) out.push_back(*unk);
  last_unknown = true;
}

struct Bpe : Model {
  std::unordered_map<std::string, int> ranks;  // "a\0b" -> merge rank
  std::string prefix, suffix;
  std::optional<int32_t> unk;
  bool fuse_unk = false, byte_fallback = false, ignore_merges = false;

  void encode(const std::string& word, std::vector<int32_t>& out) const override {
    if (word.empty()) return;
    if (ignore_merges) {
      if (auto id = vocab.find(word + suffix)) {
        out.push_back(*id);
        return;
      }
    }
    std::vector<std::string> syms;
    for (const auto& c : code_points(word)) syms.push_back((syms.empty() ? "" : prefix) + word.substr(c.pos, c.len));
    syms.back() += suffix;
    // The rank of each adjacent pair, kept up to date around every merge, so a merge costs one scan
    // of integers rather than a lookup of every pair.
    constexpr int kNone = std::numeric_limits<int>::max();
    std::string key;
    auto rank_of = [&](size_t i) {
      key.assign(syms[i]).push_back('\0');
      key += syms[i + 1];
      auto it = ranks.find(key);
      return it == ranks.end() ? kNone : it->second;
    };
    std::vector<int> pair_rank(syms.size() - 1);
    for (size_t i = 0; i + 1 < syms.size(); ++i) pair_rank[i] = rank_of(i);
    while (!pair_rank.empty()) {
      auto best = std::min_element(pair_rank.begin(), pair_rank.end());
      if (*best == kNone) break;
      auto at = static_cast<size_t>(best - pair_rank.begin());
      const std::string& right = syms[at + 1];
      syms[at] += !prefix.empty() && right.starts_with(prefix) ? right.substr(prefix.size()) : right;
      syms.erase(syms.begin() + static_cast<std::ptrdiff_t>(at) + 1);
      pair_rank.erase(pair_rank.begin() + static_cast<std::ptrdiff_t>(at));
      if (at < pair_rank.size()) pair_rank[at] = rank_of(at);
      if (at > 0) pair_rank[at - 1] = rank_of(at - 1);
    }
    bool last_unknown = false;
    for (const auto& s : syms) {
      if (auto id = vocab.find(s)) {
        out.push_back(*id);
        last_unknown = false;
      } else {
        push_unknown(vocab, s, byte_fallback, unk, fuse_unk, last_unknown, out);
      }
    }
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
    auto cps = code_points(word);
    if (cps.size() > max_chars) {
      if (unk) out.push_back(*unk);
      return;
    }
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
    if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > std::numeric_limits<int32_t>::max())
      return fail("bad id for token " + token);
    v.add(token, id.get<int32_t>());
  }
  return v;
}

std::optional<int32_t> token_id(const Vocab& v, const Json& j, const char* key) {
  if (!j.contains(key) || !j.at(key).is_string()) return std::nullopt;
  return v.find(j.at(key).get<std::string>());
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
    m->unk = token_id(m->vocab, j, "unk_token");
    const Json merges = j.value("merges", Json::array());
    if (!merges.is_array()) return fail("bad \"merges\"");
    int rank = 0;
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
      // The first listing of a pair wins.
      m->ranks.emplace(a + '\0' + b, rank++);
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
    QM_TRY(auto unk, member<int64_t>(j, "unk_id", -1));
    if (unk >= static_cast<int64_t>(m->scores.size())) return fail("bad \"unk_id\"");
    if (unk >= 0) m->unk = static_cast<int32_t>(unk);
    QM_TRY(m->byte_fallback, member(j, "byte_fallback", false));
    return std::unique_ptr<Model>(std::move(m));
  }
  if (type == "WordPiece") {
    auto m = std::make_unique<WordPiece>();
    QM_TRY(m->vocab, vocab_from_map(j.value("vocab", Json())));
    QM_TRY(m->prefix, member<std::string>(j, "continuing_subword_prefix", "##"));
    QM_TRY(m->max_chars, member<size_t>(j, "max_input_chars_per_word", 100));
    m->unk = token_id(m->vocab, j, "unk_token");
    return std::unique_ptr<Model>(std::move(m));
  }
  return fail("unsupported model " + type);
}

}  // namespace qm::hf_tokenizer::detail
