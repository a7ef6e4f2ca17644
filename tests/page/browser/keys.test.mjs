// My keys from sign-in to the app: registering, adopting the server's record,
// keeping and restoring them, the key gates (one more step, a changed
// password or address, a former passphrase, starting over), carrying
// conversations over, and a server that does not keep the keys it was sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { completeSignIn, handoffValue } from '../support/index.mjs';
import { serverSuite, server } from '../support/server-suite.mjs';
import { keyedPerson, keyedChannel, rotateChannel } from '../../../devserver/testkit.mjs';
import { identityOfVault, kavriCrypto, vaultKeyBytes } from '../../../devserver/lib/kcrypto.mjs';

const { suite } = serverSuite();
const kc = kavriCrypto();
const PASSWORD = 'the current password';
const FORMER = 'the password before';
const NEEDS_KEY_COPY = 'Kavri Chat needs the key that unlocks your messages, and Kavri did not have it to hand over. Sign in to Kavri once more with your password, and it will. Signed in with a passkey? Set a password in Kavri Zelvane first.';
const AGAIN = ' Sign in to Kavri once more with your password to hand the key over again.';
const CARRIED = 'Your conversations were carried over to your new keys.';

const gate = (page) => page.evaluate(() => {
  const card = document.getElementById('gate-card');
  const error = card.querySelector('.gate-error');
  return {
    title: card.querySelector('h1').textContent,
    copy: card.querySelector('.gate-copy')?.textContent ?? null,
    error: error && !error.hidden ? error.textContent : '',
    fields: [...card.querySelectorAll('input')].map((i) => [i.type, i.placeholder, i.getAttribute('autocomplete')]),
    buttons: [...card.querySelectorAll('button')].map((b) => [b.textContent, b.className]),
  };
});
const onGate = (page, title) => page.waitForFunction((t) => document.body.dataset.screen === 'gate' &&
  document.querySelector('#gate-card h1')?.textContent === t, title);
const inApp = (page) => page.waitForFunction(() => document.body.dataset.screen === 'app' && window.entered > 0);
const press = (page, label) => page.click(`#gate-card button:text-is("${label}")`);
const identityPosts = (shell) => shell.callsOf('api').filter((call) => call.args.path === 'identity').map((call) => call.args.body);

// A signed-out page; `entered` counts finished entries into the app.
async function signedOutPage() {
  const harness = await suite.open({ server: server.origin, token: null });
  await harness.page.evaluate(() => { window.entered = 0; kavriTest.standIn('shareWithInvitedEverywhere', () => { entered++; }); });
  return harness;
}

async function signIn(harness, email, password, handoff) {
  await onGate(harness.page, 'Welcome to Kavri Chat');
  await press(harness.page, 'Sign in to Kavri Chat');
  return completeSignIn(harness, server, { email, password, handoff });
}

// What the page holds of my keys.
const mine = (page) => page.evaluate(() => {
  const me = kavriTest.state.users.get(kavriTest.state.me.id);
  return {
    open: !!kavriTest.state.keys,
    version: kavriTest.state.identity && kavriTest.state.identity.version,
    kept: kavriTest.load(kavriTest.localKeysKey(), null),
    pin: kavriTest.state.pins[kavriTest.state.me.id],
    trust: me.trust,
    fingerprint: me.fingerprint,
    listed: me.identity,
  };
});

// The identity made from the current password: what registration publishes.
async function derivedFrom(email, password) {
  return (await identityOfVault(await vaultKeyBytes(email, password))).record;
}

// Every key version of every room opens on the page under my current keys,
// and is the room's own key.
async function assertKeysOpen(page, rooms) {
  for (const room of rooms) {
    const opened = await page.evaluate(async ({ id, versions }) => {
      const out = [];
      for (const version of versions) {
        const key = await kavriTest.channelKey(kavriTest.state.channels.get(id), version);
        out.push(key ? kavriTest.base64Text(new Uint8Array(await crypto.subtle.exportKey('raw', key))) : null);
      }
      return out;
    }, { id: room.id, versions: [...room.keys.keys()] });
    const expected = [];
    for (const key of room.keys.values()) expected.push(Buffer.from(await webcrypto.subtle.exportKey('raw', key)).toString('base64'));
    assert.deepEqual(opened, expected, `keys of conversation ${room.id}`);
  }
}

test('first launch without a record: one registration, the app, my keys kept and pinned; a restart opens them at once', async () => {
  const amy = await keyedPerson(server, 'Amy', { password: PASSWORD, register: false });
  const harness = await signedOutPage();
  const { page, shell } = harness;
  await signIn(harness, amy.email, PASSWORD);
  await inApp(page);
  assert.deepEqual(identityPosts(shell), [{ ecdh: amy.record.ecdh, sign: amy.record.sign, sealed: '', kdf: { alg: 'kavri-identity/v1' } }]);
  const held = await mine(page);
  const fingerprint = await kc.fingerprint(amy.record);
  assert.deepEqual({ ...held, kept: held.kept && held.kept.v }, {
    open: true, version: 1, kept: 1, pin: { v: 1, fp: fingerprint, verified: true }, trust: 'verified', fingerprint,
    listed: { version: 1, ecdh: amy.record.ecdh, sign: amy.record.sign },
  });

  const starts = shell.callsOf('link_start').length;
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.screen === 'app');
  assert.equal(shell.callsOf('link_start').length, starts, 'no sign-in');
  assert.equal(identityPosts(shell).length, 1, 'no second registration');
  assert.equal(await page.evaluate(() => kavriTest.state.users.get(kavriTest.state.me.id).trust), 'verified');
  await harness.close();
});

test('a record with the same keys is adopted as it is; kept keys of another version or that do not open are not used', async () => {
  const bea = await keyedPerson(server, 'Bea', { password: PASSWORD });
  const harness = await signedOutPage();
  const { page, shell } = harness;
  await signIn(harness, bea.email, PASSWORD);
  await inApp(page);
  assert.deepEqual(identityPosts(shell), []);
  assert.equal((await mine(page)).trust, 'verified');

  // Without a handed-over key, start-up has only what this device kept.
  const kept = await page.evaluate(() => kavriTest.load(kavriTest.localKeysKey(), null));
  const secrets = () => shell.callsOf('device_secret').length;
  let asked = secrets();
  await page.evaluate(async (entry) => { kavriTest.forgetHandoff(); kavriTest.store(kavriTest.localKeysKey(), { ...entry, v: entry.v + 1 }); await kavriTest.start(); }, kept);
  assert.equal((await gate(page)).title, 'One more step');
  assert.equal(secrets(), asked, 'not opened');
  assert.deepEqual(await page.evaluate(() => kavriTest.load(kavriTest.localKeysKey(), null)), { ...kept, v: kept.v + 1 }, 'and kept');

  asked = secrets();
  const spoiled = { v: kept.v, blob: kept.blob.slice(0, -8) + 'AAAAAAA=' };
  await page.evaluate(async (entry) => { kavriTest.store(kavriTest.localKeysKey(), entry); await kavriTest.start(); }, spoiled);
  assert.deepEqual(await gate(page), { title: 'One more step', copy: NEEDS_KEY_COPY, error: '', fields: [],
    buttons: [['Sign in to Kavri with your password', 'primary wide']] });
  assert.equal(secrets(), asked + 1);
  assert.equal(await page.evaluate(() => kavriTest.load(kavriTest.localKeysKey(), null)), null, 'removed');
  await harness.close();
});

test('one more step: a key for another address, no key, a key wrapped for another sign-in', async () => {
  const cal = await keyedPerson(server, 'Cal', { password: PASSWORD });
  const other = await keyedPerson(server, 'Someone Else');
  const harness = await signedOutPage();
  const { page, shell } = harness;

  await signIn(harness, cal.email, PASSWORD, (value, { vaultPk }) => handoffValue(other.vault, other.email, vaultPk));
  await onGate(page, 'One more step');
  assert.equal((await gate(page)).copy, NEEDS_KEY_COPY);

  const again = async (handoff) => {
    await page.evaluate(() => { document.querySelector('#gate-card h1').dataset.old = 'yes'; });
    const before = shell.calls.length;
    await press(page, 'Sign in to Kavri with your password');
    await completeSignIn(harness, server, { email: cal.email, password: PASSWORD, handoff });
    const made = shell.calls.slice(before).map((call) => call.command).filter((name) => name === 'sign_out' || name === 'link_start');
    assert.deepEqual(made, ['sign_out', 'link_start'], 'this device signs out before it links again');
    assert.equal(shell.callsOf('link_start').at(-1).args.prompt, 'login');
    await page.waitForFunction(() => document.body.dataset.screen === 'gate' && !document.querySelector('#gate-card h1').dataset.old);
  };
  await again(() => null);
  await onGate(page, 'One more step');
  assert.equal((await gate(page)).copy, NEEDS_KEY_COPY);

  const elsewhere = await webcrypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
  const elsewherePk = Buffer.from(await webcrypto.subtle.exportKey('spki', elsewhere.publicKey)).toString('base64url');
  await again(() => handoffValue(cal.vault, cal.email, elsewherePk));
  await onGate(page, 'One more step');
  assert.equal((await gate(page)).copy, 'Kavri handed a key over, but it was not wrapped for this computer (the sign-in was started elsewhere, or started twice).' + AGAIN);
  await harness.close();
});

test('a server that answers the registration with other keys: refused, nothing kept', async () => {
  const dee = await keyedPerson(server, 'Dee', { password: PASSWORD, register: false });
  const stranger = await keyedPerson(server, 'Stranger', { register: false });
  const harness = await signedOutPage();
  const { page, shell } = harness;
  shell.on('api', (args) => (args.method === 'POST' && args.path === 'identity'
    ? { status: 200, body: { version: 1, ...stranger.record, sealed: '', kdf: { alg: 'kavri-identity/v1' } } }
    : shell.native('api', args)));
  await signIn(harness, dee.email, PASSWORD);
  await onGate(page, 'Kavri Chat could not open');
  const refused = 'The server did not keep the keys made on this computer, so Kavri Chat did not use them.';
  assert.deepEqual(await gate(page), { title: 'Kavri Chat could not open', copy: refused, error: '', fields: [],
    buttons: [['Try again', 'primary wide'], ['Sign in to Kavri again', 'link']] });
  assert.deepEqual(await mine(page), { open: false, version: null, kept: null, pin: undefined, trust: undefined, fingerprint: undefined, listed: null });

  await press(page, 'Sign in to Kavri again');
  await onGate(page, 'One more step');
  assert.equal((await gate(page)).copy, `Kavri Chat could not open with the keys on this computer (${refused}).${AGAIN}`);
  assert.equal(await page.evaluate(() => kavriTest.handedVault), null);
  await harness.close();
});

test('a changed password: a wrong previous one is refused; the right one carries every conversation over', async () => {
  const eli = await keyedPerson(server, 'Eli', { password: FORMER });
  const peer = await keyedPerson(server, 'Peer', { org: eli.org });
  const theirs = await rotateChannel(peer, await keyedChannel(peer, [eli], { name: 'theirs' }), [peer, eli], { name: 'theirs' });
  const own = await keyedChannel(eli, [peer], { name: 'own' });
  await server.control.setPassword(eli.id, PASSWORD);
  const harness = await signedOutPage();
  const { page, shell } = harness;
  await signIn(harness, eli.email, PASSWORD);
  await onGate(page, 'Your password changed');
  assert.deepEqual(await gate(page), {
    title: 'Your password changed',
    copy: 'Your encryption keys come from the password you had before. Enter that previous password once and every conversation is carried over to the keys your new password makes. If your username changed instead, enter your password and the username you used before. If you no longer know it, you can start over with new keys.',
    error: '',
    fields: [['password', 'Previous password', 'current-password'], ['email', 'Username you used before (only if it changed)', 'off']],
    buttons: [['Carry my keys over', 'primary wide'], ['Start over with new keys', 'link'], ['Sign in to Kavri again', 'link']],
  });

  await page.fill('#gate-card input[type=password]', 'not it');
  await press(page, 'Carry my keys over');
  await page.waitForFunction(() => !document.querySelector('#gate-card .gate-error').hidden);
  const refused = await gate(page);
  assert.equal(refused.error, 'That password does not open your keys either.');
  assert.deepEqual(refused.buttons[0], ['Carry my keys over', 'primary wide']);
  assert.equal(identityPosts(shell).length, 0);

  await page.fill('#gate-card input[type=password]', FORMER);
  await press(page, 'Carry my keys over');
  await inApp(page);
  assert.deepEqual(await page.locator('#toasts .toast').allTextContents(), [CARRIED]);
  const now = await derivedFrom(eli.email, PASSWORD);
  assert.deepEqual(identityPosts(shell), [{ reset: true, ecdh: now.ecdh, sign: now.sign, sealed: '', kdf: { alg: 'kavri-identity/v1' } }]);
  assert.equal((await mine(page)).version, 2);
  await assertKeysOpen(page, [theirs, own]);
  const posted = shell.callsOf('api').filter((call) => call.args.path.endsWith('/envelopes'));
  // One post per conversation, in the list's order (the newest first).
  assert.deepEqual(posted.map((call) => [call.args.path, call.args.body.envelopes.map((e) => [e.version, e.recipient_identity_version, e.wrapper_identity_version])]), [
    [`channels/${own.id}/envelopes`, [[1, 2, 2]]],
    [`channels/${theirs.id}/envelopes`, [[1, 2, 2], [2, 2, 2]]],
  ]);
  await harness.close();
});

test('a changed address: the current password and the former address open the previous keys', async () => {
  const fay = await keyedPerson(server, 'Fay', { password: PASSWORD });
  const room = await keyedChannel(fay, [], { name: 'notes' });
  const former = fay.email;
  const current = 'moved.' + former;
  server.control.setEmail(fay.id, current);
  const harness = await signedOutPage();
  const { page } = harness;
  await signIn(harness, current, PASSWORD);
  await onGate(page, 'Your password changed');
  await page.fill('#gate-card input[type=password]', PASSWORD);
  await page.fill('#gate-card input[type=email]', '  ' + former.toUpperCase() + ' ');
  await press(page, 'Carry my keys over');
  await inApp(page);
  assert.deepEqual(await page.locator('#toasts .toast').allTextContents(), [CARRIED]);
  await assertKeysOpen(page, [room]);
  await harness.close();
});

test('keys under a former passphrase: the passphrase gate, its way to a reset and back; nothing readable, no toast', async () => {
  const gus = await keyedPerson(server, 'Gus', { password: PASSWORD, register: false });
  const peer = await keyedPerson(server, 'Peer', { org: gus.org });
  await keyedChannel(peer, [gus], { name: 'before-keys' }); // no copy for Gus: he had no keys then
  await server.control.olderIdentity({ user: gus.id, kind: 'passphrase', passphrase: 'dasku days', iterations: 2000 });
  const harness = await signedOutPage();
  const { page, shell } = harness;
  await signIn(harness, gus.email, PASSWORD);
  await onGate(page, 'Move your keys to your password');
  assert.deepEqual(await gate(page), {
    title: 'Move your keys to your password',
    copy: 'Your encryption keys were sealed with a separate passphrase. Enter it one last time; from now on your Kavri Chat password unlocks them, and nothing asks for it again on this computer.',
    error: '',
    fields: [['password', 'Previous passphrase', 'current-password']],
    buttons: [['Move my keys', 'primary wide'], ['I forgot my passphrase', 'link']],
  });
  await press(page, 'I forgot my passphrase');
  await onGate(page, 'Start over with new keys');
  await press(page, 'Back');
  await onGate(page, 'Move your keys to your password');

  await page.fill('#gate-card input[type=password]', 'dasku nights');
  await press(page, 'Move my keys');
  await page.waitForFunction(() => !document.querySelector('#gate-card .gate-error').hidden);
  assert.equal((await gate(page)).error, 'That passphrase does not unlock your keys.');
  await page.fill('#gate-card input[type=password]', 'dasku days');
  await press(page, 'Move my keys');
  await inApp(page);
  assert.deepEqual(await page.locator('#toasts .toast').allTextContents(), []);
  assert.deepEqual(identityPosts(shell).map((body) => body.reset), [true]);
  assert.equal((await mine(page)).version, 2);
  await harness.close();
});

test('keys sealed under the vault key: carried over without a gate; one conversation that fails is told in the singular', async () => {
  const hal = await keyedPerson(server, 'Hal', { password: PASSWORD, register: false });
  const older = await server.control.olderIdentity({ user: hal.id, kind: 'vault', password: PASSWORD });
  const halBefore = { id: hal.id, idv: older.version, record: older.record };
  const peer = await keyedPerson(server, 'Peer', { org: hal.org });
  const kept = await keyedChannel(peer, [hal], { name: 'kept', holders: [peer, halBefore] });
  const lost = await keyedChannel(peer, [hal], { name: 'lost', holders: [peer, halBefore] });
  server.control.fault({ method: 'POST', path: `channels/${lost.id}/envelopes`, status: 500, times: 1 });
  const harness = await signedOutPage();
  const { page } = harness;
  await onGate(page, 'Welcome to Kavri Chat');
  // Every gate's title as it is shown.
  await page.evaluate(() => {
    window.titles = [];
    new MutationObserver((records) => {
      for (const record of records) for (const node of record.addedNodes) if (node.tagName === 'H1') titles.push(node.textContent);
    }).observe(kavriTest.$('gate-card'), { childList: true });
  });
  await signIn(harness, hal.email, PASSWORD);
  await inApp(page);
  assert.deepEqual(await page.evaluate(() => titles), [], 'no key gate');
  assert.deepEqual(await page.locator('#toasts .toast-error').allTextContents(),
    ['1 conversation could not be carried over (keys from version 1). Someone in each can restore your access.']);
  await assertKeysOpen(page, [kept]);
  assert.equal(await page.evaluate((id) => kavriTest.channelKey(kavriTest.state.channels.get(id), 1), lost.id), null);
  await harness.close();
});

test('starting over: "Replace my keys" registers new keys and pins them, verified', async () => {
  const ivy = await keyedPerson(server, 'Ivy', { password: FORMER });
  await server.control.setPassword(ivy.id, PASSWORD);
  const harness = await signedOutPage();
  const { page, shell } = harness;
  await signIn(harness, ivy.email, PASSWORD);
  await onGate(page, 'Your password changed');

  await press(page, 'Sign in to Kavri again');
  await onGate(page, 'One more step');
  assert.equal((await gate(page)).copy, 'If the password Kavri has for you is not the one these keys were sealed with, sign in to Kavri again with your current password and try once more.' + AGAIN);
  assert.equal(await page.evaluate(() => kavriTest.handedVault), null);
  await press(page, 'Sign in to Kavri with your password');
  await completeSignIn(harness, server, { email: ivy.email, password: PASSWORD });
  await onGate(page, 'Your password changed');

  await press(page, 'Start over with new keys');
  await onGate(page, 'Start over with new keys');
  assert.deepEqual(await gate(page), {
    title: 'Start over with new keys',
    copy: 'New keys cannot read anything sent before. Each channel appears locked until a teammate in it restores your access, and they will see that your keys changed. Your direct messages need the other person to restore them too.',
    error: '',
    fields: [],
    buttons: [['Replace my keys', 'danger wide'], ['Back', 'link']],
  });
  await press(page, 'Replace my keys');
  await inApp(page);
  const now = await derivedFrom(ivy.email, PASSWORD);
  assert.deepEqual(identityPosts(shell).map((body) => [body.reset, body.ecdh]), [[true, now.ecdh]]);
  const fingerprint = await kc.fingerprint(now);
  const held = await mine(page);
  assert.deepEqual([held.version, held.pin, held.trust, held.fingerprint], [2, { v: 2, fp: fingerprint, verified: true }, 'verified', fingerprint]);
  await harness.close();
});
