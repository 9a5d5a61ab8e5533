// The page's web sockets: const ws = await WebSocket.connect(url, config); ws.addListener(cb);
// ws.send(text | bytes | {type, data}); ws.disconnect().
(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke, Channel } = Q.core;

  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  const toBase64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));

  class WebSocket {
    constructor(rid, listeners) {
      this.rid = rid;
      this.listeners = listeners;
    }

    static async connect(url, config) {
      const listeners = new Set();
      const onMessage = new Channel((message) => {
        // Bytes arrive as base64; the page sees them as byte arrays.
        if (message.type !== 'Text' && typeof message.data === 'string') message.data = fromBase64(message.data);
        listeners.forEach((listener) => listener(message));
      });
      const args = { url, onMessage };
      if (config) args.config = config;
      const rid = await invoke('plugin:websocket|connect', args);
      return new WebSocket(rid, listeners);
    }

    addListener(callback) {
      this.listeners.add(callback);
      return () => this.listeners.delete(callback);
    }

    async send(message) {
      if (typeof message === 'string') message = { type: 'Text', data: message };
      else if (message instanceof ArrayBuffer || ArrayBuffer.isView(message) || Array.isArray(message))
        message = { type: 'Binary', data: message };
      if (message.type === 'Binary') {
        const bytes = Array.isArray(message.data) ? Uint8Array.from(message.data) : message.data;
        const args = { rid: this.rid, message: { type: 'Binary' } };
        return invoke('plugin:websocket|send', bytes, { headers: { 'x-qm-args': encodeURIComponent(JSON.stringify(args)) } });
      }
      if ((message.type === 'Ping' || message.type === 'Pong') && message.data !== undefined)
        message = { type: message.type, data: toBase64(message.data) };
      return invoke('plugin:websocket|send', { rid: this.rid, message });
    }

    disconnect(code = 1000, reason = '') {
      return this.send({ type: 'Close', data: { code, reason } });
    }
  }

  Object.defineProperty(Q, 'websocket', { value: Object.freeze({ WebSocket, connect: WebSocket.connect }) });
})();
