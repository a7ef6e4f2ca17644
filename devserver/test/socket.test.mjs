import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startTestServer, person, channel, messageBody, connect, settle, sealed } from '../testkit.mjs';

let server;
before(async () => {
  server = await startTestServer();
});
after(async () => {
  await server.close();
});

test('the upgrade needs a device token; a token no longer valid is closed with 4401', async () => {
  await assert.rejects(connect(server, null), (e) => e.status === 401);
  const s = await connect(server, 'no-longer-valid');
  assert.deepEqual(await s.waitClose(), { code: 4401, reason: 'signed out' });
});

test('the keep-alive text frame is answered with a pong', async () => {
  const ada = await person(server, 'Ada');
  const s = await connect(server, ada.token);
  s.send({ type: 'ping' });
  assert.deepEqual(await s.waitFor((e) => e.type === 'pong'), { type: 'pong' });
  s.close();
});

test('typing is relayed to the other members with its sender, not echoed, not to outsiders', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const outsider = await person(server, 'Outsider');
  const ch = await channel(ada, [grace]);
  const [sa, sg, so] = await Promise.all([connect(server, ada.token), connect(server, grace.token), connect(server, outsider.token)]);
  sa.send({ type: 'typing', channel: ch.id });
  const ev = await sg.waitFor((e) => e.type === 'typing');
  assert.deepEqual(ev, { type: 'typing', channel: ch.id, user: ada.id, from_user: ada.id, from_device: ada.device });
  // An outsider's typing frame for the channel goes nowhere.
  so.send({ type: 'typing', channel: ch.id });
  await settle();
  assert.equal(sa.events.filter((e) => e.type === 'typing').length, 0);
  assert.equal(so.events.filter((e) => e.type === 'typing').length, 0);
  assert.equal(sg.events.filter((e) => e.type === 'typing').length, 1);
  for (const s of [sa, sg, so]) s.close();
});

test('messages, edits, deletions, channel changes, reads and prefs reach the right devices', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const ch = await channel(ada, [grace]);
  const graceLaptop = server.control.issueToken(grace.id, 'Laptop');
  const [sa, sg, sg2] = await Promise.all([
    connect(server, ada.token),
    connect(server, grace.token),
    connect(server, graceLaptop.token),
  ]);
  const posted = (await ada.api('POST', `channels/${ch.id}/messages`, messageBody(ada, ch))).body;
  for (const s of [sa, sg, sg2]) {
    const ev = await s.waitFor((e) => e.type === 'message' && e.message.id === posted.id);
    assert.equal(ev.channel, ch.id);
    assert.equal(ev.message.ct, posted.ct);
  }
  await ada.api('PATCH', `messages/${posted.id}`, { key_version: 1, sender_identity_version: ada.idv, ...sealed() });
  assert.ok((await sg.waitFor((e) => e.type === 'message.update')).message.edited_at);
  await ada.api('DELETE', `messages/${posted.id}`);
  assert.equal((await sg.waitFor((e) => e.type === 'message.update' && e.message.deleted)).message.id, posted.id);
  await ada.api('PATCH', `channels/${ch.id}`, { key_version: 1, meta: sealed() });
  assert.equal((await sg.waitFor((e) => e.type === 'channel.changed')).channel, ch.id);
  // Read marks and preferences go to my own other devices.
  await grace.api('POST', `channels/${ch.id}/read`, { message: posted.id });
  assert.deepEqual(await sg2.waitFor((e) => e.type === 'read'), { type: 'read', channel: ch.id, message: posted.id });
  await grace.api('PUT', 'prefs', { play_sound: false });
  assert.equal((await sg2.waitFor((e) => e.type === 'prefs')).prefs.play_sound, false);
  await settle();
  assert.equal(sa.events.filter((e) => e.type === 'read' || e.type === 'prefs').length, 0);
  // Leaving: the leaver's devices hear channel.removed, the rest channel.changed.
  const alan = await person(server, 'Alan');
  const ch2 = await channel(ada, [grace, alan]);
  const sal = await connect(server, alan.token);
  await alan.api('DELETE', `channels/${ch2.id}/members/${alan.id}`, {});
  assert.deepEqual(await sal.waitFor((e) => e.type === 'channel.removed'), { type: 'channel.removed', channel: ch2.id, reason: 'left' });
  await sa.waitFor((e) => e.type === 'channel.changed' && e.channel === ch2.id);
  for (const s of [sa, sg, sg2, sal]) s.close();
});

test('presence and identity changes are announced to people in reach', async () => {
  const ada = await person(server, 'Ada', { orgName: 'Presence Org' });
  const grace = await person(server, 'Grace', { org: ada.org });
  const sa = await connect(server, ada.token);
  const sg = await connect(server, grace.token);
  assert.deepEqual(await sa.waitFor((e) => e.type === 'presence' && e.user === grace.id), { type: 'presence', user: grace.id, online: true });
  const boot = (await ada.api('GET', 'bootstrap')).body;
  assert.ok(boot.online.includes(grace.id));
  await grace.api('POST', 'identity', { reset: true, ecdh: boot.me.identity.ecdh, sign: boot.me.identity.sign });
  assert.deepEqual(await sa.waitFor((e) => e.type === 'identity'), { type: 'identity', user: grace.id });
  sg.close();
  assert.deepEqual(await sa.waitFor((e) => e.type === 'presence' && e.online === false), { type: 'presence', user: grace.id, online: false });
  sa.close();
});

test('a call: start, ring, join, signal relay between two devices, leave and end', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const ch = await channel(ada, [grace], { kind: 'direct' });
  const [sa, sg] = await Promise.all([connect(server, ada.token), connect(server, grace.token)]);
  sa.send({ type: 'call.start', channel: ch.id, video: true, ref: 'call-1' });
  const joined = await sa.waitFor((e) => e.type === 'call.joined');
  assert.equal(joined.ref, 'call-1');
  assert.deepEqual(joined.call.participants, [{ user: ada.id, device: ada.device }]);
  const callId = joined.call.id;
  const ring = await sg.waitFor((e) => e.type === 'call.ring');
  assert.deepEqual(ring, { type: 'call.ring', channel: ch.id, call: callId, from: ada.id, video: true, from_user: ada.id, from_device: ada.device });
  assert.equal((await sg.waitFor((e) => e.type === 'call')).call.id, callId);
  assert.equal((await grace.api('GET', `channels/${ch.id}`)).body.call.id, callId);
  sg.send({ type: 'call.join', call: callId, ref: 'call-7' });
  const gj = await sg.waitFor((e) => e.type === 'call.joined');
  assert.equal(gj.ref, 'call-7');
  assert.equal(gj.call.participants.length, 2);
  await sa.waitFor((e) => e.type === 'call' && e.call && e.call.participants.length === 2);
  // Signalling goes to the named device only, with who sent it.
  const payload = { v: 1, idv: 1, ...sealed() };
  sg.send({ type: 'signal', call: callId, to: ada.device, payload });
  const sig = await sa.waitFor((e) => e.type === 'signal');
  assert.deepEqual(sig, { type: 'signal', call: callId, from_device: grace.device, from_user: grace.id, payload });
  await settle();
  assert.equal(sg.events.filter((e) => e.type === 'signal').length, 0);
  // A device outside the call cannot signal into it.
  const graceLaptop = server.control.issueToken(grace.id, 'Laptop');
  const sg2 = await connect(server, graceLaptop.token);
  sg2.send({ type: 'signal', call: callId, to: ada.device, payload });
  await settle();
  assert.equal(sa.events.filter((e) => e.type === 'signal').length, 1);
  // Declines are told to everyone, including my other devices.
  sg2.send({ type: 'call.decline', call: callId });
  assert.deepEqual(await sg.waitFor((e) => e.type === 'call.declined'), {
    type: 'call.declined',
    call: callId,
    user: grace.id,
    from_user: grace.id,
    from_device: graceLaptop.device,
  });
  sg.send({ type: 'call.leave', call: callId });
  await sa.waitFor((e) => e.type === 'call' && e.call && e.call.participants.length === 1);
  // The last device to go (here by dropping its socket) ends the call.
  sa.close();
  await sg.waitFor((e) => e.type === 'call' && e.call === null);
  const ended = await sg.waitFor((e) => e.type === 'message' && e.message.kind === 'system' && e.message.system.event === 'call_ended');
  assert.equal(ended.message.system.video, true);
  assert.equal(typeof ended.message.system.seconds, 'number');
  sg.send({ type: 'call.join', call: callId, ref: 'call-8' });
  assert.deepEqual(await sg.waitFor((e) => e.type === 'error'), { type: 'error', ref: 'call-8', message: 'That call has ended.' });
  sg.close();
  sg2.close();
});

test('an outsider cannot start a call in a conversation', async () => {
  const ada = await person(server, 'Ada');
  const outsider = await person(server, 'Outsider');
  const ch = await channel(ada, []);
  const so = await connect(server, outsider.token);
  so.send({ type: 'call.start', channel: ch.id, video: false, ref: 'call-1' });
  const err = await so.waitFor((e) => e.type === 'error');
  assert.equal(err.ref, 'call-1');
  assert.equal((await ada.api('GET', `channels/${ch.id}`)).body.call, null);
  so.close();
});

test('signing another device out tells it and closes its socket with 4401', async () => {
  const ada = await person(server, 'Ada');
  const laptop = server.control.issueToken(ada.id, 'Laptop');
  const s = await connect(server, laptop.token);
  await ada.api('DELETE', `devices/${laptop.device}`);
  await s.waitFor((e) => e.type === 'signed_out');
  assert.equal((await s.waitClose()).code, 4401);
});

test('a device signing itself out is told nothing; a socket it leaves open is closed after a grace period', async () => {
  const ada = await person(server, 'Ada');
  const s = await connect(server, ada.token);
  server.hub.selfSignOutGraceMs = 300;
  try {
    const asked = Date.now();
    await ada.api('DELETE', `devices/${ada.device}`);
    assert.deepEqual((await s.waitClose()).code, 4401);
    // Not at once: the grace period runs from the sign-out, which came after
    // `asked`. A timer counts whole milliseconds of a clock read at the start
    // of its loop turn, so it may fire a millisecond or two short of `asked`.
    const waited = Date.now() - asked;
    assert.ok(waited >= 290, `closed after ${waited} ms`);
    assert.equal(s.events.filter((e) => e.type === 'signed_out').length, 0);
  } finally {
    server.hub.selfSignOutGraceMs = 2000;
  }
});
