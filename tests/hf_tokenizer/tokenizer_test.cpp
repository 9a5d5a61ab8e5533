/*
 * Builds small tokenizer definitions as JSON, parses them and checks the exact ids, texts and
 * error messages that come back. Three base definitions (byte-level BPE, BPE with an end-of-word
 * suffix, Unigram with Metaspace) have vocabularies small enough to work out the ids by hand.
 * Later tests copy one of them, change a member and look at the effect. The tests of single stages
 * go below the tokenizer and call the splitting, regex and pre-tokenizer functions directly. The
 * bad-input tests compare whole messages in most cases, so the wording of an error is part of what
 * is fixed here.
 */
#include "hf_tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include <nlohmann/json.hpp>

#include "hf_tokenizer/internal.h"

namespace qm::hf_tokenizer {
namespace {

using Json = nlohmann::json;
using Ids = std::vector<int32_t>;

// Turns the JSON into text first, so a definition passes through the same parsing as a file's
// contents. EXPECT is used because gtest's ASSERT needs a function that returns void.
Tokenizer make(const Json& j) {
  auto t = Tokenizer::parse(j.dump());
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.message());
  return std::move(t).value();
}

// ---- byte-level BPE, as speech-recognition models use ----

Json byte_level_json() {
  // "Ġ" is the byte-level character of a space; "Ã" and "©" those of the bytes C3 and A9 ("é").
  Json vocab = {{"h", 0}, {"e", 1}, {"l", 2}, {"o", 3}, {"Ġ", 4}, {"w", 5}, {"r", 6}, {"d", 7},
                {"he", 8}, {"ll", 9}, {"hell", 10}, {"hello", 11}, {"Ġw", 12}, {"oĠ", 13},
                {"Ã", 14}, {"©", 15}, {"Ã©", 16}, {"!", 17}, {"'", 18}, {"s", 19}, {"'s", 20},
                {"Ċ", 21}};
  // The vocabulary takes ids 0 to 21 and the added tokens 100 to 103, so the ids between them name
  // nothing and can serve as unknown ids. Merge rank is the position in the list. The template
  // names its special tokens by content and takes their ids from "special_tokens", here 101 before
  // the text and 100 after it.
  return {
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
      {"model",
       {{"type", "BPE"},
        {"vocab", vocab},
        // "o Ġ" is ranked first: it must never join across two words.
        {"merges", {"o Ġ", "h e", "l l", "he ll", "hell o", "Ġ w", "Ã ©", "' s"}}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"SpecialToken", {{"id", "<|startoftranscript|>"}, {"type_id", 0}}}},
                    {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                    {{"SpecialToken", {{"id", "<|endoftext|>"}, {"type_id", 0}}}}}},
        {"special_tokens",
         {{"<|startoftranscript|>", {{"id", "<|startoftranscript|>"}, {"ids", {101}}, {"tokens", {"<|startoftranscript|>"}}}},
          {"<|endoftext|>", {{"id", "<|endoftext|>"}, {"ids", {100}}, {"tokens", {"<|endoftext|>"}}}}}}}},
      {"decoder", {{"type", "ByteLevel"}}},
      {"added_tokens",
       {{{"id", 100}, {"content", "<|endoftext|>"}, {"special", true}},
        {{"id", 101}, {"content", "<|startoftranscript|>"}, {"special", true}},
        {{"id", 102}, {"content", "<|en|>"}, {"special", true}},
        {{"id", 103}, {"content", " plain"}, {"special", false}}}},
  };
}

// Shows that the lowest-ranked pair is joined first, within one word at a time. "hello" goes h e l
// l o, then "he" (rank 1), "ll" (rank 2), "hell" (rank 3) and "hello" (rank 4), which is id 11.
TEST(ByteLevelBpe, EncodesWithRankedMergesWithinWords) {
  auto t = make(byte_level_json());
  struct Case {
    std::string text;
    Ids ids;
  } cases[] = {
      {"hello", {11}},
      {"hello world", {11, 12, 3, 6, 2, 7}},  // "hello" "Ġw" "o" "r" "l" "d": no "oĠ" across words
      {"he's", {8, 20}},                      // the contraction is a word of its own
      {"é", {16}},
      {"hello\n", {11, 21}},
      {"", {}},
  };
  // With false as the second argument the template stays out, so the ids are those of the text
  // alone and empty text gives an empty list.
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.text, false).value(), c.ids) << c.text;
  // One long word: the merges still apply everywhere in it.
  std::string word;
  // 5,000 letters without a space are one piece for the word pattern. No merge joins "o" to "h",
  // so the copies cannot grow into each other and exactly 1,000 ids must come out.
  for (int i = 0; i < 1000; ++i) word += "hello";
  EXPECT_EQ(t.encode(word, false).value(), Ids(1000, 11));
}

// Added tokens are cut out of the text before BPE sees it. The template's own tokens come on top,
// and only when asked for.
TEST(ByteLevelBpe, AddedTokensAndTemplate) {
  auto t = make(byte_level_json());
  // "<", "|", "n" and ">" are not in the vocabulary, so "<|en|>" can become 102 only by being
  // matched whole as an added token.
  EXPECT_EQ(t.encode("<|en|>hello<|endoftext|>", false).value(), (Ids{102, 11, 100}));
  EXPECT_EQ(t.encode("hello", true).value(), (Ids{101, 11, 100}));
  EXPECT_EQ(t.token_to_id("<|en|>"), 102);
  EXPECT_EQ(t.token_to_id("hello"), 11);
  EXPECT_EQ(t.token_to_id("<|de|>"), std::nullopt);
  EXPECT_EQ(t.id_to_token(101), "<|startoftranscript|>");
  // The lookup gives the token as the vocabulary spells it, in byte-level characters. Turning
  // those back into "é" is the decoder's work.
  EXPECT_EQ(t.id_to_token(16), "Ã©");
  EXPECT_EQ(t.id_to_token(99), std::nullopt);
  // The size counts entries, 22 in the vocabulary and 4 added, not the highest id plus one, which
  // would be 104.
  EXPECT_EQ(t.vocab_size(), 22u + 4u);
}

// Decoding has to join the bytes of all pieces before it reads them as UTF-8, since one character
// may be spread over several ids: 14 is the byte C3 and 15 the byte A9, and together they are "é".
TEST(ByteLevelBpe, DecodesBytePiecesAndSkipsSpecials) {
  auto t = make(byte_level_json());
  struct Case {
    Ids ids;
    bool skip;
    std::string text;
  } cases[] = {
      {{101, 11, 12, 3, 6, 2, 7, 100}, true, "hello world"},
      {{101, 11, 100}, false, "<|startoftranscript|>hello<|endoftext|>"},
      {{14, 15}, true, "é"},          // one character from two byte pieces
      {{16}, true, "é"},
      {{14}, true, "\xEF\xBF\xBD"},  // half a character is replaced, not passed on as a broken byte
      {{103, 17}, true, " plain!"},  // an added token that is not special stays
      {{11, 9999}, true, "hello"},   // an unknown id is passed over
  };
  // decode gives its text directly, while encode gives a result that can fail and has to be
  // unwrapped.
  for (const auto& c : cases) EXPECT_EQ(t.decode(c.ids, c.skip), c.text);
}

TEST(ByteLevelBpe, PreTokenizerSplitsLikeTheWordPattern) {
  // "use_regex" is left out here, and the splits expected below show that the word pattern is on
  // by default.
  auto pre = detail::make_pre_tokenizer(Json{{"type", "ByteLevel"}, {"add_prefix_space", false}});
  ASSERT_TRUE(pre.ok());
  auto split = [&](std::string s) {
    auto pieces = (*pre)->apply({s}, true);
    // Back to plain bytes for reading.
    std::vector<std::string> out;
    for (const auto& p : pieces) {
      std::string bytes;
      // After the byte-level step every character of a piece stands for one byte, so the lookup is
      // dereferenced without a check. "ö" is two such characters and becomes its two UTF-8 bytes
      // again.
      for (const auto& c : detail::code_points(p)) bytes += static_cast<char>(*detail::char_byte(c.cp));
      out.push_back(bytes);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(split("I'm here"), (V{"I", "'m", " here"}));
  // A white-space run before a word gives up its last space, which the word takes as its own
  // start: two spaces become " " and " b".
  EXPECT_EQ(split("a  b"), (V{"a", " ", " b"}));
  // The word pattern lets a word take a leading space but not a line break, so the second "\n" is
  // a piece of its own and does not join "y".
  EXPECT_EQ(split("x\n\ny"), (V{"x", "\n", "\n", "y"}));  // the run leaves its last character
  EXPECT_EQ(split("ab12 !?"), (V{"ab", "12", " !?"}));
  // Nothing follows these spaces, so the run has no word to leave its last one to and stays whole.
  EXPECT_EQ(split("end  "), (V{"end", "  "}));
  EXPECT_EQ(split("größe über"), (V{"größe", " über"}));
}

// ---- BPE with an end-of-word suffix, as CLIP text encoders use ----

Json clip_json() {
  // A symbol inside a word and the same symbol at its end are different tokens: "o" is 3 and
  // "o</w>" is 6. The two special tokens sit far above the other ids, so the vocabulary is not a
  // dense range.
  Json vocab = {{"a", 0}, {"p", 1}, {"h", 2}, {"o", 3}, {"t", 4}, {"a</w>", 5}, {"o</w>", 6},
                {"ph", 7}, {"pho", 8}, {"phot", 9}, {"photo</w>", 10}, {"!</w>", 11}, {"t</w>", 12},
                {"<|startoftext|>", 49406}, {"<|endoftext|>", 49407}};
  // "Removed" with "invert" keeps what the pattern matches and drops what lies between, which is
  // how white space disappears. The ByteLevel stage after it has "use_regex" off and so only
  // respells bytes. The merges are written as pairs here, where the byte-level definition writes
  // "h e". Json::array is needed for them because nlohmann::json reads nested braces of
  // string-first pairs as an object.
  return {
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers",
         {{{"type", "NFC"}},
          {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}},
          {{"type", "Lowercase"}}}}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"},
           {"pattern", {{"Regex", "<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"}}},
           {"behavior", "Removed"},
           {"invert", true}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", false}}}}}},
      {"model",
       {{"type", "BPE"},
        {"vocab", vocab},
        {"merges", Json::array({Json::array({"p", "h"}), Json::array({"ph", "o"}), Json::array({"pho", "t"}),
                                Json::array({"phot", "o</w>"})})},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", "</w>"},
        {"unk_token", "<|endoftext|>"}}},
      {"post_processor",
       {{"type", "RobertaProcessing"}, {"sep", {"<|endoftext|>", 49407}}, {"cls", {"<|startoftext|>", 49406}}}},
      {"decoder", {{"type", "BPEDecoder"}, {"suffix", "</w>"}}},
      {"added_tokens",
       {{{"id", 49406}, {"content", "<|startoftext|>"}, {"special", true}},
        {{"id", 49407}, {"content", "<|endoftext|>"}, {"special", true}}}},
  };
}

TEST(ClipBpe, LowerCasesSplitsAndMarksWordEnds) {
  // The two spaces become one, the letters turn lower case, and the pattern leaves "a", "photo"
  // and "!". "photo" starts as p h o t o</w> and grows through "ph", "pho" and "phot" to id 10.
  auto t = make(clip_json());
  EXPECT_EQ(t.encode("A  PHOTO!", false).value(), (Ids{5, 10, 11}));
  // RobertaProcessing puts "cls" (49406) before the text and "sep" (49407) after it.
  EXPECT_EQ(t.encode("a photo", true).value(), (Ids{49406, 5, 10, 49407}));
  // The tab and the line break around the letter fall outside each match, so they leave no id
  // behind.
  EXPECT_EQ(t.encode("\tA\n", false).value(), (Ids{5}));
  // "pot": "p" "o" "t</w>" all known, no merge applies.
  EXPECT_EQ(t.encode("pot", false).value(), (Ids{1, 3, 12}));
  // "x" is not in the vocabulary: the unknown token stands for it.
  EXPECT_EQ(t.encode("x", false).value(), (Ids{49407}));
  // Each "</w>" turns into a space except at the end of the text. The space before "!" was not in
  // the original phrase "a photo!": the decoder knows word ends, not whether white space stood
  // there.
  EXPECT_EQ(t.decode(Ids{49406, 5, 10, 11, 49407}, true), "a photo !");
}

// ---- Unigram with the Metaspace pre-tokenizer, as T5 uses ----

Json t5_json() {
  // A Unigram vocabulary is a list, and a piece's id is its position in it: "▁he" is 5, "llo" is
  // 6, "▁lo" is 14. The second value is a score, where higher is better. Json::array keeps the
  // entries a list, as nested braces would make an object of them.
  Json vocab = Json::array({Json::array({"<pad>", 0.0}), Json::array({"</s>", 0.0}), Json::array({"<unk>", 0.0}),
                            Json::array({"▁", -2.0}), Json::array({"▁hello", -3.0}), Json::array({"▁he", -1.5}),
                            Json::array({"llo", -1.0}), Json::array({"▁world", -4.0}), Json::array({"h", -5.0}),
                            Json::array({"e", -5.0}), Json::array({"l", -5.0}), Json::array({"o", -5.0}),
                            Json::array({"▁wor", -1.0}), Json::array({"ld", -1.0}), Json::array({"▁lo", -3.0})});
  // WhitespaceSplit drops the white space and Metaspace then puts "▁" before each word, so the
  // number of spaces in the text has no effect on the ids. "unk_id" 2 points at "<unk>", and the
  // null character map must be accepted by the load.
  return {
      {"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", nullptr}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "WhitespaceSplit"}}, {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}, {"split", true}}}}}},
      {"model", {{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab}, {"byte_fallback", false}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}, {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
        {"special_tokens", {{"</s>", {{"id", "</s>"}, {"ids", {1}}, {"tokens", {"</s>"}}}}}}}},
      {"decoder", {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}, {"split", true}}},
      {"added_tokens",
       {{{"id", 0}, {"content", "<pad>"}, {"special", true}},
        {{"id", 1}, {"content", "</s>"}, {"special", true}},
        {{"id", 2}, {"content", "<unk>"}, {"special", true}}}},
  };
}

// The segmentation with the highest sum of scores wins, not the longest piece and not the fewest
// pieces.
TEST(UnigramMetaspace, ChoosesTheBestScoringSegmentation) {
  auto t = make(t5_json());
  struct Case {
    std::string text;
    Ids ids;
  } cases[] = {
      // "▁he"+"llo" = -2.5 beats "▁hello" = -3.
      {"hello", {5, 6}},
      // "▁wor"+"ld" = -2 beats "▁world" = -4.
      {"world", {12, 13}},
      {"  hello   world ", {5, 6, 12, 13}},
      // "lo": "▁lo" (-3) beats "▁"+"l"+"o" (-12).
      {"lo", {14}},
      // Unknown characters: one unknown token for the run.
      {"hexyz", {5, 2}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.text, false).value(), c.ids) << c.text;
  EXPECT_EQ(t.encode("hello", true).value(), (Ids{5, 6, 1}));
  // "▁" is turned into a space, and the one that the "always" scheme put before the first word is
  // taken off again.
  EXPECT_EQ(t.decode(Ids{5, 6, 12, 13, 1}, true), "hello world");
  // "</s>" carries no "▁", so it follows the text without a space.
  EXPECT_EQ(t.decode(Ids{5, 6, 1}, false), "hello</s>");
}

// With byte fallback a character outside the vocabulary is spelt by pieces named after its UTF-8
// bytes, in place of the unknown token.
TEST(UnigramMetaspace, ByteFallbackSpellsUnknownBytes) {
  Json j = t5_json();
  auto& vocab = j["model"]["vocab"];
  // The base vocabulary has 15 pieces, so the two byte pieces get ids 15 and 16.
  vocab.push_back(Json::array({"<0xC3>", 0.0}));
  vocab.push_back(Json::array({"<0xA9>", 0.0}));
  j["model"]["byte_fallback"] = true;
  // The order of these decoders matters. ByteFallback has to see the byte pieces side by side to
  // build "é" from C3 and A9. Fuse then makes one string of all pieces, so Strip takes a single
  // space from the start of the whole text and the one between the words stays.
  j["decoder"] = {{"type", "Sequence"},
                  {"decoders",
                   {{{"type", "Replace"}, {"pattern", {{"String", "▁"}}}, {"content", " "}},
                    {{"type", "ByteFallback"}},
                    {{"type", "Fuse"}},
                    {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}};
  auto t = make(j);
  EXPECT_EQ(t.encode("heé", false).value(), (Ids{5, 15, 16}));
  EXPECT_EQ(t.decode(t.encode("hello heé", false).value(), true), "hello heé");
}

// The added token "</s>" cuts the text into two stretches, which shows whether a scheme treats the
// second as a new start. Without "▁" the best way through "hello" is "h" "e" "llo", -11 in all,
// against -25 for five single letters.
TEST(UnigramMetaspace, PrependSchemes) {
  struct Case {
    std::string scheme;
    Ids ids;
  } cases[] = {
      // "▁he" "llo", the added token, then the second "hello" with or without its "▁".
      {"always", {5, 6, 1, 5, 6}},
      {"first", {5, 6, 1, 8, 9, 6}},  // only the start of the text
      {"never", {8, 9, 6, 1, 8, 9, 6}},
  };
  for (const auto& c : cases) {
    Json j = t5_json();
    // Replaces the whole pre-tokenizer sequence by Metaspace alone, so that nothing but the scheme
    // decides where "▁" goes.
    j["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", c.scheme}, {"split", true}};
    auto t = make(j);
    EXPECT_EQ(t.encode("hello</s>hello", false).value(), c.ids) << c.scheme;
  }
  // A scheme that is not known is refused at load, with the stage and the value in the message,
  // and no default is put in its place.
  Json bad = t5_json();
  bad["pre_tokenizer"] = {{"type", "Metaspace"}, {"prepend_scheme", "sometimes"}};
  EXPECT_EQ(Tokenizer::parse(bad.dump()).message(), "pre_tokenizer: unsupported prepend_scheme sometimes");
}

// ---- stages and failures ----

TEST(Stages, SplitBehaviours) {
  using detail::Behavior;
  std::string text = "the-final--countdown";
  // Half-open byte ranges in ascending order. The last two touch, which is the case where the
  // behaviours differ most.
  std::vector<std::pair<size_t, size_t>> dashes = {{3, 4}, {9, 10}, {10, 11}};
  using V = std::vector<std::string>;
  // The empty stretch between the two neighbouring dashes gives no piece, so there are three
  // pieces and not four.
  EXPECT_EQ(detail::split_at(text, dashes, Behavior::Removed, false), (V{"the", "final", "countdown"}));
  EXPECT_EQ(detail::split_at(text, dashes, Behavior::Isolated, false), (V{"the", "-", "final", "-", "-", "countdown"}));
  // A dash joins the text before it. The second of the pair has only another dash before it, so it
  // stands alone.
  EXPECT_EQ(detail::split_at(text, dashes, Behavior::MergedWithPrevious, false), (V{"the-", "final-", "-", "countdown"}));
  // The mirror case: here the first dash of the pair is the one with no text after it.
  EXPECT_EQ(detail::split_at(text, dashes, Behavior::MergedWithNext, false), (V{"the", "-final", "-", "-countdown"}));
  // Matches that touch become one piece, "--", where Isolated keeps two.
  EXPECT_EQ(detail::split_at(text, dashes, Behavior::Contiguous, false), (V{"the", "-", "final", "--", "countdown"}));
  // Inverting makes the stretches between the dashes the matches, and these are removed. The
  // dashes are what stays, and the two neighbours are not joined.
  EXPECT_EQ(detail::split_at(text, dashes, Behavior::Removed, true), (V{"-", "-", "-"}));
}

TEST(Stages, RegexClassesAndCaseBlindGroups) {
  // Case is ignored inside the first group only. The second alternative may take one leading
  // character that is neither a letter, a digit nor a line break, which is how a space gets into
  // the word after it.
  auto re = detail::Regex::compile("(?i:'s|'t)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+");
  ASSERT_TRUE(re.ok()) << re.message();
  auto m = re->find_all("IT'S größe");
  ASSERT_EQ(m.size(), 3u);
  // Offsets count bytes: "IT" takes 0 to 2 and "'S" 2 to 4. The last match then has 1 byte for the
  // space, 3 for the plain letters and 4 for "ö" and "ß", and ends at 12.
  EXPECT_EQ(m[1], (std::pair<size_t, size_t>{2, 4}));   // "'S"
  EXPECT_EQ(m[2], (std::pair<size_t, size_t>{4, 12}));  // " größe" (two 2-byte letters)
}

// Nothing follows the last quantifier of a top-level alternative, so giving characters back can
// never help a match there. Making it possessive spares the engine the places to go back to and
// must leave the matches as they were. "\\s+(?!\\S)" is not such an end: its lookahead needs the
// run to give back a space.
TEST(Stages, GreedyEndsOfTopLevelAlternativesBecomePossessive) {
  struct Case {
    std::string pattern, rewritten;
  } cases[] = {
      {"[\\p{L}]+", "[\\p{L}]++"},
      {"'s|'t|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+", "'s|'t|[\\p{L}]++|[\\p{N}]|[^\\s\\p{L}\\p{N}]++"},
      {" ?\\p{L}+| ?\\p{N}+|\\s+(?!\\S)|\\s+", " ?\\p{L}++| ?\\p{N}++|\\s+(?!\\S)|\\s++"},
      {"(?i:'s|'t)|a*", "(?i:'s|'t)|a*+"},
      {"(ab)+|c", "(ab)++|c"},
      // Lazy, possessive and counted quantifiers, escaped and in-class signs, inner groups: unchanged.
      {"a+?|b++|c{2,}|d\\+|[+]|(e+)", "a+?|b++|c{2,}|d\\+|[+]|(e+)"},
      {"[]+]+", "[]+]++"},
      {"(?x) a+ | b+", "(?x) a+ | b+"},  // free spacing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::possessive_ends(c.pattern), c.rewritten) << c.pattern;
    // The same matches as the pattern inside a group, which is left greedy.
    auto rewritten = detail::Regex::compile(c.pattern);
    // Wrapped like this the pattern ends in ")", with no quantifier at the top level, so there is
    // nothing to rewrite and it serves as the yardstick.
    auto greedy = detail::Regex::compile("(?:" + c.pattern + ")");
    ASSERT_TRUE(rewritten.ok() && greedy.ok()) << c.pattern;
    // The white space before "x" tests the lookahead: "\\s+(?!\\S)" must take all but the last
    // space there, and a possessive run would make that alternative fail.
    const std::string text = "It's a++ bb ccc d+ [+] ee größe 12 \t  x\n  ";
    EXPECT_EQ(rewritten->find_all(text), greedy->find_all(text)) << c.pattern;
  }
}

// Inputs far longer than ordinary text must neither be cut in the middle of a match nor lose one.
TEST(Stages, LongRunsAreMatchedWhole) {
  auto re = detail::Regex::compile("'s|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+");
  ASSERT_TRUE(re.ok());
  // Words and spaces: the windows end before a space, so every word is whole.
  std::string words;
  for (int i = 0; i < 20000; ++i) words += "word ";
  auto m = re->find_all(words);
  ASSERT_EQ(m.size(), 20000u);
  // "word " is five bytes, so word i starts at 5i and ends four bytes later. ASSERT stops at the
  // first wrong one instead of reporting thousands.
  for (size_t i = 0; i < m.size(); ++i) ASSERT_EQ(m[i], (std::pair<size_t, size_t>{i * 5, i * 5 + 4}));
  // One run of 200,000 letters is one match, whole.
  auto run = re->find_all(std::string(200000, 'a'));
  // With no space in it, the run offers no place to end a window, and still has to come back as a
  // single match.
  EXPECT_EQ(run, (std::vector<std::pair<size_t, size_t>>{{0, 200000}}));
  // Through a whole tokenizer.
  auto t = Tokenizer::parse(clip_json().dump());
  ASSERT_TRUE(t.ok());
  // The vocabulary has "!</w>" but no plain "!", so the signs before the last are unknown. The
  // check asks only that the run gets through and yields some ids.
  EXPECT_FALSE(t->encode(std::string(100000, '!'), false).value().empty());
}

// An error starts with the stage that refused the file, so its user can tell which part of a large
// file to look at.
TEST(Stages, LoadFailuresNameTheStage) {
  struct Case {
    Json patch;
    std::string message;
  } cases[] = {
      {{{"model", {{"type", "Mystery"}}}}, "model: unsupported model Mystery"},
      {{{"normalizer", {{"type", "Mystery"}}}}, "normalizer: unsupported normalizer Mystery"},
      {{{"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "\\p{Xx}"}}}}}}, "pre_tokenizer: pattern \\p{Xx} is refused by the regex engine: invalid character property name {Xx}"},
      {{{"decoder", {{"type", "Mystery"}}}}, "decoder: unsupported decoder Mystery"},
      {{{"model", {{"type", "BPE"}, {"vocab", {{"a", "zero"}}}, {"merges", Json::array()}}}}, "model: bad id for token a: invalid type: string \"zero\", expected an integer from 0 to 2147483647"},
  };
  for (const auto& c : cases) {
    Json j = byte_level_json();
    // A merge patch changes the members it names and keeps the rest. The last case therefore adds
    // "a" to the existing vocabulary but replaces the list of merges whole, as arrays are not
    // merged.
    j.merge_patch(c.patch);
    auto t = Tokenizer::parse(j.dump());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.message(), c.message);
  }
  // The first text is broken JSON; the second is a valid object without a model. Both must fail.
  EXPECT_FALSE(Tokenizer::parse("[1,2").ok());
  EXPECT_FALSE(Tokenizer::parse("{}").ok());
}

TEST(Stages, LoadReadsTheFile) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("hf_tokenizer_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read back.
  std::ofstream(dir / "tokenizer.json") << byte_level_json().dump();
  auto t = Tokenizer::load(dir / "tokenizer.json");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->encode("hello", false).value(), (Ids{11}));
  EXPECT_FALSE(Tokenizer::load(dir / "missing.json").ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::hf_tokenizer

namespace qm::hf_tokenizer {
namespace {

// ---- bad input ----

TEST(BadInput, IdsThatNameNoTokenAreRefusedAtLoad) {
  Json template_past = byte_level_json();
  template_past["post_processor"]["special_tokens"]["<|endoftext|>"]["ids"] = {999999};
  Json roberta_huge = clip_json();
  // Cut to 32 bits this number would turn into 705032704, an ordinary-looking id. The error has to
  // show the number as written.
  roberta_huge["post_processor"]["sep"] = {"<|endoftext|>", 5000000000LL};
  Json added_negative = byte_level_json();
  added_negative["added_tokens"].push_back({{"id", -1}, {"content", "<x>"}});
  Json merge_unknown = byte_level_json();
  // "w" is known and "q" is not, so one side of the merge is at fault.
  merge_unknown["model"]["merges"].push_back("w q");
  Json merge_result_unknown = byte_level_json();
  // Both sides are known here, but the token they would form, "wo", has no id.
  merge_result_unknown["model"]["merges"].push_back("w o");
  Json unk_missing = clip_json();
  unk_missing["model"]["unk_token"] = "<unk>";
  Json unigram_unk = t5_json();
  unigram_unk["model"]["unk_id"] = 99;
  Json wordpiece_vocab = {{"type", "WordPiece"}, {"vocab", {{"[UNK]", 0}, {"a", -3}}}, {"unk_token", "[UNK]"}};
  Json wordpiece_negative = byte_level_json();
  // Only the model is swapped. The template and the byte-level decoder are taken out, leaving the
  // negative id as the thing under test.
  wordpiece_negative["model"] = wordpiece_vocab;
  wordpiece_negative["post_processor"] = nullptr;
  wordpiece_negative["decoder"] = nullptr;
  struct Case {
    Json file;
    std::string message;
  } cases[] = {
      {template_past, "post_processor: token id 999999 is past the vocabulary"},
      {roberta_huge, "post_processor: bad \"sep\": invalid value: integer `5000000000`, expected an integer from 0 to 2147483647"},
      {added_negative, "bad added token {\"content\":\"<x>\",\"id\":-1}: bad \"id\": invalid value: integer `-1`, expected an integer from 0 to 2147483647"},
      {merge_unknown, "model: merge \"w q\" names a token missing from the vocabulary: q"},
      {merge_result_unknown, "model: merge \"w o\" names a token missing from the vocabulary: wo"},
      {unk_missing, "model: the unknown token <unk> is missing from the vocabulary"},
      {unigram_unk, "model: \"unk_id\" 99 is past the vocabulary of 15 pieces"},
      {wordpiece_negative, "model: bad id for token a: invalid value: integer `-3`, expected an integer from 0 to 2147483647"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::parse(c.file.dump());
    ASSERT_FALSE(t.ok()) << c.message;
    EXPECT_EQ(t.message(), c.message);
  }
}

TEST(BadInput, PatternsTheEngineRefusesFailTheLoad) {
  for (const char* pattern : {"(", "[z-a]", "\\p{NotAClass}", "\\"}) {
    Json j = clip_json();
    // Puts the pattern into the first stage of the sequence, Split, and leaves the rest of the
    // definition alone.
    j["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = pattern;
    auto t = Tokenizer::parse(j.dump());
    ASSERT_FALSE(t.ok()) << pattern;
    // Only the start is compared, because what follows is the regex engine's own description and
    // differs with the pattern.
    EXPECT_TRUE(t.message().starts_with(std::string("pre_tokenizer: pattern ") + pattern + " is refused by the regex engine: "))
        << t.message();
  }
}

// There are two ways to deal with a long text: encode all of it, or refuse it with an error.
// Cutting it short without a word is neither.
TEST(BadInput, LongSingleWordsAreEncodedWholeAndOversizedTextsRefused) {
  auto byte_level = make(byte_level_json());
  // Five megabytes of one word: every "hello" merged, in about linear time.
  std::string word;
  // 5,000,000 bytes is well below the limit of 16,777,216, so the text must be encoded.
  for (int i = 0; i < 1'000'000; ++i) word += "hello";
  auto ids = byte_level.encode(word, false);
  ASSERT_TRUE(ids.ok()) << ids.message();
  EXPECT_EQ(*ids, Ids(1'000'000, 11));
  // The same through the CLIP pattern (run by the regex engine over the whole word).
  auto clip = make(clip_json());
  // 600,002 letters in one word. Only the last "pho" is followed by "t" and "o</w>", so it grows
  // into "photo</w>". The other 199,999 stay "pho", which makes 200,000 ids.
  std::string photos;
  for (int i = 0; i < 200'000; ++i) photos += "pho";
  photos += "to";
  auto clip_ids = clip.encode(photos, false);
  ASSERT_TRUE(clip_ids.ok()) << clip_ids.message();
  ASSERT_EQ(clip_ids->size(), 200'000u);
  EXPECT_EQ(clip_ids->back(), 10);  // "photo</w>"
  EXPECT_EQ(clip_ids->front(), 8);  // "pho"
  // Past the limit: a clear error, at once.
  auto huge = byte_level.encode(std::string(Tokenizer::kMaxTextBytes + 1, 'a'), false);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.message(), "text of 16777217 bytes is past the tokenizer's limit of 16777216 bytes");
}

// Malformed tokenizer files and texts: each loads and encodes to the reference library's answer, or
// fails with a clear error; none crashes, hangs or drops text without a word.
TEST(BadInput, MalformedFilesAndTextsAnswerOrFailClearly) {
  // Writes the file as text, because a Json object could not hold the same key twice. `more` goes
  // inside the model, after the merges, and so has to begin with a comma.
  auto bpe = [](const std::string& vocab, const std::string& merges, const std::string& more = "") {
    return R"({"model":{"type":"BPE","vocab":)" + vocab + R"(,"merges":)" + merges + more + "}}";
  };
  // Repeating a merge must not change the answer: "abba" still gives "ab", "b", "a", ids 2, 1, 0.
  // The comma goes before each entry except the first.
  std::string same_merge_a_million_times = "[";
  for (int i = 0; i < 1'000'000; ++i) same_merge_a_million_times += i ? R"(,"a b")" : R"("a b")";
  same_merge_a_million_times += "]";
  const std::string nfkc = R"({"normalizer":{"type":"NFKC"},"model":{"type":"BPE","vocab":{},"merges":[]}})";
  // 3,000,000 bytes are within the limit as they come in, but each character grows from 3 bytes to
  // 33. The size therefore has to be checked again after normalization.
  std::string ligatures;  // U+FDFA, three bytes that NFKC writes as eighteen characters
  for (int i = 0; i < 1'000'000; ++i) ligatures += "\xEF\xB7\xBA";
  struct Case {
    std::string name, file, text;
    std::variant<Ids, std::string> answer;  // the ids, or the error of the load or the encoding
  } cases[] = {
      {"truncated JSON", R"({"model":{"type":"BPE","vocab":{)", "", "not a JSON object"},
      {"an array", "[]", "", "not a JSON object"},
      {"nested a million deep", "{\"model\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}", "",
       "JSON nested more than 128 levels deep"},
      {"merges that are not a list", bpe(R"({"a":0})", R"("a b")"), "", "model: bad \"merges\""},
      {"a merge without a space", bpe(R"({"a":0})", R"(["ab"])"), "", "model: bad merge ab"},
      {"a vocabulary that is a list", bpe("[]", "[]"), "", "model: bad \"vocab\""},
      // As the reference library: a token listed twice keeps its last id; two tokens may share one.
      {"a token listed twice", bpe(R"({"a":0,"a":1,"b":2})", "[]"), "aba", Ids{1, 2, 1}},
      {"one id for two tokens", bpe(R"({"a":0,"b":0,"c":1})", "[]"), "abac", Ids{0, 0, 0, 1}},
      {"a million merges of one pair", bpe(R"({"a":0,"b":1,"ab":2})", same_merge_a_million_times), "abba",
       Ids{2, 1, 0}},
      // Without an unknown token, byte-pair encoding passes over characters it cannot spell, as the
      // reference library does; a named one must exist.
      {"an empty vocabulary", bpe("{}", "[]"), "abc", Ids{}},
      {"an unknown token outside an empty vocabulary", bpe("{}", "[]", R"(,"unk_token":"<unk>")"), "",
       "model: the unknown token <unk> is missing from the vocabulary"},
      {"an empty Unigram vocabulary", R"({"model":{"type":"Unigram","vocab":[]}})", "abc",
       "the character at byte 0 is in no piece and the Unigram model has no \"unk_id\""},
      {"a Unigram piece missing", R"({"model":{"type":"Unigram","vocab":[["a",-1.0]]}})", "aab",
       "the character at byte 2 is in no piece and the Unigram model has no \"unk_id\""},
      {"an unk_id in an empty vocabulary", R"({"model":{"type":"Unigram","vocab":[],"unk_id":0}})", "",
       "model: \"unk_id\" 0 is past the vocabulary of 0 pieces"},
      {"WordPiece without [UNK]", R"({"model":{"type":"WordPiece","vocab":{"a":0}}})", "",
       "model: the unknown token [UNK] is missing from the vocabulary"},
      {"a WordPiece word limit of a billion characters",
       R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,"a":1,"##a":2},"max_input_chars_per_word":1000000000}})",
       std::string(200'000, 'a'), [] {
         // WordPiece spells a word's first "a" as "a" (1) and those after it as "##a" (2), so only
         // the first id differs.
         Ids ids(200'000, 2);
         ids[0] = 1;
         return ids;
       }()},
      {"a 100 MB word", bpe(R"({"a":0})", "[]"), std::string(100 << 20, 'a'),
       "text of 104857600 bytes is past the tokenizer's limit of 16777216 bytes"},
      {"text that normalization lengthens past the limit", nfkc, ligatures,
       "text of 33000000 bytes after normalization is past the tokenizer's limit of 16777216 bytes"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::parse(c.file);
    // Turns a failed load into a failed encoding with the same message, so one comparison serves
    // errors from either step.
    auto ids = t.ok() ? t->encode(c.text, false) : Result<Ids>(fail(t.message()));
    if (const auto* expected = std::get_if<Ids>(&c.answer)) {
      ASSERT_TRUE(ids.ok()) << c.name << ": " << ids.message();
      EXPECT_EQ(*ids, *expected) << c.name;
    } else {
      ASSERT_FALSE(ids.ok()) << c.name;
      EXPECT_EQ(ids.message(), std::get<std::string>(c.answer)) << c.name;
    }
  }
}

// Every number a tokenizer file holds is read as what it means: a count or an id only as an integer
// written as one, within its range; a score only as a finite number. Anything else fails the load with
// the member's name, never becoming a different number (a float cast to an unsigned count is undefined
// behaviour, a negative one would wrap).
TEST(BadInput, NumbersAreIntegersInRangeAndScoresFinite) {
  const std::string ids = "expected an integer from 0 to 2147483647";
  // `%` stands for the number under test.
  const std::string wordpiece = R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,"a":1},"max_input_chars_per_word":%}})";
  // Ids go up to 2147483647, the largest signed 32-bit value. The cases try that number, the one
  // after it and a fraction.
  const std::string vocab_id = R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,"a":%}}})";
  const std::string added_id = R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}},"added_tokens":[{"id":%,"content":"x"}]})";
  const std::string template_id =
      R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}},"post_processor":{"type":"TemplateProcessing",)"
      R"("single":[{"SpecialToken":{"id":"[UNK]","type_id":0}}],"special_tokens":{"[UNK]":{"ids":[%]}}}})";
  // "1e3" is a whole number in value but not written as an integer, so it is refused and shown as
  // 1000.0.
  const std::string bert_sep =
      R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}},"post_processor":{"type":"BertProcessing","cls":["[UNK]",0],"sep":["[UNK]",%]}})";
  // Two checks meet here: -1 and 0.5 are no ids at all, while 1 is a valid id but past a
  // vocabulary of one piece. Only 0 passes both.
  const std::string unk_id = R"({"model":{"type":"Unigram","vocab":[["a",-1.0]],"unk_id":%}})";
  // A score may be written as an integer such as -3 and may be as low as -1e300. A string is
  // refused even if it spells a number.
  const std::string score = R"({"model":{"type":"Unigram","vocab":[["a",%]]}})";
  const std::string strip = R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}},"decoder":{"type":"Strip","content":" ","start":%,"stop":0}})";
  const std::string lstrip = R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}},"added_tokens":[{"id":1,"content":"x","lstrip":%}]})";
  struct Case {
    // A reference, so the templates above must outlive the table.
    const std::string& file;
    std::string number;
    std::string error;  // empty: the file loads
  } cases[] = {
      {wordpiece, "4.4e30", "model: bad \"max_input_chars_per_word\": invalid type: floating point `4.4e30`, expected u64"},
      {wordpiece, "100.0", "model: bad \"max_input_chars_per_word\": invalid type: floating point `100.0`, expected u64"},
      {wordpiece, "-1", "model: bad \"max_input_chars_per_word\": invalid value: integer `-1`, expected u64"},
      {wordpiece, "18446744073709551616",
       "model: bad \"max_input_chars_per_word\": invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {wordpiece, "true", "model: bad \"max_input_chars_per_word\": invalid type: boolean `true`, expected u64"},
      {wordpiece, "\"100\"", "model: bad \"max_input_chars_per_word\": invalid type: string \"100\", expected u64"},
      {wordpiece, "18446744073709551615", ""},
      {wordpiece, "0", ""},
      {vocab_id, "1.5", "model: bad id for token a: invalid type: floating point `1.5`, " + ids},
      {vocab_id, "2147483648", "model: bad id for token a: invalid value: integer `2147483648`, " + ids},
      {vocab_id, "2147483647", ""},
      {added_id, "4.4e30", "bad added token {\"content\":\"x\",\"id\":4.4e+30}: bad \"id\": invalid type: floating point `4.4e30`, " + ids},
      {added_id, "-2147483648", "bad added token {\"content\":\"x\",\"id\":-2147483648}: bad \"id\": invalid value: integer `-2147483648`, " + ids},
      {template_id, "0.0", "post_processor: bad ids of template token [UNK]: invalid type: floating point `0.0`, " + ids},
      {template_id, "0", ""},
      {bert_sep, "1e3", "post_processor: bad \"sep\": invalid type: floating point `1000.0`, " + ids},
      {unk_id, "0.5", "model: bad \"unk_id\": invalid type: floating point `0.5`, " + ids},
      {unk_id, "-1", "model: bad \"unk_id\": invalid value: integer `-1`, " + ids},
      {unk_id, "1", "model: \"unk_id\" 1 is past the vocabulary of 1 pieces"},
      {unk_id, "0", ""},
      // A number past every double is no JSON the reader takes.
      {score, "1e400", "not a JSON object"},
      {score, "-1e400", "not a JSON object"},
      {score, "\"-1\"", "model: bad unigram entry [\"a\",\"-1\"]"},
      {score, "-1e300", ""},
      {score, "-3", ""},
      {strip, "1.5", "decoder: bad \"start\": invalid type: floating point `1.5`, expected u64"},
      {strip, "-1", "decoder: bad \"start\": invalid value: integer `-1`, expected u64"},
      {strip, "2", ""},
      {lstrip, "1", "bad \"lstrip\": invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    // Works on a copy, because several cases share one template and each needs its `%` untouched.
    std::string file = c.file;
    file.replace(file.find('%'), 1, c.number);
    auto t = Tokenizer::parse(file);
    if (c.error.empty()) {
      EXPECT_TRUE(t.ok()) << file << ": " << t.message();
    } else {
      ASSERT_FALSE(t.ok()) << file;
      EXPECT_EQ(t.message(), c.error) << file;
    }
  }
}

// Invalid UTF-8 in the text is no error. It is encoded as if U+FFFD stood in its place, and the
// valid text around it keeps its ids.
TEST(BadInput, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  Json j = byte_level_json();
  // The byte-level spelling of U+FFFD (EF BF BD).
  j["model"]["vocab"]["ï¿½"] = 30;
  j["model"]["vocab"]["ï"] = 31;
  j["model"]["vocab"]["¿"] = 32;
  j["model"]["vocab"]["½"] = 33;
  j["model"]["vocab"]["ï¿"] = 34;
  // U+FFFD is three bytes, and a merge joins two tokens, so it takes two steps: "ï" and "¿" give
  // 34, then "½" completes id 30. The step between needs a vocabulary entry of its own, or the
  // load would refuse the merge.
  j["model"]["merges"].push_back("ï ¿");
  j["model"]["merges"].push_back("ï¿ ½");
  auto t = make(j);
  // In order: a byte that UTF-8 never uses, a first byte without its second, a three-byte
  // character cut short, an encoded surrogate, and an overlong form of "/".
  for (std::string bad : {"\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF"}) {
    auto ids = t.encode("hello" + bad, false);
    ASSERT_TRUE(ids.ok());
    // Each invalid byte stands for one U+FFFD.
    Ids expected{11};
    // The surrogate's three bytes, for example, give 11, 30, 30, 30: one replacement a byte, not
    // one for the whole sequence.
    expected.insert(expected.end(), bad.size(), 30);
    EXPECT_EQ(*ids, expected);
  }
}

}  // namespace
}  // namespace qm::hf_tokenizer
