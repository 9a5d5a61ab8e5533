// Drives a running MCP server with an official TypeScript SDK client over Streamable HTTP:
// connect (initialize + initialized), list the tools, call one, end the session, close.
//
//   node mcp_client.mjs <url> <token> [--sdk current|2.3.1|1.12.3] [--tool name] [--text words]
//                       [--keep-session] [--session id] [--drop-stream]
//
// --sdk picks the pinned client: "current" (@modelcontextprotocol/sdk, the default), "2.3.1" (the
// split client package @modelcontextprotocol/client) or "1.12.3" (the older SDK, an alias package).
// --session reconnects to a session opened earlier (no initialize: the SDK's reconnect).
// --drop-stream puts a loopback relay between client and server that cuts every event stream
// (GET) shortly after its answer begins; the client must keep its session (and reopen its stream
// where its SDK does), and the tool is called a second time once the stream has been cut.
//
// Prints one JSON object on stdout ({tools, call, sessionId, terminated, ...}) and exits 0; on any
// failure prints the error on stderr and exits 1.
import net from 'node:net';

const [url, token, ...rest] = process.argv.slice(2);
if (!url || !token) {
  console.error('usage: node mcp_client.mjs <url> <token> [--sdk v] [--tool name] [--text words] [--keep-session] [--session id] [--drop-stream]');
  process.exit(2);
}
const option = (name, fallback) => {
  const at = rest.indexOf(name);
  return at >= 0 && at + 1 < rest.length ? rest[at + 1] : fallback;
};
const sdkVersion = option('--sdk', 'current');
const toolName = option('--tool', 'echo');
const text = option('--text', 'hello from the sdk');
const keepSession = rest.includes('--keep-session');
const resumeSession = option('--session', undefined);
const dropStream = rest.includes('--drop-stream');

async function loadSdk() {
  if (sdkVersion === '2.3.1') return import('@modelcontextprotocol/client');
  const base = sdkVersion === '1.12.3' ? 'mcp-sdk-1-12' : '@modelcontextprotocol/sdk';
  if (sdkVersion !== 'current' && sdkVersion !== '1.12.3') throw new Error(`unknown --sdk ${sdkVersion}`);
  const [client, transport] = await Promise.all([import(`${base}/client/index.js`), import(`${base}/client/streamableHttp.js`)]);
  return { Client: client.Client, StreamableHTTPClientTransport: transport.StreamableHTTPClientTransport };
}

// A relay on 127.0.0.1 to `target` that cuts each event stream 300 ms after its request passes.
function streamCutter(target) {
  const stats = { streams: 0, cut: 0 };
  const server = net.createServer((client) => {
    const upstream = net.connect(Number(target.port), target.hostname);
    // A kept-alive connection may carry posts first: any request that opens a stream is watched,
    // and the stream is cut once its answer has begun (the client reads a stream, not a failed
    // request).
    let stream = false;
    client.on('data', (chunk) => {
      if (chunk.subarray(0, 4).toString() === 'GET ') {
        stats.streams += 1;
        stream = true;
      }
      upstream.write(chunk);
    });
    upstream.on('data', (chunk) => {
      client.write(chunk);
      if (!stream) return;
      stream = false;
      setTimeout(() => {
        stats.cut += 1;
        client.end();
        upstream.end();
      }, 300);
    });
    client.on('end', () => upstream.end());
    upstream.on('end', () => client.end());
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, stats, port: server.address().port })));
}

const waitFor = async (done, ms, stats) => {
  const until = Date.now() + ms;
  while (!done()) {
    if (Date.now() > until) throw new Error(`the event stream was not cut and reopened in time: ${JSON.stringify(stats)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

async function main() {
  const { Client, StreamableHTTPClientTransport } = await loadSdk();
  let target = new URL(url);
  let cutter = null;
  if (dropStream) {
    cutter = await streamCutter(target);
    target = new URL(`http://127.0.0.1:${cutter.port}${target.pathname}`);
  }
  const transport = new StreamableHTTPClientTransport(target, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
    sessionId: resumeSession,
    reconnectionOptions: { initialReconnectionDelay: 100, maxReconnectionDelay: 1000, reconnectionDelayGrowFactor: 1.5, maxRetries: 20 },
  });
  const client = new Client({ name: 'quillmoor-sdk-test', version: '1.2.3' });
  let streamError = null;
  transport.onerror = (err) => { streamError = err; };
  await client.connect(transport);
  const sessionId = transport.sessionId;
  const tools = await client.listTools();
  const call = await client.callTool({ name: toolName, arguments: { text } });
  let afterDrop = null;
  let sessionAfterDrop = null;
  if (cutter) {
    // SDK 1.12.3 reopens a stream only when it carried an event id, which ours (keep-alive comments
    // only) never does; later clients reopen theirs.
    const reopens = sdkVersion !== '1.12.3';
    await waitFor(() => cutter.stats.cut >= 1 && (!reopens || cutter.stats.streams >= 2), 30000, cutter.stats);
    afterDrop = await client.callTool({ name: toolName, arguments: { text: `${text} after the drop` } });
    sessionAfterDrop = transport.sessionId ?? null;
    streamError = null;  // the cut streams were reported; only what follows counts
  }
  let terminated = false;
  if (!keepSession) {
    await transport.terminateSession();
    terminated = transport.sessionId === undefined;
  }
  await client.close();
  if (cutter) cutter.server.close();
  process.stdout.write(JSON.stringify({
    sdk: sdkVersion,
    server: client.getServerVersion() ?? null,
    resumed: resumeSession !== undefined,
    tools: tools.tools.map((t) => t.name),
    call,
    afterDrop,
    streams: cutter ? cutter.stats : null,
    sessionId: sessionId ?? null,
    sessionAfterDrop,
    terminated,
    streamError: streamError ? String(streamError) : null,
  }) + '\n');
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(err?.stack ?? String(err));
    process.exit(1);
  },
);
