// The panic report: the one place where an unexpected exception becomes the line
// "panic at FILE:LINE:COL: MESSAGE" on standard error and an error record in the log (target
// `quill_moor_lib`). Every thread and task entry runs its body through `guard_entry`, so no
// exception ever reaches std::terminate unreported or crosses a thread boundary.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/source_location.h"

namespace qm {

// An internal invariant broke. Carries the place it was raised so the report can name it.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message, SourceLocation where = SourceLocation::current());
  const std::string& location() const { return location_; }

 private:
  std::string location_;
};

[[noreturn]] void panic(const std::string& message, SourceLocation where = SourceLocation::current());

// "FILE:LINE:COL" of a source location.
std::string format_location(const SourceLocation& where);

// Location and message of an exception as the report names them: a qm::Panic gives its own
// location, anything else reports "unknown"; a payload that is not a text reports
// "<non-string panic payload>".
struct PanicInfo {
  std::string location;
  std::string message;
  std::string report() const { return "panic at " + location + ": " + message; }
};
PanicInfo describe_exception(std::exception_ptr error);

// Writes the report (log + standard error) and calls the hook installed before, if any.
void report_panic(const PanicInfo& info);

// A hook that runs after every report (the desktop start keeps the previous one here).
using PanicHook = std::function<void(const PanicInfo&)>;
PanicHook set_panic_hook(PanicHook hook);

// Runs `body`; an exception it throws is reported and turned into the returned PanicInfo.
std::optional<PanicInfo> guard_entry(const std::function<void()>& body);

// Runs a blocking step of a command. An exception it throws is reported and ends the step with
// `prefix` followed by what went wrong ("the read stopped: std::bad_alloc"), so the command answers
// in its own words instead of with the panic report.
template <typename T>
Result<T> stopped_as(std::string_view prefix, const std::function<Result<T>()>& step) {
  std::optional<Result<T>> out;
  if (auto panicked = guard_entry([&] { out.emplace(step()); })) return fail(std::string(prefix) + panicked->message);
  return std::move(*out);
}

// Makes std::terminate report the active exception before the process ends.
void install_terminate_report();

}  // namespace qm
