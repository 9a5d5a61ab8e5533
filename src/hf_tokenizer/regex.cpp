// Patterns run on Oniguruma, the engine whose dialect the tokenizer files are written in. (Its header
// and ICU's both name a type UChar, so the two live in separate files.)
#include <oniguruma.h>

#include <memory>
#include <mutex>
#include <string>

#include "hf_tokenizer/internal.h"

namespace qm::hf_tokenizer::detail {

struct Regex::Compiled {
  regex_t* re = nullptr;
  ~Compiled() {
    if (re) onig_free(re);
  }
};

namespace {

std::string onig_message(int code, OnigErrorInfo* info) {
  UChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

void onig_start() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

}  // namespace

std::string possessive_ends(std::string_view pattern) {
  if (pattern.find("(?#") != std::string_view::npos || pattern.find("(?x") != std::string_view::npos)
    return std::string(pattern);
  std::string out;
  out.reserve(pattern.size() + 8);
  int depth = 0;
  bool ends_greedy = false;   // the last token is a greedy + or * outside any group or class
  bool last_quantifier = false;  // the last token is a quantifier
  auto close_alternative = [&] {
    if (depth == 0 && ends_greedy) out += '+';
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    bool quantifier = false;
    bool greedy = false;
    if (c == '\\' && i + 1 < pattern.size()) {
      // An escape, with its braced argument (\p{L}, \x{263A}) whole.
      out += c;
      out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == '{' && std::string_view("pPxo").find(pattern[i]) != std::string_view::npos)
        while (++i < pattern.size()) {
          out += pattern[i];
          if (pattern[i] == '}') break;
        }
    } else if (c == '[') {
      // A class, nested classes and escapes inside; a ']' first in it is a literal.
      int nest = 0;
      for (; i < pattern.size(); ++i) {
        const char k = pattern[i];
        out += k;
        if (k == '\\' && i + 1 < pattern.size()) {
          out += pattern[++i];
        } else if (k == '[') {
          ++nest;
          if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
          if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
        } else if (k == ']' && --nest == 0) {
          break;
        }
      }
    } else {
      if (c == '|') close_alternative();
      if (c == '(') ++depth;
      if (c == ')') --depth;
      out += c;
      quantifier = c == '+' || c == '*' || c == '?' || c == '}';
      greedy = (c == '+' || c == '*') && !last_quantifier && depth == 0;
    }
    ends_greedy = greedy;
    last_quantifier = quantifier;
  }
  close_alternative();
  return out;
}

Result<Regex> Regex::compile(std::string_view pattern) {
  onig_start();
  auto compile_as = [](std::string_view source, std::shared_ptr<Compiled>& compiled, OnigErrorInfo& info) {
    compiled = std::make_shared<Compiled>();
    const auto* p = reinterpret_cast<const UChar*>(source.data());
    int rc = onig_new(&compiled->re, p, p + source.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                      ONIG_SYNTAX_ONIGURUMA, &info);
    if (rc != ONIG_NORMAL) compiled->re = nullptr;
    return rc;
  };
  std::shared_ptr<Compiled> compiled;
  OnigErrorInfo info{};
  const std::string possessive = possessive_ends(pattern);
  // The pattern as written decides whether it is accepted, and is the fallback should the rewritten
  // form be refused.
  int rc = compile_as(pattern, compiled, info);
  if (rc != ONIG_NORMAL)
    return fail("pattern " + std::string(pattern) + " is refused by the regex engine: " + onig_message(rc, &info));
  if (possessive != pattern) {
    std::shared_ptr<Compiled> faster;
    OnigErrorInfo ignored{};
    if (compile_as(possessive, faster, ignored) == ONIG_NORMAL) compiled = std::move(faster);
  }
  Regex r;
  r.re_ = std::move(compiled);
  return r;
}

std::vector<std::pair<size_t, size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> out;
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                            [](OnigRegion* r) { onig_region_free(r, 1); });
  if (!region) throw EncodeError("out of memory for a pattern match");
  const auto* begin = reinterpret_cast<const UChar*>(text.data());
  const auto* end = begin + text.size();
  size_t at = 0;
  while (at <= text.size()) {
    int rc = onig_search(re_->re, begin, end, begin + at, end, region.get(), ONIG_OPTION_NONE);
    if (rc == ONIG_MISMATCH) break;
    if (rc < 0) throw EncodeError("pattern match failed: " + onig_message(rc, nullptr));
    auto b = static_cast<size_t>(region->beg[0]);
    auto e = static_cast<size_t>(region->end[0]);
    if (e > b) {
      out.emplace_back(b, e);
      at = e;
      continue;
    }
    // An empty match splits nothing; go on after the character it sits before.
    if (e >= text.size()) break;
    size_t step = 1;
    while (e + step < text.size() && (static_cast<uint8_t>(text[e + step]) & 0xC0) == 0x80) ++step;
    at = e + step;
  }
  return out;
}

}  // namespace qm::hf_tokenizer::detail
