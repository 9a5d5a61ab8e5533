// Unicode facts (general categories, white space, normalization, case, grapheme clusters) come from
// ICU.
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>

#include "hf_tokenizer/internal.h"

namespace qm::hf_tokenizer::detail {

// Text helpers the tokenizer stages are built on: they decode and repair UTF-8, classify,
// normalize and lower-case through ICU, map raw bytes to visible characters, cut text at matches
// and keep the vocabulary. Matches travel as half-open byte ranges: Pattern::find_all produces
// them in text order, and replace_all and split_at walk them once from left to right. ICU failures
// are thrown as EncodeError, which Tokenizer::encode turns into a failed Result, while bad JSON
// settings come back as a failed Result directly. State kept between calls is the constant byte
// map and one grapheme iterator per thread.
std::vector<Cpt> code_points(std::string_view s) {
  std::vector<Cpt> out;
  for_each_cp(s, [&](const Cpt& c) { out.push_back(c); });
  return out;
}

std::string utf8(uint32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they come out as U+FFFD and the
  // result is valid UTF-8 for any input.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For example U+20AC gives E2, 82, AC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

namespace {
// The length of the text's longest prefix that is UTF-8.
size_t utf8_prefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Cpt c = decode_at(text, i);
    // The length tells an error from a U+FFFD that is really in the text: the real one takes three
    // bytes, a bad byte is reported with length 1.
    if (c.cp == 0xFFFD && c.len == 1) break;
    i += c.len;
  }
  return i;
}
}  // namespace

bool is_utf8(std::string_view text) { return utf8_prefix(text) == text.size(); }

// The valid prefix is copied whole, and only the rest is decoded again. A bad byte grows to three,
// so "a", FF, "b" goes from 3 bytes to 5.
std::string valid_utf8(std::string_view text) {
  const size_t i = utf8_prefix(text);
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  // Positions in this walk count from the start of the substring, so i is added back before
  // reading from text.
  for_each_cp(text.substr(i), [&](const Cpt& c) {
    if (c.cp == 0xFFFD && c.len == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(i + c.pos, c.len));
  });
  return out;
}

namespace {
uint32_t category_mask(uint32_t cp) { return U_GET_GC_MASK(static_cast<UChar32>(cp)); }
}  // namespace

bool is_letter(uint32_t cp) { return (category_mask(cp) & U_GC_L_MASK) != 0; }
bool is_number(uint32_t cp) { return (category_mask(cp) & U_GC_N_MASK) != 0; }
// Goes by the White_Space property, not by category: tab and newline are in category Cc, so they
// pass both this test and is_other. Where the two must be told apart, the order of the tests
// matters.
bool is_space(uint32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }
bool is_mark(uint32_t cp) { return (category_mask(cp) & U_GC_M_MASK) != 0; }
bool is_nonspacing_mark(uint32_t cp) { return (category_mask(cp) & U_GC_MN_MASK) != 0; }
// Not the same set as word_char in tokenizer.cpp: a combining accent passes only here, and
// superscript two (category No) passes only there.
bool is_word(uint32_t cp) {
  auto c = static_cast<UChar32>(cp);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (category_mask(cp) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) ||
         u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
}
bool is_other(uint32_t cp) { return (category_mask(cp) & U_GC_C_MASK) != 0; }
bool is_punctuation(uint32_t cp) {
  // Unicode files ASCII signs such as $, +, < and ~ under symbols, not punctuation. The ranges add
  // them, so every visible ASCII character but letters and digits counts.
  if ((cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) || (cp >= 123 && cp <= 126))
    return true;
  return (category_mask(cp) & U_GC_P_MASK) != 0;
}
bool is_cjk(uint32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
         (cp >= 0x2A700 && cp <= 0x2B73F) || (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B920 && cp <= 0x2CEAF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

namespace {

icu::UnicodeString to_utf16(std::string_view text) {
  // ICU lengths are int32_t, so a longer text would turn negative in the cast below.
  if (text.size() >= static_cast<size_t>(INT32_MAX)) throw EncodeError("text too long");
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// True for empty text, which therefore takes the short path in normalize and lowercase.
bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

}  // namespace

std::string normalize(std::string_view text, NormalForm form) {
  // ASCII is the same in every form.
  if (ascii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  // These instances are shared and belong to ICU, so they must not be deleted. The status is
  // checked before n is used.
  const icu::Normalizer2* n = form == NormalForm::NFC    ? icu::Normalizer2::getNFCInstance(status)
                              : form == NormalForm::NFD  ? icu::Normalizer2::getNFDInstance(status)
                              : form == NormalForm::NFKC ? icu::Normalizer2::getNFKCInstance(status)
                                                         : icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) throw EncodeError(std::string("Unicode normalization: ") + u_errorName(status));
  icu::UnicodeString out = n->normalize(to_utf16(text), status);
  if (U_FAILURE(status)) throw EncodeError(std::string("Unicode normalization: ") + u_errorName(status));
  return to_utf8(out);
}

std::string lowercase(std::string_view text) {
  if (ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  // Each character on its own, as the reference implementation lower-cases: the full mappings of the
  // root locale (no Turkish or Lithuanian rules), and capital sigma always to the medial form, never
  // to the final one by context.
  icu::UnicodeString s = to_utf16(text);
  // Must come before toLower, which would turn a capital sigma at the end of a word into the final
  // form. Afterwards that one could not be told from a final sigma already in the input, which is
  // to stay.
  s.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x03A3)), icu::UnicodeString(static_cast<UChar32>(0x03C3)));
  return to_utf8(s.toLower(icu::Locale::getRoot()));
}

// Calls each(begin, end) for the clusters in order, and not at all for empty text. The callback
// must not call this function again on the same thread: that would point the shared iterator at
// another text in the middle of the loop.
void for_each_grapheme(std::string_view text, const std::function<void(size_t, size_t)>& each) {
  if (text.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  // Built once per thread and reused. It can't be shared between threads, because setText and next
  // change it.
  thread_local std::unique_ptr<icu::BreakIterator> iter(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (!iter || U_FAILURE(status)) throw EncodeError(std::string("grapheme clusters: ") + u_errorName(status));
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) throw EncodeError(std::string("grapheme clusters: ") + u_errorName(status));
  iter->setText(ut, status);
  if (U_FAILURE(status)) {
    utext_close(ut);
    throw EncodeError(std::string("grapheme clusters: ") + u_errorName(status));
  }
  // Over UTF-8 text the boundaries are byte offsets.
  int32_t begin = iter->first();
  // The letter e followed by U+0301 and then x gives the ranges (0, 3) and (3, 4).
  for (int32_t end = iter->next(); end != icu::BreakIterator::DONE; begin = end, end = iter->next())
    each(static_cast<size_t>(begin), static_cast<size_t>(end));
  utext_close(ut);
}

namespace {

// A two-way map between the 256 byte values and 256 visible characters, so that any bytes can be
// written as text in a vocabulary.
struct ByteMap {
  std::array<std::string, 256> to_char;
  std::array<int, 324> to_byte{};  // code points 0..323 cover the whole alphabet
  ByteMap() {
    // A -1 marks code points outside the alphabet, such as 32 and 173; char_byte gives nullopt for
    // them.
    to_byte.fill(-1);
    uint32_t extra = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // 188 bytes stand for themselves and the other 68 take 256 to 323 in rising order. Bytes 0
      // to 32 come first, so space becomes 256 + 32 = 288, U+0120. Changing the ranges or the
      // order would break the match with existing vocabularies.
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

Result<Pattern> Pattern::from(const Json& j) {
  Pattern p;
  if (j.is_object() && j.contains("String") && j.at("String").is_string()) {
    p.literal = j.at("String").get<std::string>();
    // An empty literal matches without moving forward, so the loop in find_all would never end.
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
  // The search resumes after the whole match, so matches don't overlap: "aa" in "aaaaa" gives (0,
  // 2) and (2, 4).
  for (size_t at = text.find(literal); at != std::string_view::npos; at = text.find(literal, at + literal.size()))
    out.emplace_back(at, at + literal.size());
  return out;
}

// The content goes in as it is, with no group references expanded. Replacing "ll" in "hello" by
// "L" copies "he", adds "L", then copies "o".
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

// Matches must be in order and not overlap. With "-" matched in "a-b", Removed gives a, b;
// Isolated a, -, b; MergedWithPrevious a-, b; MergedWithNext a, -b. Contiguous joins touching
// delimiters, so "a--b" gives a, --, b. With invert the matches are the content and the gaps
// between them the delimiters.
void split_at(std::string_view text, const std::vector<std::pair<size_t, size_t>>& matches, Behavior behavior,
              bool invert, std::vector<std::string>& out) {
  const size_t first = out.size();  // pieces before this text are not merged with
  // n matches cut the text into at most 2n + 1 stretches: 3 matches leave up to 4 gaps.
  reserve_more(out, 2 * matches.size() + 1);
  bool carry_next = false;  // MergedWithNext: the last piece waits for the next one
  bool last_delim = false;
  // Takes the alternating stretches of the text in order, each marked as delimiter or not.
  auto take = [&](std::string_view part, bool delim) {
    switch (behavior) {
      case Behavior::Removed:
        if (!delim) out.emplace_back(part);
        break;
      case Behavior::Isolated:
        out.emplace_back(part);
        break;
      case Behavior::Contiguous:
        // Only delimiters are joined. Under invert, matches that touch are content and stay
        // separate pieces.
        if (delim && last_delim && out.size() > first)
          out.back() += part;
        else
          out.emplace_back(part);
        break;
      case Behavior::MergedWithPrevious:
        // Only the first of several delimiters in a row joins the text before it: "a--b" gives a-,
        // -, b.
        if (delim && out.size() > first && !last_delim)
          out.back() += part;
        else
          out.emplace_back(part);
        break;
      case Behavior::MergedWithNext:
        if (carry_next && !delim && out.size() > first)
          out.back() += part;
        else
          out.emplace_back(part);
        carry_next = delim;
        break;
    }
    last_delim = delim;
  };
  size_t at = 0;
  for (auto [b, e] : matches) {
    // An empty gap is skipped, so last_delim still describes the match just before and touching
    // delimiters are seen as neighbours.
    if (b > at) take(text.substr(at, b - at), invert);
    take(text.substr(b, e - b), !invert);
    at = e;
  }
  if (at < text.size()) take(text.substr(at), invert);
  // A zero-length match leaves an empty piece. These are dropped only at the end, and only from
  // first on, so the caller's earlier pieces stay as they were.
  out.erase(std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                           [](const std::string& s) { return s.empty(); }),
            out.end());
}

std::vector<std::string> split_at(std::string_view text, const std::vector<std::pair<size_t, size_t>>& matches,
                                  Behavior behavior, bool invert) {
  std::vector<std::string> out;
  split_at(text, matches, behavior, invert, out);
  return out;
}

// ---- vocabulary ----

Result<int32_t> token_id_from(const Json& j) {
  // The bounds make the cast below exact.
  QM_TRY(const int64_t id, rec::read_integer_in(rec::In(j, rec::Source::buffered), 0, INT32_MAX));
  return static_cast<int32_t>(id);
}

// The last add wins in each direction separately: after adding "a" as 1 and then as 2, find("a")
// gives 2 while token(1) is still "a".
void Vocab::add(std::string token, int32_t id) {
  // Copies the token, so it must come before the move in the next statement.
  by_id_[id] = token;
  by_token_[std::move(token)] = id;
}
std::optional<int32_t> Vocab::find(std::string_view token) const {
  auto it = by_token_.find(token);
  if (it == by_token_.end()) return std::nullopt;
  return it->second;
}
// The pointer refers to the string held in by_id_, so it must not outlive the Vocab. Null means an
// unknown id: Tokenizer::decode skips it, and Tokenizer::parse uses it to refuse post-processor
// ids that name no token.
const std::string* Vocab::token(int32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

}  // namespace qm::hf_tokenizer::detail
