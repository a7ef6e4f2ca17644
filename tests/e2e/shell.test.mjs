// The real program under Xvfb: the page and its policy, the bridge's answers
// and refusals, native events, close-to-hide, one instance, storage that
// survives a restart, and the isolation of the main view.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { spawnSync, execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { tempHome, binary, pressKeys, closeControl, isViewable, until, mainWindowId } from './support/program.mjs';
import { programSuite, startProgram, program } from './support/suite.mjs';

const wait = (ms) => new Promise((r) => setTimeout(r, ms));

let hits = [];
let outside;

programSuite({
  server: false,
  prepare: async () => {
    outside = http.createServer((req, res) => {
      hits.push(req.url);
      res.setHeader('content-type', 'text/html');
      res.end('<script>window.outside = true</script>');
    });
    await new Promise((r) => outside.listen(0, '127.0.0.1', r));
    // The program captures through its own calls engine; on a machine without
    // a microphone or camera it takes the engine's test sources.
    return { env: { KAVRI_CHAT_MOCK_MEDIA: '1', KAVRI_CALLS_TEST_MEDIA: '1' } };
  },
});
after(() => outside?.close());

test('the page loads under its security policy with Web Cryptography', async () => {
  const r = await program.exec(`
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const s = document.createElement('script');
    s.textContent = 'window.inlineRan = true';
    document.body.appendChild(s);
    const d = document.createElement('div');
    d.setAttribute('style', 'color: red');
    document.body.appendChild(d);
    for (let i = 0; i < 400 && !violations.some((v) => v.startsWith('script-src')); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    const policy = (await fetch('index.html')).headers.get('content-security-policy');
    return { inline: !!window.inlineRan, violations, subtle: typeof crypto.subtle.importKey,
             secure: window.isSecureContext, href: location.href, policy,
             styled: getComputedStyle(d).color };`);
  assert.equal(r.inline, false);
  assert.ok(r.violations.some((v) => v.startsWith('script-src')), JSON.stringify(r.violations));
  assert.equal(r.subtle, 'function');
  assert.equal(r.secure, true);
  assert.equal(r.href, 'kavri://localhost/index.html');
  assert.equal(r.policy, "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; " +
    "media-src 'self' blob: mediastream:; connect-src 'self' ipc: ipc://localhost");
});

test('the bridge answers and refuses', async () => {
  const r = await program.exec(`
    const shell = window.__KAVRI_SHELL__;
    const out = {};
    const attempt = async (name, args) => { try { return { value: await shell.invoke(name, args) }; } catch (e) { return { error: e }; } };
    out.nullAnswer = await attempt('set_badge', { count: 3 });
    out.wrongType = await attempt('set_badge', { count: 1.5 });
    out.missing = await attempt('set_theme', {});
    out.notAllowed = await attempt('Set_badge', { count: 1 });
    out.trailing = await attempt('set_badge ', { count: 1 });
    out.other = await attempt('keep_vault', {});
    out.rawToJson = await attempt('set_badge', new Uint8Array([1, 2]));
    return out;`);
  assert.deepEqual(r.nullAnswer, { value: null });
  assert.equal(r.wrongType.error, 'invalid args `count` for command `set_badge`: invalid type: floating point `1.5`, expected i64');
  assert.equal(r.missing.error, 'invalid args `choice` for command `set_theme`: command set_theme missing required key choice');
  assert.equal(r.notAllowed.error, 'Command Set_badge not allowed by ACL');
  assert.equal(r.trailing.error, 'Command set_badge  not allowed by ACL');
  assert.equal(r.other.error, 'Command keep_vault not allowed by ACL');
  assert.match(r.rawToJson.error, /`count`.*`set_badge`/);
});

test('a menu shortcut shows the window and reaches the page as a menu event', async () => {
  await program.exec(`
    window.menuEvents = [];
    await window.__KAVRI_SHELL__.listen('menu', (e) => window.menuEvents.push(e.payload));`);
  pressKeys('ctrl+shift+n');
  await until(async () => (await program.exec('return window.menuEvents.length')) > 0, 'the first menu event');
  pressKeys('ctrl+k');
  await until(async () => (await program.exec('return window.menuEvents.length')) > 1, 'the second menu event');
  assert.deepEqual(await program.exec('return window.menuEvents'), ['new-channel', 'find']);
});

// The urgency mark the attention request sets on window `main`, as the
// window manager reads it.
const urgent = () => /urgency hint bit is set/.test(execFileSync('xprop', ['-id', mainWindowId(), 'WM_HINTS'], { encoding: 'utf8' }));

const rootWindowId = () => /Window id: (0x[0-9a-f]+)/.exec(execFileSync('xwininfo', ['-root'], { encoding: 'utf8' }))[1];

test('the attention request marks the window urgent and never shows a hidden one; focus clears the mark', async () => {
  // GTK writes the mark of a hidden window when it is shown again, so the
  // hidden row only checks that the request leaves the window hidden.
  const cases = [
    { what: 'shown', hide: false },
    { what: 'hidden', hide: true },
  ];
  for (const c of cases) {
    assert.equal(urgent(), false, `${c.what}: not urgent before`);
    if (c.hide) {
      closeControl();
      await until(() => !isViewable(), 'the close control to hide the window');
    }
    assert.equal(await program.exec('return await KavriBridge.attention()'), null);
    if (c.hide) {
      await wait(500);
      assert.equal(isViewable(), false, 'the request does not show the window');
    } else {
      await until(urgent, 'the urgency mark');
      assert.equal(isViewable(), true);
    }
    await program.exec('return await KavriBridge.showWindow()');
    await until(() => isViewable(), 'the window shown');
    // The focus moves away (to the screen's root) and back to the window.
    execFileSync('xdotool', ['windowfocus', rootWindowId()], { timeout: 10000 });
    execFileSync('xdotool', ['windowfocus', '--sync', mainWindowId()], { timeout: 10000 });
    await until(() => !urgent(), `${c.what}: focus to clear the mark`);
  }
});

test('the main view stays on the app origin and opens no window', async () => {
  const url = `http://127.0.0.1:${outside.address().port}/page`;
  hits = [];
  await program.exec(`location.href = ${JSON.stringify(url)}; return null;`).catch(() => {});
  await wait(300);
  await program.exec(`window.open(${JSON.stringify(url)}); const a = document.createElement('a');
    a.href = ${JSON.stringify(url)}; a.target = '_blank'; document.body.appendChild(a); a.click(); return null;`);
  await wait(300);
  await program.exec(`const a = document.createElement('a'); a.href = ${JSON.stringify(url)};
    document.body.appendChild(a); a.click(); return null;`).catch(() => {});
  await wait(300);
  assert.equal(await program.exec('return location.href'), 'kavri://localhost/index.html');
  assert.equal(await program.exec('return !!window.outside'), false);
  assert.deepEqual(hits, []);
  const handles = await program.command('GET', '/window/handles');
  assert.equal(handles.length, 1);
});

test('close hides the window, a second start shows it again', async () => {
  assert.equal(isViewable(), true);
  closeControl();
  await until(() => !isViewable(), 'the close control to hide the window');
  assert.equal(await program.exec('return typeof window.__KAVRI_SHELL__'), 'object', 'the page lives on');
  const second = spawnSync(binary, [], { env: program.env, timeout: 20000 });
  assert.equal(second.status, 0, String(second.stderr));
  await until(() => isViewable(), 'the second start to show the window');
  pressKeys('ctrl+w');
  await until(() => !isViewable(), 'Close Window to hide it');
  pressKeys('ctrl+0');  // the window is hidden: its own shortcuts cannot reach it
  await wait(200);
  spawnSync(binary, [], { env: program.env, timeout: 20000 });
  await until(() => isViewable(), 'the third start to show the window');
});

test('local storage survives a restart', async () => {
  await program.exec(`localStorage.setItem('kavri-chat:probe', 'kept'); return null;`);
  await startProgram();
  assert.equal(await program.exec(`return localStorage.getItem('kavri-chat:probe')`), 'kept');
});

test('a data folder that cannot be made stops the start with the error', () => {
  const blocked = tempHome();
  try {
    spawnSync('sh', ['-c', `touch "${blocked.dir}/chat.kavri.desktop"`]);
    const r = spawnSync(binary, [], { env: { ...program.env, XDG_DATA_HOME: blocked.dir, DBUS_SESSION_BUS_ADDRESS: 'disabled:' }, timeout: 20000 });
    assert.notEqual(r.status, 0);
    assert.match(String(r.stderr), /chat\.kavri\.desktop/);
  } finally {
    blocked.cleanup();
  }
});

test('the main view may use the microphone and camera', async () => {
  const media = await program.exec(`
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
      const kinds = stream.getTracks().map((t) => t.kind).sort();
      stream.getTracks().forEach((t) => t.stop());
      return kinds;
    } catch (e) { return e.name; }`);
  assert.deepEqual(media, ['audio', 'video']);
});

// Every native event reaches the page as the arguments of a script call. The
// program kept each call's arguments, so a picture's frames (a few kilobytes,
// thirty a second) added up: about 9 MB a minute of a preview, and as much
// again for every picture of a call.
test('the events the program sends the page are let go once delivered: a stream of preview frames leaves its memory where it was', async () => {
  const anonymous = () => Number(/^RssAnon:\s+(\d+) kB/m.exec(readFileSync(`/proc/${program.pid}/status`, 'utf8'))[1]) / 1024;
  await program.exec(`
    window.__frames = { count: 0, bytes: 0 };
    KavriBridge.listen('call', (event) => {
      if (event && event.peer === '' && event.type === 'frame') { __frames.count++; __frames.bytes += event.data.length; }
    });
    await KavriBridge.calls.media(false, true);
    return null;`);
  try {
    // From a point where the engine has started and the page has seen frames.
    await program.waitFor('window.__frames.count >= 200', 120000);
    const before = { memory: anonymous(), bytes: await program.exec('return window.__frames.bytes') };
    await program.waitFor('window.__frames.count >= 1700', 600000);
    const grown = anonymous() - before.memory;
    const delivered = ((await program.exec('return window.__frames.bytes')) - before.bytes) / 1048576;
    assert.ok(delivered > 1, `${delivered} MB of frames`);
    assert.ok(grown < delivered / 2, `the program grew by ${grown.toFixed(1)} MB while it sent ${delivered.toFixed(1)} MB of frames`);
  } finally {
    await program.exec('await KavriBridge.calls.end(); return null;');
  }
});
