/*
 * Builds a small llama-style model file from options, and can overwrite one float in a finished
 * file. The vocabulary comes first because its size fixes the shape of the embedding and output
 * tensors. Metadata keys and tensor descriptions are then gathered in one gguf context, whose
 * serialised form opens the file, and the tensor data follows row by row in the same order as the
 * descriptions. Sizes and offsets are fixed before any data is written, so the rows and padding
 * must match them exactly.
 */
#include "support/tiny_gguf.h"

#include <ggml.h>
#include <gguf.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>

namespace qm::test {

namespace {

// SentencePiece token kinds as llama.cpp reads them.
enum TokenType : int32_t { kNormal = 1, kUnknown = 2, kControl = 3, kByte = 6 };

// Three parallel arrays that become three GGUF arrays. A piece's index is its token id, so entries
// may only be appended, and through add, which keeps the lengths equal.
struct Vocab {
  std::vector<std::string> pieces;
  std::vector<float> scores;
  std::vector<int32_t> types;
  void add(std::string piece, float score, int32_t type) {
    pieces.push_back(std::move(piece));
    scores.push_back(score);
    types.push_back(type);
  }
};

const std::string kSpace = "\xE2\x96\x81";  // U+2581, SentencePiece's word boundary

// The order here assigns the ids. write_tiny_gguf relies on <unk>, <s> and </s> being 0, 1 and 2;
// special tokens start at 3 and the 256 byte pieces follow them. With default options the result
// has 3 + 256 + 1 + 95 = 355 pieces.
Vocab build_vocab(const TinyGgufOptions& o) {
  Vocab v;
  v.add("<unk>", 0, kUnknown);
  v.add("<s>", 0, kControl);
  v.add("</s>", 0, kControl);
  for (const auto& s : o.special_tokens) v.add(s, 0, kControl);
  char buf[8];
  for (int b = 0; b < 256; ++b) {
    std::snprintf(buf, sizeof buf, "<0x%02X>", b);
    v.add(buf, 0, kByte);
  }
  // Single characters first, then longer pieces with higher scores so merges prefer them.
  float score = -1000;
  // Every normal piece takes the next higher score: the word boundary gets -1000, the 95 printable
  // characters -999 to -905, and the first word prefix -904.
  v.add(kSpace, score++, kNormal);
  for (char c = 32; c < 127; ++c) v.add(std::string(1, c), score++, kNormal);
  // SentencePiece merges two neighbouring pieces only into a piece of the vocabulary, so every word
  // brings its prefixes along ("\u2581w", "\u2581wo", ..., "\u2581world").
  std::set<std::string> seen;
  for (const auto& w : o.words) {
    for (size_t n = 1; n <= w.size(); ++n) {
      std::string piece = kSpace + w.substr(0, n);
      // Words can share prefixes, and a repeated one is skipped: after "hello", the word "help"
      // adds only its full form, because "h", "he" and "hel" are already there.
      if (seen.insert(piece).second) v.add(piece, score++, kNormal);
    }
  }
  for (uint32_t i = 0; v.pieces.size() < o.min_vocab; ++i) {
    // Two-letter pieces, then three-letter ones: plausible merges for a larger vocabulary.
    std::string p;
    uint32_t n = i;
    do {
      p.push_back(static_cast<char>('a' + n % 26));
      n /= 26;
    } while (n > 0);
    v.add(kSpace + p + "x", score++, kNormal);
  }
  return v;
}

ggml_type to_ggml(TinyWeightType t) {
  switch (t) {
    case TinyWeightType::f32: return GGML_TYPE_F32;
    case TinyWeightType::f16: return GGML_TYPE_F16;
    // Q8_0 packs 32 values to a block, so row lengths, here n_embd and n_ff, must be multiples of
    // 32.
    case TinyWeightType::q8_0: return GGML_TYPE_Q8_0;
  }
  return GGML_TYPE_F32;
}

// ne0 is the length of one stored row and ne1 the number of rows, following ggml's order of
// dimensions. Norms carry ne1 = 1 so that ne0 * ne1 still counts their values.
struct TensorSpec {
  std::string name;
  int64_t ne0, ne1;
  bool norm;  // 1-D norm weights: ones, always f32
};

}  // namespace

TinyGgufInfo write_tiny_gguf(const std::filesystem::path& path, const TinyGgufOptions& o) {
  const Vocab vocab = build_vocab(o);
  const auto n_vocab = static_cast<uint32_t>(vocab.pieces.size());
  // n_head must be non-zero and divide n_embd. The defaults give 64 / 4 = 16 per head and 16 * 4 =
  // 64 for keys and values; n_head_kv = 2 would shrink the latter to 32.
  const uint32_t head_dim = o.n_embd / o.n_head;
  const uint32_t n_embd_kv = head_dim * o.n_head_kv;

  std::unique_ptr<gguf_context, decltype(&gguf_free)> g(gguf_init_empty(), gguf_free);
  gguf_context* ctx = g.get();
  gguf_set_val_str(ctx, "general.architecture", "llama");
  gguf_set_val_str(ctx, "general.name", o.name.c_str());
  gguf_set_val_u32(ctx, "llama.context_length", o.n_ctx_train);
  gguf_set_val_u32(ctx, "llama.embedding_length", o.n_embd);
  gguf_set_val_u32(ctx, "llama.block_count", o.n_layer);
  gguf_set_val_u32(ctx, "llama.feed_forward_length", o.n_ff);
  gguf_set_val_u32(ctx, "llama.attention.head_count", o.n_head);
  gguf_set_val_u32(ctx, "llama.attention.head_count_kv", o.n_head_kv);
  gguf_set_val_u32(ctx, "llama.rope.dimension_count", head_dim);
  gguf_set_val_f32(ctx, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_f32(ctx, "llama.rope.freq_base", 10000.0f);
  gguf_set_val_u32(ctx, "general.file_type", o.weights == TinyWeightType::f32 ? 0 : o.weights == TinyWeightType::f16 ? 1 : 7);

  gguf_set_val_str(ctx, "tokenizer.ggml.model", "llama");
  std::vector<const char*> piece_ptrs;
  for (const auto& p : vocab.pieces) piece_ptrs.push_back(p.c_str());
  gguf_set_arr_str(ctx, "tokenizer.ggml.tokens", piece_ptrs.data(), piece_ptrs.size());
  gguf_set_arr_data(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, vocab.scores.data(), vocab.scores.size());
  gguf_set_arr_data(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), vocab.types.size());
  TinyGgufInfo info;
  // emplace keeps the first entry, so a text that occurs twice maps to its lowest id.
  for (uint32_t i = 0; i < n_vocab; ++i) info.token_ids.emplace(vocab.pieces[i], static_cast<int32_t>(i));
  uint32_t eos = 2;
  if (o.eos_token) {
    auto it = info.token_ids.find(*o.eos_token);
    // Any piece of the vocabulary is accepted here, not just a special token. The throw comes
    // before the output file is opened, so an existing file at path stays untouched.
    if (it == info.token_ids.end()) throw std::runtime_error("eos token is not in the vocabulary");
    eos = static_cast<uint32_t>(it->second);
  }
  gguf_set_val_u32(ctx, "tokenizer.ggml.bos_token_id", 1);
  gguf_set_val_u32(ctx, "tokenizer.ggml.eos_token_id", eos);
  gguf_set_val_u32(ctx, "tokenizer.ggml.unknown_token_id", 0);
  gguf_set_val_bool(ctx, "tokenizer.ggml.add_bos_token", true);
  gguf_set_val_bool(ctx, "tokenizer.ggml.add_eos_token", false);
  if (o.chat_template) gguf_set_val_str(ctx, "tokenizer.chat_template", o.chat_template->c_str());
  // Written after the built-in keys, so an extra key with the same name replaces the earlier
  // value. That changes the metadata alone; the tensors below still follow the options.
  for (const auto& [k, v] : o.extra_strings) gguf_set_val_str(ctx, k.c_str(), v.c_str());
  for (const auto& [k, v] : o.extra_u32) gguf_set_val_u32(ctx, k.c_str(), v);

  std::vector<TensorSpec> specs;
  // The data loop walks this list with one random generator, so reordering entries changes the
  // weights a seed produces.
  specs.push_back({"token_embd.weight", o.n_embd, n_vocab, false});
  for (uint32_t l = 0; l < o.n_layer; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    specs.push_back({b + "attn_norm.weight", o.n_embd, 1, true});
    specs.push_back({b + "attn_q.weight", o.n_embd, o.n_embd, false});
    specs.push_back({b + "attn_k.weight", o.n_embd, n_embd_kv, false});
    specs.push_back({b + "attn_v.weight", o.n_embd, n_embd_kv, false});
    specs.push_back({b + "attn_output.weight", o.n_embd, o.n_embd, false});
    specs.push_back({b + "ffn_norm.weight", o.n_embd, 1, true});
    specs.push_back({b + "ffn_gate.weight", o.n_embd, o.n_ff, false});
    specs.push_back({b + "ffn_down.weight", o.n_ff, o.n_embd, false});
    specs.push_back({b + "ffn_up.weight", o.n_embd, o.n_ff, false});
  }
  specs.push_back({"output_norm.weight", o.n_embd, 1, true});
  specs.push_back({"output.weight", o.n_embd, n_vocab, false});

  // Tensor descriptions only (no data): the data is streamed after the metadata below.
  ggml_init_params params{ggml_tensor_overhead() * (specs.size() + 1), nullptr, true};
  // Sized for one header per spec plus a spare. This context owns the headers behind the tensor
  // pointers, so it has to outlive the data loop.
  std::unique_ptr<ggml_context, decltype(&ggml_free)> meta(ggml_init(params), ggml_free);
  std::vector<ggml_tensor*> tensors;
  for (const auto& s : specs) {
    ggml_tensor* t = s.norm ? ggml_new_tensor_1d(meta.get(), GGML_TYPE_F32, s.ne0)
                            : ggml_new_tensor_2d(meta.get(), to_ggml(o.weights), s.ne0, s.ne1);
    ggml_set_name(t, s.name.c_str());
    // The name must be set before this call, which records the tensor's description and works out
    // its offset from the sizes of those added earlier.
    gguf_add_tensor(ctx, t);
    tensors.push_back(t);
    info.n_params += static_cast<uint64_t>(s.ne0 * s.ne1);
  }

  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  // Has to follow the last key and tensor. The size includes padding up to the data section, so
  // the first tensor can be written straight after it.
  std::vector<uint8_t> head(gguf_get_meta_size(ctx));
  gguf_get_meta_data(ctx, head.data());
  std::fwrite(head.data(), 1, head.size(), f.get());

  const size_t alignment = gguf_get_alignment(ctx);
  std::mt19937 rng(o.seed);
  std::vector<float> row;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < specs.size(); ++i) {
    const TensorSpec& s = specs[i];
    ggml_tensor* t = tensors[i];
    // Scaled so activations neither vanish nor explode through a few layers.
    std::normal_distribution<float> dist(0.0f, 1.0f / std::sqrt(static_cast<float>(s.ne0)));
    row.resize(static_cast<size_t>(s.ne0));
    // For 64 values this is 256 bytes as f32, 128 as f16 and 68 as q8_0 (two blocks of 34). It
    // uses the tensor's own type because norms stay f32 in every model.
    const size_t row_bytes = ggml_row_size(t->type, s.ne0);
    out.resize(row_bytes);
    for (int64_t r = 0; r < (s.norm ? 1 : s.ne1); ++r) {
      for (auto& x : row) x = s.norm ? 1.0f : dist(rng);
      if (t->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), row.data(), row_bytes);
      } else if (t->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(row.data(), reinterpret_cast<ggml_fp16_t*>(out.data()), s.ne0);
      } else {
        ggml_quantize_chunk(t->type, row.data(), out.data(), 0, 1, s.ne0, nullptr);
      }
      std::fwrite(out.data(), 1, row_bytes, f.get());
    }
    const size_t written = ggml_nbytes(t);
    // Recorded offsets assume each tensor starts on an aligned position. A q8_0 embedding of 355
    // rows of 68 bytes takes 24140 bytes, so an alignment of 32 adds 20. The zeros buffer covers
    // alignments up to 64.
    const size_t pad = GGML_PAD(written, alignment) - written;
    static const char zeros[64] = {};
    std::fwrite(zeros, 1, pad, f.get());
  }
  // The single fwrite calls are not checked; a failed one leaves the stream's error flag set,
  // which is caught here.
  if (std::fflush(f.get()) != 0 || std::ferror(f.get())) throw std::runtime_error("cannot write " + path.string());
  f.reset();
  info.path = path;
  info.n_vocab = n_vocab;
  info.file_size = std::filesystem::file_size(path);
  return info;
}

std::string poison_gguf_tensor(const std::filesystem::path& path, const std::string& name, float value) {
  gguf_init_params params{};
  // With no_alloc set and no context asked for, only the metadata is read, however large the
  // model.
  params.no_alloc = true;
  std::unique_ptr<gguf_context, decltype(&gguf_free)> gguf(gguf_init_from_file(path.c_str(), params), gguf_free);
  if (!gguf) throw std::runtime_error("not a GGUF file: " + path.string());
  for (int64_t id = 0; id < gguf_get_n_tensors(gguf.get()); ++id) {
    const std::string tensor = gguf_get_tensor_name(gguf.get(), id);
    // A tensor of another type is passed over even when its name matches, which ends in the throw
    // below. With an empty name, a q8_0 model from write_tiny_gguf yields blk.0.attn_norm.weight,
    // since its embedding is not f32.
    if (gguf_get_tensor_type(gguf.get(), id) != GGML_TYPE_F32 || (!name.empty() && tensor != name)) continue;
    // The tensor's offset counts from the start of the data section, so both parts are needed for
    // a position in the file.
    const auto offset = static_cast<long>(gguf_get_data_offset(gguf.get()) + gguf_get_tensor_offset(gguf.get(), id));
    // "r+b" overwrites in place; "wb" would empty the file first.
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "r+b"), std::fclose);
    if (!file || std::fseek(file.get(), offset, SEEK_SET) != 0 || std::fwrite(&value, sizeof value, 1, file.get()) != 1)
      throw std::runtime_error("could not write into " + path.string());
    return tensor;
  }
  throw std::runtime_error("no 32-bit float tensor " + name + " in " + path.string());
}

}  // namespace qm::test
