// The main window's page: tells the native side that it is ready (which reveals this window and
// closes the splash screen) and shows whether the native side answered.
const status = document.getElementById('bridge');

function show(state, text) {
  status.dataset.state = state;
  status.textContent = text;
}

async function start() {
  const shell = window.__QM_SHELL__;
  if (!shell) {
    show('absent', 'No native side: this page runs outside the application.');
    return;
  }
  try {
    const answer = await shell.invoke('close_splashscreen');
    if (answer === null) show('ready', 'The native side answered: ready.');
    else show('failed', 'Unexpected answer from the native side.');
  } catch (error) {
    show('failed', 'The native side refused: ' + error);
  }
}

start();
