/*
 * Builds the JavaScript that links a page with the native side. Calls leave the page as POST
 * requests to the ipc scheme and are answered by the response to that request; events and channel
 * messages travel the other way, as small statements from page_script() that call `deliver`. The
 * two directions meet in the channel id: the page picks it, keeps the channel in a map and sends
 * the id as an argument, and a later message names the same id. The script of bridge_script_for()
 * has to run in a document first, otherwise the statements of page_script() do nothing there.
 */
#include "shell/bridge.h"

#include "shell/json_text.h"

namespace qm::shell {

// The script is one single expression statement, a function called on the spot, and
// bridge_script_for() depends on that: it puts an `if` without braces in front, so a second
// top-level statement added here would run in documents of every origin. Running it twice in one
// document is harmless, because the first line returns once `__QM_SHELL__` exists, and the
// channels and listeners registered so far are kept.
std::string_view bridge_script() {
  // In `invoke`, byte arguments become the raw body and anything else becomes JSON, where a
  // Channel with id 7 turns into "__CHANNEL__:7" through toJSON. The answer is parsed as JSON or
  // handed over as an ArrayBuffer by its Content-Type, and a status that is not OK throws that
  // same value. `listen` opens its channel before the call, so a message that arrives early finds
  // its handler; if the call is rejected, the channel is closed and the handler goes into
  // pageListeners instead. A channel stays in the map until close(), which keeps its handler
  // alive.
  static constexpr std::string_view kScript = R"JS((() => {
  if (window.__QM_SHELL__) return;
  const IPC = 'ipc://localhost/';
  const channels = new Map();
  // Listeners of pages the access table gives no event commands (the splash screen): they hear
  // what the native side emits to their window, delivered straight into the page.
  const pageListeners = new Map();
  const randomId = () => crypto.getRandomValues(new Uint32Array(1))[0];
  const frozen = (o) => Object.freeze(o);

  class Channel {
    constructor(onmessage) {
      let id;
      do { id = randomId(); } while (id === 0 || channels.has(id));
      Object.defineProperty(this, 'id', { value: id, enumerable: true });
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      channels.set(id, this);
    }
    close() { channels.delete(this.id); }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }

  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);

  async function invoke(cmd, args = {}, options = {}) {
    const headers = new Headers(options.headers || {});
    let body;
    if (isBytes(args)) {
      body = args;
      if (!headers.has('Content-Type')) headers.set('Content-Type', 'application/octet-stream');
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers.set('Content-Type', 'application/json');
    }
    const response = await fetch(IPC + encodeURIComponent(cmd), { method: 'POST', body, headers });
    const type = response.headers.get('Content-Type') || '';
    const value = type.startsWith('application/json') ? await response.json() : await response.arrayBuffer();
    if (!response.ok) throw value;
    return value;
  }

  class Resource {
    #rid;
    constructor(rid) { this.#rid = rid; }
    get rid() { return this.#rid; }
    close() { return invoke('plugin:resources|close', { rid: this.#rid }); }
  }

  // ---- events ----
  const targetOf = (t) => (t === undefined || t === null ? { kind: 'Any' }
    : typeof t === 'string' ? { kind: 'AnyLabel', label: t } : t);

  function listenInPage(event, handler) {
    let set = pageListeners.get(event);
    if (!set) pageListeners.set(event, (set = new Set()));
    const entry = (e) => handler(e);
    set.add(entry);
    return () => { set.delete(entry); };
  }

  async function listen(event, handler, options = {}) {
    const channel = new Channel((message) => handler(message));
    let id;
    try {
      id = await invoke('plugin:event|listen', { event, target: targetOf(options.target), handler: channel });
    } catch (refused) {
      channel.close();
      return listenInPage(event, handler);
    }
    return () => {
      channel.close();
      return invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  async function once(event, handler, options = {}) {
    let unlisten;
    unlisten = await listen(event, (e) => { Promise.resolve(unlisten && unlisten()); handler(e); }, options);
    return unlisten;
  }

  const event = frozen({
    listen,
    once,
    emit: (name, payload) => invoke('plugin:event|emit', { event: name, payload }),
    emitTo: (target, name, payload) => invoke('plugin:event|emit_to', { target: targetOf(target), event: name, payload }),
  });

  // ---- the shell's command groups ----
  const camel = (name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
  // Commands of a window read or act on the window `label` names (the calling one without).
  const windowApi = {};
  for (const name of ['activity_name', 'available_monitors', 'current_monitor', 'cursor_position', 'inner_position',
    'inner_size', 'internal_toggle_maximize', 'is_always_on_top', 'is_closable', 'is_decorated', 'is_enabled',
    'is_focused', 'is_fullscreen', 'is_maximizable', 'is_maximized', 'is_minimizable', 'is_minimized', 'is_resizable',
    'is_visible', 'outer_position', 'outer_size', 'primary_monitor', 'scale_factor', 'scene_identifier', 'theme',
    'title', 'show']) {
    windowApi[camel(name)] = (label) => invoke('plugin:window|' + name, label === undefined ? {} : { label });
  }
  windowApi.getAll = () => invoke('plugin:window|get_all_windows');
  windowApi.setTitle = (value, label) => invoke('plugin:window|set_title', label === undefined ? { value } : { value, label });
  windowApi.monitorFromPoint = (x, y, label) => invoke('plugin:window|monitor_from_point', label === undefined ? { x, y } : { x, y, label });

  // Menus and their items: handles of the page; as an argument an item is [rid, kind].
  class MenuHandle extends Resource {
    constructor(rid, id, kind) {
      super(rid);
      Object.defineProperty(this, 'id', { value: id, enumerable: true });
      Object.defineProperty(this, 'kind', { value: kind, enumerable: true });
    }
    toJSON() { return [this.rid, this.kind]; }
    #call(name, args = {}) { return invoke('plugin:menu|' + name, { rid: this.rid, kind: this.kind, ...args }); }
    append(items) { return this.#call('append', { items: [].concat(items) }); }
    prepend(items) { return this.#call('prepend', { items: [].concat(items) }); }
    insert(items, position) { return this.#call('insert', { items: [].concat(items), position }); }
    remove(item) { return this.#call('remove', { item }); }
    removeAt(position) { return this.#call('remove_at', { position }); }
    items() { return this.#call('items'); }
    get(id) { return this.#call('get', { id }); }
    popup(at, window) { return this.#call('popup', { at: at ?? null, window: window ?? null }); }
    setAsAppMenu() { return this.#call('set_as_app_menu'); }
    setAsWindowMenu(window) { return this.#call('set_as_window_menu', { window: window ?? null }); }
    text() { return this.#call('text'); }
    setText(text) { return this.#call('set_text', { text }); }
    isEnabled() { return this.#call('is_enabled'); }
    setEnabled(enabled) { return this.#call('set_enabled', { enabled }); }
    setAccelerator(accelerator) { return this.#call('set_accelerator', { accelerator }); }
    isChecked() { return this.#call('is_checked'); }
    setChecked(checked) { return this.#call('set_checked', { checked }); }
    setIcon(icon) { return this.#call('set_icon', { icon }); }
    setAsHelpMenuForNSApp() { return this.#call('set_as_help_menu_for_nsapp'); }
    setAsWindowsMenuForNSApp() { return this.#call('set_as_windows_menu_for_nsapp'); }
  }
  const menu = frozen({
    MenuHandle,
    // kind: "Menu", "Submenu", "MenuItem", "Predefined", "Check" or "Icon"; onAction gets the item's id.
    async create(kind, options = {}, onAction) {
      const handler = new Channel((id) => onAction && onAction(id));
      const [rid, id] = await invoke('plugin:menu|new', { kind, options, handler });
      return new MenuHandle(rid, id, kind);
    },
    async createDefault() {
      const [rid, id] = await invoke('plugin:menu|create_default');
      return new MenuHandle(rid, id, 'Menu');
    },
  });

  class TrayHandle extends Resource {
    constructor(rid, id) {
      super(rid);
      Object.defineProperty(this, 'id', { value: id, enumerable: true });
    }
    #call(name, args = {}) { return invoke('plugin:tray|' + name, { rid: this.rid, ...args }); }
    setMenu(menu) { return this.#call('set_menu', { menu: menu ?? null }); }
    setIcon(icon) { return this.#call('set_icon', { icon: icon ?? null }); }
    setTooltip(tooltip) { return this.#call('set_tooltip', { tooltip: tooltip ?? null }); }
    setTitle(title) { return this.#call('set_title', { title: title ?? null }); }
    setVisible(visible) { return this.#call('set_visible', { visible }); }
    setTempDirPath(path) { return this.#call('set_temp_dir_path', { path: path ?? null }); }
    setShowMenuOnLeftClick(onLeft) { return this.#call('set_show_menu_on_left_click', { onLeft }); }
    setIconAsTemplate(asTemplate) { return this.#call('set_icon_as_template', { asTemplate }); }
  }
  const tray = frozen({
    TrayHandle,
    async create(options = {}, onEvent) {
      const handler = new Channel((e) => onEvent && onEvent(e));
      const [rid, id] = await invoke('plugin:tray|new', { options, handler });
      return new TrayHandle(rid, id);
    },
    async getById(id) {
      const rid = await invoke('plugin:tray|get_by_id', { id });
      return rid === null ? null : new TrayHandle(rid, id);
    },
    removeById: (id) => invoke('plugin:tray|remove_by_id', { id }),
  });

  const BaseDirectory = frozen({
    Audio: 1, Cache: 2, Config: 3, Data: 4, LocalData: 5, Document: 6, Download: 7, Picture: 8, Public: 9,
    Video: 10, Resource: 11, Temp: 12, AppConfig: 13, AppData: 14, AppLocalData: 15, AppCache: 16, AppLog: 17,
    Desktop: 18, Executable: 19, Font: 20, Home: 21, Runtime: 22, Template: 23,
  });
  const path = frozen({
    BaseDirectory,
    resolveDirectory: (directory, path) => invoke('plugin:path|resolve_directory', path === undefined ? { directory } : { directory, path }),
    resolve: (...paths) => invoke('plugin:path|resolve', { paths }),
    normalize: (path) => invoke('plugin:path|normalize', { path }),
    join: (...paths) => invoke('plugin:path|join', { paths }),
    dirname: (path) => invoke('plugin:path|dirname', { path }),
    extname: (path) => invoke('plugin:path|extname', { path }),
    basename: (path, ext) => invoke('plugin:path|basename', ext === undefined ? { path } : { path, ext }),
    isAbsolute: (path) => invoke('plugin:path|is_absolute', { path }),
  });

  const app = frozen({
    getName: () => invoke('plugin:app|name'),
    getVersion: () => invoke('plugin:app|version'),
    getIdentifier: () => invoke('plugin:app|identifier'),
    getShellVersion: () => invoke('plugin:app|shell_version'),
    getBundleType: () => invoke('plugin:app|bundle_type'),
    supportsMultipleWindows: () => invoke('plugin:app|supports_multiple_windows'),
    async registerListener(name, handler) {
      const channel = new Channel((e) => handler(e));
      const id = await invoke('plugin:app|register_listener', { event: name, handler: channel });
      return () => { channel.close(); return invoke('plugin:app|remove_listener', { event: name, channelId: id }); };
    },
  });

  const webview = frozen({
    print: (label) => invoke('plugin:webview|print', label === undefined ? {} : { label }),
    show: (label) => invoke('plugin:webview|webview_show', label === undefined ? {} : { label }),
  });

  const resources = frozen({ close: (rid) => invoke('plugin:resources|close', { rid }) });

  const deliver = frozen({
    event(name, text) {
      const set = pageListeners.get(name);
      if (!set || set.size === 0) return;
      const payload = JSON.parse(text);
      for (const handler of [...set]) {
        try { handler({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
    channel(id, text) {
      const channel = channels.get(id);
      if (channel) channel.onmessage(JSON.parse(text));
    },
  });

  // One object, each member fixed; the plugins' scripts add theirs under their own names.
  const Q = {};
  const fixed = { core: frozen({ invoke, Channel, Resource }), event, window: frozen(windowApi), menu, tray, path, app,
    webview, resources };
  for (const [name, value] of Object.entries(fixed)) {
    Object.defineProperty(Q, name, { value, enumerable: true, writable: false, configurable: false });
  }
  Object.defineProperty(window, '__QUILLMOOR__', { value: Q, writable: false, configurable: false });
  // The older name the application's own pages use.
  Object.defineProperty(window, '__QM_SHELL__', {
    value: frozen({ invoke, listen, Channel, deliver }),
    writable: false,
    configurable: false,
  });
})();
)JS";
  // The view points at static storage and stays valid for the whole run. The script's last step
  // defines `__QM_SHELL__`, after `__QUILLMOOR__` is complete, so code that finds the former can
  // count on both. Neither property can be written or redefined; without the test on the script's
  // first line, a second run would throw when it defines `__QUILLMOOR__` again.
  return kScript;
}

std::string bridge_script_for(std::string_view own_origin) {
  // The script runs before any script of the document, so the document's origin is still the one
  // the engine gave it (`location` cannot be redefined by a page).
  return "if (location.origin === " + json_quote(own_origin) + ") " + std::string(bridge_script());
}

// The result is one chain of `&&`: in a document of another origin, or one without the bridge, it
// stops early and the message is dropped without an error. `message.json` is already JSON text and
// is quoted once more, so the page receives a string and parses it. Event "pool-lost" with {"n":1}
// ends in `deliver.event("pool-lost","{\"n\":1}");`, and the handler sees a payload whose n is 1.
// The text must be valid JSON, an empty one is not, or JSON.parse throws in the page.
std::string page_script(const PageMessage& message, std::string_view own_origin) {
  // Checked again where the message lands: the window may have moved on to another document since
  // the message was sent on its way.
  const std::string guard = "location.origin===" + json_quote(own_origin) + "&&window.__QM_SHELL__&&";
  // The id goes in as a bare number because the page's map has numbers as keys; a quoted "7" would
  // not find channel 7. With id 7 and the text true, the statement ends in
  // `deliver.channel(7,"true");` and onmessage receives the boolean. An id that is no longer in
  // the map is ignored, so a message that arrives after close() does no harm.
  if (message.kind == PageMessage::Kind::channel)
    return guard + "window.__QM_SHELL__.deliver.channel(" + std::to_string(message.channel_id) + "," +
           json_quote(message.json) + ");";
  // Every kind other than `channel` is delivered as an event, so a new kind needs its own branch
  // above. This way reaches only the handlers in pageListeners; a listener registered through the
  // native command gets its messages by channel. With no handler for the name, the page returns
  // before it parses the text. It calls a copy of the set, so a handler may remove itself
  // meanwhile, and an exception in one handler is logged and does not keep the others from
  // running.
  return guard + "window.__QM_SHELL__.deliver.event(" + json_quote(message.event) + "," + json_quote(message.json) +
         ");";
}

}  // namespace qm::shell
