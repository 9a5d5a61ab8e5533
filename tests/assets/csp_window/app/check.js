// Reports what ran to the native side once the policy's violation reports have been delivered,
// then reveals the window as the application's page does.
setTimeout(async () => {
  const shell = window.__QM_SHELL__;
  await shell.invoke('report', {
    results: window.results || {},
    nonce: window.pageNonce || '',
    violations: window.violations || [],
  });
  await shell.invoke('close_splashscreen').catch(() => {});
}, 200);
