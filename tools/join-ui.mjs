#!/usr/bin/env node
// Joins the page's sources into the assets the program serves, as
// config/app.json lists them. ui/app/order.txt and ui/styles/order.txt
// list, one name a line, the files that make app.js and app.css, in order;
// the other assets are copied from ui/.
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

// The assets made by joining the files of a folder of ui/.
const JOINED = { 'app.js': 'app', 'app.css': 'styles' };

export function assetNames() {
  return JSON.parse(readFileSync(join(root, 'config', 'app.json'), 'utf8')).assets;
}

export function assets() {
  const out = {};
  for (const name of assetNames()) {
    out[name] = JOINED[name] ? joined(JOINED[name]) : readFileSync(join(ui, name), 'utf8');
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
