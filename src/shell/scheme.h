// Custom URI schemes: a request of the web view and the deferred reply to it. A handler may answer
// at once or later, from any thread; the answer is carried to the main thread and reaches the web
// view exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/answer_once.h"
#include "shell/types.h"

namespace qm::shell {

class App;

struct SchemeRequest {
  std::string scheme;
  std::string uri;     // as requested, still percent-encoded
  std::string method;  // "GET", "POST", ...
  Headers headers;     // names lower-cased
  std::string body;
  // The window whose web view made the request ("" when unknown), the origin of the page that
  // window shows, and how many pages it has loaded so far.
  std::string window_label;
  std::string page_origin;
  uint64_t page_generation = 0;

  // The path of the URI (from the first "/" after the authority, without query or fragment),
  // still percent-encoded; "/" when the URI has none.
  std::string_view path() const;
  std::string_view query() const;
};

struct SchemeResponse {
  int status = 200;
  std::string mime;
  Headers headers;
  std::string body;
};

// The reply slot of one scheme request. Movable; the first respond() wins, later ones are
// ignored. Dropped without an answer, it answers 500 so that the web view never waits forever.
class SchemeResponder {
 public:
  using Finish = std::function<void(SchemeResponse)>;

  SchemeResponder() = default;
  // `finish` runs on the main thread, once.
  SchemeResponder(App* app, Finish finish);
  SchemeResponder(SchemeResponder&&) noexcept = default;
  SchemeResponder& operator=(SchemeResponder&&) noexcept;
  SchemeResponder(const SchemeResponder&) = delete;
  ~SchemeResponder();

  // Any thread. Returns false when this slot was answered before (the answer is dropped).
  bool respond(SchemeResponse response) { return slot_.answer(std::move(response)); }
  bool answered() const { return slot_.answered(); }
  explicit operator bool() const { return slot_.valid(); }

 private:
  void answer_unanswered();
  AnswerOnce<SchemeResponse> slot_;
};

using SchemeHandler = std::function<void(App& app, SchemeRequest request, SchemeResponder responder)>;

// "%2F" -> "/"; false when an escape is malformed.
bool percent_decode(std::string_view in, std::string& out);

// "scheme://host[:port]" of a URL, lower-cased scheme and host; "" for a URL without an authority
// (about:blank, data:, ...).
std::string url_origin(std::string_view url);

}  // namespace qm::shell
