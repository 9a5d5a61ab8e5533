// The synthetic model the language-model benchmarks share: random weights, about 100M parameters
// (n_embd 768, 8 layers, 32,000-token vocabulary, f16), so both sides of a comparison load the
// same realistic-size file.
#pragma once

#include "support/tiny_gguf.h"

namespace qm::bench {

inline qm::test::TinyGgufOptions hundred_million_model() {
  qm::test::TinyGgufOptions o;
  o.n_embd = 768;
  o.n_layer = 8;
  o.n_head = 12;
  o.n_head_kv = 12;
  o.n_ff = 2048;
  o.n_ctx_train = 4096;
  o.min_vocab = 32000;
  o.weights = qm::test::TinyWeightType::f16;
  return o;
}

// About 1B parameters (n_embd 2048, 16 layers, 32,000-token vocabulary, f16: a 1.9 GB file), the
// size at which context creation and memory start to show; quantised by the benchmark itself.
inline qm::test::TinyGgufOptions one_billion_model() {
  qm::test::TinyGgufOptions o = hundred_million_model();
  o.n_embd = 2048;
  o.n_layer = 16;
  o.n_head = 32;
  o.n_head_kv = 8;
  o.n_ff = 5632;
  return o;
}

}  // namespace qm::bench
