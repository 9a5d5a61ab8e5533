// The share sheet: canShare() tells whether this system has one (this desktop has none).
(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke } = Q.core;
  Object.defineProperty(Q, 'vivozoz-share', {
    value: Object.freeze({
      canShare: () => invoke('plugin:vivozoz-share|can_share'),
      share: (options = {}) => invoke('plugin:vivozoz-share|share', options),
      cleanup: () => invoke('plugin:vivozoz-share|cleanup'),
    }),
  });
})();
