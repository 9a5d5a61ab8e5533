// One llama.cpp batch of a single sequence (id 0), owned and reused across decode calls.
#pragma once

#include <llama.h>

#include <cstdint>

namespace qm::local_ai {

struct Batch {
  llama_batch b;
  explicit Batch(int32_t n) : b(llama_batch_init(n, 0, 1)) {}
  ~Batch() { llama_batch_free(b); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  void clear() { b.n_tokens = 0; }
  // False when the batch already holds `capacity` tokens.
  bool add(llama_token token, llama_pos pos, bool logits, int32_t capacity) {
    if (b.n_tokens >= capacity) return false;
    const int32_t i = b.n_tokens++;
    b.token[i] = token;
    b.pos[i] = pos;
    b.n_seq_id[i] = 1;
    b.seq_id[i][0] = 0;
    b.logits[i] = logits ? 1 : 0;
    return true;
  }
};

}  // namespace qm::local_ai
