// Builds the front end into dist-native/ (or the folder given as the first argument), which the
// program embeds as its asset table. Each page gets one script file per entry: the pages' policy
// admits no inline script, and bare module names would need an inline import map. Nothing here
// is fetched; the packages come from `npm ci` against the committed lock.
import { build } from "esbuild";
import { copyFileSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const root = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] || join(root, "dist-native");
// Built beside the target and moved in at the end, so the embed step never reads half a bundle.
const stage = `${out}.tmp-${process.pid}`;

const common = {
  bundle: true,
  target: "es2022",
  charset: "utf8",
  legalComments: "eof",
  logLevel: "warning",
  absWorkingDir: root,
};

function files(dir) {
  const found = [];
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) found.push(...files(path));
    else found.push(path);
  }
  return found;
}

function copyTree(from, to, skip) {
  for (const file of files(from)) {
    const rel = relative(from, file);
    if (skip.has(rel)) continue;
    mkdirSync(dirname(join(to, rel)), { recursive: true });
    copyFileSync(file, join(to, rel));
  }
}

async function main() {
  rmSync(stage, { recursive: true, force: true });
  mkdirSync(stage, { recursive: true });

  // The receiver window: classic scripts, loaded in order by its page.
  const receiverEntries = ["bridge.js", "app.js"];
  await build({
    ...common,
    entryPoints: receiverEntries.map((name) => join(root, "src/receiver", name)),
    outdir: join(stage, "receiver"),
    format: "iife",
  });
  // The other receiver pages (engine, print) are shipped as they are written.
  copyTree(join(root, "src/receiver"), join(stage, "receiver"), new Set(receiverEntries));

  // The hub page loads its bundle as a module under a content-hashed name.
  const hub = await build({
    ...common,
    entryPoints: [join(root, "src/hub/app.js")],
    outdir: join(stage, "assets"),
    entryNames: "hub-[hash]",
    format: "esm",
    metafile: true,
  });
  const bundle = Object.keys(hub.metafile.outputs).find((p) => p.endsWith(".js"));
  const bundleName = relative(join(stage, "assets"), join(root, bundle));
  const page = readFileSync(join(root, "src/hub/index.html"), "utf8");
  if (!page.includes("./assets/app.js")) throw new Error("src/hub/index.html does not load ./assets/app.js");
  writeFileSync(join(stage, "index.html"), page.replace("./assets/app.js", `./assets/${bundleName}`));

  rmSync(out, { recursive: true, force: true });
  renameSync(stage, out);
}

main().catch((error) => {
  rmSync(stage, { recursive: true, force: true });
  console.error(error);
  process.exit(1);
});
