// One request of the page's HTTP client, run by libcurl on a worker of the blocking pool. The
// request follows redirects itself, hop by hop, and asks `judge` about every URL before it is
// requested, so a target the page's URL scope refuses is never contacted. The response head is
// waited for once; the body is read in chunks through a bounded buffer (libcurl pauses the
// transfer while the page has not read what is buffered, so memory stays flat however long the
// body). Cancel ends the request at any stage.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "plugins/http/cookie_jar.h"

namespace qm::plugins::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ProxySettings {
  std::string url;      // empty: the system's proxy settings
  std::string no_proxy;
  std::string username;
  std::string password;
};

struct RequestSpec {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Redirects followed at most; 0 hands the redirect itself to the page.
  size_t max_redirections = 20;
  std::optional<ProxySettings> all_proxy, http_proxy, https_proxy;
};

struct ResponseHead {
  long status = 0;
  std::string status_text;
  HeaderList headers;  // names lower-cased, in arrival order
  std::string url;     // the final URL, after redirects
};

// Whether the page may reach a URL; the refusal text otherwise.
using UrlJudge = std::function<Status(std::string_view url)>;

struct TransferSettings {
  std::shared_ptr<CookieJar> cookies;
  std::string ca_file;  // certificates to trust instead of the system's (tests)
  size_t buffer_limit = 4 << 20;
  size_t chunk_limit = 1 << 20;
};

class Transfer {
 public:
  Transfer(RequestSpec spec, UrlJudge judge, TransferSettings settings);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Runs the request to its end (blocking; a worker thread).
  void run();
  // Blocks until the response head, a failure or a cancel.
  Result<ResponseHead> wait_head();
  // Blocks for the next chunk of the body: empty at its end.
  Result<std::string> read_chunk();
  // Any thread, any time: the request stops and waiting readers get "request cancelled".
  void cancel();
  bool cancelled();

 private:
  struct Hop;
  struct Easy;
  Status run_hop(Easy& easy, const std::string& url, std::optional<std::string>& redirect);
  void finish(std::optional<std::string> error);

  RequestSpec spec_;
  UrlJudge judge_;
  TransferSettings settings_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ResponseHead> head_;
  std::deque<std::string> chunks_;
  size_t buffered_ = 0;
  bool paused_ = false;
  bool ended_ = false;
  bool cancelled_ = false;
  std::optional<std::string> error_;
  void* multi_ = nullptr;  // CURLM*, woken by readers and cancel
};

}  // namespace qm::plugins::http
