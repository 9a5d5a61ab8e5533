#include "shell/bridge.h"

#include "shell/json_text.h"

namespace qm::shell {

std::string_view bridge_script() {
  static constexpr std::string_view kScript = R"JS((() => {
  if (window.__QM_SHELL__) return;
  const IPC = 'ipc://localhost/';
  const listeners = new Map();
  const channels = new Map();
  const randomId = () => crypto.getRandomValues(new Uint32Array(1))[0];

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

  function listen(event, handler) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (e) => handler(e);
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  }

  const deliver = Object.freeze({
    event(name, text) {
      const set = listeners.get(name);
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

  Object.defineProperty(window, '__QM_SHELL__', {
    value: Object.freeze({ invoke, listen, Channel, deliver }),
    writable: false,
    configurable: false,
  });
})();
)JS";
  return kScript;
}

std::string page_script(const PageMessage& message) {
  if (message.kind == PageMessage::Kind::channel)
    return "window.__QM_SHELL__&&window.__QM_SHELL__.deliver.channel(" + std::to_string(message.channel_id) + "," +
           json_quote(message.json) + ");";
  return "window.__QM_SHELL__&&window.__QM_SHELL__.deliver.event(" + json_quote(message.event) + "," +
         json_quote(message.json) + ");";
}

}  // namespace qm::shell
