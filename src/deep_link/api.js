(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke } = Q.core;
  const cmd = (name) => `plugin:deep-link|${name}`;
  const getCurrent = () => invoke(cmd('get_current'));
  const register = (protocol) => invoke(cmd('register'), { protocol });
  const unregister = (protocol) => invoke(cmd('unregister'), { protocol });
  const isRegistered = (protocol) => invoke(cmd('is_registered'), { protocol });
  const onOpenUrl = async (handler) => {
    const current = await getCurrent();
    if (current) handler(current);
    return Q.event.listen('deep-link://new-url', (event) => handler(event.payload));
  };
  Object.defineProperty(Q, 'deep-link', { value: Object.freeze({ getCurrent, register, unregister, isRegistered, onOpenUrl }) });
})();
