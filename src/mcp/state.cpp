/*
 * Implements the one-shot reply hand-over and the fallbacks for what the host leaves unset. A
 * reply sender is moved out of the pending table under its lock and used outside it, either
 * delivering one text or closing the channel.
 */
#include "mcp/state.h"

#include "core/paths.h"
#include "net_runtime/runtime.h"

namespace qm::mcp {

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // Closes the slot being replaced, so its waiting request learns that no answer will come.
    drop();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

void ReplySender::send(std::string text) && {
  if (!channel_) return;
  // The slot holds one text, so this never waits; a receiver that has gone leaves it unread.
  channel_->try_send(boost::system::error_code{}, std::move(text));
  // Released without closing, so the destructor finds nothing to close behind the text just sent.
  channel_.reset();
}

void ReplySender::drop() {
  if (channel_) {
    channel_->close();
    channel_.reset();
  }
}

std::optional<ReplySender> take_pending_reply(Guarded<PendingMap>& pending, const std::string& id) {
  auto map = pending.lock();
  if (!map) return std::nullopt;
  auto it = (*map)->find(id);
  if (it == (*map)->end()) return std::nullopt;
  // Moved out before the erase, which then destroys an empty sender and leaves the channel open.
  std::optional<ReplySender> sender(std::move(it->second));
  (*map)->erase(it);
  return sender;
}

std::shared_ptr<McpState> McpState::create(McpHost host) { return std::make_shared<McpState>(Token{}, std::move(host)); }

net::Runtime& McpState::runtime() const { return host_.runtime ? *host_.runtime : net::Runtime::shared(); }

Result<std::filesystem::path> McpState::config_dir() const {
  if (host_.config_dir) return host_.config_dir();
  std::filesystem::path dir = app_dirs().config;
  if (dir.empty() || !dir.is_absolute()) return fail("the configuration folder cannot be resolved");
  return dir;
}

Status McpState::emit(std::string_view event, std::string json_text) const {
  if (!host_.emit) return fail("no page to tell");
  return host_.emit(event, std::move(json_text));
}

}  // namespace qm::mcp
