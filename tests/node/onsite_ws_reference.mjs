// The relay benchmark's reference server: a plain Node `ws` relay over https.createServer on
// 127.0.0.1, a port of the system's choosing. It answers "join" with "joined" and passes each
// "relay" to the other members of the sender's room (or to the one device named by "to") as
// {"op": "relay", "from", "blob"}; nothing else of the room hub. Prints "port <n>" once it
// listens. Arguments: node_modules, key PEM file, certificate PEM file.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { createRequire } from 'node:module';

const [modules, keyFile, certFile] = process.argv.slice(2);
const { WebSocketServer } = createRequire(modules + '/')('ws');

const server = createServer({ key: readFileSync(keyFile), cert: readFileSync(certFile) });
const wss = new WebSocketServer({ server, path: '/rv', maxPayload: 262144 });
const rooms = new Map(); // room id -> Map(device -> socket)

wss.on('connection', (ws) => {
  let room = null;
  let device = null;
  ws.on('message', (data, binary) => {
    if (binary) return;
    let m;
    try {
      m = JSON.parse(data.toString());
    } catch {
      return;
    }
    if (m.op === 'join' && room === null && typeof m.room === 'string' && typeof m.device === 'string') {
      room = m.room;
      device = m.device;
      if (!rooms.has(room)) rooms.set(room, new Map());
      const members = rooms.get(room);
      const peers = [...members.keys()].map((d) => ({ device: d, role: 'guest', since: 0 }));
      members.set(device, ws);
      ws.send(JSON.stringify({ op: 'joined', room, self: device, mode: m.mode, peers, iceServers: [] }));
    } else if (m.op === 'relay' && room !== null && typeof m.blob === 'string') {
      const out = JSON.stringify({ op: 'relay', from: device, blob: m.blob });
      for (const [d, peer] of rooms.get(room)) {
        if (d !== device && (m.to === '*' || m.to === d)) peer.send(out);
      }
    }
  });
  ws.on('close', () => {
    if (room === null) return;
    const members = rooms.get(room);
    if (members && members.get(device) === ws) members.delete(device);
    if (members && members.size === 0) rooms.delete(room);
  });
});

server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
