#!/usr/bin/env node
// Joins the page's sources into the eight assets the program serves.
// ui/app/order.txt and ui/styles/order.txt list, one name a line, the files
// that make app.js and app.css, in order; the other six assets are copied.
// Usage: node tools/join-ui.mjs OUT_DIR
import { readFileSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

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

export function assets() {
  const out = {};
  for (const name of ['index.html', 'bridge.js', 'crypto.js', 'call.js', 'logo.svg', 'mark.svg']) {
    out[name] = readFileSync(join(ui, name), 'utf8');
  }
  out['app.js'] = joined('app');
  out['app.css'] = joined('styles');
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
