// Rules of the page's sources that every later change must keep.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { assets } from '../../../tools/join-ui.mjs';

const ui = fileURLToPath(new URL('../../../ui/', import.meta.url));
const listed = (folder) => readFileSync(ui + folder + '/order.txt', 'utf8').split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('#'));

test('every source file is listed once in its order, and every listed file exists', () => {
  for (const [folder, ext] of [['app', '.js'], ['styles', '.css']]) {
    const order = listed(folder);
    const present = readdirSync(ui + folder).filter((name) => name.endsWith(ext)).sort();
    assert.deepEqual([...order].sort(), present, folder);
    assert.equal(new Set(order).size, order.length, `${folder}: listed twice`);
  }
});

test('design tokens: every colour and shadow token has a light and a dark value; other sheets use only tokens', () => {
  const tokens = readFileSync(ui + 'styles/tokens.css', 'utf8');
  const block = (selector) => {
    const start = tokens.indexOf(selector + ' {');
    assert.ok(start >= 0, selector);
    return tokens.slice(start, tokens.indexOf('\n}', start));
  };
  const names = (text) => new Map([...text.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
  const light = names(block(':root'));
  const dark = names(block(':root[data-theme="dark"]'));
  const themed = [...light].filter(([, value]) => /#[0-9a-f]{3,8}\b|rgba?\(/i.test(value)).map(([name]) => name);
  assert.ok(themed.length >= 38 + 16 + 5, `colour and shadow tokens: ${themed.length}`);
  assert.deepEqual(themed.filter((name) => !dark.has(name)), [], 'tokens without a dark value');
  assert.deepEqual([...dark.keys()].filter((name) => !light.has(name)), [], 'dark tokens without a light value');
  for (const name of ['--radius-xs', '--radius-sm', '--radius', '--radius-lg', '--radius-xl', '--radius-pill', '--card-radius',
    '--bubble-radius', '--dur-fast', '--dur', '--ease', '--font', '--mono', '--side-w', '--head-h', '--app-height', '--ring']) {
    assert.ok(light.has(name), name);
  }
  for (const sheet of listed('styles').filter((name) => name !== 'tokens.css')) {
    const text = readFileSync(ui + 'styles/' + sheet, 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
    const literal = text.match(/#[0-9a-fA-F]{3,8}\b|rgba?\(|hsla?\(|\b\d+ms\b/);
    assert.equal(literal, null, `${sheet} holds a colour or duration literal: ${literal && literal[0]}`);
  }
});

test('the page makes markup only from its own templates: no HTML from text, no style attributes', () => {
  const app = assets()['app.js'];
  for (const pattern of [/\.innerHTML\s*=/, /\.outerHTML\s*=/, /insertAdjacentHTML/, /document\.write/, /setAttribute\(\s*['"]style['"]/, /\beval\(/, /new Function\(/]) {
    assert.doesNotMatch(app, pattern);
  }
  const html = readFileSync(ui + 'index.html', 'utf8');
  assert.doesNotMatch(html, /\sstyle=|<script>|\son[a-z]+=/i);
  assert.match(html, /<script src="bridge\.js"><\/script>\s*<script src="crypto\.js"><\/script>\s*<script src="call\.js"><\/script>\s*<script src="app\.js"><\/script>/);
});

test('the images carry their label, canvas and natural size', () => {
  for (const [name, box, width, height] of [['logo.svg', '0 0 1024 704', 64, 44], ['mark.svg', '0 0 1024 1024', 64, 64]]) {
    const svg = readFileSync(ui + name, 'utf8');
    assert.match(svg, new RegExp(`viewBox="${box}"`), name);
    assert.match(svg, new RegExp(`width="${width}" height="${height}"`), name);
    assert.match(svg, /aria-label="Kavri Chat"/, name);
  }
  assert.match(readFileSync(ui + 'logo.svg', 'utf8'), /#2fd27a[\s\S]*#0e9e57/);
  assert.match(readFileSync(ui + 'mark.svg', 'utf8'), /#4be38f[\s\S]*#0fa35a[\s\S]*rx="230.4"/);
});
