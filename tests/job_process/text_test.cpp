#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job_process/text.h"
#include "job_process/utf8.h"

namespace qm::job_process {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// Decodes `bytes` fed in pieces cut at `cuts`, then finishes the stream.
std::string decode_in_pieces(const std::string& bytes, std::vector<size_t> cuts) {
  Utf8Decoder decoder;
  std::string text;
  size_t at = 0;
  cuts.push_back(bytes.size());
  for (size_t cut : cuts) {
    text += decoder.decode(std::string_view(bytes).substr(at, cut - at));
    at = cut;
  }
  text += decoder.finish();
  return text;
}

TEST(Utf8Decoder, ACharacterSplitAtAnyPointIsKeptWhole) {
  const std::string samples[] = {"a\xC3\xA9z", "a\xE2\x82\xACz", "a\xF0\x9F\x98\x80z"};  // é, €, 😀
  for (const auto& s : samples) {
    for (size_t cut = 0; cut <= s.size(); ++cut) EXPECT_EQ(decode_in_pieces(s, {cut}), s) << cut;
    // One byte per read.
    std::vector<size_t> every;
    for (size_t i = 1; i < s.size(); ++i) every.push_back(i);
    EXPECT_EQ(decode_in_pieces(s, every), s);
  }
}

TEST(Utf8Decoder, EachInvalidSequenceBecomesOneReplacement) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"a\xFF" "b", "a" + kFffd + "b"},
      {"\xC0\x80", kFffd + kFffd},                      // overlong lead, then a stray continuation
      {"\xE2\x82" "A", kFffd + "A"},                    // a cut-off character inside the text
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},          // a surrogate is not a character
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF0\x9F\x98", kFffd},                          // unfinished at the end of the stream
      {"ok\xE2\x82\xAC", "ok\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_in_pieces(c.bytes, {}), c.text);
    EXPECT_EQ(decode_lossy(c.bytes), c.text);
    // Split anywhere, the result is the same.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) EXPECT_EQ(decode_in_pieces(c.bytes, {cut}), c.text);
  }
}

TEST(Utf8Decoder, ValidPiecesAreNotCopied) {
  Utf8Decoder decoder;
  std::string piece = "plain text \xC3\xA9";
  std::string_view text = decoder.decode(piece);
  EXPECT_EQ(text.data(), piece.data());
  EXPECT_EQ(text, piece);
}

TEST(KeepTail, CutsForwardToACharacterBoundary) {
  std::string text = "\xC3\xA9\xC3\xA9\xC3\xA9";  // 6 bytes
  keep_tail(text, 3);                              // would start inside a character
  EXPECT_EQ(text, "\xC3\xA9");
  std::string short_text = "abc";
  keep_tail(short_text, 3);
  EXPECT_EQ(short_text, "abc");
}

TEST(Text, TrimAndWordsUseUnicodeWhiteSpace) {
  EXPECT_EQ(trim_space(" \t\xC2\xA0x y\xE3\x80\x80\r\n"), "x y");  // NBSP and ideographic space
  EXPECT_EQ(trim_space("\xC3\xA0"), "\xC3\xA0");                  // à ends in the byte A0: not a space
  EXPECT_EQ(trim_space(" \xE2\x80\xA6 "), "\xE2\x80\xA6");        // … ends in A6
  EXPECT_EQ(trim_space("   "), "");
  auto words = split_words("  one\xE2\x80\x83two \xC3\xA0three  ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "one");
  EXPECT_EQ(words[1], "two");
  EXPECT_EQ(words[2], "\xC3\xA0three");
  EXPECT_EQ(first_word("\xC2\xA0 3/20, more"), "3/20,");
  EXPECT_EQ(first_word("  "), "");
}

TEST(Text, ParseU32AcceptsAPlusAndDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<uint32_t> value;
  };
  const Case cases[] = {{"0", 0u},          {"+7", 7u},       {"4294967295", 4294967295u},
                        {"4294967296", {}}, {"", {}},         {"+", {}},
                        {"-1", {}},         {" 1", {}},       {"1 ", {}},
                        {"1a", {}},         {"++1", {}},      {"00012", 12u}};
  for (const auto& c : cases) EXPECT_EQ(parse_u32(c.text), c.value) << c.text;
}

TEST(Text, CollectLinesSkipsBlankLinesAndKeepsTheRestAsTheyAre) {
  EXPECT_EQ(collect_lines("x\r\n\n  \ny"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(collect_lines("  indented \nlast\r"), (std::vector<std::string>{"  indented ", "last\r"}));
  EXPECT_TRUE(collect_lines("").empty());
  EXPECT_TRUE(collect_lines("\n\r\n \t\n").empty());
}

}  // namespace
}  // namespace qm::job_process
