// Runs one local generation through the real window's bridge, as the AI chat does, and reports the
// channel's records, the command's answers and the status to the test host.
const { invoke, Channel } = window.__QM_SHELL__;
const report = {};

async function run() {
  const messages = [];
  let finished;
  const ended = new Promise((r) => (finished = r));
  const channel = new Channel((m) => {
    messages.push(m);
    if (m.type === 'done' || m.type === 'error') finished();
  });
  report.id = await invoke('local_ai_generate', {
    request: { modelFile: 'tiny.gguf', messages: [{ role: 'user', content: 'hi' }], jsonSchema: { const: 'yes' } },
    onEvent: channel,
  });
  await ended;
  report.messages = messages;
  try {
    await invoke('local_ai_generate', { request: { modelFile: 'nope.gguf' }, onEvent: new Channel(() => {}) });
  } catch (error) {
    report.missing = error;
  }
  report.cancel = await invoke('local_ai_cancel_generate', { genId: 99 });
  // The generation thread lets go of the engine right after its last record.
  for (let i = 0; i < 50; i++) {
    report.status = await invoke('local_ai_status');
    if (!report.status.busy && report.status.loadedModel) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  document.getElementById('out').dataset.state = 'done';
  await invoke('probe_report', { report });
}

run().catch((error) => invoke('probe_report', { report, error: String(error) }));
