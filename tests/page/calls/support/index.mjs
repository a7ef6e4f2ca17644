// Calls suites: pages that run the calls module with a stand-in of the page
// application around it, against devserver, for people and conversations
// with real keys (devserver/testkit.mjs: keyedPerson, keyedChannel,
// rotateChannel); and signalling sealed as another device seals it. Run
// inside a network namespace of their own (see tests/run-all.sh), so media
// and ICE stay on loopback.
import { readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { before, after, afterEach } from 'node:test';
import { kavriCrypto } from '../../../../devserver/lib/kcrypto.mjs';
import { startChatServer } from '../../support/chat-server.mjs';
import { launchBrowser } from '../../support/browser.mjs';
import { openPage } from '../../support/page.mjs';
import { buildSync } from 'esbuild';
import { fileURLToPath } from 'node:url';

const STANDIN = readFileSync(new URL('./standin.js', import.meta.url), 'utf8');
// The page's own `h` and `icon`, bundled from its modules as globals of the
// test page.
const APP_HELPERS = buildSync({
  stdin: {
    contents: "import { h } from './base.js';\nimport { icon } from './icons.js';\nObject.assign(window, { h, icon });\n",
    resolveDir: fileURLToPath(new URL('../../../../ui/app/', import.meta.url)),
  },
  bundle: true,
  format: 'iife',
  write: false,
}).outputFiles[0].text;

// Fake camera and microphone, no permission prompts, ICE on loopback, and
// sound without a click.
export const MEDIA_FLAGS = [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--allow-loopback-in-peer-connection',
  '--autoplay-policy=no-user-gesture-required',
];

// The fake camera plays this small clip (320 x 180, 10 frames a second, a
// bar moving across), so that several calls fit on a busy machine.
export function cameraClip(path) {
  const [w, h, frames] = [320, 180, 10];
  const parts = [Buffer.from(`YUV4MPEG2 W${w} H${h} F10:1 Ip A1:1 C420jpeg\n`)];
  for (let f = 0; f < frames; f++) {
    const luma = Buffer.alloc(w * h, 16);
    for (let y = 0; y < h; y++) luma.fill(235, y * w + f * 32, y * w + f * 32 + 32);
    parts.push(Buffer.from('FRAME\n'), luma, Buffer.alloc((w * h) / 4, 128), Buffer.alloc((w * h) / 4, 128));
  }
  writeFileSync(path, Buffer.concat(parts));
}

const PAGE = `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Calls</title><link rel="stylesheet" href="app.css"><link rel="stylesheet" href="standin.css"></head>
<body data-screen="app">
<main id="conversation">
  <header class="conv-head"></header>
  <section id="call" class="call" aria-label="Call" hidden></section>
  <div id="timeline" class="timeline"></div>
</main>
<div id="incoming" class="incoming-stack"></div>
<div id="dialogs"></div>
<div id="toasts" aria-live="polite"></div>
<script src="bridge.js"></script>
<script src="crypto.js"></script>
<script src="call.js"></script>
<script src="helpers.js"></script>
<script src="standin.js"></script>
</body>
</html>
`;
// The card stack's place comes with the full look; the test page puts it in view.
const PAGE_CSS = '#conversation { height: 100vh; }\n.incoming-stack { top: 14px; right: 14px; }\n';

// A signalling payload as a device of `sender` seals it for one receiving
// device: {v, idv, iv, ct, sig}, under the channel's newest key unless
// `version` names another, at the sender's identity version unless `idv` does.
export async function sealSignal({ channel, sender, fromDevice, toDevice, callId, body, version, idv }) {
  const v = version ?? Math.max(...channel.keys.keys());
  const senderIdv = idv ?? sender.idv;
  const sealed = await kavriCrypto().seal({
    key: channel.keys.get(v), kind: 'signal', channelId: channel.uid, version: v, senderId: sender.id, senderIdv,
    itemId: `${callId}|${fromDevice}|${toDevice}`, payload: body, signPrivate: sender.keys.sign,
  });
  return { v, idv: senderIdv, ...sealed };
}

export function openSignal({ channel, sender, fromDevice, toDevice, callId, payload }) {
  return kavriCrypto().open({
    key: channel.keys.get(payload.v), kind: 'signal', channelId: channel.uid, version: payload.v, senderId: sender.id,
    senderIdv: payload.idv, itemId: `${callId}|${fromDevice}|${toDevice}`, iv: payload.iv, ct: payload.ct, sig: payload.sig,
    signPublic: sender.pub.sign,
  });
}

function bounded(promise, what, ms = 60000) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`gave up waiting for ${what}`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// One browser with fake media for the file, one devserver.
// suite.open(person, options) opens the calls page signed in as that person
// (options: active conversation, names of channels, prefs, and those of
// openPage) and waits until its live socket is open.
export function callSuite() {
  const suite = { server: null, browser: null };
  const pages = new Set();
  const clip = join(tmpdir(), `kavri-calls-${process.pid}.y4m`);
  before(async () => {
    suite.server = await startChatServer();
    cameraClip(clip);
    suite.browser = await launchBrowser([...MEDIA_FLAGS, `--use-file-for-fake-video-capture=${clip}`]);
  });
  // A test's pages close when it ends, passed or failed: pages left open
  // keep their sockets and timers running under the later tests of the file.
  // Closing is bounded: a browser that no longer answers must not keep the
  // file from ending (node ends it, and Playwright its browser, at exit).
  const closePages = async () => {
    for (const harness of pages) await bounded(harness.close(), 'a page to close').catch(() => {});
  };
  afterEach(closePages);
  after(async () => {
    await closePages();
    if (suite.browser) await bounded(suite.browser.close(), 'the browser to close').catch((e) => console.log(e.message));
    if (suite.server) await suite.server.close();
    rmSync(clip, { force: true });
  });
  suite.open = async (person, options = {}) => {
    const harness = await openCallPage(suite.browser, suite.server.origin, person, options);
    pages.add(harness);
    const close = harness.close;
    harness.close = () => { pages.delete(harness); return close(); };
    return harness;
  };
  return suite;
}

// Opens the calls page in `browser` signed in as `person` against the chat
// server at `origin` (options as suite.open's) and waits until its live
// socket is open. The benchmarks use it too.
export async function openCallPage(browser, origin, person, options = {}) {
  const { active = null, names = {}, prefs, ...rest } = options;
  const fixture = { me: person.id, device: person.device, idv: person.idv, pkcs8: person.pkcs8, active, names, prefs };
  const harness = await openPage(browser, {
    server: origin,
    token: person.token,
    assets: { 'index.html': PAGE, 'helpers.js': APP_HELPERS, 'standin.js': STANDIN, 'standin.css': PAGE_CSS },
    now: null,
    ...rest,
    beforeLoad: async (page) => {
      await page.addInitScript((f) => { window.__callFixture = f; }, fixture);
      if (rest.beforeLoad) await rest.beforeLoad(page);
    },
  });
  harness.person = person;
  try {
    await harness.page.waitForFunction(() => (window.__app && window.__app.failed) || (window.__app && window.__app.ready && window.__app.state.socket === 'open'));
    const failed = await harness.page.evaluate(() => window.__app.failed);
    if (failed) throw new Error('the calls page did not start: ' + failed);
  } catch (error) {
    await harness.close().catch(() => {});
    throw error;
  }
  return harness;
}

// What the page has shown: every toast, the error toasts, the confirmations asked.
export function seen(page) {
  return page.evaluate(() => {
    const s = window.__app.seen;
    return { toasts: s.toasts.map((t) => t.message), errors: s.toasts.filter((t) => t.tone === 'error').map((t) => t.message), confirms: s.confirms.map((c) => c.title) };
  });
}

// The frames this page sent through socket_send, parsed.
export function sentFrames(shell, type) {
  return shell.callsOf('socket_send').map((c) => JSON.parse(c.args.text)).filter((f) => !type || f.type === type);
}

export async function waitFrame(shell, type, test = () => true, timeout = 10000) {
  const call = await shell.waitForCall('socket_send', (c) => {
    const frame = JSON.parse(c.args.text);
    return frame.type === type && test(frame);
  }, timeout);
  return JSON.parse(call.args.text);
}

// Makes a page keep its peer connections in window.__pcs, where a test or a
// benchmark reads their figures.
export const keepConnections = (page) => page.addInitScript(() => {
  window.__pcs = [];
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.__pcs.push(this);
    }
  };
});
