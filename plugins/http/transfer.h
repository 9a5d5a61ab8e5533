// One request of the page's HTTP client. Every request of the process runs on one event loop: one
// thread drives libcurl's multi interface, so a thousand requests waiting on slow servers cost
// sockets, not threads. The request follows redirects itself, hop by hop, and asks `judge` about
// every URL before it is requested, so a target the page's URL scope refuses is never contacted.
// Nothing here blocks its caller: the head and each chunk of the body are handed to a callback as
// soon as they are there (at once when they already are). The body waits in a bounded buffer:
// libcurl pauses the transfer while the page has not read what is buffered, and also while all
// responses together hold the process's budget, so memory stays flat however many bodies the page
// leaves unread and however long they are.
#pragma once

#include <chrono>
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
#include "curl_kit/curl_kit.h"
#include "plugins/http/cookie_jar.h"

namespace qm::plugins::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the bodies of all responses together may hold in memory before their transfers pause.
inline constexpr size_t kBufferBudget = 64u << 20;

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
  HeaderList headers;  // names lower-cased, in arrival order; the bytes as sent
  std::string url;     // the final URL, after redirects
};

// Whether the page may reach a URL; the refusal text otherwise.
using UrlJudge = std::function<Status(std::string_view url)>;

struct TransferSettings {
  std::shared_ptr<CookieJar> cookies;
  std::string ca_file;  // certificates to trust instead of the system's (tests)
  size_t buffer_limit = 4 << 20;
  size_t chunk_limit = 1 << 20;
  // Kept for as long as the transfer lives (the page's count of open requests).
  std::shared_ptr<void> hold;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  using HeadDone = std::function<void(Result<ResponseHead>)>;
  using ChunkDone = std::function<void(Result<std::string>)>;

  Transfer(RequestSpec spec, UrlJudge judge, TransferSettings settings);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Hands the request to the event loop (the transfer is owned by a shared_ptr).
  void start();
  // Blocking forms of on_head and on_chunk, for a caller with a thread of its own.
  Result<ResponseHead> wait_head();
  Result<std::string> read_chunk();
  // `done` gets the response head, or the failure ("request cancelled" after a cancel). It runs on
  // the loop's thread, or on the caller's when the answer is known already.
  void on_head(HeadDone done);
  // `done` gets the next chunk of the body (empty at its end), or the failure; readers are served
  // in the order they asked.
  void on_chunk(ChunkDone done);
  // Any thread, any time: the request stops and waiting readers get "request cancelled".
  void cancel();
  bool cancelled();

  // What the bodies of all responses hold in memory now.
  static size_t buffered_total();

 private:
  friend class ClientLoop;
  struct Hop;
  struct Easy;

  // The loop's side (its thread only).
  Status begin_hop();
  // A hop has ended with `result`: false when the transfer is over, true when it goes on with the
  // next hop (a redirect).
  bool end_hop(int result);
  bool may_resume();
  void finish(std::optional<std::string> error);
  // Answers every waiter that can be answered now; called without the lock.
  void serve();
  // Writes the cookie store off the loop's thread (a write waits for the disk), then runs `then`.
  void save_cookies(std::function<void()> then);

  // Takes up to a chunk from the buffer; the lock is held.
  std::string take_chunk();
  // Gives back what the buffer held; the lock is held.
  void drop_buffer();

  RequestSpec spec_;
  UrlJudge judge_;
  TransferSettings settings_;

  std::mutex mutex_;
  std::optional<ResponseHead> head_;
  std::deque<std::string> chunks_;
  size_t buffered_ = 0;
  bool paused_ = false;
  bool ended_ = false;
  bool cancelled_ = false;
  // The head has come and waits for its cookies to be written before anyone is given it.
  bool head_saving_ = false;
  std::optional<std::string> error_;
  std::deque<HeadDone> head_waiters_;
  std::deque<ChunkDone> chunk_waiters_;

  // The loop's own (declared last: the handle goes before the cookie store it uses).
  std::string url_;
  std::string first_origin_;
  size_t followed_ = 0;
  bool cookies_unsaved_ = false;  // a hop set cookies that are not written yet
  curl_kit::Slist headers_;
  std::unique_ptr<Hop> hop_;
  std::unique_ptr<Easy> easy_;
};

}  // namespace qm::plugins::http
