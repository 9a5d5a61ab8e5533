// Runs the page's web-socket script against a stand-in bridge whose channel delivers the server's
// first messages before `connect` answers, as a server that speaks right after the handshake does.
// Prints one JSON line: {"rounds": N, "failures": [...]}.
//   node page_script.mjs API_JS
import fs from 'node:fs';
import vm from 'node:vm';

const source = fs.readFileSync(process.argv[2], 'utf8');

// One window with its own bridge: `early` messages reach the channel before the handle is
// answered (each in a task of its own, as the real bridge delivers them), `late` ones after it.
// A fault thrown by a listener is the page's own; the bridge carries on (as a real one does).
let faults = 0;
process.on('uncaughtException', () => faults++);
const send = (channel, message) => {
  try {
    channel.callback(message);
  } catch {
    faults++;
  }
};

function openWindow(early, late) {
  class Channel {
    constructor(callback) {
      this.callback = callback;
    }
  }
  const invoke = (command, args) =>
    new Promise((resolve) => {
      if (command !== 'plugin:websocket|connect') return resolve(null);
      let n = 0;
      const next = () => {
        if (n < early) {
          send(args.onMessage, { type: 'Text', data: `m${n++}` });
          setImmediate(next);
          return;
        }
        resolve(7);
        const rest = () => {
          if (n < early + late) {
            send(args.onMessage, { type: 'Text', data: `m${n++}` });
            setImmediate(rest);
          }
        };
        setImmediate(rest);
      };
      setImmediate(next);
    });
  const window = { __QUILLMOOR__: { core: { invoke, Channel } } };
  const context = vm.createContext({ window, atob, btoa, queueMicrotask, Uint8Array, ArrayBuffer, Set, Array });
  vm.runInContext(source, context);
  return window.__QUILLMOOR__.websocket;
}

const failures = [];
let rounds = 0;
const waitFor = (test) =>
  new Promise((resolve, reject) => {
    let turns = 0;
    const poll = () => (test() ? resolve() : ++turns > 100000 ? reject(new Error('never')) : setImmediate(poll));
    poll();
  });

for (const early of [0, 1, 2, 5, 20]) {
  for (const late of [0, 1, 3]) {
    // The listener comes right as `connect` resolves, or a task later; a second one in the same turn.
    for (const delay of [false, true]) {
      rounds++;
      const api = openWindow(early, late);
      const ws = await api.connect('ws://127.0.0.1:1/');
      if (delay) await new Promise((r) => setImmediate(r));
      const first = [];
      const second = [];
      ws.addListener((m) => first.push(m.data));
      ws.addListener((m) => second.push(m.data));
      const want = Array.from({ length: early + late }, (_, i) => `m${i}`);
      try {
        await waitFor(() => first.length >= want.length && second.length >= want.length);
        await new Promise((r) => setImmediate(r));
      } catch {
        // compared below
      }
      if (JSON.stringify(first) !== JSON.stringify(want) || JSON.stringify(second) !== JSON.stringify(want))
        failures.push({ early, late, delay, first, second });
    }
  }
}

// A listener that throws keeps no message from the others, and a removed listener gets no more.
{
  rounds++;
  const api = openWindow(3, 0);
  const ws = await api.connect('ws://127.0.0.1:1/');
  const got = [];
  ws.addListener(() => {
    throw new Error('listener fault');
  });
  const remove = ws.addListener((m) => got.push(m.data));
  try {
    await waitFor(() => got.length >= 3);
  } catch {
    // compared below
  }
  remove();
  if (JSON.stringify(got) !== JSON.stringify(['m0', 'm1', 'm2']) || faults !== 3) failures.push({ throwing: true, got, faults });
}

console.log(JSON.stringify({ rounds, failures }));
