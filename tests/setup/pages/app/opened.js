// Collects the files this launch was started with, listens for those of later launches, and tells
// the test host what arrived.
const { invoke, listen } = window.__QM_SHELL__;

async function run() {
  await listen('deep-link://new-url', (e) => invoke('probe_report', { event: e.payload }));
  const taken = await invoke('take_opened_files');
  await invoke('probe_report', { taken });
  await invoke('close_splashscreen');
}

run().catch((error) => invoke('probe_report', { error: String(error) }));
