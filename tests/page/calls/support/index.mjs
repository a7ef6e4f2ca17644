// Calls suites: devserver with people whose keys are real (made with the
// page's own crypto.js), conversations whose channel keys are wrapped to
// them, and pages that run the calls module with a stand-in of the page
// application around it. Run inside a network namespace of their own (see
// tests/run-all.sh), so media and ICE stay on loopback.
import crypto, { webcrypto } from 'node:crypto';
import { readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { before, after } from 'node:test';
import { kavriCrypto } from '../../../../devserver/lib/kcrypto.mjs';
import { startChatServer } from '../../support/chat-server.mjs';
import { launchBrowser } from '../../support/browser.mjs';
import { openPage } from '../../support/page.mjs';

const STANDIN = readFileSync(new URL('./standin.js', import.meta.url), 'utf8');
const APP_HELPERS = ['base.js', 'icons.js'].map((name) => readFileSync(new URL(`../../../../ui/app/${name}`, import.meta.url), 'utf8')).join('\n');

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
function cameraClip(path) {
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

async function request(server, token, method, path, body) {
  const response = await fetch(`${server.apiOrigin}/api/chat/v1/${path}`, {
    method,
    headers: { authorization: `Bearer ${token}`, ...(body ? { 'content-type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// An account with keys derived as the program derives them (from a random
// vault key here) and one device.
export async function realPerson(server, name) {
  const kc = kavriCrypto();
  const email = `${name.toLowerCase().replace(/\W+/g, '.')}.${crypto.randomBytes(3).toString('hex')}@kavri.test`;
  const made = await server.control.createUser({ name, email });
  const { token, device } = server.control.issueToken(made.id, `${name}'s Mac`);
  const vault = await webcrypto.subtle.importKey('raw', webcrypto.getRandomValues(new Uint8Array(32)), 'HKDF', false, ['deriveBits', 'deriveKey']);
  const { record, pkcs8 } = await kc.deriveIdentity(vault);
  const stored = await request(server, token, 'POST', 'identity', record);
  return {
    id: made.id,
    name,
    token,
    device,
    idv: stored.version,
    pkcs8,
    keys: await kc.keysFrom(pkcs8),
    pub: await kc.importPublic(record),
    api: (method, path, body) => request(server, token, method, path, body),
    // Another device of the same person: {token, device}.
    anotherDevice: () => server.control.issueToken(made.id, `${name}'s other Mac`),
  };
}

async function envelopes(key, uid, version, wrapper, people) {
  const kc = kavriCrypto();
  return Promise.all(people.map((p) => kc.wrapKey({
    channelKey: key, channelId: uid, version, recipientId: p.id, recipientIdv: p.idv,
    recipientEcdh: p.pub.ecdh, wrapperIdv: wrapper.idv, signPrivate: wrapper.keys.sign,
  })));
}

function sealMeta(key, uid, version, by, name) {
  return kavriCrypto().seal({
    key, kind: 'meta', channelId: uid, version, senderId: by.id, senderIdv: by.idv, itemId: '', payload: { name, topic: '' }, signPrivate: by.keys.sign,
  });
}

// A conversation owned by `owner` with a real channel key wrapped to every
// member. Returns {id, uid, name, keys: Map(version -> key), owner, members}.
export async function realChannel(owner, others, { kind = 'channel', name = 'general' } = {}) {
  const kc = kavriCrypto();
  const uid = kc.uuid();
  const key = await kc.newChannelKey();
  const everyone = [owner, ...others];
  const body = { kind, uid, members: others.map((p) => p.id), envelopes: await envelopes(key, uid, 1, owner, everyone) };
  if (kind === 'channel') body.meta = await sealMeta(key, uid, 1, owner, name);
  const record = await owner.api('POST', 'channels', body);
  return { id: record.id, uid, name, kind, keys: new Map([[1, key]]), owner, members: everyone };
}

// The next key version, wrapped to every member, as the owner's rotation.
export async function rotate(channel) {
  const kc = kavriCrypto();
  const version = Math.max(...channel.keys.keys()) + 1;
  const key = await kc.newChannelKey();
  const body = { version, envelopes: await envelopes(key, channel.uid, version, channel.owner, channel.members) };
  if (channel.kind === 'channel') body.meta = await sealMeta(key, channel.uid, version, channel.owner, channel.name);
  await channel.owner.api('POST', `channels/${channel.id}/keys`, body);
  channel.keys.set(version, key);
  return version;
}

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

// One browser for the file (with fake media when asked), one devserver.
// suite.open(person, options) opens the calls page signed in as that person
// and waits until its live socket is open.
export function callSuite({ media = false } = {}) {
  const suite = { server: null, browser: null };
  const pages = new Set();
  const clip = join(tmpdir(), `kavri-calls-${process.pid}.y4m`);
  before(async () => {
    suite.server = await startChatServer();
    if (media) cameraClip(clip);
    suite.browser = await launchBrowser(media ? [...MEDIA_FLAGS, `--use-file-for-fake-video-capture=${clip}`] : []);
  });
  after(async () => {
    for (const harness of pages) await harness.close().catch(() => {});
    if (suite.browser) await suite.browser.close();
    if (suite.server) await suite.server.close();
    rmSync(clip, { force: true });
  });
  suite.open = async (person, options = {}) => {
    const { active = null, names = {}, prefs, device, token, ...rest } = options;
    const fixture = { me: person.id, device: device || person.device, idv: person.idv, pkcs8: person.pkcs8, active, names, prefs };
    const harness = await openPage(suite.browser, {
      server: suite.server.origin,
      token: token || person.token,
      assets: { 'index.html': PAGE, 'helpers.js': APP_HELPERS, 'standin.js': STANDIN, 'standin.css': PAGE_CSS },
      now: null,
      ...rest,
      beforeLoad: async (page) => {
        await page.addInitScript((f) => { window.__callFixture = f; }, fixture);
        if (rest.beforeLoad) await rest.beforeLoad(page);
      },
    });
    pages.add(harness);
    const close = harness.close;
    harness.close = () => { pages.delete(harness); return close(); };
    harness.person = person;
    await harness.page.waitForFunction(() => (window.__app && window.__app.failed) || (window.__app && window.__app.ready && window.__app.state.socket === 'open'));
    const failed = await harness.page.evaluate(() => window.__app.failed);
    if (failed) throw new Error('the calls page did not start: ' + failed);
    return harness;
  };
  return suite;
}

// What the page has seen: toasts, confirmations asked, events, header draws.
export function seen(page) {
  return page.evaluate(() => {
    const s = window.__app.seen;
    return { toasts: s.toasts.map((t) => t.message), errors: s.toasts.filter((t) => t.tone === 'error').map((t) => t.message), confirms: s.confirms.map((c) => c.title), events: [...s.events], refreshes: s.refreshes };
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
