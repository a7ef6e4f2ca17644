// Real calls between Chromium pages with fake camera and microphone, through
// devserver's live socket, on loopback: ringing and answering, each side's
// video, mute, camera off, screen sharing (also for a device that joins
// during it), who offers to whom, and leaving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keyedPerson, keyedChannel } from '../../../devserver/testkit.mjs';
import { callSuite, keepConnections, seen, sentFrames, openSignal } from './support/index.mjs';

const suite = callSuite();
const LONG = { timeout: 90000 };

// Keeps the page's peer connections, its camera track and its shared screen
// track where the test can look at them. The fake screen is scaled down to
// the camera clip's size, so that several calls fit on a busy machine.
async function watchMedia(page) {
  await keepConnections(page);
  await page.addInitScript(() => {
    const devices = navigator.mediaDevices;
    const user = devices.getUserMedia.bind(devices);
    devices.getUserMedia = async (constraints) => {
      const stream = await user(constraints);
      if (stream.getVideoTracks()[0]) window.__camera = stream.getVideoTracks()[0];
      return stream;
    };
    const display = devices.getDisplayMedia.bind(devices);
    devices.getDisplayMedia = async (constraints) => {
      const stream = await display(constraints);
      window.__screen = stream.getVideoTracks()[0];
      await window.__screen.applyConstraints({ width: 320, height: 180, frameRate: 5 });
      return stream;
    };
  });
}

async function open(person, channel) {
  const harness = await suite.open(person, { active: channel.id, names: { [channel.id]: 'general' }, beforeLoad: watchMedia });
  harness.page.setDefaultTimeout(30000);
  return harness;
}

// What each open connection of the page sends as video: 'camera', 'screen'.
const videoSent = (page) => page.evaluate(() => window.__pcs.filter((pc) => pc.signalingState !== 'closed').map((pc) => pc.getSenders()
  .filter((s) => s.track && s.track.kind === 'video').map((s) => (s.track === window.__screen ? 'screen' : s.track === window.__camera ? 'camera' : 'other'))));

// Waits until the tile of `name` shows live video that has frames, over a
// connected peer.
const seesVideo = (page, name) => page.waitForFunction((n) => {
  const tile = [...document.querySelectorAll('.tile:not(.tile-me)')].find((t) => t.querySelector('.tile-name').textContent === n);
  const video = tile && tile.querySelector('video');
  return !!video && !video.hidden && tile.querySelector('.tile-face').hidden && video.videoWidth > 0;
}, name, LONG);

// Waits until every connection of the page is up.
const connected = (page, count) => page.waitForFunction((n) => {
  const peers = KavriCalls.diagnostics().peers;
  return peers.length === n && peers.every((p) => p.connection === 'connected');
}, count, LONG);

const seesFace = (page, name) => page.waitForFunction((n) => {
  const tile = [...document.querySelectorAll('.tile:not(.tile-me)')].find((t) => t.querySelector('.tile-name').textContent === n);
  return !!tile && tile.querySelector('video').hidden && !tile.querySelector('.tile-face').hidden;
}, name, LONG);

// The first description each page sent to a device, opened with real keys.
async function firstDescription(harness, channel, toDevice, callId) {
  for (const frame of sentFrames(harness.shell, 'signal').filter((f) => f.to === toDevice)) {
    const body = await openSignal({ channel, sender: harness.person, fromDevice: harness.person.device, toDevice, callId, payload: frame.payload });
    if (body.d) return body.d.type;
  }
  return null;
}

test('a direct video call: ring, answer, both videos, mute, camera off, screen sharing, hanging up', async () => {
  const [ada, grace] = await Promise.all([keyedPerson(suite.server, 'Ada Lovelace'), keyedPerson(suite.server, 'Grace Hopper')]);
  const direct = await keyedChannel(ada, [grace], { kind: 'direct' });
  const a = await open(ada, direct);
  const g = await open(grace, direct);

  await a.page.evaluate((id) => KavriCalls.start(id, true), direct.id);
  const card = g.page.getByRole('alertdialog', { name: 'Ada Lovelace is calling' });
  await card.getByRole('button', { name: 'Join with video' }).click();
  await Promise.all([seesVideo(a.page, 'Grace Hopper'), seesVideo(g.page, 'Ada Lovelace')]);
  assert.equal(await g.page.locator('.incoming').count(), 0);
  for (const page of [a.page, g.page]) {
    const [peer] = (await page.evaluate(() => KavriCalls.diagnostics())).peers;
    assert.equal(peer.connection, 'connected');
    assert.deepEqual([peer.sending.sort(), peer.receiving.sort()], [['audio', 'video'], ['audio', 'video']]);
  }
  assert.equal(await a.page.locator('.call-waiting').isHidden(), true);
  assert.deepEqual(await videoSent(a.page), [['camera']]);

  // Mute: my own tile says so and my microphone sends nothing.
  await a.page.getByRole('button', { name: 'Mute' }).click();
  assert.equal(await a.page.locator('.tile-me .tile-name').textContent(), 'You (muted)');
  assert.equal(await a.page.evaluate(() => window.__pcs[0].getSenders().find((s) => s.track && s.track.kind === 'audio').track.enabled), false);
  await a.page.getByRole('button', { name: 'Unmute' }).click();

  // Camera off: Grace sees Ada's avatar; on again, her video.
  const camera = a.page.getByRole('button', { name: 'Camera' });
  assert.equal(await camera.getAttribute('title'), 'Turn camera off');
  await camera.click();
  await seesFace(g.page, 'Ada Lovelace');
  assert.equal(await a.page.locator('.tile-me .tile-face').isVisible(), true);
  assert.equal(await camera.getAttribute('title'), 'Turn camera on');
  await camera.click();
  await seesVideo(g.page, 'Ada Lovelace');

  // The shared screen takes the camera's place, and the camera comes back.
  const screen = a.page.getByRole('button', { name: 'Share screen' });
  assert.equal(await screen.getAttribute('title'), 'Share your screen');
  await screen.click();
  await a.page.waitForFunction(() => document.querySelector('[data-control="screen"]').title === 'Stop sharing');
  await a.page.waitForFunction(() => window.__pcs[0].getSenders().some((s) => s.track === window.__screen));
  assert.deepEqual(await videoSent(a.page), [['screen']]);
  assert.equal(await a.page.evaluate(() => document.querySelector('.tile-me video').srcObject.getVideoTracks()[0] === window.__screen), true);
  // A redraw keeps the own preview's stream (it does not restart).
  await a.page.evaluate(() => { window.__preview = document.querySelector('.tile-me video').srcObject; });
  await a.page.getByRole('button', { name: 'Mute' }).click();
  assert.equal(await a.page.evaluate(() => document.querySelector('.tile-me video').srcObject === window.__preview), true);
  await a.page.getByRole('button', { name: 'Unmute' }).click();
  await seesVideo(g.page, 'Ada Lovelace');
  await screen.click();
  await a.page.waitForFunction(() => window.__pcs[0].getSenders().some((s) => s.track === window.__camera));
  assert.deepEqual(await videoSent(a.page), [['camera']]);
  assert.equal(await a.page.evaluate(() => window.__screen.readyState), 'ended');

  // Grace hangs up: the call is over for Ada too.
  await g.page.getByRole('button', { name: 'Leave call' }).click();
  await a.page.waitForFunction(() => KavriCalls.diagnostics() === null && document.getElementById('call').hidden, null, LONG);
  assert.deepEqual((await seen(a.page)).toasts, ['Grace Hopper left the call.']);
  assert.equal(sentFrames(a.shell, 'call.leave').length, 1);
  await a.close();
  await g.close();
});

test('a channel call of three: the one who joins offers to both, a screen shared before it joined reaches it, leaving keeps the call', async () => {
  const [ada, grace, alan] = await Promise.all(['Ada Lovelace', 'Grace Hopper', 'Alan Turing'].map((n) => keyedPerson(suite.server, n)));
  const general = await keyedChannel(ada, [grace, alan], { name: 'general' });
  const a = await open(ada, general);
  const g = await open(grace, general);
  const l = await open(alan, general);

  // Ada with video; Grace and Alan with audio.
  await a.page.evaluate((id) => KavriCalls.start(id, true), general.id);
  await a.page.waitForFunction(() => KavriCalls.diagnostics() && KavriCalls.diagnostics().live);
  const callId = await a.page.evaluate(() => KavriCalls.diagnostics().call);
  await g.page.getByRole('alertdialog', { name: 'Ada Lovelace is calling' }).getByRole('button', { name: 'Join with audio' }).click();
  await Promise.all([seesVideo(g.page, 'Ada Lovelace'), connected(a.page, 1)]);
  await seesFace(a.page, 'Grace Hopper');

  await a.page.getByRole('button', { name: 'Share screen' }).click();
  await a.page.waitForFunction(() => window.__pcs[0].getSenders().some((s) => s.track === window.__screen));

  // Alan joins from the conversation while Ada shares her screen.
  await l.page.locator('.incoming').waitFor();
  await l.page.evaluate((id) => KavriCalls.start(id, false), general.id);
  await Promise.all([seesVideo(l.page, 'Ada Lovelace'), connected(l.page, 2), connected(a.page, 2), connected(g.page, 2)]);
  assert.equal(await l.page.locator('.incoming').count(), 0, 'joining removes the card');
  assert.deepEqual(await videoSent(a.page), [['screen'], ['screen']]);
  assert.equal(await firstDescription(l, general, ada.device, callId), 'offer');
  assert.equal(await firstDescription(l, general, grace.device, callId), 'offer');
  assert.equal(await firstDescription(a, general, alan.device, callId), 'answer');
  assert.equal(await firstDescription(g, general, alan.device, callId), 'answer');
  assert.equal(await firstDescription(g, general, ada.device, callId), 'offer', 'Grace joined after Ada');
  assert.equal(await l.page.locator('.call-grid .tile').count(), 3);
  assert.equal(await l.page.locator('.call-grid').getAttribute('data-count'), '3');

  await a.page.getByRole('button', { name: 'Share screen' }).click();
  await a.page.waitForFunction(() => window.__pcs.filter((pc) => pc.signalingState !== 'closed')
    .every((pc) => pc.getSenders().some((s) => s.track === window.__camera)));
  assert.deepEqual(await videoSent(a.page), [['camera'], ['camera']]);

  // Alan leaves: the others stay, with each other.
  await l.page.getByRole('button', { name: 'Leave call' }).click();
  await a.page.waitForFunction(() => KavriCalls.diagnostics().peers.length === 1, null, LONG);
  await g.page.waitForFunction(() => KavriCalls.diagnostics().peers.length === 1, null, LONG);
  assert.equal(await a.page.locator('.call-grid .tile').count(), 2);
  assert.deepEqual((await seen(a.page)).toasts, []);
  assert.equal(await l.page.evaluate(() => KavriCalls.diagnostics()), null);
  for (const h of [a, g, l]) await h.close();
});

test('a dropped live connection during a call: joined again, the two see each other again', async () => {
  const [ada, grace] = await Promise.all(['Ada Lovelace', 'Grace Hopper'].map((n) => keyedPerson(suite.server, n)));
  const general = await keyedChannel(ada, [grace], { name: 'general' });
  const a = await open(ada, general);
  const g = await open(grace, general);
  await a.page.evaluate((id) => KavriCalls.start(id, false), general.id);
  await g.page.getByRole('alertdialog', { name: 'Ada Lovelace is calling' }).getByRole('button', { name: 'Join with video' }).click();
  await Promise.all([seesVideo(a.page, 'Grace Hopper'), a.page.waitForFunction(() => { const [peer] = KavriCalls.diagnostics().peers; return !!peer && peer.connection === 'connected'; }, null, LONG)]);

  // The server takes Ada's device out of the call and Grace lets her go; once
  // Ada is back she joins again, offers anew, and they see each other.
  suite.server.control.socket({ drop: true, device: ada.device });
  await g.page.waitForFunction(() => KavriCalls.diagnostics().peers.length === 0, null, LONG);
  await a.page.waitForFunction(() => window.__app.state.socket === 'open' && KavriCalls.diagnostics().peers.length === 1, null, LONG);
  await Promise.all([seesVideo(a.page, 'Grace Hopper'), g.page.waitForFunction(() => {
    const peer = KavriCalls.diagnostics().peers[0];
    return peer && peer.connection === 'connected' && peer.receiving.includes('audio');
  }, null, LONG)]);
  assert.equal(sentFrames(a.shell, 'call.join').length, 1);
  await a.close();
  await g.close();
});
