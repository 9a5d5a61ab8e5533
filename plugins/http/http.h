// The page's HTTP client ("plugin:http|…"): requests as handles of the calling window, every URL
// and redirect target judged by the call's URL scope, the response head first, then the body in
// chunks; a cookie store per application.
//
//   fetch {clientConfig: {method, url, headers: [[name, value]…], connectTimeout, maxRedirections,
//          proxy}} (a body travels as the raw payload with the arguments in "x-qm-args") → rid
//   fetch_send {rid} → {status, statusText, headers, url, rid (of the body)}
//   fetch_read_body {rid} → the next chunk as bytes, empty at the end
//   fetch_cancel {rid}, fetch_cancel_body {rid} → null
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "shell/plugin.h"

namespace qm::plugins::http {

inline constexpr std::string_view kPluginName = "http";
// Requests one page may hold open at once (waiting for their head, running, or with a body it has not
// read to its end); past it "fetch" is refused until the page reads or cancels some.
inline constexpr size_t kMaxOpenRequests = 256;
// The cookie store's file in the application data folder.
inline constexpr std::string_view kCookieFile = "http-cookies.txt";

struct Options {
  // Where the cookies are kept; empty: kCookieFile in the application data folder.
  std::filesystem::path cookie_file;
  // Certificates to trust instead of the system's store (tests only).
  std::string ca_file;
};

std::unique_ptr<shell::Plugin> make_plugin(Options options = {});

}  // namespace qm::plugins::http
