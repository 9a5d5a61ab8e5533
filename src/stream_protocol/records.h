// What the streamed-media scheme sends to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/records.h"

namespace qm::stream_protocol {

// Payload of "quillstream-range": one parked request, waiting for "stream_reply".
struct RangeAsk {
  std::uint64_t id = 0;               // the page names it in "x-stream-id"
  std::string token;                  // the whole request path after its leading slashes
  std::optional<std::string> range;   // the request's "range" header; null when absent or not plain text

  bool operator==(const RangeAsk&) const = default;
  static auto describe() {
    using R = RangeAsk;
    return rec::record<R>("RangeAsk", rec::field("id", &R::id), rec::field("token", &R::token),
                          rec::field("range", &R::range));
  }
};

}  // namespace qm::stream_protocol
