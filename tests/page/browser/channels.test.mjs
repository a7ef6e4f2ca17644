// A channel's keys over its life against devserver people with real keys:
// creating with people who never opened the app, direct conversations,
// filling an everyone-channel, two pages rotating at once, a quiet rotation
// that waits for a reset member to be confirmed, and a server that lies about
// my keys or about who wrapped my copy of a key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { serverSuite, server } from '../support/server-suite.mjs';
import { keyedPerson, keyedChannel, rotateChannel, publishIdentity, resetKeys } from '../../../devserver/testkit.mjs';
import { kavriCrypto } from '../../../devserver/lib/kcrypto.mjs';

const { openAsMe } = serverSuite();
const kc = kavriCrypto();

const pinsOf = async (server, me, people) => ({
  [`kavri-chat:pins:${server.origin}:${me.id}`]: Object.fromEntries(await Promise.all(people.map(async (p) =>
    [p.id, { v: p.idv, fp: await kc.fingerprint(p.record), verified: false }]))),
});

const apiCalls = (shell, method, path) => shell.callsOf('api').filter((c) => c.args.method === method && (!path || c.args.path === path));

// A copy of a channel key made for `person`, opened with their private key.
async function opens(person, uid, envelope, wrapper) {
  const key = await kc.unwrapKey({ envelope, channelId: uid, recipientId: person.id, myEcdh: person.keys.ecdh, wrapperSign: wrapper.pub.sign });
  return Buffer.from(await crypto.subtle.exportKey('raw', key)).toString('base64');
}

const rawKey = (page, channelId, version) => page.evaluate(async ([id, v]) => {
  const key = await kavriTest.channelKey(kavriTest.state.channels.get(id), v);
  return key ? kavriTest.C.b64url(new Uint8Array(await crypto.subtle.exportKey('raw', key))) : null;
}, [channelId, version]);

test('a new channel leaves out who never opened the app; once they set up, the owner\u2019s page shares the key', async () => {
  const me = await keyedPerson(server, 'Mia', { orgName: 'Mia & Co' });
  const ann = await keyedPerson(server, 'Ann', { org: me.org });
  const nob = await keyedPerson(server, 'Nob', { org: me.org, register: false });
  const harness = await openAsMe(me);
  const { page, shell } = harness;

  await page.click('.conv-group-head button[aria-label="New channel"]');
  await page.fill('.dialog input[placeholder="incident-response"]', 'launch');
  await page.check('.dialog .person:has-text("Ann") input');
  await page.check('.dialog .person:has-text("Nob") input');
  await page.click('.dialog button[type=submit]');
  await page.waitForFunction(() => !document.querySelector('.dialog') && kavriTest.state.active !== null);
  const body = apiCalls(shell, 'POST', 'channels')[0].args.body;
  assert.deepEqual([body.kind, body.members.sort(), body.envelopes.map((e) => [e.recipient, e.version])],
    ['channel', [ann.id, nob.id].sort(), [[me.id, 1], [ann.id, 1]]]);
  const id = await page.evaluate(() => kavriTest.state.active);
  const room = await page.evaluate((channelId) => kavriTest.state.channels.get(channelId), id);
  const key = await opens(ann, room.uid, body.envelopes[1], me);
  assert.equal(await opens(me, room.uid, body.envelopes[0], me), key);
  assert.equal(await rawKey(page, id, 1), key.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, ''), 'version 1 kept as made');
  assert.equal(await page.evaluate(() => kavriTest.channelTitleSync(kavriTest.state.channels.get(kavriTest.state.active))), 'launch');

  const nobRow = () => page.evaluate(() => {
    kavriTest.state.detailsOpen = true;
    kavriTest.renderDetails();
    return [...document.querySelectorAll('.member-row .person-text')].map((text) => text.textContent).find((text) => text.startsWith('Nob'));
  });
  assert.equal(await nobRow(), 'NobMember · gets access when they first open Kavri Chat');
  await publishIdentity(nob);
  await page.evaluate(() => kavriTest.refreshDirectory());
  assert.equal(await nobRow(), 'NobMember · getting access');
  await page.evaluate((channelId) => Promise.all([kavriTest.shareWithInvitedEverywhere(), kavriTest.shareWithInvited(channelId)]), id);
  const shared = apiCalls(shell, 'POST', `channels/${id}/envelopes`);
  assert.equal(shared.length, 1, 'one run per channel');
  assert.equal(await opens(nob, room.uid, shared[0].args.body.envelopes[0], me), key);
  assert.equal(await nobRow(), 'NobMember', 'nothing owed any more');
  await page.evaluate(() => kavriTest.shareWithInvitedEverywhere());
  assert.equal(apiCalls(shell, 'POST', `channels/${id}/envelopes`).length, 1, 'nothing more to share');
  await harness.close();
});

test('direct conversations: someone without keys is refused; the same person twice gives the same conversation', async () => {
  const me = await keyedPerson(server, 'Dov', { orgName: 'Dov & Co' });
  const ann = await keyedPerson(server, 'Ann', { org: me.org });
  const nob = await keyedPerson(server, 'Nob', { org: me.org, register: false });
  const harness = await openAsMe(me);
  const { page, shell } = harness;
  assert.equal(await page.evaluate((id) => kavriTest.openDirect(id).then(() => 'opened', (e) => e.message), nob.id),
    'Nob has not set up Kavri Chat yet.');
  assert.equal(apiCalls(shell, 'POST', 'channels').length, 0);
  const [first, second] = await page.evaluate(async (id) => [(await kavriTest.openDirect(id)).id, (await kavriTest.openDirect(id)).id], ann.id);
  assert.equal(first, second);
  assert.equal(apiCalls(shell, 'POST', 'channels').length, 1);
  const body = apiCalls(shell, 'POST', 'channels')[0].args.body;
  assert.deepEqual([body.kind, body.members, 'meta' in body], ['direct', [ann.id], false]);
  await harness.close();
});

test('filling an everyone-channel: newcomers with keys get every version I hold; a reset waits; a 409 stays quiet', async () => {
  const me = await keyedPerson(server, 'Eva', { orgName: 'Eva & Co' });
  const ann = await keyedPerson(server, 'Ann', { org: me.org });
  let room = await keyedChannel(me, [ann], { name: 'all', everyone: true });
  room = await rotateChannel(me, room, [me, ann], { name: 'all' });
  const gil = await keyedPerson(server, 'Gil', { org: me.org });
  const hal = await keyedPerson(server, 'Hal', { org: me.org });
  await keyedPerson(server, 'Ida', { org: me.org, register: false });
  const storage = await pinsOf(server, me, [hal]);
  await resetKeys(hal);
  const harness = await openAsMe(me, { storage });
  const { page, shell } = harness;
  await page.evaluate(() => kavriTest.fillEveryoneChannels());
  const posts = apiCalls(shell, 'POST', `channels/${room.id}/members`);
  assert.equal(posts.length, 1);
  const [entry] = posts[0].args.body.members;
  assert.deepEqual([entry.user, entry.envelopes.map((e) => e.version)], [gil.id, [1, 2]]);
  for (const e of entry.envelopes) {
    assert.equal(await opens(gil, room.uid, e, me), Buffer.from(await crypto.subtle.exportKey('raw', room.keys.get(e.version))).toString('base64'));
  }
  assert.deepEqual(await page.evaluate(() => kavriTest.organizationMembers(kavriTest.state.me.org).map((id) => kavriTest.state.users.get(id).name)), ['Ann', 'Gil'],
    'Hal waits for a person to confirm his keys');

  // Another owner's page got there first.
  const jon = await keyedPerson(server, 'Jon', { org: me.org });
  await page.evaluate(async (id) => {
    const fresh = await kavriTest.B.api('GET', 'channels/' + id);
    kavriTest.state.channels.set(id, kavriTest.decorate(fresh, kavriTest.state.channels.get(id)));
    await kavriTest.refreshDirectory();
  }, room.id);
  server.control.fault({ method: 'POST', path: `channels/${room.id}/members`, status: 409, code: 'already_member', message: 'Already in.', times: 1 });
  const warnings = harness.consoleMessages.filter((m) => m.type === 'warning').length;
  await page.evaluate(() => kavriTest.fillEveryoneChannels());
  assert.equal(apiCalls(shell, 'POST', `channels/${room.id}/members`).at(-1).args.body.members[0].user, jon.id);
  assert.equal(harness.consoleMessages.filter((m) => m.type === 'warning').length, warnings);
  await harness.close();
});

// Seals a message under the current key of the record `ensureRotated` gives
// and posts it, as a write does.
const write = (page, text) => page.evaluate(async (t) => {
  const channel = await kavriTest.ensureRotated(window.__stale);
  const key = await kavriTest.channelKey(channel, channel.key_version);
  const clientId = kavriTest.C.uuid();
  const sealed = await kavriTest.C.seal({
    key, kind: 'msg', channelId: channel.uid, version: channel.key_version, senderId: kavriTest.state.me.id, senderIdv: kavriTest.state.identity.version,
    itemId: clientId, payload: { t, m: [], e: false, ts: Date.now() }, signPrivate: kavriTest.state.keys.sign,
  });
  const posted = await kavriTest.B.api('POST', 'channels/' + channel.id + '/messages', {
    client_id: clientId, key_version: channel.key_version, sender_identity_version: kavriTest.state.identity.version, ...sealed,
    attachments: [], kind: 'message', notify: { m: [], e: false },
  });
  return posted.key_version;
}, text);

test('two pages rotate at once: one wins; the other refetches and writes with the winner\u2019s key', async () => {
  const ada = await keyedPerson(server, 'Ada', { orgName: 'Ada & Co' });
  const bea = await keyedPerson(server, 'Bea', { org: ada.org });
  const cal = await keyedPerson(server, 'Cal', { org: ada.org });
  const room = await keyedChannel(ada, [bea, cal], { name: 'race' });
  const pages = [await openAsMe(ada), await openAsMe(bea)];
  for (const { page } of pages) await page.evaluate((id) => kavriTest.rotationRetryAt.set(id, Infinity), room.id); // no quiet rotation
  assert.equal((await cal.api('DELETE', `channels/${room.id}/members/${cal.id}`, {})).status, 204);
  // Both take the record asking for a new key before either has made one.
  for (const { page } of pages) {
    await page.evaluate(async (id) => { window.__stale = await kavriTest.B.api('GET', 'channels/' + id); }, room.id);
  }
  assert.deepEqual(await Promise.all(pages.map(({ page }, i) => write(page, 'from ' + i))), [2, 2]);

  assert.deepEqual(pages.map(({ shell }) => apiCalls(shell, 'POST', `channels/${room.id}/keys`).length), [1, 1], 'each page tried once');
  const winner = server.db.channelById.get(room.id).envelopes.find((e) => e.version === 2).wrapped_by;
  const { shell: loser } = pages[winner === ada.id ? 1 : 0];
  const tried = loser.calls.findIndex((c) => c.command === 'api' && c.args.path === `channels/${room.id}/keys`);
  assert.ok(loser.calls.slice(tried).some((c) => c.command === 'api' && c.args.method === 'GET' && c.args.path === `channels/${room.id}`),
    'the loser refetched');
  assert.equal(await rawKey(pages[0].page, room.id, 2), await rawKey(pages[1].page, room.id, 2), 'one key for version 2');
  const record = server.db.channelById.get(room.id);
  assert.equal(record.key_version, 2);
  assert.equal(record.envelopes.filter((e) => e.version === 2).length, 2, 'Ada and Bea, not Cal');
  for (const harness of pages) await harness.close();
});

test('a quiet rotation waits while a member\u2019s keys were reset; the next write asks, and a cancel changes nothing', async () => {
  const me = await keyedPerson(server, 'Ron', { orgName: 'Ron & Co' });
  const ben = await keyedPerson(server, 'Ben', { org: me.org });
  const cal = await keyedPerson(server, 'Cal', { org: me.org });
  const room = await keyedChannel(me, [ben, cal], { name: 'quiet' });
  const storage = await pinsOf(server, me, [ben]);
  await resetKeys(ben);
  const harness = await openAsMe(me, { storage });
  const { page, shell } = harness;
  assert.equal((await cal.api('DELETE', `channels/${room.id}/members/${cal.id}`, {})).status, 204);
  assert.equal(await page.evaluate(async (id) => {
    await kavriTest.refreshChannel(id);
    kavriTest.scheduleRotation(id);
    return kavriTest.rotating.has(id);
  }, room.id), true);
  await page.waitForFunction((id) => !kavriTest.rotating.has(id), room.id);
  assert.equal(apiCalls(shell, 'POST', `channels/${room.id}/keys`).length, 0, 'nothing rotated quietly');
  assert.equal(await page.evaluate((id) => kavriTest.rotationRetryAt.has(id), room.id), false, 'not a failure');

  const ask = async () => {
    await page.evaluate((id) => { window.__asked = kavriTest.ensureRotated(kavriTest.state.channels.get(id)).then((c) => c.key_version, (e) => e.message); }, room.id);
    await page.waitForSelector('.dialog h2:has-text("Keys changed")');
    return page.evaluate(() => [document.querySelector('.dialog .dialog-copy').textContent,
      [...document.querySelectorAll('.dialog .fingerprint-row')].map((row) => row.textContent)]);
  };
  assert.deepEqual(await ask(), ['Ben has new keys. Check each fingerprint with them before your computer shares the channel key.',
    ['Ben' + await kc.fingerprint(ben.record)]]);
  await page.click('.dialog button:has-text("Cancel")');
  assert.equal(await page.evaluate(() => window.__asked), 'cancelled');
  assert.equal(apiCalls(shell, 'POST', `channels/${room.id}/keys`).length, 0);

  await ask();
  const directory = apiCalls(shell, 'GET', 'directory').length;
  await page.click('.dialog button:has-text("Share the key")');
  assert.equal(await page.evaluate(() => window.__asked), 2);
  assert.equal(apiCalls(shell, 'GET', 'directory').length, directory, 'everyone left has keys: no directory refresh');
  const [rotation] = apiCalls(shell, 'POST', `channels/${room.id}/keys`);
  assert.deepEqual(rotation.args.body.envelopes.map((e) => [e.recipient, e.recipient_identity_version]), [[me.id, me.idv], [ben.id, ben.idv]]);
  assert.deepEqual(await page.evaluate((id) => [kavriTest.state.users.get(id).trust, kavriTest.state.pins[id].v], ben.id), ['ok', ben.idv]);
  await harness.close();
});

test('a quiet rotation that fails waits 60 seconds; one that another rotation beat refetches the channel', async () => {
  const me = await keyedPerson(server, 'Sia', { orgName: 'Sia & Co' });
  const ann = await keyedPerson(server, 'Ann', { org: me.org });
  const cal = await keyedPerson(server, 'Cal', { org: me.org });
  const nob = await keyedPerson(server, 'Nob', { org: me.org, register: false });
  const room = await keyedChannel(me, [ann, cal, nob], { name: 'retry' });
  assert.equal((await cal.api('DELETE', `channels/${room.id}/members/${cal.id}`, {})).status, 204);
  server.control.fault({ method: 'POST', path: `channels/${room.id}/keys`, status: 503, message: 'Busy.', times: 1 });
  const harness = await openAsMe(me, { installClock: true });
  const { page, shell } = harness;
  // Start-up schedules it (the paused clock holds it); it starts within 2.8 seconds.
  await page.waitForFunction((id) => kavriTest.rotating.has(id), room.id);
  const directory = apiCalls(shell, 'GET', 'directory').length;
  await page.clock.runFor(2800);
  await page.waitForFunction((id) => !kavriTest.rotating.has(id), room.id);
  assert.equal(apiCalls(shell, 'GET', 'directory').length, directory + 1, 'Nob has no keys: the directory is asked once');
  assert.deepEqual(apiCalls(shell, 'POST', `channels/${room.id}/keys`)[0].args.body.envelopes.map((e) => e.recipient), [me.id, ann.id]);
  assert.equal(await page.evaluate((id) => kavriTest.rotationRetryAt.get(id) - Date.now(), room.id), 60000);
  assert.equal(await page.evaluate((id) => { kavriTest.scheduleRotation(id); return kavriTest.rotating.has(id); }, room.id), false, 'not again for a minute');

  // Meanwhile Ann made version 2: the next attempt loses and fetches the channel.
  await rotateChannel(ann, room, [me, ann], { name: 'retry' });
  await page.clock.runFor(60000);
  assert.equal(await page.evaluate((id) => { kavriTest.scheduleRotation(id); return kavriTest.rotating.has(id); }, room.id), true);
  const fetches = apiCalls(shell, 'GET', `channels/${room.id}`).length;
  await page.clock.runFor(2800);
  await page.waitForFunction((id) => !kavriTest.rotating.has(id) && kavriTest.state.channels.get(id).key_version === 2, room.id);
  assert.equal(apiCalls(shell, 'POST', `channels/${room.id}/keys`).length, 2);
  assert.equal(apiCalls(shell, 'GET', `channels/${room.id}`).length, fetches + 1);
  assert.equal(await page.evaluate((id) => kavriTest.state.channels.get(id).rotation_needed, room.id), false);
  assert.notEqual(await rawKey(page, room.id, 2), null, 'the winner’s key opens');
  await harness.close();
});

test('hostile: my keys replaced in the directory; new channels and rotations still wrap to the keys this device holds', async () => {
  const me = await keyedPerson(server, 'Uma', { orgName: 'Uma & Co' });
  const ann = await keyedPerson(server, 'Ann', { org: me.org });
  const cal = await keyedPerson(server, 'Cal', { org: me.org });
  const room = await keyedChannel(me, [ann, cal], { name: 'held' });
  assert.equal((await cal.api('DELETE', `channels/${room.id}/members/${cal.id}`, {})).status, 204);
  const told = await server.control.alter({ kind: 'identity', user: me.id });
  try {
    const harness = await openAsMe(me);
    const { page, shell } = harness;
    assert.equal(await page.evaluate(() => kavriTest.state.users.get(kavriTest.state.me.id).trust), 'mismatch');

    const made = await page.evaluate((id) => kavriTest.createChannel('channel', [id], { name: 'mine', topic: '' }).then((c) => c.id), ann.id);
    const created = apiCalls(shell, 'POST', 'channels')[0].args.body;
    const mine = created.envelopes.find((e) => e.recipient === me.id);
    assert.equal(await opens(me, created.uid, mine, me), await opens(ann, created.uid, created.envelopes.find((e) => e.recipient === ann.id), me));
    assert.equal(await page.evaluate((id) => kavriTest.channelMeta(kavriTest.state.channels.get(id)).then((meta) => meta.name), made), 'mine');

    assert.equal(await page.evaluate((id) => kavriTest.ensureRotated(kavriTest.state.channels.get(id)).then((c) => c.key_version), room.id), 2);
    const rotated = apiCalls(shell, 'POST', `channels/${room.id}/keys`)[0].args.body.envelopes.find((e) => e.recipient === me.id);
    await opens(me, room.uid, rotated, me);
    assert.notEqual(await rawKey(page, room.id, 2), null);

    await page.evaluate(() => kavriTest.openSettings('security'));
    await page.waitForFunction(() => document.querySelector('.settings-pane .fingerprint-large').textContent !== '');
    const shown = await page.evaluate(() => document.querySelector('.settings-pane .fingerprint-large').textContent);
    assert.equal(shown, await kc.fingerprint(me.record));
    assert.notEqual(shown, await kc.fingerprint(told.record));
    await harness.close();
  } finally {
    server.control.unalter();
  }
});

test('hostile: my copy of a key from a wrapper version nobody has: one directory refresh, then not opened, shared or written under', async () => {
  const me = await keyedPerson(server, 'Vic', { orgName: 'Vic & Co' });
  const ann = await keyedPerson(server, 'Ann', { org: me.org });
  const nob = await keyedPerson(server, 'Nob', { org: me.org, register: false });
  const cal = await keyedPerson(server, 'Cal', { org: me.org });
  const room = await keyedChannel(me, [ann, nob], { name: 'spoof' });
  await publishIdentity(nob); // owed version 1 from my page
  // The server answers a record for Ann's next version, and names it as the maker of my copy.
  const phantom = await server.control.lie({ user: ann.id, kind: 'phantom' });
  await server.control.alter({ kind: 'wrapper', channel: room.id, user: me.id, version: 1, by: ann.id, idv: phantom.version });
  try {
    const harness = await openAsMe(me, { storage: { [`kavri-chat:active:${server.origin}`]: room.id } });
    const { page, shell } = harness;
    const directory = () => apiCalls(shell, 'GET', 'directory').length;
    await page.evaluate((id) => kavriTest.shareWithInvited(id), room.id);
    assert.equal(await rawKey(page, room.id, 1), null);
    const before = directory();
    await page.evaluate((id) => {
      kavriTest.state.channelKeys.delete(id); // forget the failed attempt: ask afresh
      const channel = kavriTest.state.channels.get(id);
      return Promise.all([kavriTest.channelKey(channel, 1), kavriTest.channelKey(channel, 1)]);
    }, room.id);
    assert.equal(directory(), before + 1, 'one refresh for the unseen version');
    assert.equal(shell.callsOf('api').filter((c) => c.args.path.startsWith('identities/')).length, 0, 'the lie is never asked for');
    assert.equal(apiCalls(shell, 'POST', `channels/${room.id}/envelopes`).length, 0, 'Nob is not given it');

    // Adding someone shares no version this page does not hold.
    await page.evaluate((id) => kavriTest.inviteDialog(kavriTest.state.channels.get(id)), room.id);
    await page.check('.dialog .person:has-text("Cal") input');
    await page.click('.dialog button[type=submit]');
    await page.waitForFunction(() => !document.querySelector('.dialog'));
    assert.deepEqual(apiCalls(shell, 'POST', `channels/${room.id}/members`)[0].args.body.members, [{ user: cal.id, envelopes: [] }]);

    // Nothing is written under it: a rename stops with the sentence, as does a write that needs a new key.
    await page.evaluate((id) => kavriTest.renameDialog(kavriTest.state.channels.get(id)), room.id);
    await page.fill('.dialog input >> nth=0', 'renamed');
    await page.click('.dialog button[type=submit]');
    await page.waitForFunction(() => document.querySelector('.toast-error'));
    assert.equal(await page.evaluate(() => document.querySelector('.toast-error').textContent), "You do not have this conversation's current key.");
    assert.equal(apiCalls(shell, 'PATCH').length, 0);
    assert.equal(await page.evaluate((id) => kavriTest.ensureRotated({ ...kavriTest.state.channels.get(id), rotation_needed: true }).then(() => 'rotated', (e) => e.message), room.id),
      "You do not have this conversation's current key.");
    assert.equal(apiCalls(shell, 'POST', `channels/${room.id}/keys`).length, 0);
    await harness.close();
  } finally {
    server.control.unalter();
  }
});
