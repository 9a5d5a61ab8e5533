/*
 * Implements a llama.cpp sampler as a table of functions over a RepeatPenalty state. Accepting a
 * token updates the window and the per-token counts together, and applying reads them to adjust
 * the logits. Both must agree: a token's count is above zero exactly while it is in the window.
 */
#include "local_ai/engine/repeat_penalty.h"

#include <llama.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace qm::local_ai {

namespace {

struct RepeatPenalty {
  int32_t window;
  float penalty;
  std::deque<llama_token> recent;   // the last `window` accepted tokens, oldest first
  std::vector<uint32_t> count;      // per token id: how often it is in `recent`

  // Both branches lower the logit: with a penalty of 1.25, 2 becomes 1.6 and -2 becomes -2.5.
  // Dividing a negative one would raise it.
  void penalise(llama_token_data& candidate) const {
    if (candidate.logit <= 0)
      candidate.logit *= penalty;
    else
      candidate.logit /= penalty;
  }
};

RepeatPenalty& state(const llama_sampler* s) { return *static_cast<RepeatPenalty*>(s->ctx); }

const char* name(const llama_sampler*) { return "qm-repeat-penalty"; }

void accept(llama_sampler* s, llama_token token) {
  RepeatPenalty& p = state(s);
  // Ids outside the vocabulary never enter the window, so the counts can be indexed by its entries
  // unchecked.
  if (p.window <= 0 || token < 0 || static_cast<size_t>(token) >= p.count.size()) return;
  if (p.recent.size() >= static_cast<size_t>(p.window)) {
    --p.count[static_cast<size_t>(p.recent.front())];
    p.recent.pop_front();
  }
  p.recent.push_back(token);
  ++p.count[static_cast<size_t>(token)];
}

void apply(llama_sampler* s, llama_token_data_array* candidates) {
  const RepeatPenalty& p = state(s);
  if (p.window <= 0 || p.penalty == 1.0f) return;
  llama_token_data* data = candidates->data;
  const size_t size = candidates->size;
  // Each distinct token once, however often it recurs in the window.
  std::vector<llama_token> distinct(p.recent.begin(), p.recent.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // One token away from its own index is enough to fall back to the full scan.
  const bool by_id = std::all_of(distinct.begin(), distinct.end(), [&](llama_token t) {
    return static_cast<size_t>(t) < size && data[t].id == t;
  });
  if (by_id) {
    for (const llama_token t : distinct) p.penalise(data[t]);
  } else {
    for (size_t i = 0; i < size; ++i) {
      const llama_token id = data[i].id;
      if (id >= 0 && static_cast<size_t>(id) < p.count.size() && p.count[static_cast<size_t>(id)] > 0) p.penalise(data[i]);
    }
  }
  // Changed logits may break a descending order, so later samplers must not rely on it.
  candidates->sorted = false;
}

void reset(llama_sampler* s) {
  RepeatPenalty& p = state(s);
  p.recent.clear();
  std::fill(p.count.begin(), p.count.end(), 0u);
}

llama_sampler* clone(const llama_sampler* s);

void release(llama_sampler* s) { delete static_cast<RepeatPenalty*>(s->ctx); }

llama_sampler_i interface_table() {
  llama_sampler_i i{};
  i.name = name;
  i.accept = accept;
  i.apply = apply;
  i.reset = reset;
  i.clone = clone;
  i.free = release;
  return i;
}

// Samplers keep a pointer to this table, so it has to outlive them all.
llama_sampler_i kInterface = interface_table();

// Copies the window and counts, so the two samplers then advance separately.
llama_sampler* clone(const llama_sampler* s) { return llama_sampler_init(&kInterface, new RepeatPenalty(state(s))); }

}  // namespace

llama_sampler* make_repeat_penalty_sampler(int32_t n_vocab, int32_t window, float penalty) {
  auto* p = new RepeatPenalty{window, penalty, {}, std::vector<uint32_t>(static_cast<size_t>(std::max(n_vocab, 0)), 0u)};
  return llama_sampler_init(&kInterface, p);
}

}  // namespace qm::local_ai
