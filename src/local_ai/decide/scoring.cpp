// Scoring: the state part fills the cache once and its sequence state is copied; each question
// starts from that copy, and the hidden states at its closing markers go through the pointer head.
// All arithmetic is 32-bit floating point in index order (this file is built without contraction
// into fused multiply-adds), so a result does not depend on the compiler's choices.
#include <llama.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <span>

#include "local_ai/decide/decide.h"
#include "local_ai/engine/batch.h"
#include "local_ai/engine/llama_log.h"

namespace qm::local_ai::decide {

namespace {

// Lets a unique_ptr own the context, so each early return in decide frees it. unique_ptr skips the
// deleter when it holds null.
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};

// Over the common length, multiply then add in index order, from negative zero.
float dot(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  // Negative zero is the exact identity of float addition: -0.0 + x gives x even when x is -0.0,
  // while +0.0 would turn that into +0.0. An empty overlap therefore returns -0.0.
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float product = a[i] * b[i];
    sum += product;
  }
  return sum;
}

// W · x + b for a row-major W of b.size() rows.
std::vector<float> project(const std::vector<float>& w, const std::vector<float>& b, uint64_t hidden,
                           std::span<const float> x) {
  std::vector<float> out(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    // A view into w, not a copy: with hidden 4, row 2 covers w[8] to w[11]. w must hold at least
    // b.size() * hidden floats, since nothing here checks it.
    const std::span<const float> row(w.data() + i * hidden, hidden);
    out[i] = dot(row, x) + b[i];
  }
  return out;
}

// Subtracting the maximum first keeps exp from overflowing, because the largest exponent becomes
// 0. Scores 1, 2, 4 give exp(-3), exp(-2), 1, which sum to about 1.185 and end as about 0.042,
// 0.114, 0.844. A NaN score does not become the maximum but still reaches the sum, so every result
// is then NaN. Empty input gives an empty result.
std::vector<float> softmax(const std::vector<float>& scores) {
  float m = -std::numeric_limits<float>::infinity();
  for (float s : scores) m = std::fmax(m, s);  // NaN is passed over
  std::vector<float> e(scores.size());
  float sum = -0.0f;
  for (size_t j = 0; j < scores.size(); ++j) {
    e[j] = std::exp(scores[j] - m);
    sum += e[j];
  }
  for (float& v : e) v /= sum;
  return e;
}

}  // namespace

// Returns the context size to create, or the reason the request can't run. The model's limit is
// tested before memory, so a request that breaks both reports the model's limit.
Result<uint32_t> check_decide_context(uint64_t needed, uint64_t n_ctx_train, uint64_t kv_bytes_per_token,
                                      uint64_t memory_left) {
  // Small requests are raised to kSmallestContext, and the upper clamp is what makes the final
  // cast to uint32_t lossless.
  const uint64_t need = std::min<uint64_t>(std::max<uint64_t>(needed, kSmallestContext), std::numeric_limits<uint32_t>::max());
  if (n_ctx_train < need)
    return fail("this request needs " + std::to_string(need) + " tokens; the model holds " + std::to_string(n_ctx_train));
  // The memory estimate is raised to the same floor, so a request that needs no more than the
  // smallest context is not refused for memory.
  const uint64_t fit = std::max<uint64_t>(max_ctx_for_memory(kv_bytes_per_token, memory_left), kSmallestContext);
  if (fit < need)
    return fail("this request (" + std::to_string(needed) + " tokens) is too long for this device's memory (about " +
                std::to_string(fit) + " tokens fit)");
  return static_cast<uint32_t>(need);
}

// Decodes tokens at positions start, start + 1 and so on, in chunks of kBatchSize, and returns one
// vector per entry of wanted, in that order. Indexes in wanted count from the start of tokens, not
// from position 0. A repeated index is returned twice, and one past the end fails as missing.
Result<std::vector<std::vector<float>>> decision_hidden_states(llama_context* ctx, const std::vector<int32_t>& tokens,
                                                               uint64_t start, const std::vector<uint64_t>& wanted) {
  const std::set<uint64_t> want(wanted.begin(), wanted.end());
  // With embeddings on, llama.cpp outputs every token of a batch whatever its flag, vocabulary
  // logits included; a part that wants no hidden state (the state part) is decoded without them.
  llama_set_embeddings(ctx, !want.empty());
  const int32_t width = llama_model_n_embd_out(llama_get_model(ctx));

  Batch batch(static_cast<int32_t>(kBatchSize));
  std::map<uint64_t, std::vector<float>> found;
  for (size_t chunk = 0; chunk < tokens.size(); chunk += kBatchSize) {
    const size_t end = std::min<size_t>(tokens.size(), chunk + kBatchSize);
    batch.clear();
    std::vector<std::pair<uint64_t, int32_t>> noted;
    for (size_t i = chunk; i < end; ++i) {
      const bool output = want.count(i) != 0;
      // Remembers the token's row within this batch before add advances n_tokens. The lookup after
      // the decode goes by that row, not by the index in tokens.
      if (output) noted.emplace_back(i, batch.b.n_tokens);
      if (!batch.add(tokens[i], static_cast<llama_pos>(start + i), output, static_cast<int32_t>(kBatchSize)))
        return fail("batch: the batch is full");
    }
    LlamaErrorCapture errors;
    if (const int32_t rc = llama_decode(ctx, batch.b); rc != 0)
      return fail("decode failed: " + errors.text("llama_decode returned " + std::to_string(rc)));
    for (const auto& [index, row_index] : noted) {
      const float* row = llama_get_embeddings_ith(ctx, row_index);
      if (row == nullptr) return fail("hidden state: " + errors.text("no hidden state for batch row " + std::to_string(row_index)));
      if (width <= 0) return fail("empty hidden state");
      // Copied out at once, because the next llama_decode reuses the context's output buffer.
      found[index] = std::vector<float>(row, row + width);
    }
  }

  std::vector<std::vector<float>> out;
  out.reserve(wanted.size());
  for (uint64_t index : wanted) {
    const auto it = found.find(index);
    if (it == found.end()) return fail("missing hidden state");
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<std::vector<float>>> decide(llama_model* model, const PointerHead& head, const DecidePrompt& prompt,
                                               uint32_t n_ctx, int32_t n_threads) {
  const int32_t n_embd = llama_model_n_embd(model);
  const int32_t n_embd_out = llama_model_n_embd_out(model);
  // The signs are tested before the casts, since a negative size would turn into a huge unsigned
  // one. The match matters because dot stops at the shorter length and would quietly ignore a size
  // difference.
  if (n_embd < 0 || n_embd_out < 0 || static_cast<uint64_t>(n_embd) != head.hidden ||
      static_cast<uint64_t>(n_embd_out) != head.hidden)
    return fail("the head is for hidden size " + std::to_string(head.hidden) + ", the model gives " +
                std::to_string(n_embd_out) + " (of " + std::to_string(n_embd) + ")");

  // One sequence is enough, as questions run one after another in sequence 0. Pooling is off so
  // that each marked token keeps its own hidden state, and a thread count of 0 or less leaves
  // llama.cpp's defaults.
  llama_context_params params = llama_context_default_params();
  params.n_ctx = n_ctx;
  params.n_batch = kBatchSize;
  params.n_ubatch = kBatchSize;
  params.n_seq_max = 1;
  params.pooling_type = LLAMA_POOLING_TYPE_NONE;
  params.embeddings = true;
  if (n_threads > 0) {
    params.n_threads = n_threads;
    params.n_threads_batch = n_threads;
  }
  std::unique_ptr<llama_context, ContextFree> ctx;
  {
    LlamaErrorCapture errors;
    ctx.reset(llama_init_from_model(model, params));
    if (!ctx) return fail("context creation failed: " + errors.text("the context could not be created"));
  }

  // An empty wanted list fills the cache with the state part and asks for no hidden states.
  QM_TRY_VOID(decision_hidden_states(ctx.get(), prompt.state_tokens, 0, {}));
  std::vector<uint8_t> kept;
  {
    LlamaErrorCapture errors;
    kept.resize(llama_state_seq_get_size(ctx.get(), 0));
    const size_t copied = kept.empty() ? 0 : llama_state_seq_get_data(ctx.get(), kept.data(), kept.size(), 0);
    if (copied == 0 || copied != kept.size())
      return fail("could not keep the state: " + errors.text("the sequence state could not be copied"));
  }

  // With head_dim 256 and temperature 2 this is 1 / 16 / 2 = 0.03125. A higher temperature shrinks
  // the scores and flattens the probabilities.
  const float scale = 1.0f / std::sqrt(static_cast<float>(head.head_dim)) / head.temperature;
  const uint64_t S = prompt.state_tokens.size();
  std::vector<std::vector<float>> probs;
  probs.reserve(prompt.questions.size());
  for (size_t qi = 0; qi < prompt.questions.size(); ++qi) {
    const QuestionTokens& question = prompt.questions[qi];
    // The first question continues directly from the cache the state part left. Later ones must
    // clear the previous question's tokens before loading the copy, or they would be scored with
    // that question still in the cache.
    if (qi > 0) {
      LlamaErrorCapture errors;
      if (!llama_memory_seq_rm(llama_get_memory(ctx.get()), 0, -1, -1))
        return fail("reset: " + errors.text("the sequence could not be removed"));
      if (llama_state_seq_set_data(ctx.get(), kept.data(), kept.size(), 0) != kept.size())
        return fail("could not restore the state: " + errors.text("the sequence state could not be loaded"));
    }
    // The order fixes the meaning of the result: hidden[0] becomes the query and hidden[1 + j]
    // belongs to option j.
    std::vector<uint64_t> wanted{question.last_index};
    wanted.insert(wanted.end(), question.option_ends.begin(), question.option_ends.end());
    QM_TRY(const std::vector<std::vector<float>> hidden, decision_hidden_states(ctx.get(), question.tokens, S, wanted));

    const std::vector<float> q = project(head.q_weight, head.q_bias, head.hidden, hidden[0]);
    std::vector<float> scores(question.option_ends.size());
    for (size_t j = 0; j < scores.size(); ++j) {
      const std::vector<float> k = project(head.k_weight, head.k_bias, head.hidden, hidden[1 + j]);
      scores[j] = dot(q, k) * scale;
    }
    probs.push_back(softmax(scores));
  }
  return probs;
}

}  // namespace qm::local_ai::decide
