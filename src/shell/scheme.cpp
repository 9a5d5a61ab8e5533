/*
 * Splits the URI of a custom-scheme request into path and query, decodes percent escapes, reduces
 * a URL to its origin, and sees to it that a dropped reply slot still gets an answer. The path and
 * query are views into the request's uri, so they must not outlive it or a change to it. A
 * responder that is destroyed or assigned over while its slot is pending answers 500 first.
 */
#include "shell/scheme.h"

#include <cctype>
#include <utility>

#include "shell/app.h"

namespace qm::shell {

namespace {

// Start of the path: after "scheme://authority", or after "scheme:" for URIs without one.
size_t path_start(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return 0;
  size_t at = colon + 1;
  if (uri.substr(at, 2) == "//") {
    size_t slash = uri.find_first_of("/?#", at + 2);
    return slash == std::string_view::npos ? uri.size() : slash;
  }
  return at;
}

}  // namespace

std::string_view SchemeRequest::path() const {
  std::string_view u = uri;
  size_t start = path_start(u);
  size_t end = u.find_first_of("?#", start);
  std::string_view p = u.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  return p.empty() ? std::string_view("/") : p;
}

std::string_view SchemeRequest::query() const {
  std::string_view u = uri;
  size_t q = u.find('?', path_start(u));
  if (q == std::string_view::npos) return {};
  size_t end = u.find('#', q);
  return u.substr(q + 1, end == std::string_view::npos ? std::string_view::npos : end - q - 1);
}

bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the input: `%2F` passes at i = 0 with size 3, `%2` does not. On
    // failure `out` keeps what was decoded so far.
    if (i + 2 >= in.size()) return false;
    int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string url_origin(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return {};
  size_t end = url.find_first_of("/?#", colon + 3);
  std::string origin(url.substr(0, end));
  // The authority's user information never belongs to an origin.
  if (size_t at = origin.find('@', colon + 3); at != std::string::npos) origin.erase(colon + 3, at - colon - 2);
  for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

SchemeResponder::SchemeResponder(App* app, Finish finish) : slot_(app, std::move(finish)) {}

void SchemeResponder::answer_unanswered() {
  if (!slot_.pending()) return;
  SchemeResponse response;
  response.status = 500;
  response.mime = "text/plain";
  response.body = "the request ended without an answer";
  slot_.answer(std::move(response));
}

// The slot held so far is answered before it is replaced, or its request would be left without a
// reply; self-assignment must leave a pending slot alone.
SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
  if (this != &other) {
    answer_unanswered();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

SchemeResponder::~SchemeResponder() { answer_unanswered(); }

}  // namespace qm::shell
