// Key flows as a real server keeps them: versions owed after a reset and on
// a partial invitation, former members' copies dropped, incomplete rotations
// refused, and the texts clients choose stored as sent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startTestServer, person, channel, messageBody, connect, settle, fakeEnvelope, fakeSpki, sealed } from '../testkit.mjs';

let server;
before(async () => {
  server = await startTestServer();
});
after(async () => {
  await server.close();
});

// An envelope of `version` for `to`, made by `from`, at their current keys.
const env = (from, to, version) =>
  fakeEnvelope({ version, recipient: to.id, recipient_identity_version: to.idv, wrapper_identity_version: from.idv });
const rotation = (from, version, people, extra = { meta: sealed() }) => ({
  version,
  envelopes: people.map((p) => env(from, p, version)),
  ...extra,
});
const memberOf = (record, p) => record.members.find((m) => m.user === p.id);
const stored = (ch) => server.db.channelById.get(ch.id);

test('a reset owes every version the person held; restoring access shares them once', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const ch = await channel(ada, [grace]);
  assert.equal((await ada.api('POST', `channels/${ch.id}/keys`, rotation(ada, 2, [ada, grace]))).status, 200);
  const watching = await connect(server, ada.token);

  const reset = await grace.api('POST', 'identity', { reset: true, ecdh: fakeSpki(), sign: fakeSpki(), sealed: '', kdf: { alg: 'kavri-identity/v1' } });
  grace.idv = reset.body.version;
  await watching.waitFor((e) => e.type === 'channel.changed' && e.channel === ch.id);
  watching.close();
  const locked = memberOf((await ada.api('GET', `channels/${ch.id}`)).body, grace);
  assert.deepEqual([locked.needs_key, locked.awaiting_keys], [true, [1, 2]]);

  // "Restore access": nothing to share is refused, the owed versions are taken once.
  assert.equal((await ada.api('POST', `channels/${ch.id}/envelopes`, { envelopes: [] })).status, 400);
  const share = { envelopes: [env(ada, grace, 1), env(ada, grace, 2)] };
  const restored = await ada.api('POST', `channels/${ch.id}/envelopes`, share);
  assert.equal(restored.status, 200);
  assert.deepEqual(memberOf(restored.body, grace), { user: grace.id, role: 'member', needs_key: false, awaiting_keys: [] });
  assert.equal((await ada.api('POST', `channels/${ch.id}/envelopes`, share)).body.error.code, 'already_shared');
  assert.equal((await grace.api('POST', `channels/${ch.id}/messages`, messageBody(grace, { key_version: 2 }))).status, 200);
});

test('a member who leaves or is removed keeps no copies; inviting them again with history works', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const alan = await person(server, 'Alan');
  const ch = await channel(ada, [grace, alan]);

  const removed = await ada.api('DELETE', `channels/${ch.id}/members/${alan.id}`, { rotation: rotation(ada, 2, [ada, grace]) });
  assert.equal(removed.status, 200);
  assert.ok(!stored(ch).envelopes.some((e) => e.recipient === alan.id));
  const back = await ada.api('POST', `channels/${ch.id}/members`, { members: [{ user: alan.id, envelopes: [env(ada, alan, 1), env(ada, alan, 2)] }] });
  assert.equal(back.status, 200, back.text);
  assert.deepEqual(memberOf(back.body, alan), { user: alan.id, role: 'member', needs_key: false, awaiting_keys: [] });
  const alanSees = (await alan.api('GET', `channels/${ch.id}`)).body;
  assert.deepEqual(alanSees.envelopes.map((e) => e.version), [1, 2]);

  assert.equal((await grace.api('DELETE', `channels/${ch.id}/members/${grace.id}`, {})).status, 204);
  assert.ok(!stored(ch).envelopes.some((e) => e.recipient === grace.id));
  await ada.api('POST', `channels/${ch.id}/keys`, rotation(ada, 3, [ada, alan]));
  const again = await ada.api('POST', `channels/${ch.id}/members`, { members: [{ user: grace.id, envelopes: [1, 2, 3].map((v) => env(ada, grace, v)) }] });
  assert.equal(again.status, 200, again.text);
});

test('an invitation owes the versions it meant to share and did not carry; the owner fills them', async () => {
  const ada = await person(server, 'Ada');
  const ch = await channel(ada, []);
  await ada.api('POST', `channels/${ch.id}/keys`, rotation(ada, 2, [ada]));
  await ada.api('POST', `channels/${ch.id}/keys`, rotation(ada, 3, [ada]));
  const cases = [
    // [entry for the person, versions owed]
    [(p) => ({ user: p.id, envelopes: [env(ada, p, 3)] }), [], 'only the current version: no history meant'],
    [(p) => ({ user: p.id, envelopes: [env(ada, p, 1), env(ada, p, 3)] }), [2], 'history with a version the owner lacks'],
    [(p) => ({ user: p.id, envelopes: [] }), [3], 'no envelopes at all'],
    [(p) => ({ user: p.id, envelopes: [env(ada, p, 3)], history: true }), [1, 2], 'history asked for in so many words'],
    [(p) => ({ user: p.id, history: false }), [3], 'no keys yet, no history'],
    [(p) => ({ user: p.id }), [1, 2, 3], 'no keys yet, with history'],
  ];
  const people = [];
  for (const [i] of cases.entries()) people.push(await person(server, `Invited ${i}`, { keys: i < 4 }));
  const added = await ada.api('POST', `channels/${ch.id}/members`, { members: cases.map(([entry], i) => entry(people[i])) });
  assert.equal(added.status, 200, added.text);
  for (const [i, [, owed, what]] of cases.entries()) assert.deepEqual(memberOf(added.body, people[i]).awaiting_keys, owed, what);

  const [, gap, none] = people;
  assert.equal(memberOf(added.body, none).needs_key, true);
  const filled = await ada.api('POST', `channels/${ch.id}/envelopes`, { envelopes: [env(ada, gap, 2), env(ada, none, 3)] });
  assert.equal(filled.status, 200, filled.text);
  for (const p of [gap, none]) assert.deepEqual(memberOf(filled.body, p), { user: p.id, role: 'member', needs_key: false, awaiting_keys: [] });
});

test('a rotation that would lock someone out, or leave the name sealed under the old key, is refused', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const margaret = await person(server, 'Margaret', { keys: false });
  const alan = await person(server, 'Alan');
  const ch = await channel(ada, [grace, margaret, alan]);
  const refusals = [
    ['POST', `channels/${ch.id}/keys`, rotation(ada, 2, [ada]), 'no envelope for Grace and Alan'],
    ['POST', `channels/${ch.id}/keys`, rotation(ada, 2, [], {}), 'no envelopes, no name'],
    ['POST', `channels/${ch.id}/keys`, rotation(ada, 2, [ada, grace, alan], {}), 'no sealed name'],
    ['DELETE', `channels/${ch.id}/members/${alan.id}`, { rotation: rotation(ada, 2, [ada]) }, 'removal without Grace'],
  ];
  for (const [method, path, body, what] of refusals) {
    const r = await ada.api(method, path, body);
    assert.deepEqual([r.status, r.body.error.code], [400, 'bad_request'], what);
  }
  const missing = await ada.api('POST', `channels/${ch.id}/keys`, rotation(ada, 2, [ada]));
  assert.deepEqual(missing.body.error.details, { missing: [grace.id, alan.id] });
  const unchanged = (await ada.api('GET', `channels/${ch.id}`)).body;
  assert.equal(unchanged.key_version, 1);
  assert.equal(unchanged.members.length, 4);
  assert.equal(stored(ch).envelopes.length, 3);

  // Complete: everyone with keys gets the new version; Margaret, without keys, is owed it.
  const done = await ada.api('DELETE', `channels/${ch.id}/members/${alan.id}`, { rotation: rotation(ada, 2, [ada, grace]) });
  assert.equal(done.status, 200, done.text);
  assert.deepEqual(memberOf(done.body, margaret).awaiting_keys, [1, 2]);
  // A direct conversation has no name to seal.
  const direct = await channel(ada, [grace], { kind: 'direct' });
  assert.equal((await grace.api('POST', `channels/${direct.id}/keys`, rotation(grace, 2, [ada, grace], {}))).status, 200);
});

test('the uid and client id a client chooses are stored and compared as sent', async () => {
  const ada = await person(server, 'Ada');
  const uid = crypto.randomUUID().toUpperCase();
  const made = await ada.api('POST', 'channels', {
    kind: 'channel', uid, members: [], meta: sealed(),
    envelopes: [fakeEnvelope({ version: 1, recipient: ada.id, recipient_identity_version: ada.idv, wrapper_identity_version: ada.idv })],
  });
  assert.equal(made.body.uid, uid);
  const body = messageBody(ada, made.body, { client_id: crypto.randomUUID().toUpperCase() });
  const first = await ada.api('POST', `channels/${made.body.id}/messages`, body);
  const retry = await ada.api('POST', `channels/${made.body.id}/messages`, body);
  assert.equal(first.body.client_id, body.client_id);
  assert.equal(retry.body.id, first.body.id);
  const page = (await ada.api('GET', `channels/${made.body.id}/messages`)).body.messages;
  assert.deepEqual(page.filter((m) => m.kind === 'message').map((m) => m.client_id), [body.client_id]);
});

test('a member removed during a call leaves it: his signals, joins and writes are refused, and the new key is not his', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const alan = await person(server, 'Alan');
  const ch = await channel(ada, [grace, alan]);
  const [sa, sl] = await Promise.all([connect(server, ada.token), connect(server, alan.token)]);
  sa.send({ type: 'call.start', channel: ch.id, video: false, ref: 'start' });
  const callId = (await sa.waitFor((e) => e.type === 'call.joined')).call.id;
  sl.send({ type: 'call.join', call: callId, ref: 'join' });
  await sl.waitFor((e) => e.type === 'call.joined');
  const payload = { v: 1, idv: alan.idv, ...sealed() };
  sl.send({ type: 'signal', call: callId, to: ada.device, payload });
  await sa.waitFor((e) => e.type === 'signal');

  const removed = await ada.api('DELETE', `channels/${ch.id}/members/${alan.id}`, { rotation: rotation(ada, 2, [ada, grace]) });
  assert.equal(removed.status, 200, removed.text);
  assert.deepEqual(await sl.waitFor((e) => e.type === 'channel.removed'), { type: 'channel.removed', channel: ch.id, reason: 'removed' });
  assert.deepEqual(stored(ch).call.participants.map((p) => p.user), [ada.id]);
  sl.send({ type: 'signal', call: callId, to: ada.device, payload });
  sl.send({ type: 'call.join', call: callId, ref: 'again' });
  assert.equal((await sl.waitFor((e) => e.type === 'error' && e.ref === 'again')).message, 'That call has ended.');
  await settle();
  assert.equal(sa.events.filter((e) => e.type === 'signal').length, 1, 'nothing more from him');
  assert.equal((await alan.api('POST', `channels/${ch.id}/messages`, messageBody(alan, ch))).status, 404);
  assert.equal((await alan.api('GET', `channels/${ch.id}/messages`)).status, 404);
  assert.deepEqual(stored(ch).envelopes.filter((e) => e.version === 2).map((e) => e.recipient), [ada.id, grace.id]);
  sa.close();
  sl.close();
});
