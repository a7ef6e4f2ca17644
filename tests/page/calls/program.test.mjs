// The program calls a standards-following WebRTC peer: Ada in the real
// program (under Xvfb through WebKitWebDriver, its calls on the native engine
// with test sources in place of devices) and Grace in a Chromium page, both
// through devserver, on loopback inside this suite's network namespace. A
// direct video call rings and is answered; sound and picture go both ways;
// mute and camera off reach Grace; hanging up ends the call on both sides.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { keyedPerson, keyedChannel } from '../../../devserver/testkit.mjs';
import { binary, signedInProgram } from '../../e2e/support/program.mjs';
import { callSuite } from './support/index.mjs';

const suite = callSuite();
const LONG = { timeout: 90000 };
// Runs when asked (KAVRI_CALLS_INTEROP=1), with a display and the built
// program: one run in three on a heavily loaded machine lost the WebDriver
// connection to the program at the hang-up, not yet explained, so the test
// stays out of the default runs until it is.
const runnable = process.env.KAVRI_CALLS_INTEROP === '1' && !!process.env.DISPLAY && existsSync(binary);
let signedIn = null;

after(async () => {
  await signedIn?.program.stop().catch(() => {});
  signedIn?.home.cleanup();
});

// Grace's and Alan's pages, each keeping its peer connections in window.__pcs.
const keepConnections = (page) => page.addInitScript(() => {
  window.__pcs = [];
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.__pcs.push(this);
    }
  };
});

// Grace's figures of what arrives from Ada, from Chromium's own statistics.
const inbound = (page) => page.evaluate(async () => {
  const out = { audioPackets: 0, audioLevel: 0, framesDecoded: 0 };
  for (const pc of window.__pcs) {
    const stats = await pc.getStats();
    stats.forEach((r) => {
      if (r.type !== 'inbound-rtp') return;
      if (r.kind === 'audio') {
        out.audioPackets += r.packetsReceived || 0;
        out.audioLevel = Math.max(out.audioLevel, r.audioLevel || 0);
      } else {
        out.framesDecoded += r.framesDecoded || 0;
      }
    });
  }
  return out;
});

// The mean brightness of Ada's picture in Grace's tile, read back with drawImage.
const brightness = (page) => page.evaluate(() => {
  const tile = [...document.querySelectorAll('.tile:not(.tile-me)')].find((t) => t.querySelector('.tile-name').textContent === 'Ada Lovelace');
  const video = tile && tile.querySelector('video');
  if (!video || !video.videoWidth) return -1;
  const canvas = document.createElement('canvas');
  canvas.width = 64;
  canvas.height = 36;
  const context = canvas.getContext('2d');
  context.drawImage(video, 0, 0, 64, 36);
  const data = context.getImageData(0, 0, 64, 36).data;
  let sum = 0;
  for (let i = 0; i < data.length; i += 4) sum += data[i] + data[i + 1] + data[i + 2];
  return sum / (data.length / 4) / 3;
});

test('a direct video call between the program and a Chromium page: both hear and see each other', { skip: !runnable && 'set KAVRI_CALLS_INTEROP=1 (needs a display and the built program)' }, async () => {
  const ada = await keyedPerson(suite.server, 'Ada Lovelace');
  const grace = await keyedPerson(suite.server, 'Grace Hopper');
  const direct = await keyedChannel(grace, [ada], { kind: 'direct' });
  signedIn = await signedInProgram(suite.server, ada, { env: { KAVRI_CALLS_TEST_MEDIA: '1' } });
  const { program } = signedIn;
  const g = await suite.open(grace, {
    active: direct.id,
    beforeLoad: keepConnections,
  });
  g.page.setDefaultTimeout(60000);

  assert.equal(await program.exec('return KavriCalls.available'), true);
  await program.exec('selectChannel(args[0]); return null;', direct.id);
  await program.waitFor('state.socket === "open"');
  await program.exec('KavriCalls.start(args[0], true); return null;', direct.id);

  // It rings at Grace's; she answers with video.
  const card = g.page.getByRole('alertdialog', { name: 'Ada Lovelace is calling' });
  await card.waitFor(LONG);
  await card.getByRole('button', { name: 'Join with video' }).click();

  // Both connections come up; Grace decodes Ada's picture and hears her tone.
  await program.waitFor('(() => { const d = KavriCalls.diagnostics(); return !!d && d.peers.length === 1 && d.peers[0].connection === "connected"; })()', 90000);
  await g.page.waitForFunction(() => {
    const d = KavriCalls.diagnostics();
    return !!d && d.peers.length === 1 && d.peers[0].connection === 'connected';
  }, null, LONG);
  await g.page.waitForFunction(async () => {
    let frames = 0;
    let level = 0;
    for (const pc of window.__pcs) {
      (await pc.getStats()).forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') frames += r.framesDecoded || 0;
        if (r.type === 'inbound-rtp' && r.kind === 'audio') level = Math.max(level, r.audioLevel || 0);
      });
    }
    return frames > 30 && level > 0.05;
  }, null, { ...LONG, polling: 250 });
  await g.page.waitForFunction(() => {
    const tile = [...document.querySelectorAll('.tile:not(.tile-me)')].find((t) => t.querySelector('.tile-name').textContent === 'Ada Lovelace');
    const video = tile && tile.querySelector('video');
    return !!video && !video.hidden && video.videoWidth > 0;
  }, null, LONG);
  assert.ok(await brightness(g.page) > 10, 'Ada\'s moving pattern shows in Grace\'s tile');

  // The program receives Grace's picture and sound: its engine's figures
  // grow, and its tile for Grace draws decoded frames.
  await waitUntil(() => program.exec('const f = await KavriBridge.calls.figures("pc1"); return f.videoFrames > 30 && f.audioBuffers > 20;'),
    'the program receives Grace\'s picture and sound', 90000);
  await program.waitFor(`(() => {
    const tile = [...document.querySelectorAll('.tile:not(.tile-me)')].find((t) => t.querySelector('.tile-name').textContent === 'Grace Hopper');
    const video = tile && tile.querySelector('video');
    return !!video && !video.hidden && !!video.srcObject && video.srcObject.getVideoTracks().length === 1;
  })()`, 60000);

  // Mute in the program: Grace hears silence, then the tone again.
  await program.exec('document.querySelector(\'.call-controls button[aria-label="Mute"]\').click(); return null;');
  await g.page.waitForFunction(async () => {
    let level = 1;
    for (const pc of window.__pcs) (await pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'audio') level = r.audioLevel ?? 1; });
    return level < 0.01;
  }, null, { ...LONG, polling: 250 });
  await program.exec('document.querySelector(\'.call-controls button[aria-label="Unmute"]\').click(); return null;');
  await g.page.waitForFunction(async () => {
    let level = 0;
    for (const pc of window.__pcs) (await pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'audio') level = r.audioLevel || 0; });
    return level > 0.05;
  }, null, { ...LONG, polling: 250 });

  // Camera off in the program: Grace's tile for Ada goes dark; on again, the pattern is back.
  await program.exec('document.querySelector(\'.call-controls button[aria-label="Camera"]\').click(); return null;');
  await waitUntil(async () => (await brightness(g.page)) >= 0 && (await brightness(g.page)) < 3, 'Ada\'s picture goes dark');
  await program.exec('document.querySelector(\'.call-controls button[aria-label="Camera"]\').click(); return null;');
  await waitUntil(async () => (await brightness(g.page)) > 10, 'Ada\'s picture comes back');
  const before = await inbound(g.page);
  assert.ok(before.audioPackets > 0 && before.framesDecoded > 0);

  // Grace hangs up: the call is over in the program too, and its pipelines end.
  await g.page.getByRole('button', { name: 'Leave call' }).click();
  await program.waitFor('KavriCalls.diagnostics() === null', 60000);
  await waitUntil(() => program.exec('return KavriBridge.calls.figures("pc1").then(() => false, () => true);'),
    'the program\'s peer to end');
  assert.equal(await g.page.evaluate(() => KavriCalls.diagnostics()), null);
});

async function waitUntil(check, what, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error('timed out waiting: ' + what);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}
