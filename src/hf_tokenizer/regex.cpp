// Patterns run on Oniguruma, the engine whose dialect the tokenizer files are written in. (Its header
// and ICU's both name a type UChar, so the two live in separate files.)
#include <oniguruma.h>

#include <memory>
#include <mutex>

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

Result<Regex> Regex::compile(std::string_view pattern) {
  onig_start();
  auto compiled = std::make_shared<Compiled>();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const UChar*>(pattern.data());
  int rc = onig_new(&compiled->re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_ONIGURUMA, &info);
  if (rc != ONIG_NORMAL) {
    compiled->re = nullptr;
    return fail("pattern " + std::string(pattern) + " is refused by the regex engine: " + onig_message(rc, &info));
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
