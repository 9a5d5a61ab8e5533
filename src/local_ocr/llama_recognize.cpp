/*
 * Turns a picture into text with a GGUF model on the shared text engine. The public entry takes
 * the engine's lock and passes on to recognize_locked, which makes the weights and the projector
 * resident, decodes the picture, evaluates prompt and picture together, then samples one token at
 * a time until an end token, a detected repeat or the limit. The model and projector stay in the
 * engine between runs, while the llama context, sampler and batch live for one run. The residency
 * byte count is changed along the way, so each step that takes or gives up memory has to keep it
 * in line.
 */
#include "local_ocr/llama_recognize.h"

#include <ggml.h>
#include <llama.h>
#include <mtmd-helper.h>
#include <mtmd.h>

#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "local_ai/engine/engine.h"
#include "local_ai/engine/llama_log.h"
#include "local_ai/engine/saturating.h"
#include "local_ai/engine/services.h"
#include "local_ai/hardware/gguf_values.h"
#include "local_ai/progress/heartbeat.h"
#include "local_ocr/model_dir.h"
#include "local_ocr/picture.h"
#include "local_ocr/repeat.h"
#include "records/value.h"

namespace qm::local_ocr {

namespace fs = std::filesystem;
using local_ai::LlamaErrorCapture;
using local_ai::sat_add;
using local_ai::sat_mul;
using local_ai::TextEngine;

namespace {

// What the engine's projector slot holds for text recognition: the multimodal context made for the
// loaded model, and the projector file's size for the memory accounting.
struct OcrProjector {
  // Owned: created in ensure_projector against e.model, so it is of use only with that model, and
  // freed by the destructor.
  mtmd_context* ctx = nullptr;
  uint64_t bytes = 0;
  OcrProjector(mtmd_context* c, uint64_t b) : ctx(c), bytes(b) {}
  ~OcrProjector() {
    if (ctx != nullptr) mtmd_free(ctx);
  }
  // A copy would free ctx a second time.
  OcrProjector(const OcrProjector&) = delete;
  OcrProjector& operator=(const OcrProjector&) = delete;
};

// The slot's pointer carries no type, so the cast relies on the slot holding an OcrProjector,
// which is what ensure_projector puts there. Null when the slot is empty.
OcrProjector* projector_of(TextEngine& e) {
  if (!e.vision_projector) return nullptr;
  return static_cast<OcrProjector*>(e.vision_projector->second.get());
}

// The multimodal library keeps a log callback of its own; give it the one llama.cpp writes through,
// so its lines reach our log and its errors the per-thread capture.
void route_mtmd_log() {
  // The callback is process-wide, so it is set once however many projectors are loaded.
  // route_llama_log has to run first, because ggml_log_get reads back the callback installed at
  // that moment.
  static std::once_flag once;
  std::call_once(once, [] {
    local_ai::route_llama_log();
    ggml_log_callback callback = nullptr;
    void* user = nullptr;
    ggml_log_get(&callback, &user);
    mtmd_helper_log_set(callback, user);
  });
}

// The lossy conversion replaces bad sequences, so text that comes back unchanged had none.
bool valid_utf8(std::string_view text) { return rec::utf8_lossy(text) == text; }

// An unreadable size counts as 0: the number feeds the memory accounting, and the loader reports a
// file that really cannot be read.
uint64_t file_bytes(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Prefers the size recorded with the loaded model and asks the file system only when the engine
// has no facts.
uint64_t model_bytes(const TextEngine& e, const fs::path& model_path) {
  if (e.facts) return e.facts->file_bytes;
  return file_bytes(model_path);
}

// The key/value cache of `tokens` context tokens, as the text engine estimates it.
uint64_t cache_bytes(const TextEngine& e, uint64_t tokens) {
  // Without facts there is nothing to estimate from, so the cache counts as 0. With facts but no
  // per-token figure, the layer count times a fixed size per layer stands in; both products
  // saturate instead of wrapping.
  if (!e.facts) return 0;
  const uint64_t per_token = e.facts->kv_bytes_per_token != 0
                                 ? e.facts->kv_bytes_per_token
                                 : sat_mul(e.facts->n_layers, local_ai::kFallbackCacheBytesPerLayer);
  return sat_mul(per_token, tokens);
}

// The token's own bytes; special tokens render as nothing.
std::string piece_bytes(const llama_vocab* vocab, llama_token token) {
  // Most pieces fit in 64 bytes. When one does not, the call returns the needed size as a negative
  // number: -90 leads to a second call with a 90-byte buffer. The result may be just part of a
  // UTF-8 character, so callers must join pieces before treating them as text.
  char small[64];
  int32_t n = llama_token_to_piece(vocab, token, small, sizeof small, 0, false);
  if (n >= 0) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(-n), '\0');
  n = llama_token_to_piece(vocab, token, big.data(), static_cast<int32_t>(big.size()), 0, false);
  if (n < 0) return {};
  big.resize(static_cast<size_t>(n));
  return big;
}

struct ChunksFree {
  void operator()(mtmd_input_chunks* c) const { mtmd_input_chunks_free(c); }
};
struct BitmapFree {
  void operator()(mtmd_bitmap* b) const { mtmd_bitmap_free(b); }
};
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
struct BatchFree {
  // llama_batch_free releases the arrays inside the batch but not the struct, which
  // recognize_locked allocates with new.
  void operator()(llama_batch* b) const {
    llama_batch_free(*b);
    delete b;
  }
};

// The library's messages may carry a hint on further lines; the reply keeps the first.
std::string first_line(std::string text) {
  // With no newline, find returns npos, the minimum is the full size, and the text stays whole.
  text.resize(std::min(text.find('\n'), text.size()));
  return text;
}

std::string library_code(int32_t code) { return "the multimodal library returned code " + std::to_string(code); }

// The folder's projector in the engine's slot, loading it when another (or none) is there.
Status ensure_projector(TextEngine& e, const local_ai::SharedEngine& shared, std::string_view model,
                        const fs::path& folder, uint64_t weights) {
  // The full path identifies the projector, so a second run from the same folder returns at once.
  // Must run after ensure_loaded, since the context is made against e.model. On failure the slot
  // stays empty and the next run tries again.
  const fs::path path = folder / kProjectorFile;
  if (e.vision_projector && e.vision_projector->first == path.string()) return ok();
  QM_TRY_VOID(local_ai::hardware::check_gguf_values(path));
  const auto& services = local_ai::engine_services();

  // The old projector goes before room is asked for, so that both are not held in memory together.
  e.vision_projector.reset();
  const uint64_t size = file_bytes(path);
  // The eviction callback may outlive this call, so it holds the engine weakly. If the engine is
  // gone there is nothing left to evict, and it reports success.
  std::weak_ptr<Guarded<TextEngine>> weak = shared;
  QM_TRY_VOID(services.residency_acquire_text(sat_add(weights, size), [weak] {
    auto engine = weak.lock();
    return engine ? local_ai::evict_text_model(*engine) : true;
  }));
  if (!valid_utf8(folder.native())) return fail("the model folder's path is not valid UTF-8");

  route_mtmd_log();
  mtmd_context_params params = mtmd_context_params_default();
  params.n_threads = projector_threads(std::thread::hardware_concurrency());
  params.print_timings = false;
  mtmd_context* ctx = nullptr;
  {
    // The capture has to be in place before the load, as the reason for a null context arrives
    // only through the log.
    LlamaErrorCapture errors;
    ctx = mtmd_init_from_file(path.c_str(), e.model.get(), params);
    if (ctx == nullptr) {
      // Room was acquired for weights plus projector; with no projector loaded, the count goes
      // back to the weights alone.
      services.residency_set_text_bytes(weights);
      return fail("could not load the vision projector: " + first_line(errors.text("the projector file could not be read")));
    }
  }
  // A projector file can load and still serve another kind of input, such as sound. It is not yet
  // in the slot here, so it must be freed by hand.
  if (!mtmd_support_vision(ctx)) {
    mtmd_free(ctx);
    services.residency_set_text_bytes(weights);
    return fail("this projector does not read pictures");
  }
  e.vision_projector.emplace(path.string(), std::make_shared<OcrProjector>(ctx, size));
  log::info(kLogTarget, "local-ocr: loaded the vision projector for {} ({:.2f} GB)", model,
            static_cast<double>(size) / 1e9);
  return ok();
}

// The picture as RGB within the largest size.
Result<RgbImage> prepare_picture(std::string_view bytes) {
  QM_TRY(RgbImage image, decode_picture(bytes));
  // Sizes within the limit come back unchanged, and the picture is then passed on without
  // resampling.
  const auto [w, h] = fit_pixel_limit(image.width, image.height, kLargestPicturePixels);
  if (w != image.width || h != image.height) return resize_catmull_rom(image, w, h);
  return image;
}

// The caller must hold the engine's lock throughout. The locals are released in reverse order on
// each return, so the llama context is gone before the caller's Finish lowers the byte count.
Result<std::string> recognize_locked(TextEngine& e, const local_ai::SharedEngine& shared, std::string_view model,
                                     const fs::path& folder, std::string_view picture, std::string_view task,
                                     uint32_t limit) {
  const fs::path model_path = folder / kGgufModelFile;
  const std::string key = ocr_residency_key(model);
  const auto& services = local_ai::engine_services();

  // The shared loader trusts the weights' values; recognition checks them before a model is loaded.
  if (e.loaded_key != key) {
    QM_TRY_VOID(local_ai::hardware::check_gguf_values(model_path));
  }
  QM_TRY_VOID(local_ai::ensure_loaded(e, key, model_path, std::nullopt, shared));
  const uint64_t weights = model_bytes(e, model_path);
  QM_TRY_VOID(ensure_projector(e, shared, model, folder, weights));
  OcrProjector* projector = projector_of(e);
  mtmd_context* mctx = projector->ctx;
  const llama_model* lmodel = e.model.get();

  QM_TRY(const RgbImage image, prepare_picture(picture));
  std::unique_ptr<mtmd_bitmap, BitmapFree> bitmap(mtmd_bitmap_init(image.width, image.height, image.pixels.data()));
  if (!bitmap) return fail("image: the picture could not be handed to the projector");

  const std::string prompt = ocr_prompt_text(task, mtmd_default_marker());
  std::unique_ptr<mtmd_input_chunks, ChunksFree> chunks(mtmd_input_chunks_init());
  {
    LlamaErrorCapture errors;
    // The first flag is false because the prompt text brings its own opening marker; the second is
    // true so that the markers in it become special tokens and not plain characters. The prompt
    // holds one media marker, which matches the one bitmap passed.
    const mtmd_input_text text{prompt.c_str(), prompt.size(), false, true};
    const mtmd_bitmap* bitmaps[] = {bitmap.get()};
    if (const int32_t rc = mtmd_tokenize(mctx, chunks.get(), &text, bitmaps, 1); rc != 0)
      return fail("could not read the picture: " + first_line(errors.text(library_code(rc))));
  }
  // Counts the text tokens and the picture's tokens together, so the context can be sized to this
  // picture before any memory is taken for it.
  const uint64_t prompt_tokens = mtmd_helper_get_n_tokens(chunks.get());
  QM_TRY(const uint32_t needed, context_for_picture(limit, prompt_tokens, llama_model_n_ctx_train(lmodel)));

  // From here on the context's cache counts too; Finish takes it off again when the run ends.
  services.residency_set_text_bytes(sat_add(sat_add(weights, projector->bytes), cache_bytes(e, needed)));

  llama_context_params cparams = llama_context_default_params();
  cparams.n_ctx = needed;
  cparams.n_batch = kOcrBatch;
  cparams.n_ubatch = kOcrBatch;
  cparams.n_seq_max = 1;
  // Without a positive thread setting the library's defaults stay.
  if (e.n_threads > 0) {
    cparams.n_threads = e.n_threads;
    cparams.n_threads_batch = e.n_threads;
  }
  std::unique_ptr<llama_context, ContextFree> ctx;
  {
    LlamaErrorCapture errors;
    ctx.reset(llama_init_from_model(e.model.get(), cparams));
    if (!ctx) return fail("context creation failed: " + errors.text("the context could not be created"));
  }

  auto& activity = local_ai::activity_counter();
  llama_pos n_past = 0;
  {
    LlamaErrorCapture errors;
    // Evaluates from position 0 in sequence 0. The true flag asks for logits at the last token,
    // which the first sampling step reads. n_past receives the next free position; it is not
    // computed from prompt_tokens because a picture's positions can number fewer than its tokens.
    if (const int32_t rc = mtmd_helper_eval_chunks(mctx, ctx.get(), chunks.get(), 0, 0,
                                                   static_cast<int32_t>(kOcrBatch), true, &n_past);
        rc != 0)
      return fail("could not read the picture: " + library_code(rc));
  }
  // Moves once for the evaluated prompt, then once for each decoded token.
  activity.fetch_add(1);

  const llama_vocab* vocab = llama_model_get_vocab(lmodel);
  std::unique_ptr<llama_sampler, SamplerFree> chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  // The penalties must come before the greedy step, which takes the highest score left. Sampling
  // also records the chosen token in the chain, so an extra accept call would count it twice. The
  // prompt is not recorded, so the penalty acts on generated tokens alone.
  llama_sampler_chain_add(chain.get(), llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), kOcrPenaltyWindow, kOcrRepeatPenalty, 0.0f, 0.0f));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());

  // Room for one token, no embeddings and one sequence id; the same batch is refilled at each
  // step.
  std::unique_ptr<llama_batch, BatchFree> batch(new llama_batch(llama_batch_init(1, 0, 1)));
  RepeatWatch watch;
  for (uint32_t step = 0; step < limit; ++step) {
    const llama_token token = llama_sampler_sample(chain.get(), ctx.get(), -1);
    // The end token is tested before its bytes are fed, so it leaves no trace in the text.
    if (llama_vocab_is_eog(vocab, token)) break;
    // The bytes are already in the watch when it reports a repeat; the repeated tail is cut after
    // the loop.
    if (watch.feed(piece_bytes(vocab, token))) break;
    batch->token[0] = token;
    batch->pos[0] = n_past;
    batch->n_seq_id[0] = 1;
    batch->seq_id[0][0] = 0;
    // Asks for this token's logits, which the next sampling step reads through index -1.
    batch->logits[0] = 1;
    batch->n_tokens = 1;
    LlamaErrorCapture errors;
    if (const int32_t rc = llama_decode(ctx.get(), *batch); rc != 0)
      return fail("decode failed: " + std::to_string(rc));
    ++n_past;
    activity.fetch_add(1);
  }

  // Converted only now, as a character can be split over several tokens and would be damaged if
  // each piece were converted alone.
  const std::string text = rec::utf8_lossy(watch.bytes());
  return trim_white(cut_repeated_tail(text));
}

// The predicate sees the loaded key under the engine's lock, so the model cannot be swapped
// between the test and the unload. With no model, no key or another kind of model loaded, nothing
// changes, and the residency entry stays too.
void unload_matching(local_ai::LocalAiState& state, const std::function<bool(const std::string&)>& matches) {
  auto engine = state.engine->lock();
  if (!engine) return;
  TextEngine& e = **engine;
  if (!e.model || !e.loaded_key || !matches(*e.loaded_key)) return;
  e.unload_model();
  local_ai::engine_services().residency_forget_text();
}

}  // namespace

// Tables are asked for as HTML, formulas as LaTeX, and charts as Mermaid for flow charts or
// Markdown otherwise.
std::string_view task_instruction(std::string_view task) {
  if (task == "table") return "把图中的表格解析为HTML。";
  if (task == "formula") return "识别图片中的公式，用LaTeX格式表示。";
  if (task == "chart") return "解析图中的图表，对于流程图使用Mermaid格式表示，其他图表使用Markdown格式表示。";
  return "提取图中的文字。";
}

// The marker must appear once: mtmd_tokenize puts the picture's tokens in its place, ahead of the
// instruction.
std::string ocr_prompt_text(std::string_view task, std::string_view media_marker) {
  std::string prompt = "<｜hy_begin▁of▁sentence｜><｜hy_place▁holder▁no▁3｜>";
  prompt += media_marker;
  prompt += task_instruction(task);
  prompt += "<｜hy_User｜>";
  return prompt;
}

Result<uint32_t> context_for_picture(uint32_t limit, uint64_t prompt_tokens, int64_t train_context) {
  // The sums saturate, so a huge count fails the 32-bit test instead of wrapping to a small one. A
  // limit of 2048 with 1000 prompt tokens needs 2048 + 1000 + 16 = 3064; a model trained for
  // exactly 3064 is accepted, one for 3063 is refused.
  const uint64_t needed = sat_add(sat_add(limit, prompt_tokens), kContextMargin);
  if (needed > std::numeric_limits<uint32_t>::max()) return fail("picture too large");
  if (train_context < 0 || static_cast<uint64_t>(train_context) < needed)
    return fail("this picture needs " + std::to_string(needed) + " tokens; the model holds " +
                std::to_string(train_context));
  return static_cast<uint32_t>(needed);
}

// 0 gives 4, 2 gives 2, and 16 gives 8.
int projector_threads(unsigned hardware) {
  if (hardware == 0) return static_cast<int>(kFallbackProjectorThreads);
  return static_cast<int>(std::min(hardware, kMostProjectorThreads));
}

Result<std::string> ocr_llama_recognize(local_ai::LocalAiState& state, std::string_view model, const fs::path& folder,
                                        std::string_view picture, std::string_view task, uint32_t limit) {
  // Declared before finish, so it is destroyed after it: the clean-up still runs under the lock.
  auto engine = state.engine->lock();
  if (!engine) return fail(engine.message());
  TextEngine& e = **engine;
  state.busy->store(true);
  // Whatever way the run ends: the engine is free again, the context's cache is no longer held, and
  // the model counts as just used.
  struct Finish {
    local_ai::LocalAiState& state;
    TextEngine& e;
    fs::path model_path;
    ~Finish() {
      state.busy->store(false);
      const auto& services = local_ai::engine_services();
      // No model is there when loading failed, and then no byte count is set. The projector may be
      // missing on its own, when its load failed after the weights were in.
      if (e.model) {
        const OcrProjector* projector = projector_of(e);
        services.residency_set_text_bytes(sat_add(model_bytes(e, model_path), projector ? projector->bytes : 0));
      }
      services.residency_touch_text();
    }
  } finish{state, e, folder / kGgufModelFile};
  return recognize_locked(e, state.engine, model, folder, picture, task, limit);
}

void unload_ocr_if_resident(local_ai::LocalAiState& state) {
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  unload_matching(state, [](const std::string& key) { return key.rfind("ocr/", 0) == 0; });
}

void unload_resident_ocr_model(local_ai::LocalAiState& state, std::string_view model) {
  const std::string own = ocr_residency_key(model);
  // The capture by reference holds because the predicate is called before unload_matching returns.
  unload_matching(state, [&own](const std::string& key) { return key == own; });
}

}  // namespace qm::local_ocr
