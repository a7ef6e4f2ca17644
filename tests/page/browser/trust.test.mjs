// Trust pins, identity versions and the channel-key cache, against devserver
// people with real keys, a server that lies about keys, and sealed names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { serverSuite, server } from '../support/server-suite.mjs';
import { keyedPerson, keyedChannel, wrapTo } from '../../../devserver/testkit.mjs';
import { identityOfVault, kavriCrypto } from '../../../devserver/lib/kcrypto.mjs';

const { openAsMe } = serverSuite();
const kc = kavriCrypto();

// New keys for a person, as "Replace my keys" registers them.
async function resetKeys(p) {
  const { record, pkcs8 } = await identityOfVault(crypto.randomBytes(32));
  const r = await p.api('POST', 'identity', { reset: true, ...record, sealed: '', kdf: { alg: 'kavri-identity/v1' } });
  assert.equal(r.status, 200);
  Object.assign(p, { record, pkcs8, keys: await kc.keysFrom(pkcs8), idv: r.body.version });
}

const trusts = (page, people) => page.evaluate((ids) => ids.map((id) => kavriTest.state.users.get(id).trust), people.map((p) => p.id));
const keysOf = (page, userId, version) => page.evaluate(([u, v]) => kavriTest.publicKeys(u, v).then(() => 'ok', (e) => e.message), [userId, version]);
const wrapping = (page, userId, room) => page.evaluate(async ([u, id]) => {
  const channel = kavriTest.state.channels.get(id);
  const key = await kavriTest.channelKey(channel, 1);
  return kavriTest.wrapFor(u, channel, key, 1).then((envelope) => envelope.recipient, (e) => e.message);
}, [userId, room.id]);
const directoryGets = (shell) => shell.callsOf('api').filter((call) => call.args.path === 'directory').length;

test('trust: new then ok; a higher version is a reset with the pin kept; other keys or a lower version are a mismatch', async () => {
  const mia = await keyedPerson(server, 'Mia');
  const [ann, ben, cat, dan] = await Promise.all(['Ann', 'Ben', 'Cat', 'Dan'].map((name) => keyedPerson(server, name, { org: mia.org })));
  const nob = await keyedPerson(server, 'Nob', { org: mia.org, register: false });
  await resetKeys(cat); // Cat is at version 2 from the start
  const room = await keyedChannel(mia, [ann, ben, cat, dan, nob], { name: 'all' });
  const pinKey = `kavri-chat:pins:${server.origin}:${mia.id}`;
  // This device once saw Dan at a version the server no longer lists.
  const harness = await openAsMe(mia, { storage: { [pinKey]: { [dan.id]: { v: 5, fp: 'from before', verified: true } } } });
  const { page } = harness;
  const people = [mia, ann, ben, cat, dan, nob];
  assert.deepEqual(await trusts(page, people), ['verified', 'new', 'new', 'new', 'mismatch', 'none']);
  const stored = await page.evaluate((key) => kavriTest.load(key, {}), pinKey);
  assert.deepEqual(stored[ann.id], { v: 1, fp: await kc.fingerprint(ann.record), verified: false });
  assert.deepEqual(stored[dan.id], { v: 5, fp: 'from before', verified: true }, 'a mismatch never changes a pin');
  assert.equal(await page.evaluate((id) => kavriTest.state.users.get(id).fingerprint, nob.id), undefined);
  await page.evaluate(() => kavriTest.reviewPins());
  assert.deepEqual(await trusts(page, people), ['verified', 'ok', 'ok', 'ok', 'mismatch', 'none']);

  await resetKeys(ben);
  const told = await server.control.lie({ user: cat.id, kind: 'swap' });
  await page.evaluate(() => kavriTest.refreshDirectory());
  assert.deepEqual(await trusts(page, people), ['verified', 'ok', 'reset', 'mismatch', 'mismatch', 'none']);
  const pins = await page.evaluate((key) => kavriTest.load(key, {}), pinKey);
  assert.equal(pins[ben.id].v, 1, 'a reset keeps the pin');
  assert.equal(pins[cat.id].fp, await kc.fingerprint(cat.record));
  assert.equal(await page.evaluate((id) => kavriTest.state.users.get(id).fingerprint, cat.id), await kc.fingerprint(told.record));

  assert.deepEqual(await Promise.all([ben, cat, dan, nob].map((p) => wrapping(page, p.id, room))), [
    ben.id,
    'The keys the server gave for Cat changed without a reset. Check their fingerprint before sharing anything.',
    'The keys the server gave for Dan changed without a reset. Check their fingerprint before sharing anything.',
    'Nob has not set up Kavri Chat yet.',
  ]);
  assert.equal(await wrapping(page, 987654, room), 'Former staff member has not set up Kavri Chat yet.');
  // The current keys of a person under a warning are refused; earlier ones open.
  assert.deepEqual(await Promise.all([[cat, 2], [cat, 1], [dan, 1], [ben, 1], [ben, 2]].map(([p, v]) => keysOf(page, p.id, v))),
    ['key-mismatch', 'ok', 'key-mismatch', 'ok', 'ok']);

  // A record the directory just replaced, not reviewed yet, is checked against the pin all the same.
  const other = (await identityOfVault(crypto.randomBytes(32))).record;
  await page.evaluate(([id, keys]) => {
    const fresh = { ...kavriTest.state.users.get(id), identity: { version: 1, ...keys } };
    delete fresh.trust;
    kavriTest.state.users.set(id, fresh);
  }, [ann.id, { ecdh: other.ecdh, sign: other.sign }]);
  assert.deepEqual([await wrapping(page, ann.id, room), await keysOf(page, ann.id, 1)],
    ['The keys the server gave for Ann changed without a reset. Check their fingerprint before sharing anything.', 'key-mismatch']);
  await page.evaluate(() => kavriTest.refreshDirectory());

  // Accepting or verifying pins the current keys at once.
  assert.deepEqual(await page.evaluate(([b, a]) => [kavriTest.acceptNewKeys(kavriTest.state.users.get(b)), kavriTest.markVerified(kavriTest.state.users.get(a))], [ben.id, ann.id]), [true, true]);
  assert.deepEqual(await trusts(page, [ann, ben]), ['verified', 'ok']);
  const accepted = await page.evaluate((key) => kavriTest.load(key, {}), pinKey);
  assert.deepEqual(accepted[ben.id], { v: 2, fp: await kc.fingerprint(ben.record), verified: false });
  assert.equal(accepted[ann.id].verified, true);
  await harness.close();
});

test('versions: above the directory, below 1, a pinned version with other keys; my own record changed by the server', async () => {
  const me = await keyedPerson(server, 'Max');
  const eve = await keyedPerson(server, 'Eve', { org: me.org });
  const fox = await keyedPerson(server, 'Fox', { org: me.org });
  const room = await keyedChannel(me, [eve, fox], { name: 'versions' });
  const harness = await openAsMe(me);
  const { page, shell } = harness;

  // A version the directory lacks: asked for twice at once, one refresh, then none.
  const phantom = await server.control.lie({ user: eve.id, kind: 'phantom' });
  let gets = directoryGets(shell);
  assert.deepEqual(await page.evaluate(([u, v]) => Promise.all([
    kavriTest.publicKeys(u, v).then(() => 'ok', (e) => e.message), kavriTest.publicKeys(u, v).then(() => 'ok', (e) => e.message),
  ]), [eve.id, phantom.version]), ['unknown-key', 'unknown-key']);
  assert.equal(directoryGets(shell), gets + 1);
  assert.equal(shell.callsOf('api').filter((call) => call.args.path.startsWith('identities/')).length, 0, 'the lie is never asked for');
  gets = directoryGets(shell);
  assert.deepEqual(await Promise.all([0, -1, 1.5].map((v) => keysOf(page, eve.id, v))), ['unknown-key', 'unknown-key', 'unknown-key']);
  assert.equal(directoryGets(shell), gets, 'no request for a version below 1');

  // Fox's first keys, pinned here, are served later with other keys.
  await server.control.lie({ user: fox.id, kind: 'swap' });
  await resetKeys(fox);
  await page.evaluate(() => kavriTest.refreshDirectory());
  assert.deepEqual(await trusts(page, [fox]), ['reset']);
  const asks = () => shell.callsOf('api').filter((call) => call.args.path === `identities/${fox.id}/1`).length;
  assert.deepEqual(await Promise.all([keysOf(page, fox.id, 1), keysOf(page, fox.id, 1), keysOf(page, fox.id, 2)]),
    ['key-mismatch', 'key-mismatch', 'ok']);
  assert.equal(asks(), 1, 'two asks for one version, one request');

  // The server lists other keys for me: a warning, never my keys.
  const fingerprint = await kc.fingerprint(me.record);
  await server.control.lie({ user: me.id, kind: 'swap' });
  const warnings = harness.consoleMessages.length;
  await page.evaluate(() => kavriTest.refreshDirectory());
  const self = await page.evaluate(() => {
    const user = kavriTest.state.users.get(kavriTest.state.me.id);
    return { trust: user.trust, fingerprint: user.fingerprint, pin: kavriTest.state.pins[kavriTest.state.me.id] };
  });
  assert.deepEqual(self, { trust: 'mismatch', fingerprint, pin: { v: me.idv, fp: fingerprint, verified: true } });
  assert.ok(harness.consoleMessages.slice(warnings).some((m) => m.type === 'warning' && /other keys for me/.test(m.text)));
  const envelope = await page.evaluate(async ([u, id]) => {
    const channel = kavriTest.state.channels.get(id);
    return kavriTest.wrapFor(u, channel, await kavriTest.channelKey(channel, 1), 1);
  }, [me.id, room.id]);
  const opened = await kc.unwrapKey({ envelope, channelId: room.uid, recipientId: me.id, myEcdh: me.keys.ecdh, wrapperSign: me.pub.sign });
  assert.deepEqual(Buffer.from(await crypto.webcrypto.subtle.exportKey('raw', opened)),
    Buffer.from(await crypto.webcrypto.subtle.exportKey('raw', room.keys.get(1))), 'wrapped to the keys this device holds');
  assert.equal(await keysOf(page, me.id, me.idv), 'ok', 'my own messages still check against my keys');
  await harness.close();
});

test('channel keys: no copy gives null and keeps nothing; a failed unwrap is none for 30 seconds; a name that did not open stays locked', async () => {
  const me = await keyedPerson(server, 'Lea');
  const owner = await keyedPerson(server, 'Owner', { org: me.org });
  const named = await keyedChannel(owner, [me], { name: 'named', topic: 'About it' });
  const later = await keyedChannel(owner, [me], { name: 'later', holders: [owner] }); // no copy for me yet
  const spoiled = await keyedChannel(owner, [me], { name: 'spoiled', holders: [owner] });
  const direct = await keyedChannel(me, [owner], { kind: 'direct' });
  const alone = await keyedChannel(me, [], { kind: 'direct' });
  const good = await wrapTo(owner, me, spoiled.uid, spoiled.keys.get(1), 1);
  // The server stores a copy whose signature is someone else's.
  const forged = { ...good, signature: (await wrapTo(owner, owner, spoiled.uid, spoiled.keys.get(1), 1)).signature };
  assert.equal((await owner.api('POST', `channels/${spoiled.id}/envelopes`, { envelopes: [forged] })).status, 200);

  const harness = await openAsMe(me, { installClock: true });
  const { page } = harness;
  const titles = () => page.evaluate((ids) => ids.map((id) => kavriTest.channelTitleSync(kavriTest.state.channels.get(id))),
    [named.id, later.id, direct.id, alone.id]);
  assert.equal(await page.evaluate(() => kavriTest.channelTitleSync({ id: -1, kind: 'channel', meta: { v: 1, ct: 'not opened yet' } })), 'Decrypting…');
  await page.evaluate((ids) => Promise.all(ids.map((id) => kavriTest.channelMeta(kavriTest.state.channels.get(id)))), [named.id, later.id]);
  assert.deepEqual(await titles(), ['named', 'Locked channel', 'Owner', 'Lea']);
  assert.deepEqual(await page.evaluate((ids) => ids.map((id) => kavriTest.channelTopic(kavriTest.state.channels.get(id))), [named.id, later.id, direct.id]),
    ['About it', '', '']);

  // No copy: null, and nothing kept; the refetched record with the copy opens.
  assert.deepEqual(await page.evaluate(async (id) => {
    const channel = kavriTest.state.channels.get(id);
    return [await kavriTest.channelKey(channel, 1), kavriTest.hasCurrentKey(channel), kavriTest.state.channelKeys.get(id).has(1)];
  }, later.id), [null, false, false]);
  await owner.api('POST', `channels/${later.id}/envelopes`, { envelopes: [await wrapTo(owner, me, later.uid, later.keys.get(1), 1)] });
  assert.deepEqual(await page.evaluate(async (id) => {
    const fresh = await kavriTest.B.api('GET', 'channels/' + id);
    kavriTest.state.channels.set(id, kavriTest.decorate(fresh, kavriTest.state.channels.get(id)));
    const key = await kavriTest.channelKey(fresh, 1);
    return [key !== null, kavriTest.hasCurrentKey(fresh), kavriTest.channelTitleSync(fresh), await kavriTest.channelMeta(fresh)];
  }, later.id), [true, true, 'Locked channel', null], 'the name that did not open stays locked until it changes');

  // A copy that does not verify: none, shared, for 30 seconds; then tried again.
  const attempt = () => page.evaluate((id) => kavriTest.channelKey(kavriTest.state.channels.get(id), 1).then((key) => key !== null), spoiled.id);
  assert.equal(await attempt(), false);
  await page.evaluate(([id, envelope]) => { kavriTest.state.channels.get(id).envelopes = [{ ...envelope, wrapped_by: kavriTest.state.channels.get(id).envelopes[0].wrapped_by }]; },
    [spoiled.id, good]);
  assert.equal(await attempt(), false, 'still the failed entry');
  await page.clock.runFor(29999);
  assert.equal(await attempt(), false);
  await page.clock.runFor(1);
  assert.equal(await attempt(), true);
  assert.ok(harness.consoleMessages.some((m) => m.type === 'warning' && m.text.includes(`conversation ${spoiled.id} did not open`)));
  await harness.close();
});
