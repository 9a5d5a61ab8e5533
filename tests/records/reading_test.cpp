// The reading rules, on small records declared here.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/records_testing.h"

namespace {

using namespace qm::rec_test;
namespace rec = qm::rec;

enum class Mode { copy, reference };
auto describe(Mode) { return rec::names<Mode>("copy", "reference"); }

struct Pair {
  std::string a;
  std::uint32_t b = 0;
  bool operator==(const Pair&) const = default;
  static auto describe() { return rec::record<Pair>("Pair", rec::field("a", &Pair::a), rec::field("b", &Pair::b)); }
};

struct Sample {
  std::string name;
  std::optional<std::uint32_t> count;
  std::vector<std::string> tags;
  Mode mode = Mode::copy;
  std::optional<bool> flag;
  bool operator==(const Sample&) const = default;
  static auto describe() {
    return rec::record<Sample>("Sample", rec::field("name", &Sample::name), rec::field("count", &Sample::count),
                               rec::defaulted("tags", &Sample::tags), rec::defaulted("mode", &Sample::mode, Mode::copy),
                               rec::defaulted("flag", &Sample::flag));
  }
};

TEST(RecordsSmoke, ReadsObjectAndArrayForms) {
  expect_read(R"({"name":"x","count":3})", Sample{"x", 3, {}, Mode::copy, std::nullopt});
  expect_read(R"(["x",null,["t"],"reference"])", Sample{"x", std::nullopt, {"t"}, Mode::reference, std::nullopt});
  expect_read_error<Sample>(R"(["x"])", "invalid length 1, expected struct Sample with 5 elements");
  expect_read_error<Sample>(R"({})", "missing field `name`");
  expect_read_error<Sample>(R"({"name":"x","count":-1})", "invalid value: integer `-1`, expected u32");
  expect_read_error<Sample>("{\"name\":\"x\",\n\"name\":\"y\"}", "duplicate field `name` at line 2 column 6", Source::text);
  expect_write(Sample{"x", std::nullopt, {"a"}, Mode::reference, true},
               R"({"name":"x","count":null,"tags":["a"],"mode":"reference","flag":true})");
}

}  // namespace
