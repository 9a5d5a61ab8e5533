// "plugin:window|…": the window's geometry, states, title, theme and monitors as the window system
// reports them now, in physical pixels, and the few operations the page may run on it.
#include <cmath>

#include "shell/app.h"
#include "shell/core_commands.h"

namespace qm::shell::core {

namespace {

using nlohmann::json;

// nlohmann reads a braced list of pairs that each begin with a string as an object, so a size of
// 800 by 600 becomes {"width":800,"height":600} and not an array of arrays. position_json relies
// on the same rule.
json size_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }
json position_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }

// An empty optional becomes JSON null, which tells the page there is no such monitor. A plain
// Monitor converts to a filled optional on the way in, so the list of available monitors holds no
// nulls.
json monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  return {{"name", m->name},
          {"size", size_json(m->size)},
          {"position", position_json(m->position)},
          {"workArea", {{"position", position_json(m->work_position)}, {"size", size_json(m->work_size)}}},
          {"scaleFactor", m->scale_factor}};
}

// The commands are registered once, in the constructor, and keep no window between calls: those
// that concern a window resolve it anew each time through window_arg.
class WindowCommands final : public CommandGroup {
 public:
  WindowCommands() : CommandGroup("window") {
    using Getter = std::function<json(Window&)>;
    // This helper lives only as long as the constructor runs. It moves the getter into the
    // registered command, so a later call refers to nothing local here.
    auto getter = [this](std::string command, Getter get) {
      add(std::move(command), [get = std::move(get)](Invoke& call, const json& args) -> Result<json> {
        // A failed lookup returns its error before the getter runs. The local pointer holds the
        // window while the getter works on a plain reference.
        QM_TRY(auto window, window_arg(call, args));
        return get(*window);
      });
    };
    getter("inner_position", [](Window& w) { return position_json(w.geometry().inner_position); });
    getter("outer_position", [](Window& w) { return position_json(w.geometry().outer_position); });
    getter("inner_size", [](Window& w) { return size_json(w.geometry().inner_size); });
    getter("outer_size", [](Window& w) { return size_json(w.geometry().outer_size); });
    getter("scale_factor", [](Window& w) { return json(w.geometry().scale_factor); });
    getter("title", [](Window& w) { return json(w.title()); });
    // The return type is spelled out because the lambda returns both nullptr and a string literal,
    // from which no common type could be deduced.
    getter("theme", [](Window& w) -> json {
      auto theme = w.theme();
      if (!theme) return nullptr;
      return *theme == Theme::dark ? "dark" : "light";
    });
    getter("is_visible", [](Window& w) { return json(w.is_visible()); });
    getter("is_minimized", [](Window& w) { return json(w.is_minimized()); });
    getter("is_focused", [](Window& w) { return json(w.states().focused); });
    getter("is_maximized", [](Window& w) { return json(w.states().maximized); });
    getter("is_fullscreen", [](Window& w) { return json(w.states().fullscreen); });
    getter("is_decorated", [](Window& w) { return json(w.states().decorated); });
    getter("is_resizable", [](Window& w) { return json(w.states().resizable); });
    getter("is_always_on_top", [](Window& w) { return json(w.states().always_on_top); });
    getter("is_enabled", [](Window& w) { return json(w.states().enabled); });
    getter("is_closable", [](Window& w) { return json(w.states().closable); });
    getter("is_maximizable", [](Window& w) { return json(w.states().maximizable); });
    getter("is_minimizable", [](Window& w) { return json(w.states().minimizable); });
    getter("current_monitor", [](Window& w) { return monitor_json(w.current_monitor()); });

    add("primary_monitor", [](Invoke& call, const json& args) -> Result<json> {
      // The answer does not depend on the window, yet the lookup must succeed before the back end
      // is asked.
      QM_TRY_VOID(window_arg(call, args));
      return monitor_json(call.app().backend().primary_monitor());
    });
    add("available_monitors", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY_VOID(window_arg(call, args));
      json out = json::array();
      for (const auto& m : call.app().backend().monitors()) out.push_back(monitor_json(m));
      return out;
    });
    add("monitor_from_point", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY_VOID(window_arg(call, args));
      QM_TRY(double x, number_arg(args, "x"));
      QM_TRY(double y, number_arg(args, "y"));
      // The right and bottom edges are exclusive, so neighbours do not both claim a point: with
      // monitors 1920 wide at x = 0 and x = 1920, 1919.5 is on the first and 1920 on the second.
      // Where monitors overlap, the first in the list wins; a point on none gives null.
      for (const auto& m : call.app().backend().monitors())
        if (x >= double(m.position.x) && x < double(m.position.x + m.size.width) && y >= double(m.position.y) &&
            y < double(m.position.y + m.size.height))
          return monitor_json(m);
      return json(nullptr);
    });
    add("cursor_position", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY_VOID(window_arg(call, args));
      return position_json(call.app().backend().cursor_position());
    });
    add("get_all_windows", [](Invoke& call, const json&) -> Result<json> {
      json labels = json::array();
      // The application's list may still hold a window that is already destroyed; its label must
      // not reach the page.
      for (const auto& w : call.app().windows())
        if (!w->is_destroyed()) labels.push_back(w->label());
      return labels;
    });

    add("set_title", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto window, window_arg(call, args));
      QM_TRY(std::string title, text_arg(args, "value"));
      QM_TRY_VOID(window->set_title(std::move(title)));
      return json(nullptr);
    });
    add("show", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto window, window_arg(call, args));
      QM_TRY_VOID(window->show());
      return json(nullptr);
    });
    add("internal_toggle_maximize", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto window, window_arg(call, args));
      // The title bar's double click: only a window that may be maximized and resized reacts.
      const auto states = window->states();
      // A window that may not react is no error: the page gets null in both cases and is not told
      // whether anything changed.
      if (states.maximizable && states.resizable) QM_TRY_VOID(window->toggle_maximize());
      return json(nullptr);
    });

    // Names of mobile activities and scenes exist on phones only.
    add_unsupported({"activity_name", "scene_identifier"});
  }
};

}  // namespace

std::unique_ptr<Plugin> make_window_commands() { return std::make_unique<WindowCommands>(); }

}  // namespace qm::shell::core
