// The records of one text generation and the sink that carries them: token text as it comes,
// progress (the heartbeat while waiting and the prompt being read), and one final done or error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace qm::local_ai {

// Fixed texts of the progress stages and finish reasons.
namespace stage {
inline constexpr std::string_view queued = "queued";
inline constexpr std::string_view loading = "loading";
inline constexpr std::string_view prompt = "prompt";
}  // namespace stage
namespace finish {
inline constexpr std::string_view stop = "stop";
inline constexpr std::string_view length = "length";
inline constexpr std::string_view cancel = "cancel";
}  // namespace finish

struct GenToken {
  std::string text;  // never empty
  bool operator==(const GenToken&) const = default;
};
struct GenProgress {
  std::string_view stage;
  uint32_t done = 0;
  uint32_t total = 0;
  bool operator==(const GenProgress&) const = default;
};
struct GenDone {
  std::string_view finish;
  uint32_t prompt_tokens = 0;
  uint32_t completion_tokens = 0;
  bool operator==(const GenDone&) const = default;
};
struct GenError {
  std::string message;
  bool operator==(const GenError&) const = default;
};

using GenEvent = std::variant<GenToken, GenProgress, GenDone, GenError>;

// One JSON object, tag "type" first, members in their fixed order:
// {"type":"token","text":...}, {"type":"progress","stage":...,"done":...,"total":...},
// {"type":"done","finish":...,"promptTokens":...,"completionTokens":...}, {"type":"error","message":...}.
std::string encode_gen_event(const GenEvent& event);

// Where a generation's events go. Shared between a generation thread and its heartbeat thread, so
// implementations must be callable from any thread; a sink swallows its own delivery failures.
class GenEventSink {
 public:
  virtual ~GenEventSink() = default;
  virtual void send(GenEvent event) = 0;
};

// The page's per-call channel, as the command layer hands it over: delivers one event (in order)
// and reports whether the delivery worked. Failures are ignored by every sender.
using GenChannel = std::function<bool(const GenEvent&)>;

// Sends each event on the command's channel; a failed send is ignored.
class PageChannelSink final : public GenEventSink {
 public:
  explicit PageChannelSink(GenChannel channel) : channel_(std::move(channel)) {}
  void send(GenEvent event) override;

 private:
  GenChannel channel_;
};

}  // namespace qm::local_ai
