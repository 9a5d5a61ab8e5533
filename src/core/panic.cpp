/*
 * Turns an exception that reaches a guarded entry into one report line, then passes it to an
 * optional process-wide hook. guard_entry catches, describe_exception reads the payload, and
 * report_panic logs it, writes it to standard error and calls the hook. The terminate handler
 * sends exceptions that no guard caught down the same path.
 */
#include "core/panic.h"

#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "core/log.h"

namespace qm {

namespace {
std::mutex g_hook_mutex;
PanicHook g_hook;
}  // namespace

std::string format_location(const SourceLocation& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

Panic::Panic(const std::string& message, SourceLocation where)
    : std::runtime_error(message), location_(format_location(where)) {}

void panic(const std::string& message, SourceLocation where) { throw Panic(message, where); }

PanicInfo describe_exception(std::exception_ptr error) {
  try {
    // Rethrowing lets the catch clauses sort the payload by type; Panic must come before its base
    // std::exception or its location would be lost. The pointer must not be null.
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return {p.location(), p.what()};
  } catch (const std::exception& e) {
    return {"unknown", e.what()};
  } catch (const std::string& s) {
    return {"unknown", s};
  } catch (const char* s) {
    return {"unknown", s ? s : "<non-string panic payload>"};
  } catch (...) {
    return {"unknown", "<non-string panic payload>"};
  }
}

void report_panic(const PanicInfo& info) {
  const std::string line = info.report();
  log::error(log::kLib, "{}", line);
  const std::string out = line + "\n";
  // One write so that reports from several threads never interleave mid-line.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
  PanicHook hook;
  {
    // Copied under the lock but called after its release, so a hook may call set_panic_hook
    // without deadlocking.
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(info);
}

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mutex);
  std::swap(g_hook, hook);
  return hook;
}

std::optional<PanicInfo> guard_entry(const std::function<void()>& body) {
  try {
    body();
    return std::nullopt;
  } catch (...) {
    PanicInfo info = describe_exception(std::current_exception());
    report_panic(info);
    return info;
  }
}

void install_terminate_report() {
  static std::terminate_handler previous = std::set_terminate([] {
    if (auto error = std::current_exception()) report_panic(describe_exception(error));
    if (previous) previous();
    // Reached when there was no earlier handler or it returned; a terminate handler must not
    // return.
    std::abort();
  });
}

}  // namespace qm
