// The window's texts: the same fifteen tables and the same small message format as the native
// side (named arguments, plural blocks), so a text reads alike in the tray and in the window.

export const LANGUAGES = [
  ["ar", "العربية"], ["de", "Deutsch"], ["en", "English"], ["es", "Español"], ["fr", "Français"],
  ["he", "עברית"], ["it", "Italiano"], ["ja", "日本語"], ["ko", "한국어"], ["nl", "Nederlands"],
  ["pl", "Polski"], ["pt-BR", "Português (Brasil)"], ["ro", "Română"], ["tr", "Türkçe"], ["zh", "中文"],
];

const RTL = new Set(["ar", "he"]);
export function isRtl(locale) {
  return RTL.has(String(locale).split("-")[0]);
}

const PLURAL_MARK = ", plural,";
// Plural bodies nest one level in the tables; a value holding plural syntax must not recurse on.
const MAX_PLURAL_DEPTH = 4;
const U64_MAX = (1n << 64n) - 1n;

// Unicode White_Space, as the native side trims.
const WHITE = new Set([0x9, 0xa, 0xb, 0xc, 0xd, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
  0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000]);
function trim(text) {
  let a = 0;
  let b = text.length;
  while (a < b && WHITE.has(text.charCodeAt(a))) a++;
  while (b > a && WHITE.has(text.charCodeAt(b - 1))) b--;
  return text.slice(a, b);
}

function matchingBrace(text, open) {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    const c = text[i];
    if (c === "{") depth++;
    else if (c === "}" && --depth === 0) return i;
  }
  return -1;
}

// A number argument is written with the locale's digits (the page passes counts as numbers);
// a text argument stays as it is, so the native side's texts format alike.
const numberFormats = new Map();
function shown(value, locale) {
  if (typeof value !== "number" || !Number.isFinite(value)) return String(value);
  // Kept per locale: an Intl object per text would pile up native state between collections.
  let f = numberFormats.get(locale);
  if (!f) {
    f = new Intl.NumberFormat(locale);
    numberFormats.set(locale, f);
  }
  return f.format(value);
}

function appendPlaceholders(text, args, locale) {
  let out = "";
  let pos = 0;
  while (pos < text.length) {
    const open = text.indexOf("{", pos);
    const close = open < 0 ? -1 : text.indexOf("}", open + 1);
    if (close < 0) return out + text.slice(pos);
    out += text.slice(pos, open);
    const name = trim(text.slice(open + 1, close));
    if (!/^[A-Za-z0-9_]*$/.test(name)) out += "{" + name + "}";
    else if (Object.prototype.hasOwnProperty.call(args, name)) out += shown(args[name], locale);
    else out += name;
    pos = close + 1;
  }
  return out;
}

function unsignedNumber(text) {
  const m = /^\+?([0-9]+)$/.exec(text);
  if (!m) return null;
  const n = BigInt(m[1]);
  return n > U64_MAX ? null : n;
}

export function pluralCategory(locale, n) {
  n = BigInt(n);
  const lang = String(locale).split("-")[0];
  const n10 = n % 10n;
  const n100 = n % 100n;
  if (lang === "ja" || lang === "ko" || lang === "zh") return "other";
  if (lang === "ar") {
    if (n === 0n) return "zero";
    if (n === 1n) return "one";
    if (n === 2n) return "two";
    if (n100 >= 3n && n100 <= 10n) return "few";
    if (n100 >= 11n && n100 <= 99n) return "many";
    return "other";
  }
  if (lang === "he") return n === 1n ? "one" : n === 2n ? "two" : "other";
  if (lang === "pl") {
    if (n === 1n) return "one";
    if (n10 >= 2n && n10 <= 4n && !(n100 >= 12n && n100 <= 14n)) return "few";
    return "many";
  }
  if (lang === "ro") {
    if (n === 0n) return "few";
    if (n === 1n) return "one";
    if (n100 >= 1n && n100 <= 19n) return "few";
    return "other";
  }
  if (lang === "fr" || lang === "pt") {
    if (n === 0n || n === 1n) return "one";
    if (n !== 0n && n % 1000000n === 0n) return "many";
    return "other";
  }
  if (lang === "es" || lang === "it") {
    if (n === 1n) return "one";
    if (n !== 0n && n % 1000000n === 0n) return "many";
    return "other";
  }
  return n === 1n ? "one" : "other";
}

function formatAt(text, args, locale, depth) {
  let out = "";
  let pos = 0;
  while (depth < MAX_PLURAL_DEPTH) {
    const mark = text.indexOf(PLURAL_MARK, pos);
    if (mark < 0) break;
    const open = text.indexOf("{", pos);
    if (open < 0 || open > mark) break;
    const close = matchingBrace(text, open);
    if (close < 0) break;
    const name = trim(text.slice(open + 1, mark));
    out += appendPlaceholders(text.slice(pos, open), args, locale);
    const cases = new Map();
    const rest = text.slice(mark + PLURAL_MARK.length, close);
    for (let at = 0; ;) {
      const bodyOpen = rest.indexOf("{", at);
      if (bodyOpen < 0) break;
      const bodyClose = matchingBrace(rest, bodyOpen);
      if (bodyClose < 0) break;
      const selector = trim(rest.slice(at, bodyOpen));
      if (!cases.has(selector)) cases.set(selector, rest.slice(bodyOpen + 1, bodyClose));
      at = bodyClose + 1;
    }
    const given = Object.prototype.hasOwnProperty.call(args, name) ? args[name] : "";
    const value = String(given);
    let chosen;
    const n = unsignedNumber(trim(value));
    if (n !== null) {
      chosen = cases.get("=" + n.toString());
      if (chosen === undefined) chosen = cases.get(pluralCategory(locale, n));
    }
    if (chosen === undefined) chosen = cases.get("other");
    if (chosen !== undefined) out += formatAt(chosen.split("#").join(shown(given, locale)), args, locale, depth + 1);
    pos = close + 1;
  }
  return out + appendPlaceholders(text.slice(pos), args, locale);
}

export function formatText(text, args, locale) {
  return formatAt(String(text), args || {}, locale, 0);
}

// tables: {code: {key: text}}. format(locale, key, args) as the native lookup does it: the
// locale's table, else English, else the key itself.
export function makeI18n(tables) {
  function format(locale, key, args) {
    const table = Object.prototype.hasOwnProperty.call(tables, locale) ? tables[locale] : tables.en;
    let text;
    if (table && typeof table[key] === "string") {
      text = table[key];
      const marker = "⟦" + locale + "⟧ ";
      if (text.startsWith(marker)) text = text.slice(marker.length);
    } else if (tables.en && typeof tables.en[key] === "string") {
      text = tables.en[key];
    } else {
      return key;
    }
    return formatAt(text, args || {}, locale, 0);
  }
  function has(key) {
    return Boolean(tables.en && typeof tables.en[key] === "string");
  }
  return { format, has };
}
