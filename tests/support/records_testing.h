// One-line record cases for GoogleTest:
//
//   using namespace qm::rec_test;
//   expect_read(R"({"role":"user","content":"hi"})", ChatMessage{"user", "hi"});
//   expect_read_error<GenerateRequest>(R"({})", "missing field `modelFile`");
//   expect_read_error<ToChild>(R"({"op":"Load"})", "unknown variant ... at line 1 column 12", Source::text);
//   expect_write(LoadPlan{...}, R"({"nGpuLayers":0,...})");
//
// Reading takes JSON text and reads it as a command argument (the text parsed to a Value first)
// unless another Source is given: Source::text reads straight from the text (pool lines, side files),
// Source::buffered as a buffered value. Records compare with operator==.
#pragma once

#include <gtest/gtest.h>

#include "core/source_location.h"
#include <string>
#include <string_view>

#include "records/records.h"

namespace qm::rec_test {

using qm::rec::Source;

template <typename T>
void expect_read(std::string_view json, const T& expected, Source source = Source::argument,
                 qm::SourceLocation loc = qm::SourceLocation::current()) {
  auto got = qm::rec::read_text<T>(json, source);
  if (!got) {
    ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line()))
        << "reading " << json << "\n failed: " << got.message();
    return;
  }
  if (!(got.value() == expected)) {
    ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line()))
        << "reading " << json << "\n      got: " << qm::rec::write(got.value())
        << "\n expected: " << qm::rec::write(expected);
  }
}

template <typename T>
void expect_read_error(std::string_view json, std::string_view message, Source source = Source::argument,
                       qm::SourceLocation loc = qm::SourceLocation::current()) {
  auto got = qm::rec::read_text<T>(json, source);
  if (got) {
    ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line()))
        << "reading " << json << "\n succeeded: " << qm::rec::write(got.value()) << "\n expected error: " << message;
    return;
  }
  if (got.message() != message) {
    ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line()))
        << "reading " << json << "\n      error: " << got.message() << "\n   expected: " << message;
  }
}

template <typename T>
void expect_write(const T& value, std::string_view json, qm::SourceLocation loc = qm::SourceLocation::current()) {
  const std::string got = qm::rec::write(value);
  if (got != json) {
    ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line())) << "written: " << got << "\nexpected: " << json;
  }
}

template <typename T>
void expect_write_pretty(const T& value, std::string_view json,
                         qm::SourceLocation loc = qm::SourceLocation::current()) {
  const std::string got = qm::rec::write_pretty(value);
  if (got != json) {
    ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line())) << "written:\n" << got << "\nexpected:\n" << json;
  }
}

}  // namespace qm::rec_test
