// Chunk-upload operations of the plugin bridge as an outside plugin sends them: the first line
// names the operation, the rest is its JSON request; a sequence of them runs against one session's
// uploads without a crash.
#include <chrono>
#include <string>
#include <string_view>

#include "plugins/chunks.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  qm::plugins::UploadMap uploads;
  auto now = qm::SteadyClock::time_point{};
  int id = 0;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view type = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t body_end = rest.find('\n');
    const std::string_view body = rest.substr(0, body_end);
    rest = body_end == std::string_view::npos ? std::string_view() : rest.substr(body_end + 1);
    auto request = qm::rec::parse(body);
    if (!request) continue;
    (void)qm::plugins::handle_chunk_op(uploads, type, *request, "u" + std::to_string(++id), now);
    now += std::chrono::seconds(1);
    (void)qm::plugins::prune_idle_uploads(uploads, now, std::chrono::seconds(30));
  }
  return 0;
}
