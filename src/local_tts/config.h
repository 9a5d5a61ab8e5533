// The model's "config.json": the text encoder's, the audio-token decoder's and the audio codec's
// settings, with the defaults their published classes use for members a file leaves out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "records/records.h"

namespace qm::local_tts {

// Settings handed to T5Encoder::build. Each default stands twice, as the member's initialiser for
// a struct built in code and again in describe() for parsed text, so the two must be changed
// together; the other records here follow the same pattern.
struct T5Config {
  uint32_t vocab_size = 32128;
  // Must equal the decoder's hidden_size when the weights hold no enc_to_dec_proj; otherwise that
  // projection bridges the two widths.
  uint32_t d_model = 512;
  uint32_t d_kv = 64;
  uint32_t d_ff = 2048;
  uint32_t num_layers = 6;
  uint32_t num_heads = 8;
  uint32_t relative_attention_num_buckets = 32;
  uint32_t relative_attention_max_distance = 128;
  // The audio-token decoder does not read this; its layer norms use a constant of 1e-5.
  double layer_norm_epsilon = 1e-6;
  std::string feed_forward_proj = "relu";

  static auto describe() {
    using R = T5Config;
    return rec::record<R>(
        "T5Config", rec::defaulted("vocab_size", &R::vocab_size, 32128u), rec::defaulted("d_model", &R::d_model, 512u),
        rec::defaulted("d_kv", &R::d_kv, 64u), rec::defaulted("d_ff", &R::d_ff, 2048u),
        rec::defaulted("num_layers", &R::num_layers, 6u), rec::defaulted("num_heads", &R::num_heads, 8u),
        rec::defaulted("relative_attention_num_buckets", &R::relative_attention_num_buckets, 32u),
        rec::defaulted("relative_attention_max_distance", &R::relative_attention_max_distance, 128u),
        rec::defaulted("layer_norm_epsilon", &R::layer_norm_epsilon, 1e-6),
        rec::defaulted("feed_forward_proj", &R::feed_forward_proj, std::string("relu")));
  }
};

struct DecoderConfig {
  // Size of the output heads. The token embeddings have one row more, so the id vocab_size itself
  // is a valid input.
  uint32_t vocab_size = 2049;
  uint32_t hidden_size = 1024;
  uint32_t num_hidden_layers = 24;
  uint32_t ffn_dim = 4096;
  uint32_t num_attention_heads = 16;
  // Stays empty when no value is given, which lets kv_heads() tell that apart from a number.
  std::optional<uint32_t> num_key_value_heads;
  std::optional<uint32_t> num_cross_attention_key_value_heads;
  std::string activation_function = "gelu";
  bool scale_embedding = false;
  uint32_t num_codebooks = 4;
  // Doubles as the end token: generate() lets a codebook draw it only where may_end is set for
  // that codebook.
  uint32_t pad_token_id = 2048;
  // The default equals the default vocab_size and so falls on the extra embedding row.
  uint32_t bos_token_id = 2049;
  // ParlerNetwork::build refuses true, as the network adds sinusoidal positions instead.
  bool rope_embeddings = false;

  static auto describe() {
    using R = DecoderConfig;
    return rec::record<R>(
        "DecoderConfig", rec::defaulted("vocab_size", &R::vocab_size, 2049u),
        rec::defaulted("hidden_size", &R::hidden_size, 1024u),
        rec::defaulted("num_hidden_layers", &R::num_hidden_layers, 24u), rec::defaulted("ffn_dim", &R::ffn_dim, 4096u),
        rec::defaulted("num_attention_heads", &R::num_attention_heads, 16u),
        rec::defaulted("num_key_value_heads", &R::num_key_value_heads),
        rec::defaulted("num_cross_attention_key_value_heads", &R::num_cross_attention_key_value_heads),
        rec::defaulted("activation_function", &R::activation_function, std::string("gelu")),
        rec::defaulted("scale_embedding", &R::scale_embedding, false),
        rec::defaulted("num_codebooks", &R::num_codebooks, 4u), rec::defaulted("pad_token_id", &R::pad_token_id, 2048u),
        rec::defaulted("bos_token_id", &R::bos_token_id, 2049u),
        rec::defaulted("rope_embeddings", &R::rope_embeddings, false));
  }

  uint32_t kv_heads() const { return num_key_value_heads.value_or(num_attention_heads); }
  // Falls back through kv_heads(), not straight to the attention heads: with 16 attention heads,
  // num_key_value_heads of 4 and no value here, the result is 4.
  uint32_t cross_kv_heads() const { return num_cross_attention_key_value_heads.value_or(kv_heads()); }
};

struct CodecConfig {
  uint32_t codebook_size = 1024;
  // Width of the summed codebook projections, and so the input width of the first convolution;
  // zero is refused.
  uint32_t latent_dim = 1024;
  // An upper bound: DacDecoder::build takes the first codebooks up to the number the decoder uses,
  // and refuses a larger number than this.
  uint32_t num_codebooks = 9;
  uint32_t sampling_rate = 44100;

  static auto describe() {
    using R = CodecConfig;
    return rec::record<R>("CodecConfig", rec::defaulted("codebook_size", &R::codebook_size, 1024u),
                          rec::defaulted("latent_dim", &R::latent_dim, 1024u),
                          rec::defaulted("num_codebooks", &R::num_codebooks, 9u),
                          rec::defaulted("sampling_rate", &R::sampling_rate, 44100u));
  }
};

struct ParlerConfig {
  T5Config text_encoder;
  DecoderConfig decoder;
  CodecConfig audio_encoder;
  uint32_t vocab_size = 32128;  // the prompt embedding's rows
  // ParlerNetwork::build refuses true, since the prompt is fed as the leading positions of
  // self-attention.
  bool prompt_cross_attention = false;
  std::optional<uint32_t> decoder_start_token_id;

  // The nested records go through rec::field without a default, while the plain members each name
  // a value or an empty optional to fall back on.
  static auto describe() {
    using R = ParlerConfig;
    return rec::record<R>("ParlerConfig", rec::field("text_encoder", &R::text_encoder),
                          rec::field("decoder", &R::decoder), rec::field("audio_encoder", &R::audio_encoder),
                          rec::defaulted("vocab_size", &R::vocab_size, 32128u),
                          rec::defaulted("prompt_cross_attention", &R::prompt_cross_attention, false),
                          rec::defaulted("decoder_start_token_id", &R::decoder_start_token_id));
  }

  // The token every codebook starts from.
  uint32_t start_token() const { return decoder_start_token_id.value_or(decoder.bos_token_id); }
};

// Reads the text of "config.json"; the record layer's message on a fault.
Result<ParlerConfig> parse_parler_config(std::string_view text);

}  // namespace qm::local_tts
