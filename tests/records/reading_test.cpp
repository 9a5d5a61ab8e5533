// The reading rules: found and expected texts, ranges, presence, the array form, duplicate members,
// enumerations, tagged records, and how each source (argument, buffered, text) words its faults.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <variant>

#include "records/samples.h"
#include "support/records_testing.h"

namespace {

using namespace qm::rec_test;
using namespace qm::rec_samples;
namespace rec = qm::rec;

// One row of the error tables: a JSON text, the complete message its reading must fail with, and
// the way the text reaches the reader. The record type is not part of the row; the fixture that
// runs it decides that.
struct Case {
  const char* json;
  const char* message;
  // Rows that leave the source out are read as an argument, and their messages carry no position.
  // A row whose message ends in "at line ... column ..." therefore has to name Source::text.
  Source source = Source::argument;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing row would be shown as a dump of the struct's bytes instead of its JSON.
void PrintTo(const Case& c, std::ostream* os) { *os << c.json; }

// Several tables below instantiate this fixture, and GoogleTest needs a different prefix for each
// of them. A new table for Types must pick a prefix that is not yet taken here.
class TypesErrors : public testing::TestWithParam<Case> {};

TEST_P(TypesErrors, Fail) { expect_read_error<Types>(GetParam().json, GetParam().message, GetParam().source); }

INSTANTIATE_TEST_SUITE_P(
    Found, TypesErrors,
    testing::Values(Case{R"({"s":null})", "invalid type: null, expected a string"},
                    Case{R"({"s":true})", "invalid type: boolean `true`, expected a string"},
                    Case{R"({"s":false})", "invalid type: boolean `false`, expected a string"},
                    Case{R"({"s":1})", "invalid type: integer `1`, expected a string"},
                    Case{R"({"s":-1})", "invalid type: integer `-1`, expected a string"},
                    Case{R"({"s":1.5})", "invalid type: floating point `1.5`, expected a string"},
                    Case{R"({"s":[1]})", "invalid type: sequence, expected a string"},
                    Case{R"({"s":{}})", "invalid type: map, expected a string"},
                    Case{R"({"b":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
                    Case{R"({"b":1})", "invalid type: integer `1`, expected a boolean"},
                    Case{R"({"b":"a\"b\\c\nd\te\u0001\u0000é"})",
                         R"(invalid type: string "a\"b\\c\nd\te\u{1}\0é", expected a boolean)"},
                    Case{"5", "invalid type: integer `5`, expected struct Types"},
                    Case{R"("x")", R"(invalid type: string "x", expected struct Types)"},
                    Case{"null", "invalid type: null, expected struct Types"}));

// An integer outside the member's range is an "invalid value"; a number held as floating point is
// an "invalid type", even when it is whole, as 8192.0 and 1e3 are. Integers that fit neither
// signed nor unsigned 64 bits become floating point too: 18446744073709551616 is 2^64, one past
// the largest, while -9223372036854775808 still fits and so fails by value. -0 has no integer form
// that keeps its sign and counts as floating point.
INSTANTIATE_TEST_SUITE_P(
    Integers, TypesErrors,
    testing::Values(Case{R"({"u32":"1"})", R"(invalid type: string "1", expected u32)"},
                    Case{R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
                    Case{R"({"u32":-1})", "invalid value: integer `-1`, expected u32"},
                    Case{R"({"u32":8192.0})", "invalid type: floating point `8192.0`, expected u32"},
                    Case{R"({"u32":1e3})", "invalid type: floating point `1000.0`, expected u32"},
                    Case{R"({"u32":-0})", "invalid type: floating point `-0.0`, expected u32"},
                    Case{R"({"u32":null})", "invalid type: null, expected u32"},
                    Case{R"({"u64":18446744073709551616})",
                         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
                    Case{R"({"u64":-9223372036854775808})",
                         "invalid value: integer `-9223372036854775808`, expected u64"},
                    Case{R"({"u64":-9223372036854775809})",
                         "invalid type: floating point `-9.223372036854776e18`, expected u64"},
                    Case{R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
                    Case{R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
                    Case{R"({"u8":256})", "invalid value: integer `256`, expected u8"}));

// Nothing is converted between kinds: a quoted number is no float, an empty map is no sequence and
// an empty sequence is no map. A fault inside a list or map names the element's expected type
// only, without its index or key.
INSTANTIATE_TEST_SUITE_P(
    FloatsListsMaps, TypesErrors,
    testing::Values(Case{R"({"f32":"1"})", R"(invalid type: string "1", expected f32)"},
                    Case{R"({"f32":true})", "invalid type: boolean `true`, expected f32"},
                    // Beyond the largest float the nearest one is infinity: refused, not changed.
                    Case{R"({"f32":1e39})", "invalid value: floating point `1e39`, expected f32"},
                    Case{R"({"f32":-3.5e38})", "invalid value: floating point `-3.5e38`, expected f32"},
                    Case{R"({"f64":"x"})", R"(invalid type: string "x", expected f64)"},
                    Case{R"({"list":null})", "invalid type: null, expected a sequence"},
                    Case{R"({"list":"a"})", R"(invalid type: string "a", expected a sequence)"},
                    Case{R"({"list":{}})", "invalid type: map, expected a sequence"},
                    Case{R"({"list":["a",1]})", "invalid type: integer `1`, expected a string"},
                    Case{R"({"map":[]})", "invalid type: sequence, expected a map"},
                    Case{R"({"map":null})", "invalid type: null, expected a map"},
                    Case{R"({"map":{"a":1}})", "invalid type: integer `1`, expected a string"}));

TEST(Types, ReadsEveryTypeAtItsLimits) {
  Types t;
  t.s = "é\u2028x";
  t.b = true;
  t.u32 = 4294967295u;
  t.u64 = 18446744073709551615ull;
  t.f32 = 1.0f;
  t.list = {"a", ""};
  t.map = {{"k", "v"}};
  t.i32 = -2147483648;
  t.f64 = 1e308;
  t.u8 = 255;
  // The f32 member is written as the integer 1: a float accepts integers, although an integer
  // member refuses 1.0.
  expect_read(
      R"({"s":"é\u2028x","b":true,"u32":4294967295,"u64":18446744073709551615,"f32":1,"list":["a",""],)"
      R"("map":{"k":"v"},"i32":-2147483648,"f64":1e308,"u8":255})",
      t);
}

TEST(Types, FloatsTakeTheNearestFloat) {
  // value() is called without a check, so these texts must all read successfully. Each names only
  // f32, which works because Types lets its other members be absent.
  auto f32_of = [](const char* json) { return rec::read_text<Types>(json).value().f32; };
  // 16777217 is 2^24 + 1, halfway between the neighbouring floats 16777216 and 16777218. The tie
  // goes to the even one, 16777216.
  EXPECT_EQ(f32_of(R"({"f32":16777217})"), 16777216.0f);
  EXPECT_EQ(f32_of(R"({"f32":0.1})"), 0.1f);
  EXPECT_EQ(f32_of(R"({"f32":3.4028235e38})"), FLT_MAX);
  EXPECT_EQ(f32_of(R"({"f32":-1})"), -1.0f);
  // Too small a number rounds to zero and is accepted; only the overflow to infinity is a fault.
  EXPECT_EQ(f32_of(R"({"f32":1e-50})"), 0.0f);
  // -0.0 compares equal to 0.0, so an equality check would not notice a lost sign.
  EXPECT_TRUE(std::signbit(f32_of(R"({"f32":-0.0})")));
  // 2^64 - 1 has more digits than a float holds, and the nearest float is 2^64.
  EXPECT_EQ(f32_of(R"({"f32":18446744073709551615})"), 18446744073709551616.0f);
  // Up to the midpoint between the largest float and 2^128 the nearest float is the largest one; from
  // it on, infinity, which is refused.
  EXPECT_EQ(f32_of(R"({"f32":3.4028235677973362e38})"), FLT_MAX);
  // This is the midpoint itself, 2^128 - 2^103, and the value in the check above is the double
  // just below it. The tie rounds away from the largest float, so one step in the last place of
  // the double separates acceptance from refusal.
  expect_read_error<Types>(R"({"f32":3.4028235677973366e38})",
                           "invalid value: floating point `3.4028235677973366e38`, expected f32");
  expect_read_error<Types>(R"({"f32":-1e300})", "invalid value: floating point `-1e300`, expected f32");
}

// Counts and ids whose meaning bounds them: whole numbers written as integers, within the bounds.
TEST(Types, IntegersWithinBoundsNameTheBoundsInEveryFault) {
  // Both bounds belong to the range, as the accepted 0 and 2147483647 show. 18446744073709551615
  // does not fit the signed type of the bounds, so it must be compared and printed as unsigned;
  // cast to signed it would appear as -1. 4.4e30 lies far outside its range, yet its fault is the
  // type, because it is floating point.
  const struct {
    const char* json;
    std::int64_t min, max;
    // The alternative held tells the loop what to expect: a number means the read succeeds with
    // it, a string means the read fails with that message.
    std::variant<std::int64_t, std::string> answer;
  } cases[] = {
      {"0", 0, 2147483647, std::int64_t{0}},
      {"2147483647", 0, 2147483647, std::int64_t{2147483647}},
      {"-5", -10, 10, std::int64_t{-5}},
      {"2147483648", 0, 2147483647, "invalid value: integer `2147483648`, expected an integer from 0 to 2147483647"},
      {"-1", 0, 2147483647, "invalid value: integer `-1`, expected an integer from 0 to 2147483647"},
      {"0", 1, 1024, "invalid value: integer `0`, expected an integer from 1 to 1024"},
      {"18446744073709551615", 1, 1024, "invalid value: integer `18446744073709551615`, expected an integer from 1 to 1024"},
      {"-9223372036854775808", 1, 1024, "invalid value: integer `-9223372036854775808`, expected an integer from 1 to 1024"},
      {"4.4e30", 0, 100, "invalid type: floating point `4.4e30`, expected an integer from 0 to 100"},
      {"3.0", 0, 100, "invalid type: floating point `3.0`, expected an integer from 0 to 100"},
      {"true", 0, 100, "invalid type: boolean `true`, expected an integer from 0 to 100"},
      {"\"7\"", 0, 100, "invalid type: string \"7\", expected an integer from 0 to 100"},
      {"null", 0, 100, "invalid type: null, expected an integer from 0 to 100"},
      {"5", -10, -1, "invalid value: integer `5`, expected an integer from -10 to -1"},
  };
  for (const auto& c : cases) {
    const auto value = rec::parse(c.json).value();
    const auto read = rec::read_integer_in(rec::In(value), c.min, c.max);
    if (const auto* expected = std::get_if<std::int64_t>(&c.answer)) {
      // ASSERT leaves the test at once, so the result is not dereferenced after a failed read. The
      // rows after a failing one are then not run, and the streamed JSON tells which row it was.
      ASSERT_TRUE(read.ok()) << c.json << ": " << read.message();
      EXPECT_EQ(*read, *expected) << c.json;
    } else {
      ASSERT_FALSE(read.ok()) << c.json;
      EXPECT_EQ(read.message(), std::get<std::string>(c.answer)) << c.json;
    }
  }
}

// A map takes a repeated name without complaint and the later value wins, here "2" for "a", from
// all three sources. The listed members of a record differ: repeated in text or buffered input,
// they are a fault.
TEST(Types, MapKeepsTheLaterOfTwoEqualNames) {
  Types t;
  t.map = {{"a", "2"}, {"b", "3"}};
  expect_read(R"({"map":{"a":"1","b":"3","a":"2"}})", t, Source::text);
  expect_read(R"({"map":{"a":"1","b":"3","a":"2"}})", t, Source::buffered);
  expect_read(R"({"map":{"a":"1","b":"3","a":"2"}})", t, Source::argument);
}

// Builds the expected record for inputs that give only the two required members. The rest keep the
// defaults of Presence, which is what absent members must come out as.
Presence presence(std::string name, std::uint32_t size) {
  Presence p;
  p.name = std::move(name);
  p.size = size;
  return p;
}

TEST(Presence, AbsentAndNullMembers) {
  expect_read(R"({"name":"x","size":1})", presence("x", 1));
  expect_read(R"({"name":"x","size":1,"count":null,"flag":null})", presence("x", 1));
  // Each member gets a value here, and the JSON below lists them in reverse of the declared order,
  // so members are shown to be matched by name and not by place.
  auto full = presence("x", 1);
  full.count = 7;
  full.tags = {"t"};
  full.mode = Mode::reference;
  full.flag = false;
  expect_read(R"({"flag":false,"mode":"reference","tags":["t"],"count":7,"size":1,"name":"x"})", full);
  // A member the record does not list is passed over, whatever it holds.
  expect_read(R"({"zzz":{"deep":[1,2,{"x":null}]},"name":"x","size":1,"extra":null,"Name":5})", presence("x", 1));
}

INSTANTIATE_TEST_SUITE_P(
    Presence, TypesErrors,
    // Every value of a map is read, also one whose name comes again.
    testing::Values(Case{R"({"map":{"a":"x","a":1}})", "invalid type: integer `1`, expected a string at line 1 column 21",
                         Source::text}));

// Same scheme as TypesErrors, with Presence as the record. It has required, optional and defaulted
// members, which the Types rows cannot cover.
class PresenceErrors : public testing::TestWithParam<Case> {};
TEST_P(PresenceErrors, Fail) { expect_read_error<Presence>(GetParam().json, GetParam().message, GetParam().source); }

// Null stands for absence only where the member is optional. For tags and mode, which may be left
// out, a written null is still read as a value and fails as a wrong type. The column in a text
// message is that of the last character read: in {"size":"bad", ...} the closing quote of "bad" is
// character 13.
INSTANTIATE_TEST_SUITE_P(
    Members, PresenceErrors,
    testing::Values(
        Case{R"({"name":null,"size":1})", "invalid type: null, expected a string"},
        Case{R"({"name":"x","size":1,"tags":null})", "invalid type: null, expected a sequence"},
        Case{R"({"name":"x","size":1,"mode":null})", "invalid type: null, expected string or map"},
        Case{R"({"name":"x","size":1,"mode":"Copy"})", "unknown variant `Copy`, expected `copy` or `reference`"},
        Case{R"({"size":1})", "missing field `name`"},
        // Of two missing members only the first in declared order is named.
        Case{R"({})", "missing field `name`"},
        Case{R"({"count":1})", "missing field `name`"},
        Case{R"({"name":"x"})", "missing field `size`"},
        // A value the shell parsed holds its members sorted by name, so "name" is met before "size".
        Case{R"({"size":"bad","name":5})", "invalid type: integer `5`, expected a string"},
        // Read from text, the members are met in document order.
        Case{R"({"size":"bad","name":5})", R"(invalid type: string "bad", expected u32 at line 1 column 13)",
             Source::text},
        Case{R"({"size":"bad","name":5})", R"(invalid type: string "bad", expected u32)", Source::buffered}));

// A repeated name is refused as soon as it is met, before its value is read: column 18 is the
// closing quote of the second "name". An earlier null counts as an occurrence, so two null counts
// are still a duplicate. The rows use text and buffered input because a parsed argument no longer
// holds both members.
INSTANTIATE_TEST_SUITE_P(
    Duplicates, PresenceErrors,
    testing::Values(Case{R"({"name":"x","name":"x","size":1})", "duplicate field `name` at line 1 column 18",
                         Source::text},
                    Case{R"({"name":"x","size":1,"name":"x"})", "duplicate field `name`", Source::buffered},
                    Case{R"({"count":null,"count":null,"name":"x","size":1})", "duplicate field `count`",
                         Source::buffered},
                    // An unlisted member may repeat.
                    Case{R"({"z":1,"z":2,"name":"x","size":1,"size":2})", "duplicate field `size`",
                         Source::buffered}));

TEST(Presence, ParsedValuesKeepTheLaterOfTwoEqualNames) {
  // The shell's parse of a command's arguments keeps one member per name, as the page's JSON.parse
  // does; the record reader never sees the first.
  expect_read(R"({"name":"a","size":1,"name":"b"})", presence("b", 1), Source::argument);
}

// Elements are taken in the declared order: name, size, count, tags, mode, flag. The null holds
// the place of count, while the three members after it are left out and keep their defaults.
TEST(Presence, ArrayForm) {
  expect_read(R"(["x",1,null])", presence("x", 1));
  auto full = presence("x", 1);
  full.count = 2;
  full.tags = {"t"};
  full.mode = Mode::reference;
  full.flag = true;
  expect_read(R"(["x",1,2,["t"],"reference",true])", full);
  for (Source source : {Source::argument, Source::buffered, Source::text}) {
    expect_read(R"(["x",1,null])", presence("x", 1), source);
    expect_read(R"(["x",1,2,["t"],"reference",true])", full, source);
  }
}

// For a short array the length is the number of elements found, 2 for ["x",1]. For a long one,
// argument and buffered input report the full length 7, but text stops at the first surplus
// element without counting on. Its column 29 is the 7 itself, past the comma and the space.
INSTANTIATE_TEST_SUITE_P(
    ArrayForm, PresenceErrors,
    testing::Values(
        // An optional member may not be left out; a defaulted one may, at the end.
        Case{R"(["x",1])", "invalid length 2, expected struct Presence with 6 elements"},
        Case{R"([])", "invalid length 0, expected struct Presence with 6 elements"},
        Case{R"(["x",1])", "invalid length 2, expected struct Presence with 6 elements", Source::buffered},
        Case{R"(["x",1])", "invalid length 2, expected struct Presence with 6 elements at line 1 column 7",
             Source::text},
        Case{R"(["x","y"])", R"(invalid type: string "y", expected u32 at line 1 column 8)", Source::text},
        // One element too many: each source words it its own way.
        Case{R"(["x",1,null,[],"copy",null,7])", "invalid length 7, expected fewer elements in array"},
        Case{R"(["x",1,null,[],"copy",null,7])", "invalid length 7, expected 6 elements in sequence",
             Source::buffered},
        Case{R"(["x",1,null,[],"copy",null, 7])", "trailing characters at line 1 column 29", Source::text},
        // The record is read before the surplus is noticed.
        Case{R"(["x","y",null,[],"copy",null,7])", R"(invalid type: string "y", expected u32)"}));

// With a single member the messages say "1 element", not "1 elements", both for a short and for a
// surplus array.
TEST(One, ArrayTextsForOneMember) {
  expect_read_error<One>("[]", "invalid length 0, expected struct One with 1 element");
  expect_read_error<One>(R"(["a","b"])", "invalid length 2, expected 1 element in sequence", Source::buffered);
  expect_read(R"(["a"])", One{"a"});
}

// Lines and columns count from 1. A missing member is noticed at the closing brace of its record,
// here character 12.
TEST(TextSource, PositionsNameLineAndColumn) {
  expect_read_error<Presence>(R"({"name":"x"})", "missing field `size` at line 1 column 12", Source::text);
  // A scalar is judged after it is read; an array or object at its opening bracket.
  expect_read_error<Presence>(R"({"name":[1]})", "invalid type: sequence, expected a string at line 1 column 8",
                              Source::text);
  // The bracket has been seen but not yet consumed when the fault is raised, so the column is that
  // of the character before it. The brace is character 10 and the message says 9; the space after
  // the colon has already been counted.
  expect_read_error<Presence>(R"({"name": {"a":1}})", "invalid type: map, expected a string at line 1 column 9",
                              Source::text);
  // A newline starts the column count afresh: on the third line `true` covers columns 11 to 14,
  // and the last of them is reported.
  expect_read_error<Presence>("{\n  \"name\": \"x\",\n  \"size\": true\n}",
                              "invalid type: boolean `true`, expected u32 at line 3 column 14", Source::text);
  expect_read_error<Presence>("{\"name\":\"x\",\"size\":1,\"mode\":\"move\"}",
                              "unknown variant `move`, expected `copy` or `reference` at line 1 column 34",
                              Source::text);
  // Column 25 is the closing brace of the inner record, not of the outer one at 26.
  expect_read_error<Outer>(R"({"id":"a","inner":{"x":1}})", "missing field `y` at line 1 column 25", Source::text);
  // Positions keep counting through nested records and lists; column 65 is the last digit of the
  // -2 in the second element of "more".
  expect_read_error<Outer>(R"({"id":"a","inner":{"x":1,"y":"b"},"more":[{"x":1,"y":"c"},{"x":-2,"y":"d"}]})",
                           "invalid value: integer `-2`, expected u32 at line 1 column 65", Source::text);
}

// Whitespace may stand before and after the record, including tabs and line ends. Anything else
// after it is refused, a second complete object too, and the column is that of the first surplus
// character.
TEST(TextSource, TrailingText) {
  expect_read(R"({"name":"x","size":1}  )", presence("x", 1), Source::text);
  expect_read("\r\n\t {\"name\":\"x\",\"size\":1}\n", presence("x", 1), Source::text);
  expect_read_error<Presence>(R"({"name":"x","size":1} x)", "trailing characters at line 1 column 23", Source::text);
  expect_read_error<Presence>(R"({"name":"x","size":1}{})", "trailing characters at line 1 column 22", Source::text);
  // A fault in the record comes before one in the text after it.
  expect_read_error<Presence>(R"({"name":"x"} x)", "missing field `size` at line 1 column 12", Source::text);
  // No source is named here, yet the message has a position: surplus text is a fault of the JSON
  // text and not of the record.
  expect_read_error<Presence>(R"({"name":"x","size":1} x)", "trailing characters at line 1 column 23");
}

// A name may be given as a plain string or as a map with that name as its single key and null as
// the value.
TEST(Enumerations, StringAndMapForms) {
  expect_read(R"("copy")", Mode::copy);
  expect_read(R"("reference")", Mode::reference);
  expect_read(R"({"reference":null})", Mode::reference);
  expect_read(R"({"reference":null})", Mode::reference, Source::text);
  expect_read(R"({"blue":null})", Color::blue, Source::buffered);
  expect_read(R"("only")", Single::only);
}

class EnumErrors : public testing::TestWithParam<Case> {};
TEST_P(EnumErrors, Fail) { expect_read_error<Mode>(GetParam().json, GetParam().message, GetParam().source); }

// The number of keys is checked first, so a map with two known names fails as a whole. A single
// key must then be a known name, and its value must be null, which the message calls "unit". An
// empty string is treated like any other unknown name.
INSTANTIATE_TEST_SUITE_P(
    Mode, EnumErrors,
    testing::Values(Case{R"("Copy")", "unknown variant `Copy`, expected `copy` or `reference`"},
                    Case{R"("")", "unknown variant ``, expected `copy` or `reference`"},
                    Case{R"("Copy")", "unknown variant `Copy`, expected `copy` or `reference` at line 1 column 6",
                         Source::text},
                    Case{"5", "invalid type: integer `5`, expected string or map"},
                    Case{"null", "invalid type: null, expected string or map"},
                    Case{"[]", "invalid type: sequence, expected string or map"},
                    Case{"{}", "invalid value: map, expected map with a single key"},
                    Case{R"({"copy":null,"reference":null})", "invalid value: map, expected map with a single key"},
                    Case{R"({"copy":1})", "invalid type: integer `1`, expected unit"},
                    Case{R"({"move":null})", "unknown variant `move`, expected `copy` or `reference`"}));

// The list of choices is worded by its length: a single name stands alone, two are joined by "or",
// and three or more follow "one of".
TEST(Enumerations, ListsOfNames) {
  expect_read_error<Color>(R"("pink")", "unknown variant `pink`, expected one of `red`, `green`, `blue`");
  expect_read_error<Single>(R"("x")", "unknown variant `x`, expected `only`");
}

// The inner record leaves no trace in the JSON: x and y stand between head and tail, in the order
// of the declaration. The array form is flat as well, so the expected length is 1 + 2 + 1 = 4, and
// ["h",1] already ends inside the inner record.
TEST(Flatten, MembersOfTheInnerRecordAreMembersOfTheOuter) {
  const Flat flat{"h", Inner{1, "y"}, true};
  expect_write(flat, R"({"head":"h","x":1,"y":"y","tail":true})");
  expect_read(R"({"head":"h","x":1,"y":"y","tail":true})", flat);
  expect_read(R"(["h",1,"y",true])", flat);
  expect_read_error<Flat>(R"({"head":"h","y":"y","tail":true})", "missing field `x`");
  expect_read_error<Flat>(R"(["h",1])", "invalid length 2, expected struct Flat with 4 elements");
}

TEST(JsonValues, AnyValueIsTakenAsItIs) {
  Json j;
  j.any = rec::Value::parse(R"({"b":1,"a":[1.5,"x",null,true,-3]})");
  expect_read(R"({"any":{"b":1,"a":[1.5,"x",null,true,-3]},"ordered":null})", j);
  // A null member and an absent one both give the default Json, so the two cannot be told apart
  // after reading.
  expect_read(R"({"any":null,"ordered":null})", Json{});
  expect_read(R"({})", Json{});

  // The ordered value keeps document order when read from text, and is written back in that order.
  auto read = rec::read_text<Json>(R"({"ordered":{"z":1,"a":{"y":2,"b":3},"z":4}})");
  ASSERT_TRUE(read.ok()) << read.message();
  // "z" comes twice, first with 1 and then with 4. The later value wins but keeps the place of the
  // first, so "z" is still written ahead of "a". The absent "any" is written as null.
  EXPECT_EQ(rec::write(read.value()), R"({"any":null,"ordered":{"z":4,"a":{"y":2,"b":3}}})");
  // A value the shell parsed has its members sorted already.
  read = rec::read_text<Json>(R"({"ordered":{"z":1,"a":2}})", Source::argument);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(rec::write(read.value()), R"({"any":null,"ordered":{"a":2,"z":1}})");
}

// The tag decides which members are expected, yet it may come after them, so members met earlier
// have to be kept until it is known. In the array form the tag is the first element and the kind's
// members follow. A dot has no members and passes over whatever comes with it: "r":"x" would be a
// fault in a circle but not here, and neither are the surplus elements of ["dot",1,2].
TEST(Tagged, ReadsEachKindWhereverTheTagStands) {
  expect_read(R"({"type":"circle","r":1})", Shape{Shape::Circle{1.0f}});
  expect_read(R"({"r":2.5,"type":"circle"})", Shape{Shape::Circle{2.5f}}, Source::text);
  expect_read(R"({"type":"rect","w":2,"h":3})", Shape{Shape::Rect{2, 3, std::nullopt}});
  expect_read(R"({"type":"rect","w":2,"h":3,"color":"red"})", Shape{Shape::Rect{2, 3, Color::red}}, Source::text);
  expect_read(R"({"type":"dot","extra":[1,2],"r":"x"})", Shape{Shape::Dot{}}, Source::text);
  expect_read(R"(["rect",2,3])", Shape{Shape::Rect{2, 3, std::nullopt}}, Source::text);
  expect_read(R"(["dot",1,2])", Shape{Shape::Dot{}}, Source::text);
  expect_read(R"({"op":"clear","x":1})", Scene{Scene::Clear{}}, Source::text);
}

// Shape is read here as the outermost value. SceneErrors below covers the same type nested in
// another tagged record, where tags follow other rules.
class ShapeErrors : public testing::TestWithParam<Case> {};
TEST_P(ShapeErrors, Fail) { expect_read_error<Shape>(GetParam().json, GetParam().message, GetParam().source); }

// Finding the tag happens on the text, so a bad, missing or repeated tag has a position. The
// members are read afterwards from buffered values, which have none and bring the buffered wording
// with them. Lengths count the elements after the tag: ["rect",2] has length 1, and
// ["rect",2,3,"red",4] has 4.
INSTANTIATE_TEST_SUITE_P(
    FromText, ShapeErrors,
    testing::Values(
        // Faults in the text itself carry a position ...
        Case{R"({"type":"Circle"})",
             "unknown variant `Circle`, expected one of `circle`, `rect`, `dot`, `named` at line 1 column 16",
             Source::text},
        Case{R"({"r":1})", "missing field `type` at line 1 column 7", Source::text},
        Case{R"({"type":"circle","type":"circle"})", "duplicate field `type` at line 1 column 23", Source::text},
        Case{R"({"type":1,"r":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9",
             Source::text},
        Case{R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12", Source::text},
        Case{"5", "invalid type: integer `5`, expected internally tagged enum Shape at line 1 column 1", Source::text},
        Case{R"("circle")",
             R"(invalid type: string "circle", expected internally tagged enum Shape at line 1 column 8)",
             Source::text},
        Case{"[]", "missing field `type` at line 1 column 2", Source::text},
        Case{R"({"type":"circle","r":1} 1)", "trailing characters at line 1 column 25", Source::text},
        // ... faults in a kind's members do not.
        Case{R"({"type":"circle","r":"x"})", R"(invalid type: string "x", expected f32)", Source::text},
        Case{R"({"type":"circle"})", "missing field `r`", Source::text},
        Case{R"({"type":"circle","r":1,"r":2})", "duplicate field `r`", Source::text},
        Case{R"(["rect",2])", "invalid length 1, expected struct variant Shape::Rect with 3 elements", Source::text},
        Case{R"(["rect",2,3,"red",4])", "invalid length 4, expected 3 elements in sequence", Source::text},
        Case{R"(["circle",1,2])", "invalid length 2, expected 1 element in sequence", Source::text},
        Case{R"({"type":"named","name":5})", "invalid type: integer `5`, expected a string", Source::text},
        Case{R"({"type":"rect","w":1,"h":1,"color":"pink"})",
             "unknown variant `pink`, expected one of `red`, `green`, `blue`", Source::text}));

// The faults match those from text but lack positions. The surplus row shows the buffering: a
// plain record given as an argument would say "expected fewer elements in array", while a kind's
// members give "expected 3 elements in sequence".
INSTANTIATE_TEST_SUITE_P(
    FromArguments, ShapeErrors,
    testing::Values(Case{R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
                    Case{R"({"type":"Dot"})",
                         "unknown variant `Dot`, expected one of `circle`, `rect`, `dot`, `named`"},
                    Case{R"({})", "missing field `type`"}, Case{"[]", "missing field `type`"},
                    Case{"true", "invalid type: boolean `true`, expected internally tagged enum Shape"},
                    // A kind's members are read from the buffered remainder.
                    Case{R"(["rect",2,3,"red",4])", "invalid length 4, expected 3 elements in sequence"},
                    Case{R"({"type":"rect","w":2})", "missing field `h`"}));

// Indexes count from 0 in the order the messages list the kinds: circle, rect, dot, named. So 1
// selects rect and 0 selects circle, both as a "type" member and as the first element of an array.
TEST(Tagged, NestedTagMayBeTheKindsIndex) {
  expect_read(R"({"op":"draw","id":1,"shape":{"type":1,"w":2,"h":3}})",
              Scene{Scene::Draw{1, Shape{Shape::Rect{2, 3, std::nullopt}}}}, Source::text);
  expect_read(R"({"op":"draw","id":1,"shape":[0,0.5]})", Scene{Scene::Draw{1, Shape{Shape::Circle{0.5f}}}},
              Source::text);
  expect_read(R"({"shape":{"h":3,"type":"rect","w":2},"id":1,"op":"draw"})",
              Scene{Scene::Draw{1, Shape{Shape::Rect{2, 3, std::nullopt}}}});
}

class SceneErrors : public testing::TestWithParam<Case> {};
TEST_P(SceneErrors, Fail) { expect_read_error<Scene>(GetParam().json, GetParam().message, GetParam().source); }

// With four kinds the valid indexes are 0 to 3, so 4 is an invalid value. -1 and 1.0 are not taken
// as indexes at all and fail by type. The nested shape is read from the buffered members of
// "draw", so its faults have no position even when the source is text; only the fault in the outer
// "op" has one.
INSTANTIATE_TEST_SUITE_P(
    Nested, SceneErrors,
    testing::Values(
        Case{R"({"op":"draw","id":1,"shape":{"type":4}})",
             "invalid value: integer `4`, expected variant index 0 <= i < 4", Source::text},
        Case{R"({"op":"draw","id":1,"shape":{"type":-1}})",
             "invalid type: integer `-1`, expected variant identifier", Source::text},
        Case{R"({"op":"draw","id":1,"shape":{"type":1.0}})",
             "invalid type: floating point `1.0`, expected variant identifier", Source::text},
        Case{R"({"op":"draw","id":1,"shape":"circle"})",
             R"(invalid type: string "circle", expected internally tagged enum Shape)", Source::text},
        Case{R"({"op":"draw","id":1,"shape":{"type":"circle","type":"circle","r":1}})", "duplicate field `type`",
             Source::text},
        Case{R"({"op":"draw","id":1,"shape":{}})", "missing field `type`", Source::text},
        Case{R"({"op":"draw","id":1})", "missing field `shape`", Source::text},
        // The outer tag comes from the text (or a parsed value): a name only.
        Case{R"({"op":0,"id":1})", "invalid type: integer `0`, expected variant identifier at line 1 column 7",
             Source::text},
        Case{R"({"op":0,"id":1})", "invalid type: integer `0`, expected variant identifier"},
        Case{R"({"op":"draw","id":1,"shape":{"type":4}})",
             "invalid value: integer `4`, expected variant index 0 <= i < 4"}));

TEST(ErrorTexts, OneOfLists) {
  const std::string_view three[] = {"a", "b", "c"};
  // The second argument is how many names to use from the front of the array; with 1, "b" and "c"
  // are not looked at.
  EXPECT_EQ(rec::one_of(three, 1), "`a`");
  EXPECT_EQ(rec::one_of(three, 2), "`a` or `b`");
  EXPECT_EQ(rec::one_of(three, 3), "one of `a`, `b`, `c`");
}

// A value put together in code follows the same rules as parsed JSON, including null for an absent
// optional member.
TEST(ReadFromValue, BuiltValuesReadLikeParsedOnes) {
  rec::Value v = {{"name", "x"}, {"size", 5}, {"count", nullptr}};
  auto got = rec::read<Presence>(v);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got.value(), presence("x", 5));
  // Only "size" is replaced from here on, so each message comes from the one changed member. The
  // number's C++ type matters: -5 is an integer and fails by range, whereas 2.0 stays floating
  // point and fails by type although it is whole.
  v["size"] = -5;
  EXPECT_EQ(rec::read<Presence>(v).message(), "invalid value: integer `-5`, expected u32");
  v["size"] = 2.0;
  EXPECT_EQ(rec::read<Presence>(v).message(), "invalid type: floating point `2.0`, expected u32");
  // JSON has no notation for NaN, so only a value built in code can bring one to the reader. It is
  // refused as floating point, and the message prints it as `NaN`.
  v["size"] = std::nan("");
  EXPECT_EQ(rec::read<Presence>(v).message(), "invalid type: floating point `NaN`, expected u32");
}

}  // namespace
