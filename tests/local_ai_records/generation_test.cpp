// Generation, download and decision records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "local_ai/records/generation.h"
#include "local_ai/records/schema_bounds.h"
#include "support/records_testing.h"

namespace {

using namespace qm::rec_test;
using namespace qm::local_ai;
namespace rec = qm::rec;

// Checks the JSON form of generation, download and decision records in both directions, and the
// limits on a generation's schema. Expected texts are compared in full, so member order, explicit
// nulls and number formats are part of what is fixed here. Refusals are compared by their exact
// message. Several records are read both as an object and as an array of positions, and both must
// give the same value. This helper builds the smallest valid request, which the tests then extend.
GenerateRequest only_model(std::string file) {
  GenerateRequest r;
  r.model_file = std::move(file);
  return r;
}

TEST(GenerateRequest, OnlyModelFileTakesEveryDefault) {
  expect_read(R"({"modelFile":"a.gguf"})", only_model("a.gguf"));
  // A null reads the same as a missing member for these three. That does not hold for all members:
  // the refused cases below include a null `stop` and a null `prompt`.
  expect_read(R"({"modelFile":"a.gguf","messages":null,"maxTokens":null,"jsonSchema":null})", only_model("a.gguf"));
  // Written to the pool with every member, none as null.
  expect_write(only_model("a.gguf"),
               R"({"modelFile":"a.gguf","messages":null,"prompt":"","maxTokens":null,"temperature":null,)"
               R"("topP":null,"seed":null,"stop":[],"jsonSchema":null,"nCtx":null})");
}

TEST(GenerateRequest, EveryMember) {
  GenerateRequest r = only_model("m.gguf");
  r.messages = std::vector<ChatMessage>{{"system", "be brief"}, {"user", "hi"}};
  r.prompt = "p";
  r.max_tokens = 128;
  r.temperature = 1.0f;
  r.top_p = 0.9f;
  // The largest value a u32 can hold, 2^32 - 1, so a signed or narrower conversion would show.
  r.seed = 4294967295u;
  r.stop = {"\n\n", "</s>"};
  // The ordered JSON type keeps z before a. A sorting one would swap them, and the written text
  // below would no longer match.
  r.json_schema = nlohmann::ordered_json::parse(R"({"type":"object","properties":{"z":{},"a":{}}})");
  r.n_ctx = 8192;
  const char* text =
      R"({"modelFile":"m.gguf","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],)"
      R"("prompt":"p","maxTokens":128,"temperature":1.0,"topP":0.9,"seed":4294967295,"stop":["\n\n","</s>"],)"
      R"("jsonSchema":{"type":"object","properties":{"z":{},"a":{}}},"nCtx":8192})";
  expect_write(r, text);
  // The same text goes through both kinds of source, which must agree on the result.
  expect_read(text, r, Source::text);
  expect_read(text, r, Source::buffered);
  // The array form needs all ten positions, the last (nCtx) being optional.
  expect_read(R"(["m.gguf",[["system","be brief"],["user","hi"]],"p",128,1,0.9,4294967295,["\n\n","</s>"],)"
              R"({"type":"object","properties":{"z":{},"a":{}}},8192])",
              r, Source::text);
}

// The integer 1 is read into a float and written as 1.0. topP must come back as 0.95 and not as
// the longer digits that a float shows when widened to a double, about 0.949999988.
TEST(GenerateRequest, WholeTemperatureIsWrittenWithAFraction) {
  auto r = rec::read_text<GenerateRequest>(R"({"modelFile":"m","temperature":1,"topP":0.95})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.value().temperature, 1.0f);
  const std::string written = rec::write(r.value());
  EXPECT_NE(written.find(R"("temperature":1.0,"topP":0.95,)"), std::string::npos) << written;
}

TEST(GenerateRequest, SchemaAcceptsAnyValue) {
  for (const char* schema : {R"({"type":"array"})", R"([1,{"a":null}])", R"("x")", "3.5", "true"}) {
    const std::string text = std::string(R"({"modelFile":"m","jsonSchema":)") + schema + "}";
    auto r = rec::read_text<GenerateRequest>(text);
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_TRUE(r.value().json_schema.has_value()) << schema;
    // The schema is searched for as text, so it has to be written back with the same spacing,
    // member order and number form as it was read.
    EXPECT_EQ(rec::write(r.value()).find(schema) != std::string::npos, true) << schema;
  }
}

struct Case {
  const char* json;
  const char* message;
  // Most cases use the default. A case read from text also expects the position at the end of its
  // message.
  Source source = Source::argument;
};
// GoogleTest finds this overload through the argument's type and prints the JSON of a failing case
// instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.json; }

class GenerateRequestErrors : public testing::TestWithParam<Case> {};
// Runs once for each case in the list below, so a new refusal needs just a new entry there.
TEST_P(GenerateRequestErrors, Fail) {
  expect_read_error<GenerateRequest>(GetParam().json, GetParam().message, GetParam().source);
}

// The number cases sit at the edges: -1 is below the u32 range, 4294967296 is one past it, and
// 8192.0 is refused for being a floating point number although it is whole. The array forms fail
// when too long or too short, as with 9 of 10 positions. In the duplicate case, column 28 is the
// closing quote of the second `modelFile` key, so the error is raised before its value is read.
INSTANTIATE_TEST_SUITE_P(
    Refused, GenerateRequestErrors,
    testing::Values(
        Case{R"({})", "missing field `modelFile`"},
        Case{R"({"prompt":"x"})", "missing field `modelFile`"},
        Case{R"({"modelFile":"m","messages":[{"content":"hi"}]})", "missing field `role`"},
        Case{R"({"modelFile":"m","messages":[{"role":"user"}]})", "missing field `content`"},
        Case{R"({"modelFile":"m","stop":null})", "invalid type: null, expected a sequence"},
        Case{R"({"modelFile":"m","seed":-1})", "invalid value: integer `-1`, expected u32"},
        Case{R"({"modelFile":"m","maxTokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        Case{R"({"modelFile":"m","nCtx":8192.0})", "invalid type: floating point `8192.0`, expected u32"},
        Case{R"({"modelFile":"m","temperature":"hot"})", R"(invalid type: string "hot", expected f32)"},
        Case{R"({"modelFile":"m","prompt":null})", "invalid type: null, expected a string"},
        Case{R"({"modelFile":"m","messages":{}})", "invalid type: map, expected a sequence"},
        Case{R"({"modelFile":"m","messages":[["user","hi","extra"]]})",
             "invalid length 3, expected fewer elements in array"},
        Case{R"({"modelFile":"m","messages":[["user"]]})", "invalid length 1, expected struct ChatMessage with 2 elements"},
        Case{R"(["m",null,"",null,null,null,null,[],null])",
             "invalid length 9, expected struct GenerateRequest with 10 elements"},
        Case{"7", "invalid type: integer `7`, expected struct GenerateRequest"},
        Case{R"({"modelFile":"m","modelFile":"m"})", "duplicate field `modelFile` at line 1 column 28",
             Source::text}));

// The type member must come first in the written text, followed by the members of that kind of
// event in a fixed order. Zero counts are written out, not dropped.
TEST(GenEvent, WrittenTagFirst) {
  expect_write(GenEvent{GenEvent::Token{"Hel"}}, R"({"type":"token","text":"Hel"})");
  expect_write(GenEvent{GenEvent::Done{GenFinish::length, 12, 34}},
               R"({"type":"done","finish":"length","promptTokens":12,"completionTokens":34})");
  expect_write(GenEvent{GenEvent::Error{"model file not found"}}, R"({"type":"error","message":"model file not found"})");
  expect_write(GenEvent{GenEvent::Progress{GenStage::loading, 0, 0}},
               R"({"type":"progress","stage":"loading","done":0,"total":0})");
  expect_write(GenEvent{GenEvent::Done{GenFinish::cancel, 0, 0}},
               R"({"type":"done","finish":"cancel","promptTokens":0,"completionTokens":0})");
}

TEST(DlEvent, WrittenTagFirstWithUnknownTotalAsNull) {
  expect_write(DlEvent{DlEvent::Checking{1024, std::nullopt}}, R"({"type":"checking","received":1024,"total":null})");
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. Passing it through a
  // double would round it, so this proves that sizes are written as integers.
  expect_write(DlEvent{DlEvent::Progress{5, 18446744073709551615ull}},
               R"({"type":"progress","received":5,"total":18446744073709551615})");
  expect_write(DlEvent{DlEvent::Progress{5, std::nullopt}}, R"({"type":"progress","received":5,"total":null})");
  expect_write(DlEvent{DlEvent::Done{"m.gguf"}}, R"({"type":"done","file":"m.gguf"})");
  expect_write(DlEvent{DlEvent::Cancelled{"m.gguf"}}, R"({"type":"cancelled","file":"m.gguf"})");
  expect_write(DlEvent{DlEvent::Error{"the download failed"}}, R"({"type":"error","message":"the download failed"})");
}

TEST(Decide, Requests) {
  // The first question has an empty list of options and is valid, whereas leaving `options` out is
  // refused further down: empty and missing are different here.
  DecideRequest r{"m.gguf", "head.safetensors", TavikRecord{"state", {TavikQuestion{"pick", {}}, TavikQuestion{"q", {"a", "b"}}}}};
  expect_read(
      R"({"modelFile":"m.gguf","headFile":"head.safetensors","record":{"state":"state","questions":[)"
      R"({"instr":"pick","options":[]},{"instr":"q","options":["a","b"]}]}})",
      r);
  // The array form applies at each level: the request, the record inside it and the questions are
  // all given by position.
  expect_read(R"(["m.gguf","head.safetensors",["state",[["pick",[]],["q",["a","b"]]]]])", r);
  expect_read_error<DecideRequest>(
      R"({"modelFile":"m","headFile":"h","record":{"state":"s","questions":[{"instr":"q"}]}})", "missing field `options`");
  expect_read_error<DecideRequest>(R"({"modelFile":"m","headFile":"h"})", "missing field `record`");
  expect_read_error<DecideRequest>(R"({"modelFile":"m","headFile":"h","record":"r"})",
                                   R"(invalid type: string "r", expected struct TavikRecord)");
  expect_read_error<TavikQuestion>(R"(["q"])", "invalid length 1, expected struct TavikQuestion with 2 elements");
  expect_read_error<TavikRecord>(R"({"state":"s","questions":[5]})",
                                 "invalid type: integer `5`, expected struct TavikQuestion");
}

TEST(Decide, ResultWritesNonFiniteScoresAsNull) {
  // JSON has no NaN or infinity. Writing null in their place keeps the row at three entries, so
  // the other scores stay at their index. The empty second row is kept as [] for the same reason.
  // 0.25 is exact in binary, so its text is certain.
  DecideResult r{{{0.25f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}, {}}, 17};
  expect_write(r, R"({"probs":[[0.25,null,null],[]],"stateTokens":17})");
  expect_write(DecideResult{}, R"({"probs":[],"stateTokens":0})");
}

// A generation's JSON schema: counts and integer bounds that the grammar builder would convert
// without asking (or unroll a million times) are refused naming the keyword.
TEST(SchemaBounds, CountsAndIntegerBoundsStayInRange) {
  // Built from the constants, so the expected messages follow a change of the limits; the numbers
  // inside the cases below do not.
  const std::string items = "expected an integer from 0 to " + std::to_string(kMaxSchemaItems);
  const std::string length = "expected an integer from 0 to " + std::to_string(kMaxSchemaLength);
  // Counts must be integers, so 1e30 is refused for its type, while an integer's `minimum` may be
  // a floating point number and 1e30 is refused for its size. The exclusive bounds lose one value
  // at the end: above 9223372036854775807 no 64-bit integer is left, so `exclusiveMinimum` stops
  // at 9223372036854775806. The nested `tags` case shows that the check goes down into properties.
  const struct {
    const char* schema;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"type":"array","items":{"type":"string"},"minItems":2,"maxItems":1024})", ""},
      {R"({"type":"array","items":{},"minItems":1000000})", "`minItems`: invalid value: integer `1000000`, " + items},
      {R"({"type":"array","items":{},"maxItems":1e30})", "`maxItems`: invalid type: floating point `1e30`, " + items},
      {R"({"type":"object","properties":{"tags":{"type":"array","minItems":-1}}})",
       "`minItems`: invalid value: integer `-1`, " + items},
      {R"({"type":"string","maxLength":4.4e30})", "`maxLength`: invalid type: floating point `4.4e30`, " + length},
      {R"({"type":"string","minLength":"3"})", "`minLength`: invalid type: string \"3\", " + length},
      {R"({"type":"string","minLength":3,"maxLength":65536})", ""},
      {R"({"type":"integer","minimum":1e30})",
       "`minimum`: invalid value: floating point `1e30`, expected a number from -9223372036854775808 to 9223372036854775807"},
      {R"({"type":"integer","exclusiveMinimum":9223372036854775807})",
       "`exclusiveMinimum`: invalid value: integer `9223372036854775807`, expected an integer from -9223372036854775808 to 9223372036854775806"},
      {R"({"type":"integer","exclusiveMaximum":-9223372036854775808})",
       "`exclusiveMaximum`: invalid value: integer `-9223372036854775808`, expected an integer from -9223372036854775807 to 9223372036854775807"},
      {R"({"type":"integer","maximum":18446744073709551615})",
       "`maximum`: invalid value: integer `18446744073709551615`, expected an integer from -9223372036854775808 to 9223372036854775807"},
      {R"({"type":"integer","minimum":-5,"exclusiveMaximum":2.5})", ""},
      // A number's bounds are no integers to the grammar builder; a property may be named after a keyword.
      {R"({"type":"number","minimum":1e300})", ""},
      {R"({"type":"object","properties":{"minItems":{"type":"integer","maximum":3}}})", ""},
  };
  for (const auto& c : cases) {
    const auto checked = check_schema_bounds(c.schema);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << c.schema << ": " << checked.message();
    } else {
      // Stops the test here if a schema was wrongly accepted, since there would be no error
      // message to compare.
      ASSERT_FALSE(checked.ok()) << c.schema;
      EXPECT_EQ(checked.message(), c.error) << c.schema;
    }
  }
}

}  // namespace
