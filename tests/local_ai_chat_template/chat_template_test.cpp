// render_chat_template: the Jinja road with its context, functions and limits, the generation-tag
// rewrite, and the fallback to llama.cpp's chat-template application on a real (tiny) model.
#include <gtest/gtest.h>
#include <llama.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "ggml_kit/backends.h"
#include "local_ai/chat_template/chat_template.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

namespace ct = qm::local_ai::chat_template;
using ct::MessageView;

namespace {

// Writes the same text as llama.cpp's built-in chatml format, so the output alone does not tell
// which road produced it. The fallback tests look at the log for that.
constexpr const char* kChatmlTemplate =
    "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// Refuses system messages, as some published templates do; llama.cpp still recognises it as chatml.
constexpr const char* kNoSystemTemplate =
    "{% for m in messages %}{% if m.role == 'system' %}{{ raise_exception('System role not supported') }}"
    "{% endif %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}<|im_start|>assistant\n";

// Starts with a system message, which kNoSystemTemplate refuses; kUser below holds the user
// message alone.
const std::vector<MessageView> kSystemUser = {{"system", "Be kind."}, {"user", "Hi"}};
const std::vector<MessageView> kUser = {{"user", "Hi"}};

// Returns an empty string after a failure, so the caller's comparison fails as well but the result
// is never read without a value.
std::string expect_ok(const qm::Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << r.message();
  return r ? *r : std::string();
}

// The counterpart for failures: it returns the message, or an empty string if the template
// rendered after all, with the unexpected output in the report.
std::string expect_error(const qm::Result<std::string>& r) {
  EXPECT_FALSE(r.ok()) << "rendered: " << (r ? *r : "");
  return r ? std::string() : r.message();
}

// ----- generation tags

TEST(RewriteGenerationTags, RewritesOnlyExactGenerationTags) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the tag word changes; the trim marks, spaces and line breaks around it stay as they are.
  // A tag with extra words, an expression, a comment, plain text and a tag without its end are all
  // left alone.
  const Case cases[] = {
      {"{% generation %}x{% endgeneration %}", "{% if true %}x{% endif %}"},
      {"{%- generation -%}\n{{ c }}\n{%- endgeneration -%}", "{%- if true -%}\n{{ c }}\n{%- endif -%}"},
      {"{%generation%}{%endgeneration%}", "{%if true%}{%endif%}"},
      {"{%+ generation +%}", "{%+ if true +%}"},
      {"{%-\n  generation\t-%}", "{%-\n  if true\t-%}"},
      {"{% if add_generation_prompt %}a{% endif %}", "{% if add_generation_prompt %}a{% endif %}"},
      {"{{ generation }}{# generation #}", "{{ generation }}{# generation #}"},
      {"{% set generation = 1 %}{% generation x %}", "{% set generation = 1 %}{% generation x %}"},
      {"a {% generation %} b {% generation", "a {% if true %} b {% generation"},
      {"{% generation %}{% endgeneration", "{% if true %}{% endgeneration"},
      {"no tags here at all", "no tags here at all"},
      {"{% if x %}generation{% endif %}", "{% if x %}generation{% endif %}"},
      {"", ""},
  };
  // The input is printed on failure because the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(ct::rewrite_generation_tags(c.in), c.out) << c.in;
}

TEST(RenderJinjaChat, GenerationMarkersRenderAsPlainBlocks) {
  const std::string tmpl =
      "{% for m in messages %}[{{ m.role }}]{% if m.role == 'assistant' %}{%- generation -%} {{ m.content }} "
      "{%- endgeneration -%}{% else %}{{ m.content }}{% endif %}{% endfor %}";
  const std::vector<MessageView> msgs = {{"user", "Q"}, {"assistant", "A"}};
  // The minus signs survive the rewrite and still strip the spaces around the content, so the
  // answer is "A" and not " A ".
  EXPECT_EQ(expect_ok(ct::render_jinja_chat(tmpl, "", "", msgs)), "[user]Q[assistant]A");
}

// ----- the Jinja road's context and functions

TEST(RenderJinjaChat, GivesTheContextTheTemplatesExpect) {
  // Listing the keys shows that a message holds just role and content, in that order, and the
  // roles are read in both the index and the dot style across these tests.
  const std::string tmpl =
      "{{ bos_token }}|{{ eos_token }}|{{ add_generation_prompt }}|{{ enable_thinking }}|"
      "{% for m in messages %}{{ m.keys()|list }}{{ m['role'] }}:{{ m.content }};{% endfor %}";
  const std::vector<MessageView> msgs = {{"system", "S"}, {"user", "U"}, {"assistant", "A"}};
  // The generation prompt is on and thinking is off, both printed as Python-style booleans.
  EXPECT_EQ(expect_ok(ct::render_jinja_chat(tmpl, "<bos>", "<eos>", msgs)),
            "<bos>|<eos>|True|False|['role', 'content']system:S;['role', 'content']user:U;['role', 'content']assistant:A;");
}

TEST(RenderJinjaChat, StrftimeNowAlwaysPrintsTheFixedDate) {
  // The format is ignored, even an empty one, so a rendered prompt does not depend on the day it
  // is made.
  EXPECT_EQ(expect_ok(ct::render_jinja_chat(
                "{{ strftime_now('%Y-%m-%d') }} {{ strftime_now('%d %B %Y') }} {{ strftime_now('') }}", "", "", kUser)),
            "2026-01-01 2026-01-01 2026-01-01");
  // A missing argument and, below, a number are errors. Only the function's name is looked for,
  // which leaves the rest of the engine's wording free to change.
  EXPECT_NE(expect_error(ct::render_jinja_chat("{{ strftime_now() }}", "", "", kUser)).find("strftime_now"),
            std::string::npos);
  EXPECT_NE(expect_error(ct::render_jinja_chat("{{ strftime_now(5) }}", "", "", kUser)).find("strftime_now"),
            std::string::npos);
}

TEST(RenderJinjaChat, RaiseExceptionCarriesTheTemplatesMessage) {
  // The text given to raise_exception follows the render prefix unchanged, so a template's own
  // explanation reaches the caller.
  EXPECT_EQ(expect_error(ct::render_jinja_chat(kNoSystemTemplate, "", "", kSystemUser)),
            "chat template render failed: System role not supported");
}

TEST(RenderJinjaChat, FailuresCarryTheirStepsPrefix) {
  // rfind with position 0 tests for a prefix; the parser's own text after it is left open.
  EXPECT_EQ(expect_error(ct::render_jinja_chat("{% if %}", "", "", kUser)).rfind("chat template parse failed: ", 0), 0u);
  // Reading an attribute of an undefined name is an error here and does not render as empty text.
  EXPECT_EQ(expect_error(ct::render_jinja_chat("{{ nope.x }}", "", "", kUser)),
            "chat template render failed: 'nope' is undefined");
}

TEST(RenderJinjaChat, OutputMustBeUtf8) {
  // The invalid byte sits in the template itself; the next check brings one in through a message
  // instead.
  EXPECT_EQ(expect_error(ct::render_jinja_chat("bad \xFF byte", "", "", kUser)),
            "chat template render failed: output is not UTF-8");
  // C3 announces a two-byte character, but "(" is not a continuation byte.
  const std::vector<MessageView> bad = {{"user", "\xC3("}};
  EXPECT_EQ(expect_error(ct::render_jinja_chat("{{ messages[0].content }}", "", "", bad)),
            "chat template render failed: output is not UTF-8");
  // Text the engine never builds itself goes through unchanged when it is valid.
  const std::vector<MessageView> ok = {{"user", "\xF0\x9F\x8E\xAC \xE2\x80\x94"}};
  // The slice reverses characters, not bytes: the four-byte and the three-byte character change
  // places and each stays whole. Reversing bytes would give invalid UTF-8.
  EXPECT_EQ(expect_ok(ct::render_jinja_chat("{{ messages[0].content[::-1] }}", "", "", ok)),
            "\xE2\x80\x94 \xF0\x9F\x8E\xAC");
}

TEST(RenderJinjaChat, ZeroBytesPassTheJinjaRoad) {
  // The length is given because a string built from the bare literal would stop at the zero byte.
  const std::string content("a\0b", 3);
  const std::vector<MessageView> msgs = {{"user", content}};
  EXPECT_EQ(expect_ok(ct::render_jinja_chat("[{{ messages[0].content }}]", "", "", msgs)), std::string("[a\0b]", 5));
}

// ----- limits

TEST(RenderJinjaChat, RunsOutOfFuelPastTenMillionSteps) {
  // The nested loops would take 100000 x 100000 = 10 billion rounds and print nothing, so the step
  // budget must stop them, not the output limit.
  const std::string endless = "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}";
  const std::string message = expect_error(ct::render_jinja_chat(endless, "", "", kUser));
  EXPECT_EQ(message, "chat template render failed: the template ran out of fuel (10000000 steps)");
  // A million iterations fit well inside the budget.
  EXPECT_EQ(expect_ok(ct::render_jinja_chat("{% for i in range(1000000) %}{% endfor %}done", "", "", kUser)), "done");
  // Huge ranges are paid for before they are built.
  EXPECT_NE(expect_error(ct::render_jinja_chat("{{ range(1000000000000)|length }}", "", "", kUser)).find("fuel"),
            std::string::npos);
}

TEST(RenderJinjaChat, OutputIsCappedAtSixteenMebibytes) {
  // The loop writes 17 pieces of 1 MiB, one more than the limit allows.
  const std::string big = "{% set s = 'x' * 1048576 %}{% for i in range(17) %}{{ s }}{% endfor %}";
  EXPECT_EQ(expect_error(ct::render_jinja_chat(big, "", "", kUser)),
            "chat template render failed: output longer than 16777216 bytes");
  const std::string exact = "{% set s = 'x' * 1048576 %}{% for i in range(16) %}{{ s }}{% endfor %}";
  // 16 x 1048576 is exactly 16777216, and output of just the limit's length still passes.
  EXPECT_EQ(expect_ok(ct::render_jinja_chat(exact, "", "", kUser)).size(), 16777216u);
  // Values built along the way are bounded by the same size, so doubling cannot exhaust memory.
  const std::string doubling = "{% set ns = namespace(s='x') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}";
  // After 24 rounds the value holds 2^24 = 16777216 characters, so the 25th doubling goes past the
  // limit. The template prints nothing, which means the error comes from the value and not from
  // the output.
  EXPECT_NE(expect_error(ct::render_jinja_chat(doubling, "", "", kUser)).find("longer than 16777216 bytes"),
            std::string::npos);
}

TEST(CapTemplateOutput, FailsTheWriteThatWouldPassTheLimit) {
  // With a limit of 10, the two writes of 5 bytes fill the buffer exactly and a single further
  // byte fails.
  ct::TemplateOutput out(10);
  EXPECT_TRUE(ct::cap_template_output(out, "12345").ok());
  EXPECT_TRUE(ct::cap_template_output(out, "67890").ok());
  EXPECT_FALSE(out.exceeded);
  auto st = ct::cap_template_output(out, "!");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "chat template output too long");
  // The flag records the overflow, and the refused write leaves the buffer as it was, without a
  // partial piece.
  EXPECT_TRUE(out.exceeded);
  EXPECT_EQ(out.buffer, "1234567890");
  EXPECT_EQ(ct::TemplateOutput().limit, 16777216u);
}

// ----- the fallback

class ChatTemplateFallback : public ::testing::Test {
 protected:
  // gtest runs this once before the first test of the fixture, so the tests share one llama.cpp
  // setup.
  static void SetUpTestSuite() {
    // Silences llama.cpp's own log, which is separate from the log that the tests capture.
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    ASSERT_TRUE(qm::nn::load_backends());
    llama_backend_init();
  }

  // Ties llama_model_free to the pointer, so a model is released at the end of the test body even
  // when an ASSERT leaves it early.
  struct ModelDeleter {
    void operator()(llama_model* m) const { llama_model_free(m); }
  };
  using ModelPtr = std::unique_ptr<llama_model, ModelDeleter>;

  // Writes a small GGUF file with the given chat template, or none for nullopt, and loads it. A
  // failed load is reported here and returns a null pointer.
  ModelPtr load(const std::optional<std::string>& chat_template) {
    qm::test::TinyGgufOptions o;
    o.chat_template = chat_template;
    // The counter gives each file its own name, so a second load in one test does not overwrite a
    // file that is still in use.
    auto info = qm::test::write_tiny_gguf(dir_ / ("m" + std::to_string(++count_) + ".gguf"), o);
    auto params = llama_model_default_params();
    // Loads the vocabulary and metadata without the weights, which is enough to apply a chat
    // template.
    params.vocab_only = true;
    ModelPtr model(llama_model_load_from_file(info.path.c_str(), params));
    EXPECT_NE(model, nullptr);
    return model;
  }

  // gtest makes a new fixture object for each test, so the folder and the counter start afresh
  // every time.
  qm::test::TempDir dir_{"qm-chat-template"};
  int count_ = 0;
};

// What both roads should give for kSystemUser; it ends with an open assistant header because the
// generation prompt is added.
constexpr const char* kChatmlSystemUser =
    "<|im_start|>system\nBe kind.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n";

TEST_F(ChatTemplateFallback, ModelTemplateRendersOnTheJinjaRoad) {
  auto model = load(std::string(kChatmlTemplate));
  // Created after the model is loaded, so just the messages of the render are captured.
  qm::log::Capture logs;
  EXPECT_EQ(expect_ok(ct::render_chat_template(std::string(kChatmlTemplate), "", "", model.get(), kSystemUser)),
            kChatmlSystemUser);
  // A failed Jinja render leaves a debug message, so an empty log shows that the text did not come
  // from the fallback.
  EXPECT_TRUE(logs.messages(qm::log::Level::debug).empty());
}

TEST_F(ChatTemplateFallback, NoTemplateUsesLlamaChatml) {
  auto model = load(std::nullopt);
  qm::log::Capture logs;
  // The start and end tokens given here must not appear in the output of the built-in format.
  EXPECT_EQ(expect_ok(ct::render_chat_template(std::nullopt, "<s>", "</s>", model.get(), kSystemUser)),
            kChatmlSystemUser);
  // A missing template is a normal case and not a failed render, so nothing is logged.
  EXPECT_TRUE(logs.messages(qm::log::Level::debug).empty());
  // Without a model at all the built-in format is the same.
  EXPECT_EQ(expect_ok(ct::render_chat_template(std::nullopt, "", "", nullptr, kSystemUser)), kChatmlSystemUser);
}

TEST_F(ChatTemplateFallback, JinjaFailureIsLoggedAndLlamaAppliesTheModelTemplate) {
  auto model = load(std::string(kNoSystemTemplate));
  qm::log::Capture logs;
  // The output still holds the system message that the template refused, since llama.cpp picks its
  // format from the template's text and does not execute it.
  EXPECT_EQ(expect_ok(ct::render_chat_template(std::string(kNoSystemTemplate), "", "", model.get(), kSystemUser)),
            kChatmlSystemUser);
  // The cause is logged with both prefixes, under the target that this filter names.
  EXPECT_EQ(logs.messages(qm::log::Level::debug, "quill_moor_lib::local_ai::engine"),
            std::vector<std::string>{
                "local-ai: jinja template render failed: chat template render failed: System role not supported"});
}

TEST_F(ChatTemplateFallback, OutOfFuelFallsBack) {
  // The leading <|im_start|> is what lets llama.cpp take the text for chatml, although the loops
  // after it never finish on the Jinja road.
  const std::string endless =
      "<|im_start|>{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}";
  auto model = load(endless);
  qm::log::Capture logs;
  EXPECT_EQ(expect_ok(ct::render_chat_template(endless, "", "", model.get(), kSystemUser)), kChatmlSystemUser);
  // Checked with ASSERT because the next line reads the first message.
  ASSERT_EQ(logs.messages(qm::log::Level::debug).size(), 1u);
  EXPECT_NE(logs.messages(qm::log::Level::debug)[0].find("ran out of fuel"), std::string::npos);
}

TEST_F(ChatTemplateFallback, TemplateUnknownToLlamaFails) {
  // This fails on the Jinja road and holds no marker of a format that llama.cpp knows, so neither
  // road can render it.
  const std::string tmpl = "{{ raise_exception('nothing fits') }}";
  auto model = load(tmpl);
  // The caller gets the fallback's error, not the Jinja one.
  EXPECT_EQ(expect_error(ct::render_chat_template(tmpl, "", "", model.get(), kUser)).rfind("chat template failed: ", 0),
            0u);
}

TEST_F(ChatTemplateFallback, ZeroByteIsRefusedOnlyByTheFallback) {
  auto model = load(std::nullopt);
  const std::string content("a\0b", 3);
  const std::vector<MessageView> msgs = {{"user", content}};
  // llama.cpp takes messages as C strings, which would end at the zero byte, so the message is
  // refused instead of cut short. Positions count from 0: in "a\0b" the zero byte is at 1.
  EXPECT_EQ(expect_error(ct::render_chat_template(std::nullopt, "", "", model.get(), msgs)),
            "invalid chat message: nul byte found in provided data at position: 1");
  const std::string role("us\0er", 5);
  const std::vector<MessageView> bad_role = {{role, "x"}};
  // Roles are checked like contents; here the zero byte is the third byte, at position 2.
  EXPECT_EQ(expect_error(ct::render_chat_template(std::nullopt, "", "", model.get(), bad_role)),
            "invalid chat message: nul byte found in provided data at position: 2");
  // The Jinja road takes the same message.
  EXPECT_EQ(expect_ok(ct::render_chat_template(std::string("{{ messages[0].content }}"), "", "", model.get(), msgs)),
            content);
}

TEST_F(ChatTemplateFallback, LongConversationsFitTheFallbackBuffer) {
  // Two messages of this length give more than 200000 bytes of output, so a small fixed buffer
  // would not do.
  const std::string long_text(100000, 'z');
  const std::vector<MessageView> msgs = {{"user", long_text}, {"assistant", long_text}, {"user", "ok"}};
  const std::string out = expect_ok(ct::render_chat_template(std::nullopt, "", "", nullptr, msgs));
  // The whole text is compared, so a result cut off at the end of the buffer would fail the test.
  EXPECT_EQ(out, "<|im_start|>user\n" + long_text + "<|im_end|>\n<|im_start|>assistant\n" + long_text +
                     "<|im_end|>\n<|im_start|>user\nok<|im_end|>\n<|im_start|>assistant\n");
}

}  // namespace
