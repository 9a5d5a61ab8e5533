// Tokenizer files of each model family the engines read, built from a corpus (or trained on it by the
// reference tokenizer library), for the tests that compare with that library and for the benchmark.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace qm::hf_tokenizer::files {

using Json = nlohmann::json;

// Texts in many scripts: accents, Cyrillic, Greek, CJK, Arabic, Devanagari, emoji with ZWJ sequences,
// combining marks, decomposed and compatibility forms, mixed white space.
const std::vector<std::string>& corpus();
// The corpus three times over, one text a line: what the reference library is trained on.
std::string joined_corpus();
// Long inputs: one word of `n` letters a-z from a fixed pseudo-random sequence, and the corpus' texts,
// space-separated, over and over, to `n` characters (code points).
std::string long_run(size_t n);
std::string mixed(size_t n);

// A SentencePiece-style character map (base64, as "precompiled_charsmap" holds it): full-width forms,
// compatibility characters, spaces, and a few whole graphemes mapped to composed forms.
std::string t5_charsmap();

// A tokenizer file trained by the reference library on `text`: model "BPE" or "WordPiece",
// pre-tokenizer "ByteLevel" or "Bert" (with BERT's normalizer).
Result<Json> trained(const std::string& model, const std::string& pre_tokenizer, const std::string& text);

// Whisper's layout around a trained byte-level BPE: special tokens past the vocabulary, a template
// around the text, the byte-level decoder.
Json whisper_style(Json bpe);
// CLIP's layout: BPE over the byte alphabet with "</w>" on each word's last symbol, merges learnt
// from `texts` by pair counting, CLIP's normalizer, pattern and special tokens.
Json clip_style(const std::vector<std::string>& texts);
// T5's layout: Unigram over the characters and repeated substrings of `texts` (words starting with
// "▁"), the character map as normalizer, "</s>" after the text.
Json t5_style(const std::vector<std::string>& texts);
// BERT's layout around a trained WordPiece: "[UNK]", "[CLS]" and "[SEP]" and the WordPiece decoder.
Json bert_style(Json wordpiece);

}  // namespace qm::hf_tokenizer::files
