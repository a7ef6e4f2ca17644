import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startDevserver } from '../server.mjs';
import { startTestServer, person, channel, call, connect, settle } from '../testkit.mjs';

let server;
before(async () => {
  server = await startTestServer();
});
afterEach(async () => {
  server.control.clearFaults();
  server.control.socket({ refuse: null });
  await server.control.moveBack();
});
after(async () => {
  await server.close();
});

test('faults: a status with the envelope or a raw page, a given number of times, a delay, a dropped connection', async () => {
  const ada = await person(server, 'Ada');
  server.control.fault({ method: 'GET', path: 'bootstrap', status: 503, code: 'busy', message: 'Try later.', times: 1 });
  const failed = await ada.api('GET', 'bootstrap');
  assert.equal(failed.status, 503);
  assert.deepEqual(failed.body, { error: { code: 'busy', message: 'Try later.' } });
  assert.equal((await ada.api('GET', 'bootstrap')).status, 200, 'only once');
  server.control.fault({ path: 'directory', status: 502, raw: '<html>Bad gateway</html>', headers: { 'x-extra': 'yes' } });
  const page = await ada.api('GET', 'directory');
  assert.equal(page.status, 502);
  assert.equal(page.body, null);
  assert.equal(page.text, '<html>Bad gateway</html>');
  assert.equal(page.headers.get('x-extra'), 'yes');
  server.control.fault({ path: 'channels', method: 'GET', delay_ms: 150 });
  const t0 = Date.now();
  assert.equal((await ada.api('GET', 'channels')).status, 200);
  assert.ok(Date.now() - t0 >= 140);
  server.control.fault({ path: 'devices', drop: true });
  await assert.rejects(ada.api('GET', 'devices'));
  server.control.fault({ path: '/account/link/', status: 500 });
  assert.equal((await fetch(`${server.origin}/account/link/`)).status, 500, 'full paths too');
});

test('every request is recorded with its method, path, headers and body bytes', async () => {
  const ada = await person(server, 'Ada');
  server.control.clearRequests();
  await ada.api('PUT', 'prefs', { play_sound: false });
  await ada.api('GET', 'channels/1/messages?after=5&limit=200');
  const [put, get] = server.control.requests();
  assert.equal(put.method, 'PUT');
  assert.equal(put.path, '/api/chat/v1/prefs');
  assert.equal(put.headers.authorization, `Bearer ${ada.token}`);
  assert.equal(put.headers['content-type'], 'application/json');
  assert.equal(put.body.toString(), '{"play_sound":false}');
  assert.equal(put.origin, 'primary');
  assert.equal(get.path, '/api/chat/v1/channels/1/messages?after=5&limit=200');
  assert.equal(get.body.length, 0);
  assert.deepEqual(server.control.requests({ method: 'PUT' }), [put]);
  // The same record over HTTP, bodies in base64.
  const listed = await (await fetch(`${server.origin}/__control/requests`)).json();
  assert.equal(Buffer.from(listed.requests[0].body, 'base64').toString(), '{"play_sound":false}');
});

test('moving the API: 421 on the first origin, discovery names the second, sockets closed with 4421', async () => {
  const ada = await person(server, 'Ada');
  const old = await connect(server, ada.token);
  const second = await server.control.move();
  assert.notEqual(second, server.origin);
  assert.equal((await old.waitClose()).code, 4421);
  const moved = await ada.api('GET', 'bootstrap');
  assert.equal(moved.status, 421);
  assert.equal(moved.body.error.code, 'moved');
  assert.deepEqual((await call(server, null, 'GET', 'server')).body, { origin: second });
  const there = await call({ origin: second }, ada.token, 'GET', 'bootstrap');
  assert.equal(there.status, 200, 'same data, same token');
  const late = await connect(server, ada.token, { origin: server.origin });
  assert.equal((await late.waitClose()).code, 4421);
  const live = await connect(server, ada.token, { origin: second });
  live.send({ type: 'ping' });
  await live.waitFor((e) => e.type === 'pong');
  live.close();
  await server.control.moveBack();
  assert.equal((await ada.api('GET', 'bootstrap')).status, 200);
  assert.deepEqual((await call(server, null, 'GET', 'server')).body, { origin: server.origin });
});

test('discovery can be made to answer anything', async () => {
  server.control.discovery({ status: 200, body: { origin: 42 } });
  assert.deepEqual((await call(server, null, 'GET', 'server')).body, { origin: 42 });
  server.control.discovery(null);
  assert.deepEqual((await call(server, null, 'GET', 'server')).body, { origin: server.origin });
});

test('socket switches: refuse the upgrade, close with a code, drop without a close frame', async () => {
  const ada = await person(server, 'Ada');
  server.control.socket({ refuse: 503 });
  await assert.rejects(connect(server, ada.token), (e) => e.status === 503);
  server.control.socket({ refuse: null });
  const a = await connect(server, ada.token);
  server.control.socket({ close: 4008, reason: 'slow' });
  assert.deepEqual(await a.waitClose(), { code: 4008, reason: 'slow' });
  const b = await connect(server, ada.token);
  server.control.socket({ drop: true });
  assert.equal((await b.waitClose()).code, 1006);
  // Only one device's sockets.
  const grace = await person(server, 'Grace');
  const [c, g] = await Promise.all([connect(server, ada.token), connect(server, grace.token)]);
  server.control.socket({ drop: true, device: grace.device });
  assert.equal((await g.waitClose()).code, 1006);
  c.send({ type: 'ping' });
  await c.waitFor((e) => e.type === 'pong');
  assert.equal(c.closed, null);
  c.close();
});

test('withholding the answer to one frame type: the frame is handled, its answer waits for release', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace');
  const ch = await channel(ada, [grace]);
  const [sa, sg] = await Promise.all([connect(server, ada.token), connect(server, grace.token)]);
  const answered = (s) => s.events.filter((e) => e.type === 'call.joined' || e.type === 'error');
  const held = await fetch(`${server.origin}/__control/withhold`, { method: 'POST', body: JSON.stringify({ type: 'call.start' }) });
  assert.equal(held.status, 204);
  sa.send({ type: 'call.start', channel: ch.id, video: false, ref: 'call-1' });
  // The call starts and rings all the same; only the caller's answer waits.
  const ring = await sg.waitFor((e) => e.type === 'call.ring');
  assert.deepEqual((await grace.api('GET', `channels/${ch.id}`)).body.call.participants, [{ user: ada.id, device: ada.device }]);
  // Other frame types are answered as usual.
  sg.send({ type: 'call.join', call: ring.call, ref: 'call-2' });
  await sg.waitFor((e) => e.type === 'call.joined');
  await settle();
  assert.deepEqual(answered(sa), []);
  const released = await (await fetch(`${server.origin}/__control/withhold`, { method: 'DELETE' })).json();
  assert.deepEqual(released, { released: 1 });
  const joined = await sa.waitFor((e) => e.type === 'call.joined');
  assert.equal(joined.ref, 'call-1');
  assert.equal(joined.call.id, ring.call);

  // An answer held for a socket that has gone is dropped, and the device that
  // dropped is out of the call; the next start is answered at once.
  server.control.withhold({ type: 'call.start', times: 1 });
  const other = await channel(ada, [grace]);
  const sa2 = await connect(server, server.control.issueToken(ada.id).token);
  sa2.send({ type: 'call.start', channel: other.id, video: false, ref: 'call-3' });
  await sg.waitFor((e) => e.type === 'call.ring' && e.channel === other.id);
  sa2.close();
  await sg.waitFor((e) => e.type === 'call' && e.channel === other.id && e.call === null);
  assert.equal(server.control.release(), 1);
  sa.send({ type: 'call.start', channel: other.id, video: false, ref: 'call-4' });
  assert.equal((await sa.waitFor((e) => e.type === 'call.joined' && e.ref === 'call-4')).ref, 'call-4');
  assert.equal(answered(sa).filter((e) => e.ref === 'call-3').length, 0);
  sa.close();
  sg.close();
});

test('the control switches exist over HTTP only when enabled', async () => {
  const made = await (await fetch(`${server.origin}/__control/users`, { method: 'POST', body: JSON.stringify({ name: 'Web', email: 'web@kavri.test' }) })).json();
  const issued = await (await fetch(`${server.origin}/__control/tokens`, { method: 'POST', body: JSON.stringify({ user: made.id }) })).json();
  assert.equal((await call(server, issued.token, 'GET', 'bootstrap')).body.me.email, 'web@kavri.test');
  const off = await startDevserver({ port: 0 });
  try {
    assert.equal(off.control, null);
    const r = await fetch(`${off.origin}/__control/users`, { method: 'POST', body: '{}' });
    assert.equal(r.status, 404);
  } finally {
    await off.close();
  }
});

test('alterations: other keys served for a person, a copy served from another wrapper version; the stored data stays', async () => {
  const ada = await person(server, 'Ada');
  const grace = await person(server, 'Grace', { org: ada.org });
  const ch = await channel(ada, [grace]);
  const stored = server.db.currentIdentity(server.db.userById.get(grace.id));
  const before = { ecdh: stored.ecdh, sign: stored.sign };

  const told = await server.control.alter({ kind: 'identity', user: grace.id });
  assert.equal(told.version, grace.idv);
  const served = [
    (await ada.api('GET', 'directory')).body.users.find((u) => u.id === grace.id).identity,
    (await ada.api('GET', 'bootstrap')).body.users.find((u) => u.id === grace.id).identity,
    (await grace.api('GET', 'bootstrap')).body.identity,
    (await ada.api('GET', `identities/${grace.id}/${grace.idv}`)).body,
  ];
  for (const record of served) assert.deepEqual([record.ecdh, record.sign], [told.record.ecdh, told.record.sign]);
  assert.deepEqual({ ecdh: stored.ecdh, sign: stored.sign }, before, 'stored as it was');

  const wrapper = await server.control.alter({ kind: 'wrapper', channel: ch.id, user: grace.id, version: 1 });
  assert.deepEqual(wrapper, { by: ada.id, idv: ada.idv + 1 });
  const [gracesCopy] = (await grace.api('GET', `channels/${ch.id}`)).body.envelopes;
  assert.deepEqual([gracesCopy.wrapped_by, gracesCopy.wrapper_identity_version], [ada.id, ada.idv + 1]);
  const [adasCopy] = (await ada.api('GET', `channels/${ch.id}`)).body.envelopes;
  assert.equal(adasCopy.wrapper_identity_version, ada.idv, 'only that person\u2019s copy');
  await assert.rejects(server.control.alter({ kind: 'wrapper', channel: ch.id, user: grace.id, version: 2 }), /no copy/);

  // Over HTTP too, and undone in one go.
  const http = await fetch(`${server.origin}/__control/alterations`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ kind: 'wrapper', channel: ch.id, user: ada.id, version: 1, by: grace.id, idv: 9 }),
  });
  assert.deepEqual(await http.json(), { by: grace.id, idv: 9 });
  assert.equal((await fetch(`${server.origin}/__control/alterations`, { method: 'DELETE' })).status, 204);
  assert.equal((await ada.api('GET', 'directory')).body.users.find((u) => u.id === grace.id).identity.ecdh, before.ecdh);
  assert.equal((await grace.api('GET', `channels/${ch.id}`)).body.envelopes[0].wrapper_identity_version, ada.idv);
});
