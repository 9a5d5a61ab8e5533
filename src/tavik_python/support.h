// The small operations the decision server relies on: the model repository check, a free loopback
// port, a proxy-free HTTP client for that port, a fresh work folder, and the liveness check and stop
// of a running server.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "tavik_python/tavik_python_state.h"

namespace qm::tavik_python {

inline constexpr const char* kKnownDecisionRepos[] = {"corvenhale/tavik-0.8b", "corvenhale/tavik-4b",
                                                      "corvenhale/tavik-9b", "corvenhale/tavik-27b"};

// A known repository id, optionally followed by "@" and an empty or 40-hex-digit revision.
bool is_known_decision_repo(std::string_view request);

// True while the server's child runs; otherwise clears the recorded id. Never reaps the child.
bool child_still_running(TavikServer& server);

// Kills the child with its tree, waits for it, clears the recorded id and removes the work folder
// (failures ignored). The exit code when the child was reaped here.
std::optional<uint32_t> stop_tavik_server(TavikServer& server);

// A port that was free on 127.0.0.1, or "no free port: <error>".
Result<uint16_t> free_loopback_port();

// "quillmoor-tavik-<pid>-<nanoseconds>" in the system temporary folder, created (it must not exist);
// or "work folder: <error>".
Result<std::filesystem::path> make_work_folder();

struct HttpReply {
  long status = 0;
  std::string body;
};

// Why an exchange failed: before any reply arrived (connection, time-out) or while its body was read.
struct HttpFault {
  bool reply_started = false;
  std::string text;
};

// An HTTP client for 127.0.0.1 that ignores every proxy setting.
class LoopbackHttpClient {
 public:
  static Result<std::unique_ptr<LoopbackHttpClient>> create();
  ~LoopbackHttpClient();
  LoopbackHttpClient(const LoopbackHttpClient&) = delete;
  LoopbackHttpClient& operator=(const LoopbackHttpClient&) = delete;

  // `body` none: GET; otherwise POST with that body. `limit` zero: no time-out. `keep_waiting`, when
  // given, is asked while the exchange waits (at least about once a second); once it answers false
  // the exchange is given up, as a failure before any reply.
  std::pair<std::optional<HttpReply>, HttpFault> exchange(const std::string& url,
                                                           const std::vector<std::string>& headers,
                                                           const std::optional<std::string>& body,
                                                           std::chrono::milliseconds limit,
                                                           const std::function<bool()>& keep_waiting = {});

 private:
  explicit LoopbackHttpClient(void* handle) : handle_(handle) {}
  void* handle_;
};

Result<std::unique_ptr<LoopbackHttpClient>> loopback_http_client();

}  // namespace qm::tavik_python
