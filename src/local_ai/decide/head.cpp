// The pointer-head file: an 8-byte little-endian header length, a JSON header, then the tensor
// data area. Only the four projection tensors and the metadata are looked at; anything else in the
// header or the data area is ignored.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "core/atomic_file.h"
#include "local_ai/decide/decide.h"
#include "records/value.h"

namespace qm::local_ai::decide {

namespace {

uint64_t read_u64_le(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return v;
}

float read_f32_le(const char* p) {
  uint32_t bits = 0;
  for (size_t i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The whole text as one 32-bit float: an optional sign, a decimal number with an optional
// exponent, or "inf"/"infinity"/"nan"; nothing before or after it.
std::optional<float> parse_f32_text(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  float value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value, std::chars_format::general);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the float range: the nearest float, infinity or zero, as a plain conversion gives.
    return std::strtof(std::string(digits).c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// An array of unsigned integers (a shape, data offsets). A member that is no such integer (a float,
// a negative number) fails the read with the member's name: passed over, it would leave a different
// shape that might still match the data.
Result<std::vector<uint64_t>> unsigned_members(const rec::Value& array, const std::string& tensor, const char* key) {
  auto read = rec::read<std::vector<uint64_t>>(array, rec::Source::buffered);
  if (!read) return fail(tensor + ": bad \"" + key + "\": " + read.message());
  return read;
}

const rec::Value* member(const rec::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Result<SafetensorsEntry> read_safetensors_entry(const rec::Value& header, std::string_view data, std::string_view name) {
  const std::string n(name);
  const rec::Value* tensor = member(header, name);
  if (tensor == nullptr) return fail(n);
  const rec::Value* dtype = member(*tensor, "dtype");
  if (dtype == nullptr || !dtype->is_string() || dtype->get_ref<const std::string&>() != "F32")
    return fail(n + " is not F32");
  const rec::Value* shape = member(*tensor, "shape");
  if (shape == nullptr || !shape->is_array()) return fail(n);
  const rec::Value* offsets_value = member(*tensor, "data_offsets");
  if (offsets_value == nullptr || !offsets_value->is_array()) return fail(n);

  SafetensorsEntry entry;
  QM_TRY(entry.shape, unsigned_members(*shape, n, "shape"));
  QM_TRY(const std::vector<uint64_t> offsets, unsigned_members(*offsets_value, n, "data_offsets"));
  if (offsets.size() != 2 || offsets[0] > offsets[1] || offsets[1] > data.size()) return fail(n + " out of range");
  const uint64_t begin = offsets[0];
  const uint64_t end = offsets[1];

  uint64_t bytes = 4;
  for (uint64_t d : entry.shape) {
    if (d != 0 && bytes > std::numeric_limits<uint64_t>::max() / d) return fail(n + " has the wrong size");
    bytes *= d;
  }
  if (bytes != end - begin) return fail(n + " has the wrong size");

  entry.values.resize((end - begin) / 4);
  for (size_t i = 0; i < entry.values.size(); ++i) entry.values[i] = read_f32_le(data.data() + begin + 4 * i);
  return entry;
}

Result<PointerHead> read_pointer_head(const std::filesystem::path& path) {
  const auto head_error = [](const std::string& detail) { return fail("Tavik head: " + detail); };

  auto file = read_file(path);
  if (!file) return head_error(file.message());
  const std::string_view bytes = *file;
  if (bytes.size() < 8) return head_error("too short");
  const uint64_t n = read_u64_le(bytes);
  if (n > std::numeric_limits<uint64_t>::max() - 8 || n + 8 > bytes.size()) return head_error("truncated header");

  auto parsed = rec::parse(bytes.substr(8, n));
  if (!parsed) return head_error(parsed.message());
  const rec::Value& header = *parsed;
  const std::string_view data = bytes.substr(8 + n);

  const rec::Value* metadata = member(header, "__metadata__");
  const rec::Value* format = metadata ? member(*metadata, "format") : nullptr;
  if (format == nullptr || !format->is_string() || format->get_ref<const std::string&>() != kHeadFormat)
    return head_error("not a Tavik pointer head");
  const rec::Value* temperature_text = member(*metadata, "temperature");
  std::optional<float> temperature;
  if (temperature_text != nullptr && temperature_text->is_string())
    temperature = parse_f32_text(temperature_text->get_ref<const std::string&>());
  if (!temperature) return head_error("no temperature");
  // The scores are divided by it: zero, a negative value, infinity or NaN would turn the
  // probabilities into NaN or reverse the ranking while the answer still looked like success, and so
  // would a value so small that its reciprocal is no longer a finite float.
  if (!std::isfinite(*temperature) || !(*temperature > 0.0f) || !std::isfinite(1.0f / *temperature))
    return head_error("the temperature must be a positive number, not " + temperature_text->get_ref<const std::string&>());

  const auto entry = [&](std::string_view name) -> Result<SafetensorsEntry> {
    auto e = read_safetensors_entry(header, data, name);
    if (!e) return head_error(e.message());
    return e;
  };
  QM_TRY(SafetensorsEntry q_weight, entry("q.weight"));
  QM_TRY(SafetensorsEntry k_weight, entry("k.weight"));
  QM_TRY(SafetensorsEntry q_bias, entry("q.bias"));
  QM_TRY(SafetensorsEntry k_bias, entry("k.bias"));

  // A projection of no rows would scale every score by 1/sqrt(0): NaN scores, not an answer.
  if (q_weight.shape.size() != 2 || q_weight.shape != k_weight.shape || q_weight.shape[0] == 0 ||
      q_bias.values.size() != q_weight.shape[0] || k_bias.values.size() != q_weight.shape[0])
    return head_error("projection shapes don't match");

  PointerHead head;
  head.head_dim = q_weight.shape[0];
  head.hidden = q_weight.shape[1];
  head.temperature = *temperature;
  head.q_weight = std::move(q_weight.values);
  head.k_weight = std::move(k_weight.values);
  head.q_bias = std::move(q_bias.values);
  head.k_bias = std::move(k_bias.values);
  return head;
}

}  // namespace qm::local_ai::decide
