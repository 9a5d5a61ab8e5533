/*
 * Builds small checkpoint files from nothing but strings and random numbers. Weights flow from
 * tiny_mesh_weights into write_checkpoint, which describes each tensor in a pickle, puts its raw
 * floats in a member of its own and hands the lot to write_zip. The pickle helpers return runs of
 * opcodes for a stack machine, so joining their results in order is what nests one value inside
 * another. No state is kept between calls; the same seed and options repeat the same weights with
 * a given standard library.
 */
#include "local_mesh/fixture.h"

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "picture_codec/encode.h"

namespace qm::local_mesh::test {

namespace {

// Low byte first on any host, as zip fields and pickle's binary lengths require. Bits above the
// low 16 are dropped.
void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

namespace pickle {

std::string proto() { return std::string("\x80\x02", 2); }

// The length counts UTF-8 bytes, not characters, and takes four bytes after the opcode.
std::string unicode(const std::string& text) {
  std::string out = "X";
  put32(out, static_cast<uint32_t>(text.size()));
  return out + text;
}

// Both names are ended by a newline rather than counted, so neither may contain one.
std::string global(const std::string& module, const std::string& name) { return "c" + module + "\n" + name + "\n"; }

// Picks the shortest of three encodings: 255 becomes K with one unsigned byte, 256 and -1 become J
// with four signed bytes, and 2^31 needs the long form.
std::string integer(int64_t v) {
  if (v >= 0 && v < 256) return std::string("K") + static_cast<char>(v);
  if (v >= INT32_MIN && v <= INT32_MAX) {
    std::string out = "J";
    put32(out, static_cast<uint32_t>(static_cast<int32_t>(v)));
    return out;
  }
  // LONG1 with a byte count of 8, then the value in two's complement, low byte first. The cast to
  // unsigned keeps the shifts well defined for negative values.
  std::string out("\x8a\x08", 2);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
  return out;
}

// The opening mark lets the closing opcode gather however many items lie above it, so tuples nest
// and an empty list gives an empty tuple, as a scalar's shape needs.
std::string tuple(const std::vector<std::string>& items) {
  std::string out = "(";
  for (const auto& i : items) out += i;
  return out + "t";
}

std::string stop() { return "."; }

std::string tensor(const std::string& key, int64_t numel, int64_t offset, const std::vector<int64_t>& shape,
                   const std::vector<int64_t>& stride, const std::string& storage_type) {
  std::vector<std::string> dims, steps;
  for (auto d : shape) dims.push_back(integer(d));
  for (auto s : stride) steps.push_back(integer(s));
  // Q pops the finished tuple as a persistent id, which the reader must resolve to a storage by
  // its key. The count and the offset are in elements, not bytes.
  const std::string storage =
      tuple({unicode("storage"), global("torch", storage_type), unicode(key), unicode("cpu"), integer(numel)}) + "Q";
  const std::string hooks = global("collections", "OrderedDict") + ")R";
  return global("torch._utils", "_rebuild_tensor_v2") +
         tuple({storage, integer(offset), tuple(dims), tuple(steps), "\x89", hooks}) + "R";
}

// R calls OrderedDict with the empty tuple; the mark and the closing u then set all the pairs at
// once. The explicit length of 2 keeps the zero byte, the memo index, in the string.
std::string ordered_dict(const std::vector<std::pair<std::string, std::string>>& items, bool metadata) {
  std::string out = global("collections", "OrderedDict") + ")R" + std::string("q\x00", 2) + "(";
  for (const auto& [k, v] : items) out += k + v;
  out += "u";
  if (metadata) {
    // {"_metadata": OrderedDict({"": {"version": 1}})}, as torch sets it on a state dictionary.
    const std::string inner = "}" + unicode("version") + integer(1) + "s";
    const std::string meta = global("collections", "OrderedDict") + ")R" + unicode("") + inner + "s";
    // The b opcode applies the dictionary on top of the stack as state to the OrderedDict below
    // it, so "_metadata" becomes an attribute and not one more tensor entry.
    out += "}" + unicode("_metadata") + meta + "sb";
  }
  return out;
}

}  // namespace pickle

// Copies the floats in the host's byte order, which agrees with the "little" member of
// write_checkpoint on a little-endian host.
std::string floats_bytes(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Grows the local entries and the central directory side by side, then writes them followed by the
// end record. Sizes and offsets are 32-bit and the member count 16-bit, so lead plus contents must
// stay below 4 GiB.
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members, uint64_t lead) {
  std::string body, directory;
  for (const auto& m : members) {
    const uint32_t crc = m.no_crc ? 0 : static_cast<uint32_t>(
        ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(m.bytes.data()), static_cast<uInt>(m.bytes.size())));
    // Taken before this member joins the body, and counted from the start of the file. The first
    // member lies at lead, the second at lead + 30 + name length + byte count.
    const uint64_t offset = lead + body.size();
    const uint16_t method = m.deflated ? 8 : 0;
    std::string local;
    // Local header: 30 fixed bytes, then the name and the data. Both size fields are equal because
    // the bytes are stored as given, even when the method says deflated.
    put32(local, 0x04034b50);
    put16(local, 20);
    put16(local, 0);
    put16(local, method);
    put16(local, 0);
    put16(local, 0);
    put32(local, crc);
    put32(local, static_cast<uint32_t>(m.bytes.size()));
    put32(local, static_cast<uint32_t>(m.bytes.size()));
    put16(local, static_cast<uint32_t>(m.name.size()));
    put16(local, 0);
    body += local + m.name + m.bytes;

    // The directory entry repeats the checksum, method and sizes, and must agree with the local
    // header. Its 46 fixed bytes end with the offset that leads back to that header.
    put32(directory, 0x02014b50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, method);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, crc);
    put32(directory, static_cast<uint32_t>(m.bytes.size()));
    put32(directory, static_cast<uint32_t>(m.bytes.size()));
    put16(directory, static_cast<uint32_t>(m.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, static_cast<uint32_t>(offset));
    directory += m.name;
  }
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<uint32_t>(members.size()));
  put16(end, static_cast<uint32_t>(members.size()));
  put32(end, static_cast<uint32_t>(directory.size()));
  put32(end, static_cast<uint32_t>(lead + body.size()));
  put16(end, 0);

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Seeking past the end of the truncated file leaves a gap that reads as zeros, and takes no disk
  // space where the file system supports holes.
  out.seekp(static_cast<std::streamoff>(lead));
  out << body << directory << end;
  if (!out) throw std::runtime_error("could not write " + path.string());
}

void write_checkpoint(const std::filesystem::path& path, const std::vector<TensorData>& tensors, uint64_t lead) {
  std::vector<std::pair<std::string, std::string>> items;
  std::vector<ZipMember> members;
  std::vector<int64_t> stride;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const auto& t = tensors[i];
    stride.assign(t.shape.size(), 1);
    // Row-major strides in elements, filled from the last dimension back: shape {2, 3, 4} gives
    // {12, 4, 1}. Shapes with fewer than two dimensions skip the loop.
    for (size_t d = t.shape.size(); d-- > 1;) stride[d - 1] = stride[d] * t.shape[d];
    items.emplace_back(pickle::unicode(t.name), pickle::tensor(std::to_string(i), static_cast<int64_t>(t.values.size()),
                                                               0, t.shape, stride));
    // The index must be the same key as in the pickle above, since that is how a reader finds the
    // data.
    members.push_back({"archive/data/" + std::to_string(i), floats_bytes(t.values)});
  }
  // Inserted after the loop because the pickle needs every item, yet placed at the front of the
  // archive.
  members.insert(members.begin(),
                 ZipMember{"archive/data.pkl", pickle::proto() + pickle::ordered_dict(items, true) + pickle::stop()});
  members.push_back({"archive/byteorder", "little"});
  write_zip(path, members, lead);
}

// One generator feeds all the tensors in turn, so adding, removing or reordering a call changes
// the values of everything after it. Shapes are written outputs first, then inputs.
std::vector<TensorData> tiny_mesh_weights(const TinyOptions& o) {
  std::mt19937 rng(o.seed);
  std::vector<TensorData> out;
  auto add = [&](std::string name, std::vector<int64_t> shape, float scale, float offset = 0.0f) {
    int64_t n = 1;
    for (auto d : shape) n *= d;
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> values(static_cast<size_t>(n));
    // Values fall within scale of offset; the norm weights use 0.1 around 1.0, which keeps them
    // near the identity.
    for (auto& v : values) v = offset + dist(rng);
    out.push_back({std::move(name), std::move(shape), std::move(values)});
  };
  const std::string e = "image_tokenizer.model.";
  add(e + "embeddings.patch_embeddings.projection.weight", {o.enc, 3, 16, 16}, 0.05f);
  add(e + "embeddings.patch_embeddings.projection.bias", {o.enc}, 0.1f);
  add(e + "embeddings.cls_token", {1, 1, o.enc}, 0.5f);
  add(e + "embeddings.position_embeddings", {1, 197, o.enc}, 0.5f);
  for (int i = 0; i < o.encoder_layers; ++i) {
    const std::string p = e + "encoder.layer." + std::to_string(i) + ".";
    add(p + "layernorm_before.weight", {o.enc}, 0.1f, 1.0f);
    add(p + "layernorm_before.bias", {o.enc}, 0.1f);
    for (const char* w : {"query", "key", "value"}) {
      add(p + "attention.attention." + w + ".weight", {o.enc, o.enc}, 0.2f);
      add(p + "attention.attention." + w + ".bias", {o.enc}, 0.1f);
    }
    add(p + "attention.output.dense.weight", {o.enc, o.enc}, 0.1f);
    add(p + "attention.output.dense.bias", {o.enc}, 0.1f);
    add(p + "layernorm_after.weight", {o.enc}, 0.1f, 1.0f);
    add(p + "layernorm_after.bias", {o.enc}, 0.1f);
    add(p + "intermediate.dense.weight", {2 * o.enc, o.enc}, 0.1f);
    add(p + "intermediate.dense.bias", {2 * o.enc}, 0.1f);
    add(p + "output.dense.weight", {o.enc, 2 * o.enc}, 0.1f);
    add(p + "output.dense.bias", {o.enc}, 0.1f);
  }
  add(e + "layernorm.weight", {o.enc}, 0.1f, 1.0f);
  add(e + "layernorm.bias", {o.enc}, 0.1f);
  // Switching this on also shifts the random values of all the tensors below.
  if (o.pooler) {
    add(e + "pooler.dense.weight", {o.enc, o.enc}, 0.1f);
    add(e + "pooler.dense.bias", {o.enc}, 0.1f);
  }
  add("tokenizer.embeddings", {3, o.tokens, 32, 32}, 1.0f);
  add("backbone.norm.weight", {o.tokens}, 0.1f, 1.0f);
  add("backbone.norm.bias", {o.tokens}, 0.1f);
  add("backbone.proj_in.weight", {o.inner, o.tokens}, 0.2f);
  add("backbone.proj_in.bias", {o.inner}, 0.1f);
  for (int i = 0; i < o.blocks; ++i) {
    const std::string p = "backbone.transformer_blocks." + std::to_string(i) + ".";
    for (const char* n : {"norm1", "norm2", "norm3"}) {
      add(p + n + ".weight", {o.inner}, 0.1f, 1.0f);
      add(p + n + ".bias", {o.inner}, 0.1f);
    }
    add(p + "attn1.to_q.weight", {o.inner, o.inner}, 0.2f);
    add(p + "attn1.to_k.weight", {o.inner, o.inner}, 0.2f);
    add(p + "attn1.to_v.weight", {o.inner, o.inner}, 0.2f);
    add(p + "attn1.to_out.0.weight", {o.inner, o.inner}, 0.1f);
    add(p + "attn1.to_out.0.bias", {o.inner}, 0.1f);
    add(p + "attn2.to_q.weight", {o.inner, o.inner}, 0.2f);
    // Keys and values here come from the encoder, so their input width is enc, not inner.
    add(p + "attn2.to_k.weight", {o.inner, o.enc}, 0.2f);
    add(p + "attn2.to_v.weight", {o.inner, o.enc}, 0.2f);
    add(p + "attn2.to_out.0.weight", {o.inner, o.inner}, 0.1f);
    add(p + "attn2.to_out.0.bias", {o.inner}, 0.1f);
    // Twice as wide as the input of ff.net.2, the shape of a gated unit in which one half scales
    // the other: with inner 64, 256 values go out and 128 come in.
    add(p + "ff.net.0.proj.weight", {4 * o.inner, o.inner}, 0.1f);
    add(p + "ff.net.0.proj.bias", {4 * o.inner}, 0.1f);
    add(p + "ff.net.2.weight", {o.inner, 2 * o.inner}, 0.1f);
    add(p + "ff.net.2.bias", {o.inner}, 0.1f);
  }
  add("backbone.proj_out.weight", {o.tokens, o.inner}, 0.2f);
  add("backbone.proj_out.bias", {o.tokens}, 0.1f);
  // Input channels come first here, as in a transposed convolution, so the bias has plane entries.
  add("post_processor.upsample.weight", {o.tokens, o.plane, 2, 2}, 0.2f);
  add("post_processor.upsample.bias", {o.plane}, 0.1f);
  // The first layer takes the features of three planes joined, 24 by default; the later ones take
  // hidden. Only even indices carry weights.
  int64_t in = 3 * o.plane;
  for (int j = 0; j <= 16; j += 2) {
    add("decoder.layers." + std::to_string(j) + ".weight", {o.hidden, in}, 0.8f);
    add("decoder.layers." + std::to_string(j) + ".bias", {o.hidden}, 0.3f);
    in = o.hidden;
  }
  add("decoder.layers.18.weight", {4, o.hidden}, 0.8f);
  add("decoder.layers.18.bias", {4}, 0.0f);
  // Must directly follow the last bias, which a scale of 0 has left all zeros, so that only output
  // 0 is shifted.
  out.back().values[0] = o.density_bias;
  return out;
}

// Expects width × height × 4 bytes; the 4 passed on is the number of channels.
std::string png_bytes(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  return picture_codec::test::encode_png(rgba, width, height, 4);
}

}  // namespace qm::local_mesh::test
