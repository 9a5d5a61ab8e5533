/*
 * Keeps cookies in a libcurl share object that request handles attach to, and carries the lasting
 * ones between that share and a file. The constructor feeds stored lines into the share through a
 * short-lived handle, and save() reads them back the same way. libcurl calls the lock functions
 * around its use of the share.
 */
#include "plugins/http/cookie_jar.h"

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/atomic_file.h"

namespace qm::plugins::http {

namespace {

// A session cookie has expiry 0; an expired one is not worth keeping either. Fields of a line:
// domain, tail match, path, secure, expiry, name, value.
bool lasting(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  // A line with too few fields or an expiry that is no number counts as not lasting, so a damaged
  // line is skipped and the rest still load.
  if (fields.size() < 7) return false;
  long long expiry = 0;
  try {
    expiry = std::stoll(fields[4]);
  } catch (...) {
    return false;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return expiry > now.count();
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

CookieJar::CookieJar(std::filesystem::path file) : file_(std::move(file)) {
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CookieJar::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CookieJar::unlock);
  // The lock functions get this pointer back, so the jar must stay at one address.
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);

  auto stored = read_file(file_);
  if (!stored) return;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return;
  attach(easy.get());
  std::stringstream lines(*stored);
  for (std::string line; std::getline(lines, line);) {
    // "#HttpOnly_" begins a real cookie line, not a comment.
    if (line.empty() || (line[0] == '#' && line.rfind("#HttpOnly_", 0) != 0)) continue;
    if (lasting(line)) curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str());
  }
}

// libcurl does not free a share still in use, so attached handles must be cleaned up first.
CookieJar::~CookieJar() { curl_share_cleanup(share_); }

void CookieJar::attach(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the engine on, reading no file of its own
}

Status CookieJar::save() {
  // Saves run one at a time, so an older list cannot replace a newer one.
  std::lock_guard guard(save_mutex_);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("could not start the HTTP client");
  attach(easy.get());
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK) return fail("could not read the cookies");
  std::string text = "# Netscape HTTP Cookie File\n";
  for (curl_slist* at = list; at != nullptr; at = at->next)
    if (lasting(at->data)) text += std::string(at->data) + "\n";
  curl_slist_free_all(list);
  AtomicWriteOptions options;
  options.mode = 0600;
  return write_file_atomic(file_, text, options);
}

void CookieJar::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CookieJar*>(user)->locks_[static_cast<size_t>(data)].lock();
}

void CookieJar::unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<CookieJar*>(user)->locks_[static_cast<size_t>(data)].unlock();
}

}  // namespace qm::plugins::http
