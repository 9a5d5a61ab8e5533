// A model's "tokenizer.json": the JSON tokenizer format that ships beside most published
// checkpoints. It chains a normalizer, a pre-tokenizer, a model (byte-level BPE as in speech
// recognition models, BPE with an end-of-word suffix as in CLIP text encoders, Unigram as in T5,
// WordPiece), a post-processor that adds the model's special tokens, and a decoder that turns ids
// back into text. Added tokens are found first: special ones (and any the file marks as not
// normalized) in the raw text, the others by their normalized form in the normalized text between.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::hf_tokenizer {

namespace detail {
struct Pipeline;
}

class Tokenizer {
 public:
  static Result<Tokenizer> load(const std::filesystem::path& tokenizer_json);
  static Result<Tokenizer> parse(std::string_view json_text);

  // Texts longer than this, before or after normalization, are refused rather than tokenized:
  // encoding holds about 25 bytes for each byte of text (the copies each stage makes, a word's merge
  // or lattice buffers, the ids), so one call stays under half a gigabyte.
  static constexpr size_t kMaxTextBytes = size_t{16} << 20;

  // Normalizer, pre-tokenizer, model, then the post-processor's template when add_special_tokens.
  // Bytes that are not UTF-8 are read as U+FFFD. Fails for a text past kMaxTextBytes or when a
  // pattern of the file cannot be matched on the text.
  Result<std::vector<int32_t>> encode(std::string_view text, bool add_special_tokens) const;
  // Ids that name no token are passed over.
  std::string decode(std::span<const int32_t> ids, bool skip_special_tokens) const;
  std::optional<int32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(int32_t id) const;
  // The model's vocabulary with the added tokens it lacks.
  size_t vocab_size() const;

 private:
  explicit Tokenizer(std::shared_ptr<const detail::Pipeline> pipeline) : p_(std::move(pipeline)) {}
  std::shared_ptr<const detail::Pipeline> p_;
};

}  // namespace qm::hf_tokenizer
