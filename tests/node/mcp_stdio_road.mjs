// The MCP SDK's own client over its stdio transport, each run a child `PROGRAM mcp-stdio`,
// driven by the test one command per line on standard input; one JSON answer per line out.
//   node mcp_stdio_road.mjs NODE_MODULES PROGRAM
//   {"op":"open","run":"A","token":" hlk_... "}   start a run (token: PELLACREST_HUB_TOKEN)
//   {"op":"tools","run":"A"}                       the tool names
//   {"op":"call","run":"A","tool":"pair","args":{}} the tool's structured result
//   {"op":"changed","run":"A"}                     the tool names the SDK refetched on list_changed
//   {"op":"close","run":"A"}                       ends the run; answers its standard error
// A failure answers {"error": {"code", "message"}}.
import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';

const [modules, program] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const runs = new Map();

async function open(command) {
  const run = { stderr: '', changed: [] };
  let wake = () => {};
  run.nextChange = () => new Promise((resolve) => (wake = resolve));
  run.client = new Client(
    { name: `road ${command.run}`, version: '1.0.0' },
    {
      listChanged: {
        tools: {
          onChanged: (error, tools) => {
            run.changed.push(error ? String(error) : tools.map((t) => t.name));
            wake();
          },
        },
      },
    },
  );
  const env = command.token === undefined ? {} : { PELLACREST_HUB_TOKEN: command.token };
  run.transport = new StdioClientTransport({ command: program, args: ['mcp-stdio'], env, stderr: 'pipe' });
  run.transport.stderr.on('data', (chunk) => (run.stderr += chunk.toString()));
  runs.set(command.run, run);
  await run.client.connect(run.transport);
  return { ok: true };
}

async function changed(run) {
  if (run.changed.length === 0) {
    await Promise.race([run.nextChange(), new Promise((r) => setTimeout(r, 10000))]);
  }
  return { tools: run.changed.shift() ?? null };
}

async function perform(command) {
  if (command.op === 'open') return open(command);
  const run = runs.get(command.run);
  switch (command.op) {
    case 'tools':
      return { tools: (await run.client.listTools()).tools.map((t) => t.name) };
    case 'call': {
      const result = await run.client.callTool({ name: command.tool, arguments: command.args ?? {} });
      return { result: result.structuredContent ?? JSON.parse(result.content[0].text), isError: result.isError ?? false };
    }
    case 'changed':
      return changed(run);
    case 'close':
      await run.client.close();
      runs.delete(command.run);
      return { stderr: run.stderr };
    default:
      throw new Error(`unknown op ${command.op}`);
  }
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  let answer;
  try {
    answer = await perform(JSON.parse(line));
  } catch (e) {
    answer = { error: { code: e.code ?? null, message: String(e.message) } };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
for (const run of runs.values()) await run.client.close();
