#include "local_ai/progress/gen_event.h"

#include "core/panic.h"
#include "records/records.h"

namespace qm::local_ai {

std::string encode_gen_event(const GenEvent& event) { return rec::write(event); }

void PageChannelSink::send(GenEvent event) {
  if (!channel_) return;
  // A page that stopped listening must never end a generation: delivery errors of any kind stay here.
  guard_entry([&] { (void)channel_(event); });
}

}  // namespace qm::local_ai
