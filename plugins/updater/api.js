// The updater: const update = await check(); if (update) await update.downloadAndInstall(onEvent).
(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke, Channel, Resource } = Q.core;

  class Update extends Resource {
    constructor(metadata) {
      super(metadata.rid);
      this.available = true;
      this.currentVersion = metadata.currentVersion;
      this.version = metadata.version;
      this.date = metadata.date;
      this.body = metadata.body;
      this.rawJson = metadata.rawJson;
    }

    download(onEvent) {
      const channel = new Channel((event) => onEvent && onEvent(event));
      return invoke('plugin:updater|download', { rid: this.rid, onEvent: channel });
    }

    install() {
      return invoke('plugin:updater|install', { rid: this.rid });
    }

    downloadAndInstall(onEvent) {
      const channel = new Channel((event) => onEvent && onEvent(event));
      return invoke('plugin:updater|download_and_install', { rid: this.rid, onEvent: channel });
    }
  }

  async function check(options = {}) {
    const metadata = await invoke('plugin:updater|check', options);
    return metadata ? new Update(metadata) : null;
  }

  Object.defineProperty(Q, 'updater', { value: Object.freeze({ check, Update }) });
})();
