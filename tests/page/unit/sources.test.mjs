// Rules of the page's sources that every later change must keep.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { assets } from '../../../tools/join-ui.mjs';
import { graph } from '../../../tools/check-imports.mjs';

const ui = fileURLToPath(new URL('../../../ui/', import.meta.url));
const listed = (folder) => readFileSync(ui + folder + '/order.txt', 'utf8').split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('#'));

test('every style file is listed once in its order, and every listed file exists', () => {
  const order = listed('styles');
  const present = readdirSync(ui + 'styles').filter((name) => name.endsWith('.css')).sort();
  assert.deepEqual([...order].sort(), present);
  assert.equal(new Set(order).size, order.length, 'listed twice');
});

// A module that main.js does not reach is left out of the bundle unseen.
test('every module of the page and of the calls module is reached from its main.js', () => {
  for (const folder of ['app', 'call']) {
    const { edges } = graph([ui + folder]);
    const reached = new Set();
    const visit = (file) => {
      if (reached.has(file)) return;
      reached.add(file);
      for (const next of edges.get(file) || []) visit(next);
    };
    visit(ui + folder + '/main.js');
    assert.deepEqual([...edges.keys()].filter((file) => !reached.has(file)), [], folder);
  }
});

// The page's plain scripts share one global scope: a name declared twice
// with const or let at their top level stops the page at load.
test('the page scripts compile together: no top-level name is declared twice', () => {
  const all = assets();
  const scripts = ['bridge.js', 'crypto.js', 'rtc.js', 'call.js', 'app.js'];
  assert.doesNotThrow(() => new vm.Script(scripts.map((name) => all[name]).join('\n;\n'), { filename: 'page scripts' }));
});

// The fixed values of the look: one value in both themes.
const FIXED = {
  '--white': '#ffffff', '--black': '#000000', '--call-ok': '#16a34a', '--call-danger': '#dc2626', '--call-lock': '#4ade80',
  '--tile-bg': '#1a1a1a', '--tile-video-bg': '#0a0a0a', '--tile-ink': '#111111',
  '--ai-gradient-from': '#8b5cf6', '--ai-gradient-to': '#5b5fc7',
  '--dur-menu': '90ms', '--dur-fade': '200ms', '--dur-leave': '300ms', '--dur-spin': '800ms', '--dur-think': '1200ms', '--think-step': '150ms',
};

// Custom properties that scripts set on elements through element.style.
const SET_BY_SCRIPTS = ['--app-height', '--tile-w', '--tile-h'];

// CSS named colours; `transparent` and `currentColor` stay allowed.
const NAMED_COLOURS = `aliceblue antiquewhite aqua aquamarine azure beige bisque black blanchedalmond blue blueviolet brown
  burlywood cadetblue chartreuse chocolate coral cornflowerblue cornsilk crimson cyan darkblue darkcyan darkgoldenrod darkgray
  darkgreen darkgrey darkkhaki darkmagenta darkolivegreen darkorange darkorchid darkred darksalmon darkseagreen darkslateblue
  darkslategray darkslategrey darkturquoise darkviolet deeppink deepskyblue dimgray dimgrey dodgerblue firebrick floralwhite
  forestgreen fuchsia gainsboro ghostwhite gold goldenrod gray green greenyellow grey honeydew hotpink indianred indigo ivory
  khaki lavender lavenderblush lawngreen lemonchiffon lightblue lightcoral lightcyan lightgoldenrodyellow lightgray lightgreen
  lightgrey lightpink lightsalmon lightseagreen lightskyblue lightslategray lightslategrey lightsteelblue lightyellow lime
  limegreen linen magenta maroon mediumaquamarine mediumblue mediumorchid mediumpurple mediumseagreen mediumslateblue
  mediumspringgreen mediumturquoise mediumvioletred midnightblue mintcream mistyrose moccasin navajowhite navy oldlace olive
  olivedrab orange orangered orchid palegoldenrod palegreen paleturquoise palevioletred papayawhip peachpuff peru pink plum
  powderblue purple rebeccapurple red rosybrown royalblue saddlebrown salmon sandybrown seagreen seashell sienna silver skyblue
  slateblue slategray slategrey snow springgreen steelblue tan teal thistle tomato turquoise violet wheat white whitesmoke
  yellow yellowgreen`.split(/\s+/);

// A colour or a non-zero time written out in a declaration's value.
function literalIn(value) {
  const bare = value.replace(/"[^"]*"|'[^']*'/g, '""');
  const colour = bare.match(/#[0-9a-fA-F]{3,8}\b|\b(?:rgba?|hsla?|hwb|lab|lch|oklab|oklch|color)\(/);
  if (colour) return colour[0];
  const named = bare.toLowerCase().match(/[a-z-]+/g)?.find((word) => NAMED_COLOURS.includes(word));
  if (named) return named;
  const time = [...bare.matchAll(/(?<![\w.-])(\d*\.?\d+)(m?s)\b/g)].find((m) => Number(m[1]) !== 0);
  return time ? time[0] : null;
}

const declarations = (css) => [...css.replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/([\w-]+)\s*:\s*([^;{}]+)[;}]/g)]
  .map((m) => ({ property: m[1], value: m[2].trim() }));

test('design tokens: every colour and shadow token has a light and a dark value, fixed values one; other sheets use only tokens', () => {
  const tokens = readFileSync(ui + 'styles/tokens.css', 'utf8');
  const block = (selector) => {
    const start = tokens.indexOf(selector + ' {');
    assert.ok(start >= 0, selector);
    return tokens.slice(start, tokens.indexOf('\n}', start));
  };
  const names = (text) => new Map([...text.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
  const light = names(block(':root'));
  const dark = names(block(':root[data-theme="dark"]'));
  for (const [name, value] of Object.entries(FIXED)) {
    assert.equal(light.get(name), value, name);
    assert.ok(!dark.has(name), `${name} is fixed: no dark value`);
  }
  const themed = [...light].filter(([name, value]) => !(name in FIXED) && /#[0-9a-f]{3,8}\b|rgba?\(/i.test(value)).map(([name]) => name);
  assert.ok(themed.length >= 38 + 16 + 5, `colour and shadow tokens: ${themed.length}`);
  assert.deepEqual(themed.filter((name) => !dark.has(name)), [], 'tokens without a dark value');
  assert.deepEqual([...dark.keys()].filter((name) => !light.has(name)), [], 'dark tokens without a light value');
  // The loading look's dark colours before the page has set data-theme are the dark theme's own.
  const early = names(block(':root:not([data-theme])'));
  assert.ok(early.size > 0);
  for (const [name, value] of early) assert.equal(value, dark.get(name), name);
  for (const name of ['--radius-xs', '--radius-sm', '--radius', '--radius-lg', '--radius-xl', '--radius-pill', '--card-radius',
    '--bubble-radius', '--dur-fast', '--dur', '--ease', '--font', '--mono', '--side-w', '--head-h', '--app-height', '--ring']) {
    assert.ok(light.has(name), name);
  }

  const sheets = listed('styles').filter((name) => name !== 'tokens.css');
  const defined = new Set([...light.keys(), ...SET_BY_SCRIPTS]);
  for (const sheet of sheets) {
    for (const { property } of declarations(readFileSync(ui + 'styles/' + sheet, 'utf8'))) if (property.startsWith('--')) defined.add(property);
  }
  for (const sheet of sheets) {
    const css = readFileSync(ui + 'styles/' + sheet, 'utf8');
    for (const { property, value } of declarations(css)) {
      const literal = literalIn(value);
      assert.equal(literal, null, `${sheet}: ${property}: ${value} holds a colour or time literal`);
    }
    const unknown = [...css.matchAll(/var\((--[\w-]+)/g)].map((m) => m[1]).filter((name) => !defined.has(name));
    assert.deepEqual(unknown, [], `${sheet} names properties that nothing defines`);
  }
});

test('the literal rule catches what it is meant to', () => {
  for (const value of ['white', '1px solid Black', '#fff', 'rgb(0 0 0)', 'oklch(0.5 0.1 20)', 'opacity 0.3s', '.2s linear', '90ms'])
    assert.notEqual(literalIn(value), null, value);
  for (const value of ['transparent', 'currentColor', 'var(--white)', 'color-mix(in srgb, var(--text) 8%, transparent)',
    'var(--gap, 0s)', 'nowrap', '"Drop to encrypt and attach"', 'fade-in var(--dur) var(--ease) both', 'calc(2 * var(--think-step))'])
    assert.equal(literalIn(value), null, value);
});

test('the page makes markup only from its own templates: no HTML from text, no style attributes', () => {
  const scripts = assets();
  for (const name of ['app.js', 'call.js', 'rtc.js']) {
    for (const pattern of [/\.innerHTML\s*=/, /\.outerHTML\s*=/, /insertAdjacentHTML/, /document\.write/, /setAttribute\(\s*['"]style['"]/,
      /setAttributeNS\([^)]*['"]style['"]/, /\bstyle\s*:\s*['"`]/, /\beval\(/, /new Function\(/]) {
      assert.doesNotMatch(scripts[name], pattern, name);
    }
  }
  const html = readFileSync(ui + 'index.html', 'utf8');
  assert.doesNotMatch(html, /\sstyle=|<script>|\son[a-z]+=/i);
  assert.match(html, /<script src="bridge\.js"><\/script>\s*<script src="crypto\.js"><\/script>\s*<script src="rtc\.js"><\/script>\s*<script src="call\.js"><\/script>\s*<script src="app\.js"><\/script>/);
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
