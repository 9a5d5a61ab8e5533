/*
 * Performs a download's HTTPS GET with libcurl, following redirects itself so that the guard
 * judges a target before it is contacted. HttpClient::get runs one Hop per URL: run_hop resolves
 * the host through the guarded resolver, hands curl those addresses and runs the transfer, while
 * the static callbacks collect the head and pass head and body to the ResponseHandler. The hop
 * carries the outcome back: an approved redirect starts another round, anything else ends get with
 * a Performed. One easy handle and one multi handle serve all hops, so per-hop options are set
 * again each time.
 */
#include "local_ai/download/http_client.h"
#include "local_ai/download/text.h"

#include "curl_kit/curl_kit.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include <boost/beast/http/status.hpp>

namespace qm::local_ai::download {

namespace {

using text::lower_ascii;
using text::trim;
using text::valid_header_value;

constexpr long kBufferSize = 512 * 1024;
constexpr int kPollMillis = 100;

std::string describe(std::string_view what, std::string_view url, std::string_view cause) {
  std::string out = std::string(what) + " for url (" + std::string(url) + ")";
  if (!cause.empty()) out += ": " + std::string(cause);
  return out;
}

// The absolute URL a Location header names, resolved against the URL that answered it.
std::optional<ParsedUrl> redirect_target(const std::string& base, const std::string& location) {
  auto text = curl_kit::resolve_location(base, location);
  if (!text) return std::nullopt;
  auto parsed = parse_url(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// An empty variable counts as unset. The plain-http variable is not consulted, because the client
// speaks nothing but https.
bool proxy_configured() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

using curl_kit::append;
using curl_kit::Slist;

}  // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  const std::string wanted = lower_ascii(name);
  // The wanted name is lower-cased but the stored names are compared as they are, so they must
  // already be lower-case to match. The first match wins.
  for (const auto& [key, value] : headers)
    if (key == wanted) return value;
  return std::nullopt;
}

std::string reason_phrase(long status) {
  namespace http = boost::beast::http;
  if (status < 0 || status > 999 || http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown)
    return "<unknown status code>";
  return std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
}

struct HttpClient::Impl {
  ClientSettings settings;
  // Declared before the resolver and the redirect policy, which are initialised from it and share
  // it: a host added by a followed redirect is filtered on the next lookup.
  std::shared_ptr<DownloadHosts> hosts;
  GuardedResolver resolver;
  RedirectPolicy redirects;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool pin_addresses = true;
  char errbuf[CURL_ERROR_SIZE] = {};

  Impl(const ClientSettings& s, const ParsedUrl& url, bool custom)
      : settings(s),
        hosts(std::make_shared<DownloadHosts>(url.host)),
        resolver(hosts, s.policy),
        redirects(hosts, custom, s.policy) {}

  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // One request on one URL, no redirects followed.
  struct Hop {
    Impl* impl;
    ResponseHandler* handler;
    const ParsedUrl* url;
    std::vector<IpAddress> allowed;
    ResponseHead head;
    bool head_done = false;
    bool stopped = false;
    std::optional<ParsedUrl> redirect;
    std::optional<IpAddress> refused_connect;
    std::exception_ptr thrown;  // an exception never crosses the client's C frames; it is rethrown after
  };

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    try {
      return header_line(hop, data, size * count);
    } catch (...) {
      // Returning less than the length given makes curl abort the transfer; run_hop rethrows the
      // stored exception afterwards.
      hop->thrown = std::current_exception();
      return 0;
    }
  }

  static size_t header_line(Hop* hop, char* data, size_t length) {
    if (hop->head_done) return length;  // trailers
    const std::string_view line = trim(std::string_view(data, length));
    // A status line starts a new head, so headers of an interim answer are dropped: after a 100
    // and then a 200, the handler sees the 200 with its own headers.
    if (auto status = curl_kit::parse_status_line(line)) {
      hop->head = ResponseHead{};
      hop->head.status = status->status;
      return length;
    }
    if (!line.empty()) {
      if (auto header = curl_kit::parse_header_line(line)) hop->head.headers.push_back(std::move(*header));
      return length;
    }
    // The end of a head. Interim answers (1xx) are followed by the real one.
    if (hop->head.status < 200) return length;
    // A redirect whose Location is absent or unusable falls through and reaches the handler as an
    // ordinary response.
    if (curl_kit::is_redirect_status(hop->head.status)) {
      if (auto location = hop->head.header("location")) {
        if (auto target = redirect_target(hop->url->text, *location)) {
          hop->redirect = std::move(target);
          return 0;  // ends this hop; the body of a redirect is not read
        }
      }
    }
    hop->head_done = true;
    if (!hop->handler->on_head(hop->head)) {
      hop->stopped = true;
      return 0;
    }
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t length = size * count;
    if (!hop->head_done) return length;
    try {
      if (!hop->handler->on_body(std::string_view(data, length))) {
        hop->stopped = true;
        return 0;
      }
    } catch (...) {
      hop->thrown = std::current_exception();
      return 0;
    }
    return length;
  }

  // Connects only to the addresses the guarded resolver answered (unless a proxy carries the
  // connection, whose own address the guard does not judge).
  static curl_socket_t on_open_socket(void* user, curlsocktype, struct curl_sockaddr* address) {
    auto* hop = static_cast<Hop*>(user);
    if (hop->impl->pin_addresses) {
      // Backs up the table set in run_hop: whatever address curl picked must be in the allowed
      // list. A family address_of does not know leaves refused_connect empty, and the message then
      // keeps curl's own cause.
      auto ip = address_of(&address->addr);
      if (!ip || std::find(hop->allowed.begin(), hop->allowed.end(), *ip) == hop->allowed.end()) {
        hop->refused_connect = ip;
        return CURL_SOCKET_BAD;
      }
    }
    return curl_kit::open_socket_close_on_exec(*address);
  }

  Result<void> configure_common() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) return fail("could not start the HTTP client");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    // curl must not follow redirects by itself, since that would skip RedirectPolicy and the
    // guarded lookup of the new host.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    // Without this a proxy's answer to CONNECT would reach on_header, its 200 would set head_done,
    // and the real response's headers would be taken for trailers.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    if (!settings.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str());
    if (settings.system_proxy) {
      // With a proxy, curl opens its socket to the proxy, whose address need not be in the allowed
      // list, so pinning has to be off.
      pin_addresses = !proxy_configured();
    } else {
      curl_easy_setopt(easy, CURLOPT_PROXY, "");  // an empty proxy switches every proxy off
    }
    return {};
  }

  Performed run_hop(Hop& hop, const Request& request, bool same_origin) {
    const ParsedUrl& url = *hop.url;
    auto addresses = resolver.resolve(url.host);
    if (!addresses) return {Performed::End::request_failed, describe("error sending request", url.text, addresses.message())};
    hop.allowed = std::move(addresses).value();

    // The client looks the host up in this table, so it connects to exactly these addresses.
    Slist resolve;
    if (!parse_ip_literal(url.host)) {
      std::string list;
      for (const auto& a : hop.allowed) {
        if (!list.empty()) list += ',';
        // Colons separate the fields of an entry, so IPv6 addresses need brackets: host h on port
        // 443 with IPv4 address A and IPv6 address B gives h:443:A,[B].
        list += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
      }
      const std::string port = std::to_string(url.port);
      append(resolve, url.host + ":" + port + ":" + list);
      // A host with a trailing dot is entered both ways, so a lookup without the dot also finds
      // the allowed addresses.
      const std::string bare = normalize_host(url.host);
      if (bare != url.host) append(resolve, bare + ":" + port + ":" + list);
    }

    Slist headers;
    for (const auto& [name, value] : request.headers) {
      if (!valid_header_value(value))
        return {Performed::End::request_failed, describe("error building request", url.text, "invalid header value")};
      append(headers, name + ": " + value);
    }
    // The authorization goes out when host and port equal those of the first URL. A hop to another
    // host gets the other headers without it, and a later hop back to the first host and port gets
    // it again.
    if (request.authorization && same_origin) {
      if (!valid_header_value(*request.authorization))
        return {Performed::End::request_failed, describe("error building request", url.text, "invalid header value")};
      append(headers, "Authorization: " + *request.authorization);
    }

    errbuf[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, url.text.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &hop);

    const auto outcome = curl_kit::run_on_multi(multi, easy, errbuf, kPollMillis, [&] { return hop.handler->keep_going(); });
    const CURLcode result = outcome.result;
    if (outcome.stopped) hop.stopped = true;
    // curl keeps pointers to the two lists, not copies, and they are freed when this function
    // returns. Clearing comes before the rethrow so that an exception leaves no dangling pointer
    // either.
    curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    if (hop.thrown) std::rethrow_exception(hop.thrown);

    // Tested before the result, because a callback that returned 0 makes curl report an error
    // although the stop was intended.
    if (hop.redirect || hop.stopped) return {Performed::End::stopped, {}};
    if (result == CURLE_OK) return {Performed::End::finished, {}};
    std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (hop.refused_connect)
      cause = "the download guard refused to connect to " + hop.refused_connect->to_string();
    // head_done is set once a final head is complete: failures after it are stream_failed, earlier
    // ones request_failed.
    if (hop.head_done) return {Performed::End::stream_failed, describe("error reading response body", url.text, cause)};
    return {Performed::End::request_failed, describe("error sending request", url.text, cause)};
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, since destroying the unique_ptr needs the full type.
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::create(const ClientSettings& settings, const ParsedUrl& url, bool custom) {
  curl_kit::global_init();
  auto impl = std::make_unique<Impl>(settings, url, custom);
  QM_TRY_VOID(impl->configure_common());
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Performed HttpClient::get(const ParsedUrl& url, const Request& request, ResponseHandler& handler) {
  ParsedUrl current = url;
  size_t visited = 1;
  for (;;) {
    Impl::Hop hop{impl_.get(), &handler, &current, {}, {}, false, false, std::nullopt, std::nullopt, nullptr};
    const bool same_origin = current.host == url.host && current.port == url.port;
    Performed performed = impl_->run_hop(hop, request, same_origin);
    if (!hop.redirect) return performed;
    ParsedUrl target = std::move(*hop.redirect);
    // A passing check also adds the host to the shared set, so it must come before the next
    // run_hop resolves that host. visited does not count this target yet.
    if (auto stop = impl_->redirects.check(target, visited); !stop)
      return {Performed::End::request_failed, describe("error following redirect", target.text, stop.message())};
    ++visited;
    current = std::move(target);
  }
}

}  // namespace qm::local_ai::download
