#include "plugins/http/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/beast/http/status.hpp>

#include "curl_kit/curl_kit.h"
#include "shell/scheme.h"

namespace qm::plugins::http {

namespace {

constexpr long kReceiveBuffer = 256 * 1024;
constexpr int kPollMillis = 1000;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string standard_reason(long status) {
  namespace bh = boost::beast::http;
  if (status < 100 || status > 999) return {};
  const auto known = bh::int_to_status(static_cast<unsigned>(status));
  return known == bh::status::unknown ? std::string() : std::string(bh::obsolete_reason(known));
}

std::string describe(std::string_view what, std::string_view url, std::string_view cause) {
  return std::string(what) + " for url (" + std::string(url) + "): " + std::string(cause);
}

using curl_kit::append;
using curl_kit::Slist;

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == name; });
}

}  // namespace

struct Transfer::Easy {
  CURL* handle = curl_easy_init();
  char errbuf[CURL_ERROR_SIZE] = {};
  ~Easy() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

// What one hop (one URL, no redirect followed) has seen so far.
struct Transfer::Hop {
  Transfer* transfer;
  const std::string* url;
  ResponseHead head;
  bool head_done = false;
  bool saw_cookie = false;
  std::optional<std::string> redirect;
  std::exception_ptr thrown;

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    try {
      return hop->header_line(std::string_view(data, size * count));
    } catch (...) {
      hop->thrown = std::current_exception();
      return 0;
    }
  }

  size_t header_line(std::string_view raw) {
    if (head_done) return raw.size();  // trailers
    const std::string_view line = curl_kit::trim_line(raw);
    if (auto status = curl_kit::parse_status_line(line)) {
      head = ResponseHead{};
      head.status = status->status;
      head.status_text = std::move(status->reason);
      return raw.size();
    }
    if (!line.empty()) {
      if (auto header = curl_kit::parse_header_line(line)) {
        if (header->first == "set-cookie") saw_cookie = true;
        head.headers.push_back(std::move(*header));
      }
      return raw.size();
    }
    // The end of a head; an interim answer (1xx) is followed by the real one.
    if (head.status < 200) return raw.size();
    if (curl_kit::is_redirect_status(head.status) && transfer->spec_.max_redirections > 0) {
      for (const auto& [name, value] : head.headers) {
        if (name != "location") continue;
        redirect = curl_kit::resolve_location(*url, value);
        if (!redirect) redirect = value;  // judged (and refused) like any other target
        return 0;  // the body of a redirect is not read
      }
    }
    if (head.status_text.empty()) head.status_text = standard_reason(head.status);
    head.url = *url;
    head_done = true;
    // libcurl has taken the head's cookies into the jar by now. They are written before the page
    // sees the head, so an application ended right after a response that set them still keeps them.
    if (saw_cookie && transfer->settings_.cookies) {
      (void)transfer->settings_.cookies->save();
      saw_cookie = false;
    }
    std::lock_guard lock(transfer->mutex_);
    transfer->head_ = head;
    transfer->changed_.notify_all();
    return raw.size();
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t length = size * count;
    if (!hop->head_done) return length;
    Transfer& t = *hop->transfer;
    std::lock_guard lock(t.mutex_);
    if (t.cancelled_) return 0;
    if (t.buffered_ >= t.settings_.buffer_limit) {
      t.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // handed again once the page has read
    }
    t.chunks_.emplace_back(data, length);
    t.buffered_ += length;
    t.changed_.notify_all();
    return length;
  }
};

Transfer::Transfer(RequestSpec spec, UrlJudge judge, TransferSettings settings)
    : spec_(std::move(spec)), judge_(std::move(judge)), settings_(std::move(settings)), multi_(curl_multi_init()) {}

Transfer::~Transfer() {
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void Transfer::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool Transfer::cancelled() {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Transfer::finish(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  ended_ = true;
  if (error && !error_) error_ = std::move(error);
  changed_.notify_all();
}

Result<ResponseHead> Transfer::wait_head() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return head_ || error_ || cancelled_ || ended_; });
  if (cancelled_) return fail("request cancelled");
  if (head_) return *head_;
  if (error_) return fail(*error_);
  return fail("the request ended without a response");
}

Result<std::string> Transfer::read_chunk() {
  std::string out;
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !chunks_.empty() || error_ || cancelled_ || ended_; });
    if (cancelled_) return fail("request cancelled");
    if (chunks_.empty()) {
      if (error_) return fail(*error_);
      return std::string();
    }
    while (!chunks_.empty() && out.size() < settings_.chunk_limit) {
      std::string& front = chunks_.front();
      const size_t take = std::min(front.size(), settings_.chunk_limit - out.size());
      out.append(front, 0, take);
      if (take == front.size()) {
        chunks_.pop_front();
      } else {
        front.erase(0, take);
      }
    }
    buffered_ -= out.size();
    wake = paused_;
  }
  if (wake && multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  return out;
}

void Transfer::run() {
  if (multi_ == nullptr) return finish("could not start the HTTP client");
  Easy easy;
  if (easy.handle == nullptr) return finish("could not start the HTTP client");
  CURL* h = easy.handle;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_kit::open_sockets_close_on_exec(h);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy.errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::on_header);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::on_body);
  if (spec_.connect_timeout) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(spec_.connect_timeout->count()));
  if (!settings_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
  if (settings_.cookies) settings_.cookies->attach(h);

  std::string url = spec_.url;
  const std::string first_origin = shell::url_origin(url);
  for (size_t followed = 0;; ++followed) {
    if (auto allowed = judge_(url); !allowed) return finish(allowed.message());
    std::optional<std::string> redirect;
    if (auto hop = run_hop(easy, url, redirect); !hop) return finish(hop.message());
    if (!redirect) return finish(std::nullopt);
    if (followed + 1 > spec_.max_redirections)
      return finish(describe("error following redirect", *redirect, "too many redirects"));
    // A 303, and a 301 or 302 answering a POST, continue as a GET without the body.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if ((status == 303 && spec_.method != "HEAD") || ((status == 301 || status == 302) && spec_.method == "POST")) {
      spec_.method = "GET";
      spec_.body.reset();
    }
    // Credentials the page set for one site never travel to another.
    if (shell::url_origin(*redirect) != first_origin) {
      std::erase_if(spec_.headers, [](const auto& header) {
        const std::string name = lower(header.first);
        return name == "authorization" || name == "cookie" || name == "proxy-authorization";
      });
    }
    url = std::move(*redirect);
  }
}

Status Transfer::run_hop(Easy& easy, const std::string& url, std::optional<std::string>& redirect) {
  CURL* h = easy.handle;
  auto* multi = static_cast<CURLM*>(multi_);
  Hop hop{this, &url, {}, false, false, std::nullopt, nullptr};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  const std::string& method = spec_.method;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (spec_.body || method == "POST") {
    const std::string& body = spec_.body ? *spec_.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, spec_.body ? spec_.body->data() : "");
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  Slist headers;
  for (const auto& [name, value] : spec_.headers) append(headers, name + ": " + value);
  // No header the page did not ask for: no form content type for a body, no "Expect" round trip.
  if (spec_.body && !has_header(spec_.headers, "content-type")) append(headers, "Content-Type:");
  if (!has_header(spec_.headers, "expect")) append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const bool secure = lower(url.substr(0, 6)) == "https:";
  const auto& proxy = secure ? (spec_.https_proxy ? spec_.https_proxy : spec_.all_proxy)
                             : (spec_.http_proxy ? spec_.http_proxy : spec_.all_proxy);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->url.c_str() : nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy && !proxy->no_proxy.empty() ? proxy->no_proxy.c_str() : nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy && !proxy->username.empty() ? proxy->username.c_str() : nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy && !proxy->password.empty() ? proxy->password.c_str() : nullptr);

  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  easy.errbuf[0] = '\0';

  // Between polls: stop when cancelled, and resume a paused body once the page has read half.
  const auto outcome = curl_kit::run_on_multi(multi, h, easy.errbuf, kPollMillis, [&] {
    bool resume = false;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return false;
      if (paused_ && buffered_ < settings_.buffer_limit / 2) {
        paused_ = false;
        resume = true;
      }
    }
    if (resume) curl_easy_pause(h, CURLPAUSE_CONT);
    return true;
  });
  const CURLcode result = outcome.result;
  const bool stopped = outcome.stopped;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (hop.saw_cookie && settings_.cookies) (void)settings_.cookies->save();
  if (hop.thrown) std::rethrow_exception(hop.thrown);

  if (stopped) return fail("request cancelled");
  if (hop.redirect) {
    redirect = std::move(hop.redirect);
    return ok();
  }
  if (result == CURLE_OK) return ok();
  const std::string cause = easy.errbuf[0] != '\0' ? std::string(easy.errbuf) : std::string(curl_easy_strerror(result));
  if (hop.head_done) return fail(describe("error decoding response body", url, cause));
  return fail(describe("error sending request", url, cause));
}

}  // namespace qm::plugins::http
