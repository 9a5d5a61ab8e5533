/*
 * Joins the pieces llama.cpp logs into whole lines, hands error lines to the calling thread's
 * innermost capture and writes the line to our log. All state is per thread, so lines from
 * different threads never mix and a capture sees only its own thread's errors.
 */
#include "local_ai/engine/llama_log.h"

#include <llama.h>

#include <mutex>

#include "core/log.h"
#include "local_ai/engine/engine.h"

namespace qm::local_ai {

namespace {

thread_local LlamaErrorCapture* t_capture = nullptr;
thread_local std::string t_line;
thread_local ggml_log_level t_level = GGML_LOG_LEVEL_INFO;

log::Level to_level(ggml_log_level level) {
  switch (level) {
    case GGML_LOG_LEVEL_ERROR: return log::Level::error;
    case GGML_LOG_LEVEL_WARN: return log::Level::warn;
    case GGML_LOG_LEVEL_INFO: return log::Level::debug;
    default: return log::Level::trace;
  }
}

void on_llama_log(ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  // A continuation piece keeps the level its line began with.
  if (level != GGML_LOG_LEVEL_CONT) {
    t_level = level;
  }
  t_line.append(text);
  if (t_line.empty() || t_line.back() != '\n') return;  // a line comes in pieces; wait for its end
  t_line.pop_back();
  // Done before the level check, so error texts are available even when logging is off.
  if (t_level == GGML_LOG_LEVEL_ERROR) capture_llama_error(t_line);
  const log::Level ours = to_level(t_level);
  if (log::enabled(ours) && !t_line.empty()) log::write(ours, kEngineLogTarget, t_line);
  t_line.clear();
}

}  // namespace

void capture_llama_error(const std::string& line) {
  if (t_capture != nullptr && t_capture->first_error_.empty()) t_capture->first_error_ = line;
}

void route_llama_log() {
  static std::once_flag once;
  std::call_once(once, [] { llama_log_set(on_llama_log, nullptr); });
}

LlamaErrorCapture::LlamaErrorCapture() : outer_(t_capture) { t_capture = this; }
// Captures form a stack through `outer_` and must end in reverse order of creation.
LlamaErrorCapture::~LlamaErrorCapture() { t_capture = outer_; }

std::string LlamaErrorCapture::text(const std::string& fallback) const {
  return first_error_.empty() ? fallback : first_error_;
}

}  // namespace qm::local_ai
