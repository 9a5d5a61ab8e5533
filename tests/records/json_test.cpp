// The JSON text underneath the records: syntax faults with line and column, numbers, strings and
// UTF-8 repair, the depth cap, shortest float texts and the compact and indented writers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "records/samples.h"
#include "support/records_testing.h"

namespace {

using namespace qm::rec_test;
using namespace qm::rec_samples;
namespace rec = qm::rec;

// A faulty text and the full message expected for it, position included.
struct Syntax {
  std::string text;
  const char* message;
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Syntax. A
// failing case is then shown by its text.
void PrintTo(const Syntax& s, std::ostream* os) { *os << s.text; }

class SyntaxErrors : public testing::TestWithParam<Syntax> {};

// The same fault must give the same words from the plain parser, from a record read directly and
// from a tagged record read from the buffered source.
TEST_P(SyntaxErrors, NameLineAndColumn) {
  auto parsed = rec::parse(GetParam().text);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.message(), GetParam().message);
  // Every reader meets the same fault first.
  EXPECT_EQ(rec::read_text<Types>(GetParam().text).message(), GetParam().message);
  EXPECT_EQ(rec::read_text<Shape>(GetParam().text, Source::buffered).message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Json, SyntaxErrors,
    testing::Values(Syntax{"", "EOF while parsing a value at line 1 column 0"},
                    Syntax{"   ", "EOF while parsing a value at line 1 column 3"},
                    Syntax{"{", "EOF while parsing an object at line 1 column 1"},
                    Syntax{R"({"a")", "EOF while parsing an object at line 1 column 4"},
                    Syntax{R"({"a" 1})", "expected `:` at line 1 column 6"},
                    Syntax{R"({"a":1,})", "trailing comma at line 1 column 8"},
                    Syntax{"[1,]", "trailing comma at line 1 column 4"},
                    Syntax{"[1", "EOF while parsing a list at line 1 column 2"},
                    Syntax{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                    Syntax{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
                    Syntax{"{1:2}", "key must be a string at line 1 column 2"},
                    Syntax{"nul", "EOF while parsing a value at line 1 column 3"},
                    Syntax{"nulx", "expected ident at line 1 column 4"},
                    Syntax{"True", "expected value at line 1 column 1"},
                    Syntax{"01", "invalid number at line 1 column 2"},
                    Syntax{"-", "EOF while parsing a value at line 1 column 1"},
                    Syntax{"-a", "invalid number at line 1 column 2"},
                    Syntax{"1.", "EOF while parsing a value at line 1 column 2"},
                    Syntax{"1.e5", "invalid number at line 1 column 3"},
                    Syntax{"+1", "expected value at line 1 column 1"},
                    Syntax{"NaN", "expected value at line 1 column 1"},
                    Syntax{"1e400", "number out of range at line 1 column 5"},
                    Syntax{"-1" + std::string(400, '0'), "number out of range at line 1 column 402"},
                    Syntax{R"("abc)", "EOF while parsing a string at line 1 column 4"},
                    Syntax{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
                    Syntax{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
                    Syntax{R"("\x")", "invalid escape at line 1 column 3"},
                    Syntax{R"("\u12g4")", "invalid escape at line 1 column 3"},
                    Syntax{"\xff", "expected value at line 1 column 1"},
                    Syntax{"[\n1,\n]", "trailing comma at line 3 column 1"},
                    Syntax{"{\r\n  \"a\": [1,\r\n  2}", "expected `,` or `]` at line 3 column 4"}));

// Only whitespace may follow the value. In the first text the second bracket is the fifth byte,
// hence column 5.
TEST(Parse, TrailingCharacters) {
  EXPECT_EQ(rec::parse("[1] [2]").message(), "trailing characters at line 1 column 5");
  EXPECT_EQ(rec::parse("1\n\n x").message(), "trailing characters at line 3 column 2");
  EXPECT_TRUE(rec::parse(" [1] \r\n\t").ok());
}

TEST(Parse, NumbersKeepTheirKind) {
  // 18446744073709551615 is the largest unsigned 64-bit value, so the number after the next one,
  // larger by one, no longer fits and becomes a double. -0 becomes a double too, since an integer
  // would lose its sign. 1e-400 is too small for a double and turns into zero, keeping its sign,
  // whereas 1e400 is an error.
  auto v = rec::parse("[0,18446744073709551615,-9223372036854775808,18446744073709551616,-0,1.5,1e2,1e-400,-1e-400]");
  ASSERT_TRUE(v.ok()) << v.message();
  const auto& a = v.value();
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a[2].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_EQ(a[3].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(std::signbit(a[4].get<double>()));
  EXPECT_EQ(a[5].get<double>(), 1.5);
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_EQ(a[7].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(a[8].get<double>()));
  // Many digits: taken to the nearest double, tiny ones to zero.
  EXPECT_EQ(rec::parse("0." + std::string(5000, '0') + "1").value().get<double>(), 0.0);
  // No exponent and 301 digits: too long for any integer type, but still within the range of a
  // double.
  EXPECT_EQ(rec::parse("1" + std::string(300, '0')).value().get<double>(), 1e300);
  EXPECT_EQ(rec::parse("0.1e1").value().get<double>(), 1.0);
}

TEST(Parse, LaterOfTwoEqualNamesWins) {
  // The second "a" replaces the value of the first instead of being refused or kept beside it.
  EXPECT_EQ(rec::parse(R"({"a":1,"b":2,"a":3})").value(), (rec::Value{{"a", 3}, {"b", 2}}));
}

TEST(Parse, DepthIsCapped) {
  // 127 levels are the most that is accepted; the 128th opening bracket fails at its own column,
  // before any closing bracket is reached.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(rec::parse(ok).ok());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(rec::parse(deep).message(), "recursion limit exceeded at line 1 column 128");
  // Far deeper input fails just as fast, without exhausting the stack.
  const std::string hostile(1 << 20, '[');
  EXPECT_EQ(rec::parse(hostile).message(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each level is the 5 bytes {"a": and 127 of them take 635 bytes, so the brace that opens level
  // 128 is at column 636. Objects thus share the cap with lists.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(rec::parse(objects).message(), "recursion limit exceeded at line 1 column 636");
  // A tagged record has to hit the same cap at the same place as the plain parser.
  EXPECT_EQ(rec::read_text<Shape>(objects).message(), "recursion limit exceeded at line 1 column 636");
}

struct Utf8 {
  std::string text;     // JSON string literal
  std::string decoded;  // what it reads as
};
// PrintToString escapes the text, which matters here because some cases hold bytes that are not
// valid UTF-8.
void PrintTo(const Utf8& u, std::ostream* os) { *os << testing::PrintToString(u.text); }

class Strings : public testing::TestWithParam<Utf8> {};

// Decodes each literal twice, once into a value tree and once into a record. The brackets make it
// a record in array form, whose first element becomes the field a. Both ways must repair bad text
// alike.
TEST_P(Strings, Decode) {
  auto v = rec::parse(GetParam().text);
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_EQ(v.value().get<std::string>(), GetParam().decoded);
  auto one = rec::read_text<One>("[" + GetParam().text + "]");
  ASSERT_TRUE(one.ok()) << one.message();
  EXPECT_EQ(one.value().a, GetParam().decoded);
}

// The UTF-8 bytes of U+FFFD, the replacement character.
const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Escapes, Strings,
    testing::Values(Utf8{R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
                    Utf8{R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
                    Utf8{R"("\u0000")", std::string("\0", 1)},
                    Utf8{R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
                    // Surrogates that are not a pair become U+FFFD.
                    Utf8{R"("\ud83d")", kFffd}, Utf8{R"("\ude00x")", kFffd + "x"},
                    Utf8{R"("\ud83d\u0041")", kFffd + "A"}, Utf8{R"("\ud83d\ud83d\ude00")", kFffd + "\xF0\x9F\x98\x80"}));

// The number of replacements is fixed as well. A sequence that starts correctly but is cut short
// gives one, as for e2 82 or f0 9f 98. Where the second byte is already not allowed, each byte
// gives its own: three for ed a0 80 and four for f4 90 80 80. The first literal is split after
// \xff because the b would otherwise be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, Strings,
    testing::Values(Utf8{"\"a\xff" "b\"", "a" + kFffd + "b"},
                    Utf8{"\"\xc0\x80\"", kFffd + kFffd},              // overlong
                    Utf8{"\"\xe2\x82\"", kFffd},                      // cut short
                    Utf8{"\"\xed\xa0\x80\"", kFffd + kFffd + kFffd},  // encoded surrogate
                    Utf8{"\"\xf4\x90\x80\x80\"", kFffd + kFffd + kFffd + kFffd},
                    Utf8{"\"\xf0\x9f\x98\"", kFffd},
                    Utf8{"\"\xe2\x82\xac\xc3\xa9\"", "\xE2\x82\xAC\xC3\xA9"}));

TEST(Strings, SixtyFourMebibytes) {
  // 64 MiB is 67108864 letters. The escaped newline added below takes two bytes in the text but
  // one in the result, so the string read is size + 1 long.
  const std::size_t size = std::size_t{64} << 20;
  std::string text = "{\"s\":\"";
  text.append(size, 'x');
  text += "\\n\"}";
  auto t = rec::read_text<Types>(text);
  ASSERT_TRUE(t.ok()) << t.message().substr(0, 200);
  ASSERT_EQ(t.value().s.size(), size + 1);
  EXPECT_EQ(t.value().s.back(), '\n');
  const std::string written = rec::write(t.value());
  // The last two bytes of the input, the closing quote and brace, are left out of the comparison,
  // because the written record goes on with the other fields after s.
  EXPECT_EQ(written.compare(0, text.size() - 2, text, 0, text.size() - 2), 0);
  // As the wrong type the whole text is told back, not cut or crashed on.
  const std::size_t mib = std::size_t{1} << 20;
  auto bad = rec::read_text<Types>("{\"b\":\"" + std::string(mib, 'y') + "\"}");
  ASSERT_FALSE(bad.ok());
  // The column is that of the closing quote: 6 bytes for {"b":" then the mib letters, then the
  // quote itself, which makes mib + 7.
  const std::string expected = "invalid type: string \"" + std::string(mib, 'y') +
                               "\", expected a boolean at line 1 column " + std::to_string(mib + 7);
  // Comparing with == and printing only the last 60 characters keeps a failure from filling the
  // log with two texts of a mebibyte each.
  EXPECT_TRUE(bad.message() == expected) << bad.message().substr(bad.message().size() - 60);
}

// Holds a double for both tests. Float literals widen to it exactly, so the cast back in the f32
// test gives the same float again.
struct FloatText {
  double value;
  const char* text;
};

// The digits are the fewest that identify the float, so 0.1f gives "0.1" and not the longer digits
// of its value as a double. Plain notation is still used at 1e12 and 1e-6, and the exponent form
// at 1e13 and 1e-7. Whole numbers keep ".0", so they read back as floats.
TEST(Floats, ShortestF32) {
  const FloatText cases[] = {{1.0, "1.0"},
                             {0.1f, "0.1"},
                             {0.3f, "0.3"},
                             {-2.5, "-2.5"},
                             {16777216.0, "16777216.0"},
                             {1e12f, "1000000000000.0"},
                             {1e13f, "1e13"},
                             {123456.79f, "123456.79"},
                             {1e-6f, "0.000001"},
                             {1e-7f, "1e-7"},
                             {FLT_MAX, "3.4028235e38"},
                             {FLT_MIN, "1.1754944e-38"},
                             {1e-45f, "1e-45"},
                             {0.0, "0.0"},
                             {-0.0, "-0.0"}};
  for (const auto& c : cases) EXPECT_EQ(rec::format_f32(static_cast<float>(c.value)), c.text) << c.text;
  EXPECT_EQ(rec::format_f32(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(rec::format_f32(-std::numeric_limits<float>::infinity()), "-inf");
}

// The switch to exponents lies elsewhere than for f32: 1e15 is still plain and 1e16 is not, and at
// the small end 1e-5 is plain and 1e-6 is not.
TEST(Floats, ShortestF64) {
  const FloatText cases[] = {{1.0, "1.0"},
                             {0.1, "0.1"},
                             {1e15, "1000000000000000.0"},
                             {1e16, "1e16"},
                             {1.5e300, "1.5e300"},
                             {1e-5, "0.00001"},
                             {1e-6, "1e-6"},
                             {18446744073709551616.0, "1.8446744073709552e19"},
                             {5e-324, "5e-324"},
                             {-0.0, "-0.0"}};
  for (const auto& c : cases) EXPECT_EQ(rec::format_f64(c.value), c.text) << c.text;
  // Every shortest text reads back as the same value.
  for (double v : {0.1, 1.0 / 3, 2.0 / 3e10, 123456789.123, 9007199254740993.0, 1e-300, 4.9e-324}) {
    // Equality is with the double, not with the literal: 9007199254740993.0 is already rounded to
    // a neighbouring double by the compiler, and that value is what must come back.
    EXPECT_EQ(rec::parse(rec::format_f64(v)).value().get<double>(), v);
  }
}

TEST(Writer, CompactValues) {
  rec::Value v = rec::Value::parse(R"({"b":[1,-2,1.0,0.1,1e16,null,true],"a":"x"})");
  // A value tree writes its names in sorted order, so "a" comes first although it was read last.
  // 1.0 keeps its fraction and stays distinct from the integer 1.
  EXPECT_EQ(rec::dump(v), R"({"a":"x","b":[1,-2,1.0,0.1,1e16,null,true]})");
  // JSON has no text for NaN or infinity, so both are written as null.
  EXPECT_EQ(rec::dump(rec::Value(std::nan(""))), "null");
  EXPECT_EQ(rec::dump(rec::Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(rec::dump(rec::Value("\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9")), R"("\"\\/\b\f\n\r\t\u0001\u001f)"
                                                                          "\x7f\xc3\xa9\"");
  // Invalid UTF-8 is replaced instead of failing the write.
  EXPECT_EQ(rec::dump(rec::Value("a\xff\xc3")), "\"a" + kFffd + kFffd + "\"");
  // Names are repaired in the same way as string values.
  EXPECT_EQ(rec::dump(rec::Value{{"k\xff", 1}}), "{\"k" + kFffd + "\":1}");
}

// Each level adds two spaces, but empty lists and objects stay on one line.
TEST(Writer, IndentedValues) {
  rec::Value v = rec::Value::parse(R"({"a":1,"b":[],"c":{},"d":[1,{"e":null}]})");
  EXPECT_EQ(rec::dump_pretty(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    1,\n"
            "    {\n"
            "      \"e\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(rec::dump_pretty(rec::Value::array()), "[]");
  EXPECT_EQ(rec::dump_pretty(rec::Value("x")), "\"x\"");
}

// Unlike a value tree, a record keeps the order of its fields. Only the entries of a map field are
// sorted, so "b" and "a" come out as "a" and "b". Optional fields that are not set are written as
// null, not left out.
TEST(Writer, RecordsInDeclaredOrder) {
  Presence p;
  p.name = "x";
  p.size = 1;
  expect_write(p, R"({"name":"x","size":1,"count":null,"tags":[],"mode":"copy","flag":null})");
  Types t;
  t.f32 = 1;
  t.f64 = 1;
  t.map = {{"b", "2"}, {"a", "1"}};
  expect_write(t, R"({"s":"","b":false,"u32":0,"u64":0,"f32":1.0,"list":[],"map":{"a":"1","b":"2"},"i32":0,)"
                  R"("f64":1.0,"u8":0})");
  t.f32 = std::numeric_limits<float>::quiet_NaN();
  t.f64 = -std::numeric_limits<double>::infinity();
  t.i32 = -7;
  expect_write(t, R"({"s":"","b":false,"u32":0,"u64":0,"f32":null,"list":[],"map":{"a":"1","b":"2"},"i32":-7,)"
                  R"("f64":null,"u8":0})");
  expect_write(Mode::reference, R"("reference")");
  // A number outside the enum has no name to write, so it becomes null instead of failing.
  expect_write(static_cast<Mode>(7), "null");
}

TEST(Writer, TaggedRecordsTagFirst) {
  expect_write(Shape{Shape::Circle{0.5f}}, R"({"type":"circle","r":0.5})");
  expect_write(Shape{Shape::Rect{2, 3, Color::green}}, R"({"type":"rect","w":2,"h":3,"color":"green"})");
  expect_write(Shape{Shape::Dot{}}, R"({"type":"dot"})");
  // The inner record carries its own tag, again ahead of its fields. The outer tag uses a
  // different name, "op", so each level names its own kind.
  expect_write(Scene{Scene::Draw{7, Shape{Shape::Named{"n"}}}}, R"({"op":"draw","id":7,"shape":{"type":"named","name":"n"}})");
  // write_line is the compact text plus one newline at the end.
  EXPECT_EQ(rec::write_line(Shape{Shape::Dot{}}), "{\"type\":\"dot\"}\n");
}

TEST(Writer, IndentedRecords) {
  Outer o{"a", Inner{1, "b"}, {Inner{2, "c"}}};
  expect_write_pretty(o,
                      "{\n"
                      "  \"id\": \"a\",\n"
                      "  \"inner\": {\n"
                      "    \"x\": 1,\n"
                      "    \"y\": \"b\"\n"
                      "  },\n"
                      "  \"more\": [\n"
                      "    {\n"
                      "      \"x\": 2,\n"
                      "      \"y\": \"c\"\n"
                      "    }\n"
                      "  ]\n"
                      "}");
  // An indented side file reads back as it was written.
  expect_read(rec::write_pretty(o), o, Source::text);
}

TEST(Writer, ToValue) {
  // The unset color becomes an entry holding null, so the tree has the same four names as the
  // written text. The comparison does not depend on their order.
  const rec::Value v = rec::to_value(Shape{Shape::Rect{2, 3, std::nullopt}});
  EXPECT_EQ(v, (rec::Value{{"type", "rect"}, {"w", 2}, {"h", 3}, {"color", nullptr}}));
}

}  // namespace
