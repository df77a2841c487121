// Headless Chromium as a walk-up phone on the on-site server, driven over the DevTools protocol:
// the CA goes into a fresh NSS database under HOME, the page loads "/app/", and the phone's steps
// run inside it (fetch and wss under the server's own CSP). Prints one JSON line per result.
// Arguments: node_modules, origin (https://127.0.0.1:8443), CA file, scratch HOME, handle.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';

const [modules, origin, caFile, home, handle] = process.argv.slice(2);
const WebSocket = createRequire(modules + '/')('ws');
const log = (event) => console.log(JSON.stringify(event));

mkdirSync(home + '/.pki/nssdb', { recursive: true });
const db = 'sql:' + home + '/.pki/nssdb';
execFileSync('certutil', ['-d', db, '-N', '--empty-password']);
execFileSync('certutil', ['-d', db, '-A', '-n', 'onsite-test-ca', '-t', 'C,,', '-i', caFile]);

const chromium = spawn('chromium', ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--user-data-dir=' + home + '/profile', '--remote-debugging-port=0', 'about:blank'],
  { env: { ...process.env, HOME: home }, stdio: ['ignore', 'ignore', 'pipe'] });
const endpoint = await new Promise((resolve, reject) => {
  let text = '';
  chromium.stderr.on('data', (d) => {
    text += d.toString();
    const m = text.match(/DevTools listening on (ws:\/\/\S+)/);
    if (m) resolve(m[1]);
  });
  chromium.on('exit', () => reject(new Error('chromium ended: ' + text)));
});

const browser = new WebSocket(endpoint);
await new Promise((r) => browser.on('open', r));
let nextId = 1;
const pending = new Map();
browser.on('message', (data) => {
  const m = JSON.parse(data.toString());
  if (m.id && pending.has(m.id)) {
    pending.get(m.id)(m);
    pending.delete(m.id);
  }
});
const send = (method, params = {}, sessionId) => new Promise((resolve) => {
  const id = nextId++;
  pending.set(id, resolve);
  browser.send(JSON.stringify({ id, method, params, sessionId }));
});

const { result: { targetId } } = await send('Target.createTarget', { url: origin + '/app/' });
const { result: { sessionId } } = await send('Target.attachToTarget', { targetId, flatten: true });
const evaluate = async (expression) => {
  const r = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
  if (!r.result) return { error: r.error };
  if (r.result.exceptionDetails) return { exception: r.result.exceptionDetails.exception?.description ?? 'thrown' };
  return r.result.result.value;
};
for (let i = 0; i < 100; i++) {
  const ready = await evaluate('document.readyState === "complete" && location.href');
  if (typeof ready === 'string' && ready.startsWith(origin)) break;
  await new Promise((r) => setTimeout(r, 100));
}
log({ loaded: await evaluate('location.href + " " + document.querySelector("h1")?.textContent') });

// The phone's steps, in the page.
const steps = `(async () => {
  const origin = ${JSON.stringify(origin)};
  const wss = origin.replace('https:', 'wss:');
  const device = 'dv_' + 'P'.repeat(22);
  const out = {};
  out.config = await (await fetch('/pellacrest-config.json')).json();
  out.card = await (await fetch('/api/p/b/${handle}')).json();
  const session = await (await fetch('/api/links/${handle}/sessions', { method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ room: 'R'.repeat(22), device, pk: 'K'.repeat(1623) }) })).json();
  out.session = session;
  const open = (url) => new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    const inbox = [];
    const waiters = [];
    const closed = new Promise((done) => ws.addEventListener('close', (e) => done({ code: e.code, reason: e.reason })));
    ws.addEventListener('message', (e) => {
      const m = JSON.parse(e.data);
      const w = waiters.findIndex((x) => x.op === m.op);
      if (w >= 0) waiters.splice(w, 1)[0].resolve(m); else inbox.push(m);
    });
    ws.addEventListener('error', () => reject(new Error('ws error ' + url)));
    ws.addEventListener('open', () => resolve({
      closed,
      send: (m) => ws.send(JSON.stringify(m)),
      next: (op, ms = 5000) => new Promise((res) => {
        const i = inbox.findIndex((x) => x.op === op);
        if (i >= 0) return res(inbox.splice(i, 1)[0]);
        const w = { op, resolve: res };
        waiters.push(w);
        setTimeout(() => { const k = waiters.indexOf(w); if (k >= 0) { waiters.splice(k, 1); res(null); } }, ms);
      }),
    }));
  });
  const credential = wss + '/rv?session=' + encodeURIComponent(session.sessionToken);
  const door = await open(credential);
  door.send({ op: 'join', v: 1, room: session.doorbell, device, role: 'guest', mode: 'doorbell' });
  out.doorJoined = await door.next('joined');
  const inbox = await open(credential);
  inbox.send({ op: 'join', v: 1, room: session.room, device, role: 'guest', mode: 'inbox' });
  out.inboxJoined = await inbox.next('joined');
  door.send({ op: 'relay', to: '*', blob: 'knock' });
  for (let i = 0; i < 60 && !out.relay; i++) {
    inbox.send({ op: 'relay', to: '*', blob: 'hello-inbox' });
    out.relay = await inbox.next('relay', 250);
  }
  const second = await open(wss + '/rv?anon=1');
  second.send({ op: 'join', v: 1, room: 'n:' + 'S'.repeat(22), device: 'dv_' + 'S'.repeat(22), role: 'guest', mode: 'anon' });
  out.secondJoined = (await second.next('joined'))?.op ?? null;
  second.send({ op: 'peek', room: session.doorbell });
  out.peek = await second.next('members');
  window.phoneSockets = { door, inbox };
  inbox.send({ op: 'relay', to: '*', blob: 'done' });
  return out;
})()`;
log({ steps: await evaluate(steps) });
const closes = await evaluate(`(async () => {
  const limit = new Promise((r) => setTimeout(() => r({ code: 0, reason: 'timeout' }), 20000));
  return { door: await Promise.race([window.phoneSockets.door.closed, limit]),
           inbox: await Promise.race([window.phoneSockets.inbox.closed, limit]) };
})()`);
log({ closes });
browser.close();
chromium.kill('SIGKILL');
