import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startTestServer, call, messageBody } from '../testkit.mjs';
import { kavriCrypto } from '../lib/kcrypto.mjs';

const MAIN = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../main.mjs');

function tempFile(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devserver-'));
  return path.join(dir, name);
}

// What a person's program holds after unlocking: derived keys from the password.
async function unlock(kc, email, password) {
  const { hkdf } = await kc.passwordKeys(email, password);
  const { record, pkcs8 } = await kc.deriveIdentity(hkdf);
  return { record, keys: await kc.keysFrom(pkcs8) };
}

test('demo data opens with the page\u2019s own library and survives a restart from its data file', async () => {
  const kc = kavriCrypto();
  const file = tempFile('data.json');
  let server = await startTestServer({ demo: true, data: file });
  const { password, ids, channels } = server.demo;
  const ada = server.control.issueToken(ids.ada, 'Mac');
  const boot = (await call(server, ada.token, 'GET', 'bootstrap')).body;
  const me = await unlock(kc, 'ada@kavri.test', password);
  assert.ok(kc.sameKeys(me.record, boot.identity), 'the identity is derived from the password');
  const users = Object.fromEntries(boot.users.map((u) => [u.id, u]));
  assert.equal(users[server.demo.margaret].identity, null);

  const general = boot.channels.find((c) => c.id === channels.general);
  assert.equal(general.everyone, true);
  assert.deepEqual(general.missing_members, [server.demo.margaret]);
  assert.ok(general.unread > 0);
  const env = general.envelopes.find((e) => e.version === 1);
  const wrapper = await kc.importPublic(users[env.wrapped_by].identity);
  const key = await kc.unwrapKey({ envelope: env, channelId: general.uid, recipientId: ids.ada, myEcdh: me.keys.ecdh, wrapperSign: wrapper.sign });
  const meta = await kc.open({
    key, kind: 'meta', channelId: general.uid, version: general.meta.v, senderId: general.meta.by, senderIdv: general.meta.idv,
    itemId: '', iv: general.meta.iv, ct: general.meta.ct, sig: general.meta.sig,
    signPublic: (await kc.importPublic(users[general.meta.by].identity)).sign,
  });
  assert.deepEqual(meta, { name: 'general', topic: 'Everything at Kavri Labs' });

  // More than a page of history: earlier pages are fetched before the oldest held.
  const first = (await call(server, ada.token, 'GET', `channels/${general.id}/messages`)).body;
  assert.equal(first.has_more, true);
  let all = first.messages;
  for (let more = true; more;) {
    const older = (await call(server, ada.token, 'GET', `channels/${general.id}/messages?before=${all[0].id}`)).body;
    all = older.messages.concat(all);
    more = older.has_more;
  }
  assert.ok(all.length > 60);
  const days = new Set(all.map((m) => m.created_at.slice(0, 10)));
  assert.ok(days.size >= 3, `history over several days: ${[...days]}`);
  assert.deepEqual(all.map((m) => m.created_at), all.map((m) => m.created_at).sort(), 'times follow the ids');
  const events = new Set(all.filter((m) => m.kind === 'system').map((m) => m.system.event));
  assert.deepEqual([...events].sort(), ['call_ended', 'call_started', 'created', 'member_added', 'renamed']);
  const unread = all.filter((m) => m.id > general.last_read_id && m.kind === 'message' && m.sender !== ids.ada);
  assert.equal(unread.length, general.unread);
  assert.ok(unread.length >= 2 && first.messages.some((m) => m.id <= general.last_read_id), 'the first page reaches back into what Ada read');

  const opened = [];
  for (const m of all.filter((x) => x.kind !== 'system')) {
    const payload = await kc.open({
      key, kind: 'msg', channelId: general.uid, version: m.key_version, senderId: m.sender, senderIdv: m.sender_identity_version,
      itemId: m.client_id, iv: m.iv, ct: m.ct, sig: m.sig, signPublic: (await kc.importPublic(users[m.sender].identity)).sign,
    });
    opened.push({ m, payload });
  }
  assert.match(opened[0].payload.t, /^Welcome to Kavri Chat/);
  assert.deepEqual(new Set(opened.map((o) => o.m.sender)), new Set([ids.ada, ids.grace, ids.alan]));
  assert.deepEqual(opened.find((o) => o.payload.m?.length).payload.m, [ids.ada]);
  const withFile = opened.find((o) => o.payload.f);
  const reaction = opened.find((o) => o.m.kind === 'reaction');
  assert.deepEqual([reaction.payload.r, reaction.payload.to], ['\ud83d\udc4d', withFile.m.id]);
  const f = withFile.payload.f[0];
  assert.deepEqual(withFile.m.attachments, [f.id]);
  const blob = await fetch(`${server.origin}/api/chat/v1/attachments/${f.id}`, { headers: { authorization: `Bearer ${ada.token}` } });
  const plain = await kc.decryptFile(new Uint8Array(await blob.arrayBuffer()), f.k, f.h);
  assert.equal(plain.byteLength, f.s);
  assert.match(Buffer.from(plain).toString(), /^Kickoff notes/);
  // An image that decrypts to a PNG of the size its descriptor states, and a
  // link whose preview card came along in the sealed payload.
  const image = opened.find((o) => o.payload.f?.[0]?.y === 'image/png').payload.f[0];
  const picture = await fetch(`${server.origin}/api/chat/v1/attachments/${image.id}`, { headers: { authorization: `Bearer ${ada.token}` } });
  const png = Buffer.from(await kc.decryptFile(new Uint8Array(await picture.arrayBuffer()), image.k, image.h));
  assert.equal(png.length, image.s);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  const card = opened.find((o) => o.payload.lp).payload;
  assert.ok(card.t.includes(card.lp.u), 'the card is the preview of the message\u2019s link');
  assert.deepEqual(Object.keys(card.lp), ['u', 't', 'd', 's']);
  assert.match(card.lp.u, /^https:\/\//);

  // Grace reads the direct conversation that Ada started.
  const grace = await unlock(kc, 'grace@kavri.test', password);
  const graceToken = server.control.issueToken(ids.grace, 'Mac').token;
  const dm = (await call(server, graceToken, 'GET', `channels/${channels.direct}`)).body;
  assert.equal(dm.kind, 'direct');
  const dmKey = await kc.unwrapKey({ envelope: dm.envelopes[0], channelId: dm.uid, recipientId: ids.grace, myEcdh: grace.keys.ecdh, wrapperSign: wrapper.sign });
  const last = (await call(server, graceToken, 'GET', `channels/${dm.id}/messages`)).body.messages.at(-1);
  const reply = await kc.open({
    key: dmKey, kind: 'msg', channelId: dm.uid, version: 1, senderId: last.sender, senderIdv: 1, itemId: last.client_id,
    iv: last.iv, ct: last.ct, sig: last.sig, signPublic: (await kc.importPublic(users[ids.grace].identity)).sign,
  });
  assert.equal(reply.t, 'Sure, after lunch works.');

  // Something new, then a restart from the file.
  const posted = (await call(server, ada.token, 'POST', `channels/${general.id}/messages`, messageBody({ idv: 1 }, general))).body;
  const userCount = server.db.data.users.length;
  await server.close();
  server = await startTestServer({ demo: true, data: file });
  try {
    assert.equal(server.db.data.users.length, userCount, 'the demo is not made twice');
    const again = await call(server, ada.token, 'GET', `channels/${general.id}/messages?after=${posted.id - 1}`);
    assert.equal(again.status, 200, 'the device token still works');
    assert.deepEqual(again.body.messages.map((m) => m.id), [posted.id]);
    const file2 = await fetch(`${server.origin}/api/chat/v1/attachments/${f.id}`, { headers: { authorization: `Bearer ${ada.token}` } });
    assert.equal(file2.status, 200);
    assert.doesNotMatch(fs.readFileSync(file, 'utf8'), new RegExp(ada.token), 'tokens are not stored in clear');
  } finally {
    await server.close();
  }
});

test('every demo person with keys has a second linked device to sign out; one without keys has none', async () => {
  const server = await startTestServer({ demo: true });
  try {
    const { ids } = server.demo;
    const ada = server.control.issueToken(ids.ada, 'Mac');
    const listed = (await call(server, ada.token, 'GET', 'devices')).body.devices;
    assert.deepEqual(listed.map((d) => [d.name, d.current]), [['iPhone', false], ['Mac', true]]);
    const other = listed[0];
    assert.ok(Date.parse(other.last_seen_at) < Date.now() - 24 * 3600 * 1000, 'last used on another day');
    assert.equal((await call(server, ada.token, 'DELETE', `devices/${other.id}`)).status, 204);
    assert.deepEqual((await call(server, ada.token, 'GET', 'devices')).body.devices.map((d) => d.name), ['Mac']);
    for (const who of ['grace', 'alan', 'katherine']) assert.equal(server.db.devicesOf(ids[who]).length, 1, who);
    assert.equal(server.db.devicesOf(server.demo.margaret).length, 0);
  } finally {
    await server.close();
  }
});

test('the demo person whose password changed: keys of the former password, sign-in with the current one', async () => {
  const kc = kavriCrypto();
  const server = await startTestServer({ demo: true });
  try {
    const { password, formerPassword, ids, channels } = server.demo;
    assert.notEqual(formerPassword, password);
    const token = server.control.issueToken(ids.katherine, 'Mac').token;
    const boot = (await call(server, token, 'GET', 'bootstrap')).body;
    const former = await unlock(kc, 'katherine@kavri.test', formerPassword);
    assert.ok(kc.sameKeys(former.record, boot.identity));
    assert.ok(await server.signin.verifyAccount('katherine@kavri.test', password));
    assert.equal(await server.signin.verifyAccount('katherine@kavri.test', formerPassword), null);
    const general = boot.channels.find((c) => c.id === channels.general);
    const users = Object.fromEntries(boot.users.map((u) => [u.id, u]));
    const [envelope] = general.envelopes;
    const wrapper = await kc.importPublic(users[envelope.wrapped_by].identity);
    await kc.unwrapKey({ envelope, channelId: general.uid, recipientId: ids.katherine, myEcdh: former.keys.ecdh, wrapperSign: wrapper.sign });
  } finally {
    await server.close();
  }
});

test('the command line prints the address and serves discovery there', async () => {
  const file = tempFile('cli.json');
  const child = spawn(process.execPath, [MAIN, '--port', '0', '--data', file], { stdio: ['ignore', 'pipe', 'pipe'] });
  try {
    const first = await new Promise((resolve, reject) => {
      let out = '';
      child.stdout.on('data', (d) => {
        out += d;
        if (out.includes('\n')) resolve(out.split('\n')[0]);
      });
      child.on('exit', (code) => reject(new Error(`exited ${code}`)));
    });
    assert.match(first, /^http:\/\/127\.0\.0\.1:\d+\/$/);
    const r = await fetch(`${first}api/chat/v1/server`);
    assert.deepEqual(await r.json(), { origin: first.slice(0, -1) });
    assert.equal((await fetch(`${first}__control/requests`)).status, 404, 'no control switches without --control');
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
  }
  assert.ok(fs.existsSync(file));
});

test('the demo is placed back from demoNow: two demos with the same present hold the same times, today\u2019s from three hours before it', async () => {
  const now = Date.UTC(2026, 5, 17, 0, 10);
  const times = async () => {
    const server = await startTestServer({ demo: true, demoNow: now });
    try {
      const { ids, channels } = server.demo;
      const ada = server.control.issueToken(ids.ada, 'Mac');
      const out = {};
      for (const [name, id] of Object.entries(channels)) {
        const page = (await call(server, ada.token, 'GET', `channels/${id}/messages?limit=200`)).body.messages;
        out[name] = page.map((m) => m.created_at);
      }
      return out;
    } finally {
      await server.close();
    }
  };
  const first = await times();
  await new Promise((done) => setTimeout(done, 20));
  assert.deepEqual(await times(), first);
  const all = Object.values(first).flat().map(Date.parse);
  assert.ok(all.every((t) => t < now), 'nothing after the present');
  const today = all.filter((t) => t >= now - 3 * 3600 * 1000);
  assert.ok(today.length >= 8, `today's messages: ${today.length}`);
});
