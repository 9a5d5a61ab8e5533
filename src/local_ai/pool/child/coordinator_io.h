// The coordinator's two streams: request lines read from standard input on the reader thread, and
// reply lines written to the protocol output by whichever thread has one to send.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "core/guarded.h"
#include "local_ai/pool/child/channel.h"
#include "local_ai/records/pool_wire.h"

namespace qm::local_ai::pool::child {

// The protocol output: a descriptor behind one lock, so that every line is written whole.
using ParentOutput = Guarded<int>;
std::shared_ptr<ParentOutput> make_parent_output(int fd);

// Writes the record as one compact JSON line under the output lock. A poisoned lock writes nothing;
// write failures are ignored (the parent that stopped reading learns nothing from us anyway).
void send_to_parent(ParentOutput& output, const FromChild& message);

// Generation id -> its cancel flag; the reader thread registers and sets flags, the main loop takes
// and forgets them.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using CoordinatorCancelRegistry = Guarded<std::map<std::uint32_t, CancelFlag>>;
std::shared_ptr<CoordinatorCancelRegistry> make_cancel_registry();

// Removes the id's entry; nothing happens when the lock is poisoned or the id is absent.
void forget_child_job(CoordinatorCancelRegistry& registry, std::uint32_t id);

// Reads `input` line by line until end of input, a read error (text that is not valid UTF-8
// included), "shutdown", or a send to a channel nobody receives from; then returns. Blank lines
// are skipped; a line that does not read as a `ToChild` is reported on `error_fd` as
// "rpc coordinator: bad message: <error>". "cancel" sets the registered flag of its id, if any;
// "generate" registers a fresh flag for its id (unless one is there) before it is forwarded, so a
// cancel read later always finds it; "load" is forwarded as it is.
void coordinator_stdin_reader(int input, Channel<ToChild>& channel, CoordinatorCancelRegistry& registry, int error_fd);

}  // namespace qm::local_ai::pool::child
