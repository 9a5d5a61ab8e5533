/*
 * Supports the decision server from outside: vets model ids, finds a port, makes a work folder,
 * exchanges HTTP with the server and watches or ends its child process. The liveness check and the
 * stop both hold the `RecordedPid` lock while they look at the child, and clear the id once it no
 * longer runs, so a reader under that lock does not meet the id of a child already reaped here.
 * The HTTP client keeps one libcurl handle across exchanges, so options set by one exchange are
 * still in force in the next.
 */
#include "tavik_python/support.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "curl_kit/curl_kit.h"
#include "job_process/fd.h"
#include "job_process/registry.h"

namespace qm::tavik_python {

namespace fs = std::filesystem;

// An explicit stop sets `stopped`, so it is not repeated here. `recorded` must be set by now,
// because the stop locks through it.
TavikServer::~TavikServer() {
  if (!stopped) stop_tavik_server(*this);
}

// Splits at the first "@": "corvenhale/tavik-4b" and "corvenhale/tavik-4b@" pass, while
// "corvenhale/tavik-4b@main" fails because its revision has 4 characters instead of 40. A second
// "@" lands in the revision and fails the digit check.
bool is_known_decision_repo(std::string_view request) {
  size_t at = request.find('@');
  std::string_view repo = request.substr(0, at);
  bool known = false;
  for (const char* id : kKnownDecisionRepos) known = known || repo == id;
  if (!known) return false;
  if (at == std::string_view::npos) return true;
  std::string_view revision = request.substr(at + 1);
  if (revision.empty()) return true;
  if (revision.size() != 40) return false;
  for (char c : revision) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool child_still_running(TavikServer& server) {
  std::unique_lock lock(server.recorded->mutex);
  bool running = false;
  if (!server.child.reaped() && server.child.pidfd() >= 0) {
    // With WNOHANG, waitid also returns 0 when nothing has exited; only `si_pid` tells the cases
    // apart, so it starts at zero. A failing waitid counts as not running.
    siginfo_t info{};
    // WNOWAIT: the child stays unreaped (and tracked) until the stop reaps it.
    int rc = ::waitid(P_PIDFD, static_cast<id_t>(server.child.pidfd()), &info, WEXITED | WNOHANG | WNOWAIT);
    running = rc == 0 && info.si_pid == 0;
  }
  if (!running) server.recorded->pid.reset();
  return running;
}

std::optional<uint32_t> stop_tavik_server(TavikServer& server) {
  server.stopped = true;
  // Held through kill and reap, so no other holder of the lock can act on the id between the
  // child's death and its clearing.
  std::unique_lock lock(server.recorded->mutex);
  std::optional<uint32_t> code;
  if (!server.child.reaped() && server.child.pidfd() >= 0) {
    job_process::kill_tracked_tree(server.child.pid());
    auto waited = job_process::wait_and_untrack(server.child);
    if (waited) code = *waited;
  }
  server.recorded->pid.reset();
  // The keeper ends last because the child dies with it. Its promise must be fulfilled before the
  // join, or the join would not return; once joined it is no longer joinable, so a second stop
  // does not set the promise again, which would throw.
  if (server.keeper.joinable()) {
    server.release->set_value();
    server.keeper.join();
  }
  if (!server.work_folder.empty()) {
    std::error_code ec;
    fs::remove_all(server.work_folder, ec);
  }
  return code;
}

// Binds to port 0, which makes the kernel choose a free port, then reads the choice back with
// getsockname. Only the number is returned, so nothing reserves the port for the caller.
Result<uint16_t> free_loopback_port() {
  job_process::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return fail(std::string("no free port: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock.get(), 1) != 0)
    return fail(std::string("no free port: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(std::strerror(errno));
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

Result<fs::path> make_work_folder() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return fail("work folder: " + ec.message());
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the folder name.
  long long nanos = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  fs::path folder = temp / ("quillmoor-tavik-" + std::to_string(::getpid()) + "-" + std::to_string(nanos));
  // mkdir fails on an existing folder, which fs::create_directory would accept silently.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(std::string("work folder: ") + std::strerror(errno));
  return folder;
}

namespace {

// Runs once per received piece, so the body grows by appending. Returning a count other than the
// one offered would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl calls this while a transfer runs, idle or not; non-zero gives the transfer up.
int ask_keep_waiting(void* keep_waiting, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(keep_waiting))() ? 0 : 1;
}

}  // namespace

Result<std::unique_ptr<LoopbackHttpClient>> LoopbackHttpClient::create() {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* handle = curl_easy_init();
  if (!handle) return fail("could not create the HTTP client");
  // An empty proxy and "*" for no-proxy: neither the proxy variables nor any default apply.
  if (curl_easy_setopt(handle, CURLOPT_PROXY, "") != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_NOPROXY, "*") != CURLE_OK) {
    // No client object owns the handle yet, so it is freed by hand.
    curl_easy_cleanup(handle);
    return fail("could not turn the HTTP client's proxy off");
  }
  return std::unique_ptr<LoopbackHttpClient>(new LoopbackHttpClient(handle));
}

LoopbackHttpClient::~LoopbackHttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

// Any HTTP status, 404 or 500 included, comes back as a reply; only a failed transfer yields a
// fault. The body and `keep_waiting` are handed to libcurl by pointer and must live until the
// transfer ends.
std::pair<std::optional<HttpReply>, HttpFault> LoopbackHttpClient::exchange(const std::string& url,
                                                                           const std::vector<std::string>& headers,
                                                                           const std::optional<std::string>& body,
                                                                           std::chrono::milliseconds limit,
                                                                           const std::function<bool()>& keep_waiting) {
  CURL* curl = static_cast<CURL*>(handle_);
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  HttpReply reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // Keeps libcurl from using signals for time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_kit::open_sockets_close_on_exec(curl);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (keep_waiting) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ask_keep_waiting);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &keep_waiting);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  } else {
    // Set explicitly because an earlier exchange may have left the progress callback switched on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  }
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    // The explicit size lets a body contain zero bytes; without it libcurl would measure the body
    // with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(curl);
  // The reused handle must let go of the list before it is freed, or it would keep a dangling
  // pointer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The status stays 0 until a response header arrives: a refused connection gives `reply_started`
  // false, a body cut off after a 200 gives true.
  if (rc != CURLE_OK) return {std::nullopt, HttpFault{reply.status != 0, curl_easy_strerror(rc)}};
  return {std::move(reply), HttpFault{}};
}

Result<std::unique_ptr<LoopbackHttpClient>> loopback_http_client() { return LoopbackHttpClient::create(); }

}  // namespace qm::tavik_python
