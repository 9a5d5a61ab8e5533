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

  const abortError = () => new DOMException('The update check was cancelled', 'AbortError');

  // check({allowDowngrades?, timeout? (ms), signal?}): a signal that aborts closes the running
  // check, whose handle arrives first on its channel (an abort before that closes it on arrival).
  async function check(options = {}) {
    const { signal, ...rest } = options || {};
    if (signal && signal.aborted) throw abortError();
    let rid = null;
    let aborted = false;
    const close = () => invoke('plugin:resources|close', { rid }).catch(() => {});
    const onEvent = new Channel((event) => {
      if (event.event !== 'Pending') return;
      rid = event.data.rid;
      if (aborted) close();
    });
    let onAbort = null;
    const stopped = new Promise((_, reject) => {
      onAbort = () => {
        aborted = true;
        if (rid !== null) close();
        reject(abortError());
      };
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
    });
    stopped.catch(() => {});
    try {
      const metadata = await Promise.race([invoke('plugin:updater|check', { ...rest, onEvent }), stopped]);
      return metadata ? new Update(metadata) : null;
    } finally {
      if (signal) signal.removeEventListener('abort', onAbort);
    }
  }

  Object.defineProperty(Q, 'updater', { value: Object.freeze({ check, Update }) });
})();
