// The test kit's real keys and the switches that make older records, move an
// address and lie about keys, each opened with the page's own library.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startTestServer, keyedPerson, keyedChannel, rotateChannel, sealedMessage, systemLine, call, connect,
} from '../testkit.mjs';
import { kavriCrypto } from '../lib/kcrypto.mjs';

const kc = kavriCrypto();
let server;
before(async () => { server = await startTestServer(); });
after(() => server.close());

const directoryRecord = async (viewer, userId) =>
  (await viewer.api('GET', 'directory')).body.users.find((u) => u.id === userId).identity;

test('people, channels, sealed names, messages and system lines open with the page\u2019s library', async () => {
  const ada = await keyedPerson(server, 'Ada');
  const bob = await keyedPerson(server, 'Bob');
  const newcomer = await keyedPerson(server, 'New', { register: false });
  assert.equal(newcomer.idv, 0);
  const room = await keyedChannel(ada, [bob, newcomer], { name: 'ops', topic: 'On call' });
  const rotated = await rotateChannel(ada, room, [ada, bob], { name: 'ops', topic: 'On call' });
  const posted = await sealedMessage(bob, rotated, 'hello');
  const socket = await connect(server, bob.token);
  try {
    systemLine(server, rotated, { event: 'member_added', by: ada.id, user: newcomer.id });
    await socket.waitFor((e) => e.type === 'message' && e.message.kind === 'system');
  } finally {
    socket.close();
  }

  // Bob opens it all as the program would: keys of the server's records only.
  const seen = (await bob.api('GET', `channels/${room.id}`)).body;
  assert.deepEqual(seen.envelopes.map((e) => [e.version, e.wrapped_by]), [[1, ada.id], [2, ada.id]]);
  assert.deepEqual(seen.members.find((m) => m.user === newcomer.id).awaiting_keys, [1, 2]);
  const adaPublic = await kc.importPublic(await directoryRecord(bob, ada.id));
  const keys = [];
  for (const envelope of seen.envelopes) {
    keys.push(await kc.unwrapKey({ envelope, channelId: seen.uid, recipientId: bob.id, myEcdh: bob.keys.ecdh, wrapperSign: adaPublic.sign }));
  }
  const meta = await kc.open({
    key: keys[1], kind: 'meta', channelId: seen.uid, version: seen.meta.v, senderId: seen.meta.by, senderIdv: seen.meta.idv,
    itemId: '', iv: seen.meta.iv, ct: seen.meta.ct, sig: seen.meta.sig, signPublic: adaPublic.sign,
  });
  assert.deepEqual(meta, { name: 'ops', topic: 'On call' });
  const [message, line] = (await bob.api('GET', `channels/${room.id}/messages`)).body.messages.slice(-2);
  assert.equal(message.id, posted.id);
  const payload = await kc.open({
    key: keys[1], kind: 'msg', channelId: seen.uid, version: message.key_version, senderId: message.sender,
    senderIdv: message.sender_identity_version, itemId: message.client_id, iv: message.iv, ct: message.ct, sig: message.sig,
    signPublic: (await kc.importPublic(await directoryRecord(bob, bob.id))).sign,
  });
  assert.equal(payload.t, 'hello');
  assert.deepEqual(line.system, { event: 'member_added', by: ada.id, user: newcomer.id });
});

test('older records: random keys sealed under the vault key of the password, or under a former passphrase', async () => {
  const password = 'older password';
  const carol = await keyedPerson(server, 'Carol', { password, register: false });
  const sealed = await server.control.olderIdentity({ user: carol.id, kind: 'vault', password });
  const record = (await carol.api('GET', 'bootstrap')).body.identity;
  assert.equal(record.version, sealed.version);
  assert.deepEqual(record.kdf, { alg: 'kavri-password/v1', iterations: 600000 });
  const { vault } = await kc.passwordKeys(carol.email, password);
  const opened = await kc.unlockIdentity(record, vault, carol.id);
  assert.deepEqual(opened.pkcs8, sealed.pkcs8);
  assert.equal(kc.sameKeys(record, sealed.record), true);
  assert.equal(kc.sameKeys(record, carol.record), false, 'not the derived identity');

  const legacy = await server.control.olderIdentity({ user: carol.id, kind: 'passphrase', passphrase: 'dasku days', iterations: 1000 });
  const legacyRecord = (await call(server, carol.token, 'GET', `identities/${carol.id}/${legacy.version}`)).body;
  assert.equal(legacy.version, sealed.version + 1);
  assert.equal(kc.isLegacy(legacyRecord), true);
  assert.deepEqual((await kc.unlockLegacy(legacyRecord, 'dasku days', carol.id)).pkcs8, legacy.pkcs8);
  await assert.rejects(kc.unlockLegacy(legacyRecord, 'dasku nights', carol.id), { message: 'wrong-passphrase' });
});

test('a changed address keeps the identity made under the former one', async () => {
  const password = 'address password';
  const dan = await keyedPerson(server, 'Dan', { password });
  const former = dan.email;
  server.control.setEmail(dan.id, 'Dan.New@Kavri.test');
  const me = (await dan.api('GET', 'bootstrap')).body;
  assert.equal(me.me.email, 'dan.new@kavri.test');
  const underFormer = await kc.deriveIdentity((await kc.passwordKeys(former, password)).hkdf);
  const underCurrent = await kc.deriveIdentity((await kc.passwordKeys(me.me.email, password)).hkdf);
  assert.equal(kc.sameKeys(me.identity, underFormer.record), true);
  assert.equal(kc.sameKeys(me.identity, underCurrent.record), false);
  assert.equal(await server.signin.verifyAccount('dan.new@kavri.test', password) !== null, true, 'signs in under the new address');
  assert.equal(await server.signin.verifyAccount(former, password), null);
});

test('lies: a version the directory lacks, and other keys at the same version', async () => {
  const eve = await keyedPerson(server, 'Eve');
  const viewer = await keyedPerson(server, 'Viewer', { org: eve.org });

  const phantom = await server.control.lie({ user: eve.id, kind: 'phantom' });
  assert.equal(phantom.version, eve.idv + 1);
  assert.equal((await directoryRecord(viewer, eve.id)).version, eve.idv, 'the directory still lists the real version');
  const served = (await viewer.api('GET', `identities/${eve.id}/${phantom.version}`)).body;
  assert.deepEqual([served.version, served.ecdh, served.sign], [phantom.version, phantom.record.ecdh, phantom.record.sign]);

  const swapped = await server.control.lie({ user: eve.id, kind: 'swap' });
  assert.equal(swapped.version, eve.idv);
  const listed = await directoryRecord(viewer, eve.id);
  assert.equal(kc.sameKeys(listed, swapped.record), true);
  assert.equal(kc.sameKeys(listed, eve.record), false);
  assert.equal(kc.sameKeys((await viewer.api('GET', `identities/${eve.id}/${eve.idv}`)).body, swapped.record), true);
  assert.equal(kc.sameKeys((await eve.api('GET', 'bootstrap')).body.identity, swapped.record), true);
  // The lying keys are real: what they sign opens under the lie.
  const where = { key: await kc.newChannelKey(), kind: 'msg', channelId: crypto.randomUUID(), version: 1, senderId: eve.id, senderIdv: eve.idv, itemId: '' };
  const item = await kc.seal({ ...where, payload: { t: 'forged' }, signPrivate: (await kc.keysFrom(swapped.pkcs8)).sign });
  assert.deepEqual(await kc.open({ ...where, ...item, signPublic: (await kc.importPublic(listed)).sign }), { t: 'forged' });
});
