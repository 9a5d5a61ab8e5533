/*
 * Judges a request by its text alone and keeps no state between calls. The origin, bearer and
 * session checks first pass their header through header_text, so they work on printable ASCII and
 * tabs. read_initialize_client recognises the request that opens a session and takes the client's
 * name and version from it; its trimming decodes without checks and needs valid UTF-8, which
 * Server::post makes sure of with is_utf8 beforehand. judge_transfer_encoding decides whether the
 * end of a body can be found.
 */
#include "mcp/rules.h"

#include <openssl/crypto.h>

#include <cstdint>

#include "records/value.h"

namespace qm::mcp {

std::optional<std::string_view> header_text(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  for (unsigned char c : *raw) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return raw;
}

bool origin_allowed(std::optional<std::string_view> raw, std::string_view page_scheme, std::string_view page_host) {
  auto origin = header_text(raw);
  if (!origin) return true;
  std::string_view value = *origin;
  if (!page_scheme.empty() && value.size() >= page_scheme.size() + 3 && value.substr(0, page_scheme.size()) == page_scheme &&
      value.substr(page_scheme.size(), 3) == "://") {
    return true;
  }
  size_t sep = value.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view authority = value.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    // An IPv6 host holds colons itself, so it is cut at the bracket: "[::1]:8080" gives "[::1]",
    // where a cut at the first colon would leave "[".
    host = std::string(authority.substr(0, authority.find(']')));
    host.push_back(']');
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || (!page_host.empty() && host == page_host);
}

bool bearer_matches(std::optional<std::string_view> raw, const std::optional<std::string>& token) {
  constexpr std::string_view kPrefix = "Bearer ";
  auto header = header_text(raw);
  if (!token || !header || header->substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view presented = header->substr(kPrefix.size());
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // turned away first.
  if (presented.size() != token->size()) return false;
  // Every byte pair is combined and judged once, so the time taken says nothing about where the
  // first difference lies.
  return CRYPTO_memcmp(presented.data(), token->data(), presented.size()) == 0;
}

std::optional<std::string> session_header(std::optional<std::string_view> raw) {
  auto text = header_text(raw);
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

namespace {

// Decodes one code point of valid UTF-8 at `i` (the text was checked before).
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  int extra = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : 1;
  // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for one, two or three
  // further bytes. E2 80 83 gives 2, then 0x80, then 0x2003, which is_white_space accepts.
  char32_t cp = b & (0x3f >> extra);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  len = static_cast<size_t>(extra) + 1;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Unicode white space removed at both ends.
std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    if (!is_white_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  // end moves to just past each code point that is not white space, so inner spaces stay: " a b "
  // finishes with begin 1 and end 4, giving "a b". Blank text leaves both at the size and gives an
  // empty view.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    size_t len = 0;
    bool space = is_white_space(decode_at(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::optional<InitializeClient> read_initialize_client(std::string_view body) {
  // Only a text that holds the word, or an escape that could spell it, can be an initialize: most
  // requests are recognised without a parse.
  if (body.find("initialize") == std::string_view::npos && body.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  auto parsed = rec::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const rec::Value& request = *parsed;
  auto method = request.find("method");
  if (method == request.end() || !method->is_string() || method->get_ref<const std::string&>() != "initialize") {
    return std::nullopt;
  }
  InitializeClient who;
  auto params = request.find("params");
  // From here on the request is an initialize whatever its parameters look like; missing or
  // mistyped ones only leave the client's details empty.
  if (params == request.end() || !params->is_object()) return who;
  auto info = params->find("clientInfo");
  if (info == params->end() || !info->is_object()) return who;
  if (auto name = info->find("name"); name != info->end() && name->is_string()) {
    std::string_view trimmed = trim(name->get_ref<const std::string&>());
    if (!trimmed.empty()) who.client = std::string(trimmed);
  }
  if (auto version = info->find("version"); version != info->end() && version->is_string()) {
    who.version = version->get_ref<const std::string&>();
  }
  return who;
}

bool names_tool_call(std::string_view body) { return body.find("\"tools/call\"") != std::string_view::npos; }

bool is_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      extra = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      extra = 2;
      if (b == 0xe0) lo = 0xa0;         // overlong
      if (b == 0xed) hi = 0x9f;         // surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      extra = 3;
      if (b == 0xf0) lo = 0x90;         // overlong
      if (b == 0xf4) hi = 0x8f;         // above U+10FFFF
    } else {
      // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 upwards
      // cannot begin a character.
      return false;
    }
    // n - i counts the lead byte too: E2 80 at the end leaves 2, not more than extra = 2, and is
    // refused before p[i + 2] would be read past the end.
    if (n - i <= extra) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

bool protocol_version_accepted(std::optional<std::string_view> raw) {
  if (!raw) return true;
  for (std::string_view known : kProtocolVersions)
    if (*raw == known) return true;
  return false;
}

TransferEncodingVerdict judge_transfer_encoding(const std::vector<std::string_view>& values) {
  std::vector<std::string> codings;
  for (std::string_view value : values) {
    size_t start = 0;
    // The bound includes the size itself, and the step past the last item ends the loop: "gzip,
    // chunked" has 13 characters, and start goes 0, 5, 14.
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view item = value.substr(start, comma - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) {
        std::string lower(item);
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        codings.push_back(std::move(lower));
      }
      start = comma + 1;
    }
  }
  if (values.empty()) return TransferEncodingVerdict::accepted;
  // A header that is present but lists nothing, such as a lone comma, is refused here as well.
  if (codings.empty() || codings.back() != "chunked") return TransferEncodingVerdict::bad_request;
  for (size_t i = 0; i + 1 < codings.size(); ++i)
    if (codings[i] == "chunked") return TransferEncodingVerdict::bad_request;  // chunked twice
  // Reached only with chunked last and named once, so "gzip, chunked" gives 501 while "chunked,
  // gzip" has already given 400.
  if (codings.size() > 1) return TransferEncodingVerdict::not_implemented;
  return TransferEncodingVerdict::accepted;
}

}  // namespace qm::mcp
