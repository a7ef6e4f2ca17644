// Signalling bodies sealed with the real crypto.js as other devices seal
// them, pushed to the page through devserver: only a body from a member's
// device in the call, under the current channel key and the sender's pinned
// keys, fresh and not replayed, reaches a peer connection.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connect, keyedPerson, keyedChannel, rotateChannel } from '../../../devserver/testkit.mjs';
import { callSuite, sealSignal, openSignal } from './support/index.mjs';

const suite = callSuite();

// A candidate that no connection can take: if a body carrying it were used,
// the page would say so ("call candidate"), which makes silent drops visible.
const UNUSABLE = { candidate: 'candidate:1 1 udp 1 198.51.100.1 9 typ host', sdpMid: '9', sdpMLineIndex: 9 };

test('signalling bodies: only a member in the call, under the current keys, fresh and in order, gets a peer', async () => {
  const [ada, grace, alan, mallory] = await Promise.all(['Ada Lovelace', 'Grace Hopper', 'Alan Turing', 'Mallory'].map((n) => keyedPerson(suite.server, n)));
  // Key version 2; version 1 is still held by everyone.
  let general = await rotateChannel(ada, await keyedChannel(ada, [grace, alan]), [ada, grace, alan]);
  const { page } = await suite.open(ada, { active: general.id });
  const warnings = [];
  page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
  const warned = async (text, count = 1) => {
    const end = Date.now() + 10000;
    while (warnings.filter((w) => w.includes(text)).length < count) {
      if (Date.now() > end) throw new Error(`no warning "${text}" (x${count}); got ${JSON.stringify(warnings)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };

  await page.evaluate((id) => KavriCalls.start(id, false), general.id);
  await page.waitForFunction(() => KavriCalls.diagnostics() && KavriCalls.diagnostics().live);
  const callId = await page.evaluate(() => KavriCalls.diagnostics().call);
  // Grace's device and Alan's first device join; his second stays out.
  const alanOther = suite.server.control.issueToken(alan.id);
  const [g, l] = await Promise.all([connect(suite.server, grace.token), connect(suite.server, alan.token)]);
  g.send({ type: 'call.join', call: callId, ref: 'g' });
  l.send({ type: 'call.join', call: callId, ref: 'l' });
  await page.waitForFunction(() => document.querySelectorAll('.call-grid .tile').length === 1 &&
    window.__app.state.channels.get(window.__callFixture.active).call.participants.length === 3);
  const offer = await page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    pc.addTransceiver('audio');
    const made = await pc.createOffer();
    pc.close();
    return { type: made.type, sdp: made.sdp };
  });

  const now = () => Date.now();
  const push = async ({ sender, fromDevice, fromUser, toDevice = ada.device, body, version, idv }) => {
    const payload = await sealSignal({ channel: general, sender, fromDevice, toDevice, callId, body, version, idv });
    suite.server.control.push({
      device: ada.device,
      event: { type: 'signal', call: callId, from_device: fromDevice, from_user: fromUser ?? sender.id, payload },
    });
    return payload;
  };
  const peers = () => page.evaluate(() => KavriCalls.diagnostics().peers.map((p) => p.device));

  // Outside the call or outside the conversation: dropped before any peer.
  await push({ sender: mallory, fromDevice: mallory.device, body: { s: 1, ts: now(), c: UNUSABLE } });
  await push({ sender: alan, fromDevice: alanOther.device, body: { s: 1, ts: now(), c: UNUSABLE } });
  await warned('a sender who is not a member');
  await warned('a device that is not in the call');
  assert.deepEqual(await peers(), []);

  // From Grace's device, in this order (one chain, opened in arrival order).
  const cases = [
    ['sealed for another device', { toDevice: alan.device, body: { s: 1, ts: now(), c: UNUSABLE } }],
    ['sealed 121 s ago', { body: { s: 2, ts: now() - 121000, c: UNUSABLE } }],
    ['sealed 121 s ahead', { body: { s: 3, ts: now() + 121000, c: UNUSABLE } }],
    ['under the old key', { version: 1, body: { s: 4, ts: now(), c: UNUSABLE } }],
    ['under another identity version', { idv: grace.idv + 1, body: { s: 5, ts: now(), c: UNUSABLE } }],
  ];
  for (const [, c] of cases) await push({ sender: grace, fromDevice: grace.device, ...c });
  await warned('dropped a call message that failed its signature check');
  await warned('a key version other than the current one');
  await warned("keys other than the sender's pinned ones");
  assert.deepEqual(await peers(), []);

  // The valid offer makes the peer, which answers.
  await push({ sender: grace, fromDevice: grace.device, body: { s: 6, ts: now(), d: offer } });
  const answer = await g.waitFor((e) => e.type === 'signal' && e.from_device === ada.device, { timeout: 10000 });
  assert.equal(answer.from_user, ada.id);
  assert.deepEqual([answer.payload.v, answer.payload.idv], [2, ada.idv]);
  const opened = await openSignal({ channel: general, sender: ada, fromDevice: ada.device, toDevice: grace.device, callId, payload: answer.payload });
  assert.deepEqual(Object.keys(opened), ['s', 'ts', 'd']);
  assert.equal(opened.s, 1);
  assert.equal(opened.d.type, 'answer');
  assert.ok(Math.abs(opened.ts - Date.now()) < 60000);
  assert.deepEqual(await peers(), [grace.device]);

  // A candidate is used once; replayed, it is dropped. A body naming Grace's
  // device under Alan's name is not from a device in the call.
  const used = await push({ sender: grace, fromDevice: grace.device, body: { s: 7, ts: now(), c: UNUSABLE } });
  suite.server.control.push({ device: ada.device, event: { type: 'signal', call: callId, from_device: grace.device, from_user: grace.id, payload: used } });
  await push({ sender: alan, fromDevice: grace.device, fromUser: alan.id, body: { s: 8, ts: now(), c: UNUSABLE } });
  await warned('a device that is not in the call', 2);
  assert.equal(warnings.filter((w) => w.includes('call candidate')).length, 1, JSON.stringify(warnings));

  // A rotation during the call that the page has not heard of: the first body
  // under the new key fetches the conversation once, and both are used.
  await page.evaluate(() => { window.__app.holdChanges = true; });
  general = await rotateChannel(ada, general, [ada, grace, alan]);
  await push({ sender: grace, fromDevice: grace.device, body: { s: 9, ts: now(), c: UNUSABLE } });
  await push({ sender: grace, fromDevice: grace.device, body: { s: 10, ts: now(), c: UNUSABLE } });
  await warned('call candidate', 3);
  assert.equal(await page.evaluate(() => window.__app.seen.refreshes), 1);
  assert.deepEqual(await peers(), [grace.device]);
  g.close();
  l.close();
});
