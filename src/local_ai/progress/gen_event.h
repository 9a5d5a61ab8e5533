// The records of one text generation and the sink that carries them: token text as it comes,
// progress (the heartbeat while waiting and the prompt being read), and one final done or error.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "local_ai/records/generation.h"

namespace qm::local_ai {

// The kinds of one generation's events (records of the channel).
using GenToken = GenEvent::Token;        // a piece of generated text, never empty
using GenProgress = GenEvent::Progress;  // heartbeat ("queued", "loading", counts 0) or "prompt"
using GenDone = GenEvent::Done;          // the last record of a successful run
using GenError = GenEvent::Error;        // the last record of a failed run

// One JSON object, tag "type" first, then the kind's members in their fixed order.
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
