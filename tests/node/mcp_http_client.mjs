// The MCP SDK's own HTTP client against the hub's assistant link, printing what it saw as one
// JSON object.
//   node mcp_http_client.mjs NODE_MODULES road URL CODE   connect, list, pair, call, errors
//   node mcp_http_client.mjs NODE_MODULES versions URL    initialize with each protocol version
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, mode, url, code] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
const { ListResourcesResultSchema } = await sdk('types.js');

const endpoint = new URL(url);
const out = {};

// Remembers the headers of the last answer, which the SDK does not hand out.
let lastHeaders = new Headers();
const watchingFetch = async (u, init) => {
  const response = await fetch(u, init);
  lastHeaders = response.headers;
  return response;
};

async function failure(promise) {
  try {
    await promise;
    return null;
  } catch (e) {
    return e;
  }
}

// One JSON-RPC request through the transport alone; the answer arrives before send() ends.
async function rawRequest(transport, message) {
  let answer;
  transport.onmessage = (m) => {
    if (m.id === message.id) answer = m;
  };
  await transport.send(message);
  return answer;
}

async function road() {
  let changed;
  const listChanged = new Promise((resolve) => (changed = resolve));
  const client = new Client(
    { name: 'road', version: '1.0.0' },
    { listChanged: { tools: { onChanged: (error, tools) => changed(error ? String(error) : tools.map((t) => t.name)) } } },
  );
  const transport = new StreamableHTTPClientTransport(endpoint, { fetch: watchingFetch });
  await client.connect(transport);
  out.protocolVersion = transport.protocolVersion;
  out.serverInfo = client.getServerVersion();
  out.instructions = client.getInstructions();
  out.sessionId = transport.sessionId;
  out.toolsBefore = (await client.listTools()).tools.map((t) => t.name);

  const paired = await client.callTool({ name: 'pair', arguments: { code, clientName: 'SDK road' } });
  out.token = paired.structuredContent?.token;
  out.listChanged = await Promise.race([listChanged, new Promise((r) => setTimeout(() => r('no notification'), 5000))]);

  const proposals = await client.callTool({ name: 'proposals_list', arguments: {} });
  out.proposalsText = proposals.content[0].text;
  out.proposalsStructured = proposals.structuredContent;

  out.unknownMethod = (await failure(client.request({ method: 'resources/list', params: {} }, ListResourcesResultSchema)))?.code;
  out.unknownTool = (await failure(client.callTool({ name: 'no_such_tool', arguments: {} })))?.code;
  const failing = await client.callTool({ name: 'proposal_status', arguments: {} });
  out.failingTool = failing.isError;

  const ended = transport.sessionId;
  await transport.terminateSession();
  const later = new StreamableHTTPClientTransport(endpoint, { sessionId: ended });
  await later.start();
  const gone = await failure(later.send({ jsonrpc: '2.0', id: 1, method: 'ping' }));
  out.terminated = `${gone?.code} ${gone?.message.includes('session_unknown') ? 'session_unknown' : gone?.message}`;
  await client.close();

  const stranger = new Client({ name: 'stranger', version: '1.0.0' });
  await stranger.connect(new StreamableHTTPClientTransport(endpoint));
  const refused = await failure(stranger.callTool({ name: 'hub_status', arguments: {} }));
  out.unpaired = `${refused?.code} ${refused?.message.includes('not_paired') ? 'not_paired' : refused?.message}`;
  await stranger.close();

  // A token the hub never gave: 401 with the challenge, until the unpaired window is full.
  const withWrongToken = () =>
    new StreamableHTTPClientTransport(endpoint, {
      fetch: watchingFetch,
      requestInit: { headers: { Authorization: 'Bearer hlk_not_a_token' } },
    });
  const wrong = await failure(new Client({ name: 'w', version: '1' }).connect(withWrongToken()));
  out.unknownToken = `${wrong?.code} ${lastHeaders.get('www-authenticate')}`;
  for (let i = 0; i < 30; i++) {
    const e = await failure(new Client({ name: 'w', version: '1' }).connect(withWrongToken()));
    if (e?.code === 429) {
      out.rateLimited = `429 ${lastHeaders.get('retry-after')}`;
      break;
    }
  }
}

async function versions() {
  const asked = { '2025-11-25': '2025-11-25', '2025-06-18': '2025-06-18', '2025-03-26': '2025-03-26', unknown: '1999-01-01', missing: undefined };
  for (const [label, version] of Object.entries(asked)) {
    const transport = new StreamableHTTPClientTransport(endpoint);
    await transport.start();
    const params = { capabilities: {}, clientInfo: { name: 'versions', version: '1' } };
    if (version !== undefined) params.protocolVersion = version;
    const init = await rawRequest(transport, { jsonrpc: '2.0', id: 1, method: 'initialize', params });
    const answered = init.result.protocolVersion;
    transport.setProtocolVersion(answered);
    if (label === 'unknown' || label === 'missing') {
      out[label] = answered;
    } else {
      const call = await rawRequest(transport, {
        jsonrpc: '2.0',
        id: 2,
        method: 'tools/call',
        params: { name: 'pair', arguments: { code: '00000000', clientName: 'v' } },
      });
      out[label] = `${answered} ${'structuredContent' in call.result ? 'structured' : 'plain'}`;
    }
    await transport.terminateSession();
  }
  const old = new StreamableHTTPClientTransport(endpoint);
  await old.start();
  old.setProtocolVersion('2024-11-05');
  const e = await failure(old.send({ jsonrpc: '2.0', id: 1, method: 'ping' }));
  out.sdkHeader = `${e?.code} ${e?.message.includes('protocol_version_unsupported') ? 'protocol_version_unsupported' : e?.message}`;
}

try {
  if (mode === 'road') await road();
  else await versions();
} catch (e) {
  out.error = String(e?.stack ?? e);
}
process.stdout.write(JSON.stringify(out) + '\n');
process.exit(0);
