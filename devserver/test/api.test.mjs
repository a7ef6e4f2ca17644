import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startTestServer, person, channel, messageBody, call, connect, fakeEnvelope, fakeSpki, sealed } from '../testkit.mjs';

let server;
before(async () => {
  server = await startTestServer();
});
after(async () => {
  await server.close();
});

test('every endpoint refuses a request without a valid device token', async () => {
  const cases = [
    ['GET', 'bootstrap'],
    ['POST', 'identity', {}],
    ['GET', 'identities/1/1'],
    ['GET', 'directory'],
    ['POST', 'people', { email: 'a@b.c' }],
    ['GET', 'channels'],
    ['GET', 'channels/1'],
    ['POST', 'channels', {}],
    ['PATCH', 'channels/1', {}],
    ['PUT', 'channels/1/notify', { notify: 'all' }],
    ['POST', 'channels/1/read', { message: 1 }],
    ['POST', 'channels/1/keys', {}],
    ['POST', 'channels/1/envelopes', {}],
    ['POST', 'channels/1/members', {}],
    ['DELETE', 'channels/1/members/1', {}],
    ['GET', 'channels/1/messages'],
    ['POST', 'channels/1/messages', {}],
    ['PATCH', 'messages/1', {}],
    ['DELETE', 'messages/1'],
    ['POST', 'ai/reply', {}],
    ['PUT', 'prefs', {}],
    ['GET', 'devices'],
    ['DELETE', 'devices/x'],
    ['POST', 'channels/1/attachments'],
    ['GET', 'attachments/00000000-0000-0000-0000-000000000000'],
    ['POST', 'errors', {}],
  ];
  for (const [method, path, body] of cases) {
    for (const token of [null, 'not-a-token']) {
      const r = await call(server, token, method, path, body);
      assert.equal(r.status, 401, `${method} ${path} with ${token}`);
      assert.equal(r.body.error.code, 'unauthorized');
      assert.equal(typeof r.body.error.message, 'string');
    }
  }
});

test('unknown endpoints, wrong methods and bodies that are not JSON get the error envelope', async () => {
  const ada = await person(server, 'Ada');
  assert.equal((await ada.api('GET', 'nothing/here')).status, 404);
  assert.equal((await ada.api('GET', 'nothing/here')).body.error.code, 'not_found');
  assert.equal((await ada.api('POST', 'bootstrap')).status, 405);
  const r = await ada.api('PUT', 'prefs', undefined, { raw: '{not json', headers: { 'content-type': 'application/json' } });
  assert.equal(r.status, 400);
  assert.equal(r.body.error.code, 'bad_request');
});

test('discovery answers the API origin without a token', async () => {
  const r = await call(server, null, 'GET', 'server');
  assert.equal(r.status, 200);
  assert.deepEqual(r.body, { origin: server.origin });
});

test('bootstrap describes me, my device, limits and the people in reach', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace', { orgName: 'Elsewhere' });
  const r = await ada.api('GET', 'bootstrap');
  assert.equal(r.status, 200);
  const b = r.body;
  assert.equal(b.me.id, ada.id);
  assert.equal(b.me.initials, 'A');
  assert.equal(b.device, ada.device);
  assert.deepEqual(b.limits, { attachment_bytes: 26214400, call_participants: 8 });
  assert.deepEqual(b.prefs, { notify_default: 'mentions', show_preview: true, play_sound: true });
  assert.deepEqual(b.ai, { available: true });
  assert.deepEqual(b.ice_servers, []);
  assert.equal(b.identity.version, 1);
  assert.equal(b.identity.sealed, '');
  assert.equal(b.organization.personal, false);
  assert.ok(b.users.some((u) => u.id === ada.id));
  assert.ok(!b.users.some((u) => u.id === grace.id), 'another organization is out of reach');
  // An address look-up brings the person in reach.
  const found = await ada.api('POST', 'people', { email: `  ${grace.email.toUpperCase()} ` });
  assert.equal(found.status, 200);
  assert.equal(found.body.id, grace.id);
  const dir = await ada.api('GET', 'directory');
  assert.ok(dir.body.users.some((u) => u.id === grace.id));
  const missing = await ada.api('POST', 'people', { email: 'nobody@kavri.test' });
  assert.equal(missing.status, 404);
  assert.equal(missing.body.error.message, 'No Kavri Chat account uses nobody@kavri.test.');
});

test('identity: first registration, refusal without reset, reset, and old versions by number', async () => {
  const ada = await person(server, 'Ada', { keys: false });
  const first = { ecdh: fakeSpki(), sign: fakeSpki(), sealed: '', kdf: { alg: 'kavri-identity/v1' } };
  const r1 = await ada.api('POST', 'identity', first);
  assert.equal(r1.status, 200);
  assert.equal(r1.body.version, 1);
  assert.equal(r1.body.ecdh, first.ecdh);
  assert.equal((await ada.api('POST', 'identity', first)).status, 409);
  const r2 = await ada.api('POST', 'identity', { reset: true, ecdh: fakeSpki(), sign: fakeSpki(), sealed: '', kdf: { alg: 'kavri-identity/v1' } });
  assert.equal(r2.body.version, 2);
  const old = await ada.api('GET', `identities/${ada.id}/1`);
  assert.equal(old.status, 200);
  assert.equal(old.body.ecdh, first.ecdh);
  assert.equal((await ada.api('GET', `identities/${ada.id}/3`)).status, 404);
  assert.equal((await ada.api('POST', 'identity', { ecdh: 'AAAA', sign: fakeSpki(), reset: true })).status, 400);
  const stranger = await person(server, 'Stranger', { orgName: 'Far away' });
  const theirs = await ada.api('GET', `identities/${stranger.id}/1`);
  assert.deepEqual(Object.keys(theirs.body), ['version', 'ecdh', 'sign'], 'public keys only');
  assert.equal((await ada.api('GET', 'identities/999999/1')).status, 404);
});

test('channels: creation, membership checks, direct conversations answered once', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const margaret = await person(server, 'Margaret', { keys: false });
  const outsider = await person(server, 'Outsider');
  const ch = await channel(ada, [grace, margaret]);
  assert.equal(ch.kind, 'channel');
  assert.equal(ch.role, 'owner');
  assert.equal(ch.key_version, 1);
  assert.equal(ch.meta.v, 1);
  assert.equal(ch.meta.by, ada.id);
  assert.deepEqual(ch.envelopes.map((e) => e.recipient), [ada.id], 'only my own envelopes');
  assert.equal(ch.envelopes[0].wrapped_by, ada.id);
  const byUser = Object.fromEntries(ch.members.map((m) => [m.user, m]));
  assert.equal(byUser[grace.id].needs_key, false);
  assert.equal(byUser[margaret.id].needs_key, true);
  assert.deepEqual(byUser[margaret.id].awaiting_keys, [1]);
  assert.equal((await grace.api('GET', `channels/${ch.id}`)).body.role, 'member');
  // A non-member and an unknown id both look like nothing.
  for (const [who, id] of [[outsider, ch.id], [ada, 999999]]) {
    for (const [method, path, body] of [
      ['GET', `channels/${id}`],
      ['GET', `channels/${id}/messages`],
      ['POST', `channels/${id}/messages`, messageBody(who, ch)],
      ['PUT', `channels/${id}/notify`, { notify: 'all' }],
    ]) {
      const r = await who.api(method, path, body);
      assert.equal(r.status, 404, `${who.name} ${method} ${path}`);
      assert.equal(r.body.error.code, 'not_found');
    }
  }
  assert.ok(!(await outsider.api('GET', 'channels')).body.channels.some((c) => c.id === ch.id));
  const dm = await channel(ada, [grace], { kind: 'direct' });
  const again = await channel(ada, [grace], { kind: 'direct' });
  assert.equal(again.id, dm.id);
  assert.notEqual(again.uid, undefined);
  const bad = await ada.api('POST', 'channels', { kind: 'group', uid: crypto.randomUUID(), members: [] });
  assert.equal(bad.status, 400);
});

test('everyone-channels list the organization members still missing', async () => {
  const owner = await person(server, 'Owner', { orgName: 'Everyone Inc' });
  const a = await person(server, 'A', { org: owner.org });
  const b = await person(server, 'B', { org: owner.org, keys: false });
  const ch = await channel(owner, [a], { everyone: true });
  assert.equal(ch.everyone, true);
  assert.deepEqual(ch.missing_members, [b.id]);
  assert.equal(ch.organization.name, 'Everyone Inc');
  assert.equal((await a.api('DELETE', `channels/${ch.id}/members/${a.id}`, {})).status, 403, 'cannot be left');
  const add = await owner.api('POST', `channels/${ch.id}/members`, { members: [{ user: b.id, history: true }] });
  assert.equal(add.status, 200);
  assert.deepEqual(add.body.missing_members, []);
  const again = await owner.api('POST', `channels/${ch.id}/members`, { members: [{ user: b.id, history: true }] });
  assert.equal(again.status, 409);
});

test('message pages come in ascending id with has_more in both directions', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const ch = await channel(ada, [grace], { kind: 'direct' });
  const ids = [];
  for (let i = 0; i < 7; i++) {
    const r = await ada.api('POST', `channels/${ch.id}/messages`, messageBody(ada, ch));
    assert.equal(r.status, 200);
    assert.equal(r.body.key_version, 1);
    assert.equal(r.body.sender_identity_version, ada.idv);
    assert.ok(r.body.created_at);
    ids.push(r.body.id);
  }
  const page = async (q) => (await grace.api('GET', `channels/${ch.id}/messages${q}`)).body;
  const newest = await page('?limit=3');
  assert.deepEqual(newest.messages.map((m) => m.id), ids.slice(4));
  assert.equal(newest.has_more, true);
  const older = await page(`?before=${ids[4]}&limit=3`);
  assert.deepEqual(older.messages.map((m) => m.id), ids.slice(1, 4));
  assert.equal(older.has_more, true);
  const oldest = await page(`?before=${ids[1]}&limit=3`);
  assert.deepEqual(oldest.messages.map((m) => m.id), [ids[0]]);
  assert.equal(oldest.has_more, false);
  const after = await page(`?after=${ids[2]}&limit=2`);
  assert.deepEqual(after.messages.map((m) => m.id), ids.slice(3, 5));
  assert.equal(after.has_more, true);
  const tail = await page(`?after=${ids[6]}&limit=200`);
  assert.deepEqual(tail, { messages: [], has_more: false });
  const all = await page('');
  assert.deepEqual(all.messages.map((m) => m.id), ids);
  const m = all.messages[0];
  for (const key of ['id', 'channel', 'client_id', 'sender', 'sender_identity_version', 'key_version', 'kind', 'iv', 'ct', 'sig', 'created_at', 'deleted']) {
    assert.ok(key in m, key);
  }
  assert.equal((await grace.api('GET', `channels/${ch.id}/messages?before=x`)).status, 400);
  // Unread counts and read marks.
  const before = (await grace.api('GET', `channels/${ch.id}`)).body;
  assert.equal(before.unread, 7);
  assert.equal(before.last_message_id, ids[6]);
  assert.equal((await grace.api('POST', `channels/${ch.id}/read`, { message: ids[4] })).status, 204);
  const read = (await grace.api('GET', `channels/${ch.id}`)).body;
  assert.equal(read.unread, 2);
  assert.equal(read.last_read_id, ids[4]);
});

test('posting: the same client id is stored once; stale keys and identities are refused with their codes', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const ch = await channel(ada, [grace]);
  const body = messageBody(ada, ch);
  const first = await ada.api('POST', `channels/${ch.id}/messages`, body);
  const again = await ada.api('POST', `channels/${ch.id}/messages`, body);
  assert.equal(again.body.id, first.body.id);
  const cases = [
    [{ key_version: 2 }, 'key_changed'],
    [{ sender_identity_version: 5 }, 'identity_changed'],
  ];
  for (const [extra, code] of cases) {
    const r = await ada.api('POST', `channels/${ch.id}/messages`, messageBody(ada, ch, extra));
    assert.equal(r.status, 409);
    assert.equal(r.body.error.code, code);
  }
  for (const extra of [{ kind: 'system' }, { client_id: 'nope' }, { ct: '' }, { attachments: ['missing'] }]) {
    assert.equal((await ada.api('POST', `channels/${ch.id}/messages`, messageBody(ada, ch, extra))).status, 400, JSON.stringify(extra));
  }
});

test('editing and deleting: senders edit, senders and owners delete, deleted records keep their channel only', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const alan = await person(server, 'Alan');
  const ch = await channel(ada, [grace, alan]);
  const byGrace = (await grace.api('POST', `channels/${ch.id}/messages`, messageBody(grace, ch))).body;
  const byAlan = (await alan.api('POST', `channels/${ch.id}/messages`, messageBody(alan, ch))).body;
  const edit = { key_version: 1, sender_identity_version: grace.idv, ...sealed() };
  assert.equal((await ada.api('PATCH', `messages/${byGrace.id}`, edit)).status, 403);
  const edited = await grace.api('PATCH', `messages/${byGrace.id}`, edit);
  assert.equal(edited.status, 200);
  assert.equal(edited.body.ct, edit.ct);
  assert.ok(edited.body.edited_at);
  assert.equal((await grace.api('DELETE', `messages/${byAlan.id}`)).status, 403, 'a member cannot delete others');
  const del = await ada.api('DELETE', `messages/${byAlan.id}`);
  assert.equal(del.status, 200, 'the owner can');
  assert.equal(del.body.deleted, true);
  assert.equal(del.body.channel, ch.id);
  assert.equal(del.body.ct, undefined);
  assert.equal((await grace.api('PATCH', 'messages/999999', edit)).status, 404);
  const outsider = await person(server, 'Outsider');
  assert.equal((await outsider.api('DELETE', `messages/${byGrace.id}`)).status, 404);
});

test('leaving asks for a rotation; rotations and removals follow the key version', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const alan = await person(server, 'Alan');
  const joan = await person(server, 'Joan', { keys: false });
  const ch = await channel(ada, [grace, alan, joan]);
  assert.equal((await alan.api('DELETE', `channels/${ch.id}/members/${alan.id}`, {})).status, 204);
  const after = (await ada.api('GET', `channels/${ch.id}`)).body;
  assert.equal(after.rotation_needed, true);
  const refused = await ada.api('POST', `channels/${ch.id}/messages`, messageBody(ada, ch));
  assert.equal(refused.body.error.code, 'rotation_needed');
  const env = (p, version) => fakeEnvelope({ version, recipient: p.id, recipient_identity_version: p.idv, wrapper_identity_version: grace.idv });
  const wrong = await grace.api('POST', `channels/${ch.id}/keys`, { version: 3, envelopes: [env(ada, 3)], meta: sealed() });
  assert.equal(wrong.status, 409);
  assert.equal(wrong.body.error.code, 'key_changed');
  const stale = await grace.api('POST', `channels/${ch.id}/keys`, { version: 2, envelopes: [env(alan, 2)], meta: sealed() });
  assert.equal(stale.status, 400, 'no envelope for someone who left');
  const rotated = await grace.api('POST', `channels/${ch.id}/keys`, { version: 2, envelopes: [env(ada, 2), env(grace, 2)], meta: sealed() });
  assert.equal(rotated.status, 200);
  assert.equal(rotated.body.key_version, 2);
  assert.equal(rotated.body.rotation_needed, false);
  assert.equal(rotated.body.meta.v, 2);
  assert.deepEqual(rotated.body.members.find((m) => m.user === joan.id).awaiting_keys, [1, 2]);
  const lost = await ada.api('POST', `channels/${ch.id}/keys`, { version: 2, envelopes: [env(ada, 2)], meta: sealed() });
  assert.equal(lost.body.error.code, 'key_changed', 'the first rotation wins');
  // Removing someone else: owners only, and with a rotation.
  const ch2 = { ...ch, key_version: 2 };
  assert.equal((await grace.api('DELETE', `channels/${ch.id}/members/${ada.id}`, { rotation: { version: 3, envelopes: [] } })).status, 403);
  assert.equal((await ada.api('DELETE', `channels/${ch.id}/members/${grace.id}`, {})).status, 400);
  const removed = await ada.api('DELETE', `channels/${ch.id}/members/${grace.id}`, {
    rotation: { version: 3, envelopes: [env(ada, 3)], meta: sealed() },
  });
  assert.equal(removed.status, 200);
  assert.equal(removed.body.key_version, 3);
  assert.ok(!removed.body.members.some((m) => m.user === grace.id));
  assert.equal((await grace.api('GET', `channels/${ch2.id}/messages`)).status, 404);
});

test('members and envelopes: owners add people, owed versions are shared once', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const newcomer = await person(server, 'Newcomer', { keys: false });
  const late = await person(server, 'Late');
  const ch = await channel(ada, [grace]);
  assert.equal((await grace.api('POST', `channels/${ch.id}/members`, { members: [{ user: late.id, envelopes: [] }] })).status, 403);
  const added = await ada.api('POST', `channels/${ch.id}/members`, {
    members: [
      { user: newcomer.id, history: false },
      { user: late.id, envelopes: [fakeEnvelope({ version: 1, recipient: late.id, recipient_identity_version: late.idv })] },
    ],
  });
  assert.equal(added.status, 200);
  const m = Object.fromEntries(added.body.members.map((x) => [x.user, x]));
  assert.deepEqual(m[newcomer.id].awaiting_keys, [1]);
  assert.equal(m[late.id].needs_key, false);
  // The newcomer sets up; the owner shares the owed version.
  const idv = (await newcomer.api('POST', 'identity', { ecdh: fakeSpki(), sign: fakeSpki(), sealed: '', kdf: { alg: 'kavri-identity/v1' } })).body.version;
  const share = { envelopes: [fakeEnvelope({ version: 1, recipient: newcomer.id, recipient_identity_version: idv })] };
  const shared = await ada.api('POST', `channels/${ch.id}/envelopes`, share);
  assert.equal(shared.status, 200);
  const after = shared.body.members.find((x) => x.user === newcomer.id);
  assert.deepEqual(after.awaiting_keys, []);
  assert.equal(after.needs_key, false);
  assert.equal((await ada.api('POST', `channels/${ch.id}/envelopes`, share)).status, 409, 'already shared');
  const staleIdv = { envelopes: [fakeEnvelope({ version: 1, recipient: grace.id, recipient_identity_version: 7 })] };
  assert.equal((await ada.api('POST', `channels/${ch.id}/envelopes`, staleIdv)).status, 409);
  const stranger = { envelopes: [fakeEnvelope({ version: 1, recipient: 999999, recipient_identity_version: 1 })] };
  assert.equal((await ada.api('POST', `channels/${ch.id}/envelopes`, stranger)).status, 400);
});

test('renaming and per-channel notification levels', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const ch = await channel(ada, [grace]);
  const meta = sealed();
  assert.equal((await grace.api('PATCH', `channels/${ch.id}`, { key_version: 1, meta })).status, 403);
  assert.equal((await ada.api('PATCH', `channels/${ch.id}`, { key_version: 2, meta })).body.error.code, 'key_changed');
  const renamed = await ada.api('PATCH', `channels/${ch.id}`, { key_version: 1, meta });
  assert.equal(renamed.status, 200);
  assert.equal(renamed.body.meta.ct, meta.ct);
  const level = await grace.api('PUT', `channels/${ch.id}/notify`, { notify: 'none' });
  assert.equal(level.body.notify, 'none');
  assert.equal((await ada.api('GET', `channels/${ch.id}`)).body.notify, 'default', 'levels are per person');
  assert.equal((await grace.api('PUT', `channels/${ch.id}/notify`, { notify: 'loud' })).status, 400);
  const page = (await grace.api('GET', `channels/${ch.id}/messages`)).body.messages;
  assert.deepEqual(page.filter((x) => x.kind === 'system').map((x) => x.system.event), ['created', 'renamed']);
});

test('preferences, devices and signing a device out', async () => {
  const ada = await person(server, 'Ada');
  const prefs = await ada.api('PUT', 'prefs', { notify_default: 'all' });
  assert.deepEqual(prefs.body, { notify_default: 'all', show_preview: true, play_sound: true });
  assert.equal((await ada.api('PUT', 'prefs', { notify_default: 'often' })).status, 400);
  assert.equal((await ada.api('PUT', 'prefs', { colour: 'red' })).status, 400);
  const second = server.control.issueToken(ada.id, 'Laptop');
  const list = (await ada.api('GET', 'devices')).body.devices;
  assert.equal(list.length, 2);
  assert.deepEqual(list.find((d) => d.id === ada.device).current, true);
  assert.deepEqual(list.find((d) => d.id === second.device).current, false);
  assert.ok(list.every((d) => d.name && d.created_at && d.last_seen_at));
  const grace = await person(server, 'Grace');
  assert.equal((await grace.api('DELETE', `devices/${second.device}`)).status, 404, 'not hers');
  assert.equal((await ada.api('DELETE', `devices/${second.device}`)).status, 204);
  assert.equal((await call(server, second.token, 'GET', 'bootstrap')).status, 401);
  assert.equal((await ada.api('GET', 'bootstrap')).status, 200);
});

test('attachments: opaque bytes for members only, within the limit, gone with their message', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const outsider = await person(server, 'Outsider');
  const ch = await channel(ada, [grace]);
  const bytes = crypto.randomBytes(1000);
  const up = await ada.api('POST', `channels/${ch.id}/attachments`, undefined, {
    raw: bytes,
    headers: { 'content-type': 'application/octet-stream' },
  });
  assert.equal(up.status, 200);
  assert.equal(up.body.id.length, 36);
  const down = await fetch(`${server.origin}/api/chat/v1/attachments/${up.body.id}`, { headers: { authorization: `Bearer ${grace.token}` } });
  assert.equal(down.status, 200);
  assert.deepEqual(Buffer.from(await down.arrayBuffer()), bytes);
  assert.equal((await outsider.api('GET', `attachments/${up.body.id}`)).status, 404);
  assert.equal((await outsider.api('POST', `channels/${ch.id}/attachments`, undefined, { raw: bytes, headers: { 'content-type': 'application/octet-stream' } })).status, 404);
  assert.equal((await ada.api('POST', `channels/${ch.id}/attachments`, undefined, { raw: bytes, headers: { 'content-type': 'text/plain' } })).status, 415);
  const big = Buffer.alloc(26214400 + 29);
  const tooBig = await ada.api('POST', `channels/${ch.id}/attachments`, undefined, { raw: big, headers: { 'content-type': 'application/octet-stream' } });
  assert.equal(tooBig.status, 413);
  assert.equal(tooBig.body.error.code, 'too_large');
  // Someone else cannot attach my upload; I can, once.
  assert.equal((await grace.api('POST', `channels/${ch.id}/messages`, messageBody(grace, ch, { attachments: [up.body.id] }))).status, 400);
  const msg = await ada.api('POST', `channels/${ch.id}/messages`, messageBody(ada, ch, { attachments: [up.body.id] }));
  assert.equal(msg.status, 200);
  assert.equal((await ada.api('POST', `channels/${ch.id}/messages`, messageBody(ada, ch, { attachments: [up.body.id] }))).status, 400);
  await ada.api('DELETE', `messages/${msg.body.id}`);
  assert.equal((await grace.api('GET', `attachments/${up.body.id}`)).status, 404);
});

test('the assistant answers honestly, for members only; error reports are taken', async () => {
  const ada = await person(server, 'Ada');
  const outsider = await person(server, 'Outsider');
  const ch = await channel(ada, []);
  const q = (await ada.api('POST', `channels/${ch.id}/messages`, messageBody(ada, ch))).body;
  const r = await ada.api('POST', 'ai/reply', { channel: ch.id, message: q.id, text: '@Kavri AI what is 2+2?' });
  assert.equal(r.status, 200);
  assert.match(r.body.reply, /development server/);
  assert.match(r.body.reply, /what is 2\+2/);
  assert.equal((await outsider.api('POST', 'ai/reply', { channel: ch.id, message: q.id, text: 'x' })).status, 404);
  assert.equal((await ada.api('POST', 'ai/reply', { channel: ch.id })).status, 400);
  const report = { reference: 'ABCDE-FGHJK', detail: 'TypeError: x', kind: 'TypeError', message_shown: 's', stack: '', source: 'desktop', where: '' };
  assert.equal((await ada.api('POST', 'errors', report)).status, 204);
  assert.deepEqual(server.hub.errors.at(-1).report, report);
});

test('server options: announced limits hold uploads and calls, the assistant can be off, ICE servers pass through', async () => {
  const small = await startTestServer({
    limits: { attachment_bytes: 100, call_participants: 2 },
    aiAvailable: false,
    iceServers: [{ urls: 'stun:stun.invalid' }],
  });
  try {
    const ada = await person(small, 'Ada');
    const boot = (await ada.api('GET', 'bootstrap')).body;
    assert.deepEqual(boot.limits, { attachment_bytes: 100, call_participants: 2 });
    assert.deepEqual(boot.ai, { available: false });
    assert.deepEqual(boot.ice_servers, [{ urls: 'stun:stun.invalid' }]);
    const ch = await channel(ada, []);
    const upload = (n) =>
      ada.api('POST', `channels/${ch.id}/attachments`, undefined, { raw: Buffer.alloc(n), headers: { 'content-type': 'application/octet-stream' } });
    assert.equal((await upload(128)).status, 200, 'the limit plus IV and tag');
    assert.equal((await upload(129)).status, 413);
    const q = (await ada.api('POST', `channels/${ch.id}/messages`, messageBody(ada, ch))).body;
    assert.equal((await ada.api('POST', 'ai/reply', { channel: ch.id, message: q.id, text: 'hi' })).status, 503);
    const devices = [ada.token, small.control.issueToken(ada.id).token, small.control.issueToken(ada.id).token];
    const sockets = await Promise.all(devices.map((t) => connect(small, t)));
    sockets[0].send({ type: 'call.start', channel: ch.id, video: false, ref: 'call-1' });
    const { call: started } = await sockets[0].waitFor((e) => e.type === 'call.joined');
    sockets[1].send({ type: 'call.join', call: started.id, ref: 'call-1' });
    await sockets[1].waitFor((e) => e.type === 'call.joined');
    sockets[2].send({ type: 'call.join', call: started.id, ref: 'call-1' });
    assert.deepEqual(await sockets[2].waitFor((e) => e.type === 'error'), { type: 'error', ref: 'call-1', message: 'This call is full.' });
    for (const s of sockets) s.close();
  } finally {
    await small.close();
  }
  const none = await startTestServer({ limits: null });
  try {
    const ada = await person(none, 'Ada');
    assert.equal('limits' in (await ada.api('GET', 'bootstrap')).body, false);
  } finally {
    await none.close();
  }
});
