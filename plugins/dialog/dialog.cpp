/*
 * Turns the page's open, save and message commands into typed requests for a Dialogs object, and
 * its answers into replies. The arguments are checked before a dialog is shown, so a bad option
 * rejects the call without one. The resolver is moved out of the call and kept by the dialog's
 * callback, which settles the call when the user is done. For a pick, the callback first widens
 * the page's file and asset scopes to the chosen paths, then replies with them.
 */
#include "plugins/dialog/dialog.h"

#include <map>

#include "asset_protocol/asset_protocol.h"
#include "file_scope/scope.h"
#include "plugins/call_args/call_args.h"
#include "shell/app.h"

namespace qm::plugins::dialog {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Missing or null `filters` gives an empty list; one malformed entry fails the whole request
// instead of being skipped.
Result<std::vector<Filter>> filters_of(const json& options) {
  std::vector<Filter> out;
  auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return out;
  if (!it->is_array()) return fail("option `filters` must be a list");
  for (const auto& f : *it) {
    Filter filter;
    QM_TRY(filter.name, string_arg(f, "name"));
    auto exts = f.find("extensions");
    if (exts == f.end() || !exts->is_array()) return fail("a filter needs a list of `extensions`");
    for (const auto& e : *exts) {
      if (!e.is_string()) return fail("a filter's extensions must be texts");
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

Result<PickRequest> pick_request(const json& args, PickRequest::Mode mode) {
  QM_TRY(const json options, optional_object_arg(args, "options"));
  PickRequest request;
  request.mode = mode;
  QM_TRY(request.title, optional_string_arg(options, "title"));
  QM_TRY(auto default_path, optional_string_arg(options, "defaultPath"));
  if (default_path) request.default_path = fs::path(*default_path);
  QM_TRY(request.filters, filters_of(options));
  // `directory` and `multiple` stay false for a save, so handle() answers a save with a single
  // path.
  if (mode == PickRequest::Mode::open) {
    QM_TRY(request.directory, bool_arg(options, "directory", false));
    QM_TRY(request.multiple, bool_arg(options, "multiple", false));
  }
  return request;
}

// The buttons a message shows, from the page's `buttons`: a preset name or custom labels.
Result<MessageRequest> message_request(const json& args) {
  MessageRequest request;
  QM_TRY(request.message, string_arg(args, "message"));
  QM_TRY(request.title, optional_string_arg(args, "title"));
  QM_TRY(auto kind_arg, optional_string_arg(args, "kind"));
  const std::string kind = kind_arg.value_or("info");
  if (kind == "warning") {
    request.kind = MessageRequest::Kind::warning;
  } else if (kind == "error") {
    request.kind = MessageRequest::Kind::error;
  } else if (kind != "info") {
    return fail("option `kind` must be \"info\", \"warning\" or \"error\"");
  }
  const json buttons = args.contains("buttons") && !args["buttons"].is_null() ? args["buttons"] : json("Ok");
  if (!buttons.is_string() && !buttons.is_object())
    return fail("argument `buttons` must be a preset name or an object of labels");
  std::map<std::string, std::string> labels;
  if (buttons.is_object()) {
    for (const char* key : {"ok", "cancel", "yes", "no"}) {
      QM_TRY(auto text, optional_string_arg(buttons, key));
      if (text) labels[key] = *text;
    }
  }
  auto label = [&](const char* key, const char* fallback) {
    auto it = labels.find(key);
    return it == labels.end() ? std::string(fallback) : it->second;
  };
  std::string preset = buttons.is_string() ? buttons.get<std::string>() : "";
  if (buttons.is_object()) {
    // The `yes` and `cancel` keys pick the layout. For example {"yes": "Save", "cancel": "Back"}
    // becomes YesNoCancel, whose missing `no` label shows as "No".
    preset = buttons.contains("yes") ? (buttons.contains("cancel") ? "YesNoCancel" : "YesNo")
                                     : (buttons.contains("cancel") ? "OkCancel" : "Ok");
  }
  // Custom labels answer with their own text, as the page named them.
  auto button = [&](const char* key, const char* name) {
    const std::string text = label(key, name);
    request.buttons.emplace_back(text, buttons.is_object() ? text : std::string(name));
  };
  // Buttons are pushed left to right, and closing the dialog answers with the first of them:
  // Cancel where there is one, otherwise No, or the lone Ok. The order therefore matters to
  // `dismissed`, and the GTK dialogs make the last button the default.
  if (preset == "Ok") {
    button("ok", "Ok");
    request.dismissed = request.buttons.back().second;
  } else if (preset == "OkCancel") {
    button("cancel", "Cancel");
    button("ok", "Ok");
    request.dismissed = request.buttons.front().second;
  } else if (preset == "YesNo") {
    button("no", "No");
    button("yes", "Yes");
    request.dismissed = request.buttons.front().second;
  } else if (preset == "YesNoCancel") {
    button("cancel", "Cancel");
    button("no", "No");
    button("yes", "Yes");
    request.dismissed = request.buttons.front().second;
  } else {
    return fail("option `buttons` must be \"Ok\", \"OkCancel\", \"YesNo\", \"YesNoCancel\" or custom labels");
  }
  return request;
}

// What the user picked to open or save becomes the page's to use.
void grant(shell::App& app, const PickRequest& request, const std::vector<fs::path>& paths, bool recursive) {
  file_scope::FsScope* scope = file_scope::scope_of(app);
  auto* assets = app.state<asset_protocol::AssetScope>();
  for (const auto& p : paths) {
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined counts as a file.
    // A save target is treated as a file without asking the disk.
    const bool folder = request.mode == PickRequest::Mode::open && fs::is_directory(p, ec);
    if (scope) {
      (void)(folder ? scope->allow_directory(p, recursive) : scope->allow_file(p));
    }
    if (assets && !folder && request.mode == PickRequest::Mode::open) (void)assets->allow_file(p);
  }
}

class DialogPlugin : public shell::Plugin {
 public:
  explicit DialogPlugin(std::shared_ptr<Dialogs> dialogs) : dialogs_(std::move(dialogs)) {}
  std::string name() const override { return std::string(kPluginName); }

  bool handle(std::string_view command, shell::Invoke& call) override {
    if (command != "open" && command != "save" && command != "message") return false;
    auto args = call_args(call);
    if (!args) {
      call.resolver().reject(args.message());
      return true;
    }
    // After this move the reply has to go through `resolver`, not call.resolver(). Sharing it lets
    // the copyable std::function callbacks hold it past the end of handle().
    auto resolver = std::make_shared<shell::Resolver>(std::move(call.resolver()));
    auto window = call.window();
    if (command == "message") {
      auto request = message_request(*args);
      if (!request) {
        resolver->reject(request.message());
        return true;
      }
      dialogs_->message(window.get(), *request, [resolver](Result<std::string> answer) {
        if (answer) {
          resolver->resolve_json(json_text(*answer));
        } else {
          resolver->reject(answer.message());
        }
      });
      return true;
    }
    auto request = pick_request(*args, command == "open" ? PickRequest::Mode::open : PickRequest::Mode::save);
    // PickRequest does not carry `recursive`, which affects grant() alone, so it is read here from
    // the same options.
    auto options = optional_object_arg(*args, "options");
    auto recursive = options ? bool_arg(*options, "recursive", false) : Result<bool>(options.error());
    if (!request || !recursive) {
      resolver->reject(!request ? request.message() : recursive.message());
      return true;
    }
    shell::App& app = call.app();
    // The request is copied since the local one is gone by the time the user answers. The app is
    // held by reference and must outlive the open dialog.
    dialogs_->pick(window.get(), *request, [&app, request = *request, recursive = *recursive, resolver](Picked picked) {
      if (!picked) {
        resolver->reject(picked.message());
        return;
      }
      // Cancelling is not a failure: the page gets null.
      if (!*picked) {
        resolver->resolve_null();
        return;
      }
      // Granting comes before the reply, so the scopes are already updated when the page learns
      // the paths.
      grant(app, request, **picked, recursive);
      json answer = json::array();
      for (const auto& p : **picked) answer.push_back(p.string());
      // With `multiple`, one picked /tmp/a.txt answers as a list of one, otherwise as the bare
      // path. front() needs a path, so a Dialogs implementation must not report an empty pick as
      // success.
      resolver->resolve_json(json_text(request.multiple ? answer : answer.front()));
    });
    return true;
  }

 private:
  std::shared_ptr<Dialogs> dialogs_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin(std::shared_ptr<Dialogs> dialogs) {
  return std::make_unique<DialogPlugin>(std::move(dialogs));
}

}  // namespace qm::plugins::dialog
