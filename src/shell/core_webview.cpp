// "plugin:webview|…" (printing the page, showing its web view) and "plugin:resources|close" (the
// page dropping a handle it holds).
#include "core/log.h"
#include "shell/app.h"
#include "shell/core_commands.h"

namespace qm::shell::core {

namespace {

using nlohmann::json;

class WebviewCommands final : public CommandGroup {
 public:
  WebviewCommands() : CommandGroup("webview") {
    add("print", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto window, window_arg(call, args));
      // The print dialog is modal and runs a loop of its own: the page has its answer first.
      App& app = call.app();
      app.run_on_main([&app, weak = std::weak_ptr<Window>(window)] {
        if (auto w = weak.lock(); w && !w->is_destroyed()) {
          auto status = app.backend().print(*w);
          if (!status) log::warn(kLogTarget, "printing window {} failed: {}", w->label(), status.message());
        }
      });
      return json(nullptr);
    });
    add("webview_show", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto window, window_arg(call, args));
      QM_TRY_VOID(window->show());
      return json(nullptr);
    });
  }
};

class ResourcesCommands final : public CommandGroup {
 public:
  ResourcesCommands() : CommandGroup("resources") {
    add("close", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(uint32_t rid, rid_arg(args));
      QM_TRY_VOID(call.app().resources().close(call.caller().window_label, rid));
      return json(nullptr);
    });
  }
};

}  // namespace

std::unique_ptr<Plugin> make_webview_commands() { return std::make_unique<WebviewCommands>(); }
std::unique_ptr<Plugin> make_resources_commands() { return std::make_unique<ResourcesCommands>(); }

}  // namespace qm::shell::core
