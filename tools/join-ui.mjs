#!/usr/bin/env node
// Makes the assets the program serves, as config/app.json lists them.
// app.js is the page's modules (ui/app/main.js and what it imports) and
// call.js the calls module's (ui/call/main.js), each bundled into one plain
// script by esbuild; ui/styles/order.txt lists, one name a
// line, the files that make app.css, in order; the other assets are copied
// from ui/.
// Usage: node tools/join-ui.mjs OUT_DIR
import { readFileSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildSync } from 'esbuild';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const ui = join(root, 'ui');

function listed(folder) {
  const order = join(ui, folder, 'order.txt');
  if (!existsSync(order)) return [];
  return readFileSync(order, 'utf8').split('\n').map((l) => l.trim())
    .filter((l) => l && !l.startsWith('#'));
}

function joined(folder) {
  return listed(folder).map((name) => {
    const text = readFileSync(join(ui, folder, name), 'utf8');
    return text.endsWith('\n') ? text : text + '\n';
  }).join('');
}

// The page's modules as one script: one request at start-up, and nothing
// the engine must support beyond plain scripts.
function bundled(entry) {
  const result = buildSync({
    entryPoints: [join(ui, entry)],
    bundle: true,
    format: 'iife',
    target: 'es2022',
    charset: 'utf8',
    legalComments: 'none',
    write: false,
    logLevel: 'silent',
  });
  return result.outputFiles[0].text;
}

// The assets made from several files of ui/.
const MADE = { 'app.js': () => bundled('app/main.js'), 'call.js': () => bundled('call/main.js'), 'app.css': () => joined('styles') };

export function assetNames() {
  return JSON.parse(readFileSync(join(root, 'config', 'app.json'), 'utf8')).assets;
}

export function assets() {
  const out = {};
  for (const name of assetNames()) {
    out[name] = MADE[name] ? MADE[name]() : readFileSync(join(ui, name), 'utf8');
  }
  return out;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const dir = process.argv[2];
  if (!dir) { console.error('usage: join-ui.mjs OUT_DIR'); process.exit(2); }
  mkdirSync(dir, { recursive: true });
  for (const [name, text] of Object.entries(assets())) {
    const path = join(dir, name);
    if (!existsSync(path) || readFileSync(path, 'utf8') !== text) writeFileSync(path, text);
  }
}
