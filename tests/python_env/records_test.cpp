/*
 * Checks the JSON form of the records in both directions: a probe's line is read into an
 * Interpreter, with its defaults and its fault messages, and a whole report is written out and
 * compared as exact text.
 */
#include <gtest/gtest.h>

#include "python_env/records.h"

namespace qm::python_env {
namespace {

TEST(PythonRecords, ProbeLineReadsWithoutPathAndAdded) {
  // Keys that a probe does not print fall back to defaults, and the unknown "extra" is ignored. A
  // null package stays in the map as an entry without a value, which is different from a missing
  // key.
  auto got = rec::read_text<Interpreter>(
      R"({"python":"3.12.1","prefix":"/opt/env","venv":true,"machine":"aarch64","packages":{"numpy":null,"b":"1.0"},"extra":1})");
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(got->path, "");
  EXPECT_FALSE(got->added);
  EXPECT_EQ(got->python, "3.12.1");
  EXPECT_TRUE(got->venv);
  EXPECT_FALSE(got->torch.has_value());
  EXPECT_FALSE(got->torch_error.has_value());
  EXPECT_EQ(got->packages.at("b"), "1.0");
  EXPECT_FALSE(got->packages.at("numpy").has_value());
}

TEST(PythonRecords, ProbeLineFaults) {
  struct Case {
    const char* json;
    const char* message_start;
  };
  // The last case shows that torch may be left out, but once present it must be complete: with
  // only "cuda" given, the fault names `mps`.
  const Case cases[] = {
      {R"({"prefix":"/p","venv":false,"machine":"x","packages":{}})", "missing field `python`"},
      {R"({"python":"3.1.1","prefix":"/p","venv":false,"machine":"x"})", "missing field `packages`"},
      {R"({"python":3,"prefix":"/p","venv":false,"machine":"x","packages":{}})", "invalid type"},
      {R"({"python":"3.1.1","prefix":"/p","venv":false,"machine":"x","packages":{},"torch":{"cuda":true}})",
       "missing field `mps`"},
  };
  for (const Case& c : cases) {
    auto got = rec::read_text<Interpreter>(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.message().rfind(c.message_start, 0), 0u) << got.message();
  }
}

TEST(PythonRecords, ReportIsWrittenInOrderWithNulls) {
  Interpreter one;
  one.path = "/usr/bin/python3";
  one.python = "3.11.2";
  one.prefix = "/usr";
  one.machine = "x86_64";
  // Inserted out of order on purpose: packages are written in byte order, upper case before lower,
  // giving Alpha, alpha, zeta.
  one.packages = {{"zeta", std::nullopt}, {"Alpha", "2"}, {"alpha", "1"}};
  one.torch = TorchInfo{true, "12.1", std::nullopt, false, {GpuDevice{"RTX", 8589934592ull}}};
  one.added = true;
  PythonReport report{true, {one}, NvidiaInfo{"550.1", std::nullopt, {GpuDevice{"RTX", 1}}}, {Unusable{"/x", "why"}}};
  // Compared as one string, so key order, the camel-case names and explicit nulls for empty values
  // are all part of the format.
  EXPECT_EQ(rec::write(report),
            R"({"supported":true,"interpreters":[{"path":"/usr/bin/python3","python":"3.11.2","prefix":"/usr",)"
            R"("venv":false,"machine":"x86_64","packages":{"Alpha":"2","alpha":"1","zeta":null},)"
            R"("torch":{"cuda":true,"cudaVersion":"12.1","hipVersion":null,"mps":false,)"
            R"("devices":[{"name":"RTX","memoryBytes":8589934592}]},"torchError":null,"added":true}],)"
            R"("nvidia":{"driver":"550.1","cuda":null,"gpus":[{"name":"RTX","memoryBytes":1}]},)"
            R"("unusable":[{"path":"/x","reason":"why"}]})");
  // A default report already says it is supported.
  EXPECT_EQ(rec::write(PythonReport{}), R"({"supported":true,"interpreters":[],"nvidia":null,"unusable":[]})");
}

}  // namespace
}  // namespace qm::python_env
