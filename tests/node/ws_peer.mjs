// Two phones over the on-site WebSocket: both join one anon room, the first relays to everyone,
// the second pings, then leaves, and the first waits for the server to close it. Prints one
// JSON line per event the C++ test checks. Arguments: node_modules, wss URL, CA file, room, and a
// file written once the second phone has gone, for the test to stop the server.
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const [modules, url, caFile, room, goneFile] = process.argv.slice(2);
const WebSocket = createRequire(modules + '/')('ws');
const ca = readFileSync(caFile);
const log = (event) => console.log(JSON.stringify(event));

function open(device) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { ca, origin: new URL(url).origin.replace('wss:', 'https:') });
    const inbox = [];
    const waiters = [];
    ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      const w = waiters.findIndex((x) => x.op === m.op);
      if (w >= 0) waiters.splice(w, 1)[0].resolve(m);
      else inbox.push(m);
    });
    ws.on('close', (code, reason) => log({ who: device, close: code, reason: reason.toString() }));
    ws.on('error', reject);
    ws.on('open', () =>
      resolve({
        ws,
        send: (m) => ws.send(JSON.stringify(m)),
        next: (op) =>
          new Promise((res) => {
            const i = inbox.findIndex((x) => x.op === op);
            if (i >= 0) res(inbox.splice(i, 1)[0]);
            else waiters.push({ op, resolve: res });
          }),
      }),
    );
  });
}

const join = (device) => ({ op: 'join', v: 1, room, device, role: 'guest', mode: 'anon' });
const a = await open('dv_' + 'A'.repeat(22));
a.send(join('dv_' + 'A'.repeat(22)));
log({ who: 'a', got: await a.next('joined') });
const b = await open('dv_' + 'B'.repeat(22));
b.send(join('dv_' + 'B'.repeat(22)));
log({ who: 'b', got: await b.next('joined') });
a.send({ op: 'relay', to: '*', blob: 'hello' });
log({ who: 'b', got: await b.next('relay') });
b.send({ op: 'ping' });
log({ who: 'b', got: await b.next('pong') });
log({ who: 'a', got: await a.next('presence') });
b.send({ op: 'leave' });
log({ who: 'a', got: await a.next('presence') });
writeFileSync(goneFile, '');
await new Promise((resolve) => a.ws.on('close', resolve));
