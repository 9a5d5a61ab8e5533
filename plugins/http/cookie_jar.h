// The HTTP client's cookie store, one per application: libcurl's cookie engine shared by every
// request (so domain, path, secure and expiry rules are libcurl's), kept in a file of the
// application data folder. Cookies that outlive the session are written back atomically after a
// response sets one; session cookies end with the process.
#pragma once

#include <curl/curl.h>

#include <array>
#include <filesystem>
#include <mutex>

#include "core/result.h"

namespace qm::plugins::http {

class CookieJar {
 public:
  // Loads the cookies the file holds (a missing file is an empty store).
  explicit CookieJar(std::filesystem::path file);
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Lets the request send and store cookies through this store.
  void attach(CURL* easy);
  // Writes the lasting cookies to the file (mode 0600), replacing it in one step.
  Status save();

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data data, void* user);

  std::filesystem::path file_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex save_mutex_;
};

}  // namespace qm::plugins::http
