// Unicode facts come from the tables that ship inside llama.cpp (letter, number, punctuation and
// white-space classes; lower-casing; decomposition), so the tokenizer needs no second copy of them.
#include <algorithm>
#include <array>

#include "hf_tokenizer/internal.h"
#include "unicode.h"

namespace qm::hf_tokenizer::detail {

std::vector<Cpt> code_points(std::string_view s) {
  std::vector<Cpt> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; valid && k < len; ++k) {
      auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters either.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (!valid) {
      out.push_back({0xFFFD, i, 1});
      ++i;
      continue;
    }
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

std::string utf8(uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  return unicode_cpt_to_utf8(cp);
}

bool is_letter(uint32_t cp) { return unicode_cpt_flags_from_cpt(cp).is_letter; }
bool is_number(uint32_t cp) { return unicode_cpt_flags_from_cpt(cp).is_number; }
bool is_space(uint32_t cp) { return unicode_cpt_flags_from_cpt(cp).is_whitespace; }
bool is_mark(uint32_t cp) { return unicode_cpt_flags_from_cpt(cp).is_accent_mark; }
bool is_control(uint32_t cp) { return unicode_cpt_flags_from_cpt(cp).is_control; }
bool is_punctuation(uint32_t cp) {
  if ((cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) || (cp >= 123 && cp <= 126))
    return true;
  return unicode_cpt_flags_from_cpt(cp).is_punctuation;
}
bool is_cjk(uint32_t cp) { return unicode_cpt_is_han(cp); }
uint32_t to_lower(uint32_t cp) { return unicode_tolower(cp); }

// The decomposition table maps a composed letter to its base letter alone, which is what the accent
// stripping that follows decomposition in these tokenizers wants.
std::vector<uint32_t> nfd(const std::vector<uint32_t>& cps) { return unicode_cpts_normalize_nfd(cps); }

namespace {

struct ByteMap {
  std::array<std::string, 256> to_char;
  std::array<int, 324> to_byte{};  // code points 0..323 cover the whole alphabet
  ByteMap() {
    to_byte.fill(-1);
    uint32_t extra = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      uint32_t cp = printable ? static_cast<uint32_t>(b) : extra++;
      to_char[b] = utf8(cp);
      to_byte[cp] = b;
    }
  }
};
const ByteMap& byte_map() {
  static const ByteMap map;
  return map;
}

}  // namespace

const std::string& byte_char(uint8_t byte) { return byte_map().to_char[byte]; }
std::optional<uint8_t> char_byte(uint32_t cp) {
  if (cp >= byte_map().to_byte.size() || byte_map().to_byte[cp] < 0) return std::nullopt;
  return static_cast<uint8_t>(byte_map().to_byte[cp]);
}

// ---- regex ----

namespace {

// Collapsed classes: ASCII stays itself; any other code point becomes one byte of its class.
constexpr char kSpace = 0x0B;
constexpr char kLetter = static_cast<char>(0xD2);
constexpr char kNumber = static_cast<char>(0xD1);
constexpr char kPunct = static_cast<char>(0xD3);
constexpr char kMark = static_cast<char>(0xD4);
constexpr char kSymbol = static_cast<char>(0xD5);
constexpr char kOther = static_cast<char>(0xD0);
// Characters matched in one go (see find_all).
constexpr size_t kWindow = 4096;

char collapse(uint32_t cp) {
  if (cp < 128) return static_cast<char>(cp);
  auto f = unicode_cpt_flags_from_cpt(cp);
  if (f.is_whitespace) return kSpace;
  if (f.is_letter) return kLetter;
  if (f.is_number) return kNumber;
  if (f.is_punctuation) return kPunct;
  if (f.is_accent_mark) return kMark;
  if (f.is_symbol) return kSymbol;
  return kOther;
}

// The members of a class, written for use inside [...].
std::optional<std::string> class_members(std::string_view name) {
  if (name == "L" || name == "Lu" || name == "Ll" || name == "Lt" || name == "Lm" || name == "Lo")
    return std::string("A-Za-z") + kLetter;
  if (name == "N" || name == "Nd" || name == "Nl" || name == "No") return std::string("0-9") + kNumber;
  if (name == "P") return std::string("!-#%-*,-/:;?@\\[-\\]_\\{\\}") + kPunct;
  if (name == "S") return std::string("\\$\\+<->\\^`\\|~") + kSymbol;
  if (name == "M" || name == "Mn") return std::string(1, kMark);
  return std::nullopt;
}

Result<std::string> translate(std::string_view p) {
  std::string out;
  bool in_class = false;
  // Depths of open groups, and which of them are case-blind.
  std::vector<bool> groups;
  auto blind = [&] { return std::find(groups.begin(), groups.end(), true) != groups.end(); };
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char n = p[i + 1];
      if ((n == 'p' || n == 'P') && i + 2 < p.size()) {
        std::string name;
        size_t j = i + 2;
        if (p[j] == '{') {
          auto close = p.find('}', j);
          if (close == std::string_view::npos) return fail("unclosed class in pattern");
          name = std::string(p.substr(j + 1, close - j - 1));
          j = close;
        } else {
          name = std::string(1, p[j]);
        }
        auto members = class_members(name);
        if (!members) return fail("unsupported class \\p{" + name + "} in pattern");
        if (n == 'P' && in_class) return fail("unsupported negated class inside brackets in pattern");
        out += in_class ? *members : (n == 'P' ? "[^" : "[") + *members + "]";
        i = j;
        continue;
      }
      out += c;
      out += n;
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (c == '(') {
      if (p.substr(i, 4) == "(?i:") {
        groups.push_back(true);
        out += "(?:";
        i += 3;
        continue;
      }
      groups.push_back(false);
      out += c;
      continue;
    }
    if (c == ')') {
      if (!groups.empty()) groups.pop_back();
      out += c;
      continue;
    }
    if (blind() && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      char lower = static_cast<char>(c | 0x20);
      out += '[';
      out += lower;
      out += static_cast<char>(lower - 32);
      out += ']';
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern) {
  QM_TRY(auto translated, translate(pattern));
  Regex r;
  try {
    r.re_ = std::make_shared<const std::regex>(translated, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return fail("unsupported pattern " + std::string(pattern) + ": " + e.what());
  }
  return r;
}

std::vector<std::pair<size_t, size_t>> Regex::find_all(std::string_view text) const {
  auto cps = code_points(text);
  std::string collapsed;
  collapsed.reserve(cps.size());
  for (const auto& c : cps) collapsed += collapse(c.cp);
  auto byte_at = [&](size_t index) { return index < cps.size() ? cps[index].pos : text.size(); };
  auto blank = [](char c) { return c == ' ' || c == kSpace || (c >= '\t' && c <= '\r'); };
  std::vector<std::pair<size_t, size_t>> out;
  // std::regex recurses once per repeated character, so one long run would overflow the stack. The
  // text is matched in windows that end just before a space that follows a word, where none of these
  // patterns joins across; only a run of kWindow characters without such a space is cut where it
  // stands.
  size_t start = 0;
  while (start < collapsed.size()) {
    size_t end = collapsed.size();
    if (end - start > kWindow) {
      end = start + kWindow;
      for (size_t p = end; p > start + 1; --p)
        if (collapsed[p] == ' ' && !blank(collapsed[p - 1])) {
          end = p;
          break;
        }
    }
    for (auto it = std::sregex_iterator(collapsed.begin() + static_cast<std::ptrdiff_t>(start),
                                        collapsed.begin() + static_cast<std::ptrdiff_t>(end), *re_);
         it != std::sregex_iterator(); ++it) {
      auto b = start + static_cast<size_t>(it->position(0));
      auto e = b + static_cast<size_t>(it->length(0));
      if (e > b) out.emplace_back(byte_at(b), byte_at(e));
    }
    start = end;
  }
  return out;
}

Result<Pattern> Pattern::from(const Json& j) {
  Pattern p;
  if (j.is_object() && j.contains("String") && j.at("String").is_string()) {
    p.literal = j.at("String").get<std::string>();
    if (p.literal.empty()) return fail("empty pattern");
    return p;
  }
  if (j.is_object() && j.contains("Regex") && j.at("Regex").is_string()) {
    QM_TRY(auto re, Regex::compile(j.at("Regex").get<std::string>()));
    p.regex = std::move(re);
    return p;
  }
  return fail("bad \"pattern\"");
}

std::vector<std::pair<size_t, size_t>> Pattern::find_all(std::string_view text) const {
  if (regex) return regex->find_all(text);
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t at = text.find(literal); at != std::string_view::npos; at = text.find(literal, at + literal.size()))
    out.emplace_back(at, at + literal.size());
  return out;
}

std::string Pattern::replace_all(std::string_view text, std::string_view content) const {
  std::string out;
  size_t at = 0;
  for (auto [b, e] : find_all(text)) {
    out.append(text.substr(at, b - at));
    out += content;
    at = e;
  }
  out.append(text.substr(at));
  return out;
}

Result<Behavior> behavior_from(const Json& j) {
  std::string name = j.is_string() ? j.get<std::string>() : "";
  if (name == "Removed") return Behavior::Removed;
  if (name == "Isolated") return Behavior::Isolated;
  if (name == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (name == "MergedWithNext") return Behavior::MergedWithNext;
  if (name == "Contiguous") return Behavior::Contiguous;
  return fail("unsupported split behavior " + name);
}

std::vector<std::string> split_at(std::string_view text, const std::vector<std::pair<size_t, size_t>>& matches,
                                  Behavior behavior, bool invert) {
  // Alternating stretches of the text, each marked as delimiter or not.
  std::vector<std::pair<std::string_view, bool>> parts;
  size_t at = 0;
  for (auto [b, e] : matches) {
    if (b > at) parts.emplace_back(text.substr(at, b - at), invert);
    parts.emplace_back(text.substr(b, e - b), !invert);
    at = e;
  }
  if (at < text.size()) parts.emplace_back(text.substr(at), invert);

  std::vector<std::string> out;
  bool carry_next = false;  // MergedWithNext: the last piece waits for the next one
  bool last_delim = false;
  for (const auto& [part, delim] : parts) {
    switch (behavior) {
      case Behavior::Removed:
        if (!delim) out.emplace_back(part);
        break;
      case Behavior::Isolated:
        out.emplace_back(part);
        break;
      case Behavior::Contiguous:
        if (delim && last_delim && !out.empty())
          out.back() += part;
        else
          out.emplace_back(part);
        break;
      case Behavior::MergedWithPrevious:
        if (delim && !out.empty() && !last_delim)
          out.back() += part;
        else
          out.emplace_back(part);
        break;
      case Behavior::MergedWithNext:
        if (carry_next && !delim && !out.empty())
          out.back() += part;
        else
          out.emplace_back(part);
        carry_next = delim;
        break;
    }
    last_delim = delim;
  }
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

// ---- vocabulary ----

void Vocab::add(std::string token, int32_t id) {
  by_id_[id] = token;
  by_token_[std::move(token)] = id;
}
std::optional<int32_t> Vocab::find(std::string_view token) const {
  auto it = by_token_.find(std::string(token));
  if (it == by_token_.end()) return std::nullopt;
  return it->second;
}
const std::string* Vocab::token(int32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

}  // namespace qm::hf_tokenizer::detail
