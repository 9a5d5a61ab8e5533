// The generation context a text engine keeps between generations of its loaded model.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "local_ai/engine/engine.h"

namespace qm::local_ai {

// Readies the engine's kept context for `prompt`: the kept one when its shape matches, its cache
// cut back to the longest start it shares with the prompt (never the prompt's last token, whose
// logits the sampler needs), else a new context of `shape`, counted as `cache_bytes`. Answers how
// many of the prompt's first tokens are already in the cache. Errors: "context creation failed: "…
Result<uint32_t> ready_generation_context(TextEngine& engine, const ContextShape& shape, uint64_t cache_bytes,
                                          const std::vector<int32_t>& prompt);

// After a generation: the slot counts the weights plus the kept context, and the registry may
// release that context first when it needs room. Without a residency handle nothing is counted.
void count_kept_context(TextEngine& engine, const SharedEngine& residency);

}  // namespace qm::local_ai
