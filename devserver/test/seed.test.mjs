// Seeding a conversation with a long sealed history.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startTestServer, call, person, channel } from '../testkit.mjs';
import { kavriCrypto } from '../lib/kcrypto.mjs';

let server;
before(async () => {
  server = await startTestServer({ demo: true });
});
after(async () => {
  await server.close();
});

test('seeding: N sealed messages from several senders over days, each opening under the conversation key', async () => {
  const kc = kavriCrypto();
  const { ids, channels, password } = server.demo;
  const end = Date.parse('2026-06-17T09:00:00Z');
  const seeded = await server.control.seed({ channel: channels.general, count: 120, days: 3, end });
  assert.equal(seeded.count, 120);
  assert.equal(seeded.last - seeded.first, 119);

  const ada = server.control.issueToken(ids.ada, 'Mac');
  const messages = [];
  for (let before = seeded.last + 1; ;) {
    const page = (await call(server, ada.token, 'GET', `channels/${channels.general}/messages?before=${before}`)).body;
    messages.unshift(...page.messages.filter((m) => m.id >= seeded.first));
    if (!page.has_more || page.messages[0].id <= seeded.first) break;
    before = page.messages[0].id;
  }
  assert.equal(messages.length, 120);
  const times = messages.map((m) => Date.parse(m.created_at));
  assert.equal(times[119], end);
  assert.ok(times[0] >= end - 3 * 86400000 && times[0] < end - 2.9 * 86400000, 'spread over the days asked for');
  assert.deepEqual(times, [...times].sort((a, b) => a - b));
  assert.deepEqual(new Set(messages.map((m) => m.sender)), new Set([ids.ada, ids.grace, ids.alan, ids.katherine]));
  assert.ok(messages.some((m, i) => i > 0 && messages[i - 1].sender === m.sender), 'a sender keeps the word at times');

  const boot = (await call(server, ada.token, 'GET', 'bootstrap')).body;
  const general = boot.channels.find((c) => c.id === channels.general);
  const users = new Map(boot.users.map((u) => [u.id, u]));
  const { hkdf } = await kc.passwordKeys('ada@kavri.test', password);
  const mine = await kc.keysFrom((await kc.deriveIdentity(hkdf)).pkcs8);
  const envelope = general.envelopes[0];
  const key = await kc.unwrapKey({
    envelope, channelId: general.uid, recipientId: ids.ada, myEcdh: mine.ecdh,
    wrapperSign: (await kc.importPublic(users.get(envelope.wrapped_by).identity)).sign,
  });
  for (const m of [messages[0], messages[57], messages[119]]) {
    const payload = await kc.open({
      key, kind: 'msg', channelId: general.uid, version: m.key_version, senderId: m.sender, senderIdv: m.sender_identity_version,
      itemId: m.client_id, iv: m.iv, ct: m.ct, sig: m.sig, signPublic: (await kc.importPublic(users.get(m.sender).identity)).sign,
    });
    assert.match(payload.t, / of 120\)$/);
    assert.equal(payload.ts, Date.parse(m.created_at));
  }
});

test('seeding refuses what it cannot do, over HTTP too', async () => {
  const post = (body) => fetch(`${server.origin}/__control/seed`, { method: 'POST', body: JSON.stringify(body) })
    .then(async (r) => ({ status: r.status, body: await r.json() }));
  const ok = await post({ channel: server.demo.channels.direct, count: 3 });
  assert.equal(ok.status, 200);
  assert.equal(ok.body.count, 3);
  // A conversation made through the API: its key never reached the server.
  const owner = await person(server, 'Owner');
  const other = await channel(owner, []);
  for (const [body, status] of [
    [{ channel: 987654, count: 3 }, 404],
    [{ channel: other.id, count: 3 }, 409],
    [{ channel: server.demo.channels.design, count: 0 }, 400],
    [{ channel: server.demo.channels.design, count: 2.5 }, 400],
    [{ channel: server.demo.channels.design, count: 3, days: 0 }, 400],
    [{ channel: server.demo.channels.design, count: 3, senders: [owner.id] }, 409],
  ]) {
    const r = await post(body);
    assert.equal(r.status, status, JSON.stringify(body));
    assert.equal(typeof r.body.error.message, 'string');
  }
});
