(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke } = Q.core;
  const openUrl = (url, openWith) => invoke('plugin:opener|open_url', { url: String(url), with: openWith });
  const revealItemInDir = (path) =>
    invoke('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(path) ? path : [path] });
  Object.defineProperty(Q, 'opener', { value: Object.freeze({ openUrl, revealItemInDir }) });
})();
