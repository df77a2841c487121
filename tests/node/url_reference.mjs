// Parses each input (one JSON value per line of the file named by argv[2]) with Node's URL and
// prints one JSON line per input: {"ok":false} or the parts the C++ tests compare. A line is a
// string (an absolute URL), {"input", "base"} (resolved against the base), or {"form"} (read by
// URLSearchParams, printed as {"ok":true,"pairs":[[name, value], ...]}).
import { readFileSync } from 'node:fs';
import { domainToUnicode } from 'node:url';

// Hebrew, Arabic, Syriac, Thaana, NKo and the other right-to-left blocks.
const rightToLeft = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;

const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const out = [];
for (const line of lines) {
  const item = JSON.parse(line);
  if (typeof item === 'object' && item !== null && 'form' in item) {
    out.push(JSON.stringify({ ok: true, pairs: [...new URLSearchParams(item.form)] }));
    continue;
  }
  let url;
  try {
    url = typeof item === 'string' ? new URL(item) : new URL(item.input, item.base);
  } catch {
    out.push(JSON.stringify({ ok: false }));
    continue;
  }
  // search and hash read "" for both an empty and a missing part; the href tells them apart.
  // The first "#" ends the rest, and the first "?" before it starts the query: every earlier
  // part percent-encodes both.
  const href = url.href;
  const hashAt = href.indexOf('#');
  const beforeHash = hashAt < 0 ? href : href.slice(0, hashAt);
  const queryAt = beforeHash.indexOf('?');
  out.push(JSON.stringify({
    ok: true,
    href,
    scheme: url.protocol.slice(0, -1),
    username: url.username,
    password: url.password,
    host: url.hostname,
    port: url.port,
    path: url.pathname,
    query: queryAt < 0 ? null : beforeHash.slice(queryAt + 1),
    fragment: hashAt < 0 ? null : href.slice(hashAt + 1),
    origin: url.origin,
    rtl: rightToLeft.test(domainToUnicode(url.hostname)),
  }));
}
process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
