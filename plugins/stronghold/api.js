(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke } = Q.core;

  const toBytes = (data) => (typeof data === 'string' ? new TextEncoder().encode(data) : data);
  const clientName = (name) => (typeof name === 'string' ? Array.from(new TextEncoder().encode(name)) : Array.from(name));

  class Store {
    constructor(path, client) {
      this.path = path;
      this.client = client;
    }
    async get(key) {
      const bytes = await invoke('plugin:stronghold|get_store_record', { snapshotPath: this.path, client: this.client, key });
      return bytes === null ? null : new Uint8Array(bytes);
    }
    async insert(key, value, lifetime) {
      const args = { snapshotPath: this.path, client: this.client, key, lifetime };
      await invoke('plugin:stronghold|save_store_record', toBytes(value), {
        headers: { 'x-qm-args': encodeURIComponent(JSON.stringify(args)) },
      });
    }
    async remove(key) {
      const bytes = await invoke('plugin:stronghold|remove_store_record', { snapshotPath: this.path, client: this.client, key });
      return bytes === null ? null : new Uint8Array(bytes);
    }
  }

  class Client {
    constructor(path, name) {
      this.path = path;
      this.name = name;
    }
    getStore() { return new Store(this.path, this.name); }
  }

  class Stronghold {
    constructor(path) { this.path = path; }
    static async load(path, password) {
      await invoke('plugin:stronghold|initialize', { snapshotPath: path, password });
      return new Stronghold(path);
    }
    async createClient(client) {
      const name = clientName(client);
      await invoke('plugin:stronghold|create_client', { snapshotPath: this.path, client: name });
      return new Client(this.path, name);
    }
    async loadClient(client) {
      const name = clientName(client);
      await invoke('plugin:stronghold|load_client', { snapshotPath: this.path, client: name });
      return new Client(this.path, name);
    }
    save() { return invoke('plugin:stronghold|save', { snapshotPath: this.path }); }
  }

  Object.defineProperty(Q, 'stronghold', { value: Object.freeze({ Stronghold, Client, Store }) });
})();
