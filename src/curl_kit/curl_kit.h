// What the libcurl clients (model downloads, the page's HTTP client) share: header lists, the
// status and header lines of a response head, redirect targets, and the loop that runs one
// request on a multi handle so the caller can stop it between polls.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm::curl_kit {

// libcurl's process-wide start, once.
void global_init();

// Opens the socket libcurl asks for close-on-exec (libcurl's own sockets are not, and its connection
// cache keeps them open between requests), so no program we start holds a connection of ours.
curl_socket_t open_socket_close_on_exec(const curl_sockaddr& address);
// Makes `easy` open every socket with `open_socket_close_on_exec`.
void open_sockets_close_on_exec(CURL* easy);

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
// Adds a line; the list is left as it was when memory runs out.
void append(Slist& list, const std::string& line);

// "HTTP/1.1 200 OK" → {200, "OK"}; nothing for any other line.
struct StatusLine {
  long status = 0;
  std::string reason;
};
std::optional<StatusLine> parse_status_line(std::string_view line);
// "Name: value" → {"name", "value"} (name lower-cased, both trimmed); nothing without a colon.
std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line);
// A header's bytes as text: each byte is the character of its number (ISO-8859-1), which is how
// HTTP lets a header hold bytes beyond ASCII.
std::string latin1_to_utf8(std::string_view bytes);
// Blanks (and the line break) removed at both ends.
std::string_view trim_line(std::string_view line);

bool is_redirect_status(long status);
// The absolute URL a Location header names, resolved against the URL that answered it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location);

struct MultiOutcome {
  CURLcode result = CURLE_OK;
  bool stopped = false;  // `keep_going` answered false
};
// Runs `easy` on `multi` to its end, polling at most `poll_millis` between turns and asking
// `keep_going` each turn. `errbuf` (the easy handle's error buffer) gets the multi handle's own
// failure text.
MultiOutcome run_on_multi(CURLM* multi, CURL* easy, char* errbuf, int poll_millis, const std::function<bool()>& keep_going);

}  // namespace qm::curl_kit
