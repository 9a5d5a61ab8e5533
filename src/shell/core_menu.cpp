// "plugin:menu|…" and "plugin:tray|…": menus, submenus and their items as handles of the page,
// built into the window system's menus when they are popped up, set as the application menu or
// given to a tray icon. An item's activation reaches the page on the channel it was made with.
#include <atomic>
#include <cmath>

#include "shell/app.h"
#include "shell/core_commands.h"

namespace qm::shell::core {

namespace {

using nlohmann::json;

// One node of a menu tree. The same object is shared between the resource table, where the page
// reaches it by rid, and the items list of each menu it was put into, so a change made through its
// handle is seen by every menu that holds it.
class MenuEntry final : public Resource {
 public:
  static constexpr std::string_view kKind = "menu";
  std::string_view kind() const override { return kKind; }

  enum class Type { menu, submenu, item, predefined, check, icon };

  Type type = Type::item;
  // Stays 0 until make_entry registers the entry as its last step.
  ResourceId rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  // Set by the page and flipped by an activation, the latter for check items only.
  bool checked = false;
  // Meaningful for predefined entries only: make_entry sets it when the name is "Separator", and
  // to_item picks the kind from it.
  bool separator = false;
  std::optional<std::string> accelerator;
  // Children in display order. The tree must stay free of cycles, because contains, find_by_id and
  // to_items walk it by recursion without any guard; the insert commands refuse what would close
  // one.
  std::vector<std::shared_ptr<MenuEntry>> items;
  // Where activations are sent; empty when the page gave no channel. Entries made from options
  // inside this one, or inserted into it later as options, take the same channel.
  std::optional<Channel> handler;

  bool holds_items() const { return type == Type::menu || type == Type::submenu; }
  // Looks through all levels below this entry by object identity. The entry itself does not count,
  // so callers that care about it compare it separately.
  bool contains(const MenuEntry* other) const {
    for (const auto& item : items)
      if (item.get() == other || item->contains(other)) return true;
    return false;
  }
};

// Ties a rid to a tray. Several handles may share one tray, since get_by_id makes a new handle on
// each call.
class TrayHandle final : public Resource {
 public:
  static constexpr std::string_view kKind = "tray";
  std::string_view kind() const override { return kKind; }
  std::shared_ptr<Tray> tray;
};

// Read in both directions: type_name turns a type into the page's name, type_from turns the name
// back. A new type needs a row here, or it would be reported as "MenuItem" and could not be named
// by the page.
constexpr std::pair<MenuEntry::Type, std::string_view> kTypeNames[] = {
    {MenuEntry::Type::menu, "Menu"},        {MenuEntry::Type::submenu, "Submenu"},
    {MenuEntry::Type::item, "MenuItem"},    {MenuEntry::Type::predefined, "Predefined"},
    {MenuEntry::Type::check, "Check"},      {MenuEntry::Type::icon, "Icon"},
};

std::string_view type_name(MenuEntry::Type type) {
  for (const auto& [t, name] : kTypeNames)
    if (t == type) return name;
  return "MenuItem";
}

// The match is exact, so "menu" is not "Menu". A missing kind arrives here as null and fails with
// "unknown menu item kind null".
Result<MenuEntry::Type> type_from(const json& value) {
  if (value.is_string())
    for (const auto& [t, name] : kTypeNames)
      if (name == value.get<std::string>()) return t;
  return fail("unknown menu item kind " + value.dump());
}

// Menu entries and trays draw from this one counter, so a tray made without an id may well be
// called "menu-item-7". Ids chosen by the page are not compared with these.
std::string next_id() {
  static std::atomic<uint64_t> counter{1};
  return "menu-item-" + std::to_string(counter.fetch_add(1));
}

// The rid is looked up together with the calling window's label, the same label make_entry
// registers entries under.
Result<std::shared_ptr<MenuEntry>> entry_arg(Invoke& call, const json& args, std::string_view key = "rid") {
  QM_TRY(uint32_t rid, rid_arg(args, key));
  return call.app().resources().get_as<MenuEntry>(call.caller().window_label, rid);
}

// A reference to an existing handle, [rid, kind].
Result<std::shared_ptr<MenuEntry>> entry_ref(Invoke& call, const json& ref) {
  // An id past 32 bits is no handle's: cut to 32 bits it would name another one.
  if (!ref.is_array() || ref.size() != 2 || !ref[0].is_number_unsigned() || ref[0].get<uint64_t>() > UINT32_MAX)
    return fail("a menu item is given as [rid, kind]");
  // The name only has to be a known one. What the entry can do is decided by its own type: [5,
  // "Check"] yields entry 5 as it was made, even if that is a submenu.
  QM_TRY_VOID(type_from(ref[1]));
  QM_TRY(auto entry, call.app().resources().get_as<MenuEntry>(call.caller().window_label, ref[0].get<uint32_t>()));
  return entry;
}

// Declared ahead because the calls go round: make_entry reads nested lists with items_from, which
// calls item_from, which makes new entries with make_entry.
Result<std::shared_ptr<MenuEntry>> make_entry(Invoke& call, MenuEntry::Type type, const json& options,
                                              std::optional<Channel> handler);

// One member of an "items" list: an existing handle or the options of a new item.
Result<std::shared_ptr<MenuEntry>> item_from(Invoke& call, const json& value, const std::optional<Channel>& handler) {
  // An existing entry keeps the channel it was made with; the handler passed in is for new entries
  // only.
  if (value.is_array()) return entry_ref(call, value);
  if (!value.is_object()) return fail("a menu item is given as [rid, kind] or as its options");
  MenuEntry::Type type = MenuEntry::Type::item;
  // New items carry no kind, so the first key present decides, in this order: {"items": [],
  // "checked": true} is a submenu, {"item": "Copy"} is predefined, and {"text": "Open"} fits none
  // and stays a plain item.
  if (value.contains("items")) type = MenuEntry::Type::submenu;
  else if (value.contains("item")) type = MenuEntry::Type::predefined;
  else if (value.contains("checked")) type = MenuEntry::Type::check;
  else if (value.contains("icon")) type = MenuEntry::Type::icon;
  return make_entry(call, type, value, handler);
}

Result<std::vector<std::shared_ptr<MenuEntry>>> items_from(Invoke& call, const json& list,
                                                           const std::optional<Channel>& handler) {
  if (!list.is_array()) return fail("argument items must be a list");
  std::vector<std::shared_ptr<MenuEntry>> out;
  for (const auto& value : list) {
    QM_TRY(auto entry, item_from(call, value, handler));
    out.push_back(std::move(entry));
  }
  return out;
}

// Reads and checks the options, makes the nested entries, and registers the entry itself last, so
// an entry whose own options are wrong gets no rid. Children therefore have their rids before
// their parent.
Result<std::shared_ptr<MenuEntry>> make_entry(Invoke& call, MenuEntry::Type type, const json& options,
                                              std::optional<Channel> handler) {
  if (!options.is_null() && !options.is_object()) return fail("argument options must be an object");
  const json opts = options.is_object() ? options : json::object();
  auto entry = std::make_shared<MenuEntry>();
  entry->type = type;
  entry->handler = std::move(handler);
  // One status serves the three text reads and is checked once after them, before anything else
  // uses the values.
  Status error = ok();
  // next_id() is evaluated even when the page gives an id, so generated numbers can have gaps.
  entry->id = optional_text_arg(opts, "id", error).value_or(next_id());
  entry->text = optional_text_arg(opts, "text", error).value_or("");
  entry->accelerator = optional_text_arg(opts, "accelerator", error);
  QM_TRY_VOID(error);
  // A null here is an error, unlike for the texts above: the key is present, so bool_arg runs and
  // reports the argument as missing.
  if (opts.contains("enabled")) {
    QM_TRY(entry->enabled, bool_arg(opts, "enabled"));
  }
  if (opts.contains("checked")) {
    QM_TRY(entry->checked, bool_arg(opts, "checked"));
  }
  if (type == MenuEntry::Type::predefined) {
    // The item is a name, or an object whose first key is the name: {"About": {}} gives "About".
    // Without the key it is a separator; an explicit null or {} leaves the name empty and is
    // refused.
    const json item = opts.value("item", json("Separator"));
    std::string name = item.is_string() ? item.get<std::string>()
                       : item.is_object() && !item.empty() ? item.begin().key() : std::string();
    if (name.empty()) return fail("a predefined item names what it is");
    entry->separator = name == "Separator";
    // The name stands in for a missing text, so {"item": "Copy"} reads "Copy" in the menu.
    if (entry->text.empty()) entry->text = name;
  }
  if (opts.contains("items")) {
    if (!entry->holds_items()) return fail("only menus and submenus hold items");
    // The entry's own copy of the channel is passed down, because the handler parameter was moved
    // from above.
    QM_TRY(entry->items, items_from(call, opts["items"], entry->handler));
  }
  entry->rid = call.app().resources().add(call.caller().window_label, entry);
  return entry;
}

std::vector<MenuItem> to_items(const std::vector<std::shared_ptr<MenuEntry>>& entries);

// Takes the entry's texts and flags as they are now. What links the built item back to the entry
// afterwards is the activation callback alone.
MenuItem to_item(const std::shared_ptr<MenuEntry>& entry) {
  MenuItem item;
  item.id = entry->id;
  item.text = entry->text;
  item.enabled = entry->enabled;
  item.accelerator = entry->accelerator;
  item.checked = entry->checked;
  switch (entry->type) {
    // A top-level menu placed inside another one is shown as a submenu, since the window system's
    // items have one kind for both.
    case MenuEntry::Type::menu:
    case MenuEntry::Type::submenu:
      item.kind = MenuItem::Kind::submenu;
      item.items = to_items(entry->items);
      break;
    case MenuEntry::Type::check: item.kind = MenuItem::Kind::check; break;
    case MenuEntry::Type::icon: item.kind = MenuItem::Kind::icon; break;
    case MenuEntry::Type::predefined:
      // Predefined entries other than separators become normal items: choosing one runs the same
      // callback as any plain item and sends its id.
      item.kind = entry->separator ? MenuItem::Kind::separator : MenuItem::Kind::normal;
      break;
    case MenuEntry::Type::item: break;
  }
  // The built menu holds the entry weakly, so it does not prolong the entry's life. If the page's
  // handle and all parent menus have let go of it, an activation does nothing.
  item.on_activate = [weak = std::weak_ptr<MenuEntry>(entry)] {
    auto e = weak.lock();
    if (!e) return;
    // Flipped before the message goes out, so a page that answers the message with is_checked
    // reads the new state. The message itself carries only the id.
    if (e->type == MenuEntry::Type::check) e->checked = !e->checked;
    // The channel gets JSON text, so the id open is sent with its quotes, as "open".
    if (e->handler) e->handler->send(json(e->id).dump());
  };
  return item;
}

std::vector<MenuItem> to_items(const std::vector<std::shared_ptr<MenuEntry>>& entries) {
  std::vector<MenuItem> out;
  for (const auto& e : entries) out.push_back(to_item(e));
  return out;
}

// Only the children are taken over; the entry's own text, enabled state and accelerator play no
// part. That is why a submenu can serve here as well as a menu.
Menu to_menu(const std::shared_ptr<MenuEntry>& entry) {
  Menu menu;
  menu.items = to_items(entry->items);
  return menu;
}

json pair(const std::shared_ptr<MenuEntry>& e) { return json::array({e->rid, e->id}); }
// The form for entries the page did not just make itself, as in [5, "menu-item-3", "Check"]; pair
// leaves the kind out because the page has just named it or asked for the default menu.
json triple(const std::shared_ptr<MenuEntry>& e) { return json::array({e->rid, e->id, type_name(e->type)}); }

// Goes depth first, each item before its children and before its next sibling. With duplicate ids
// the first in that order wins; the starting entry itself is not compared. Null means no match.
std::shared_ptr<MenuEntry> find_by_id(const std::shared_ptr<MenuEntry>& in, std::string_view id) {
  for (const auto& item : in->items) {
    if (item->id == id) return item;
    if (auto inner = find_by_id(item, id)) return inner;
  }
  return nullptr;
}

// The limit is itself allowed. Insertion passes the item count, so with 3 items position 3 appends
// and 4 is refused; remove_at passes the count less one, so 2 is the last it takes.
Result<size_t> position_arg(const json& args, size_t limit) {
  QM_TRY(double position, number_arg(args, "position"));
  // Judged as a double before any conversion: one past size_t has no defined conversion.
  if (!(position >= 0) || std::floor(position) != position) return fail("argument position must be a whole number from 0");
  if (position > static_cast<double>(limit)) {
    // Below 1e15 the number fits an integer and is shown as 4 rather than 4.0; larger ones are
    // left to the JSON writer, with no conversion to an integer.
    const std::string shown = position < 1e15 ? std::to_string(static_cast<uint64_t>(position)) : json(position).dump();
    return fail("position " + shown + " is past the end of the menu");
  }
  return static_cast<size_t>(position);
}

// An absent or null handler is no error: nothing is returned and error stays ok. Callers tell it
// from a bad channel by checking error.
std::optional<Channel> handler_arg(Invoke& call, const json& args, Status& error) {
  auto it = args.find("handler");
  if (it == args.end() || it->is_null()) return std::nullopt;
  auto channel = call.channel(*it);
  if (!channel) {
    error = channel.error();
    return std::nullopt;
  }
  return *channel;
}

// A coordinate on the screen in whole pixels (toward zero), within what the desktop's coordinates
// hold; a number past them is refused rather than converted.
Result<int64_t> pixel_arg(const json& at, std::string_view key) {
  QM_TRY(double v, number_arg(at, key));
  // The bounds lie one outside the range and are exclusive because the fraction is cut afterwards:
  // 2147483647.9 passes and becomes 2147483647, while 2147483648 is refused.
  if (!(v > -2147483649.0 && v < 2147483648.0))
    return fail("argument " + std::string(key) + " must be a number of pixels from -2147483648 to 2147483647");
  return static_cast<int64_t>(v);
}

// {x, y}, or {"Logical"|"Physical": {x, y}}; none for the cursor's place.
Result<std::optional<PhysicalPosition>> at_arg(const json& args) {
  auto it = args.find("at");
  // Success with an empty optional means the page gave no place; a failed Result means it gave a
  // wrong one.
  if (it == args.end() || it->is_null()) return std::optional<PhysicalPosition>();
  json at = *it;
  // A single member that is itself an object is taken as the wrapper and replaced by its content.
  // {"x": 5} is not unwrapped, as its member is a number, and fails below for want of y. The
  // assignment takes its operand by value, so the inner object is copied before the outer one is
  // dropped.
  if (at.is_object() && at.size() == 1 && at.begin()->is_object()) at = *at.begin();
  if (!at.is_object()) return fail("argument at must be a position {x, y}");
  QM_TRY(int64_t x, pixel_arg(at, "x"));
  QM_TRY(int64_t y, pixel_arg(at, "y"));
  return std::optional<PhysicalPosition>(PhysicalPosition{x, y});
}

// The commands on menu handles, all registered in the constructor. Each handler finds its entry by
// rid on every call and keeps no state of its own; the state lives in the entries.
class MenuCommands final : public CommandGroup {
 public:
  MenuCommands() : CommandGroup("menu") {
    add("new", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto type, type_from(args.value("kind", json())));
      Status error = ok();
      auto handler = handler_arg(call, args, error);
      QM_TRY_VOID(error);
      QM_TRY(auto entry, make_entry(call, type, args.value("options", json()), std::move(handler)));
      return pair(entry);
    });
    // Builds the menu from the same kind of options a page would send, so make_entry sorts the
    // items out and registers every one: 15 entries, counting the menu, 3 submenus and 11 items.
    // Without a channel their activations send nothing.
    add("create_default", [](Invoke& call, const json&) -> Result<json> {
      json options = {{"items",
                       {{{"text", "File"}, {"items", {{{"item", "CloseWindow"}}, {{"item", "Quit"}}}}},
                        {{"text", "Edit"},
                         {"items",
                          {{{"item", "Undo"}},
                           {{"item", "Redo"}},
                           {{"item", "Separator"}},
                           {{"item", "Cut"}},
                           {{"item", "Copy"}},
                           {{"item", "Paste"}},
                           {{"item", "SelectAll"}}}}},
                        {{"text", "Window"}, {"items", {{{"item", "Minimize"}}, {{"item", "Maximize"}}}}}}}};
      QM_TRY(auto entry, make_entry(call, MenuEntry::Type::menu, options, std::nullopt));
      return pair(entry);
    });
    enum class Where { end, start, position };
    // Shared by append, prepend and insert, which differ only in the position. The three handlers
    // capture it by value because they outlive this constructor.
    auto insert = [](Invoke& call, const json& args, Where where) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      if (!target->holds_items()) return fail("only menus and submenus hold items");
      // The default is one past the last item, which is where append inserts; the position command
      // replaces it with a checked number.
      size_t position = where == Where::start ? 0 : target->items.size();
      if (where == Where::position) {
        QM_TRY(position, position_arg(args, target->items.size()));
      }
      auto list = args.value("items", json());
      // A single item given as options may stand without a list. A single handle may not: [5,
      // "Check"] is already a list and would be read as two items, so it has to come as [[5,
      // "Check"]]. A missing argument becomes [null] and is refused by item_from.
      if (!list.is_array()) list = json::array({list});
      QM_TRY(auto items, items_from(call, list, target->handler));
      // If File holds Recent, adding File to Recent would make the recursive walks endless. Every
      // item is checked before the insertion below, so one bad item leaves the menu unchanged.
      for (const auto& item : items)
        if (item == target || item->contains(target.get())) return fail("a menu cannot hold itself");
      target->items.insert(target->items.begin() + std::ptrdiff_t(position), items.begin(), items.end());
      return json(nullptr);
    };
    add("append", [insert](Invoke& call, const json& args) { return insert(call, args, Where::end); });
    add("prepend", [insert](Invoke& call, const json& args) { return insert(call, args, Where::start); });
    add("insert", [insert](Invoke& call, const json& args) { return insert(call, args, Where::position); });
    add("remove", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      if (!target->holds_items()) return fail("only menus and submenus hold items");
      QM_TRY(auto item, entry_ref(call, args.value("item", json())));
      // Compares objects, not ids or texts. If the same entry was inserted twice, only its first
      // place is cleared, and the entry's handle stays registered either way.
      auto it = std::find(target->items.begin(), target->items.end(), item);
      if (it == target->items.end()) return fail("the item is not in this menu");
      target->items.erase(it);
      return json(nullptr);
    });
    add("remove_at", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      if (!target->holds_items()) return fail("only menus and submenus hold items");
      // An empty menu answers null here; going on would make size() - 1 wrap round to a huge
      // limit.
      if (target->items.empty()) return json(nullptr);
      QM_TRY(size_t position, position_arg(args, target->items.size() - 1));
      // Holds the entry past the erase, which drops the menu's own reference, so that it can still
      // be described in the answer.
      auto item = target->items[position];
      target->items.erase(target->items.begin() + std::ptrdiff_t(position));
      return triple(item);
    });
    // A plain item answers an empty list rather than an error, since only menus and submenus can
    // be given items.
    add("items", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      json out = json::array();
      for (const auto& item : target->items) out.push_back(triple(item));
      return out;
    });
    add("get", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      QM_TRY(std::string id, text_arg(args, "id"));
      auto found = find_by_id(target, id);
      return found ? triple(found) : json(nullptr);
    });
    add("popup", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      if (!target->holds_items()) return fail("only menus and submenus can be popped up");
      QM_TRY(auto window, window_arg(call, args, "window"));
      QM_TRY(auto at, at_arg(args));
      // The menu is built anew for each popup, so changes made to the entries since the last one
      // show up here.
      QM_TRY_VOID(call.app().backend().popup_menu(*window, to_menu(target), at));
      return json(nullptr);
    });
    add("set_as_app_menu", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      // Stricter than popup: a submenu holds items too, but is refused here.
      if (target->type != MenuEntry::Type::menu) return fail("only a menu can be the application menu");
      QM_TRY_VOID(call.app().set_app_menu(to_menu(target)));
      return json(nullptr);
    });
    add("set_as_window_menu", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      if (target->type != MenuEntry::Type::menu) return fail("only a menu can be a window menu");
      // The window is looked up only for its check, so that an unknown label fails before the
      // application menu is replaced.
      QM_TRY_VOID(window_arg(call, args, "window"));
      // Windows here carry no menu bar of their own: the application menu stands for them all.
      QM_TRY_VOID(call.app().set_app_menu(to_menu(target)));
      return json(nullptr);
    });
    add("text", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      return target->text;
    });
    // Changes the entry, not a menu already built from it. The new text is read the next time the
    // menu is popped up, set or given to a tray; set_enabled and set_checked work the same way.
    add("set_text", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      QM_TRY(target->text, text_arg(args, "text"));
      return json(nullptr);
    });
    add("is_enabled", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      return json(target->enabled);
    });
    add("set_enabled", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      QM_TRY(target->enabled, bool_arg(args, "enabled"));
      return json(nullptr);
    });
    add("set_accelerator", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      Status error = ok();
      target->accelerator = optional_text_arg(args, "accelerator", error);
      QM_TRY_VOID(error);
      return json(nullptr);
    });
    add("is_checked", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      // Options may carry "checked" for any kind of entry, but the state can be read and set
      // through commands on check items only.
      if (target->type != MenuEntry::Type::check) return fail("only check items are checked");
      return json(target->checked);
    });
    add("set_checked", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      if (target->type != MenuEntry::Type::check) return fail("only check items are checked");
      QM_TRY(target->checked, bool_arg(args, "checked"));
      return json(nullptr);
    });
    add("set_icon", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto target, entry_arg(call, args));
      if (target->type != MenuEntry::Type::icon) return fail("only icon items have an icon");
      // The menus here draw no item icons; the item keeps its text.
      return json(nullptr);
    });
    add_unsupported({"set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"});
  }
};

Result<std::shared_ptr<TrayHandle>> tray_arg(Invoke& call, const json& args) {
  QM_TRY(uint32_t rid, rid_arg(args));
  return call.app().resources().get_as<TrayHandle>(call.caller().window_label, rid);
}

// {width, height, rgba: [bytes]} or null.
Result<std::optional<Image>> icon_arg(const json& args) {
  auto it = args.find("icon");
  if (it == args.end() || it->is_null()) return std::optional<Image>();
  const json& icon = *it;
  if (!icon.is_object()) return fail("an icon is given as {width, height, rgba}");
  QM_TRY(double width, number_arg(icon, "width"));
  QM_TRY(double height, number_arg(icon, "height"));
  // The range is tested before the conversions, because turning a double outside uint32_t into one
  // is undefined. The last two tests then catch fractions: 16.5 converts to 16, which differs.
  if (width < 1 || height < 1 || width > 1024 || height > 1024 || width != double(uint32_t(width)) ||
      height != double(uint32_t(height)))
    return fail("an icon is 1 to 1024 pixels wide and high");
  auto rgba = icon.find("rgba");
  // A 32 by 32 icon needs exactly 4096 numbers. With both sides at most 1024 the product is at
  // most 4194304, so it cannot overflow.
  if (rgba == icon.end() || !rgba->is_array() || rgba->size() != size_t(width) * size_t(height) * 4)
    return fail("an icon's rgba holds 4 bytes per pixel");
  Image image;
  image.width = uint32_t(width);
  image.height = uint32_t(height);
  for (const auto& b : *rgba) {
    // Numbers must be written as whole: 255 passes, while 256, -1 and 255.0 are refused.
    if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return fail("an icon's rgba holds bytes");
    image.rgba.push_back(static_cast<char>(b.get<uint8_t>()));
  }
  return std::optional<Image>(std::move(image));
}

// Null gives the tray an empty menu. Otherwise the menu is built from the entry as it is now, so
// later changes to the entry need another set_menu to reach the tray.
Status set_tray_menu(Invoke& call, Tray& tray, const json& value) {
  if (value.is_null()) return tray.set_menu(Menu{});
  QM_TRY(auto menu, entry_ref(call, value));
  if (!menu->holds_items()) return fail("a tray's menu is a menu");
  return tray.set_menu(to_menu(menu));
}

// The commands on trays. All but new, get_by_id and remove_by_id address a tray through a handle's
// rid.
class TrayCommands final : public CommandGroup {
 public:
  TrayCommands() : CommandGroup("tray") {
    // Everything except the menu is read and checked before the tray is created, so a bad title or
    // icon leaves no tray behind. The menu comes after, as it needs the tray to be set on.
    add("new", [](Invoke& call, const json& args) -> Result<json> {
      const json options = args.value("options", json::object());
      if (!options.is_object()) return fail("argument options must be an object");
      Status error = ok();
      TrayConfig config;
      config.id = optional_text_arg(options, "id", error).value_or(next_id());
      config.title = optional_text_arg(options, "title", error).value_or("");
      config.tooltip = optional_text_arg(options, "tooltip", error);
      QM_TRY_VOID(error);
      if (options.contains("menuOnLeftClick")) {
        QM_TRY(config.menu_on_left_click, bool_arg(options, "menuOnLeftClick"));
      }
      QM_TRY(auto icon, icon_arg(options));
      if (icon) config.image = std::move(*icon);
      App& app = call.app();
      // Tested before the backend is asked, so a duplicate id creates no second icon.
      if (app.tray(config.id)) return fail("a tray with id " + config.id + " already exists");
      QM_TRY(auto tray, app.backend().create_tray(app, config));
      QM_TRY_VOID(app.add_tray(tray));
      if (options.contains("menu")) {
        // On failure the tray is taken out again: the page gets no handle to it, and a second try
        // with the same id would meet "already exists". The page sees the menu's error, not the
        // outcome of the removal.
        auto status = set_tray_menu(call, *tray, options["menu"]);
        if (!status) {
          (void)app.remove_tray(config.id);
          return status.error();
        }
      }
      auto handle = std::make_shared<TrayHandle>();
      handle->tray = tray;
      ResourceId rid = app.resources().add(call.caller().window_label, handle);
      return json::array({rid, config.id});
    });
    add("get_by_id", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(std::string id, text_arg(args, "id"));
      auto tray = call.app().tray(id);
      // An unknown id answers null, so a page can ask whether a tray exists without handling an
      // error.
      if (!tray) return json(nullptr);
      auto handle = std::make_shared<TrayHandle>();
      handle->tray = tray;
      return json(call.app().resources().add(call.caller().window_label, handle));
    });
    add("remove_by_id", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(std::string id, text_arg(args, "id"));
      // Works by id and leaves handles alone; a TrayHandle made earlier still shares ownership of
      // its tray object.
      QM_TRY_VOID(call.app().remove_tray(id));
      return json(nullptr);
    });
    add("set_menu", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto handle, tray_arg(call, args));
      // A missing menu counts as null and so gives the tray an empty one.
      QM_TRY_VOID(set_tray_menu(call, *handle->tray, args.value("menu", json())));
      return json(nullptr);
    });
    add("set_icon", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto handle, tray_arg(call, args));
      QM_TRY(auto icon, icon_arg(args));
      QM_TRY_VOID(handle->tray->set_icon(icon));
      return json(nullptr);
    });
    add("set_tooltip", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto handle, tray_arg(call, args));
      Status error = ok();
      auto tooltip = optional_text_arg(args, "tooltip", error);
      QM_TRY_VOID(error);
      QM_TRY_VOID(handle->tray->set_tooltip(tooltip));
      return json(nullptr);
    });
    add("set_title", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto handle, tray_arg(call, args));
      Status error = ok();
      auto title = optional_text_arg(args, "title", error);
      QM_TRY_VOID(error);
      // A missing or null title becomes the empty text, whereas the tooltip above is passed on as
      // absent.
      QM_TRY_VOID(handle->tray->set_title(title.value_or("")));
      return json(nullptr);
    });
    add("set_visible", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto handle, tray_arg(call, args));
      QM_TRY(bool visible, bool_arg(args, "visible"));
      QM_TRY_VOID(handle->tray->set_visible(visible));
      return json(nullptr);
    });
    add("set_show_menu_on_left_click", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto handle, tray_arg(call, args));
      // The key differs from the one in the options of new, which is "menuOnLeftClick".
      QM_TRY(bool on, bool_arg(args, "onLeft"));
      QM_TRY_VOID(handle->tray->set_show_menu_on_left_click(on));
      return json(nullptr);
    });
    add("set_temp_dir_path", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(auto handle, tray_arg(call, args));
      Status error = ok();
      (void)optional_text_arg(args, "path", error);
      QM_TRY_VOID(error);
      // The icon files live in the application's runtime folder, which only the application reads.
      return json(nullptr);
    });
    // Template images are a macOS drawing mode.
    add_unsupported({"set_icon_as_template", "set_icon_with_as_template"});
  }
};

}  // namespace

// The command classes stay private to this unit; make_command_groups gets them through these two
// functions.
std::unique_ptr<Plugin> make_menu_commands() { return std::make_unique<MenuCommands>(); }
std::unique_ptr<Plugin> make_tray_commands() { return std::make_unique<TrayCommands>(); }

}  // namespace qm::shell::core
