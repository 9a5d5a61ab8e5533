// The engine's side of bench/whisper, and the writer of the model both sides load:
//   bench_whisper write DIR                      -> DIR/ours/ (config.json, tokenizer.json,
//                                                   model.safetensors), DIR/ggml-model.bin, DIR/clip.f32
//   bench_whisper decode DIR THREADS STEPS       -> "decode_ms_per_token X"
//   bench_whisper transcribe DIR THREADS AUDIO   -> "transcribe_ms X" and "text CHARS FIRST"
//
// The model has the published "tiny" dimensions and random weights, written once as a safetensors
// checkpoint and once in whisper.cpp's ggml file with the same values and the same mel filter bank.
// Both hold the matrices in 16-bit floats, as the published files do (whisper.cpp cannot run its
// convolutions from 32-bit weights), and both keep them so when they load. Its decoder is steered by
// its position embeddings: the layers add little to the residual stream, so the token each position
// predicts is set by that position's embedding, and every 30-second window reads the same script on
// both sides - a timestamp at 0.00, kScriptText letters, "<|30.00|>", the end of text - whatever the
// audio.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hf_tokenizer/tokenizer.h"
#include "local_stt/engine.h"
#include "local_stt/mel.h"
#include "local_stt/whisper.h"
#include "safetensors/safetensors.h"

namespace {

namespace fs = std::filesystem;
using qm::local_stt::SttEngine;
using Json = nlohmann::json;

constexpr int64_t kD = 384, kHeads = 6, kLayers = 4, kFfn = 4 * kD, kMels = 80, kVocab = 51865, kAudioCtx = 1500,
                  kTextCtx = 448;
// The multilingual vocabulary's special tokens, where the published one has them.
constexpr int32_t kEot = 50257, kSot = 50258, kEnglish = 50259, kTranscribe = 50359, kNoTimestamps = 50363,
                  kTimeZero = 50364, kTimestamps = 1501;
constexpr int32_t kPrompt = 3;        // start of transcript, English, transcribe
constexpr int32_t kScriptText = 100;  // letters per window

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_whisper: %s\n", what.c_str());
  std::exit(1);
}

// The token the decoder is to predict after the token at `position`.
int32_t script(int64_t position) {
  const int64_t first_text = kPrompt, last_text = kPrompt + kScriptText - 1;
  if (position == kPrompt - 1) return kTimeZero;
  if (position >= first_text && position <= last_text) return static_cast<int32_t>(position % 26);  // "a".."z"
  if (position == last_text + 1) return kTimeZero + kTimestamps - 1;  // <|30.00|>
  return kEot;
}

Json tokenizer_json() {
  Json vocab = Json::object();
  for (int i = 0; i < 26; ++i) vocab[std::string(1, static_cast<char>('a' + i))] = i;
  vocab["Ġ"] = 220;
  Json added = Json::array();
  const auto special = [&](int id, const std::string& content) {
    added.push_back({{"id", id}, {"content", content}, {"special", true}});
  };
  special(kEot, "<|endoftext|>");
  special(kSot, "<|startoftranscript|>");
  special(kEnglish, "<|en|>");
  special(kTranscribe - 1, "<|translate|>");
  special(kTranscribe, "<|transcribe|>");
  special(kNoTimestamps, "<|notimestamps|>");
  for (int t = 0; t < kTimestamps; ++t) {
    char text[16];
    std::snprintf(text, sizeof text, "<|%d.%02d|>", t / 50, (t % 50) * 2);
    special(kTimeZero + t, text);
  }
  return {{"normalizer", nullptr},
          {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}}},
          {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", Json::array()}}},
          {"decoder", {{"type", "ByteLevel"}}},
          {"added_tokens", added}};
}

struct Weight {
  std::string ours;     // the checkpoint's name
  std::string theirs;   // whisper.cpp's name
  std::vector<int64_t> shape;
  std::vector<float> values;
  // The matrices and convolution kernels; norms, biases and position embeddings stay 32-bit.
  bool half() const { return shape.size() >= 2 && theirs.find("positional_embedding") == std::string::npos; }
};

void put_i32(std::ofstream& out, int32_t v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); }

void write_models(const fs::path& dir) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uni(-0.2f, 0.2f);
  std::vector<Weight> weights;
  auto add = [&](std::string ours, std::string theirs, std::vector<int64_t> shape, float scale = 1.0f,
                 std::optional<float> fill = std::nullopt) {
    int64_t count = 1;
    for (auto s : shape) count *= s;
    std::vector<float> v(static_cast<size_t>(count));
    for (auto& x : v) x = fill ? *fill : scale * uni(rng);
    weights.push_back({std::move(ours), std::move(theirs), std::move(shape), std::move(v)});
  };
  auto norm = [&](const std::string& ours, const std::string& theirs) {
    add(ours + ".weight", theirs + ".weight", {kD}, 1.0f, 1.0f);
    add(ours + ".bias", theirs + ".bias", {kD}, 1.0f, 0.0f);
  };
  // `scale` shrinks what a decoder layer writes back into the residual stream.
  auto lin = [&](const std::string& ours, const std::string& theirs, int64_t in, int64_t out, bool bias = true,
                 float scale = 1.0f) {
    add(ours + ".weight", theirs + ".weight", {out, in}, scale * 3.0f / std::sqrt(static_cast<float>(in)));
    if (bias) add(ours + ".bias", theirs + ".bias", {out}, scale * 0.1f);
  };
  auto attn = [&](const std::string& ours, const std::string& theirs, float scale) {
    lin(ours + ".q_proj", theirs + ".query", kD, kD);
    lin(ours + ".k_proj", theirs + ".key", kD, kD, false);
    lin(ours + ".v_proj", theirs + ".value", kD, kD);
    lin(ours + ".out_proj", theirs + ".out", kD, kD, true, scale);
  };
  add("model.encoder.conv1.weight", "encoder.conv1.weight", {kD, kMels, 3}, 0.5f);
  add("model.encoder.conv1.bias", "encoder.conv1.bias", {kD}, 0.5f);
  add("model.encoder.conv2.weight", "encoder.conv2.weight", {kD, kD, 3}, 0.1f);
  add("model.encoder.conv2.bias", "encoder.conv2.bias", {kD}, 0.5f);
  add("model.encoder.embed_positions.weight", "encoder.positional_embedding", {kAudioCtx, kD});
  for (int64_t i = 0; i < kLayers; ++i) {
    const std::string o = "model.encoder.layers." + std::to_string(i), t = "encoder.blocks." + std::to_string(i);
    norm(o + ".self_attn_layer_norm", t + ".attn_ln");
    attn(o + ".self_attn", t + ".attn", 0.3f);
    norm(o + ".final_layer_norm", t + ".mlp_ln");
    lin(o + ".fc1", t + ".mlp.0", kD, kFfn);
    lin(o + ".fc2", t + ".mlp.2", kFfn, kD, true, 0.3f);
  }
  norm("model.encoder.layer_norm", "encoder.ln_post");
  add("model.decoder.embed_tokens.weight", "decoder.token_embedding.weight", {kVocab, kD});
  const std::vector<float>& embedding = weights.back().values;
  // Each position's embedding is four times the embedding of the token it is to predict.
  std::vector<float> positions(static_cast<size_t>(kTextCtx * kD));
  for (int64_t p = 0; p < kTextCtx; ++p)
    for (int64_t k = 0; k < kD; ++k)
      positions[static_cast<size_t>(p * kD + k)] = 4.0f * embedding[static_cast<size_t>(script(p) * kD + k)];
  weights.push_back({"model.decoder.embed_positions.weight", "decoder.positional_embedding", {kTextCtx, kD}, positions});
  for (int64_t i = 0; i < kLayers; ++i) {
    const std::string o = "model.decoder.layers." + std::to_string(i), t = "decoder.blocks." + std::to_string(i);
    norm(o + ".self_attn_layer_norm", t + ".attn_ln");
    attn(o + ".self_attn", t + ".attn", 0.01f);
    norm(o + ".encoder_attn_layer_norm", t + ".cross_attn_ln");
    attn(o + ".encoder_attn", t + ".cross_attn", 0.01f);
    norm(o + ".final_layer_norm", t + ".mlp_ln");
    lin(o + ".fc1", t + ".mlp.0", kD, kFfn);
    lin(o + ".fc2", t + ".mlp.2", kFfn, kD, true, 0.01f);
  }
  norm("model.decoder.layer_norm", "decoder.ln");
  for (auto& w : weights)
    if (w.half())
      for (auto& v : w.values) v = static_cast<float>(static_cast<_Float16>(v));

  // Ours: a model folder.
  const fs::path ours = dir / "ours";
  fs::create_directories(ours);
  const Json config = {{"d_model", kD},        {"encoder_layers", kLayers},          {"encoder_attention_heads", kHeads},
                       {"encoder_ffn_dim", kFfn}, {"decoder_layers", kLayers},       {"decoder_attention_heads", kHeads},
                       {"decoder_ffn_dim", kFfn}, {"num_mel_bins", kMels},           {"vocab_size", kVocab},
                       {"max_source_positions", kAudioCtx}, {"max_target_positions", kTextCtx}};
  std::ofstream(ours / "config.json") << config.dump();
  std::ofstream(ours / "tokenizer.json") << tokenizer_json().dump();
  std::vector<qm::safetensors::Named> named;
  for (const auto& w : weights)
    named.push_back({w.ours, w.shape, w.values, w.half() ? qm::safetensors::Dtype::F16 : qm::safetensors::Dtype::F32});
  if (auto st = qm::safetensors::write(ours / "model.safetensors", named); !st.ok()) die(st.message());

  // Theirs: whisper.cpp's ggml file - magic, hyper-parameters, the mel filters, the vocabulary, then
  // every tensor with its dimensions innermost first.
  std::ofstream out(dir / "ggml-model.bin", std::ios::binary);
  put_i32(out, 0x67676d6c);
  for (int64_t v : {kVocab, kAudioCtx, kD, kHeads, kLayers, kTextCtx, kD, kHeads, kLayers, kMels, int64_t{1}})  // ftype 1: 16-bit matrices
    put_i32(out, static_cast<int32_t>(v));
  const auto filters = qm::local_stt::mel_filters(static_cast<int>(kMels));
  put_i32(out, static_cast<int32_t>(kMels));
  put_i32(out, qm::local_stt::kFreqBins);
  out.write(reinterpret_cast<const char*>(filters.data()), static_cast<std::streamsize>(filters.size() * sizeof(float)));
  // The text tokens up to the end of text: the letters where the tokenizer has them, a space (which
  // whisper.cpp suppresses at the start) at 220, placeholders elsewhere.
  put_i32(out, kEot);
  for (int32_t i = 0; i < kEot; ++i) {
    const std::string word = i < 26 ? std::string(1, static_cast<char>('a' + i)) : i == 220 ? " " : "<" + std::to_string(i) + ">";
    put_i32(out, static_cast<int32_t>(word.size()));
    out.write(word.data(), static_cast<std::streamsize>(word.size()));
  }
  for (const auto& w : weights) {
    std::vector<int64_t> dims(w.shape.rbegin(), w.shape.rend());
    if (w.theirs == "encoder.conv1.bias" || w.theirs == "encoder.conv2.bias") dims = {1, kD};
    put_i32(out, static_cast<int32_t>(dims.size()));
    put_i32(out, static_cast<int32_t>(w.theirs.size()));
    put_i32(out, w.half() ? 1 : 0);
    for (int64_t n : dims) put_i32(out, static_cast<int32_t>(n));
    out.write(w.theirs.data(), static_cast<std::streamsize>(w.theirs.size()));
    if (w.half()) {
      std::vector<_Float16> halves(w.values.begin(), w.values.end());
      out.write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(halves.size() * sizeof(_Float16)));
    } else {
      out.write(reinterpret_cast<const char*>(w.values.data()), static_cast<std::streamsize>(w.values.size() * sizeof(float)));
    }
  }
  if (!out) die("cannot write the ggml model");

  // A 60-second clip: a chirp in noise.
  std::vector<float> clip(static_cast<size_t>(60 * qm::local_stt::kSampleRate));
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (size_t i = 0; i < clip.size(); ++i)
    clip[i] = 0.3f * std::sin(static_cast<float>(i) * (0.05f + 1e-7f * static_cast<float>(i))) + noise(rng);
  std::ofstream(dir / "clip.f32", std::ios::binary)
      .write(reinterpret_cast<const char*>(clip.data()), static_cast<std::streamsize>(clip.size() * sizeof(float)));
}

SttEngine load(const fs::path& dir, int threads) {
  const fs::path ours = dir / "ours";
  std::ifstream in(ours / "config.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto config = qm::local_stt::parse_whisper_config(text);
  if (!config) die(config.message());
  auto tokenizer = qm::hf_tokenizer::Tokenizer::load(ours / "tokenizer.json");
  if (!tokenizer) die(tokenizer.message());
  auto weights = qm::safetensors::File::open(ours / "model.safetensors");
  if (!weights) die(weights.message());
  auto model = qm::local_stt::WhisperModel::build(*weights, *config, threads);
  if (!model) die(model.message());
  return SttEngine{"bench", std::move(*model), std::move(*tokenizer), *config,
                   qm::local_stt::mel_filters(static_cast<int>(kMels))};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 3) {
    write_models(argv[2]);
    return 0;
  }
  if ((mode != "decode" && mode != "transcribe") || argc != 5) {
    std::fprintf(stderr, "usage: bench_whisper write DIR | decode DIR THREADS STEPS | transcribe DIR THREADS AUDIO\n");
    return 2;
  }
  SttEngine engine = load(argv[2], std::atoi(argv[3]));
  if (mode == "decode") {
    const int steps = std::atoi(argv[4]);
    std::vector<float> silence(static_cast<size_t>(qm::local_stt::kChunkSamples), 0.0f);
    const auto mel = qm::local_stt::log_mel_spectrogram(silence, engine.mel_filters, static_cast<int>(kMels),
                                                        engine.model->threads());
    if (auto st = engine.model->encode(mel, static_cast<int64_t>(mel.size()) / kMels); !st.ok()) die(st.message());
    const std::vector<int32_t> prompt = {kSot, kEnglish, kTranscribe};
    if (auto r = engine.model->decode(prompt); !r) die(r.message());
    // As the engine decodes a window: one logits buffer for every step.
    std::vector<float> logits;
    const double start = now_ms();
    for (int i = 0; i < steps; ++i) {
      const int32_t token = i % 26;
      if (auto st = engine.model->decode(std::span<const int32_t>(&token, 1), logits); !st.ok()) die(st.message());
    }
    std::printf("decode_ms_per_token %.4f\n", (now_ms() - start) / steps);
    return 0;
  }
  std::ifstream in(argv[4], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto samples = qm::local_stt::samples_from_bytes(bytes);
  if (!samples) die(samples.message());
  const double start = now_ms();
  auto text = qm::local_stt::transcribe_samples(engine, *samples, "en");
  if (!text) die(text.message());
  std::printf("transcribe_ms %.2f\n", now_ms() - start);
  std::printf("text %zu %s\n", text->size(), text->substr(0, 40).c_str());
  return 0;
}
