// Hand-made WebSocket frames over Node's own TLS: for each case, a fresh connection, the upgrade
// request, then the case's bytes as they are; prints one JSON line per case with the close code
// the server sent ({"case", "close"}, close null when the connection ended without a close frame).
// Arguments: wss URL, CA file, and a file of name=hex lines.
import { readFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import tls from 'node:tls';

const [url, caFile, casesFile] = process.argv.slice(2);
const cases = readFileSync(casesFile, 'utf8').split('\n').filter((line) => line.includes('='));
const target = new URL(url);
const ca = readFileSync(caFile);

function run(bytes) {
  return new Promise((resolve) => {
    const socket = tls.connect({ host: target.hostname, port: Number(target.port), ca, servername: undefined });
    let buffer = Buffer.alloc(0);
    let upgraded = false;
    let done = false;
    const finish = (close) => {
      if (done) return;
      done = true;
      socket.destroy();
      resolve(close);
    };
    socket.setTimeout(10000, () => finish('timeout'));
    socket.on('secureConnect', () => {
      socket.write(
        `GET ${target.pathname}${target.search} HTTP/1.1\r\n` +
          `Host: ${target.host}\r\n` +
          `Origin: https://${target.host}\r\n` +
          'Upgrade: websocket\r\nConnection: Upgrade\r\n' +
          `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\n` +
          'Sec-WebSocket-Version: 13\r\n\r\n',
      );
    });
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!upgraded) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!buffer.subarray(0, end).toString().startsWith('HTTP/1.1 101')) return finish('refused');
        upgraded = true;
        buffer = buffer.subarray(end + 4);
        socket.write(bytes);
      }
      // Server frames are never masked; skip anything before the close frame.
      while (buffer.length >= 2) {
        const opcode = buffer[0] & 0x0f;
        let length = buffer[1] & 0x7f;
        let offset = 2;
        if (length === 126) {
          if (buffer.length < 4) return;
          length = buffer.readUInt16BE(2);
          offset = 4;
        } else if (length === 127) {
          if (buffer.length < 10) return;
          length = Number(buffer.readBigUInt64BE(2));
          offset = 10;
        }
        if (buffer.length < offset + length) return;
        if (opcode === 0x8) return finish(length >= 2 ? buffer.readUInt16BE(offset) : 1005);
        buffer = buffer.subarray(offset + length);
      }
    });
    socket.on('error', () => finish(null));
    socket.on('close', () => finish(null));
  });
}

for (const entry of cases) {
  const at = entry.indexOf('=');
  const name = entry.slice(0, at);
  const close = await run(Buffer.from(entry.slice(at + 1), 'hex'));
  console.log(JSON.stringify({ case: name, close }));
}
