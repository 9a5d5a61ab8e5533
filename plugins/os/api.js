(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke } = Q.core;
  const cmd = (name) => () => invoke(`plugin:os|${name}`);
  Object.defineProperty(Q, 'os', {
    value: Object.freeze({
      platform: cmd('platform'), version: cmd('version'), type: cmd('os_type'), family: cmd('family'),
      arch: cmd('arch'), exeExtension: cmd('exe_extension'), locale: cmd('locale'), hostname: cmd('hostname'),
      eol: () => '\n',
    }),
  });
})();
