/*
 * Answers the page's fetch commands in stages, each stage a handle in the app's resource table.
 * "fetch" checks the request and its URL, starts a transfer and returns a request handle;
 * "fetch_send" waits for the response head and trades that handle for a body handle;
 * "fetch_read_body" then gives one chunk per call until an empty one marks the end. Both handles
 * share one transfer, and closing either cancels it. Each transfer also holds a claim that counts
 * against its window's limit of open requests, and the cookie store is shared by all of them.
 */
#include "plugins/http/http.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>

#include "curl_kit/curl_kit.h"
#include "permissions/url_scope.h"
#include "plugins/http/cookie_jar.h"
#include "plugins/http/transfer.h"
#include "plugins/call_args/call_args.h"
#include "shell/app.h"
#include "shell/invoke.h"
#include "shell/resources.h"

namespace qm::plugins::http {

namespace {

using nlohmann::json;

// The page sets at most this much of request headers (names and values together).
constexpr size_t kRequestHeaderLimit = 64 * 1024;

// Stands for a transfer whose head the page has not received yet. Closing it cancels the transfer,
// so send() uses take() when it passes the transfer on to a FetchBody.
struct FetchRequest final : shell::Resource {
  static constexpr std::string_view kKind = "fetch request";
  explicit FetchRequest(std::shared_ptr<Transfer> t) : transfer(std::move(t)) {}
  std::string_view kind() const override { return kKind; }
  void close() override { transfer->cancel(); }
  std::shared_ptr<Transfer> transfer;
};

struct FetchBody final : shell::Resource {
  static constexpr std::string_view kKind = "fetch body";
  explicit FetchBody(std::shared_ptr<Transfer> t) : transfer(std::move(t)) {}
  std::string_view kind() const override { return kKind; }
  void close() override { transfer->cancel(); }
  std::shared_ptr<Transfer> transfer;
};


// Accepts a plain URL string or an object with a string `url`. Optional fields of the wrong type
// are passed over, while a missing `url` is an error.
Result<ProxySettings> read_proxy(const json& value) {
  ProxySettings proxy;
  if (value.is_string()) {
    proxy.url = value.get<std::string>();
    return proxy;
  }
  if (!value.is_object() || !value.contains("url") || !value["url"].is_string()) return fail("invalid proxy settings");
  proxy.url = value["url"].get<std::string>();
  if (auto no = value.find("noProxy"); no != value.end() && no->is_string()) proxy.no_proxy = no->get<std::string>();
  if (auto auth = value.find("basicAuth"); auth != value.end() && auth->is_object()) {
    if (auth->contains("username") && (*auth)["username"].is_string()) proxy.username = (*auth)["username"].get<std::string>();
    if (auth->contains("password") && (*auth)["password"].is_string()) proxy.password = (*auth)["password"].get<std::string>();
  }
  return proxy;
}

Result<RequestSpec> read_request(const json& args) {
  auto config = args.find("clientConfig");
  if (config == args.end() || !config->is_object()) return fail("missing field `clientConfig`");
  RequestSpec spec;
  auto url = config->find("url");
  if (url == config->end() || !url->is_string()) return fail("missing field `url`");
  spec.url = url->get<std::string>();
  if (auto method = config->find("method"); method != config->end() && !method->is_null()) {
    if (!method->is_string() || !is_token(method->get_ref<const std::string&>())) return fail("invalid http method");
    spec.method = method->get<std::string>();
    // "patch" is sent as "PATCH"; the cast to unsigned char keeps toupper defined for every byte.
    std::transform(spec.method.begin(), spec.method.end(), spec.method.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  }
  size_t header_bytes = 0;
  if (auto headers = config->find("headers"); headers != config->end() && !headers->is_null()) {
    QM_TRY_VOID(read_headers(*headers, [&](const std::string& n, const std::string& v) -> Status {
      // The total runs over all headers and is checked before each is kept: 40000 bytes and then
      // 30000 make 70000, past the 65536 allowed, and the whole request is refused.
      header_bytes += n.size() + v.size();
      if (header_bytes > kRequestHeaderLimit) return fail("request headers are too large");
      spec.headers.emplace_back(n, v);
      return ok();
    }));
  }
  if (auto timeout = config->find("connectTimeout"); timeout != config->end() && !timeout->is_null()) {
    // Judged as a double before it is converted: a number past the integers (1e300) has no defined
    // conversion, and libcurl takes no longer wait than this.
    if (!timeout->is_number() || !(timeout->get<double>() >= 0 && timeout->get<double>() <= 2147483647.0))
      return fail("argument `connectTimeout` must be a number of milliseconds from 0 to 2147483647");
    // Fractions are cut, so 1500.7 gives 1500 ms. Anything below 1 becomes 1 ms, because libcurl
    // reads a connect timeout of 0 as its own default and not as no wait.
    spec.connect_timeout = std::chrono::milliseconds(static_cast<int64_t>(std::max(1.0, timeout->get<double>())));
  }
  if (auto redirects = config->find("maxRedirections"); redirects != config->end() && !redirects->is_null()) {
    // Refuses -1 and 2.5; a larger count is accepted but capped, so 5000 becomes 1000.
    if (!redirects->is_number_unsigned()) return fail("argument `maxRedirections` must be a whole number of at least 0");
    spec.max_redirections = static_cast<size_t>(std::min<uint64_t>(redirects->get<uint64_t>(), 1000));
  }
  if (auto proxy = config->find("proxy"); proxy != config->end() && proxy->is_object()) {
    if (auto all = proxy->find("all"); all != proxy->end()) { QM_TRY(spec.all_proxy, read_proxy(*all)); }
    if (auto http = proxy->find("http"); http != proxy->end()) { QM_TRY(spec.http_proxy, read_proxy(*http)); }
    if (auto https = proxy->find("https"); https != proxy->end()) { QM_TRY(spec.https_proxy, read_proxy(*https)); }
  }
  return spec;
}

// The head as the page gets it. A header's bytes are characters of ISO-8859-1, as the web's own
// fetch reads them (a redirect was followed to the bytes as sent); a URL a server named with bytes
// that are not UTF-8 still never stops the answer.
std::string head_json(const ResponseHead& head, shell::ResourceId body) {
  json headers = json::array();
  // Pairs in an array, not an object, so repeated names such as Set-Cookie all reach the page, in
  // order.
  for (const auto& [name, value] : head.headers)
    headers.push_back({curl_kit::latin1_to_utf8(name), curl_kit::latin1_to_utf8(value)});
  const json out = {{"status", head.status}, {"statusText", curl_kit::latin1_to_utf8(head.status_text)},
                    {"headers", std::move(headers)},
                    {"url", head.url}, {"rid", body}};
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The requests each window's page holds open: waiting for their head, running, or with a body not
// read to its end. A claim is held by its transfer and given back when the transfer ends.
class OpenRequests : public std::enable_shared_from_this<OpenRequests> {
 public:
  // Returns null when the window is at its limit. Checking and counting happen under one lock, so
  // two requests at once cannot both take the last place. The caller only has to keep the pointer:
  // dropping its last copy gives the place back.
  std::shared_ptr<void> claim(const std::string& window) {
    {
      std::lock_guard lock(mutex_);
      size_t& open = open_[window];
      if (open >= kMaxOpenRequests) return nullptr;
      ++open;
    }
    // The claim owns the counter through shared_from_this, so a transfer that ends after the
    // plugin is gone still has a counter to give back to.
    return std::make_shared<Claim>(shared_from_this(), window);
  }

 private:
  struct Claim {
    Claim(std::shared_ptr<OpenRequests> owner, std::string window) : owner(std::move(owner)), window(std::move(window)) {}
    // A window's entry goes when its count falls from 1 to 0, so the map holds no windows without
    // open requests.
    ~Claim() {
      std::lock_guard lock(owner->mutex_);
      if (auto it = owner->open_.find(window); it != owner->open_.end() && --it->second == 0) owner->open_.erase(it);
    }
    std::shared_ptr<OpenRequests> owner;
    std::string window;
  };

  std::mutex mutex_;
  std::map<std::string, size_t, std::less<>> open_;
};

class HttpPlugin final : public shell::Plugin {
 public:
  explicit HttpPlugin(Options options) : options_(std::move(options)) {}

  std::string name() const override { return std::string(kPluginName); }

  Status setup(shell::App& app, const json&) override {
    // libcurl must be initialised before the cookie store below creates its share and first
    // handle. Until setup has run, `cookies_` is null and no fetch may start.
    curl_kit::global_init();
    std::filesystem::path file = options_.cookie_file;
    if (file.empty()) {
      QM_TRY(auto data, app.path().app_data_dir());
      file = data / kCookieFile;
    }
    cookies_ = std::make_shared<CookieJar>(std::move(file));
    return ok();
  }

  // False means the command is not one of this plugin's and nothing was answered; true means it
  // was answered or will be. The name is checked before the arguments, so an unknown command is
  // not rejected for its arguments.
  bool handle(std::string_view command, shell::Invoke& call) override {
    if (command == "fetch") return answer(call, fetch(call));
    if (command != "fetch_send" && command != "fetch_read_body" && command != "fetch_cancel" &&
        command != "fetch_cancel_body")
      return false;
    auto args = call_args(call);
    if (!args) return answer(call, args.error());
    auto rid = rid_arg(*args);
    if (!rid) return answer(call, rid.error());
    if (command == "fetch_send") return answer(call, send(call, *rid));
    if (command == "fetch_read_body") return answer(call, read_body(call, *rid));
    if (command == "fetch_cancel") return answer(call, cancel<FetchRequest>(call, *rid));
    return answer(call, cancel<FetchBody>(call, *rid));
  }

 private:
  // A failure found before any work started is answered at once.
  static bool answer(shell::Invoke& call, Status status) {
    // Uses the call's own resolver, so a method may return an error only while that resolver is
    // still in place: send() and read_body() do all that can fail before they move it out.
    if (!status) call.resolver().reject(status.message());
    return true;
  }

  Status fetch(shell::Invoke& call) {
    QM_TRY(auto args, call_args(call));
    QM_TRY(auto spec, read_request(args));
    if (const shell::RawPayload* raw = call.raw()) spec.body = raw->bytes;
    const shell::CommandScopes& scopes = call.scopes();
    // The scopes are copied because the judge goes with the transfer and outlives this call.
    // Shared pointers let copies of the judge use the same two scopes.
    auto scope = std::make_shared<permissions::Scope>(permissions::Scope{scopes.allow, scopes.deny});
    auto global = std::make_shared<permissions::Scope>(permissions::Scope{scopes.global_allow, scopes.global_deny});
    UrlJudge judge = [scope, global](std::string_view url) {
      return permissions::check_url({scope.get()}, global.get(), url, permissions::kHttpRefusal);
    };
    // Judged before a place is claimed, so a refused URL leaves no handle and no count behind.
    QM_TRY_VOID(judge(spec.url));
    const std::string& label = call.caller().window_label;
    auto claim = open_->claim(label);
    if (!claim)
      return fail("too many open requests: a page may hold " + std::to_string(kMaxOpenRequests) +
                  " at once, read or cancel some first");
    TransferSettings settings;
    settings.cookies = cookies_;
    settings.ca_file = options_.ca_file;
    // The transfer holds the claim from here, so the place stays taken while the page reads the
    // body, whichever handle stands for it.
    settings.hold = std::move(claim);
    auto transfer = std::make_shared<Transfer>(std::move(spec), std::move(judge), std::move(settings));
    // Registered before the transfer starts, so there is already a handle through which it can be
    // cancelled. The page gets its number at once, without waiting for the network.
    const auto rid = call.app().resources().add(label, std::make_shared<FetchRequest>(transfer));
    transfer->start();
    call.resolver().resolve_json(json(rid).dump());
    return ok();
  }

  // Nothing waits on a thread of ours: the answer is given when the transfer has the head.
  Status send(shell::Invoke& call, shell::ResourceId rid) {
    QM_TRY(auto request, call.app().resources().get_as<FetchRequest>(call.caller().window_label, rid));
    auto resolver = std::make_shared<shell::Resolver>(std::move(call.resolver()));
    // Weak, because the transfer keeps the callback: a strong pointer in it would make the
    // transfer hold itself alive. The callback may run after this call has returned, so it
    // captures copies and the app's link, not `call`.
    std::weak_ptr<Transfer> weak = request->transfer;
    request->transfer->on_head([link = call.app().link(), label = call.caller().window_label, rid, weak,
                                resolver](Result<ResponseHead> head) {
      auto transfer = weak.lock();
      if (!head || !transfer) {
        // A request that failed is over: its handle goes, so it no longer counts as open. A
        // cancelled one was closed already (perhaps with the whole application).
        if (transfer && !transfer->cancelled())
          link->with([&](shell::App& app) { (void)app.resources().take(label, rid); });
        resolver->reject(head ? std::string("request cancelled") : head.message());
        return;
      }
      // The request has become its response: the handle that reads the body replaces it.
      link->with([&](shell::App& app) {
        (void)app.resources().take(label, rid);
        const auto body = app.resources().add(label, std::make_shared<FetchBody>(transfer));
        // The window may have closed while the head was awaited. Its handles were closed then, and
        // the one just added would be left over, so they are closed again, which cancels the
        // transfer.
        if (!app.window(label)) app.resources().close_window(label);
        resolver->resolve_json(head_json(*head, body));
      });
    });
    return ok();
  }

  // Gives one chunk per call: a body that arrives in two chunks takes three reads, the last
  // answered with empty bytes. That empty answer tells the page the body is over, and its handle
  // is gone by then.
  Status read_body(shell::Invoke& call, shell::ResourceId rid) {
    QM_TRY(auto body, call.app().resources().get_as<FetchBody>(call.caller().window_label, rid));
    auto resolver = std::make_shared<shell::Resolver>(std::move(call.resolver()));
    std::weak_ptr<Transfer> weak = body->transfer;
    body->transfer->on_chunk([link = call.app().link(), label = call.caller().window_label, rid, weak,
                              resolver](Result<std::string> chunk) {
      auto transfer = weak.lock();
      // The body is over. A cancelled one was closed already (perhaps with the whole application),
      // so the table is not touched then.
      if (chunk ? chunk->empty() : (transfer && !transfer->cancelled()))
        link->with([&](shell::App& app) { (void)app.resources().take(label, rid); });
      if (!chunk) {
        resolver->reject(chunk.message());
        return;
      }
      resolver->resolve_raw(std::move(*chunk));
    });
    return ok();
  }

  template <typename Handle>
  Status cancel(shell::Invoke& call, shell::ResourceId rid) {
    auto& resources = call.app().resources();
    const auto& label = call.caller().window_label;
    // Makes sure the number belongs to this window and to a handle of the expected kind before
    // closing it; close() alone is not told which kind is meant. Closing runs the handle's own
    // close(), which cancels the transfer.
    QM_TRY_VOID(resources.get_as<Handle>(label, rid));
    QM_TRY_VOID(resources.close(label, rid));
    call.resolver().resolve_null();
    return ok();
  }

  Options options_;
  std::shared_ptr<CookieJar> cookies_;
  // One counter for all windows of the plugin, shared with the claims that transfers hold.
  std::shared_ptr<OpenRequests> open_ = std::make_shared<OpenRequests>();
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin(Options options) { return std::make_unique<HttpPlugin>(std::move(options)); }

}  // namespace qm::plugins::http
