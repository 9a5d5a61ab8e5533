/*
 * Carries one page call from its arguments to its answer. An Invoke owns the payload and the
 * Resolver, whose slot takes the handler's reply; a Resolver destroyed or overwritten while that
 * slot is pending answers with an error instead. An argument that names a channel becomes a
 * Channel tied to the calling window and page generation, and its messages are posted to the main
 * thread, where both are checked before delivery.
 */
#include "shell/invoke.h"

#include <charconv>

#include "shell/app.h"

namespace qm::shell {

Resolver::Resolver(App* app, std::string command, Deliver deliver)
    : slot_(app, std::move(deliver)), command_(std::move(command)) {}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    // This must come before the two moves: afterwards the old slot is gone, and command_ would
    // name the incoming call in the error.
    if (slot_.pending()) slot_.answer(Reply::error("command " + command_ + " ended without an answer"));
    slot_ = std::move(other.slot_);
    command_ = std::move(other.command_);
  }
  return *this;
}

Resolver::~Resolver() {
  if (slot_.pending()) slot_.answer(Reply::error("command " + command_ + " ended without an answer"));
}

bool Resolver::respond(Reply reply) { return slot_.answer(std::move(reply)); }

Channel::Channel(App* app, std::string window_label, uint64_t page_generation, uint32_t id)
    : app_(app), link_(link_of(app)), window_label_(std::move(window_label)), page_generation_(page_generation), id_(id) {}

// The task captures copies instead of this, because the Channel may be destroyed before the main
// loop runs it.
void Channel::send(std::string json_text) const {
  // A default-constructed Channel has no link, so sending through it does nothing.
  if (!link_) return;
  // Sent after the application ended (a socket's last words at shutdown), the message is dropped.
  link_->run_on_main([app = app_, label = window_label_, generation = page_generation_, id = id_,
                     json = std::move(json_text)]() mutable {
    auto window = app->window(label);
    // A reloaded page has fresh channels; what was meant for the old page must not reach it.
    if (!window || window->page_generation() != generation) return;
    PageMessage message;
    message.kind = PageMessage::Kind::channel;
    message.channel_id = id;
    message.json = std::move(json);
    window->post(message);
  });
}

Invoke::Invoke(App& app, std::string name, Payload payload, Caller caller, Resolver resolver)
    : app_(app), name_(std::move(name)), payload_(std::move(payload)), caller_(std::move(caller)),
      resolver_(std::move(resolver)) {}

std::shared_ptr<Window> Invoke::window() const { return app_.window(caller_.window_label); }

Result<Channel> Invoke::channel(const nlohmann::json& value) const {
  const auto* text = value.get_ptr<const std::string*>();
  if (text && text->starts_with(kChannelPrefix)) {
    std::string_view digits = std::string_view(*text).substr(kChannelPrefix.size());
    uint32_t id = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // Parsing stops at the first non-digit, so the end check refuses trailing text:
    // `__CHANNEL__:7` gives id 7, while `__CHANNEL__:7x`, `__CHANNEL__:0` and numbers above
    // 4294967295 fall through to the error.
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty() && id != 0)
      return Channel(&app_, caller_.window_label, caller_.page_generation, id);
  }
  return fail("invalid channel reference, expected a text of the form `__CHANNEL__:<id>`");
}

}  // namespace qm::shell
