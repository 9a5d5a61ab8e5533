(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke } = Q.core;
  const exit = (code = 0) => invoke('plugin:process|exit', { code });
  const relaunch = () => invoke('plugin:process|restart');
  Object.defineProperty(Q, 'process', { value: Object.freeze({ exit, relaunch }) });
})();
