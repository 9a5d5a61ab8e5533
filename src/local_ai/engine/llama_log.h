// llama.cpp and ggml write their diagnostics through one callback; we route it into our log facade
// under the engine's target (its chatter at debug and trace, its warnings and errors as such), so
// nothing reaches standard error. Their error lines double as the error texts that follow our own
// failure prefixes ("failed to load model x: <text>"), captured per thread while an operation runs.
#pragma once

#include <string>

namespace qm::local_ai {

// Installs the route; idempotent.
void route_llama_log();

// Hands one error line to the innermost capture of the calling thread (called by the route).
void capture_llama_error(const std::string& line);

// Collects the error lines llama.cpp writes on this thread while the capture lives.
class LlamaErrorCapture {
 public:
  LlamaErrorCapture();
  ~LlamaErrorCapture();
  LlamaErrorCapture(const LlamaErrorCapture&) = delete;
  LlamaErrorCapture& operator=(const LlamaErrorCapture&) = delete;

  // The first error line seen, or `fallback` when there was none.
  std::string text(const std::string& fallback) const;

 private:
  std::string first_error_;
  LlamaErrorCapture* outer_;
  friend void capture_llama_error(const std::string& line);
};

}  // namespace qm::local_ai
