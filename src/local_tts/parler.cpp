/*
 * Runs a text-to-speech transformer that turns prompt and description tokens into audio codes.
 * Building checks the configuration and fetches the tensors; after that the network stays
 * constant, and what changes during a run lives in a Session. Starting a session encodes the
 * description and stores its cross-attention keys and values. Feeding appends positions to the
 * session's self-attention cache and returns scores for the newest one. Generation feeds the whole
 * prompt first, then lets the delayed-pattern loop call back for one step after another, sampling
 * from the scores.
 */
#include "local_tts/parler.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"

namespace qm::local_tts {

namespace {
// For the decoder's layer norms; the text encoder has its own value in T5Config.
constexpr float kLayerNormEps = 1e-5f;
constexpr size_t kPromptPiece = 256;
const std::string kDecoder = "decoder.model.decoder.";
}  // namespace

// Writes the cosines into the first half of the row and the sines into the second. For dim 4 the
// two frequencies are 1 and 1/10000, so position 0 gives 1, 1, 0, 0.
void sinusoid_row(int64_t pos, int64_t dim, float* out) {
  const int64_t half = dim / 2;
  // Divides by half - 1, which is why build() requires a hidden size of at least 4.
  const float step = std::log(10000.0f) / static_cast<float>(half - 1);
  for (int64_t i = 0; i < half; ++i) {
    const float angle = static_cast<float>(pos) * std::exp(static_cast<float>(i) * -step);
    out[i] = std::cos(angle);
    out[half + i] = std::sin(angle);
  }
  // The halves cover an even number of entries, so an odd width has one left over to clear.
  if (dim % 2 == 1) out[dim - 1] = 0.0f;
}

ParlerNetwork::ParlerNetwork(const ParlerConfig& config, std::unique_ptr<nn::Weights> weights)
    : config_(config), weights_(std::move(weights)) {}

// The weight is required and the bias optional: a missing bias is reported as a null pointer,
// which the callers hand on to nn::linear.
Result<ggml_tensor*> ParlerNetwork::proj(const std::string& name, int64_t out, int64_t in, ggml_tensor** bias) {
  QM_TRY(ggml_tensor * w, weights_->get(name + ".weight", {out, in}));
  *bias = nullptr;
  if (weights_->has(name + ".bias")) {
    QM_TRY(*bias, weights_->get(name + ".bias", {out}));
  }
  return w;
}

// Refuses unsupported or inconsistent settings before any tensor is fetched, so that such a model
// fails with a message about its configuration, not about a tensor's shape.
Result<std::unique_ptr<ParlerNetwork>> ParlerNetwork::build(const ParlerConfig& config,
                                                            std::unique_ptr<nn::Weights> weights) {
  std::unique_ptr<ParlerNetwork> n(new ParlerNetwork(config, std::move(weights)));
  // The weights already belong to the network here. The layers hold bare tensor pointers obtained
  // from them, so the network keeps the weights alongside.
  nn::Weights& w = *n->weights_;
  const DecoderConfig& d = config.decoder;
  if (d.rope_embeddings) return fail("rotary position embeddings are not supported");
  if (config.prompt_cross_attention) return fail("a prompt read by cross-attention is not supported");
  const int64_t hidden = d.hidden_size;
  const int64_t heads = d.num_attention_heads;
  if (hidden < 4 || heads == 0 || hidden % heads != 0 || d.num_hidden_layers == 0 || d.ffn_dim == 0 ||
      d.num_codebooks == 0 || d.vocab_size == 0)
    return fail("the decoder's sizes do not fit together");
  const int64_t hd = hidden / heads;
  const int64_t kvh = d.kv_heads();
  const int64_t ckvh = d.cross_kv_heads();
  // Key-value heads are shared evenly among attention heads: 16 heads with 4 key-value heads make
  // groups of 4, while 5 would not divide.
  if (kvh == 0 || ckvh == 0 || heads % kvh != 0 || heads % ckvh != 0)
    return fail("the decoder's key-value heads must divide its attention heads");
  if (!nn::known_activation(d.activation_function))
    return fail("unsupported decoder activation " + d.activation_function);
  // An id equal to vocab_size is let through on purpose, because the embedding tables have a row
  // for it.
  if (d.pad_token_id > d.vocab_size || config.start_token() > d.vocab_size)
    return fail("the decoder's special tokens lie outside its vocabulary");

  QM_TRY(n->t5_, T5Encoder::build(config.text_encoder, w, "text_encoder."));
  // Without a projection the encoder's output enters cross-attention as it is, which works only if
  // the two widths agree.
  if (w.has("enc_to_dec_proj.weight")) {
    QM_TRY(n->enc_proj_w_, n->proj("enc_to_dec_proj", hidden, config.text_encoder.d_model, &n->enc_proj_b_));
  } else if (config.text_encoder.d_model != d.hidden_size) {
    return fail("missing tensor enc_to_dec_proj.weight");
  }
  QM_TRY(n->embed_prompts_, w.get("embed_prompts.weight", {config.vocab_size, hidden}));
  for (uint32_t k = 0; k < d.num_codebooks; ++k) {
    // One row more than the output heads have: with 2049 outputs, ids 0 to 2049 can be fed in, but
    // 2049 can never be predicted.
    QM_TRY(ggml_tensor * e, w.get(kDecoder + "embed_tokens." + std::to_string(k) + ".weight",
                                  {int64_t{d.vocab_size} + 1, hidden}));
    n->embed_tokens_.push_back(e);
    QM_TRY(ggml_tensor * head, w.get("decoder.lm_heads." + std::to_string(k) + ".weight", {d.vocab_size, hidden}));
    n->lm_heads_.push_back(head);
  }
  for (uint32_t l = 0; l < d.num_hidden_layers; ++l) {
    const std::string p = kDecoder + "layers." + std::to_string(l) + ".";
    Layer layer{};
    QM_TRY(layer.sa_ln_w, w.get(p + "self_attn_layer_norm.weight", {hidden}));
    QM_TRY(layer.sa_ln_b, w.get(p + "self_attn_layer_norm.bias", {hidden}));
    // In these pairs index 0 is the weight and index 1 the bias, which may be null.
    QM_TRY(layer.sa_q[0], n->proj(p + "self_attn.q_proj", hidden, hidden, &layer.sa_q[1]));
    // Keys and values are hd * kvh wide, narrower than the queries when heads are shared; feed()
    // sizes its cache columns by the same product.
    QM_TRY(layer.sa_k[0], n->proj(p + "self_attn.k_proj", hd * kvh, hidden, &layer.sa_k[1]));
    QM_TRY(layer.sa_v[0], n->proj(p + "self_attn.v_proj", hd * kvh, hidden, &layer.sa_v[1]));
    QM_TRY(layer.sa_o[0], n->proj(p + "self_attn.out_proj", hidden, hidden, &layer.sa_o[1]));
    QM_TRY(layer.ca_ln_w, w.get(p + "encoder_attn_layer_norm.weight", {hidden}));
    QM_TRY(layer.ca_ln_b, w.get(p + "encoder_attn_layer_norm.bias", {hidden}));
    QM_TRY(layer.ca_q[0], n->proj(p + "encoder_attn.q_proj", hidden, hidden, &layer.ca_q[1]));
    QM_TRY(layer.ca_k[0], n->proj(p + "encoder_attn.k_proj", hd * ckvh, hidden, &layer.ca_k[1]));
    QM_TRY(layer.ca_v[0], n->proj(p + "encoder_attn.v_proj", hd * ckvh, hidden, &layer.ca_v[1]));
    QM_TRY(layer.ca_o[0], n->proj(p + "encoder_attn.out_proj", hidden, hidden, &layer.ca_o[1]));
    QM_TRY(layer.ff_ln_w, w.get(p + "final_layer_norm.weight", {hidden}));
    QM_TRY(layer.ff_ln_b, w.get(p + "final_layer_norm.bias", {hidden}));
    QM_TRY(layer.fc1[0], n->proj(p + "fc1", d.ffn_dim, hidden, &layer.fc1[1]));
    QM_TRY(layer.fc2[0], n->proj(p + "fc2", hidden, d.ffn_dim, &layer.fc2[1]));
    n->layers_.push_back(layer);
  }
  QM_TRY(n->final_ln_w_, w.get(kDecoder + "layer_norm.weight", {hidden}));
  QM_TRY(n->final_ln_b_, w.get(kDecoder + "layer_norm.bias", {hidden}));
  // The codec is built for the decoder's number of codebooks, not for the number the codec itself
  // offers.
  QM_TRY(n->dac_, DacDecoder::build(config.audio_encoder, d.num_codebooks, w, "audio_encoder.model."));
  return n;
}

// Does the work that depends on the description alone, so that later steps need not repeat it.
// Capacity is the most positions the session may ever hold, prompt and audio together.
Result<std::unique_ptr<ParlerNetwork::Session>> ParlerNetwork::start(std::span<const int32_t> description,
                                                                     int64_t capacity) const {
  const DecoderConfig& d = config_.decoder;
  const int64_t hidden = d.hidden_size;
  if (description.empty()) return fail("the description gives no tokens");

  // The description, encoded once, and every layer's cross-attention keys and values over it.
  QM_TRY(std::vector<float> encoded, t5_.encode(description, enc_proj_w_, enc_proj_b_));
  auto session = std::make_unique<Session>();
  session->n_enc = static_cast<int64_t>(description.size());
  session->capacity = capacity;
  nn::Graph g;
  ggml_context* ctx = g.ctx();
  ggml_tensor* enc = g.input_f32(encoded.data(), {hidden, session->n_enc});
  std::vector<ggml_tensor*> outs;
  for (const Layer& l : layers_) {
    // Keys then values for each layer, so layer l's results sit at 2l and 2l + 1 when they are
    // read back below.
    for (ggml_tensor* const* w : {l.ca_k, l.ca_v}) {
      outs.push_back(ggml_cont(ctx, nn::linear(ctx, enc, w[0], w[1])));
      g.expand(outs.back());
    }
  }
  QM_TRY_VOID(g.compute());
  for (size_t l = 0; l < layers_.size(); ++l) {
    session->cross_k.push_back(nn::read_f32(outs[2 * l]));
    session->cross_v.push_back(nn::read_f32(outs[2 * l + 1]));
    // The self-attention caches begin empty; feed() gives them their size on the first call.
    session->cache_k.emplace_back();
    session->cache_v.emplace_back();
  }
  return session;
}

// Appends the prompt tokens and then the audio frames to the session. Returns one entry per
// codebook: the scores at the last new position where wanted is set, an empty vector elsewhere.
Result<std::vector<std::vector<float>>> ParlerNetwork::feed(Session& session, std::span<const int32_t> prompt,
                                                            std::span<const uint32_t> frames,
                                                            const std::vector<bool>& wanted) const {
  const DecoderConfig& d = config_.decoder;
  const int64_t hidden = d.hidden_size;
  const int64_t heads = d.num_attention_heads;
  const int64_t hd = hidden / heads;
  const int64_t kvh = d.kv_heads();
  const int64_t ckvh = d.cross_kv_heads();
  const int64_t kv_dim = hd * kvh;
  const int64_t ckv_dim = hd * ckvh;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const uint32_t codebooks = d.num_codebooks;

  // Positions are handed out in feeding order, so a late prompt would land behind the audio.
  if (!prompt.empty() && session.audio_started) return fail("the prompt comes before every audio token");
  for (int32_t id : prompt)
    if (id < 0 || static_cast<uint32_t>(id) >= config_.vocab_size)
      return fail("token " + std::to_string(id) + " is outside the prompt vocabulary");
  if (frames.size() % codebooks != 0 || wanted.size() != codebooks) return fail("audio tokens come as whole frames");
  if (prompt.empty() && frames.empty()) return fail("nothing to decode");
  // The comparison admits vocab_size itself, as the start token may have that id.
  for (uint32_t id : frames)
    if (id > d.vocab_size) return fail("audio token " + std::to_string(id) + " is outside the vocabulary");
  const int64_t n_prompt = static_cast<int64_t>(prompt.size());
  const int64_t n_audio = static_cast<int64_t>(frames.size() / codebooks);
  const int64_t n_new = n_prompt + n_audio;
  const int64_t pos = session.pos;
  // This and the checks above come before any change to the session, so a refused call leaves it
  // as it was.
  if (pos + n_new > session.capacity) return fail("the decoding steps outgrew their cache");
  // The cache grows in steps of 256 positions as decoding goes on, so a short text does not hold the
  // memory of the longest one. Positions are columns, so growing keeps what is there.
  const int64_t held = static_cast<int64_t>(session.cache_k.empty() ? 0 : session.cache_k[0].size()) / kv_dim;
  // With a capacity of 1000 and 512 columns held, position 513 asks for min(1000, 513 + 256) = 769
  // columns; until then the size stays put.
  const int64_t cache_len = held >= pos + n_new ? held : std::min(session.capacity, pos + n_new + 256);
  for (size_t l = 0; l < layers_.size(); ++l) {
    session.cache_k[l].resize(static_cast<size_t>(kv_dim * cache_len), 0.0f);
    session.cache_v[l].resize(static_cast<size_t>(kv_dim * cache_len), 0.0f);
  }

  // codebook-major token lists, so each codebook's embedding takes one contiguous run
  std::vector<int32_t> audio_ids(frames.size());
  // Two frames of two codebooks, a0 a1 b0 b1, become a0 b0 a1 b1.
  for (int64_t f = 0; f < n_audio; ++f)
    for (uint32_t k = 0; k < codebooks; ++k) audio_ids[k * n_audio + f] = static_cast<int32_t>(frames[f * codebooks + k]);
  std::vector<float> positions(static_cast<size_t>(hidden * n_new));
  // Positions count on from earlier calls, so feeding in pieces gives the same embeddings as
  // feeding at once.
  for (int64_t i = 0; i < n_new; ++i) sinusoid_row(pos + i, hidden, positions.data() + i * hidden);

  nn::Graph g;
  ggml_context* ctx = g.ctx();
  ggml_tensor* x = nullptr;
  for (uint32_t k = 0; k < codebooks && n_audio > 0; ++k) {
    // A frame is a single position: the embeddings of its codebooks are summed, not placed side by
    // side.
    ggml_tensor* e = ggml_get_rows(ctx, embed_tokens_[k], g.input_i32(audio_ids.data() + k * n_audio, n_audio));
    x = x ? ggml_add(ctx, x, e) : e;
  }
  // Comes before the prompt is joined on, so the factor reaches the audio embeddings and not the
  // prompt's.
  if (x && d.scale_embedding) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hidden)));
  if (n_prompt > 0) {
    ggml_tensor* p = ggml_get_rows(ctx, embed_prompts_, g.input_i32(prompt.data(), n_prompt));
    // Joined along the position axis with the prompt first, matching the order of the positions
    // added next.
    x = x ? ggml_concat(ctx, p, x, 1) : p;
  }
  x = ggml_add(ctx, x, g.input_f32(positions.data(), {hidden, n_new}));

  for (size_t li = 0; li < layers_.size(); ++li) {
    const Layer& l = layers_[li];
    ggml_tensor* h = nn::layer_norm(ctx, x, l.sa_ln_w, l.sa_ln_b, kLayerNormEps);
    ggml_tensor* q = nn::linear(ctx, h, l.sa_q[0], l.sa_q[1]);
    ggml_tensor* k = nn::linear(ctx, h, l.sa_k[0], l.sa_k[1]);
    ggml_tensor* v = nn::linear(ctx, h, l.sa_v[0], l.sa_v[1]);
    // the new keys and values go into the cache first; attention then reads every position so far
    ggml_tensor* ck = g.input_f32(session.cache_k[li].data(), {kv_dim, cache_len});
    // Nothing is copied back after the compute, so keeping the cache between calls relies on these
    // tensors using the session's own memory.
    ggml_tensor* cv = g.input_f32(session.cache_v[li].data(), {kv_dim, cache_len});
    const size_t col = ck->nb[1];
    // The views read by attention have no graph edge to these copies. Expanding the copies into
    // the graph first is what makes them run earlier; otherwise attention could read stale
    // columns.
    g.expand(ggml_cpy(ctx, k, ggml_view_2d(ctx, ck, kv_dim, n_new, col, static_cast<size_t>(pos) * col)));
    g.expand(ggml_cpy(ctx, v, ggml_view_2d(ctx, cv, kv_dim, n_new, col, static_cast<size_t>(pos) * col)));
    // Stops at the last filled column, leaving out the zeros the cache was grown with.
    ggml_tensor* keys = ggml_view_2d(ctx, ck, kv_dim, pos + n_new, col, 0);
    ggml_tensor* values = ggml_view_2d(ctx, cv, kv_dim, pos + n_new, col, 0);
    // Passes the number of positions before the new ones; the cross-attention call below passes
    // -1, as the description has no such past.
    ggml_tensor* a = nn::attention(ctx, q, keys, values, hd, heads, kvh, scale, nullptr, static_cast<int>(pos));
    x = ggml_add(ctx, x, nn::linear(ctx, a, l.sa_o[0], l.sa_o[1]));

    h = nn::layer_norm(ctx, x, l.ca_ln_w, l.ca_ln_b, kLayerNormEps);
    q = nn::linear(ctx, h, l.ca_q[0], l.ca_q[1]);
    // The description's keys and values stay the same through the session, so they are read here
    // and never extended.
    ggml_tensor* ek = g.input_f32(session.cross_k[li].data(), {ckv_dim, session.n_enc});
    ggml_tensor* ev = g.input_f32(session.cross_v[li].data(), {ckv_dim, session.n_enc});
    a = nn::attention(ctx, q, ek, ev, hd, heads, ckvh, scale, nullptr, -1);
    x = ggml_add(ctx, x, nn::linear(ctx, a, l.ca_o[0], l.ca_o[1]));

    h = nn::layer_norm(ctx, x, l.ff_ln_w, l.ff_ln_b, kLayerNormEps);
    h = nn::activation(ctx, nn::linear(ctx, h, l.fc1[0], l.fc1[1]), d.activation_function);
    x = ggml_add(ctx, x, nn::linear(ctx, h, l.fc2[0], l.fc2[1]));
  }
  x = nn::layer_norm(ctx, x, final_ln_w_, final_ln_b_, kLayerNormEps);
  // The next token depends on the last position alone, so the output heads skip the rest.
  ggml_tensor* last = ggml_view_1d(ctx, x, hidden, static_cast<size_t>(n_new - 1) * x->nb[1]);
  std::vector<ggml_tensor*> logits(codebooks, nullptr);
  for (uint32_t k = 0; k < codebooks; ++k) {
    if (!wanted[k]) continue;
    logits[k] = ggml_mul_mat(ctx, lm_heads_[k], last);
    g.expand(logits[k]);
  }
  g.expand(last);  // the cache is written even when no codebook asks for logits
  QM_TRY_VOID(g.compute());
  // Advanced only once the compute has succeeded; after a failure pos still marks the first column
  // that does not count as filled.
  session.pos = pos + n_new;
  session.audio_started = session.audio_started || n_audio > 0;
  std::vector<std::vector<float>> out(codebooks);
  for (uint32_t k = 0; k < codebooks; ++k)
    if (logits[k]) out[k] = nn::read_f32(logits[k]);
  return out;
}

// Feeds the prompt without asking for scores, then samples audio frames until
// run_delayed_generation returns the codes. The session lives for this one call.
Result<AudioCodes> ParlerNetwork::generate(std::span<const int32_t> prompt, std::span<const int32_t> description,
                                           TopPSampler& sampler, uint32_t max_steps) const {
  const DecoderConfig& d = config_.decoder;
  // Room for the prompt, the steps and one position more; feed() fails if the total is exceeded.
  QM_TRY(auto session, start(description, static_cast<int64_t>(prompt.size()) + 1 + max_steps));
  const uint32_t pad = d.pad_token_id;
  const uint32_t codebook_size = config_.audio_encoder.codebook_size;
  // The prompt goes in by pieces, so a long text never needs its whole square of attention scores at once.
  const std::vector<bool> none(d.num_codebooks, false);
  // A prompt of 600 tokens goes in as 256, 256 and 88. An empty prompt skips the loop.
  for (size_t at = 0; at < prompt.size(); at += kPromptPiece) {
    const size_t n = std::min(kPromptPiece, prompt.size() - at);
    QM_TRY_VOID(feed(*session, prompt.subspan(at, n), {}, none));
  }
  auto step = [&](uint32_t, std::span<const uint32_t> inputs, const std::vector<bool>& sampling,
                  const std::vector<bool>& may_end) -> Result<std::vector<uint32_t>> {
    QM_TRY(auto logits, feed(*session, {}, inputs, sampling));
    // Starts from the inputs, so a codebook that is not sampled in this step hands back the token
    // it was given.
    std::vector<uint32_t> next(inputs.begin(), inputs.end());
    for (uint32_t k = 0; k < d.num_codebooks; ++k) {
      if (!sampling[k]) continue;
      std::vector<float>& row = logits[k];
      // Only real codes and the end token may be drawn: anything else could not be decoded to sound.
      for (uint32_t id = 0; id < row.size(); ++id)
        if (id >= codebook_size && (id != pad || !may_end[k])) row[id] = -INFINITY;
      // Setting a score to minus infinity above gives it zero probability. With 1024 codes and pad
      // 1024, ids 0 to 1023 remain, and 1024 joins them only when the codebook may end.
      QM_TRY(next[k], sampler.sample(row));
    }
    return next;
  };
  // The step captures the session by reference, so it must be called in order and while this
  // function is running; each call moves the cache forward.
  return run_delayed_generation(d.num_codebooks, config_.start_token(), pad, max_steps, step);
}

}  // namespace qm::local_tts
