// The repeat penalty of a generation's sampler chain: every token among the last `window` accepted
// has its logit made less likely by `penalty` (one at or below zero multiplied by it, one above
// divided), as llama.cpp's penalties sampler does with no frequency or presence penalty.
//
// That sampler looks every candidate of the vocabulary up in a hash map, a tenth of a millisecond per
// token on a 32,000-token vocabulary: 3–4% of a small model's token at 8 threads. This one touches
// only the window's tokens: the candidate array a chain starts from holds every token at its own
// index, so each is found there directly; an array in any other order is scanned as before.
#pragma once

#include <cstdint>

struct llama_sampler;

namespace qm::local_ai {

llama_sampler* make_repeat_penalty_sampler(int32_t n_vocab, int32_t window, float penalty);

}  // namespace qm::local_ai
