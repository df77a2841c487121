// Independent checks of the receiver's keys and sealed files for the C++ tests, with Node's
// own crypto and @noble/post-quantum. Usage: node receiver_keys_node.mjs <node_modules> <mode> ...
//   open-ppk1 <file> <passphrase>          prints the opened plaintext
//   verify <sigPkB64u> <message hex> <signature b64u>   prints "ok" or "bad"
//   keygen <96-byte seed hex>              prints "<public bundle b64u> <decapsulation key b64u>"
//   kem <publicKey b64u> <mlkem b64u> <x25519 b64u>   prints "ok" when both halves agree
import { pathToFileURL } from 'node:url';
import path from 'node:path';
import fs from 'node:fs';
import crypto from 'node:crypto';

const [modules, mode, ...args] = process.argv.slice(2);
const b64u = (b) => Buffer.from(b).toString('base64url');
const unb64u = (t) => Buffer.from(t, 'base64url');

function x25519Public(priv) {
  const der = Buffer.concat([Buffer.from('302e020100300506032b656e04220420', 'hex'), priv]);
  const key = crypto.createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });
  return unb64u(crypto.createPublicKey(key).export({ format: 'jwk' }).x);
}

async function mlkem() {
  const entry = path.join(modules, '@noble/post-quantum/ml-kem.js');
  return (await import(pathToFileURL(entry).href)).ml_kem768;
}

if (mode === 'open-ppk1') {
  const [file, passphrase] = args;
  const text = fs.readFileSync(file, 'utf8');
  if (!text.startsWith('ppk1:')) throw new Error('not a ppk1 file');
  const [salt, nonce, sealed] = text.slice(5).split('.').map(unb64u);
  const key = crypto.pbkdf2Sync(Buffer.from(passphrase.normalize('NFKC'), 'utf8'), salt, 600000, 32, 'sha256');
  const d = crypto.createDecipheriv('aes-256-gcm', key, nonce);
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  const plain = Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
  process.stdout.write(plain.toString('utf8'));
} else if (mode === 'verify') {
  const [pk, msgHex, sig] = args;
  const point = unb64u(pk);
  const key = crypto.createPublicKey({
    key: { kty: 'EC', crv: 'P-256', x: b64u(point.subarray(1, 33)), y: b64u(point.subarray(33, 65)) },
    format: 'jwk',
  });
  const ok = crypto.verify('sha256', Buffer.from(msgHex, 'hex'), { key, dsaEncoding: 'ieee-p1363' }, unb64u(sig));
  process.stdout.write(ok ? 'ok' : 'bad');
} else if (mode === 'keygen') {
  const seed = Buffer.from(args[0], 'hex');
  const { publicKey, secretKey } = (await mlkem()).keygen(Uint8Array.from(seed.subarray(32, 96)));
  const bundle = Buffer.concat([Buffer.from([1]), x25519Public(seed.subarray(0, 32)), Buffer.from(publicKey)]);
  process.stdout.write(`${b64u(bundle)} ${b64u(secretKey)}`);
} else if (mode === 'kem') {
  const [pub, dk, x] = args.map(unb64u);
  const kem = await mlkem();
  if (pub.length !== 1217 || pub[0] !== 1) throw new Error(`bundle of ${pub.length} bytes`);
  if (!x25519Public(x).equals(pub.subarray(1, 33))) throw new Error('X25519 public key mismatch');
  const { cipherText, sharedSecret } = kem.encapsulate(Uint8Array.from(pub.subarray(33)));
  const opened = kem.decapsulate(cipherText, Uint8Array.from(dk));
  if (!Buffer.from(opened).equals(Buffer.from(sharedSecret))) throw new Error('shared secrets differ');
  process.stdout.write('ok');
} else {
  throw new Error(`unknown mode ${mode}`);
}
