(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke } = Q.core;
  const open = (path, openWith) => invoke('plugin:shell|open', { path, with: openWith });
  Object.defineProperty(Q, 'shell', { value: Object.freeze({ open }) });
})();
