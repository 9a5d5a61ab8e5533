(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke, Resource } = Q.core;

  class Store extends Resource {
    constructor(rid, path) {
      super(rid);
      this.path = path;
    }
    async set(key, value) { await invoke('plugin:store|set', { rid: this.rid, key, value }); }
    async get(key) {
      const [value, exists] = await invoke('plugin:store|get', { rid: this.rid, key });
      return exists ? value : undefined;
    }
    has(key) { return invoke('plugin:store|has', { rid: this.rid, key }); }
    delete(key) { return invoke('plugin:store|delete', { rid: this.rid, key }); }
    clear() { return invoke('plugin:store|clear', { rid: this.rid }); }
    reset() { return invoke('plugin:store|reset', { rid: this.rid }); }
    keys() { return invoke('plugin:store|keys', { rid: this.rid }); }
    values() { return invoke('plugin:store|values', { rid: this.rid }); }
    entries() { return invoke('plugin:store|entries', { rid: this.rid }); }
    length() { return invoke('plugin:store|length', { rid: this.rid }); }
    reload() { return invoke('plugin:store|reload', { rid: this.rid }); }
    save() { return invoke('plugin:store|save', { rid: this.rid }); }
    onKeyChange(key, handler) {
      return Q.event.listen('store://change', (event) => {
        if (event.payload.path === this.path && event.payload.key === key)
          handler(event.payload.exists ? event.payload.value : undefined);
      });
    }
    onChange(handler) {
      return Q.event.listen('store://change', (event) => {
        if (event.payload.path === this.path)
          handler(event.payload.key, event.payload.exists ? event.payload.value : undefined);
      });
    }
  }

  async function load(path, options = {}) {
    const rid = await invoke('plugin:store|load', { path, options });
    return new Store(rid, path);
  }

  async function getStore(path) {
    const rid = await invoke('plugin:store|get_store', { path });
    return rid === null ? null : new Store(rid, path);
  }

  Object.defineProperty(Q, 'store', { value: Object.freeze({ Store, load, getStore }) });
})();
