// Drives a running MCP server with the official TypeScript SDK client over Streamable HTTP:
// connect (initialize + initialized), list the tools, call one, end the session, close.
//
//   node mcp_client.mjs <url> <token> [--tool name] [--text words] [--keep-session] [--session id]
//
// --session reconnects to a session opened earlier (no initialize: the SDK's reconnect).
//
// Prints one JSON object on stdout ({tools, call, sessionId, terminated}) and exits 0; on any
// failure prints the error on stderr and exits 1.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, ...rest] = process.argv.slice(2);
if (!url || !token) {
  console.error('usage: node mcp_client.mjs <url> <token> [--tool name] [--text words] [--keep-session]');
  process.exit(2);
}
const option = (name, fallback) => {
  const at = rest.indexOf(name);
  return at >= 0 && at + 1 < rest.length ? rest[at + 1] : fallback;
};
const toolName = option('--tool', 'echo');
const text = option('--text', 'hello from the sdk');
const keepSession = rest.includes('--keep-session');
const resumeSession = option('--session', undefined);

async function main() {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
    sessionId: resumeSession,
  });
  const client = new Client({ name: 'quillmoor-sdk-test', version: '1.2.3' });
  let streamError = null;
  transport.onerror = (err) => { streamError = err; };
  await client.connect(transport);
  const sessionId = transport.sessionId;
  const tools = await client.listTools();
  const call = await client.callTool({ name: toolName, arguments: { text } });
  let terminated = false;
  if (!keepSession) {
    await transport.terminateSession();
    terminated = transport.sessionId === undefined;
  }
  await client.close();
  process.stdout.write(JSON.stringify({
    server: client.getServerVersion() ?? null,
    resumed: resumeSession !== undefined,
    tools: tools.tools.map((t) => t.name),
    call,
    sessionId: sessionId ?? null,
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
