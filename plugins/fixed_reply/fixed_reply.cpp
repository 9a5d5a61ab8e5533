/*
 * Answers a plugin's commands on the spot with whatever a supplied function returns for the
 * command name, without looking at the call's arguments.
 */
#include "plugins/fixed_reply/fixed_reply.h"

#include "shell/invoke.h"

namespace qm::plugins {

namespace {

class FixedReplyPlugin final : public shell::Plugin {
 public:
  FixedReplyPlugin(std::string name, FixedReply reply) : name_(std::move(name)), reply_(std::move(reply)) {}
  std::string name() const override { return name_; }
  bool handle(std::string_view command, shell::Invoke& call) override {
    auto reply = reply_(command);
    // The optional tells whether the name is known, the Result inside it whether the reply is JSON
    // or a failure.
    if (!reply) return false;
    if (*reply) {
      call.resolver().resolve_json(std::move(**reply));
    } else {
      call.resolver().reject(reply->message());
    }
    return true;
  }

 private:
  std::string name_;
  FixedReply reply_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_fixed_reply_plugin(std::string name, FixedReply reply) {
  return std::make_unique<FixedReplyPlugin>(std::move(name), std::move(reply));
}

}  // namespace qm::plugins
