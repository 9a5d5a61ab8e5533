// A web-socket server for the native client's tests, on the npm `ws` package: echoes every
// message (text as text, binary as binary) and obeys a few text commands. Prints {"port": N} once
// listening, and {"closed": code, "reason": text} when a client has closed. A client that asks for
// "/greet/N" gets N texts ("m0", "m1", ...) the moment its handshake is done.
//   node ws_server.mjs ws
//   node ws_server.mjs wss CERT_PEM KEY_PEM
import fs from 'node:fs';
import https from 'node:https';
import { WebSocketServer } from 'ws';

const [mode, cert, key] = process.argv.slice(2);
let server = null;
let wss;
const ready = () => console.log(JSON.stringify({ port: (server || wss).address().port }));
if (mode === 'wss') {
  server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) });
  wss = new WebSocketServer({ server });
  server.listen(0, '127.0.0.1', ready);
} else {
  wss = new WebSocketServer({ host: '127.0.0.1', port: 0 }, ready);
}

wss.on('connection', (socket, request) => {
  const greet = /^\/greet\/(\d+)$/.exec(request.url || '');
  if (greet) for (let i = 0; i < Number(greet[1]); i++) socket.send(`m${i}`);
  socket.on('message', (data, isBinary) => {
    if (!isBinary) {
      const text = data.toString();
      if (text.startsWith('burst ')) {
        const count = Number(text.slice(6));
        for (let i = 0; i < count; i++) socket.send(`m${i}`);
        return;
      }
      if (text === 'close-me') return socket.close(4000, 'bye');
      if (text === 'ping-me') return socket.ping(Buffer.from('hi'));
      if (text === 'header') return socket.send(request.headers['x-test'] || '');
    }
    socket.send(data, { binary: isBinary });
  });
  socket.on('pong', (data) => socket.send(`pong:${data.toString()}`));
  socket.on('close', (code, reason) => console.log(JSON.stringify({ closed: code, reason: reason.toString() })));
});
