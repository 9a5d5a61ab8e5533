/*
 * Drives HTTP requests on one background thread over libcurl's multi handle and hands heads and
 * body chunks to waiting callbacks. Starting a transfer queues it with ClientLoop, which has
 * begin_hop() judge the URL and set up the handle; libcurl then feeds Hop's callbacks, and
 * end_hop() either finishes the transfer or leaves it ready for the next redirect. The loop and
 * the readers meet in state guarded by the transfer's mutex_, and serve() matches waiters with
 * what has arrived. Buffered bytes are counted per transfer and in g_buffered, and the two counts
 * must change together.
 */
#include "plugins/http/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <unordered_map>

#include <boost/beast/http/status.hpp>

#include "core/log.h"
#include "core/task_pool.h"
#include "core/thread.h"
#include "shell/scheme.h"

namespace qm::plugins::http {

namespace {

// A long, because curl_easy_setopt is variadic and reads this option as a long.
constexpr long kReceiveBuffer = 64 * 1024;
// The loop's longest sleep; cancels, reads and new requests wake it at once.
constexpr int kPollMillis = 1000;

// What the bodies of all responses hold now.
std::atomic<size_t> g_buffered{0};

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 have where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Stands in when the status line carries no reason, as in HTTP/2: 404 gives "Not Found", while an
// unknown or out-of-range code gives an empty string.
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

// `name` must be given in lower case, since only the header's side is lowered.
bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == name; });
}

}  // namespace

// The error buffer sits beside the handle because libcurl keeps a pointer to it; the destructor's
// body cleans up the handle while the buffer still exists.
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
  ResponseHead head;
  bool head_done = false;
  bool saw_cookie = false;
  // Set when the head names a target to follow; end_hop() then continues there.
  std::optional<std::string> redirect;
  // Text of an exception caught in on_header, reported in place of libcurl's own error.
  std::optional<std::string> failure;

  // An exception must not unwind through libcurl's C frames, so it is stored in `failure`.
  // Returning 0 instead of the line's length makes libcurl abort the hop, and end_hop() reports
  // the stored text.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    try {
      return hop->header_line(std::string_view(data, size * count));
    } catch (const std::exception& e) {
      hop->failure = describe("error reading response head", hop->transfer->url_, e.what());
      return 0;
    }
  }

  size_t header_line(std::string_view raw) {
    if (head_done) return raw.size();  // trailers
    const std::string_view line = curl_kit::trim_line(raw);
    if (auto status = curl_kit::parse_status_line(line)) {
      // Each status line starts a new head, so the headers of an interim answer do not mix with
      // the real one's. saw_cookie is kept.
      head = ResponseHead{};
      head.status = status->status;
      head.status_text = std::string(status->reason);
      return raw.size();
    }
    if (!line.empty()) {
      if (auto header = curl_kit::parse_header_line(line)) {
        if (header->first == "set-cookie") saw_cookie = true;
        head.headers.emplace_back(header->first, header->second);
      }
      return raw.size();
    }
    // The end of a head; an interim answer (1xx) is followed by the real one.
    if (head.status < 200) return raw.size();
    Transfer& t = *transfer;
    // With max_redirections at 0, or with no location header, a redirect goes on below as an
    // ordinary response and the page gets it. The first location header wins.
    if (curl_kit::is_redirect_status(head.status) && t.spec_.max_redirections > 0) {
      for (const auto& [name, value] : head.headers) {
        if (name != "location") continue;
        redirect = curl_kit::resolve_location(t.url_, value);
        if (!redirect) redirect = value;  // judged (and refused) like any other target
        // This makes libcurl end the hop with an error, which is why end_hop() looks at `redirect`
        // before the result code.
        return 0;  // the body of a redirect is not read
      }
    }
    if (head.status_text.empty()) head.status_text = standard_reason(head.status);
    head.url = t.url_;
    head_done = true;
    // libcurl has taken the head's cookies (and those of the redirects before it) into the jar by
    // now. They are written before the page sees the head, so an application ended right after a
    // response that set them still keeps them; the body meanwhile comes in as usual.
    if ((saw_cookie || t.cookies_unsaved_) && t.settings_.cookies) {
      saw_cookie = false;
      t.cookies_unsaved_ = false;
      {
        std::lock_guard lock(t.mutex_);
        // Set before the save is queued: a short response may end while the write is still
        // running, and without this flag serve() would answer head waiters with "the request ended
        // without a response".
        t.head_saving_ = true;
      }
      // The task holds a shared_ptr and its own copy of the head, because the loop may drop the
      // transfer before the write is done.
      t.save_cookies([transfer = t.shared_from_this(), head = head] {
        {
          std::lock_guard lock(transfer->mutex_);
          transfer->head_saving_ = false;
          transfer->head_ = head;
        }
        transfer->serve();
      });
      return raw.size();
    }
    {
      std::lock_guard lock(t.mutex_);
      t.head_ = head;
    }
    t.serve();
    return raw.size();
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t length = size * count;
    if (!hop->head_done) return length;
    Transfer& t = *hop->transfer;
    {
      std::lock_guard lock(t.mutex_);
      // cancel() has already emptied the buffer, so nothing may be added after it; returning 0
      // stops the transfer.
      if (t.cancelled_) return 0;
      // A body the page has not read pauses at its own limit, or when all bodies together hold the
      // budget; one the page has read to the last byte may always take the next piece, so a page
      // that reads is never stalled by the ones it leaves unread.
      const bool over = t.buffered_ >= t.settings_.buffer_limit ||
                        (t.buffered_ > 0 && g_buffered.load() >= kBufferBudget);
      // The test comes before the piece is added, so a buffer just under its limit can pass it by
      // one piece. A paused piece is not stored here: libcurl keeps it and delivers it again.
      if (over) {
        t.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;  // handed again once there is room
      }
      t.chunks_.emplace_back(data, length);
      t.buffered_ += length;
      g_buffered += length;
    }
    // Called after the lock is released, because serve() takes the same mutex.
    t.serve();
    return length;
  }
};

// The one thread that runs every transfer of the process on a libcurl multi handle.
class ClientLoop {
 public:
  static ClientLoop& shared() {
    // Never destroyed: transfers may still be running when the process ends.
    static ClientLoop* loop = new ClientLoop();
    return *loop;
  }

  // Any thread.
  void add(std::shared_ptr<Transfer> transfer) {
    // Without a loop the transfer ends here, on the caller's thread, so its waiters get a failure
    // instead of waiting for ever.
    if (!started_) return transfer->finish("could not start the HTTP client");
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(transfer));
    }
    wake();
  }

  // Any thread: the loop looks at cancels, reads and new requests now.
  void wake() {
    // curl_multi_wakeup may be called from other threads, and a call made between two polls ends
    // the next one at once, so no wake-up is lost.
    if (started_) curl_multi_wakeup(multi_);
  }

 private:
  ClientLoop() : multi_(curl_multi_init()) {
    if (multi_ == nullptr) return;
    auto thread = spawn_thread({"qm-http"}, [this] { run(); });
    if (!thread) {
      log::error(log::kLib, "no thread for the HTTP client: {}", thread.message());
      return;
    }
    thread->detach();
    started_ = true;
  }

  // New and resumed transfers are handled before curl_multi_perform, so they move in the same
  // pass. An error from it is logged and the loop goes on.
  void run() {
    for (;;) {
      take_incoming();
      look_at_running();
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK)
        log::error(log::kLib, "HTTP client: {}", curl_multi_strerror(mc));
      end_finished_hops();
      curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
    }
  }

  // Starts the first hop and each redirect hop alike. A refused URL ends the transfer before its
  // handle reaches libcurl; otherwise running_ keeps the transfer alive while libcurl works on it.
  void launch(std::shared_ptr<Transfer> transfer) {
    if (auto started = transfer->begin_hop(); !started) return transfer->finish(started.message());
    CURL* handle = transfer->easy_->handle;
    if (const CURLMcode mc = curl_multi_add_handle(multi_, handle); mc != CURLM_OK)
      return transfer->finish(describe("error sending request", transfer->url_, curl_multi_strerror(mc)));
    running_.emplace(handle, std::move(transfer));
  }

  void take_incoming() {
    std::vector<std::shared_ptr<Transfer>> fresh;
    {
      std::lock_guard lock(mutex_);
      // Swapped out under the lock so that launching, which runs the judge and perhaps callbacks,
      // does not hold it.
      fresh.swap(incoming_);
    }
    for (auto& transfer : fresh) {
      // Cancelled before its first hop, so it has no handle or Hop yet and must go to finish(),
      // not end_hop().
      if (transfer->cancelled()) {
        transfer->finish(std::nullopt);
        continue;
      }
      launch(std::move(transfer));
    }
  }

  // Cancelled transfers leave; paused ones with room again go on.
  void look_at_running() {
    for (auto it = running_.begin(); it != running_.end();) {
      Transfer& transfer = *it->second;
      if (transfer.cancelled()) {
        // The handle leaves the multi handle before end_hop() frees the header list. The code
        // passed on does not matter, as end_hop() tests for the cancel first.
        curl_multi_remove_handle(multi_, it->first);
        transfer.end_hop(CURLE_ABORTED_BY_CALLBACK);
        it = running_.erase(it);
        continue;
      }
      // libcurl may call on_body from inside this call, which takes the transfer's lock;
      // may_resume() has released it by then.
      if (transfer.may_resume()) curl_easy_pause(it->first, CURLPAUSE_CONT);
      ++it;
    }
  }

  void end_finished_hops() {
    // Results are copied out first, because a message from curl_multi_info_read does not survive
    // the removal of its handle.
    std::vector<std::pair<CURL*, CURLcode>> done;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
      if (msg->msg == CURLMSG_DONE) done.emplace_back(msg->easy_handle, msg->data.result);
    for (const auto& [handle, result] : done) {
      auto it = running_.find(handle);
      if (it == running_.end()) continue;
      auto transfer = std::move(it->second);
      // The old entry must go before launch(): a redirect reuses the same handle, and emplace does
      // nothing when the key is already there.
      running_.erase(it);
      curl_multi_remove_handle(multi_, handle);
      if (transfer->end_hop(result)) launch(std::move(transfer));
    }
  }

  CURLM* multi_;
  bool started_ = false;
  // Guards incoming_ only.
  std::mutex mutex_;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;  // the loop's thread only
};

Transfer::Transfer(RequestSpec spec, UrlJudge judge, TransferSettings settings)
    : spec_(std::move(spec)), judge_(std::move(judge)), settings_(std::move(settings)) {
  url_ = spec_.url;
  // The origin the page itself asked for; end_hop() compares redirect targets with it.
  first_origin_ = shell::url_origin(url_);
}

// Gives unread bytes back to the shared count, which would otherwise stay too high for good. No
// lock is needed, as no other owner is left.
Transfer::~Transfer() { drop_buffer(); }

size_t Transfer::buffered_total() { return g_buffered.load(); }

void Transfer::start() { ClientLoop::shared().add(shared_from_this()); }

// The callback may refer to the local promise because get() waits until it is set. On the loop's
// thread this would block the very thread that brings the answer, unless it is known already.
Result<ResponseHead> Transfer::wait_head() {
  std::promise<Result<ResponseHead>> answer;
  auto head = answer.get_future();
  on_head([&answer](Result<ResponseHead> r) { answer.set_value(std::move(r)); });
  return head.get();
}

Result<std::string> Transfer::read_chunk() {
  std::promise<Result<std::string>> answer;
  auto chunk = answer.get_future();
  on_chunk([&answer](Result<std::string> r) { answer.set_value(std::move(r)); });
  return chunk.get();
}

// The waiter is queued even when the head is already there, so serve() is the one place that
// answers, in order.
void Transfer::on_head(HeadDone done) {
  {
    std::lock_guard lock(mutex_);
    head_waiters_.push_back(std::move(done));
  }
  serve();
}

void Transfer::on_chunk(ChunkDone done) {
  {
    std::lock_guard lock(mutex_);
    chunk_waiters_.push_back(std::move(done));
  }
  serve();
}

void Transfer::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    drop_buffer();
  }
  // Waiters are answered at once, without waiting for the loop; the wake then lets it remove the
  // handle early.
  serve();
  ClientLoop::shared().wake();
}

bool Transfer::cancelled() {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// No error means a normal end or a cancel. The first error is kept. Cookies still unsaved here
// come from hops whose head never reached the page, such as a redirect with a refused target.
void Transfer::finish(std::optional<std::string> error) {
  if (cookies_unsaved_ && settings_.cookies) {
    cookies_unsaved_ = false;
    save_cookies([] {});
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (error && !error_) error_ = std::move(error);
  }
  serve();
}

void Transfer::save_cookies(std::function<void()> then) {
  // The jar's shared_ptr is copied, so the write can outlast the transfer. `then` runs even if
  // saving fails, so a full disk does not hold back the response.
  TaskPool::shared().submit([cookies = settings_.cookies, then = std::move(then)] {
    (void)cookies->save();
    then();
  });
}

// Answers are gathered under the lock and the callbacks run after it, because a callback may well
// ask for the next chunk and so come back here.
void Transfer::serve() {
  std::vector<std::pair<HeadDone, Result<ResponseHead>>> heads;
  std::vector<std::pair<ChunkDone, Result<std::string>>> chunks;
  bool room = false;
  {
    std::lock_guard lock(mutex_);
    while (!head_waiters_.empty()) {
      std::optional<Result<ResponseHead>> answer;
      // The order decides the answer: a cancel beats everything, and a head that has arrived beats
      // a later error, so a response that breaks off in its body still shows its head.
      if (cancelled_) answer.emplace(fail("request cancelled"));
      else if (head_) answer.emplace(*head_);
      else if (head_saving_) break;
      else if (error_) answer.emplace(fail(*error_));
      else if (ended_) answer.emplace(fail("the request ended without a response"));
      if (!answer) break;
      heads.emplace_back(std::move(head_waiters_.front()), std::move(*answer));
      head_waiters_.pop_front();
    }
    while (!chunk_waiters_.empty()) {
      std::optional<Result<std::string>> answer;
      if (cancelled_) {
        answer.emplace(fail("request cancelled"));
      } else if (!chunks_.empty()) {
        answer.emplace(take_chunk());
        // Reading from a paused transfer may have made room, so the loop is woken to check
        // may_resume().
        room = room || paused_;
      } else if (ended_) {
        if (error_) answer.emplace(fail(*error_));
        else answer.emplace(std::string());
      }
      if (!answer) break;
      chunks.emplace_back(std::move(chunk_waiters_.front()), std::move(*answer));
      chunk_waiters_.pop_front();
    }
  }
  if (room) ClientLoop::shared().wake();
  for (auto& [done, answer] : heads) done(std::move(answer));
  for (auto& [done, answer] : chunks) done(std::move(answer));
}

// Joins small pieces and splits large ones. With a limit of 10 and pieces of 6 and 7 bytes, the
// first is moved out whole, 4 bytes of the second are appended, and its last 3 stay for the next
// read.
std::string Transfer::take_chunk() {
  std::string out;
  while (!chunks_.empty() && out.size() < settings_.chunk_limit) {
    std::string& front = chunks_.front();
    const size_t take = std::min(front.size(), settings_.chunk_limit - out.size());
    if (out.empty() && take == front.size()) {
      out = std::move(front);
    } else {
      out.append(front, 0, take);
    }
    // A front that was moved out above is now empty and no longer `take` bytes long, so the second
    // test is what removes it.
    if (take == front.size() || front.empty()) {
      chunks_.pop_front();
    } else {
      front.erase(0, take);
    }
  }
  buffered_ -= out.size();
  g_buffered -= out.size();
  return out;
}

void Transfer::drop_buffer() {
  // Subtracts only what is still counted; a second call, as from the destructor after a cancel,
  // subtracts 0.
  g_buffered -= buffered_;
  buffered_ = 0;
  chunks_.clear();
}

bool Transfer::may_resume() {
  std::lock_guard lock(mutex_);
  if (!paused_ || cancelled_) return false;
  // Resuming waits until the buffer is below half its limit, 2 MiB of the default 4 MiB, so the
  // transfer does not pause and resume with each small read.
  if (buffered_ >= settings_.buffer_limit / 2) return false;
  // An empty buffer skips this test, matching on_body, so a page that has read everything is not
  // held up by other bodies.
  if (buffered_ > 0 && g_buffered.load() >= kBufferBudget) return false;
  paused_ = false;
  return true;
}

Status Transfer::begin_hop() {
  // Runs for each hop, before a handle exists or is touched, so redirect targets are judged just
  // like the first URL.
  QM_TRY_VOID(judge_(url_));
  // The handle is made once and serves all hops. Options set in this block carry over; those that
  // depend on the URL, method, headers or proxy are set again below.
  if (!easy_) {
    easy_ = std::make_unique<Easy>();
    if (easy_->handle == nullptr) return fail("could not start the HTTP client");
    CURL* h = easy_->handle;
    // Keeps libcurl from using signals, which are unsafe in a process with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_kit::open_sockets_close_on_exec(h);
    // If libcurl followed redirects itself, their targets would bypass judge_.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Otherwise a proxy's answer to CONNECT would reach on_header and be taken for the response's
    // head.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy_->errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::on_header);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::on_body);
    if (spec_.connect_timeout)
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(spec_.connect_timeout->count()));
    if (!settings_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
    if (settings_.cookies) settings_.cookies->attach(h);
  }
  CURL* h = easy_->handle;
  // This frees the previous Hop, which the handle may still point to, so the callback pointers
  // must be set again below before the handle runs.
  hop_ = std::make_unique<Hop>(Hop{this, {}, false, false, std::nullopt, std::nullopt});

  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  // Undoes the method settings of the hop before, so a POST turned into a GET by a 303 does not go
  // out as a POST again.
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  const std::string& method = spec_.method;
  if (method == "HEAD") {
    // NOBODY, not a custom "HEAD", tells libcurl that no body follows; otherwise it could wait for
    // one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (spec_.body || method == "POST") {
    const size_t size = spec_.body ? spec_.body->size() : 0;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    // libcurl does not copy these bytes, so spec_.body must stay unchanged until the hop ends. The
    // empty string serves a POST without a body, because a null pointer would make libcurl ask a
    // read callback for data.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, spec_.body ? spec_.body->data() : "");
    // Other methods with a body use the POST path under their own name, so a PUT sends its bytes
    // as a POST would.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  headers_.reset();
  for (const auto& [name, value] : spec_.headers) append(headers_, name + ": " + value);
  // No header the page did not ask for: no form content type for a body, no "Expect" round trip.
  if (spec_.body && !has_header(spec_.headers, "content-type")) append(headers_, "Content-Type:");
  if (!has_header(spec_.headers, "expect")) append(headers_, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());

  const bool secure = lower(url_.substr(0, 6)) == "https:";
  // The proxy for the URL's own scheme wins over all_proxy. It is chosen per hop, since a redirect
  // may go from http to https.
  const auto& proxy = secure ? (spec_.https_proxy ? spec_.https_proxy : spec_.all_proxy)
                             : (spec_.http_proxy ? spec_.http_proxy : spec_.all_proxy);
  // All four options are set even without a proxy, because null clears what an earlier hop left in
  // the handle.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->url.c_str() : nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy && !proxy->no_proxy.empty() ? proxy->no_proxy.c_str() : nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy && !proxy->username.empty() ? proxy->username.c_str() : nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy && !proxy->password.empty() ? proxy->password.c_str() : nullptr);

  curl_easy_setopt(h, CURLOPT_HEADERDATA, hop_.get());
  curl_easy_setopt(h, CURLOPT_WRITEDATA, hop_.get());
  // Cleared so that a failure without details does not show an earlier hop's message.
  easy_->errbuf[0] = '\0';
  return ok();
}

bool Transfer::end_hop(int code) {
  const auto result = static_cast<CURLcode>(code);
  CURL* h = easy_->handle;
  Hop& hop = *hop_;
  // The handle must let go of the list before it is freed, since libcurl keeps only a pointer to
  // it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  headers_.reset();
  // A redirect's cookies are written with the head of the response it leads to, or when the
  // request ends without one.
  cookies_unsaved_ = cookies_unsaved_ || hop.saw_cookie;

  if (cancelled()) {
    finish(std::nullopt);
    return false;
  }
  if (hop.failure) {
    finish(std::move(hop.failure));
    return false;
  }
  if (hop.redirect) {
    std::string next = std::move(*hop.redirect);
    // With a limit of 20, the twentieth redirect is followed and the twenty-first ends the
    // request.
    if (++followed_ > spec_.max_redirections) {
      finish(describe("error following redirect", next, "too many redirects"));
      return false;
    }
    // A 303, and a 301 or 302 answering a POST, continue as a GET without the body.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A 307 or 308 keeps its method and body, and a HEAD stays a HEAD after a 303.
    if ((status == 303 && spec_.method != "HEAD") || ((status == 301 || status == 302) && spec_.method == "POST")) {
      spec_.method = "GET";
      spec_.body.reset();
    }
    // Credentials the page set for one site never travel to another.
    if (shell::url_origin(next) != first_origin_) {
      std::erase_if(spec_.headers, [](const auto& header) {
        const std::string name = lower(header.first);
        return name == "authorization" || name == "cookie" || name == "proxy-authorization";
      });
    }
    url_ = std::move(next);
    // The new URL has not been judged yet; launch() does that through begin_hop().
    return true;
  }
  if (result == CURLE_OK) {
    finish(std::nullopt);
    return false;
  }
  // errbuf, when filled, says more about this failure than the general text for the code.
  const std::string cause =
      easy_->errbuf[0] != '\0' ? std::string(easy_->errbuf) : std::string(curl_easy_strerror(result));
  finish(describe(hop.head_done ? "error decoding response body" : "error sending request", url_, cause));
  return false;
}

}  // namespace qm::plugins::http
