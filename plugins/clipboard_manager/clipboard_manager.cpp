/*
 * Answers the page's clipboard commands by passing text to and from one shared Clipboard object.
 * handle() takes a command name, checks its arguments and settles the call through its resolver;
 * false means the name is not one of its own. Writes and clear are answered before handle()
 * returns, while a read is answered from the clipboard's callback.
 */
#include "plugins/clipboard_manager/clipboard_manager.h"

#include "plugins/call_args/call_args.h"
#include "shell/core_commands.h"
#include "shell/invoke.h"

namespace qm::plugins::clipboard_manager {

namespace {

using nlohmann::json;

class ClipboardPlugin final : public shell::Plugin {
 public:
  explicit ClipboardPlugin(std::shared_ptr<Clipboard> clipboard) : clipboard_(std::move(clipboard)) {}
  std::string name() const override { return std::string(kPluginName); }

  bool handle(std::string_view command, shell::Invoke& call) override {
    shell::Resolver& resolver = call.resolver();
    if (command == "read_image" || command == "write_image" || command == "read_files") {
      resolver.reject(std::string(shell::core::kNotOnThisPlatform));
      return true;
    }
    if (command == "read_text") {
      // The answer may come after handle() has returned, so the resolver is moved out of the call.
      // It is held by shared_ptr because std::function needs a copyable callback.
      auto resolver = std::make_shared<shell::Resolver>(std::move(call.resolver()));
      clipboard_->read_text([resolver](Result<std::optional<std::string>> text) {
        // A clipboard without text becomes a failure here, which also makes the `**text` below
        // valid.
        if (text && !text->has_value()) text = fail("the clipboard holds no text");
        answer(*resolver, text ? Result<json>(json(**text)) : Result<json>(text.error()));
      });
      return true;
    }
    if (command == "clear") {
      answer(resolver, clipboard_->clear());
      return true;
    }
    // Unknown names are turned down before the arguments are read.
    if (command != "write_text" && command != "write_html") return false;
    auto args = call_args(call);
    if (!args) {
      resolver.reject(args.message());
      return true;
    }
    if (command == "write_text") {
      auto text = string_arg(*args, "text");
      answer(resolver, text ? clipboard_->write_text(*text) : Status(text.error()));
      return true;
    }
    auto html = string_arg(*args, "html");
    if (!html) {
      resolver.reject(html.message());
      return true;
    }
    // Without an alternative, text-only readers get the HTML itself.
    Result<std::string> alt = args->contains("altText") && !(*args)["altText"].is_null() ? string_arg(*args, "altText")
                                                                                          : Result<std::string>(*html);
    answer(resolver, alt ? clipboard_->write_html(*html, *alt) : Status(alt.error()));
    return true;
  }

 private:
  std::shared_ptr<Clipboard> clipboard_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin(std::shared_ptr<Clipboard> clipboard) {
  return std::make_unique<ClipboardPlugin>(std::move(clipboard));
}

}  // namespace qm::plugins::clipboard_manager
