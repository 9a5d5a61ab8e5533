// The peer of the MCP load benchmark: a minimal Node.js HTTP server that checks the bearer token
// and answers each JSON-RPC post at once, with no page behind it. Prints its port on stdout.
//
//   node peer_server.mjs <token>
import http from 'node:http';

const token = process.argv[2] ?? '';
const server = http.createServer((req, res) => {
  if (req.method !== 'POST' || req.headers.authorization !== `Bearer ${token}`) {
    res.writeHead(401).end();
    return;
  }
  const parts = [];
  req.on('data', (part) => parts.push(part));
  req.on('end', () => {
    let message;
    try {
      message = JSON.parse(Buffer.concat(parts).toString('utf8'));
    } catch {
      res.writeHead(400).end();
      return;
    }
    const body = JSON.stringify({ jsonrpc: '2.0', id: message.id, result: { content: [] } });
    res.writeHead(200, { 'content-type': 'application/json' }).end(body);
  });
});
server.keepAliveTimeout = 30_000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => server.close(() => process.exit(0)));
process.stdin.resume();
