// The pieces whose numbers can be checked by hand: the repeat watch and cut, the prompt,
// the context room, the limits, the request record and the PaddleOCR-VL size rule, prompt and end
// token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/log.h"
#include "local_ocr/llama_recognize.h"
#include "local_ocr/model_dir.h"
#include "local_ocr/paddle.h"
#include "local_ocr/recognize.h"
#include "local_ocr/repeat.h"
#include "support/records_testing.h"

namespace qm::local_ocr {
namespace {

using ::testing::StartsWith;

// The head is 13 bytes and the phrase 10, so the text grows in small steps and the first check
// happens within one phrase of its threshold. The loop's assertion ends the test if the watch
// misses that check, instead of feeding it forever.
TEST(OcrRepeat, WatchStopsAtTheFirstCheckForARepeatedPhraseAndTheCutKeepsOneCopy) {
  log::Capture capture;
  RepeatWatch watch;
  const std::string head = "Invoice 2024\n";
  const std::string phrase = "total due ";
  EXPECT_FALSE(watch.feed(head));
  size_t pieces = 0;
  while (!watch.feed(phrase)) {
    ASSERT_LT(watch.bytes().size(), kWatchFirstBytes + phrase.size()) << "the first check must catch it";
    ++pieces;
  }
  EXPECT_GE(watch.bytes().size(), kWatchFirstBytes);
  EXPECT_GT(pieces, 0u);
  EXPECT_EQ(capture.messages(log::Level::info, kLogTarget),
            std::vector<std::string>{"local-ocr: stopped a repeating tail after " +
                                     std::to_string(watch.bytes().size()) + " characters"});
  // The kept copy ends in the phrase's trailing space, so both sides are trimmed before they are
  // compared.
  EXPECT_EQ(trim_white(cut_repeated_tail(watch.bytes())), trim_white(head + phrase));
}

TEST(OcrRepeat, WatchChecksAgainOnlyAfterAThousandMoreBytes) {
  RepeatWatch watch;
  // 4000 bytes that never repeat: the first check passes.
  std::string varied;
  // 7919 and 100003 are both prime, so the remainders do not recur in a run this short: i = 1
  // gives 7919 and i = 13 gives 102947 - 100003 = 2944.
  for (int i = 0; varied.size() < kWatchFirstBytes; ++i) varied += std::to_string(i * 7919 % 100003) + ",";
  EXPECT_FALSE(watch.feed(varied));
  const size_t checked_at = watch.bytes().size();
  // Repeats now, but the next check waits for 1000 more bytes.
  while (watch.bytes().size() + 1 < checked_at + kWatchEveryBytes) EXPECT_FALSE(watch.feed("x"));
  // The loop stopped one byte short of the interval. This byte completes it, so the tail that was
  // already repeating is noticed now.
  EXPECT_TRUE(watch.feed("x"));
}

// The expected values fit a rule of eight copies of a unit of at least two characters: 15 letters
// hold seven copies of "aa", 16 hold eight.
TEST(OcrRepeat, RepeatRuleOnTheWindow) {
  const auto chars = [](const std::string& s) { return decode_chars(s); };
  EXPECT_FALSE(ends_in_repeats(chars("aaaaaaaaaaaaaaa")));           // 15 characters: never
  EXPECT_TRUE(ends_in_repeats(chars("aaaaaaaaaaaaaaaa")));           // 16
  EXPECT_FALSE(ends_in_repeats(chars("abcdefgh" + std::string(8, ' '))));  // white space tails do not count
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += "ab|";
  EXPECT_FALSE(ends_in_repeats(chars("0123456789" + seven)));  // seven copies are not enough
  EXPECT_TRUE(ends_in_repeats(chars("0123456789" + seven + "ab|")));
  // Multi-byte characters count as one each.
  std::string wide;
  for (int i = 0; i < 8; ++i) wide += "表格";
  // Eight copies of two characters make 16 characters, though they take 48 bytes in UTF-8.
  EXPECT_TRUE(ends_in_repeats(chars(wide)));
}

TEST(OcrRepeat, ResultCutRules) {
  // Fewer than 2000 characters: never cut, however repetitive.
  const std::string short_text(1999, 'a');
  EXPECT_EQ(cut_repeated_tail(short_text), short_text);
  // 2000 characters of one letter: the shortest period 2 keeps one "aa".
  EXPECT_EQ(cut_repeated_tail(std::string(2000, 'a')), "aa");
  // A tail of nine copies is kept whole; ten copies go down to one.
  std::string body;
  // Rising numbers bring the text past the 2000-character minimum without repeating, so the result
  // depends on the "[row]" tail alone.
  for (int i = 0; body.size() < 2000; ++i) body += std::to_string(i) + ";";
  std::string nine = body;
  for (int i = 0; i < 9; ++i) nine += "[row]";
  EXPECT_EQ(cut_repeated_tail(nine), nine);
  std::string ten = body;
  for (int i = 0; i < 10; ++i) ten += "[row]";
  // Ten copies are needed here, where eight satisfy ends_in_repeats: a tail can be enough to stop
  // the watch and still be kept in the result.
  EXPECT_EQ(cut_repeated_tail(ten), body + "[row]");
}

TEST(OcrRepeat, InvalidBytesBecomeReplacementCharactersAndTrimIsUnicode) {
  // The literal is split after \xFF because a hex escape takes as many hex digits as follow, and
  // "b" is one. The bytes E4 B8 begin a three-byte character that is cut short; together they
  // become one replacement character.
  EXPECT_EQ(encode_chars(decode_chars("a\xFF" "b\xE4\xB8")), "a\uFFFD" "b\uFFFD");
  EXPECT_EQ(trim_white("\u3000 \n text \t\u00A0"), "text");
}

TEST(OcrPrompt, TaskInstructionsAndPromptText) {
  EXPECT_EQ(task_instruction("table"), "把图中的表格解析为HTML。");
  EXPECT_EQ(task_instruction("formula"), "识别图片中的公式，用LaTeX格式表示。");
  EXPECT_EQ(task_instruction("chart"), "解析图中的图表，对于流程图使用Mermaid格式表示，其他图表使用Markdown格式表示。");
  EXPECT_EQ(task_instruction("ocr"), "提取图中的文字。");
  EXPECT_EQ(task_instruction("Table"), "提取图中的文字。");  // compared exactly
  // The instruction stands between the picture marker and the user token. The three special tokens
  // are the ones tiny_ocr_text_options puts into the tiny vocabulary.
  EXPECT_EQ(ocr_prompt_text("formula", "<__media__>"),
            "<｜hy_begin▁of▁sentence｜><｜hy_place▁holder▁no▁3｜><__media__>识别图片中的公式，用LaTeX格式表示。<｜hy_User｜>");
}

TEST(OcrLimits, ContextRoomLimitsAndThreads) {
  // The sum includes 16 tokens beyond the two counts: 2048 + 3000 + 16 = 5064. A model that holds
  // exactly that many is accepted.
  EXPECT_EQ(context_for_picture(2048, 3000, 4096).message(), "this picture needs 5064 tokens; the model holds 4096");
  EXPECT_EQ(context_for_picture(2048, 3000, 5064).value(), 5064u);
  // 4294967295 plus the other counts no longer fits in 32 bits, so it gets its own error instead
  // of a wrapped, small size.
  EXPECT_EQ(context_for_picture(16, 4294967295ull, 1 << 30).message(), "picture too large");
  // Requested lengths are clamped to 16 through 4096, and the default applies when none was
  // requested.
  EXPECT_EQ(generation_limit(5, kGgufDefaultLimit), 16u);
  EXPECT_EQ(generation_limit(100000, kGgufDefaultLimit), 4096u);
  EXPECT_EQ(generation_limit(std::nullopt, kGgufDefaultLimit), 2048u);
  EXPECT_EQ(generation_limit(std::nullopt, kPaddleDefaultLimit), 1024u);
  EXPECT_EQ(generation_limit(300, kPaddleDefaultLimit), 300u);
  // Zero threads falls back to 4, and large counts are capped at 8.
  EXPECT_EQ(projector_threads(0), 4);
  EXPECT_EQ(projector_threads(2), 2);
  EXPECT_EQ(projector_threads(64), 8);
}

TEST(OcrModelDir, KeysAndIds) {
  EXPECT_EQ(ocr_residency_key("vision-1"), "ocr/vision-1/model.gguf");
  EXPECT_TRUE(check_model_id("a.b_c-1").ok());
  // The refused id is echoed at the end of the message, so for the empty id the message ends right
  // after the colon and space.
  for (const char* bad : {"", ".x", "a..b", "a/b", "a b"})
    EXPECT_EQ(check_model_id(bad).message(), std::string("invalid ocr model id: ") + bad);
}

TEST(OcrRequest, ReadsObjectAndArrayForms) {
  using namespace qm::rec_test;
  // The image stays in its base64 form in the request; reading does not decode it.
  expect_read(R"({"model":"m","image":"Zg=="})", RecognizeRequest{"m", "Zg==", std::nullopt, std::nullopt});
  expect_read(R"({"model":"m","image":"Zg==","task":"table","maxLength":5})",
              RecognizeRequest{"m", "Zg==", "table", 5});
  expect_read(R"(["m","Zg==",null,null])", RecognizeRequest{"m", "Zg==", std::nullopt, std::nullopt});
  // The object form may leave out optional members, but the array form needs all four places, with
  // null for an absent value.
  expect_read_error<RecognizeRequest>(R"(["m","Zg==",null])",
                                      "invalid length 3, expected struct RecognizeRequest with 4 elements");
  expect_read_error<RecognizeRequest>(R"({"image":"Zg=="})", "missing field `model`");
  expect_read_error<RecognizeRequest>(R"({"model":"m","image":"Zg==","maxLength":-1})",
                                      "invalid value: integer `-1`, expected u64");
}

TEST(PaddleSizeRule, PublishedExamplesWithMergeSizeTwo) {
  struct Case {
    uint32_t w, h, out_w, out_h;
    uint64_t placeholders;
  };
  const Case cases[] = {
      {1000, 800, 1008, 812, 1044},
      {4000, 3000, 1932, 1428, 3519},
      {100, 50, 560, 280, 200},
      {10, 5, 560, 280, 200},
  };
  for (const auto& c : cases) {
    // Sides become multiples of 28: 1000 / 28 is about 35.7 and gives 36 * 28 = 1008, and 800
    // gives 29 * 28 = 812. The two small pictures share a 2:1 shape and are enlarged to the same
    // size.
    auto size = paddle_picture_size(c.w, c.h, 28);
    ASSERT_TRUE(size.ok()) << c.w << "x" << c.h << ": " << size.message();
    EXPECT_EQ(size->first, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(size->second, c.out_h) << c.w << "x" << c.h;
    // Merging 2 x 2 patches of 14 pixels leaves one placeholder per 28-pixel square: 1008 x 812
    // gives 36 * 29 = 1044.
    EXPECT_EQ(paddle_placeholders(size->first, size->second, 2), c.placeholders);
  }
  EXPECT_EQ(paddle_picture_size(3000, 10, 28).message(), "image aspect ratio 300.0 exceeds maximum of 200");
  EXPECT_EQ(paddle_picture_size(5600, 27, 28).message(), "image aspect ratio 207.4 exceeds maximum of 200");
  // 5600 / 28 is exactly 200, so the limit itself is accepted.
  EXPECT_TRUE(paddle_picture_size(5600, 28, 28).ok());
}

TEST(PaddlePrompt, TokenSequenceEndTokenAndConfig) {
  const std::map<std::string, int64_t> vocab_map = {{"<|begin_of_sentence|>", 100}, {"<|end_of_sentence|>", 101}};
  const VocabLookup vocab = [&](std::string_view t) -> std::optional<int64_t> {
    auto it = vocab_map.find(std::string(t));
    return it == vocab_map.end() ? std::nullopt : std::optional<int64_t>(it->second);
  };
  // Each text becomes one id per byte, so the sequence can be read back.
  const TextTokenizer bytes = [](std::string_view t) -> Result<std::vector<int64_t>> {
    return std::vector<int64_t>(t.begin(), t.end());
  };
  // In order: merge size, vision start, image and vision end. Three placeholders therefore appear
  // below as 5, 6, 6, 6, 7.
  const PaddleConfig config{2, 5, 6, 7};
  auto ids = paddle_prompt_tokens(config, vocab, bytes, 3, "formula");
  ASSERT_TRUE(ids.ok());
  std::vector<int64_t> expected = {100};
  for (char c : std::string("User: ")) expected.push_back(c);
  expected.insert(expected.end(), {5, 6, 6, 6, 7});
  for (char c : std::string("Formula Recognition:")) expected.push_back(c);
  for (char c : std::string("\nAssistant: ")) expected.push_back(c);
  EXPECT_EQ(*ids, expected);

  const VocabLookup empty = [](std::string_view) { return std::optional<int64_t>(); };
  auto plain = paddle_prompt_tokens(config, empty, bytes, 0, "Table");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->front(), 1);  // no begin-of-sentence in the vocabulary
  EXPECT_EQ(paddle_task_prompt("Table"), "OCR:");
  const TextTokenizer broken = [](std::string_view) -> Result<std::vector<int64_t>> { return fail("no vocab"); };
  // A tokenizer failure is passed on with a "tokenize: " prefix.
  EXPECT_EQ(paddle_prompt_tokens(config, vocab, broken, 1, "ocr").message(), "tokenize: no vocab");

  EXPECT_EQ(paddle_end_token(vocab), 101);  // no "</s>": the end-of-sentence token
  EXPECT_EQ(paddle_end_token(empty), 2);

  auto parsed = parse_paddle_config(
      R"({"vision_config":{"spatial_merge_size":0},"vision_start_token_id":1,"image_token_id":2,"vision_end_token_id":3})");
  ASSERT_TRUE(parsed.ok());
  // A merge size of 0 is read as 1, giving a size factor of 14 * 1; a merge size of 2 gives the 28
  // used in the size tests.
  EXPECT_EQ(parsed->merge_size, 1u);
  EXPECT_EQ(parsed->size_factor(), 14u);
  EXPECT_THAT(parse_paddle_config(R"({"image_token_id":2})").message(), StartsWith("missing integer"));
  // Token ids and the merge size are integers in range; anything else names the member.
  const struct {
    std::string config;
    std::string error;
  } refused[] = {
      {R"({"vision_start_token_id":1.0,"image_token_id":2,"vision_end_token_id":3})",
       "`vision_start_token_id`: invalid type: floating point `1.0`, expected an integer from 0 to 2147483647"},
      {R"({"vision_start_token_id":1,"image_token_id":18446744073709551615,"vision_end_token_id":3})",
       "`image_token_id`: invalid value: integer `18446744073709551615`, expected an integer from 0 to 2147483647"},
      {R"({"vision_start_token_id":1,"image_token_id":2,"vision_end_token_id":-3})",
       "`vision_end_token_id`: invalid value: integer `-3`, expected an integer from 0 to 2147483647"},
      {R"({"vision_config":{"spatial_merge_size":2.0},"vision_start_token_id":1,"image_token_id":2,"vision_end_token_id":3})",
       "`spatial_merge_size`: invalid type: floating point `2.0`, expected an integer from 0 to 1024"},
      {R"({"vision_config":{"spatial_merge_size":-1},"vision_start_token_id":1,"image_token_id":2,"vision_end_token_id":3})",
       "`spatial_merge_size`: invalid value: integer `-1`, expected an integer from 0 to 1024"},
  };
  for (const auto& c : refused) EXPECT_EQ(parse_paddle_config(c.config).message(), c.error) << c.config;
}

TEST(PaddlePixels, ChannelMajorScaledToMinusOneOne) {
  // The pixels are (0, 255, 51) and (255, 0, 102), regrouped by channel as 0, 255 | 255, 0 | 51,
  // 102. A value v becomes v / 127.5 - 1, so 51 gives -0.6 and 102 gives -0.2.
  RgbImage image{2, 1, {0, 255, 51, 255, 0, 102}};
  const auto t = paddle_pixel_tensor(image);
  ASSERT_EQ(t.size(), 6u);
  EXPECT_FLOAT_EQ(t[0], -1.0f);  // R of pixel 0
  EXPECT_FLOAT_EQ(t[1], 1.0f);   // R of pixel 1
  EXPECT_FLOAT_EQ(t[2], 1.0f);   // G of pixel 0
  EXPECT_FLOAT_EQ(t[3], -1.0f);
  EXPECT_NEAR(t[4], -0.6f, 1e-6);
  EXPECT_NEAR(t[5], -0.2f, 1e-6);
}

}  // namespace
}  // namespace qm::local_ocr
