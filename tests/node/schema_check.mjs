// Compiles every inputSchema of a tool catalogue (the JSON array in the file named first) with
// Ajv's draft-07 and 2020-12 validators in strict mode, then judges each example (one JSON
// object {"tool", "arguments"} a line of the file named second). Writes one JSON line first,
// {"compiled": {"draft07": [names], "draft2020": [names]}, "errors": [texts]}, then one line a
// example: {"tool", "draft07": bool, "draft2020": bool}, or "error" for a tool not compiled.
import { readFileSync } from 'node:fs';
import Ajv from 'ajv';
import Ajv2020 from 'ajv/dist/2020.js';

const options = { strict: true, strictRequired: true, strictTypes: true, allErrors: true };
const drafts = { draft07: new Ajv(options), draft2020: new Ajv2020(options) };

const catalogue = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const compiled = { draft07: [], draft2020: [] };
const validators = { draft07: new Map(), draft2020: new Map() };
const errors = [];
for (const tool of catalogue) {
  for (const [draft, ajv] of Object.entries(drafts)) {
    try {
      validators[draft].set(tool.name, ajv.compile(tool.inputSchema));
      compiled[draft].push(tool.name);
    } catch (e) {
      errors.push(`${draft} ${tool.name}: ${e.message}`);
    }
  }
}
const out = [JSON.stringify({ compiled, errors })];

const lines = readFileSync(process.argv[3], 'utf8').split('\n').filter((l) => l.length > 0);
for (const line of lines) {
  const { tool, arguments: args } = JSON.parse(line);
  const verdict = { tool };
  for (const draft of Object.keys(drafts)) {
    const validate = validators[draft].get(tool);
    if (!validate) {
      verdict.error = `no ${draft} validator`;
      continue;
    }
    verdict[draft] = validate(args);
  }
  out.push(JSON.stringify(verdict));
}
process.stdout.write(out.join('\n') + '\n');
