// What the real program shows while it waits, grabbed from the X server.
// The first frames of window `main`, from the moment it is mapped, under a
// start that the chat server holds back (its bootstrap answer waits for the
// test): every frame shows the app's own ground in the theme in force, with
// the loading look once the page draws, and never an empty white page; then
// the screen start-up chooses. And the sign-in window, whose page the server
// holds back: a spinner on the window's ground until the page draws.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Program, tempHome, until } from './support/program.mjs';
import { decodePng } from '../page/support/pictures.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const OUT = join(here, '..', '..', 'build', 'pictures');

// The sign-in page once released: a page of one colour, drawn at once.
const SIGN_IN_GROUND = [0x33, 0x66, 0x99];
const SIGN_IN_PAGE = '<!doctype html><title>Sign in</title><style>html, body { margin: 0; height: 100%; background: #336699; }</style><p>Sign in</p>';

// A chat server that names itself in discovery and holds the bootstrap
// answer and the sign-in page until `release()`; then the bootstrap is
// answered 503 (the page shows a gate) and the sign-in page is drawn.
async function holdingServer() {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  const reached = new Set();
  const server = http.createServer(async (req, res) => {
    const reply = (status, body) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (req.url === '/api/chat/v1/server') return reply(200, { origin: server.origin });
    if (req.url.startsWith('/api/chat/v1/bootstrap')) {
      reached.add('bootstrap');
      await released;
      return reply(503, { error: { code: 'unavailable', message: 'The server is starting. Try again in a moment.', details: {} } });
    }
    if (req.url.startsWith('/account/link/')) {
      reached.add('sign-in');
      await released;
      res.writeHead(200, { 'content-type': 'text/html' });
      return res.end(SIGN_IN_PAGE);
    }
    return reply(404, { error: { code: 'not_found', message: 'Not found.', details: {} } });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.origin = `http://127.0.0.1:${server.address().port}`;
  return { server, release, reached: (what = 'bootstrap') => reached.has(what), forget: () => reached.clear(), close: () => { release(); server.closeAllConnections(); server.close(); } };
}

const run = (file, args) => new Promise((resolve) => {
  execFile(file, args, { encoding: 'buffer', maxBuffer: 64 << 20 }, (error, stdout) => resolve(error ? null : stdout));
});

// The picture of window `main` as the screen shows it, or null while it has
// no viewable window.
async function grabWindow(title = 'Kavri Chat') {
  const ids = await run('xdotool', ['search', '--name', `^${title}$`]);
  const list = ids ? ids.toString().trim().split('\n').filter(Boolean) : [];
  if (!list.length) return null;
  const png = await run('/usr/bin/python3', [join(here, 'support', 'grab.py'), list[list.length - 1]]);
  return png && png.length ? png : null;
}

// Shares of the pixels below the menu bar that are pure white, that are the
// canvas colour (within a step of rounding), and that are black (what the X
// server holds for a window not yet drawn at all).
function shares(picture, canvas) {
  const { width, height, data } = picture;
  const top = Math.min(40, height - 1);
  let white = 0;
  let ground = 0;
  let black = 0;
  for (let y = top; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 4;
      const [r, g, b] = [data[at], data[at + 1], data[at + 2]];
      if (r === 255 && g === 255 && b === 255) white++;
      if (r === 0 && g === 0 && b === 0) black++;
      if (Math.abs(r - canvas) <= 2 && Math.abs(g - canvas) <= 2 && Math.abs(b - canvas) <= 2) ground++;
    }
  }
  const all = width * (height - top);
  return { white: white / all, ground: ground / all, black: black / all };
}

for (const { theme, canvas } of [{ theme: 'light', canvas: 0xeb }, { theme: 'dark', canvas: 0x1a }]) {
  test(`${theme}: from the first frame the window shows the app's ground and the loading look until a screen is chosen, never a white page`, async () => {
    const home = tempHome();
    const held = await holdingServer();
    const folder = join(home.dir, 'chat.kavri.desktop');
    mkdirSync(folder, { recursive: true });
    // Signed in, so start-up asks for the bootstrap record.
    writeFileSync(join(folder, 'sessions.json'), JSON.stringify({ [held.server.origin]: { token: 'token-of-ada', device: '7', user: 1 } }), { mode: 0o600 });
    if (theme === 'dark') {
      // Chosen in an earlier run on this light desktop: the page keeps the
      // choice and hands it to the program, which opens the next start in it.
      const earlier = await Program.start({ dataHome: home.dir, env: { KAVRI_CHAT_BASE_URL: held.server.origin } });
      try {
        await earlier.exec(`kavriTest.store(kavriTest.THEME_KEY, 'dark'); kavriTest.applyTheme(); return null;`);
        await until(() => existsSync(join(folder, 'theme')) && readFileSync(join(folder, 'theme'), 'utf8') === 'dark', 'the theme file');
      } finally {
        await earlier.stop();
      }
      held.forget();
    }

    // Frames from the moment the window can be grabbed until the page is
    // waiting for its bootstrap answer, and one more after that.
    const frames = [];
    let grabbing = true;
    const grabber = (async () => {
      let after = 0;
      while (grabbing && after < 2) {
        const png = await grabWindow();
        if (png) {
          frames.push(png);
          if (held.reached()) after++;
        } else {
          await new Promise((r) => setTimeout(r, 20));
        }
      }
    })();
    let program;
    try {
      program = await Program.start({ dataHome: home.dir, env: { KAVRI_CHAT_BASE_URL: held.server.origin } });
      await until(() => held.reached(), 'the bootstrap request');
      await grabber;
      assert.equal(await program.exec('return document.body.dataset.screen;'), 'loading');

      mkdirSync(OUT, { recursive: true });
      assert.ok(frames.length >= 2, `frames grabbed: ${frames.length}`);
      frames.forEach((png, i) => writeFileSync(join(OUT, `first-frame-${theme}-${i}.png`), png));
      // A grab between the window's mapping and its first drawing is left out.
      const drawn = frames.filter((png) => shares(decodePng(png), canvas).black < 0.99);
      assert.ok(drawn.length >= 2, `frames drawn: ${drawn.length}`);
      drawn.forEach((png, i) => {
        const { white, ground } = shares(decodePng(png), canvas);
        assert.ok(white < 0.01, `frame ${i} of ${drawn.length}: ${(white * 100).toFixed(1)} % white`);
        assert.ok(ground > 0.9, `frame ${i} of ${drawn.length}: ${(ground * 100).toFixed(1)} % the ${theme} canvas`);
      });
      // The last frame, while the start is held, shows the loading look.
      assert.equal(await program.exec(`return getComputedStyle(document.getElementById('loading')).display;`), 'flex');

      held.release();
      await program.waitFor('document.body.dataset.screen === "gate"');
      assert.equal(await program.exec(`return getComputedStyle(document.getElementById('loading')).display;`), 'none');
      assert.equal(await program.exec(`return document.documentElement.dataset.theme;`), theme);
    } finally {
      grabbing = false;
      await grabber;
      await program?.stop();
      held.close();
      home.cleanup();
    }
  });
}

// Pixels of the middle of a picture: how many are the colour, and how many
// differ from the colour of the picture's centre.
function middle(picture, colour) {
  const { width, height, data } = picture;
  const at = (x, y) => { const i = (y * width + x) * 4; return [data[i], data[i + 1], data[i + 2]]; };
  const centre = at(width >> 1, height >> 1);
  const near = (p, q) => p.every((v, i) => Math.abs(v - q[i]) <= 2);
  let same = 0;
  let marked = 0;
  let all = 0;
  for (let y = (height >> 1) - 40; y < (height >> 1) + 40; y++) {
    for (let x = (width >> 1) - 40; x < (width >> 1) + 40; x++) {
      all++;
      if (near(at(x, y), colour)) same++;
      if (!near(at(x, y), at((width >> 1) - 40, (height >> 1) - 40))) marked++;
    }
  }
  return { colour: same / all, marked: marked / all, centre };
}

test('the sign-in window shows a spinner on its own ground until the sign-in page draws, then the page', async () => {
  const home = tempHome();
  const held = await holdingServer();
  let program;
  try {
    program = await Program.start({ dataHome: home.dir, env: { KAVRI_CHAT_BASE_URL: held.server.origin } });
    await program.waitFor('document.body.dataset.screen === "gate" && document.querySelector("#gate-card button.primary")');
    await program.exec(`document.querySelector('#gate-card button.primary').click(); return null;`);
    await until(() => held.reached('sign-in'), 'the sign-in page request');

    // While the page is held: no white, and something turns in the middle.
    mkdirSync(OUT, { recursive: true });
    const waiting = await until(() => grabWindow('Sign in to Kavri Chat'), 'the sign-in window');
    writeFileSync(join(OUT, 'sign-in-waiting.png'), waiting);
    const before = middle(decodePng(waiting), [255, 255, 255]);
    assert.equal(before.colour, 0, 'white in the middle of the waiting window');
    assert.ok(before.marked > 0.01, `the spinner: ${(before.marked * 100).toFixed(1)} % of the middle`);
    assert.equal(shares(decodePng(waiting), 255).white, 0, 'white in the waiting window');

    // Released, the page covers the window and the spinner is gone.
    held.release();
    const drawn = await until(async () => {
      const png = await grabWindow('Sign in to Kavri Chat');
      return png && middle(decodePng(png), SIGN_IN_GROUND).colour === 1 ? png : null;
    }, 'the sign-in page drawn without the spinner');
    writeFileSync(join(OUT, 'sign-in-drawn.png'), drawn);
  } finally {
    await program?.stop();
    held.close();
    home.cleanup();
  }
});
