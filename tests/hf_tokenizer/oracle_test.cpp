// Our tokenizers against the reference tokenizer library, on tokenizer files written here for each
// model family the engines read (byte-level BPE as Whisper's, CLIP's BPE with word-end marks, T5's
// Unigram with a SentencePiece character map, BERT's WordPiece) and on a corpus in many scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hf_tokenizer/internal.h"
#include "hf_tokenizer/oracle_client.h"
#include "hf_tokenizer/tokenizer.h"
#include "hf_tokenizer/tokenizer_files.h"

namespace qm::hf_tokenizer {
namespace {

using Json = nlohmann::json;
using namespace files;

// Texts compared beyond the corpus: the empty text, special tokens inside text, characters that no
// vocabulary below has.
std::vector<std::string> texts_to_compare() {
  std::vector<std::string> texts = corpus();
  texts.insert(texts.end(), {"", "   ", "<|endoftext|> hello<|endoftext|>", "[CLS] hello [SEP]",
                             "unseen: ψ ק ༀ 🦀 ᚠ", "a\xCC\x81\xCC\x82\xCC\x83\xCC\x84\xCC\x85 long grapheme"});
  return texts;
}

// ---- comparison ----

struct Family {
  std::string name;
  Json file;
};

void compare(const std::vector<Family>& families, const std::vector<std::string>& texts = texts_to_compare()) {
  std::vector<std::string> files;
  for (const auto& f : families) files.push_back(f.file.dump());
  auto answer = oracle::run({{"tokenizers", files}, {"texts", texts}});
  ASSERT_TRUE(answer.ok()) << answer.message();
  for (size_t f = 0; f < families.size(); ++f) {
    auto ours = Tokenizer::parse(files[f]);
    ASSERT_TRUE(ours.ok()) << families[f].name << ": " << ours.message();
    for (size_t i = 0; i < texts.size(); ++i) {
      const Json& expected = (*answer)["results"][f][i];
      auto ids = ours->encode(texts[i], true);
      ASSERT_TRUE(ids.ok()) << ids.message();
      EXPECT_EQ(*ids, expected["ids"].get<std::vector<int32_t>>()) << families[f].name << " on \"" << texts[i] << "\"";
      EXPECT_EQ(ours->decode(*ids, true), expected["decoded"].get<std::string>())
          << families[f].name << " decoding \"" << texts[i] << "\"";
    }
  }
}

class Oracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!oracle::installed())
      GTEST_SKIP() << "the reference tokenizer is not installed in tests/clients/node_modules: run scripts/bootstrap";
  }
};

TEST_F(Oracle, ByteLevelBpeAsWhisper) {
  auto bpe = trained("BPE", "ByteLevel", joined_corpus());
  ASSERT_TRUE(bpe.ok()) << bpe.message();
  Json prefixed = whisper_style(*bpe);
  prefixed["pre_tokenizer"]["add_prefix_space"] = true;
  compare({{"whisper", whisper_style(*bpe)}, {"byte-level with a prefix space", prefixed}});
}

TEST_F(Oracle, ClipBpeWithWordEnds) { compare({{"clip", clip_style(corpus())}}); }

TEST_F(Oracle, UnigramWithCharacterMapAsT5) { compare({{"t5", t5_style(corpus())}}); }

TEST_F(Oracle, WordPieceAsBert) {
  auto wordpiece = trained("WordPiece", "Bert", joined_corpus());
  ASSERT_TRUE(wordpiece.ok()) << wordpiece.message();
  Json uncased = bert_style(*wordpiece);
  Json cased = uncased;
  cased["normalizer"] = {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true},
                         {"strip_accents", nullptr}, {"lowercase", false}};
  compare({{"bert uncased", uncased}, {"bert cased", cased}});
}

// Each normalizer and pre-tokenizer in front of the trained byte-level model (its bytes mapped without
// a second split).
TEST_F(Oracle, NormalizersAndPreTokenizers) {
  auto bpe = trained("BPE", "ByteLevel", joined_corpus());
  ASSERT_TRUE(bpe.ok()) << bpe.message();
  const Json bytes = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", false}};
  auto with = [&](Json normalizer, Json pre) {
    Json j = whisper_style(*bpe);
    j["normalizer"] = std::move(normalizer);
    j["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", {std::move(pre), bytes}}};
    return j;
  };
  const Json whitespace = {{"type", "WhitespaceSplit"}};
  auto split = [](const std::string& pattern, const std::string& behavior, bool invert) {
    return Json{{"type", "Split"}, {"pattern", {{"Regex", pattern}}}, {"behavior", behavior}, {"invert", invert}};
  };
  std::vector<Family> families = {
      {"NFC", with({{"type", "NFC"}}, whitespace)},
      {"NFD", with({{"type", "NFD"}}, whitespace)},
      {"NFKC", with({{"type", "NFKC"}}, whitespace)},
      {"NFKD", with({{"type", "NFKD"}}, whitespace)},
      {"lowercase", with({{"type", "Lowercase"}}, whitespace)},
      {"strip accents",
       with({{"type", "Sequence"}, {"normalizers", {{{"type", "NFD"}}, {{"type", "StripAccents"}}}}}, whitespace)},
      {"bert normalizer",
       with({{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true}, {"strip_accents", nullptr},
             {"lowercase", true}},
            whitespace)},
      {"strip and prepend",
       with({{"type", "Sequence"},
             {"normalizers", {{{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}, {{"type", "Prepend"}, {"prepend", "▁"}}}}},
            whitespace)},
      {"replace", with({{"type", "Replace"}, {"pattern", {{"Regex", "[\\p{P}\\p{S}]+"}}}, {"content", " # "}}, whitespace)},
      {"precompiled", with({{"type", "Precompiled"}, {"precompiled_charsmap", t5_charsmap()}}, whitespace)},
      {"whitespace", with(nullptr, {{"type", "Whitespace"}})},
      {"punctuation", with(nullptr, {{"type", "Punctuation"}, {"behavior", "Isolated"}})},
      {"digits", with(nullptr, {{"type", "Digits"}, {"individual_digits", true}})},
      {"digit runs", with(nullptr, {{"type", "Digits"}, {"individual_digits", false}})},
      {"bert pre-tokenizer", with(nullptr, {{"type", "BertPreTokenizer"}})},
      {"metaspace", with(nullptr, {{"type", "Metaspace"}, {"replacement", "▁"}, {"add_prefix_space", true}})},
      {"metaspace without prefix", with(nullptr, {{"type", "Metaspace"}, {"replacement", "▁"}, {"add_prefix_space", false}})},

      {"split letters and numbers", with(nullptr, split("\\p{L}+|\\p{N}+", "Isolated", false))},
      {"split non-Latin ranges", with(nullptr, split("[\\u0400-\\u04FF\\u0370-\\u03FF]+", "MergedWithNext", false))},
      {"split lookahead", with(nullptr, split("\\s+(?!\\S)|\\s", "Removed", false))},
      {"split case-blind", with(nullptr, split("(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+", "Isolated", false))},
      {"split contiguous", with(nullptr, split("\\p{P}", "Contiguous", false))},
      {"split merged with previous", with(nullptr, split("\\s", "MergedWithPrevious", false))},
  };
  compare(families);
}

// Added tokens that are not special are found in the normalized text by their normalized form (a
// token written in capitals under a lower-casing normalizer, a ligature or full-width form under
// NFKC); special ones, and any marked "normalized": false, in the raw text.
TEST_F(Oracle, AddedTokensOnNormalizedText) {
  auto bpe = trained("BPE", "ByteLevel", joined_corpus());
  ASSERT_TRUE(bpe.ok()) << bpe.message();
  auto with = [&](Json normalizer, const std::vector<std::pair<std::string, bool>>& extra) {
    Json j = whisper_style(*bpe);
    j["normalizer"] = std::move(normalizer);
    auto id = static_cast<int64_t>(j["model"]["vocab"].size() + j["added_tokens"].size());
    for (const auto& [content, special] : extra)
      j["added_tokens"].push_back({{"id", id++}, {"content", content}, {"single_word", false}, {"lstrip", false},
                                   {"rstrip", false}, {"normalized", !special}, {"special", special}});
    return j;
  };
  Json raw_word = with({{"type", "Lowercase"}}, {{"Hello World", false}});
  raw_word["added_tokens"].back()["normalized"] = false;
  compare({{"lowercase", with({{"type", "Lowercase"}}, {{"Hello World", false}, {"<|SPECIAL|>", true}})},
           {"nfkc", with({{"type", "NFKC"}}, {{"\xEF\xAC\x81ne", false}, {"\xEF\xBC\xA1\xEF\xBC\xA2", false}, {"\xEF\xAC\x80", true}})},
           {"lowercase, token not normalized", raw_word}},
          {"say HELLO WORLD, Hello World and hello world", "<|SPECIAL|> <|special|>Hello World<|SPECIAL|>",
           "\xEF\xAC\x81ne fine FINE \xEF\xBC\xA1\xEF\xBC\xA2 AB ab \xEF\xAC\x80 ff", "hello worldhello world",
           ""});
}

// The benchmark's long inputs, a word of 100,000 letters and 100,000 characters of the corpus, for
// each family: merging, the lattice and the patterns on long runs give the reference's ids.
TEST_F(Oracle, LongInputsOfEachFamily) {
  auto bpe = trained("BPE", "ByteLevel", joined_corpus());
  auto wordpiece = trained("WordPiece", "Bert", joined_corpus());
  ASSERT_TRUE(bpe.ok() && wordpiece.ok());
  compare({{"whisper", whisper_style(*bpe)},
           {"clip", clip_style(corpus())},
           {"t5", t5_style(corpus())},
           {"bert", bert_style(*wordpiece)}},
          {long_run(100'000), mixed(100'000)});
}

// Long words over a three-letter alphabet, with every pair of tokens up to four letters merged in a
// shuffled order: ranks that disagree with the order tokens are built in, and equal pairs side by side
// ("aaaa..."), where only taking the leftmost first gives the reference's answer. The words are long
// enough for merging to sort its first pairs in several passes.
TEST_F(Oracle, LongWordsMergeInRankOrderLeftmostFirst) {
  std::vector<std::string> tokens = {"a", "b", "c"};
  for (size_t from = 0; tokens.back().size() < 4; ) {
    const size_t end = tokens.size();
    for (size_t i = from; i < end; ++i)
      for (const char* c : {"a", "b", "c"}) tokens.push_back(tokens[i] + c);
    from = end;
  }
  Json vocab = Json::object();
  for (size_t i = 0; i < tokens.size(); ++i) vocab[tokens[i]] = i;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& x : tokens)
    for (const auto& y : tokens)
      if (x.size() + y.size() <= 4) pairs.emplace_back(x, y);
  uint32_t seed = 7;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (size_t i = pairs.size(); i > 1; --i) std::swap(pairs[i - 1], pairs[next() % i]);
  Json merges = Json::array();
  for (const auto& [x, y] : pairs) merges.push_back(x + " " + y);
  Json file = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
  std::vector<std::string> words = {"a", "ab", std::string(5001, 'a'), std::string(4000, 'c') + "b"};
  for (size_t length : {7, 100, 3000, 20000}) {
    std::string word;
    for (size_t i = 0; i < length; ++i) word += static_cast<char>('a' + next() % 3);
    words.push_back(word);
  }
  compare({{"three letters", file}}, words);
}

// An alphabet of 300 characters, more than merging keeps in its table of ranks between single
// characters (the first 256 by code point); the others' pairs are looked up by hash. Long words over
// characters on both sides of that line, with merges between them, of merged tokens with characters
// on either side and of merged tokens with each other (a symbol whose left neighbour spans several
// characters), in shuffled order, and characters no merge names.
TEST_F(Oracle, LongWordsOverALargeAlphabetMergeAsTheReference) {
  std::vector<std::string> chars;
  for (uint32_t cp = 0x100; cp < 0x100 + 300; ++cp) chars.push_back(detail::utf8(cp));
  Json vocab = Json::object();
  for (const auto& c : chars) vocab[c] = vocab.size();
  const std::vector<size_t> merged = {0, 1, 2, 254, 255, 256, 257, 298, 299};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t a : merged)
    for (size_t b : merged) pairs.emplace_back(chars[a], chars[b]);
  for (size_t a : merged)
    for (size_t b : {size_t{0}, size_t{256}, size_t{299}}) {
      pairs.emplace_back(chars[a] + chars[b], chars[a]);
      pairs.emplace_back(chars[b], chars[a] + chars[b]);
      pairs.emplace_back(chars[a] + chars[b], chars[b] + chars[a]);
    }
  uint32_t seed = 11;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (size_t i = pairs.size(); i > 1; --i) std::swap(pairs[i - 1], pairs[next() % i]);
  Json merges = Json::array();
  for (const auto& [x, y] : pairs) {
    if (!vocab.contains(x + y)) vocab[x + y] = vocab.size();
    merges.push_back(x + " " + y);
  }
  Json file = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
  std::vector<std::string> words;
  for (size_t length : {2, 9, 700, 6000}) {
    std::string word;
    for (size_t i = 0; i < length; ++i)
      word += next() % 8 == 0 ? chars[100 + next() % 200] : chars[merged[next() % merged.size()]];
    words.push_back(word);
  }
  compare({{"large alphabet", file}}, words);
}

}  // namespace
}  // namespace qm::hf_tokenizer
