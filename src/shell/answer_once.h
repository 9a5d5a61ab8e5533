// The one answer to something the page asked for: given once, from any thread, and handed over on
// the main thread. Later answers are dropped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "shell/app_link.h"

namespace qm::shell {

// The link of `app` (App::link, without needing its definition here); null for no application.
std::shared_ptr<AppLink> link_of(App* app);

template <typename T>
class AnswerOnce {
 public:
  using Finish = std::function<void(T)>;

  AnswerOnce() = default;
  // `finish` runs on the main thread, once.
  AnswerOnce(App* app, Finish finish) : state_(std::make_shared<State>(link_of(app), std::move(finish))) {}
  AnswerOnce(AnswerOnce&&) noexcept = default;
  AnswerOnce& operator=(AnswerOnce&&) noexcept = default;
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;

  // False when this slot was answered before, or was moved from.
  bool answer(T value) {
    if (!state_ || state_->answered.exchange(true)) return false;
    // An answer given after the application ended reaches nobody.
    if (state_->app)
      state_->app->run_on_main([state = state_, value = std::move(value)]() mutable {
        if (state->finish) std::exchange(state->finish, nullptr)(std::move(value));
      });
    return true;
  }
  bool answered() const { return state_ && state_->answered.load(); }
  bool valid() const { return state_ != nullptr; }
  // Still waiting for its answer: not moved from and not answered.
  bool pending() const { return valid() && !answered(); }

 private:
  struct State {
    State(std::shared_ptr<AppLink> a, Finish f) : app(std::move(a)), finish(std::move(f)) {}
    std::shared_ptr<AppLink> app;
    Finish finish;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace qm::shell
