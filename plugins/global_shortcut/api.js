(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke, Channel } = Q.core;
  const cmd = (name) => `plugin:global-shortcut|${name}`;
  const register = (shortcuts, handler) =>
    invoke(cmd('register'), { shortcuts: Array.isArray(shortcuts) ? shortcuts : [shortcuts], handler: new Channel(handler) });
  const unregister = (shortcuts) => invoke(cmd('unregister'), { shortcuts: Array.isArray(shortcuts) ? shortcuts : [shortcuts] });
  const unregisterAll = () => invoke(cmd('unregister_all'));
  const isRegistered = (shortcut) => invoke(cmd('is_registered'), { shortcut });
  Object.defineProperty(Q, 'global-shortcut', { value: Object.freeze({ register, unregister, unregisterAll, isRegistered }) });
})();
