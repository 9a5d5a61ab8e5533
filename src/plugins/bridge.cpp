/*
 * Supplies the plugin bridge's socket-free pieces: checks of the bearer token and the request
 * fields, the JSON bodies, and the upkeep of the session table. The functions that take a
 * PluginSessionMap work on the caller's map and take no lock, so whoever passes the shared table
 * must hold the sessions lock. The two that take a PluginBridgeState lock for themselves. Ages are
 * measured on the steady clock, and wall-clock time is used only for what the list reports.
 */
#include "plugins/bridge.h"

#include <algorithm>
#include <charconv>

#include "core/ids.h"
#include "mcp/rules.h"

namespace qm::plugins {

namespace {

constexpr size_t kHelloTextMax = 200;
constexpr auto kDefaultWait = std::chrono::milliseconds(20'000);
constexpr auto kLongestWait = std::chrono::milliseconds(30'000);

// The second member is tried whenever the first gives no usable text, not only when it is absent:
// with name "  " and id "a1" the result is "a1".
std::optional<std::string> first_text(const rec::Value& request, std::string_view object, std::string_view first,
                                      std::string_view second) {
  auto it = request.find(object);
  if (it == request.end() || !it->is_object()) return std::nullopt;
  if (auto text = bounded_text(*it, first, kHelloTextMax)) return text;
  return bounded_text(*it, second, kHelloTextMax);
}

}  // namespace

std::string plugin_error_body(std::string_view code, std::string_view message) {
  rec::Value body{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
  return rec::dump(body);
}

std::string pairing_code(std::uint16_t port, std::string_view token) {
  return "QMS1-" + std::to_string(port) + "-" + std::string(token);
}

PluginBridgeInfo bridge_info_of(std::optional<std::uint16_t> port, std::optional<std::string> token) {
  PluginBridgeInfo info;
  // The pairing code is built before the token is moved into the record below.
  if (port && token) info.pairing = pairing_code(*port, *token);
  info.port = port;
  info.token = std::move(token);
  return info;
}

std::string compact_uuid() {
  std::string id = uuid_v4();
  std::erase(id, '-');
  return id;
}

bool plugin_token_matches(std::optional<std::string_view> raw, const std::optional<std::string>& token) {
  constexpr std::string_view kPrefix = "Bearer ";
  auto header = mcp::header_text(raw);
  if (!token || !header || header->substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view presented = trim_space(header->substr(kPrefix.size()));
  const std::string_view expected = *token;
  // Every position up to the longer length is compared, so the time says nothing about where the
  // first difference lies; a length difference alone fails.
  const size_t n = std::max(presented.size(), expected.size());
  // The length difference has to be counted here, because the loop reads missing positions as 0
  // and would take "abc" and "abc" plus a zero byte for equal.
  unsigned diff = presented.size() != expected.size() ? 1u : 0u;
  for (size_t i = 0; i < n; ++i) {
    auto a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0u;
    auto b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0u;
    diff |= a ^ b;
  }
  return diff == 0;
}

// Walks the query one "&" piece at a time and lets the first "wait=" decide: "a=1&wait=45000"
// skips "a=1", reads 45000 and is cut to 30 s.
std::chrono::milliseconds long_poll_wait(std::string_view query) {
  constexpr std::string_view kKey = "wait=";
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (piece.starts_with(kKey)) {
      std::string_view digits = piece.substr(kKey.size());
      std::uint64_t ms = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
      // The digits must fill the whole piece, so "wait=" and "wait=5s" both give the default, and
      // a later "wait=" is not tried.
      if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultWait;
      return std::min(std::chrono::milliseconds(ms), kLongestWait);
    }
    if (amp == std::string_view::npos) return kDefaultWait;
    query.remove_prefix(amp + 1);
  }
}

std::string request_type(const std::optional<rec::Value>& request) {
  if (!request || !request->is_object()) return {};
  auto it = request->find("type");
  if (it == request->end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

Hello read_hello(const rec::Value& request) {
  Hello hello;
  if (!request.is_object()) return hello;
  hello.plugin = first_text(request, "plugin", "name", "id");
  hello.document = first_text(request, "document", "path", "title");
  return hello;
}

std::string events_body(const std::deque<std::string>& events) {
  // The fixed text around the events is 23 bytes, and each event adds its length and at most one
  // comma, so the body never outgrows the reservation. Two events of 10 bytes reserve 46 and use
  // 44.
  size_t total = 24;
  for (const auto& e : events) total += e.size() + 1;
  std::string body;
  body.reserve(total);
  body += R"({"ok":true,"events":[)";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) body += ',';
    body += events[i];
  }
  body += "]}";
  return body;
}

std::vector<PluginSessionInfo> plugin_session_list(const PluginSessionMap& sessions, std::uint64_t now_ms,
                                                   SteadyClock::time_point now) {
  std::vector<PluginSessionInfo> list;
  list.reserve(sessions.size());
  for (const auto& [id, s] : sessions) {
    // last_seen is a steady-clock time and cannot be reported as a date, so its age is subtracted
    // from now_ms: 5 s ago at 1'000'000 gives 995'000. A last_seen later than now counts as age 0.
    auto since = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - s.last_seen).count());
    auto ago = static_cast<std::uint64_t>(since);
    bool live = std::chrono::duration_cast<std::chrono::seconds>(now - s.last_seen) < kLiveWindow;
    list.push_back({id, s.plugin, s.document, s.connected_at, now_ms > ago ? now_ms - ago : 0, live, s.calls});
  }
  // Sessions with the same connected_at keep the map's order, by id, so the list does not shuffle
  // between calls.
  std::stable_sort(list.begin(), list.end(),
                   [](const PluginSessionInfo& a, const PluginSessionInfo& b) { return a.connected_at > b.connected_at; });
  return list;
}

Result<std::vector<PluginSessionInfo>> plugin_session_list(PluginBridgeState& state) {
  QM_TRY(auto sessions, state.sessions.lock());
  return plugin_session_list(*sessions, unix_millis(), SteadyClock::now());
}

// Takes sessions_emission and then, through plugin_session_list, the sessions lock, so a caller
// must have released the sessions lock first.
void emit_plugin_sessions(PluginBridgeState& state) {
  std::lock_guard in_order(state.sessions_emission);
  auto list = plugin_session_list(state);
  if (!list) return;
  (void)state.emit(kSessionsEvent, rec::write(*list));
}

size_t drop_oldest_plugin_sessions(PluginSessionMap& sessions, size_t limit) {
  size_t dropped = 0;
  // Stops at one below the limit: 256 sessions with a limit of 256 lose one. The empty check ends
  // the loop when the limit is 0.
  while (!sessions.empty() && sessions.size() >= limit) {
    auto oldest = std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
      return a.second.last_seen < b.second.last_seen;
    });
    oldest->second.notify();
    sessions.erase(oldest);
    ++dropped;
  }
  return dropped;
}

void prune_idle_plugin_sessions(PluginSessionMap& sessions, SteadyClock::time_point now, std::chrono::milliseconds idle_limit) {
  // Whole sessions go first, uploads included, so the loop below visits only the survivors.
  std::erase_if(sessions, [&](const auto& entry) { return now - entry.second.last_seen >= idle_limit; });
  for (auto& [id, session] : sessions) prune_idle_uploads(session.uploads, now, idle_limit);
}

}  // namespace qm::plugins
