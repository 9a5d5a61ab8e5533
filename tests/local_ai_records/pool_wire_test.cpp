// Pool wire records and lines.
#include <gtest/gtest.h>

#include "local_ai/records/pool_wire.h"
#include "support/records_testing.h"

namespace {

using namespace qm::rec_test;
using namespace qm::local_ai;
using namespace qm::local_ai::pool;
namespace rec = qm::rec;

// Sets the model file and leaves the other members at their defaults. The generate line expected
// below shows what those are on the wire: null for the optionals, an empty prompt and an empty
// stop list.
GenerateRequest request(std::string file) {
  GenerateRequest r;
  r.model_file = std::move(file);
  return r;
}

TEST(ToChild, LinesAreCompactWithTheOpFirst) {
  EXPECT_EQ(child_message_line(ToChild{ToChild::Load{"a.gguf", "/m/a.gguf", {"10.0.0.2:5000"}, true, std::nullopt}}),
            "{\"op\":\"load\",\"file\":\"a.gguf\",\"path\":\"/m/a.gguf\",\"workers\":[\"10.0.0.2:5000\"],"
            "\"includeLocal\":true,\"nCtx\":null}\n");
  auto r = request("a.gguf");
  // A whole-number float must keep its fraction, so the line says 1.0 and not 1.
  r.temperature = 1.0f;
  EXPECT_EQ(child_message_line(ToChild{ToChild::Generate{7, r}}),
            "{\"op\":\"generate\",\"id\":7,\"request\":{\"modelFile\":\"a.gguf\",\"messages\":null,\"prompt\":\"\","
            "\"maxTokens\":null,\"temperature\":1.0,\"topP\":null,\"seed\":null,\"stop\":[],\"jsonSchema\":null,"
            "\"nCtx\":null}}\n");
  // This is the largest 32-bit unsigned value. Written through a signed 32-bit type it would come
  // out as -1, which the reader refuses as an id.
  EXPECT_EQ(child_message_line(ToChild{ToChild::Cancel{4294967295u}}), "{\"op\":\"cancel\",\"id\":4294967295}\n");
  EXPECT_EQ(child_message_line(ToChild{ToChild::Shutdown{}}), "{\"op\":\"shutdown\"}\n");
  // A line feed inside a text stays escaped: one record, one line.
  const std::string line = child_message_line(ToChild{ToChild::Load{"a\nb", "p\r", {}, false, 4096}});
  // The first line feed found must be the last character, so neither the feed inside a\nb nor any
  // other may appear raw earlier. A raw one would split the record in two for a reader that works
  // line by line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

// Writes each of the four kinds and reads it back, so writer and reader cannot drift apart. A new
// kind belongs in this list as well as in the tests of exact text.
TEST(ToChild, EveryWrittenLineReadsBack) {
  auto r = request("b.gguf");
  r.messages = std::vector<ChatMessage>{{"user", "hi \"there\"\n"}};
  // The ordered JSON type keeps z before a, where the library's default type would sort the keys.
  r.json_schema = nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null]})");
  // 0.1 has no exact binary form, so the digits written must be enough to give back the same
  // float.
  r.top_p = 0.1f;
  for (const ToChild& m : {ToChild{ToChild::Load{"a.gguf", "/m/a.gguf", {"10.0.0.2:5000", "[fe80::1]:6000"}, false, 2048}},
                           ToChild{ToChild::Generate{3, r}}, ToChild{ToChild::Cancel{3}}, ToChild{ToChild::Shutdown{}}}) {
    const std::string line = child_message_line(m);
    auto back = read_child_message(line);
    // Stops the test here on a failed read, before value() is asked for a record that does not
    // exist.
    ASSERT_TRUE(back.ok()) << line << back.message();
    EXPECT_EQ(back.value(), m) << line;
  }
}

TEST(ToChild, ReadingLines) {
  // With includeLocal and nCtx left out, the child's load defaults to true and to no value. In
  // PoolStartRequest an absent includeLocal stays empty instead.
  auto load = read_child_message(R"({"op":"load","file":"a","path":"/a","workers":[]})");
  ASSERT_TRUE(load.ok()) << load.message();
  EXPECT_EQ(load.value(), (ToChild{ToChild::Load{"a", "/a", {}, true, std::nullopt}}));
  // Blanks before the record, a carriage return after it and members the kind does not know are
  // all accepted; shutdown has neither id nor x.
  EXPECT_EQ(read_child_message("  {\"op\":\"shutdown\",\"id\":1,\"x\":[1]}\r").value(), ToChild{ToChild::Shutdown{}});
  // In the array form the op comes first and the kind's members follow in order. In the object
  // form, as the next case shows, the op may stand anywhere.
  EXPECT_EQ(read_child_message(R"(["cancel",5])").value(), ToChild{ToChild::Cancel{5}});
  EXPECT_EQ(read_child_message(R"({"id":9,"op":"cancel"})").value(), ToChild{ToChild::Cancel{9}});
  // An integer is accepted where a float is expected, so 1 reads as 1.0f.
  auto gen = read_child_message(R"({"op":"generate","id":2,"request":{"modelFile":"m","temperature":1}})");
  ASSERT_TRUE(gen.ok()) << gen.message();
  auto g = request("m");
  g.temperature = 1.0f;
  EXPECT_EQ(gen.value(), (ToChild{ToChild::Generate{2, g}}));
  EXPECT_TRUE(is_blank_line(""));
  EXPECT_TRUE(is_blank_line(" \t\r"));
  EXPECT_FALSE(is_blank_line(" {"));
}

// One bad line and the exact message it must produce, position included where there is one.
struct Case {
  const char* line;
  const char* message;
};
// GoogleTest finds this by argument-dependent lookup and prints the offending line for a failed
// case instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.line; }

class ToChildErrors : public testing::TestWithParam<Case> {};
TEST_P(ToChildErrors, Fail) {
  auto got = read_child_message(GetParam().line);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), GetParam().message);
}

// Columns count from 1 and mark where reading stopped: in {"op":"Load"} the closing quote of Load
// is character 12. The same record after two blanks still reports 12, so leading blanks are not
// counted. For arrays the length excludes the op: ["load","f","p"] has length 2, where the
// required workers are missing. With workers and includeLocal added the length is 4, where nCtx is
// missing, since it is optional but has no default.
INSTANTIATE_TEST_SUITE_P(
    Lines, ToChildErrors,
    testing::Values(
        // Faults in the line's text carry a position ...
        Case{R"({"op":"Load"})", "unknown variant `Load`, expected one of `load`, `generate`, `cancel`, `shutdown` at line 1 column 12"},
        Case{"  {\"op\":\"Load\"}\r", "unknown variant `Load`, expected one of `load`, `generate`, `cancel`, `shutdown` at line 1 column 12"},
        Case{R"({"id":1})", "missing field `op` at line 1 column 8"},
        Case{R"({"op":"cancel","op":"cancel","id":1})", "duplicate field `op` at line 1 column 19"},
        Case{R"({"op":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
        Case{R"("shutdown")", R"(invalid type: string "shutdown", expected internally tagged enum ToChild at line 1 column 10)"},
        Case{R"({"op":"shutdown"} {})", "trailing characters at line 1 column 19"},
        Case{R"({"op":"cancel","id":1)", "EOF while parsing an object at line 1 column 21"},
        // ... faults in a kind's members do not.
        Case{R"({"op":"generate","id":1})", "missing field `request`"},
        Case{R"({"op":"generate","id":1,"request":{}})", "missing field `modelFile`"},
        Case{R"({"op":"generate","id":1,"request":{"modelFile":"m","seed":-1}})", "invalid value: integer `-1`, expected u32"},
        Case{R"({"op":"cancel","id":-1})", "invalid value: integer `-1`, expected u32"},
        Case{R"({"op":"cancel","id":1,"id":2})", "duplicate field `id`"},
        Case{R"({"op":"load","file":"a"})", "missing field `path`"},
        Case{R"({"op":"load","file":"a","path":"p","workers":"w"})", R"(invalid type: string "w", expected a sequence)"},
        Case{R"(["load","f","p"])", "invalid length 2, expected struct variant ToChild::Load with 5 elements"},
        Case{R"(["load","f","p",[],true])", "invalid length 4, expected struct variant ToChild::Load with 5 elements"},
        Case{R"(["cancel",1,2])", "invalid length 2, expected 1 element in sequence"},
        Case{R"(["generate",1,["m",null,"",null,null,null,null,[],null,null,5]])",
             "invalid length 11, expected 10 elements in sequence"}));

// Both levels of an event use the key type: the outer one names the kind of message and the inner
// one the kind of event. The id stays on the outer level.
TEST(FromChild, LinesAreCompactWithTheTypeFirst) {
  EXPECT_EQ(parent_message_line(FromChild{FromChild::Ready{1234, {"this computer: CPU (x86) 16.0 GB"}}}),
            "{\"type\":\"ready\",\"loadMs\":1234,\"devices\":[\"this computer: CPU (x86) 16.0 GB\"]}\n");
  EXPECT_EQ(parent_message_line(FromChild{FromChild::Failed{"model file not found"}}),
            "{\"type\":\"failed\",\"message\":\"model file not found\"}\n");
  EXPECT_EQ(parent_message_line(FromChild{FromChild::Event{3, WireEvent{WireEvent::Token{"hi"}}}}),
            "{\"type\":\"event\",\"id\":3,\"event\":{\"type\":\"token\",\"text\":\"hi\"}}\n");
  EXPECT_EQ(parent_message_line(FromChild{FromChild::Event{3, WireEvent{WireEvent::Done{"stop", 1, 2}}}}),
            "{\"type\":\"event\",\"id\":3,\"event\":{\"type\":\"done\",\"finish\":\"stop\",\"promptTokens\":1,"
            "\"completionTokens\":2}}\n");
  EXPECT_EQ(parent_message_line(FromChild{FromChild::Event{3, WireEvent{WireEvent::Progress{"prompt", 5, 9}}}}),
            "{\"type\":\"event\",\"id\":3,\"event\":{\"type\":\"progress\",\"stage\":\"prompt\",\"done\":5,\"total\":9}}\n");
  EXPECT_EQ(parent_message_line(FromChild{FromChild::Event{0, WireEvent{WireEvent::Error{"pool not loaded"}}}}),
            "{\"type\":\"event\",\"id\":0,\"event\":{\"type\":\"error\",\"message\":\"pool not loaded\"}}\n");
}

TEST(FromChild, ParsingOutputLines) {
  const FromChild ready{FromChild::Ready{5, {"a", "b"}}};
  EXPECT_EQ(parse_child_line(R"({"type":"ready","loadMs":5,"devices":["a","b"]})"), ready);
  // Other output may come before the record on the same line.
  EXPECT_EQ(parse_child_line(R"(llama_model_load: done {"type":"ready","loadMs":5,"devices":["a","b"]})"), ready);
  // A trailing carriage return and line feed do no harm, so a line can be passed on with its
  // ending still attached.
  EXPECT_EQ(parse_child_line("{\"type\":\"ready\",\"loadMs\":5,\"devices\":[\"a\",\"b\"]}\r\n"), ready);
  EXPECT_EQ(parse_child_line(R"({"devices":["a","b"],"loadMs":5,"type":"ready"})"), ready);
  // The nested event's tag may be given as its index.
  EXPECT_EQ(parse_child_line(R"({"type":"event","id":2,"event":{"type":1,"finish":"stop","promptTokens":3,"completionTokens":4}})"),
            (FromChild{FromChild::Event{2, WireEvent{WireEvent::Done{"stop", 3, 4}}}}));
  // The nested event may also be an array that starts with its tag. Index 3 is progress, counting
  // token 0, done 1, error 2, progress 3, so reordering the kinds would change what a number
  // means.
  EXPECT_EQ(parse_child_line(R"({"type":"event","id":2,"event":[3,"loading",0,0]})"),
            (FromChild{FromChild::Event{2, WireEvent{WireEvent::Progress{"loading", 0, 0}}}}));
  EXPECT_EQ(parse_child_line(R"({"type":"failed","message":"x","extra":1})"), (FromChild{FromChild::Failed{"x"}}));
}

// A line that does not yield a complete record gives an empty optional and not an error, whether
// it is log text or a faulty record. Text may precede a record but not follow it, and earlier
// braces in the log text keep a later, well-formed record from being found.
TEST(FromChild, LinesThatAreNotRecordsAreSkipped) {
  for (const char* line : {"", "plain log text", R"({"type":"ready","loadMs":5,"devices":[]} and more)",
                           R"({"type":"ready","loadMs":5})", R"({"type":"event","id":2,"event":{"type":4}})",
                           R"({"type":"event","id":2,"event":{"type":"token"}})", R"({"type":"Ready","loadMs":5,"devices":[]})",
                           R"(log {braces} {"type":"failed","message":"x"})", "{\"type\":\"failed\",\"message\":\"x\"",
                           R"({"type":"event","id":-1,"event":{"type":"token","text":"x"}})"}) {
    EXPECT_EQ(parse_child_line(line), std::nullopt) << line;
  }
}

// Reads records directly to show the reasons that parse_child_line drops. The first case is also
// in the list of skipped lines above, where only the empty result can be seen.
TEST(FromChild, NestedEventFaults) {
  expect_read_error<FromChild>(R"({"type":"event","id":2,"event":{"type":4}})",
                               "invalid value: integer `4`, expected variant index 0 <= i < 4", Source::text);
  expect_read_error<FromChild>(R"({"type":"event","id":2,"event":{"type":"Token","text":"x"}})",
                               "unknown variant `Token`, expected one of `token`, `done`, `error`, `progress`",
                               Source::text);
  expect_read_error<FromChild>(R"({"type":"event","id":2,"event":{"type":"done","finish":"stop","promptTokens":1}})",
                               "missing field `completionTokens`", Source::text);
  expect_read_error<FromChild>(R"({"type":"ready","devices":[]})", "missing field `loadMs`", Source::text);
}

// Going to the wire, the finish and stage enums become their lower-case names, while counts and
// free texts are carried over unchanged.
TEST(Events, WireFormCopiesTheFixedTexts) {
  EXPECT_EQ(wire_event_from(GenEvent{GenEvent::Token{"x"}}), WireEvent{WireEvent::Token{"x"}});
  EXPECT_EQ(wire_event_from(GenEvent{GenEvent::Done{GenFinish::length, 1, 2}}), (WireEvent{WireEvent::Done{"length", 1, 2}}));
  EXPECT_EQ(wire_event_from(GenEvent{GenEvent::Error{"e"}}), WireEvent{WireEvent::Error{"e"}});
  EXPECT_EQ(wire_event_from(GenEvent{GenEvent::Progress{GenStage::queued, 0, 0}}),
            (WireEvent{WireEvent::Progress{"queued", 0, 0}}));
}

// Coming back, an unknown finish reads as stop and an unknown stage as prompt, so a word this side
// does not know still gives a usable event. The match is exact: "Length" is not length and
// therefore becomes stop. The counts pass through untouched in either case.
TEST(Events, PageFormMapsUnknownTexts) {
  struct Finish {
    const char* wire;
    GenFinish page;
  };
  for (const auto& [wire, page] : {Finish{"stop", GenFinish::stop}, Finish{"length", GenFinish::length},
                                   Finish{"cancel", GenFinish::cancel}, Finish{"eos", GenFinish::stop},
                                   Finish{"Length", GenFinish::stop}, Finish{"", GenFinish::stop}}) {
    EXPECT_EQ(gen_event_from_wire(WireEvent{WireEvent::Done{wire, 3, 4}}), (GenEvent{GenEvent::Done{page, 3, 4}})) << wire;
  }
  struct Stage {
    const char* wire;
    GenStage page;
  };
  for (const auto& [wire, page] : {Stage{"queued", GenStage::queued}, Stage{"loading", GenStage::loading},
                                   Stage{"prompt", GenStage::prompt}, Stage{"decode", GenStage::prompt},
                                   Stage{"", GenStage::prompt}}) {
    EXPECT_EQ(gen_event_from_wire(WireEvent{WireEvent::Progress{wire, 1, 2}}), (GenEvent{GenEvent::Progress{page, 1, 2}}))
        << wire;
  }
  EXPECT_EQ(gen_event_from_wire(WireEvent{WireEvent::Token{"t"}}), GenEvent{GenEvent::Token{"t"}});
  // An error text is not matched against a list as finish and stage are, so it arrives exactly as
  // sent.
  EXPECT_EQ(gen_event_from_wire(WireEvent{WireEvent::Error{"pool-lost"}}), GenEvent{GenEvent::Error{"pool-lost"}});
}

}  // namespace
