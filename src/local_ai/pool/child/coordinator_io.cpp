/*
 * Turns the bytes of a descriptor into parsed requests for the main loop, and writes replies back
 * as whole lines. The reader loop cuts its buffer at line feeds, checks the encoding and hands
 * each line to a handler, which acts on a cancel itself and puts loads and generations into the
 * channel. The cancel registry is shared by both threads: a flag is entered before its generation
 * goes into the channel, so a cancel also reaches a job that is still waiting there.
 */
#include "local_ai/pool/child/coordinator_io.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "local_ai/pool/child/protocol_stream.h"
#include "records/doc.h"

namespace qm::local_ai::pool::child {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// ASCII bytes are stepped over without a call. A zero from utf8_sequence means malformed text and
// must end the loop, since `at` would no longer advance.
bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t n = rec::detail::utf8_sequence(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

enum class Next { read_on, stop };

Next handle_line(std::string_view line, Channel<ToChild>& channel, CoordinatorCancelRegistry& registry, int error_fd) {
  if (is_blank_line(line)) return Next::read_on;
  auto message = read_child_message(line);
  if (!message) {
    (void)write_all(error_fd, "rpc coordinator: bad message: " + message.error().message + "\n");
    return Next::read_on;
  }
  auto& kind = message->kind;
  if (const auto* cancel = std::get_if<ToChild::Cancel>(&kind)) {
    if (auto table = registry.lock()) {
      // An id without an entry is dropped silently, as its job may already be finished and
      // forgotten.
      if (auto found = (*table)->find(cancel->id); found != (*table)->end()) found->second->store(true);
    }
    return Next::read_on;
  }
  if (std::holds_alternative<ToChild::Shutdown>(kind)) return Next::stop;
  if (const auto* generate = std::get_if<ToChild::Generate>(&kind)) {
    // Has to happen before the send below, because the main loop may take up the job as soon as it
    // is in the channel. try_emplace keeps an existing flag, so a repeated id does not undo a
    // cancel already set.
    if (auto table = registry.lock()) {
      (*table)->try_emplace(generate->id, std::make_shared<std::atomic<bool>>(false));
    }
  }
  return channel.send(std::move(message).value()) ? Next::read_on : Next::stop;
}

}  // namespace

std::shared_ptr<ParentOutput> make_parent_output(int fd) {
  return std::make_shared<ParentOutput>("coordinator output", fd);
}

void send_to_parent(ParentOutput& output, const FromChild& message) {
  // Built before the lock is taken, so other senders wait only for the write itself.
  const std::string line = parent_message_line(message);
  auto fd = output.lock();
  if (!fd) return;
  (void)write_all(**fd, line);
}

std::shared_ptr<CoordinatorCancelRegistry> make_cancel_registry() {
  return std::make_shared<CoordinatorCancelRegistry>("coordinator cancel registry");
}

void forget_child_job(CoordinatorCancelRegistry& registry, std::uint32_t id) {
  if (auto table = registry.lock()) (*table)->erase(id);
}

void coordinator_stdin_reader(int input, Channel<ToChild>& channel, CoordinatorCancelRegistry& registry, int error_fd) {
  std::string buffer;
  std::size_t scanned = 0;  // bytes of `buffer` known to hold no line feed
  bool at_end = false;
  while (true) {
    const std::size_t feed = buffer.find('\n', scanned);
    if (feed == std::string::npos && !at_end) {
      // The next search starts at the new bytes, so a long line that arrives in many chunks is not
      // searched from its start each time.
      scanned = buffer.size();
      const std::size_t old = buffer.size();
      buffer.resize(old + kReadChunk);
      ssize_t n;
      do {
        n = ::read(input, buffer.data() + old, kReadChunk);
      } while (n < 0 && errno == EINTR);
      // Cuts the unused part of the chunk off again: with 20 bytes held and 100 read, the size
      // goes to 65556 and back to 120.
      buffer.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
      if (n < 0) return;
      if (n == 0) at_end = true;
      continue;
    }
    // A last line without its line feed still counts as a line.
    if (feed == std::string::npos && buffer.empty()) return;
    const std::size_t end = feed == std::string::npos ? buffer.size() : feed;
    std::string_view line(buffer.data(), end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_utf8(line)) return;
    if (handle_line(line, channel, registry, error_fd) == Next::stop) return;
    // `line` is a view into the buffer, so the erase must come after the handler is done with it.
    buffer.erase(0, feed == std::string::npos ? buffer.size() : feed + 1);
    scanned = 0;
  }
}

}  // namespace qm::local_ai::pool::child
