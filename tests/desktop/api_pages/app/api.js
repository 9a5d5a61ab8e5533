// Calls the application through the global API scripts (window.__QUILLMOOR__ and the plugins'
// objects on it) from the real page, and reports what came back to the test host. The host asks
// for each step with the event "probe-do" ({ step, ... }); every report is one "probe_report" call.
const Q = window.__QUILLMOOR__;
const { invoke, Channel, Resource } = Q.core;

const report = (step, data = {}) => invoke('probe_report', { step, ...data });

// A call's answer as { ok } or its refusal as { error }.
const settle = async (promise) => {
  try {
    return { ok: await promise };
  } catch (error) {
    return { error: error instanceof Error ? `${error.name}: ${error.message}` : String(error) };
  }
};

// Polls `check` until it holds or `ms` pass; its last answer.
async function until(check, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!check() && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
  return check();
}

async function walkCore(r) {
  const names = Object.getOwnPropertyNames(Q);
  r.globals = names;
  // A plugin whose script was not carried has an empty object in its place.
  r.emptyObjects = names.filter((name) => Object.keys(Q[name]).length === 0);
  r.core = {
    invoke: typeof invoke,
    Channel: typeof Channel,
    Resource: typeof Resource,
    // The object and its members stay what the scripts made them.
    fixed: (() => {
      try {
        Q.core = null;
        return false;
      } catch (e) {
        return e instanceof TypeError;
      }
    })(),
    globalFixed: Object.getOwnPropertyDescriptor(window, '__QUILLMOOR__').writable === false,
  };
  const channel = new Channel(() => {});
  r.channel = { id: channel.id, json: JSON.stringify({ c: channel }) };
  r.invoke = await settle(invoke('plugin:app|version'));
  r.unknownCommand = await settle(invoke('plugin:window|no_such_thing'));

  // Events: a listener hears the page's own emission and emit_to its window; after unlisten it
  // hears nothing more (the "end" event, emitted after, is heard by a second listener).
  const heard = [];
  const unlisten = await Q.event.listen('probe-ping', (e) => heard.push(e));
  let ends = 0;
  const unlistenEnd = await Q.event.listen('probe-end', () => ++ends);
  r.emit = await settle(Q.event.emit('probe-ping', { n: 1 }));
  r.emitTo = await settle(Q.event.emitTo('main', 'probe-ping', { n: 2 }));
  r.emitToNobody = await settle(Q.event.emitTo('no-such-window', 'probe-ping', { n: 4 }));
  await until(() => heard.length >= 2);
  await unlisten();
  await Q.event.emit('probe-ping', { n: 5 });
  await Q.event.emit('probe-end', null);
  r.unlistenEnded = await until(() => ends >= 1);
  r.heard = heard;
  // once(): the first emission only.
  const heardOnce = [];
  await Q.event.once('probe-once', (e) => heardOnce.push(e.payload));
  await Q.event.emit('probe-once', 1);
  await Q.event.emit('probe-once', 2);
  await Q.event.emit('probe-end', null);
  r.onceEnded = await until(() => ends >= 2);
  r.heardOnce = heardOnce;
  await unlistenEnd();

  // The window's getters and the few operations on it.
  const w = Q.window;
  r.window = {};
  for (const name of ['innerSize', 'outerSize', 'innerPosition', 'outerPosition', 'scaleFactor', 'title', 'theme',
    'isVisible', 'isFocused', 'isMaximized', 'isMinimized', 'isFullscreen', 'isDecorated', 'isResizable',
    'isAlwaysOnTop', 'isEnabled', 'isClosable', 'isMaximizable', 'isMinimizable', 'currentMonitor',
    'primaryMonitor', 'availableMonitors', 'cursorPosition', 'activityName', 'sceneIdentifier']) {
    r.window[name] = await settle(w[name]());
  }
  r.window.getAll = await settle(w.getAll());
  r.window.monitorFromPoint = await settle(w.monitorFromPoint(1, 1));
  r.window.setTitle = await settle(w.setTitle('Probe title'));
  r.window.titleAfter = await settle(w.title());
  r.window.unknownLabel = await settle(w.innerSize('no-such-window'));
  r.window.show = await settle(w.show());

  // Paths.
  const p = Q.path;
  r.path = {
    appData: await settle(p.resolveDirectory(p.BaseDirectory.AppData)),
    appDataFile: await settle(p.resolveDirectory(p.BaseDirectory.AppData, 'notes/a.txt')),
    home: await settle(p.resolveDirectory(p.BaseDirectory.Home)),
    join: await settle(p.join('a', 'b', '../c')),
    normalize: await settle(p.normalize('/a/./b/../c')),
    resolve: await settle(p.resolve('/a', 'b', '../c')),
    dirname: await settle(p.dirname('/a/b/c.txt')),
    extname: await settle(p.extname('/a/b/c.txt')),
    basename: await settle(p.basename('/a/b/c.txt', '.txt')),
    isAbsolute: await settle(p.isAbsolute('/a')),
    relativeDirectory: await settle(p.resolveDirectory(p.BaseDirectory.AppData, '/etc/passwd')),
    empty: await settle(p.dirname('')),
  };

  // The application.
  const a = Q.app;
  r.app = {
    name: await settle(a.getName()),
    version: await settle(a.getVersion()),
    identifier: await settle(a.getIdentifier()),
    shellVersion: await settle(a.getShellVersion()),
    bundleType: await settle(a.getBundleType()),
    multipleWindows: await settle(a.supportsMultipleWindows()),
  };
  const appListener = await settle(a.registerListener('probe-app-event', () => {}));
  r.app.registerListener = appListener.error ? appListener : { ok: typeof appListener.ok };
  if (appListener.ok) r.app.removeListener = await settle(appListener.ok());

  // Menus: a menu with an item, one more appended, read back, then closed like any handle.
  const menu = await Q.menu.create('Menu', { items: [{ id: 'probe-first', text: 'First' }] });
  const item = await Q.menu.create('MenuItem', { id: 'probe-second', text: 'Second' });
  const check = await Q.menu.create('Check', { id: 'probe-check', text: 'Checked', checked: true });
  r.menu = {
    handle: { rid: typeof menu.rid, id: menu.id, kind: menu.kind, resource: menu instanceof Resource },
    append: await settle(menu.append([item, check])),
    items: await settle(menu.items()),
    itemText: await settle(item.text()),
    setText: await settle(item.setText('Second, renamed')),
    itemTextAfter: await settle(item.text()),
    isChecked: await settle(check.isChecked()),
    setChecked: await settle(check.setChecked(false)),
    isCheckedAfter: await settle(check.isChecked()),
    popupItem: await settle(item.popup()),
    helpMenu: await settle(menu.setAsHelpMenuForNSApp()),
  };
  const defaultMenu = await settle(Q.menu.createDefault());
  r.menu.createDefault = defaultMenu.error ? defaultMenu : { ok: defaultMenu.ok.kind };
  if (defaultMenu.ok) await defaultMenu.ok.close();
  r.menu.close = await settle(menu.close());
  r.menu.afterClose = await settle(menu.items());
  r.menu.closeAgain = await settle(Q.resources.close(menu.rid));
  await item.close();
  await check.close();

  // Trays: ours ("main") found by id, one made and removed by the page.
  const main = await settle(Q.tray.getById('main'));
  r.tray = { main: main.error ? main : { rid: typeof main.ok?.rid, id: main.ok?.id } };
  const tray = await settle(Q.tray.create({ id: 'probe-tray', tooltip: 'Probe', title: 'Probe' }));
  r.tray.create = tray.error ? tray : { rid: typeof tray.ok.rid, id: tray.ok.id };
  if (tray.ok) {
    r.tray.setTooltip = await settle(tray.ok.setTooltip('Probe, again'));
    r.tray.setMenuOnLeftClick = await settle(tray.ok.setShowMenuOnLeftClick(false));
    r.tray.removeById = await settle(Q.tray.removeById('probe-tray'));
    r.tray.close = await settle(tray.ok.close());
  }
  r.tray.missing = await settle(Q.tray.getById('no-such-tray'));

  // The web view and the resource table.
  r.webview = { show: await settle(Q.webview.show()) };
  r.resources = { unknown: await settle(Q.resources.close(4000000)) };
}

async function walkPlugins(r, httpUrl) {
  const appData = await Q.path.resolveDirectory(Q.path.BaseDirectory.AppData);
  const plugins = {};
  r.plugins = plugins;

  const store = await Q.store.load('probe-store.json');
  plugins.store = {
    resource: store instanceof Resource,
    set: await settle(store.set('answer', { value: 42, list: ['a'] })),
    get: await settle(store.get('answer')),
    has: await settle(store.has('answer')),
    missing: await settle(store.get('missing')),
    keys: await settle(store.keys()),
    length: await settle(store.length()),
    save: await settle(store.save()),
    close: await settle(store.close()),
  };

  plugins.fs = {
    mkdir: await settle(Q.fs.mkdir(appData + '/assets', { recursive: true })),
    exists: await settle(Q.fs.exists(appData + '/assets')),
    existsMissing: await settle(Q.fs.exists(appData + '/assets/none.png')),
    outsideScope: await settle(Q.fs.exists('/etc/passwd')),
  };

  if (httpUrl) {
    const response = await settle(Q.http.fetch(httpUrl + '/hello?from=page', { headers: { 'x-probe': 'yes' } }));
    plugins.http = response.error
      ? response
      : { status: response.ok.status, type: response.ok.headers.get('content-type'), text: await response.ok.text() };
  }

  plugins.deepLink = { getCurrent: await settle(Q['deep-link'].getCurrent()) };
  // Refused before any dialog opens.
  plugins.dialog = { badKind: await settle(Q.dialog.message('Probe', { kind: 'shouting' })) };
  plugins.notification = { granted: await settle(Q.notification.isPermissionGranted()) };
  plugins.opener = { refused: await settle(Q.opener.openUrl('file:///etc/passwd')) };
  plugins.process = { refused: await settle(Q.process.exit('now')) };
  plugins.shell = { withProgram: await settle(Q.shell.open('https://quillmoor.app', 'some-browser')) };
  plugins.stronghold = {
    notInitialized: await settle(new Q.stronghold.Store(appData + '/probe.vault', [112]).get('key')),
  };
  plugins.updater = { unknownUpdate: await settle(new Q.updater.Update({ rid: 4000000 }).install()) };
  plugins.share = { canShare: await settle(Q['vivozoz-share'].canShare()) };
  plugins.websocket = { badScheme: await settle(Q.websocket.connect('gopher://127.0.0.1:1/')) };

  // Scripts whose commands this application's pages are not granted: they are there, and their
  // calls meet the access check.
  plugins.os = { methods: Object.keys(Q.os), platform: await settle(Q.os.platform()) };
  plugins.clipboard = { methods: Object.keys(Q['clipboard-manager']), readText: await settle(Q['clipboard-manager'].readText()) };
  plugins.log = { methods: Object.keys(Q.log) };
  plugins.globalShortcut = { methods: Object.keys(Q['global-shortcut']) };
}

// The HTTP client as a page uses it: an abort given at once, a form holding a file, a header
// byte beyond ASCII.
async function walkHttp(httpUrl) {
  const r = {};
  const early = new AbortController();
  const aborted = Q.http.fetch(httpUrl + '/abort', { signal: early.signal });
  early.abort();
  r.abort = await settle(aborted.then((response) => response.status));

  const form = new FormData();
  form.append('title', 'Draft\none');
  form.append('scene', new File([new Uint8Array([0, 1, 2, 255])], 'scene 1.bin', { type: 'application/x-scene' }));
  const sent = await settle(Q.http.fetch(httpUrl + '/form', { method: 'POST', body: form }));
  r.form = sent.error ? sent : { status: sent.ok.status, text: await sent.ok.text() };

  const latin1 = await settle(Q.http.fetch(httpUrl + '/latin1'));
  r.latin1 = latin1.error ? latin1 : { type: latin1.ok.headers.get('content-type'), text: await latin1.ok.text() };
  return r;
}

async function geometry() {
  const w = Q.window;
  const g = {};
  for (const name of ['innerSize', 'outerSize', 'innerPosition', 'outerPosition', 'scaleFactor']) g[name] = await w[name]();
  return g;
}

// A menu popped up over the window; the item the user picks comes back on the menu's channel.
async function popupMenu(at) {
  let picked;
  const chosen = new Promise((resolve) => (picked = resolve));
  const menu = await Q.menu.create('Menu', { items: [{ id: 'probe-say', text: 'Say hello' }] }, (id) => picked(id));
  await menu.popup(at);
  await report('menu-shown');
  await report('menu-activated', { id: await chosen });
  await menu.close();
}

// What a person leaves behind when the application is ended from outside: a setting changed in a
// store that saves an hour after its last change, a secret put in the vault and not saved, and a
// message box still open (reported once it is shown; its answer never comes).
async function leaveUnsaved(request) {
  const store = await Q.store.load(request.store, { autoSave: 3600000 });
  await store.set('kept', request.value);
  const appData = await Q.path.resolveDirectory(Q.path.BaseDirectory.AppData);
  const vault = await Q.stronghold.Stronghold.load(appData + '/' + request.vault, 'probe password');
  const client = await vault.createClient('probe');
  await client.getStore().insert('kept', request.value);
  await report('unsaved');
  if (request.dialog) await Q.dialog.message('Still open', { title: request.dialog });
}

async function run(request) {
  try {
    if (request.step === 'walk') {
      const r = {};
      await walkCore(r);
      await walkPlugins(r, request.httpUrl);
      await report('walk', { result: r });
    } else if (request.step === 'http') {
      await report('http', { result: await walkHttp(request.httpUrl) });
    } else if (request.step === 'geometry') {
      await report('geometry', { result: await geometry() });
    } else if (request.step === 'identity') {
      const result = { origin: location.origin, version: await Q.app.getVersion(), size: await Q.window.innerSize() };
      await report('identity', { result });
    } else if (request.step === 'menu') {
      await popupMenu(request.at);
    } else if (request.step === 'print') {
      await Q.webview.print();
    } else if (request.step === 'unsaved') {
      await leaveUnsaved(request);
    }
  } catch (error) {
    await report(request.step, { error: String(error), stack: error && error.stack });
  }
}

async function start() {
  await invoke('close_splashscreen');
  await Q.event.listen('probe-do', (e) => run(e.payload));
  await report('ready', { origin: location.origin });
}

start().catch((error) => report('ready', { error: String(error) }));
