// Start-up, its gates and device linking: signed out, a bootstrap that fails,
// the one-time values of a sign-in and its outcomes, overlapping runs, and
// entering the app once per page life.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { refuse, signedInOptions } from '../support/index.mjs';
import { serverSuite, server } from '../support/server-suite.mjs';
import { keyedPerson, keyedChannel } from '../../../devserver/testkit.mjs';
import { identityOfVault } from '../../../devserver/lib/kcrypto.mjs';

const { suite } = serverSuite();
const OFFLINE = 'Kavri Chat cannot reach its server. Check your connection.';
const B64URL = /^[A-Za-z0-9_-]+$/;

const gate = (page) => page.evaluate(() => {
  const card = document.getElementById('gate-card');
  const text = (selector) => { const node = card.querySelector(selector); return node ? node.textContent : null; };
  const error = card.querySelector('.gate-error');
  return {
    screen: document.body.dataset.screen,
    title: text('h1'),
    copy: text('.gate-copy'),
    error: error && !error.hidden ? error.textContent : '',
    foot: text('.gate-foot'),
    buttons: [...card.querySelectorAll('button')].map((b) => [b.textContent, b.className, b.disabled]),
  };
});

const onGate = (page, title) => page.waitForFunction((t) => document.body.dataset.screen === 'gate' &&
  document.querySelector('#gate-card h1')?.textContent === t, title);

// Start-up waits for `config` until release(): hooks can be put in place first.
function heldStart() {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const box = { harness: null };
  return {
    handlers: { config: async (args) => { await held; return box.harness.shell.native('config', args); } },
    attach(harness) { box.harness = harness; return harness; },
    release: () => release(),
  };
}

test('signed out: the welcome gate and no bootstrap; signing in sends well-formed one-time values', async () => {
  await suite.withPage({ token: null, config: { environment: 'Local' } }, async ({ page, shell, emit }) => {
    await onGate(page, 'Welcome to Kavri Chat');
    assert.deepEqual(await gate(page), {
      screen: 'gate',
      title: 'Welcome to Kavri Chat',
      copy: 'Encrypted chat and calls for your Kavri organization. Sign in with your Kavri account to link this computer; your encryption key comes along, so there is nothing else to unlock.',
      error: '',
      foot: 'Server: Local',
      buttons: [['Sign in to Kavri Chat', 'primary wide', false]],
    });
    assert.deepEqual(shell.callsOf('api'), []);
    assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.platform, document.body.dataset.environment,
      document.getElementById('gate').hidden, document.getElementById('shell').hidden]), ['linux', 'Local', false, true]);
    await page.waitForFunction(() => document.activeElement && document.activeElement.textContent === 'Sign in to Kavri Chat');

    await page.click('#gate-card button');
    const start = await shell.waitForCall('link_start');
    assert.deepEqual((await gate(page)).buttons, [['Waiting for sign-in…', 'primary wide', true]]);
    const { challenge, state, vaultPk, prompt } = start.args;
    assert.deepEqual([challenge.length, state.length, vaultPk.length, prompt], [43, 32, 122, '']);
    for (const value of [challenge, state, vaultPk]) assert.match(value, B64URL);

    // The window closed by hand: nothing to say, the button is back.
    await emit('link', { error: 'cancelled' });
    await page.waitForFunction(() => !document.querySelector('#gate-card button').disabled);
    const cancelled = await gate(page);
    assert.deepEqual([cancelled.error, cancelled.buttons], ['', [['Sign in to Kavri Chat', 'primary wide', false]]]);

    // A sign-in that cannot start says why.
    shell.on('link_start', () => refuse('That sign-in request is malformed.'));
    await page.click('#gate-card button');
    await page.waitForFunction(() => !document.querySelector('#gate-card .gate-error').hidden);
    const shown = await gate(page);
    assert.equal(shown.error, 'That sign-in request is malformed.');
    assert.deepEqual(shown.buttons, [['Sign in to Kavri Chat', 'primary wide', false]]);
  });
});

test('a link waits for its own state, a second replaces the first, a failed exchange rejects, a bad handoff does not', async () => {
  await suite.withPage({ token: null }, async ({ page, shell, emit }) => {
    await onGate(page, 'Welcome to Kavri Chat');
    shell.on('link_finish', () => { shell.token = 'linked'; return { user: 7 }; });
    const begin = () => page.evaluate(() => {
      window.outcome = null;
      kavriTest.linkThisMac().then(() => { outcome = 'resolved while ' + document.body.dataset.screen; }, (e) => { outcome = 'rejected: ' + e.message; });
    });
    const linkStarts = async (n) => {
      await shell.waitForCall('link_start', () => shell.callsOf('link_start').length >= n);
      return shell.callsOf('link_start')[n - 1].args;
    };

    await emit('link', { code: 'stray', state: 'x'.repeat(32) });
    await begin();
    const first = await linkStarts(1);
    await begin();
    const second = await linkStarts(2);
    assert.notEqual(first.state, second.state);
    await emit('link', { code: 'old', state: first.state });
    await emit('link', { code: 'new', state: second.state, vault: 'bm9ib2R5.AAAA.AAAA.AAAA' });
    await page.waitForFunction(() => outcome !== null);
    // The caller hears first; start-up runs after and is still loading then.
    assert.equal(await page.evaluate(() => outcome), 'resolved while loading');
    const finishes = shell.callsOf('link_finish').map((call) => call.args);
    assert.deepEqual(finishes.map((args) => args.code), ['new']);
    assert.equal(finishes[0].verifier.length, 64);
    assert.match(finishes[0].verifier, B64URL);
    assert.equal(crypto.createHash('sha256').update(finishes[0].verifier).digest('base64url'), second.challenge);
    assert.match(await page.evaluate(() => kavriTest.handoffProblem), /^Kavri handed a key over, but this computer could not keep it: /);
    await onGate(page, 'Kavri Chat');
    assert.equal((await gate(page)).copy, OFFLINE, 'start-up ran, signed in, and found no server');

    shell.on('link_finish', () => refuse('Sign-in did not finish. Try again.'));
    const configs = shell.callsOf('config').length;
    await begin();
    const third = await linkStarts(3);
    await emit('link', { code: 'late', state: third.state });
    await page.waitForFunction(() => outcome !== null);
    assert.equal(await page.evaluate(() => outcome), 'rejected: Sign-in did not finish. Try again.');
    assert.equal(shell.callsOf('config').length, configs, 'start-up did not run');
  });
});

test('a bootstrap refused with 401 signs this device out first; the gate already says so', async () => {
  await suite.withPage({ server: server.origin, token: 'no-longer-valid' }, async ({ page, shell }) => {
    await onGate(page, 'Welcome to Kavri Chat');
    const shown = await gate(page);
    assert.equal(shown.error, 'This computer was signed out. Sign in again to keep chatting.');
    assert.equal(shell.callsOf('sign_out').length, 1);
    assert.ok(shell.calls.indexOf(shell.callsOf('sign_out')[0]) > shell.calls.indexOf(shell.callsOf('api')[0]));
  });
});

test('no answer: the offline sentence and "Try again", which goes back through loading; no config: a gate without controls', async () => {
  await suite.withPage({ server: null }, async ({ page, shell }) => {
    await onGate(page, 'Kavri Chat');
    assert.deepEqual(await gate(page), {
      screen: 'gate', title: 'Kavri Chat', copy: OFFLINE, error: '', foot: null, buttons: [['Try again', 'primary wide', false]],
    });
    shell.on('config', () => new Promise(() => {}));
    await page.click('#gate-card button');
    await page.waitForFunction(() => document.body.dataset.screen === 'loading');
    assert.equal(shell.callsOf('config').length, 2);
  });
  await suite.withPage({ shell: false }, async ({ page }) => {
    await onGate(page, 'Kavri Chat');
    const shown = await gate(page);
    assert.match(shown.copy, /^Something went wrong on our side, and the Kavri team has been told\. Reference: \S{5}-\S{5}\.$/);
    assert.deepEqual(shown.buttons, []);
  });
});

test('two runs of start-up overlap: the one that began last decides the screen and the state', async () => {
  const ana = await keyedPerson(server, 'Ana');
  const held = heldStart();
  let releaseFirst;
  const firstBootstrap = new Promise((resolve) => { releaseFirst = resolve; });
  const harness = held.attach(await suite.open({ server: server.origin, token: ana.token, handlers: held.handlers }));
  const { page, shell } = harness;
  let bootstraps = 0;
  let firstAnswered = false;
  shell.on('api', async (args) => {
    if (args.path === 'bootstrap' && ++bootstraps === 1) {
      await firstBootstrap;
      firstAnswered = true;
      return { status: 200, body: { me: { id: 999, name: 'Stale', email: 'stale@kavri.test' }, identity: null, users: [], channels: [] } };
    }
    return shell.native('api', args);
  });
  held.release();
  await shell.waitForCall('api', (call) => call.args.path === 'bootstrap');
  await page.evaluate(() => { kavriTest.start(); });
  await onGate(page, 'One more step');
  await page.evaluate(() => { document.querySelector('#gate-card h1').dataset.mark = 'second'; });
  releaseFirst();
  // Let the first run take its answer and every step after it.
  while (!firstAnswered) await new Promise((resolve) => setTimeout(resolve, 10));
  for (let i = 0; i < 3; i++) await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.deepEqual(await page.evaluate(() => [kavriTest.state.me.id, document.body.dataset.screen, document.querySelector('#gate-card h1').dataset.mark]),
    [ana.id, 'gate', 'second']);
  await harness.close();
});

test('entering the app: the remembered conversation, else the first, else the empty view; tag, tick and socket once', async () => {
  const ben = await keyedPerson(server, 'Ben');
  const first = await keyedChannel(ben, [], { name: 'first' });
  const second = await keyedChannel(ben, [], { name: 'second' });
  const held = heldStart();
  const options = await signedInOptions(server, ben, {
    config: { environment: 'Local' },
    handlers: held.handlers,
    installClock: true,
    storage: { [`kavri-chat:active:${server.origin}`]: second.id },
  });
  const harness = held.attach(await suite.open(options));
  const { page, shell } = harness;
  await page.evaluate(() => {
    window.seen = [];
    for (const name of ['connectSocket', 'tickTyping', 'renderMe', 'renderSidebar', 'renderEmptyConversation', 'refreshNotificationPermission',
      'countUnreadMentions', 'fillEveryoneChannels', 'shareWithInvitedEverywhere']) {
      kavriTest.standIn(name, () => { seen.push(name); });
    }
    kavriTest.standIn('selectChannel', (id) => { seen.push('select ' + id); });
  });
  held.release();
  await page.waitForFunction(() => document.body.dataset.screen === 'app');
  await page.waitForFunction(() => seen.includes('shareWithInvitedEverywhere'));
  const once = await page.evaluate(() => seen.splice(0));
  assert.deepEqual(once, ['connectSocket', 'renderMe', 'renderSidebar', `select ${second.id}`, 'refreshNotificationPermission',
    'countUnreadMentions', 'fillEveryoneChannels', 'shareWithInvitedEverywhere']);
  assert.deepEqual(shell.callsOf('api').map((call) => call.args.path), ['bootstrap'], 'kept keys open without asking the server');
  await page.clock.runFor(1000);
  assert.deepEqual(await page.evaluate(() => seen.splice(0)), ['tickTyping']);

  const enterAgain = (setup) => page.evaluate(async (code) => {
    new Function(code)();
    await kavriTest.enterApp();
    return seen.splice(0).filter((name) => name !== 'tickTyping');
  }, setup);
  // Open socket: not opened again; a reconnect pending: not either; closed: opened.
  // A remembered conversation that is gone: the first in the list's order,
  // the newest.
  const entered = [
    await enterAgain('kavriTest.state.socket = "open"; kavriTest.store("kavri-chat:active:" + kavriTest.state.config.origin, 424242);'),
    await enterAgain('kavriTest.state.socket = "closed"; kavriTest.standIn("reconnectPending", () => true); kavriTest.standIn("sortedChannels", () => []);'),
    await enterAgain('kavriTest.standIn("reconnectPending", () => false); kavriTest.standIn("sortedChannels", () => [...kavriTest.state.channels.values()]);' +
      'kavriTest.standIn("selectChannel", () => { throw new Error("bad-row"); });'),
  ];
  assert.deepEqual(entered.map((names) => names.filter((name) => !['renderMe', 'renderSidebar', 'refreshNotificationPermission',
    'countUnreadMentions', 'fillEveryoneChannels', 'shareWithInvitedEverywhere'].includes(name))), [
    [`select ${second.id}`],
    ['renderEmptyConversation'],
    ['connectSocket'],
  ]);
  const toasts = await page.locator('#toasts .toast-error').allTextContents();
  assert.equal(toasts.length, 1);
  assert.match(toasts[0], /^Part of Kavri Chat did not load: Something went wrong on our side/);
  assert.equal(await page.evaluate(() => document.body.dataset.screen), 'app', 'the app stays up');
  assert.deepEqual(await page.locator('#brand .env-tag').allTextContents(), ['Local']);
  await page.clock.runFor(1000);
  assert.deepEqual(await page.evaluate(() => seen.filter((name) => name === 'tickTyping')), ['tickTyping'], 'one tick a second');

  // Another run rebuilds the state from the server: mention counts start at 0.
  await page.evaluate(() => { for (const channel of kavriTest.state.channels.values()) channel.mentions = 5; });
  await page.evaluate(() => kavriTest.start());
  assert.deepEqual(await page.evaluate(() => [...kavriTest.state.channels.values()].map((c) => c.mentions)), [0, 0]);
  assert.deepEqual(await page.evaluate(() => [kavriTest.userName(kavriTest.state.me.id), kavriTest.userName(123456)]), ['Ben', 'Former staff member']);

  // My keys replaced elsewhere: an unchanged record changes nothing; a new version drops my keys and starts over.
  const configs = shell.callsOf('config').length;
  await page.evaluate(() => kavriTest.checkMyKeys());
  assert.equal(shell.callsOf('config').length, configs);
  const { record } = await identityOfVault(crypto.randomBytes(32));
  assert.equal((await ben.api('POST', 'identity', { reset: true, ...record, sealed: '', kdf: { alg: 'kavri-identity/v1' } })).status, 200);
  await page.evaluate(() => kavriTest.checkMyKeys());
  assert.deepEqual(await page.evaluate(() => [kavriTest.state.keys, kavriTest.state.identity.version, document.querySelector('#gate-card h1').textContent]),
    [null, 2, 'One more step']);
  await harness.close();
});
