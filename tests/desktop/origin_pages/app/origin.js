// The application's own page in the origin tests: it frames a page of another origin, tries to
// leave for other origins in each way a page can, and reports what it saw to the test host. The
// host asks for each step with the event "origin-do" ({ step, ... }); every report is one
// "probe_report" call.
const { invoke, listen } = window.__QM_SHELL__;
const report = (step, data = {}) => invoke('probe_report', { step, ...data });

const events = [];

async function read(url) {
  try {
    const response = await fetch(url);
    return { status: response.status, body: await response.text() };
  } catch (error) {
    return { error: String(error) };
  }
}

async function run(request) {
  if (request.step === 'frame') {
    // A page of another origin inside ours: it reports to its own server what it could reach.
    const frame = document.createElement('iframe');
    frame.src = `${request.foreign}/frame.html?asset=${encodeURIComponent(request.asset)}`;
    document.body.appendChild(frame);
    await report('frame', { own: await read(request.asset) });
  } else if (request.step === 'script') {
    location.href = `${request.foreign}/top.html`;
  } else if (request.step === 'link') {
    const link = document.createElement('a');
    link.href = `${request.foreign}/link.html`;
    document.body.appendChild(link);
    link.click();
  } else if (request.step === 'popup') {
    // A link that asks for a new window, over the whole page for the person to click.
    const link = document.createElement('a');
    link.href = `${request.foreign}/popup.html`;
    link.target = '_blank';
    link.style.cssText = 'position: fixed; inset: 0; display: block;';
    document.body.appendChild(link);
    await report('popup');
  } else if (request.step === 'still') {
    await report('still', { origin: location.origin, href: location.href, events });
  }
}

async function start() {
  await listen('origin-event', (e) => events.push(e.payload));
  await listen('origin-do', (e) => run(e.payload).catch((error) => report(e.payload.step, { error: String(error) })));
  await invoke('close_splashscreen');
  await report('ready', { origin: location.origin, bridge: typeof window.__QM_SHELL__ });
}

start().catch((error) => report('ready', { error: String(error) }));
