#include "shell/invoke.h"

#include <atomic>
#include <charconv>

#include "shell/app.h"

namespace qm::shell {

struct Resolver::State {
  App* app = nullptr;
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};
};

Resolver::Resolver(App* app, std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->app = app;
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

Resolver::~Resolver() {
  if (state_ && !state_->answered.load()) reject("command " + state_->command + " ended without an answer");
}

bool Resolver::respond(Reply reply) {
  if (!state_ || state_->answered.exchange(true)) return false;
  auto state = state_;
  state->app->run_on_main([state, reply = std::move(reply)]() mutable {
    if (state->deliver) std::exchange(state->deliver, nullptr)(std::move(reply));
  });
  return true;
}

bool Resolver::answered() const { return state_ && state_->answered.load(); }

const std::string& Resolver::command() const {
  static const std::string none;
  return state_ ? state_->command : none;
}

Channel::Channel(App* app, std::string window_label, uint64_t page_generation, uint32_t id)
    : app_(app), window_label_(std::move(window_label)), page_generation_(page_generation), id_(id) {}

void Channel::send(std::string json_text) const {
  if (!app_) return;
  app_->run_on_main([app = app_, label = window_label_, generation = page_generation_, id = id_,
                     json = std::move(json_text)]() mutable {
    auto window = app->window(label);
    // A reloaded page has fresh channels; what was meant for the old page must not reach it.
    if (!window || window->is_destroyed() || window->page_generation() != generation) return;
    PageMessage message;
    message.kind = PageMessage::Kind::channel;
    message.channel_id = id;
    message.json = std::move(json);
    window->deliver(message);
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
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty() && id != 0)
      return Channel(&app_, caller_.window_label, caller_.page_generation, id);
  }
  return fail("invalid channel reference, expected a text of the form `__CHANNEL__:<id>`");
}

}  // namespace qm::shell
