/*
 * Prepares and drives single libcurl transfers and turns the raw lines of a response head into
 * values. A caller puts the socket callback on its easy handle first, then gives that handle to
 * the run loop, which adds it to the multi handle, drives it and takes it off again. The parsers
 * take one line at a time and trim it before looking at it. Nothing is kept between calls except
 * the once-flag of the global start; both handles stay the caller's.
 */
#include "curl_kit/curl_kit.h"

#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qm::curl_kit {

void global_init() {
  static std::once_flag init;
  // curl_global_init is not thread-safe in every libcurl build, so concurrent first callers wait
  // here for a single run.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

curl_socket_t open_socket_close_on_exec(const curl_sockaddr& address) {
  // The flag goes into the socket call itself: setting it afterwards would leave a moment in which
  // another thread's fork and exec could inherit the socket.
  return ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
}

namespace {

curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) { return open_socket_close_on_exec(*address); }

}  // namespace

void open_sockets_close_on_exec(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
}

void append(Slist& list, const std::string& line) {
  // The returned head is the old pointer unless the list was empty. Ownership is therefore
  // released before the reset, which would otherwise free the list it has just been given.
  if (curl_slist* grown = curl_slist_append(list.get(), line.c_str())) {
    (void)list.release();
    list.reset(grown);
  }
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      // Two bytes are enough for 0x80 to 0xFF: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string_view trim_line(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<StatusLine> parse_status_line(std::string_view line) {
  line = trim_line(line);
  if (line.substr(0, 5) != "HTTP/") return std::nullopt;
  StatusLine out;
  const size_t space = line.find(' ');
  // For "HTTP/1.1 404 Not Found" the rest is "404 Not Found": three characters of status, and the
  // reason from index 4. "HTTP/2 200" leaves the reason empty, and a line without a space keeps
  // status 0.
  if (space != std::string_view::npos) {
    const std::string_view rest = line.substr(space + 1);
    out.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
    if (rest.size() > 4) out.reason = std::string(trim_line(rest.substr(4)));
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line) {
  line = trim_line(line);
  // The first colon splits the line, so a value may hold colons of its own, as a URL with a port
  // does.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string name(trim_line(line.substr(0, colon)));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::pair{std::move(name), std::string(trim_line(line.substr(colon + 1)))};
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that already has one resolves it as a relative reference: base path
  // "/a/b" with location "c" gives "/a/c". The flag also admits schemes libcurl cannot fetch, so
  // the caller decides whether to follow the result.
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// `errbuf` must hold CURL_ERROR_SIZE bytes. After a stop `result` is still CURLE_OK, so look at
// `stopped` first. `keep_going` is asked only while the transfer is unfinished, and a stop can
// take up to `poll_millis` to be noticed when the network is quiet.
MultiOutcome run_on_multi(CURLM* multi, CURL* easy, char* errbuf, int poll_millis, const std::function<bool()>& keep_going) {
  MultiOutcome out;
  curl_multi_add_handle(multi, easy);
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      out.result = CURLE_FAILED_INIT;
      std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) out.result = msg->data.result;
      break;
    }
    if (!keep_going()) {
      out.stopped = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, poll_millis, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  return out;
}

}  // namespace qm::curl_kit
