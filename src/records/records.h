// The record layer: reading and writing records as JSON with the system's exact error texts.
//
//   auto req = qm::rec::read<GenerateRequest>(args["request"]);      // a command argument
//   auto msg = qm::rec::read_text<ToChild>(line);                     // a pool line, a side file
//   std::string reply = qm::rec::write(status);                      // compact, declared order
//   std::string file = qm::rec::write_pretty(settings);              // two-space indented
//
// Reading never throws and never fills in a required member: the first fault ends the read with one
// message ("missing field `modelFile`", "invalid type: null, expected a string", ...).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "records/codec.h"
#include "records/in.h"
#include "records/layout.h"
#include "records/out.h"
#include "records/value.h"

namespace qm::rec {

namespace detail {
// Scans `text` and hands its value to `read`; a syntax fault, then the reader's fault, then text after
// the value ("trailing characters at line L column C") fail in that order.
Status with_text(std::string_view text, Source source, FunctionRef<Status(const In&)> read);
}  // namespace detail

template <typename T>
Status read_into(const In& in, T& out) {
  return Codec<T>::read(in, out);
}

template <typename T>
Result<T> read(const In& in) {
  T out{};
  QM_TRY_VOID(Codec<T>::read(in, out));
  return out;
}

// Reads a value the shell parsed: a command argument (Source::argument) unless told otherwise.
template <typename T>
Result<T> read(const Value& value, Source source = Source::argument) {
  return read<T>(In(value, source));
}

// Reads from JSON text: positions on every fault (Source::text). With Source::argument the text is
// parsed to a Value first and read as a command argument would be; with Source::buffered it is read
// as a buffered value.
template <typename T>
Result<T> read_text(std::string_view text, Source source = Source::text) {
  if (source == Source::argument) {
    QM_TRY(Value value, parse(text));
    return read<T>(value, Source::argument);
  }
  T out{};
  QM_TRY_VOID(detail::with_text(text, source, [&](const In& in) { return Codec<T>::read(in, out); }));
  return out;
}

template <typename T>
void write_to(Out& out, const T& value) {
  Codec<T>::write(out, value);
}

// Compact JSON: members in declared order, a tagged record's tag first, none as null.
template <typename T>
std::string write(const T& value) {
  std::string text;
  Out out(text);
  Codec<T>::write(out, value);
  return text;
}

// Two spaces per level, for side files.
template <typename T>
std::string write_pretty(const T& value) {
  std::string text;
  Out out(text, true);
  Codec<T>::write(out, value);
  return text;
}

// One line of a line protocol: the compact text and a line feed. JSON strings escape control
// characters, so the text never holds a line feed of its own.
template <typename T>
std::string write_line(const T& value) {
  std::string text = write(value);
  text.push_back('\n');
  return text;
}

// The record as a Value, for interfaces that take one. A Value's objects are sorted by name, so
// where member order matters hand over write(value) instead.
template <typename T>
Value to_value(const T& value) {
  auto parsed = parse(write(value));
  return parsed ? std::move(parsed).value() : Value();
}

}  // namespace qm::rec
