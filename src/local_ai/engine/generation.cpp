/*
 * Turns one generation request into a stream of events on the engine's own thread. The path runs
 * from loading the model through rendering and tokenizing the prompt, choosing a context size and
 * readying the kept context, to decoding the prompt and sampling token by token into the sink. The
 * kept context is the shared state: its token list must mirror what the cache holds, because the
 * next request reuses the start the two prompts share. Failures come back as a Status, while a
 * cancelled run ends as a normal GenDone event.
 */
#include <json-schema-to-grammar.h>
#include <llama.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/log.h"
#include "local_ai/chat_template/chat_template.h"
#include "local_ai/engine/batch.h"
#include "local_ai/engine/saturating.h"
#include "local_ai/engine/engine.h"
#include "local_ai/engine/decode_threads.h"
#include "local_ai/engine/facts.h"
#include "local_ai/engine/kept_context.h"
#include "local_ai/engine/llama_log.h"
#include "local_ai/engine/services.h"
#include "local_ai/engine/stop_strings.h"
#include "local_ai/engine/utf8.h"
#include "local_ai/progress/heartbeat.h"
#include "local_ai/records/schema_bounds.h"

namespace qm::local_ai {

namespace {

struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

// CPU time of the whole process, summed over its threads, so it can run faster than the wall
// clock: four threads busy for 10 ms add about 40 ms.
std::chrono::nanoseconds process_cpu_time() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::string decode_error(int32_t code, const LlamaErrorCapture& errors) {
  return errors.text("llama_decode returned " + std::to_string(code));
}

// A request without messages uses its plain prompt untouched. Otherwise the conversation is
// rendered as given, and only if that fails is it rendered again with the system messages folded
// away. When there is nothing to fold, the first error is the one reported.
Result<std::string> prompt_text(const llama_model* model, const GenerateRequest& request) {
  if (!request.messages || request.messages->empty()) return request.prompt;
  const auto tmpl = model_metadata_string(model, "tokenizer.chat_template");
  Utf8StreamDecoder decoder;
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const std::string bos = token_piece(model, llama_vocab_bos(vocab), true, decoder);
  const std::string eos = token_piece(model, llama_vocab_eos(vocab), true, decoder);
  auto first = chat_template::render_chat_template(tmpl, bos, eos, model, *request.messages);
  if (first) return first;
  const auto folded = fold_system_messages(*request.messages);
  if (!folded) return first;
  return chat_template::render_chat_template(tmpl, bos, eos, model, *folded);
}

}  // namespace

// Works in two passes: the first joins all system texts with blank lines, the second copies the
// other messages in order and puts the joined text in front of the first user message. System "A",
// user "hi", system "B" becomes one user message "A\n\nB\n\nhi". System messages that are all
// empty are simply dropped.
std::optional<std::vector<ChatMessage>> fold_system_messages(const std::vector<ChatMessage>& messages) {
  bool any_system = false;
  std::string system;
  for (const auto& m : messages) {
    if (m.role != "system") continue;
    if (any_system) system += "\n\n";
    system += m.content;
    any_system = true;
  }
  if (!any_system) return std::nullopt;
  std::vector<ChatMessage> out;
  bool placed = false;
  for (const auto& m : messages) {
    if (m.role == "system") continue;
    if (!placed && m.role == "user" && !system.empty()) {
      out.push_back({"user", system + "\n\n" + m.content});
      placed = true;
      continue;
    }
    out.push_back(m);
  }
  // With no user message to carry it, the system text becomes a user message of its own at the
  // front.
  if (!placed && !system.empty()) out.insert(out.begin(), ChatMessage{"user", system});
  return out;
}

// Tokenizes with automatic BOS and EOS switched off, so such tokens appear only if the text spells
// them out and `parse_special` is true. Empty text is no error here; the caller has to handle an
// empty result.
Result<std::vector<int32_t>> tokenize_text(const llama_model* model, std::string_view text, bool parse_special) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return fail("prompt too long");
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const auto len = static_cast<int32_t>(text.size());
  std::vector<int32_t> tokens(text.size() + 2);
  int32_t n = llama_tokenize(vocab, text.data(), len, tokens.data(), static_cast<int32_t>(tokens.size()), false, parse_special);
  // A negative count means the buffer was too small and its magnitude is the size needed: -40
  // leads to a second call with room for 40 tokens. The minimum int32 signals overflow and has to
  // be caught first, since it cannot be negated.
  if (n < 0) {
    if (n == std::numeric_limits<int32_t>::min()) return fail("prompt too long");
    tokens.resize(static_cast<size_t>(-n));
    n = llama_tokenize(vocab, text.data(), len, tokens.data(), static_cast<int32_t>(tokens.size()), false, parse_special);
    if (n < 0) return fail("prompt too long");
  }
  tokens.resize(static_cast<size_t>(n));
  return tokens;
}

namespace {

using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;

// Builds the samplers in the order they run: the repeat penalty or the grammar first, then the
// narrowing steps, and last the one that picks a token. The chain owns whatever is added to it, so
// nothing added is freed separately. A request with a schema gets the grammar instead of the
// repeat penalty.
Result<SamplerPtr> make_sampler_chain(const llama_model* model, const GenerateRequest& request) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (!request.json_schema) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), kPenaltyWindow,
                                                                      kRepeatPenalty, 0.0f, 0.0f));
  } else {
    // The schema crosses to llama-common as text, so no JSON value passes between the two libraries.
    // Its numbers are judged first: llama-common converts them without asking.
    const std::string schema = request.json_schema->dump();
    if (auto bounds = check_schema_bounds(schema); !bounds) return fail("schema→grammar failed: " + bounds.message());
    std::string grammar;
    // The converter reports an unusable schema by throwing; it is turned into a Result here so
    // that no exception leaves the engine thread's work.
    try {
      grammar = json_schema_to_grammar(common_json::parse(schema));
    } catch (const std::exception& e) {
      return fail(std::string("schema→grammar failed: ") + e.what());
    }
    LlamaErrorCapture errors;
    llama_sampler* g = llama_sampler_init_grammar(vocab, grammar.c_str(), "root");
    if (g == nullptr) return fail("grammar compile failed: " + errors.text("the grammar could not be parsed"));
    llama_sampler_chain_add(chain.get(), g);
  }
  const float temperature = request.temperature.value_or(kDefaultTemperature);
  // Zero or a negative temperature picks the likeliest token every time, and the request's top_p
  // and seed then have no effect.
  if (temperature <= 0.0f) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
  } else {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(kTopK));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(request.top_p.value_or(kDefaultTopP), 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(kMinP, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(temperature));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(request.seed.value_or(kDefaultSeed)));
  }
  return chain;
}

// Expects a kept context that already holds the first `cached` tokens of the prompt, with `cached`
// below the prompt's length: at least one token must be decoded here, or there would be no logits
// to sample from.
Status decode_and_stream(TextEngine& engine, const std::vector<llama_token>& tokens, uint32_t cached,
                         const GenerateRequest& request, const std::atomic<bool>& cancel, GenEventSink& sink) {
  const llama_model* model = engine.model.get();
  KeptContext& kept = *engine.kept_context;
  llama_context* ctx = kept.context.get();
  const auto P = static_cast<uint32_t>(tokens.size());
  const uint32_t n_ctx = kept.shape.n_ctx;
  StopStringFilter stops(request.stop);
  // At least one token is allowed, so a request for 0 is treated as 1.
  const uint32_t M = std::max<uint32_t>(request.max_tokens.value_or(kDefaultMaxTokens), 1);
  // A failed decode leaves the cache in a state nobody should build on.
  const auto failed_decode = [&engine](std::string message) {
    // `kept` and `ctx` refer into what is released here, so the callers return straight away and
    // touch neither again.
    engine.release_kept_context();
    return fail(std::move(message));
  };

  // Made before any decoding, so a bad schema fails while the cached tokens are still untouched.
  QM_TRY(SamplerPtr chain, make_sampler_chain(model, request));

  // Prompt: chunks of up to one batch, logits only for the very last prompt token.
  Batch batch(static_cast<int32_t>(kBatchSize));
  auto& activity = activity_counter();
  // Starts behind the cached tokens. Were the batch size 512, with 100 tokens cached and a prompt
  // of 1300, the chunks would be 100–611, 612–1123 and 1124–1299.
  for (uint32_t start = cached; start < P; start += kBatchSize) {
    const uint32_t end = std::min(P, start + kBatchSize);
    batch.clear();
    for (uint32_t i = start; i < end; ++i) {
      if (!batch.add(tokens[i], static_cast<llama_pos>(i), i + 1 == P, static_cast<int32_t>(kBatchSize)))
        return fail("batch add failed: the batch is full");
    }
    // Cancelling takes effect between chunks. The chunks already decoded stay in the cache and in
    // `kept.tokens`, so a later request with the same start can still use them.
    if (cancel.load()) {
      sink.send(GenEvent{GenDone{GenFinish::cancel, P, 0}});
      return ok();
    }
    LlamaErrorCapture errors;
    if (const int32_t rc = llama_decode(ctx, batch.b); rc != 0)
      return failed_decode("prompt decode failed: " + decode_error(rc, errors));
    // Recorded only once the decode has succeeded; listing a token the cache lacks would make the
    // next request skip decoding it.
    kept.tokens.insert(kept.tokens.end(), tokens.begin() + start, tokens.begin() + end);
    activity.fetch_add(1);
    sink.send(GenEvent{GenProgress{GenStage::prompt, end, P}});
  }

  // Generation: one token at a time, streamed as whole characters, held back only while it could
  // still turn into a stop string.
  const llama_vocab* vocab = llama_model_get_vocab(model);
  Utf8StreamDecoder decoder;
  // llama_set_n_threads sets both counts at once, so the batch count is remembered and passed back
  // unchanged.
  const int32_t batch_threads = llama_n_threads_batch(ctx);
  // Readying the context has just set its thread count to the configured one, so this comparison
  // must come before the loop below changes it. The measurements carry over between generations as
  // long as that count stays the same.
  if (!kept.decode_threads || kept.decode_threads->configured() != llama_n_threads(ctx))
    kept.decode_threads.emplace(llama_n_threads(ctx));
  DecodeThreads& threads = *kept.decode_threads;
  threads.start_generation();
  uint32_t pos = P;
  uint32_t count = 0;
  // Text held back as the possible start of a stop string is ordinary output once the generation
  // ends without completing one.
  const auto flush = [&] {
    std::string rest = stops.flush();
    if (!rest.empty()) sink.send(GenEvent{GenToken{std::move(rest)}});
  };
  // The count the generation ended at shows whether a slow generation ran below the configured count.
  const auto log_threads = [&] {
    log::info(kEngineLogTarget, "local-ai: generated {} tokens, single-token decodes at {} of {} threads", count,
              llama_n_threads(ctx), threads.configured());
  };
  const auto done = [&](GenFinish why) {
    flush();
    log_threads();
    sink.send(GenEvent{GenDone{why, P, count}});
    return ok();
  };
  while (true) {
    if (cancel.load()) return done(GenFinish::cancel);
    // Samples from the last logits computed and also tells the chain which token was taken, which
    // moves the grammar or the penalty window forward.
    const llama_token token = llama_sampler_sample(chain.get(), ctx, -1);
    if (llama_vocab_is_eog(vocab, token)) return done(GenFinish::stop);
    const auto step = stops.push(token_piece(model, token, false, decoder));
    if (!step.emit.empty()) sink.send(GenEvent{GenToken{step.emit}});
    // Ends without flushing, because the text still held belongs to the stop string. The token
    // that completed it is not counted.
    if (step.stopped) {
      log_threads();
      sink.send(GenEvent{GenDone{GenFinish::stop, P, count}});
      return ok();
    }
    ++count;
    // The token that reaches a limit has been streamed but is not decoded, so it is missing from
    // `kept.tokens` too. With n_ctx 4096 and a prompt of 4000, the run ends at 96 tokens, when
    // `pos` is 4095. The sum is made in 64 bits so it cannot wrap.
    if (count >= M || uint64_t{pos} + 1 >= n_ctx) return done(GenFinish::length);
    batch.clear();
    if (!batch.add(token, static_cast<llama_pos>(pos), true, static_cast<int32_t>(kBatchSize)))
      return fail("batch add failed: the batch is full");
    if (threads.threads() != llama_n_threads(ctx)) llama_set_n_threads(ctx, threads.threads(), batch_threads);
    LlamaErrorCapture errors;
    // Both clocks enclose the decode alone, so time spent sampling or in the sink does not affect
    // the choice of thread count.
    const auto wall_start = std::chrono::steady_clock::now();
    const auto cpu_start = process_cpu_time();
    if (const int32_t rc = llama_decode(ctx, batch.b); rc != 0)
      return failed_decode("decode failed: " + decode_error(rc, errors));
    threads.record(std::chrono::steady_clock::now() - wall_start, process_cpu_time() - cpu_start);
    kept.tokens.push_back(token);
    activity.fetch_add(1);
    ++pos;
  }
}

// The steps depend on each other: loading provides the model and its facts, the token count
// decides the context size, and the context must be ready before decoding starts.
Status generate_here(TextEngine& engine, const std::string& key, const std::filesystem::path& path,
                     const GenerateRequest& request, const std::atomic<bool>& cancel, GenEventSink& sink,
                     const SharedEngine& residency) {
  if (cancel.load()) {
    sink.send(GenEvent{GenDone{GenFinish::cancel, 0, 0}});
    return ok();
  }
  QM_TRY_VOID(ensure_loaded(engine, key, path, request.n_ctx, residency));
  const auto& services = engine_services();
  services.residency_touch_text();
  const llama_model* model = engine.model.get();

  QM_TRY(const std::string text, prompt_text(model, request));
  // Special tokens are parsed so that the markers a chat template writes become single control
  // tokens rather than plain text.
  QM_TRY(const std::vector<llama_token> tokens, tokenize_text(model, text, true));
  if (tokens.empty()) return fail("the prompt is empty: nothing to generate from");
  const auto P = static_cast<uint32_t>(tokens.size());

  const uint32_t M = std::max<uint32_t>(request.max_tokens.value_or(kDefaultMaxTokens), 1);

  // Context size: what the request and its output need, within the training context and memory.
  uint64_t K = 0;
  uint64_t W = 0;
  if (engine.facts) {
    K = engine.facts->kv_bytes_per_token != 0 ? engine.facts->kv_bytes_per_token
                                              : sat_mul(engine.facts->n_layers, kFallbackCacheBytesPerLayer);
    W = engine.facts->file_bytes;
  }
  std::optional<uint64_t> budget;
  if (residency) budget = memory_left_for_text(W);
  // The requested context is a lower bound, not a limit: a request for 2048 with a prompt of 3000
  // tokens still asks for at least 3000. Only part of a very large max_tokens is reserved, so such
  // a run may end early at the context's edge.
  const uint64_t want = std::max<uint64_t>(request.n_ctx.value_or(kDefaultContext),
                                            uint64_t{P} + std::min(M, kOutputShareCap) + kOutputShareExtra);
  const int32_t train = llama_model_n_ctx_train(model);
  // Also covers a model that reports zero or a negative length, which would turn into a huge
  // number when cast.
  const uint64_t train_cap = train <= static_cast<int32_t>(kSmallestContext) ? kSmallestContext : static_cast<uint64_t>(train);
  const uint64_t mem_cap = max_ctx_for_memory(K, budget);
  uint64_t n_ctx64 = std::min({want, train_cap, mem_cap});
  // The smallest context is used even where memory allows less, so a short prompt is still
  // attempted.
  if (n_ctx64 < kSmallestContext + 1) n_ctx64 = kSmallestContext;
  const auto n_ctx = static_cast<uint32_t>(std::min<uint64_t>(n_ctx64, std::numeric_limits<uint32_t>::max()));
  // Memory is blamed only when it was the tightest of the three limits; otherwise the message
  // names the model's context.
  if (uint64_t{P} + kPromptMargin > n_ctx) {
    if (mem_cap < train_cap && mem_cap < want)
      return fail("the prompt (" + std::to_string(P) + " tokens) is too long for this device's memory (about " +
                  std::to_string(n_ctx) + " tokens fit). Try a smaller selection, or a smaller model.");
    return fail("prompt (" + std::to_string(P) + " tokens) does not fit the model context (" + std::to_string(n_ctx) + ")");
  }
  // For example, 4096 tokens at 100,000 bytes each are 409,600,000 bytes, logged as 410 MB.
  const uint64_t cache = sat_mul(n_ctx, K);
  // The slot is given its new size before the context is created, so the coming allocation is
  // already counted.
  if (residency) services.residency_set_text_bytes(sat_add(W, cache));

  QM_TRY(const uint32_t cached, ready_generation_context(engine, ContextShape{n_ctx, kBatchSize}, cache, tokens));
  log::info(kEngineLogTarget, "local-ai: context n_ctx={} for prompt={} max_tokens={} (kv {:.0f} MB)", n_ctx, P, M,
            static_cast<double>(cache) / 1e6);
  if (cached > 0) log::debug(kEngineLogTarget, "local-ai: {} of the prompt's tokens were already in the cache", cached);

  // The status is held back so that the kept context is counted after a failed generation as well
  // as a successful one.
  Status result = decode_and_stream(engine, tokens, cached, request, cancel, sink);
  count_kept_context(engine, residency);
  return result;
}

}  // namespace

// The work captures its arguments and `result` by reference, so it relies on `run` returning only
// after the work has finished.
Status run_generation(TextEngine& engine, const std::string& key, const std::filesystem::path& path,
                      const GenerateRequest& request, const std::atomic<bool>& cancel, GenEventSink& sink,
                      const SharedEngine& residency) {
  Status result = ok();
  engine.thread.run([&] { result = generate_here(engine, key, path, request, cancel, sink, residency); });
  return result;
}

}  // namespace qm::local_ai
