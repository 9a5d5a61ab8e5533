// The page's web sockets: const ws = await WebSocket.connect(url, config); ws.addListener(cb);
// ws.send(text | bytes | {type, data}); ws.disconnect().
(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke, Channel } = Q.core;

  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  const toBase64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));

  // The server may speak the moment the handshake is done, before `connect` has resolved and the
  // page could add a listener: messages are held, in order, until the first listener comes.
  class Delivery {
    constructor() {
      this.listeners = new Set();
      this.held = [];
      this.flushing = false;
    }

    push(message) {
      if (this.listeners.size === 0 || this.held.length > 0) this.held.push(message);
      else this.deliver(message);
    }

    add(listener) {
      this.listeners.add(listener);
      // Delivered a moment later, so that every listener added in the same turn has them all.
      if (this.held.length > 0 && !this.flushing) {
        this.flushing = true;
        queueMicrotask(() => this.flush());
      }
    }

    flush() {
      this.flushing = false;
      while (this.held.length > 0 && this.listeners.size > 0) {
        this.deliver(this.held.shift());
      }
    }

    // A listener that throws is reported as usual without keeping the message from the others.
    deliver(message) {
      this.listeners.forEach((listener) => {
        try {
          listener(message);
        } catch (error) {
          queueMicrotask(() => {
            throw error;
          });
        }
      });
    }
  }

  class WebSocket {
    constructor(rid, delivery) {
      this.rid = rid;
      this.delivery = delivery;
    }

    static async connect(url, config) {
      const delivery = new Delivery();
      const onMessage = new Channel((message) => {
        // Bytes arrive as base64; the page sees them as byte arrays.
        if (message.type !== 'Text' && typeof message.data === 'string') message.data = fromBase64(message.data);
        delivery.push(message);
      });
      const args = { url, onMessage };
      if (config) args.config = config;
      const rid = await invoke('plugin:websocket|connect', args);
      return new WebSocket(rid, delivery);
    }

    addListener(callback) {
      this.delivery.add(callback);
      return () => this.delivery.listeners.delete(callback);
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
