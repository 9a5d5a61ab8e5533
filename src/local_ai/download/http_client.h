// The HTTPS client of one download (libcurl underneath), with the host guard attached: every name
// it connects to goes through the download's `GuardedResolver` and the client connects only to the
// addresses that answered; every redirect goes through its `RedirectPolicy` and is followed here,
// hop by hop. The proxy comes from the system's settings (the proxy environment variables).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "local_ai/download/host_guard.h"

namespace qm::local_ai::download {

inline constexpr std::string_view kUserAgent = "Quillmoor-LocalAI";

struct ClientSettings {
  std::string user_agent{kUserAgent};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  HostPolicy policy = strict_host_policy();
  // Certificates to trust instead of the system's store (tests).
  std::string ca_file;
  // Honour the proxy environment variables (https_proxy, all_proxy, no_proxy).
  bool system_proxy = true;
};

struct ResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, values trimmed
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Receives the final response of a request (redirects are followed before it).
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // False: stop without reading the body.
  virtual bool on_head(const ResponseHead& head) = 0;
  // One chunk of the body. False: stop.
  virtual bool on_body(std::string_view chunk) = 0;
  // Asked often (at least every 100 ms) while the request runs. False: stop.
  virtual bool keep_going() = 0;
};

struct Performed {
  enum class End {
    finished,        // the whole body was delivered
    stopped,         // a handler call answered false
    request_failed,  // no final response head (connection, TLS, name refused, redirect stopped)
    stream_failed,   // the body broke off after the head
  };
  End end = End::finished;
  std::string description;  // for the two failures: "<what> for url (<url>): <cause>"
};

struct Request {
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent only while the request stays on the host and port of its own URL.
  std::optional<std::string> authorization;
};

class HttpClient {
 public:
  // The client of one download, guarding `url`'s host; the client's own text when it cannot be built.
  static Result<std::unique_ptr<HttpClient>> create(const ClientSettings& settings, const ParsedUrl& url, bool custom);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A GET of `url` (the download's URL) following redirects.
  Performed get(const ParsedUrl& url, const Request& request, ResponseHandler& handler);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string reason_phrase(long status);

}  // namespace qm::local_ai::download
