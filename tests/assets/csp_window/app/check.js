// Reports what ran to the native side once the policy's violation reports have been delivered.
setTimeout(() => {
  window.__QM_SHELL__.invoke('report', {
    results: window.results || {},
    nonce: window.pageNonce || '',
    violations: window.violations || [],
  });
}, 200);
