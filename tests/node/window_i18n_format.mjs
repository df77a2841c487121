// Formats every key of every locale table with the window's own formatter, for each count given,
// and prints one JSON object {locale: {count: {key: text}}} for the native side to compare.
// Also formats a list of free texts (JSON [[text, locale, count], ...]) under "texts".
//   node i18n_format.mjs <node_modules, unused> <web folder> <texts JSON> <count>...
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [, , , web, texts, ...counts] = process.argv;
const { LANGUAGES, makeI18n, formatText } = await import(pathToFileURL(join(web, "src/common/i18n.js")).href);
const tables = {};
for (const [code] of LANGUAGES) tables[code] = JSON.parse(readFileSync(join(web, "locales", code + ".json"), "utf8"));
const i18n = makeI18n(tables);
const names = ["code", "verify", "version", "id", "org", "name", "file", "room", "from", "folder", "first", "port", "handle", "status"];
const out = {};
for (const [code] of LANGUAGES) {
  out[code] = {};
  for (const count of counts) {
    const args = { count, minutes: count };
    for (const n of names) args[n] = "«" + n + "»";
    const texts = {};
    for (const key of Object.keys(tables.en)) texts[key] = i18n.format(code, key, args);
    out[code][count] = texts;
  }
}
out.texts = JSON.parse(texts).map(([text, locale, count]) => formatText(text, { count, name: "N" }, locale));
process.stdout.write(JSON.stringify(out));
