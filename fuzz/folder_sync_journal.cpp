// A Folder Sync journal as found on disk (written whole by an earlier version, or a record followed
// by appended steps, perhaps torn): replaying it never crashes, and a journal that replays writes
// back to one that replays the same.
#include <cstdlib>
#include <string_view>

#include "folder_sync/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto marker = qm::folder_sync::replay_journal(text);
  if (!marker) return 0;
  auto again = qm::folder_sync::replay_journal(qm::rec::write_pretty(*marker));
  if (!again || !(*again == *marker)) std::abort();
  return 0;
}
