// Independent ML-KEM-768 key generation for the C++ tests: for each 64-byte seed (d || z, hex)
// given on the command line, prints "<ek hex> <dk hex>" on its own line.
// Usage: node mlkem_keygen.mjs <node_modules dir> <seed hex>...
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const [modules, ...seeds] = process.argv.slice(2);
const entry = path.join(modules, '@noble/post-quantum/ml-kem.js');
const { ml_kem768 } = await import(pathToFileURL(entry).href);
const hex = (b) => Buffer.from(b).toString('hex');
for (const s of seeds) {
  const { publicKey, secretKey } = ml_kem768.keygen(Uint8Array.from(Buffer.from(s, 'hex')));
  process.stdout.write(`${hex(publicKey)} ${hex(secretKey)}\n`);
}
