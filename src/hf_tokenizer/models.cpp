// The models that turn one pre-token into ids: BPE (byte-level or with an end-of-word suffix),
// Unigram (best segmentation by piece scores) and WordPiece (longest match first).
#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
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

// A buffer whose new elements are left unwritten when it grows, where a vector would clear them: a
// long word's buffers are then touched only where they are used, page by page as they fill.
template <typename T>
class UnclearedBuffer {
 public:
  T* data() { return data_.get(); }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  // At least `size` elements, the first `keep` kept.
  void grow(size_t size, size_t keep) {
    if (size <= size_) return;
    auto bigger = std::make_unique_for_overwrite<T[]>(size);
    std::copy_n(data_.get(), keep, bigger.get());
    data_ = std::move(bigger);
    size_ = size;
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
};

// Candidate pairs as one integer each, rank in the high half and the position of the pair's left
// symbol in the low half: ordering the integers orders by rank, the leftmost first among equals.
constexpr uint64_t candidate(uint32_t rank, uint32_t pos) { return (static_cast<uint64_t>(rank) << 32) | pos; }

// Sorts the first `count` candidates of `keys`, listed by position, into (rank, position) order: a
// stable sort by rank, as a radix sort of the rank (11 bits a pass), so a word of a million symbols
// sorts in a few sequential passes. The passes go back and forth between `keys` and `spare`; the
// answer is where the last pass left it.
const uint64_t* sort_by_rank(UnclearedBuffer<uint64_t>& keys, size_t count, UnclearedBuffer<uint64_t>& spare,
                             uint32_t max_rank) {
  if (count < 512) {
    std::sort(keys.data(), keys.data() + count);
    return keys.data();
  }
  constexpr unsigned kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  spare.grow(count, 0);
  uint64_t* from = keys.data();
  uint64_t* to = spare.data();
  for (unsigned shift = 32; shift < 64 && (max_rank >> (shift - 32)) != 0; shift += kBits) {
    size_t start[kBuckets] = {};
    for (size_t i = 0; i < count; ++i) ++start[(from[i] >> shift) & (kBuckets - 1)];
    size_t at = 0;
    for (size_t& s : start) at += std::exchange(s, at);
    for (size_t i = 0; i < count; ++i) to[start[(from[i] >> shift) & (kBuckets - 1)]++] = from[i];
    std::swap(from, to);
  }
  return from;
}

struct Bpe : Model {
  static uint64_t pair_key(int32_t a, int32_t b) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
  }
  // By the pair of token ids: the merge's rank in the high half, the merged token's id in the low.
  FlatMap64 merges;
  std::string prefix, suffix;
  std::optional<int32_t> unk;
  bool fuse_unk = false, byte_fallback = false, ignore_merges = false;
  // The token of prefix + the character, for the characters below U+0800 (-1: none), so the middle
  // of a word needs no string lookup per character.
  std::vector<int32_t> inner_char_ids;
  // The ranks of the merges between the tokens of the first kDenseChars of those characters (by code
  // point: for byte-level files, the whole byte alphabet), in a square table by their slots (kNoRank:
  // no merge). The middle of a long word is listed from it with no hash probe and no branch on the
  // letters, whose outcome would be as random as the text.
  static constexpr uint32_t kDenseChars = 256, kNoSlot = 0xFFFF, kNoRank = UINT32_MAX;
  std::vector<uint16_t> inner_char_slots;  // by code point, like inner_char_ids (kNoSlot: none)
  std::vector<uint32_t> dense_ranks;
  uint32_t dense_chars = 0;

  struct Merge {
    uint32_t rank;
    int32_t id;  // the merged token
  };
  std::optional<Merge> merge_of(int32_t a, int32_t b) const {
    const uint64_t* v = merges.find(pair_key(a, b));
    if (!v) return std::nullopt;
    return Merge{static_cast<uint32_t>(*v >> 32), static_cast<int32_t>(static_cast<uint32_t>(*v))};
  }
  uint32_t rank_of(int32_t a, int32_t b) const {
    const uint64_t* v = merges.find(pair_key(a, b));
    return v ? static_cast<uint32_t>(*v >> 32) : kNoRank;
  }

  // After the vocabulary and the merges are read.
  void index_chars() {
    inner_char_ids.assign(0x800, -1);
    inner_char_slots.assign(0x800, kNoSlot);
    std::vector<int32_t> slotted;
    for (uint32_t cp = 0; cp < inner_char_ids.size(); ++cp) {
      auto id = vocab.find(prefix + utf8(cp));
      if (!id) continue;
      inner_char_ids[cp] = *id;
      if (slotted.size() == kDenseChars) continue;
      inner_char_slots[cp] = static_cast<uint16_t>(slotted.size());
      slotted.push_back(*id);
    }
    dense_chars = static_cast<uint32_t>(slotted.size());
    dense_ranks.assign(size_t{dense_chars} * dense_chars, kNoRank);
    for (uint32_t a = 0; a < dense_chars; ++a)
      for (uint32_t b = 0; b < dense_chars; ++b) dense_ranks[a * dense_chars + b] = rank_of(slotted[a], slotted[b]);
  }

  // The word's characters as tokens (each with the subword prefix after the first, the last with the
  // end-of-word suffix), given to emit(id, slot) in order (slot: the character's in the dense table,
  // or kNoSlot); a character outside the vocabulary becomes its bytes' tokens or the unknown token
  // (runs of unknowns fused when asked).
  template <typename Emit>
  void initial_symbols(const std::string& word, Emit emit) const {
    bool pending_unk = false;
    std::string s;
    std::vector<int32_t> bytes;
    for (size_t at = 0; at < word.size();) {
      Cpt c = decode_at(word, at);
      at += c.len;
      if (c.pos > 0 && at != word.size() && c.cp < inner_char_ids.size() && inner_char_ids[c.cp] >= 0) {
        if (pending_unk) emit(*unk, kNoSlot);
        pending_unk = false;
        emit(inner_char_ids[c.cp], inner_char_slots[c.cp]);
        continue;
      }
      s.clear();
      if (c.pos > 0) s += prefix;
      s.append(word, c.pos, c.len);
      if (at == word.size()) s += suffix;
      if (auto id = vocab.find(s)) {
        if (pending_unk) emit(*unk, kNoSlot);
        pending_unk = false;
        emit(*id, kNoSlot);
        continue;
      }
      // Bytes go in without closing a pending unknown, as the reference implementation does.
      if (byte_fallback) {
        bytes.clear();
        if (push_bytes(vocab, s, bytes)) {
          for (int32_t id : bytes) emit(id, kNoSlot);
          continue;
        }
      }
      if (!unk) continue;
      if (pending_unk && !fuse_unk) emit(*unk, kNoSlot);
      pending_unk = true;
    }
    if (pending_unk) emit(*unk, kNoSlot);
  }

  // The working memory of one word (8 bytes a symbol, and 8 a first pair with a merge, and as many for
  // sorting them), kept between the words of a thread: memory the process has not touched yet costs a
  // page fault per page, more than the merging itself. The buffers only grow; those of a word past a
  // million symbols are given back after it.
  struct Scratch {
    // A symbol at the position where it starts. One merged into its left neighbour holds -1 - the
    // position of the symbol that took it, so the symbol before a position is found by following
    // those links from the position just before it (shortened as they are followed): no backward
    // link per symbol, which keeps a symbol to 8 bytes.
    struct Symbol {
      int32_t id;
      uint32_t next;
    };
    UnclearedBuffer<Symbol> symbols;
    UnclearedBuffer<uint64_t> pairs, spare;
    std::vector<uint64_t> heap;
    void release_if_large() {
      if (symbols.size() > (size_t{1} << 20)) *this = Scratch{};
    }
  };

  // Merges by rank, the leftmost first among equals, over a list of symbols. The pairs of the
  // word as it starts are listed as its symbols are made, sorted once by (rank, position) and read in
  // order; the pairs that merges create go to a heap, which each step compares with the next sorted
  // pair. A candidate whose pair has changed since it was listed (its symbol merged away, or the
  // pair's rank is not its own) is passed over. A word of n characters takes O(n log n), with the
  // heap holding only created pairs.
  void encode(const std::string& word, std::vector<int32_t>& out) const override {
    if (word.empty()) return;
    if (ignore_merges) {
      if (auto id = vocab.find(word + suffix)) {
        out.push_back(*id);
        return;
      }
    }
    constexpr uint32_t kEnd = UINT32_MAX;
    thread_local Scratch scratch;
    auto& sym = scratch.symbols;
    auto& pairs = scratch.pairs;
    size_t n = 0, listed = 0;  // symbols made; first pairs with a merge
    uint32_t top_rank = 0, last_slot = kNoSlot;
    const bool any_merges = merges.size() != 0;
    initial_symbols(word, [&](int32_t id, uint32_t slot) {
      if (n == sym.size()) {
        // A character gives one token, or one per byte.
        sym.grow(std::max(2 * n, word.size() + 1), n);
        pairs.grow(sym.size(), listed);
      }
      sym[n] = {id, static_cast<uint32_t>(n + 1)};
      if (n > 0 && any_merges) {
        // Written in any case and kept only when there is a merge, so the letters steer no branch.
        const uint32_t rank = (slot | last_slot) < dense_chars ? dense_ranks[last_slot * dense_chars + slot]
                                                               : rank_of(sym[n - 1].id, id);
        const bool found = rank != kNoRank;
        pairs[listed] = candidate(rank, static_cast<uint32_t>(n - 1));
        listed += found;
        top_rank = std::max(top_rank, found ? rank : 0);
      }
      last_slot = slot;
      ++n;
    });
    if (n == 0) {
      scratch.release_if_large();
      return;
    }
    sym[n - 1].next = kEnd;
    size_t merged = 0;
    if (listed > 0) {
      const uint64_t* sorted = sort_by_rank(pairs, listed, scratch.spare, top_rank);
      auto& heap = scratch.heap;
      heap.clear();
      const auto later = std::greater<uint64_t>();
      auto push = [&](uint32_t rank, uint32_t pos) {
        heap.push_back(candidate(rank, pos));
        std::push_heap(heap.begin(), heap.end(), later);
      };
      // The live symbol that covers position `at`, halving the path of links on the way.
      auto owner = [&](uint32_t at) {
        auto up = [&](uint32_t k) { return static_cast<uint32_t>(-1 - sym[k].id); };
        while (sym[at].id < 0) {
          if (sym[up(at)].id < 0) sym[at].id = sym[up(at)].id;
          at = up(at);
        }
        return at;
      };
      constexpr size_t kAhead = 16;  // loads started this many steps before they are needed
      size_t next_sorted = 0;
      for (;;) {
        uint64_t top;
        if (next_sorted < listed && (heap.empty() || sorted[next_sorted] < heap.front())) {
          // Sorted by rank, the positions jump about a long word: fetch the symbols a few pairs ahead.
          if (next_sorted + kAhead < listed) __builtin_prefetch(&sym[static_cast<uint32_t>(sorted[next_sorted + kAhead])]);
          top = sorted[next_sorted++];
        } else if (!heap.empty()) {
          std::pop_heap(heap.begin(), heap.end(), later);
          top = heap.back();
          heap.pop_back();
        } else {
          break;
        }
        const auto pos = static_cast<uint32_t>(top);
        const auto rank = static_cast<uint32_t>(top >> 32);
        auto& s = sym[pos];
        if (s.id < 0 || s.next == kEnd) continue;
        auto& right = sym[s.next];
        auto now = merge_of(s.id, right.id);
        // Each rank names one pair, so a candidate whose rank is not that of the pair there now is stale.
        if (!now || now->rank != rank) continue;
        s.id = now->id;
        right.id = -1 - static_cast<int32_t>(pos);
        ++merged;
        s.next = right.next;
        if (pos > 0) {
          const uint32_t left = owner(pos - 1);
          if (auto m = merge_of(sym[left].id, s.id)) push(m->rank, left);
        }
        if (s.next != kEnd)
          if (auto m = merge_of(s.id, sym[s.next].id)) push(m->rank, pos);
      }
    }
    reserve_more(out, n - merged);
    for (uint32_t i = 0; i != kEnd; i = sym[i].next) out.push_back(sym[i].id);
    scratch.release_if_large();
  }
};

struct Unigram : Model {
  std::vector<double> scores;  // by id
  std::optional<int32_t> unk;
  bool byte_fallback = false;
  double unk_score = -10.0;
  // The pieces as a byte trie: edges by (node << 8 | byte) to the child node, and the piece that ends
  // at each node (-1: none), so the pieces that start at a position are found in one walk.
  FlatMap64 edges;
  std::vector<int32_t> piece_at = {-1};

  // A piece listed twice is found by its last id, as the vocabulary finds it.
  void add_piece(std::string_view piece, int32_t id) {
    uint64_t node = 0;
    for (char c : piece) {
      const uint64_t key = (node << 8) | static_cast<uint8_t>(c);
      if (const uint64_t* child = edges.find(key)) {
        node = *child;
        continue;
      }
      const uint64_t child = piece_at.size();
      piece_at.push_back(-1);
      edges.insert_or_assign(key, child);
      node = child;
    }
    piece_at[node] = id;
  }

  // The lattice of one text, by byte offset (16 bytes a byte), kept between the texts of a thread
  // for the reason the merge buffers are; given back after a text past a megabyte.
  struct Scratch {
    std::vector<double> best;      // the best score of a segmentation of the text before the offset
    std::vector<uint32_t> from;    // where the last piece of that segmentation starts
    std::vector<int32_t> piece;    // that piece (-1: the unknown stand-in for one character)
    void release_if_large() {
      if (best.capacity() > (size_t{1} << 20)) *this = Scratch{};
    }
  };

  void encode(const std::string& text, std::vector<int32_t>& out) const override {
    const size_t n = text.size();
    if (n == 0) return;
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    thread_local Scratch scratch;
    auto& best = scratch.best;
    auto& from = scratch.from;
    auto& piece = scratch.piece;
    best.assign(n + 1, kNone);
    from.assign(n + 1, 0);
    piece.assign(n + 1, -1);
    best[0] = 0;
    for (size_t i = 0; i < n;) {
      const size_t len = decode_at(text, i).len;
      if (best[i] != kNone) {
        bool single = false;  // a piece of just this character
        uint64_t node = 0;
        for (size_t k = i; k < n; ++k) {
          const uint64_t* child = edges.find((node << 8) | static_cast<uint8_t>(text[k]));
          if (!child) break;
          node = *child;
          const int32_t id = piece_at[node];
          if (id < 0) continue;
          const size_t j = k + 1;
          if (j == i + len) single = true;
          const double s = best[i] + scores[static_cast<size_t>(id)];
          if (s > best[j]) {
            best[j] = s;
            from[j] = static_cast<uint32_t>(i);
            piece[j] = id;
          }
        }
        if (!single && best[i] + unk_score > best[i + len]) {
          // Dropping the character would change the text without a word, as the reference refuses to.
          if (!unk)
            throw EncodeError("the character at byte " + std::to_string(i) +
                              " is in no piece and the Unigram model has no \"unk_id\"");
          best[i + len] = best[i] + unk_score;
          from[i + len] = static_cast<uint32_t>(i);
          piece[i + len] = -1;
        }
      }
      i += len;
    }
    // The path, walked back from the end, is written forward into its place at the end of `out`.
    size_t count = 0;
    for (size_t j = n; j > 0; j = from[j]) ++count;
    reserve_more(out, count);
    const size_t first = out.size();
    out.resize(first + count);
    size_t at = out.size();
    for (size_t j = n; j > 0; j = from[j]) out[--at] = piece[j] >= 0 ? piece[j] : -1 - static_cast<int32_t>(from[j]);
    // Unknown stand-ins (held as -1 - their start) become the unknown token, fused, or their bytes.
    if (std::find_if(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), [](int32_t id) { return id < 0; }) ==
        out.end()) {
      scratch.release_if_large();
      return;
    }
    std::vector<int32_t> spans(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    out.resize(first);
    bool last_unknown = false;
    for (size_t k = 0; k < spans.size(); ++k) {
      if (spans[k] >= 0) {
        out.push_back(spans[k]);
        last_unknown = false;
        continue;
      }
      const auto b = static_cast<size_t>(-1 - spans[k]);
      const size_t e = b + decode_at(text, b).len;
      push_unknown(vocab, std::string_view(text).substr(b, e - b), byte_fallback, unk, true, last_unknown, out);
    }
    scratch.release_if_large();
  }
};

struct WordPiece : Model {
  std::string prefix = "##";
  std::optional<int32_t> unk;
  size_t max_chars = 100;
  size_t longest_token = 0;  // in bytes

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
      // Longest first, from the longest stretch that a token could be: a file whose word limit is
      // large would otherwise try every end of the word from every start.
      size_t j = i;
      while (j < cps.size() && cps[j].pos + cps[j].len - cps[i].pos <= longest_token) ++j;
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
    if (!checked) return fail("bad id for token " + token + ": " + checked.message());
    v.add(token, *checked);
  }
  return v;
}

// The "unk_token" member: absent or null for none (or the `fallback` name); a token that the
// vocabulary lacks is refused.
Result<std::optional<int32_t>> unk_token(const Vocab& v, const Json& j, const char* fallback = nullptr) {
  std::string name;
  if (!j.contains("unk_token") || j.at("unk_token").is_null()) {
    if (!fallback) return std::optional<int32_t>();
    name = fallback;
  } else if (j.at("unk_token").is_string()) {
    name = j.at("unk_token").get<std::string>();
  } else {
    return fail("bad \"unk_token\"");
  }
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
      m->merges.insert_or_assign(Bpe::pair_key(*a_id, *b_id),
                                 (static_cast<uint64_t>(rank) << 32) | static_cast<uint32_t>(*joined_id));
      ++rank;
    }
    m->index_chars();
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
      // A score past the largest double (1e400) would make every path through the piece infinite.
      auto score_read = rec::read<double>(entry[1], rec::Source::buffered);
      if (!score_read) return fail("bad score of unigram piece " + piece + ": " + score_read.message());
      const double score = *score_read;
      m->add_piece(piece, id);
      m->vocab.add(std::move(piece), id++);
      m->scores.push_back(score);
      min_score = std::min(min_score, score);
    }
    m->unk_score = min_score - 10.0;
    if (j.contains("unk_id") && !j.at("unk_id").is_null()) {
      auto unk = token_id_from(j.at("unk_id"));
      if (!unk) return fail("bad \"unk_id\": " + unk.message());
      if (static_cast<size_t>(*unk) >= m->scores.size())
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
    // A word that cannot be spelt is the unknown token ("[UNK]" unless named), which must exist:
    // without one the word would vanish from the text.
    QM_TRY(m->unk, unk_token(m->vocab, j, "[UNK]"));
    for (const auto& [token, id] : j.at("vocab").items()) m->longest_token = std::max(m->longest_token, token.size());
    return std::unique_ptr<Model>(std::move(m));
  }
  return fail("unsupported model " + type);
}

}  // namespace qm::hf_tokenizer::detail
