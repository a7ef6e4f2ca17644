// The details panel: what each member's row offers by my role, the kind of
// conversation, their keys and mine; the verify dialog; and its actions
// against devserver people with real keys (renaming, adding people with or
// without history, removing with a new key, leaving).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedInOptions, HOLD_START } from '../support/index.mjs';
import { serverSuite, server } from '../support/server-suite.mjs';
import { keyedPerson, keyedChannel, rotateChannel, resetKeys } from '../../../devserver/testkit.mjs';
import { kavriCrypto } from '../../../devserver/lib/kcrypto.mjs';

const { suite } = serverSuite();
const kc = kavriCrypto();

// People of the tables: me (Mia), and one of each kind of member.
const PEOPLE = [
  { id: 1, name: 'Mia', org: 10, identity: { version: 1 }, trust: 'verified', fingerprint: 'MIA' },
  { id: 2, name: 'Ann', org: 10, identity: { version: 1 }, trust: 'ok', fingerprint: 'ANN' },
  { id: 3, name: 'Ben', org: 10, identity: null, trust: 'none' },
  { id: 4, name: 'Cat', org: 10, identity: { version: 1 }, trust: 'mismatch', fingerprint: 'CAT' },
  { id: 5, name: 'Dan', org: 20, identity: { version: 2 }, trust: 'reset', fingerprint: 'DAN' },
  { id: 6, name: 'Eve', org: 10, identity: { version: 1 }, trust: 'verified', fingerprint: 'EVE' },
  { id: 7, name: 'Fay', org: 10, identity: { version: 1 }, trust: 'new', fingerprint: 'FAY' },
];
// [user, needs_key, awaiting_keys]: Ben was added before he set up, Eve after
// she did; Cat, Dan and Fay lack the current key with nothing waiting for
// them that the server can give by itself.
const MEMBERS = [[1, false, []], [2, false, []], [3, true, [1, 2]], [6, true, [2]], [4, true, [1]], [5, true, [1, 2]], [7, true, []]];

function setUp(page, channel, prefs) {
  return page.evaluate(([people, record, notifyDefault]) => {
    kavriTest.state.config = { origin: 'http://tables.test', platform: 'linux', updates: false };
    kavriTest.state.me = { id: 1, name: 'Mia' };
    kavriTest.state.identity = { version: 1 };
    kavriTest.state.prefs = { ...kavriTest.state.prefs, notify_default: notifyDefault };
    kavriTest.state.users = new Map(people.map((user) => [user.id, { ...user }]));
    kavriTest.state.meta.set(record.id + ':sealed', { name: 'ops', topic: '' });
    kavriTest.state.channels = new Map([[record.id, record]]);
    kavriTest.state.active = record.id;
    kavriTest.state.detailsOpen = true;
    kavriTest.renderDetails();
  }, [PEOPLE, channel, prefs || 'mentions']);
}

// The panel as text: section headings, rows "name | role | tools", and the
// buttons and sentences outside the rows.
const panel = (page) => page.evaluate(() => {
  const details = kavriTest.$('details');
  const label = (node) => node.getAttribute('aria-label') || node.textContent;
  return {
    sections: [...details.querySelectorAll('.details-section')].map((s) => (s.querySelector('h3') || { textContent: '-' }).textContent),
    rows: [...details.querySelectorAll('.member-row')].map((row) => [
      row.querySelector('.person-text b').textContent,
      row.querySelector('.person-text span').textContent,
      ...[...row.querySelectorAll('.member-tools > *')].map(label),
    ].join(' | ')),
    buttons: [...details.querySelectorAll('.details-section > button')].map(label),
    prints: [...details.querySelectorAll('.fingerprint-row')].map((row) =>
      [...row.children].map((n) => (n.tagName === 'CODE' ? '<' + n.textContent + '>' : n.textContent)).join(' ')),
    copy: [...details.querySelectorAll('.details-copy')].map((p) => p.textContent),
    levels: [...details.querySelectorAll('select option')].map((o) => o.textContent),
  };
});

function channelRecord({ kind = 'channel', role = 'owner', holds = true, everyone = false, members = MEMBERS } = {}) {
  return {
    id: 42,
    uid: 'u',
    kind,
    role,
    everyone,
    organization: { id: 10, name: 'Kavri Labs' },
    key_version: 2,
    notify: 'default',
    meta: kind === 'channel' ? { v: 2, ct: 'sealed' } : null,
    envelopes: [{ version: 1, recipient_identity_version: 1 }, ...(holds ? [{ version: 2, recipient_identity_version: 1 }] : [])],
    members: members.map(([user, needsKey, awaiting]) => ({ user, role: user === 1 ? 'owner' : 'member', needs_key: needsKey, awaiting_keys: awaiting })),
  };
}

test('member tools: owner or not, channel, direct or everyone-channel, invited before or after setting up, with or without my current key', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    const owner = [
      'Mia (you) | Owner',
      'Ann | Member | Remove Ann',
      'Ben | Member · gets access when they first open Kavri Chat | Remove Ben',
      'Eve | Member · getting access | Remove Eve',
      'Cat | Member | Restore access | Key warning | Remove Cat',
      'Dan | Member | Restore access | Remove Dan',
      'Fay | Member | Restore access | Remove Fay',
    ];
    const cases = [
      ['owner of a channel with the current key', {}, owner, ['Edit name and topic', 'Add people', 'Leave channel']],
      ['owner without the current key', { holds: false }, owner.map((row) => row.replace('Restore access', 'Locked')), ['Leave channel']],
      ['member with the current key', { role: 'member' }, owner.map((row) => row.replace(/ \| Remove \w+$/, '')), ['Leave channel']],
      ['owner of an everyone-channel', { everyone: true }, owner.map((row) => (row.startsWith('Dan') ? row : row.replace(/ \| Remove \w+$/, ''))),
        ['Edit name and topic', 'Add people']],
      ['direct conversation', { kind: 'direct', members: MEMBERS.slice(0, 2) }, ['Mia (you) | Owner', 'Ann | Member'], []],
    ];
    for (const [what, options, rows, buttons] of cases) {
      await setUp(page, channelRecord(options));
      const drawn = await panel(page);
      assert.deepEqual(drawn.rows, rows, what);
      assert.deepEqual(drawn.buttons, buttons, what);
    }

    await setUp(page, channelRecord({ kind: 'direct', members: MEMBERS.slice(0, 2) }));
    const direct = await panel(page);
    assert.deepEqual(direct.sections, ['Notifications', 'People · 2', 'Encryption']);
    assert.deepEqual(direct.levels, [], 'no level select');
    assert.equal(direct.copy[0], 'Direct messages always notify you, and their calls always ring.');

    await setUp(page, channelRecord({ everyone: true }), 'none');
    const everyone = await panel(page);
    assert.deepEqual(everyone.sections, ['About', 'Notifications', 'People · 7', 'Encryption', '-']);
    assert.deepEqual(everyone.copy, [
      'No topic', 'Everyone at Kavri Labs New people are added as they set up Kavri Chat.',
      'Key version 2. Compare fingerprints with a teammate in person or on a call to be sure nobody is in the middle.',
      'This channel includes everyone at Kavri Labs, so it cannot be left.',
    ]);
    assert.deepEqual(everyone.levels, ['Use my default (Direct messages only)', 'All messages', 'Mentions and direct messages', 'Nothing']);
    assert.deepEqual(everyone.prints, ['Mia <MIA>', 'Ann <ANN> Verify', 'Eve <EVE> Verified', 'Cat <CAT> Review', 'Dan <DAN> Review', 'Fay <FAY> Verify']);
    await setUp(page, channelRecord());
    assert.equal((await panel(page)).levels[0], 'Use my default (Mentions and DMs)');

    // Closing hides the panel and says so in the header's state.
    await page.evaluate(() => document.querySelector('.details-head button[aria-label="Close details"]').click());
    assert.deepEqual(await page.evaluate(() => [kavriTest.state.detailsOpen, kavriTest.$('details').hidden]), [false, true]);
  });
});

test('verify: the text follows the trust; "It matches" stores the keys shown as verified', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    await setUp(page, channelRecord());
    const opened = async (id) => {
      await page.evaluate((userId) => kavriTest.verifyDialog(kavriTest.state.users.get(userId)), id);
      const text = await page.evaluate(() => [...document.querySelectorAll('.dialog')].pop().querySelector('.dialog-copy').textContent);
      const print = await page.evaluate(() => [...document.querySelectorAll('.dialog')].pop().querySelector('.fingerprint-large').textContent);
      return [text, print];
    };
    assert.deepEqual(await opened(4), ['The server handed out different keys for Cat without a reset. That should never happen. ' +
      'Do not share anything with them until the fingerprint below matches what they see on their own computer.', 'CAT']);
    await page.click('.dialog button:has-text("Not now")');
    assert.deepEqual(await opened(5), ['Dan reset their keys. Check the new fingerprint with them before trusting it.', 'DAN']);
    await page.keyboard.press('Escape');
    assert.deepEqual(await opened(2), ['Ask Ann to open Settings, Security in Kavri Chat and read out their fingerprint. ' +
      'If it matches, mark them verified.', 'ANN']);
    await page.click('.dialog button:has-text("It matches")');
    assert.deepEqual(await page.evaluate(() => [kavriTest.state.users.get(2).trust, kavriTest.load('kavri-chat:pins:http://tables.test:1', {})[2],
      document.querySelectorAll('.dialog').length]), ['verified', { v: 1, fp: 'ANN', verified: true }, 0]);
    assert.ok((await panel(page)).prints.includes('Ann <ANN> Verified'), 'the panel is drawn again');

    // A person without a name goes by their address, or as one who left.
    for (const [email, shown] of [['dan@kavri.test', 'dan@kavri.test'], [undefined, 'Former staff member']]) {
      await page.evaluate((email) => { Object.assign(kavriTest.state.users.get(5), { name: '', email }); kavriTest.renderDetails(); }, email);
      assert.ok((await panel(page)).prints.includes(shown + ' <DAN> Review'), shown);
      const [text] = await opened(5);
      assert.ok(text.startsWith(shown + ' reset their keys.'), text);
      assert.equal(await page.evaluate(() => [...document.querySelectorAll('.dialog')].pop().querySelector('h2').textContent), 'Verify ' + shown);
      // The same name where a key change is confirmed before sharing.
      assert.equal(await page.evaluate(() => kavriTest.fingerprintRow(kavriTest.state.users.get(5)).firstChild.textContent), shown);
      await page.evaluate(() => { while (kavriTest.dialogStack.length) kavriTest.dialogStack[kavriTest.dialogStack.length - 1](); });
    }
  });
});

// ---------------------------------------------------------------- actions against devserver

async function openAsMe(me, channelId, storage = {}) {
  const harness = await suite.open(await signedInOptions(server, me, {
    storage: { [`kavri-chat:active:${server.origin}`]: channelId, ...storage },
  }));
  await harness.page.waitForFunction((id) => document.body.dataset.screen === 'app' && kavriTest.state.active === id, channelId);
  await harness.page.evaluate(() => {
    kavriTest.state.detailsOpen = true;
    kavriTest.renderDetails();
  });
  return harness;
}

const apiCalls = (shell, method, path) => shell.callsOf('api').filter((c) => c.args.method === method && (!path || c.args.path === path));
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.className + ': ' + t.textContent));

test('renaming: trimmed, sealed under the current key, opened at once; a refusal keeps the dialog with its button', async () => {
  const me = await keyedPerson(server, 'Ria', { orgName: 'Ria & Co' });
  const ann = await keyedPerson(server, 'Ann', { org: me.org });
  const room = await keyedChannel(me, [ann], { name: 'before', topic: 'old topic' });
  const harness = await openAsMe(me, room.id);
  const { page, shell } = harness;
  await page.click('.details-section button:has-text("Edit name and topic")');
  await page.waitForFunction(() => document.querySelector('.dialog input').value === 'before');
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('.dialog input')].map((i) => i.maxLength).join()), '80,200');
  await page.fill('.dialog input >> nth=0', '  after  ');
  await page.fill('.dialog input >> nth=1', ' new topic ');

  server.control.fault({ method: 'PATCH', path: `channels/${room.id}`, status: 503, message: 'Not now, try again.', times: 1 });
  await page.click('.dialog button[type=submit]');
  await page.waitForFunction(() => document.querySelector('.toast-error'));
  assert.deepEqual(await page.evaluate(() => {
    const button = document.querySelector('.dialog button[type=submit]');
    return [button.textContent, button.disabled, document.querySelector('.toast-error').textContent];
  }), ['Save', false, 'Not now, try again.']);

  await page.click('.dialog button[type=submit]');
  await page.waitForFunction(() => !document.querySelector('.dialog'));
  const patch = apiCalls(shell, 'PATCH').pop().args.body;
  assert.equal(patch.key_version, 1);
  const opened = await kc.open({
    key: room.keys.get(1), kind: 'meta', channelId: room.uid, version: 1, senderId: me.id, senderIdv: me.idv, itemId: '',
    iv: patch.meta.iv, ct: patch.meta.ct, sig: patch.meta.sig, signPublic: me.pub.sign,
  });
  assert.deepEqual(opened, { name: 'after', topic: 'new topic' });
  assert.deepEqual(await page.evaluate((id) => [kavriTest.channelTitleSync(kavriTest.state.channels.get(id)), document.querySelector('.details-name').textContent,
    document.querySelector('.conv-title-text b').textContent], room.id), ['after', 'after', 'after'], 'opened and drawn at once');
  await harness.close();
});

test('adding people: every version I hold or only the current one; people without keys are owed; a key warning stops it all', async () => {
  const me = await keyedPerson(server, 'Ivo', { orgName: 'Ivo & Co' });
  const [ann, cal, dee] = await Promise.all(['Ann', 'Cal', 'Dee'].map((name) => keyedPerson(server, name, { org: me.org })));
  const nob = await keyedPerson(server, 'Nob', { org: me.org, register: false });
  const fen = await keyedPerson(server, 'Fen', { org: me.org });
  let room = await keyedChannel(me, [ann], { name: 'history' });
  room = await rotateChannel(me, room, [me, ann], { name: 'history' });
  room = await rotateChannel(me, room, [me, ann], { name: 'history' });
  // My copy of version 2 is served as made by a version of my keys that
  // nobody has: this page does not hold version 2.
  await server.control.alter({ kind: 'wrapper', channel: room.id, user: me.id, version: 2 });
  const harness = await openAsMe(me, room.id);
  const { page, shell } = harness;

  const invite = async (names, history) => {
    await page.evaluate((id) => kavriTest.inviteDialog(kavriTest.state.channels.get(id)), room.id);
    for (const name of names) await page.check(`.dialog .person:has-text("${name}") input`);
    if (!history) await page.uncheck('.dialog label.check input');
    await page.click('.dialog button[type=submit]');
  };
  await invite(['Cal', 'Nob'], true);
  await page.waitForFunction(() => !document.querySelector('.dialog'));
  const first = apiCalls(shell, 'POST', `channels/${room.id}/members`).pop().args.body.members;
  assert.deepEqual(first.map((m) => m.envelopes ? [m.user, m.envelopes.map((e) => e.version)] : m),
    [[cal.id, [1, 3]], { user: nob.id, history: true }], 'version 2 is not mine to share');
  const key3 = await kc.unwrapKey({ envelope: first[0].envelopes[1], channelId: room.uid, recipientId: cal.id, myEcdh: cal.keys.ecdh, wrapperSign: me.pub.sign });
  assert.deepEqual(Buffer.from(await crypto.subtle.exportKey('raw', key3)), Buffer.from(await crypto.subtle.exportKey('raw', room.keys.get(3))));

  await invite(['Dee'], false);
  await page.waitForFunction(() => !document.querySelector('.dialog'));
  assert.deepEqual(apiCalls(shell, 'POST', `channels/${room.id}/members`).pop().args.body.members.map((m) => m.envelopes.map((e) => e.version)), [[3]]);
  assert.match((await panel(page)).rows.join('\n'), /Nob \| Member · gets access when they first open Kavri Chat/);

  // Someone whose keys were reset since this device pinned them is asked
  // about first: declining keeps the dialog and sends nothing.
  await resetKeys(fen);
  await page.evaluate(() => kavriTest.refreshDirectory());
  let posts = apiCalls(shell, 'POST', `channels/${room.id}/members`).length;
  await invite(['Fen'], false);
  await page.waitForSelector('.dialog h2:has-text("Keys changed")');
  await page.click('.dialog-backdrop:last-child button:has-text("Cancel")');
  await page.waitForFunction(() => document.querySelector('.dialog button[type=submit]').textContent === 'Add');
  assert.equal(apiCalls(shell, 'POST', `channels/${room.id}/members`).length, posts);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.toast-error').length), 0, 'a declined question shows nothing');
  await page.click('.dialog button[type=submit]');
  await page.click('.dialog-backdrop:last-child button:has-text("Share the key")');
  await page.waitForFunction(() => !document.querySelector('.dialog'));
  const [fenEntry] = apiCalls(shell, 'POST', `channels/${room.id}/members`).pop().args.body.members;
  assert.deepEqual([fenEntry.user, fenEntry.envelopes.map((e) => [e.version, e.recipient_identity_version])], [fen.id, [[3, fen.idv]]]);
  assert.equal(await page.evaluate((id) => kavriTest.state.pins[id].v, fen.id), fen.idv, 'the keys shown are trusted');

  // Keys that turn out to contradict the pin while the dialog is open end
  // the whole action; the dialog stays.
  const eli = await keyedPerson(server, 'Eli', { org: me.org });
  await page.evaluate(() => kavriTest.refreshDirectory());
  posts = apiCalls(shell, 'POST', `channels/${room.id}/members`).length;
  await page.evaluate((id) => kavriTest.inviteDialog(kavriTest.state.channels.get(id)), room.id);
  await page.check('.dialog .person:has-text("Eli") input');
  await server.control.lie({ user: eli.id, kind: 'swap' });
  await page.evaluate(() => kavriTest.refreshDirectory());
  await page.click('.dialog button[type=submit]');
  await page.waitForFunction(() => document.querySelector('.toast-error'));
  assert.match((await toasts(page)).pop(), /The keys the server gave for Eli changed without a reset/);
  assert.equal(apiCalls(shell, 'POST', `channels/${room.id}/members`).length, posts);
  assert.equal(await page.evaluate(() => document.querySelector('.dialog button[type=submit]').textContent), 'Add');
  server.control.unalter();
  await harness.close();
});

test('removing a member makes a new key for the rest in the same request, after asking about reset keys; leaving removes the channel here', async () => {
  const me = await keyedPerson(server, 'Ola', { orgName: 'Ola & Co' });
  const [ann, ben] = await Promise.all(['Ann', 'Ben'].map((name) => keyedPerson(server, name, { org: me.org })));
  const room = await keyedChannel(me, [ann, ben], { name: 'crew' });
  const other = await keyedChannel(ann, [me], { name: 'elsewhere' });
  // Both replaced the keys this device pinned: only Ann, who stays, is asked about.
  const pins = { [`kavri-chat:pins:${server.origin}:${me.id}`]: Object.fromEntries(await Promise.all([ann, ben].map(async (p) =>
    [p.id, { v: p.idv, fp: await kc.fingerprint(p.record), verified: false }]))) };
  await Promise.all([resetKeys(ann), resetKeys(ben)]);
  const harness = await openAsMe(me, room.id, pins);
  const { page, shell } = harness;

  // Declining either question changes nothing.
  await page.click('.member-row button[aria-label="Remove Ben"]');
  await page.click('.dialog button:has-text("Cancel")');
  await page.click('.member-row button[aria-label="Remove Ben"]');
  assert.equal(await page.evaluate(() => document.querySelector('.dialog .dialog-copy').textContent),
    'They stop receiving messages at once. Your computer makes a new channel key and shares it with everyone else, so nothing sent from now on can be read with the key they had.');
  const removeAndAsk = async () => {
    await page.click('.dialog button:has-text("Remove")');
    await page.waitForSelector('.dialog h2:has-text("Keys changed")');
    return page.evaluate(() => document.querySelector('.dialog .dialog-copy').textContent);
  };
  assert.equal(await removeAndAsk(), 'Ann has new keys. Check each fingerprint with them before your computer shares the channel key.');
  await page.click('.dialog button:has-text("Cancel")');
  await page.waitForFunction(() => !document.querySelector('.dialog'));
  assert.equal(apiCalls(shell, 'DELETE').length, 0);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.toast-error').length), 0);
  await page.click('.member-row button[aria-label="Remove Ben"]');
  await removeAndAsk();
  await page.click('.dialog button:has-text("Share the key")');
  await page.waitForFunction(() => [...document.querySelectorAll('.details-copy')].some((p) => p.textContent.startsWith('Key version 2.')));
  const removal = apiCalls(shell, 'DELETE', `channels/${room.id}/members/${ben.id}`);
  assert.equal(removal.length, 1);
  const { rotation } = removal[0].args.body;
  assert.deepEqual(rotation.envelopes.map((e) => [e.recipient, e.version, e.recipient_identity_version]), [[me.id, 2, me.idv], [ann.id, 2, ann.idv]]);
  assert.ok(rotation.meta, 'the name sealed anew');
  assert.deepEqual((await panel(page)).rows.map((row) => row.split(' | ')[0]), ['Ola (you)', 'Ann']);
  // Ben's reads and writes are refused from now on.
  assert.equal((await ben.api('GET', `channels/${room.id}/messages`)).status, 404);
  assert.equal((await ben.api('POST', `channels/${room.id}/messages`, {})).status, 404);
  // The new key is cached beside the old one.
  assert.deepEqual(await page.evaluate((id) => [...kavriTest.state.channelKeys.get(id).keys()].sort(), room.id), [1, 2]);

  await page.evaluate((id) => kavriTest.selectChannel(id), other.id);
  await page.click('.details-section button:has-text("Leave channel")');
  assert.equal(await page.evaluate(() => document.querySelector('.dialog h2').textContent), 'Leave elsewhere');
  await page.click('.dialog button:has-text("Leave")');
  await page.waitForFunction((id) => !kavriTest.state.channels.has(id), other.id);
  assert.ok((await toasts(page)).includes('toast: You left the channel.'));
  assert.equal(await page.evaluate(() => kavriTest.state.active), room.id, 'the next conversation opens');
  await harness.close();
});

test('restoring access: the new fingerprint is confirmed first; then the owed versions go to the new keys, trusted from now on', async () => {
  const me = await keyedPerson(server, 'Pia', { orgName: 'Pia & Co' });
  const ben = await keyedPerson(server, 'Ben', { org: me.org });
  let room = await keyedChannel(me, [ben], { name: 'again' });
  room = await rotateChannel(me, room, [me, ben], { name: 'again' });
  // This device pinned Ben's first keys; then he replaced them.
  const pins = { [`kavri-chat:pins:${server.origin}:${me.id}`]: { [ben.id]: { v: ben.idv, fp: await kc.fingerprint(ben.record), verified: false } } };
  await resetKeys(ben);
  const harness = await openAsMe(me, room.id, pins);
  const { page, shell } = harness;
  assert.match((await panel(page)).rows.find((row) => row.startsWith('Ben')), /^Ben \| Member \| Restore access \| Remove Ben$/);

  const ask = async () => {
    await page.click('.member-row button:has-text("Restore access")');
    return page.evaluate(() => {
      const dialog = [...document.querySelectorAll('.dialog')].pop();
      return [dialog.querySelector('h2').textContent, dialog.querySelector('.dialog-copy').textContent,
        dialog.querySelector('.fingerprint-large').textContent, dialog.querySelector('button.primary').textContent];
    });
  };
  assert.deepEqual(await ask(), ['Restore access for Ben',
    'Ben has new keys. Before you share this conversation with them, confirm the fingerprint below matches what they see in Kavri Chat under Settings, Security.',
    await kc.fingerprint(ben.record), 'Share with Ben']);
  await page.click('.dialog button:has-text("Cancel")');
  assert.equal(apiCalls(shell, 'POST', `channels/${room.id}/envelopes`).length, 0);
  assert.equal(await page.evaluate((id) => kavriTest.state.pins[id].v, ben.id), 1, 'nothing trusted on a cancel');

  await ask();
  await page.click('.dialog button:has-text("Share with Ben")');
  await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent === 'Ben can read this conversation again.'));
  const { envelopes } = apiCalls(shell, 'POST', `channels/${room.id}/envelopes`)[0].args.body;
  assert.deepEqual(envelopes.map((e) => [e.recipient, e.version, e.recipient_identity_version]), [[ben.id, 1, ben.idv], [ben.id, 2, ben.idv]]);
  for (const envelope of envelopes) {
    const key = await kc.unwrapKey({ envelope, channelId: room.uid, recipientId: ben.id, myEcdh: ben.keys.ecdh, wrapperSign: me.pub.sign });
    assert.deepEqual(Buffer.from(await crypto.subtle.exportKey('raw', key)), Buffer.from(await crypto.subtle.exportKey('raw', room.keys.get(envelope.version))));
  }
  assert.deepEqual(await page.evaluate((id) => [kavriTest.state.users.get(id).trust, kavriTest.state.pins[id].v], ben.id), ['ok', ben.idv]);
  assert.equal((await panel(page)).rows.find((row) => row.startsWith('Ben')), 'Ben | Member | Remove Ben');
  await harness.close();
});
