// Drives the command bridge of the real shell both ways and reports what it saw to the test host.
const { invoke, listen, Channel } = window.__QM_SHELL__;
const report = {};

const failure = async (promise) => {
  try {
    return { answered: await promise };
  } catch (error) {
    return { rejected: error };
  }
};

// A frame of another origin calls an own command directly, as a hostile page would.
function foreignFrameCall() {
  return new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.style.display = 'none';
    const script = `
      fetch('ipc://localhost/close_splashscreen', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
        .then(async (r) => parent.postMessage({ status: r.status, body: await r.json() }, '*'))
        .catch((e) => parent.postMessage({ error: String(e) }, '*'));`;
    frame.src = 'data:text/html,' + encodeURIComponent('<script>' + script + '<\/script>');
    window.addEventListener('message', (e) => resolve(e.data), { once: true });
    setTimeout(() => resolve({ error: 'no answer' }), 5000);
    document.body.appendChild(frame);
  });
}

async function run() {
  report.bridge = typeof window.__QM_SHELL__.invoke === 'function';

  const events = [];
  await listen('probe-event', (e) => events.push(e.payload));
  const messages = [];
  let resolveDone;
  const done = new Promise((r) => (resolveDone = r));
  const channel = new Channel((m) => {
    messages.push(m);
    if (m.type === 'done') resolveDone();
  });
  report.stream = await invoke('probe_stream', { onEvent: channel });
  await done;
  report.messages = messages;
  // The event was emitted before the answer; give the page's queue a turn.
  await new Promise((r) => setTimeout(r, 50));
  report.events = events;

  const bytes = await invoke('probe_bytes', new Uint8Array([1, 2, 3, 255]), { headers: { 'x-probe': 'seven' } });
  report.bytes = Array.from(new Uint8Array(bytes));

  report.unknown = await failure(invoke('no_such_command'));
  report.foreign = await foreignFrameCall();
  report.close = await failure(invoke('close_splashscreen'));

  document.getElementById('status').dataset.state = 'done';
  await invoke('probe_report', { report });
}

run().catch((error) => invoke('probe_report', { report, error: String(error) }));
