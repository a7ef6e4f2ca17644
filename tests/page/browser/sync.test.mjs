// Live sync against devserver's demo: reconnecting with its growing delay and
// its one toast, signing out on 4401, catching up after drops and after an
// open reported early, server events, and events that arrive while my keys
// are closed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { refuse } from '../support/index.mjs';
import { signedInOptions } from '../support/accounts.mjs';
import { sealed, openAs, keysOf, settledLive } from '../support/views.mjs';
import { serverSuite, server, ids, channels } from '../support/server-suite.mjs';

const { suite, withAda } = serverSuite({ demo: true });

const keysEntry = () => `kavri-chat:keys:${server.origin}:${ids.ada}`;

// Every toast the page shows from now on, in order, even after it left.
const watchToasts = (page) => page.evaluate(() => {
  window.toastsSeen = [];
  new MutationObserver((changes) => {
    for (const change of changes) {
      for (const node of change.addedNodes) if (node.classList && node.classList.contains('toast')) window.toastsSeen.push(node.textContent);
    }
  }).observe(document.getElementById('toasts'), { childList: true });
});
const toastsSeen = (page) => page.evaluate(() => window.toastsSeen);

const ensureOpen = async (page, id) => {
  await page.evaluate((id) => { if (kavriTest.state.active !== id) kavriTest.selectChannel(id); }, id);
  await page.waitForFunction((id) => kavriTest.state.convs.get(id) && kavriTest.state.convs.get(id).loaded && !kavriTest.state.convs.get(id).loading, id);
};

// Ids of the messages the open conversation holds, in order.
const heldIds = (page, id) => page.evaluate((id) => kavriTest.state.convs.get(id).items.filter((i) => i.id != null).map((i) => i.id), id);

// A sealed message from `sender` announced live to Ada's page, as the server
// announces a post.
async function live(sender, channel, t) {
  const message = await sealed(server, { channel, sender, t });
  await server.control.push({ user: ids.ada, event: { type: 'message', channel, message } });
  return message;
}

const waitSocket = (page, value) => page.waitForFunction((value) => kavriTest.state.socket === value, value);

test('after drops in a row the page reconnects after 1, 2, 4 and 8 s and says so once, at the third; an open starts over', async () => {
  // The stand-in never connects: the test tells the page how each attempt ended.
  await withAda({ installClock: true, handlers: { socket_connect: () => null } }, async ({ page, emit }) => {
    await watchToasts(page);
    const drop = async (failures) => {
      await emit('socket', { state: 'closed', code: 4000, reason: '' });
      await page.waitForFunction((n) => kavriTest.state.socketFailures === n, failures);
    };
    // The reconnect comes exactly `delay` after the drop.
    const reconnectsAfter = async (delay) => {
      await page.clock.runFor(delay - 1);
      assert.equal(await page.evaluate(() => kavriTest.state.socket), 'closed');
      await page.clock.runFor(1);
      assert.equal(await page.evaluate(() => kavriTest.state.socket), 'connecting');
    };
    for (const [i, delay] of [1000, 2000, 4000, 8000].entries()) {
      await drop(i + 1);
      await reconnectsAfter(delay);
    }
    assert.deepEqual(await toastsSeen(page), [
      'Kavri Chat cannot connect to its server: the server stopped answering. Messages still load, but nothing arrives live until it does.',
    ]);
    assert.equal(await page.evaluate(() => document.querySelector('#me .connecting').title), 'Connecting… (the server stopped answering)');

    await emit('socket', { state: 'open' });
    await page.waitForFunction(() => kavriTest.state.socket === 'open' && kavriTest.state.socketFailures === 0 && !document.querySelector('#me .connecting'));
    for (const [i, delay] of [1000, 2000, 4000].entries()) {
      await drop(i + 1);
      await reconnectsAfter(delay);
    }
    assert.equal((await toastsSeen(page)).length, 2);
    assert.equal((await toastsSeen(page))[1], 'Kavri Chat lost its connection and cannot get it back: the server stopped answering. It keeps trying.');
  });
});

test('signing out: a refused connect and a 4401 keep the keys of this device, a signed_out event forgets them', async () => {
  const person = { id: ids.ada, idv: 1, pkcs8: await keysOf(server, 'ada'), token: server.tokenFor(ids.ada).token };
  const signedOutGate = (page) => page.waitForFunction(() => document.body.dataset.screen === 'gate' &&
    document.querySelector('#gate-card h1').textContent === 'Welcome to Kavri Chat');
  const kept = (page) => page.evaluate((key) => localStorage.getItem(key) !== null, keysEntry());

  // The native side refuses to even try: sign-out at once, no reconnect.
  const refused = await suite.open(await signedInOptions(server, person, { handlers: { socket_connect: () => refuse('Sign in to Kavri Chat again.') } }));
  await signedOutGate(refused.page);
  assert.equal(refused.shell.callsOf('sign_out').length, 1);
  assert.equal(refused.shell.callsOf('socket_connect').length, 1);
  assert.equal(await kept(refused.page), true);
  await refused.close();

  for (const [how, ends] of [
    ['closed 4401', (harness) => harness.emit('socket', { state: 'closed', code: 4401, reason: 'signed out' })],
    ['signed_out', () => server.control.push({ user: ids.ada, event: { type: 'signed_out' } })],
  ]) {
    const harness = await openAs(suite, server, 'ada', { token: server.tokenFor(ids.ada).token });
    await settledLive(harness.page);
    await ends(harness);
    await signedOutGate(harness.page);
    assert.equal(harness.shell.callsOf('sign_out').length, 1, how);
    assert.equal(await kept(harness.page), how === 'closed 4401', how);
    await harness.close();
  }
});

test('an open reported while the server still refuses the socket, then the real open: what was sent meanwhile shows', async () => {
  await withAda({}, async ({ page, emit }) => {
    await ensureOpen(page, channels.design);
    await settledLive(page);
    await server.control.socket({ refuse: 503, drop: true });
    await waitSocket(page, 'closed');
    // The native side answers a connect during its handshake with an open;
    // here no connection follows it yet.
    await emit('socket', { state: 'open' });
    await page.waitForFunction((id) => kavriTest.state.convs.get(id).syncFrom === null, channels.design);
    const meanwhile = [];
    for (const t of ['one', 'two', 'three']) meanwhile.push(await sealed(server, { channel: channels.design, sender: 'grace', t }));
    // The real open: its catch-up waits for the list while a live message
    // moves the conversation past what it missed.
    await server.control.socket({ refuse: null });
    await server.control.fault({ method: 'GET', path: 'channels', delay_ms: 1500, times: 1 });
    const epoch = await page.evaluate(() => kavriTest.socketEpoch);
    await page.evaluate(() => kavriTest.connectSocket());
    await page.waitForFunction((e) => kavriTest.state.socket === 'open' && kavriTest.socketEpoch > e, epoch);
    const later = await live('grace', channels.design, 'four');
    const wanted = [...meanwhile, later].map((m) => m.id);
    await page.waitForFunction(({ id, wanted }) => wanted.every((m) => kavriTest.state.convs.get(id).byId.has(m)), { id: channels.design, wanted });
    await page.waitForFunction((id) => kavriTest.state.convs.get(id).syncFrom === null, channels.design);
    const held = await heldIds(page, channels.design);
    assert.deepEqual(held.slice(-4), wanted);
    await server.control.clearFaults();
  });
});

test('a first page that lands after the connection opened is caught up at once', async () => {
  await server.control.socket({ refuse: 503 });
  let gap;
  // Between the server's answer and its arrival, Grace writes and the
  // connection opens.
  const handlers = {
    async api(args, headers, shell) {
      const answer = await shell.native('api', args, headers);
      if (args.path !== `channels/${channels.direct}/messages` || gap) return answer;
      gap = await sealed(server, { channel: channels.direct, sender: 'grace', t: 'in the gap' });
      await server.control.socket({ refuse: null });
      await shell.page.evaluate(() => kavriTest.connectSocket());
      await shell.page.waitForFunction(() => kavriTest.state.socket === 'open');
      return answer;
    },
  };
  await withAda({ storage: { [`kavri-chat:active:${server.origin}`]: channels.direct }, handlers }, async ({ page }) => {
    assert.equal(await page.evaluate(() => kavriTest.state.active), channels.direct);
    await page.waitForFunction(({ id, m }) => kavriTest.state.convs.get(id).byId.has(m), { id: channels.direct, m: gap.id });
  });
});

test('server events: a message for a conversation not held yet, a 404, read marks, typing, presence and errors', async () => {
  await withAda({}, async ({ page, shell }) => {
    await watchToasts(page);
    await ensureOpen(page, channels.general);
    await settledLive(page);

    // #design is not held: it is fetched first, then the message counts.
    await page.evaluate((id) => { kavriTest.state.channels.delete(id); kavriTest.state.convs.delete(id); kavriTest.renderSidebar(); }, channels.design);
    const message = await live('grace', channels.design, 'fetched first');
    await page.waitForFunction((id) => kavriTest.state.channels.get(id) && kavriTest.arriving === 0, channels.design);
    // The fetched record's count holds the message already: it counts once.
    const { unread } = await page.evaluate((id) => kavriTest.B.api('GET', 'channels/' + id), channels.design);
    assert.ok(unread >= 1);
    assert.equal(await page.evaluate((id) => kavriTest.state.channels.get(id).unread, channels.design), unread);
    assert.ok(shell.callsOf('api').some((c) => c.args.path === `channels/${channels.design}`));
    assert.equal(await page.evaluate((id) => kavriTest.state.channels.get(id).last_message_id, channels.design), message.id);
    // A conversation the server does not know: the message is dropped.
    await server.control.push({ user: ids.ada, event: { type: 'message', channel: 987654, message: { ...message, channel: 987654 } } });
    await shell.waitForCall('api', (c) => c.args.path === 'channels/987654');
    await page.evaluate(() => kavriTest.renderSidebar());
    assert.equal(await page.evaluate(() => kavriTest.state.channels.has(987654)), false);

    // Read marks of this account: the counts go only when the last message is read.
    const design = channels.design;
    await page.evaluate((id) => Object.assign(kavriTest.state.channels.get(id), { unread: 3, mentions: 2, last_read_id: undefined }), design);
    await server.control.push({ user: ids.ada, event: { type: 'read', channel: design, message: message.id - 1 } });
    await page.waitForFunction(({ id, m }) => kavriTest.state.channels.get(id).last_read_id === m, { id: design, m: message.id - 1 });
    assert.deepEqual(await page.evaluate((id) => [kavriTest.state.channels.get(id).unread, kavriTest.state.channels.get(id).mentions], design), [3, 2]);
    await server.control.push({ user: ids.ada, event: { type: 'read', channel: design, message: message.id } });
    await page.waitForFunction((id) => kavriTest.state.channels.get(id).unread === 0 && kavriTest.state.channels.get(id).mentions === 0, design);
    await page.waitForFunction((id) => !document.querySelector('.conv-row.unread') ||
      ![...document.querySelectorAll('.conv-row.unread .conv-name')].some((n) => n.textContent === 'design'), design);

    // Typing in the open conversation, and presence.
    for (const user of [ids.grace, ids.alan]) {
      await server.control.push({ user: ids.ada, event: { type: 'typing', channel: channels.general, user } });
    }
    await page.waitForFunction(() => document.getElementById('typing').textContent === 'Grace Hopper, Alan Turing are typing…');
    await server.control.push({ user: ids.ada, event: { type: 'presence', user: ids.alan, online: false } });
    await server.control.push({ user: ids.ada, event: { type: 'presence', user: ids.alan, online: true } });
    await page.waitForFunction((alan) => kavriTest.state.online.has(alan), ids.alan);

    // Errors: the calls module claims the one of its own request.
    await page.evaluate(() => {
      window.KavriCalls = { onError: (event) => event.ref === 'mine' };
    });
    for (const event of [{ ref: 'mine', message: 'Not shown.' }, { ref: 'other', message: 'That call has ended.' }, { ref: null }]) {
      await server.control.push({ user: ids.ada, event: { type: 'error', ...event } });
    }
    await page.waitForFunction(() => window.toastsSeen.length >= 2);
    assert.deepEqual(await toastsSeen(page), ['That call has ended.', 'Something went wrong.']);
  });
});

test('messages that arrive while my keys are closed are caught up once the app is entered again', async () => {
  await withAda({}, async ({ page }) => {
    await ensureOpen(page, channels.general);
    await settledLive(page);
    await page.evaluate(() => { window.heldKeys = kavriTest.state.keys; kavriTest.state.keys = null; });
    const sent = [];
    for (const t of ['while', 'locked']) sent.push(await live('grace', channels.general, t));
    // Dropped for now: nothing can be opened.
    await page.waitForFunction((id) => kavriTest.state.convs.get(id).syncFrom !== null, channels.general);
    assert.equal(await page.evaluate(({ id, m }) => kavriTest.state.convs.get(id).byId.has(m), { id: channels.general, m: sent[0].id }), false);
    await page.evaluate(() => { kavriTest.state.keys = window.heldKeys; return kavriTest.enterApp(); });
    await page.waitForFunction(({ id, wanted }) => wanted.every((m) => kavriTest.state.convs.get(id).byId.has(m)), { id: channels.general, wanted: sent.map((m) => m.id) });
    await page.waitForFunction((wanted) => wanted.every((m) => document.querySelector(`#timeline article[data-id="${m}"]`)), sent.map((m) => String(m.id)));
  });
});

test('a resync forgets conversations missing from the list, but not one added while the list was on its way', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const handlers = {
    async api(args, headers, shell) {
      const answer = await shell.native('api', args, headers);
      if (args.method !== 'GET' || args.path !== 'channels' || !shell.holdList) return answer;
      shell.holdList = false;
      await held;
      return { ...answer, body: { channels: answer.body.channels.filter((c) => c.id !== channels.design) } };
    },
  };
  await withAda({ handlers }, async ({ page, shell }) => {
    await settledLive(page);
    shell.holdList = true;
    await page.evaluate(() => { window.catchingUp = kavriTest.resync(); });
    await shell.waitForCall('api', (c) => c.args.path === 'channels');
    await page.evaluate(() => kavriTest.state.channels.set(555555, kavriTest.decorate({ id: 555555, kind: 'direct', members: [{ user: kavriTest.state.me.id }], created_at: '2026-06-17T08:59:00Z' })));
    release();
    await page.evaluate(() => window.catchingUp);
    assert.deepEqual(await page.evaluate((ids) => ids.map((id) => kavriTest.state.channels.has(id)), [channels.design, 555555, channels.general]), [false, true, true]);
  });
});

test('reliability: 450 messages while the socket is down and one more during the catch-up show once each, in order', async () => {
  const extra = {};
  const handlers = {
    async api(args, headers, shell) {
      const catchUp = args.method === 'GET' && /^channels\/\d+\/messages\?after=\d+&limit=200$/.test(args.path) &&
        args.path.startsWith(`channels/${channels.design}/`);
      if (catchUp && !extra.message) extra.message = await live('alan', channels.design, 'during the catch-up');
      return shell.native('api', args, headers);
    },
  };
  await withAda({ installClock: true, handlers }, async ({ page, shell }) => {
    await ensureOpen(page, channels.design);
    await settledLive(page);
    await server.control.socket({ refuse: 503, drop: true });
    await waitSocket(page, 'closed');
    const mark = await page.evaluate((id) => kavriTest.state.convs.get(id).syncFrom, channels.design);
    assert.equal(mark, await page.evaluate((id) => kavriTest.state.convs.get(id).lastId, channels.design));
    const sent = [];
    for (let i = 0; i < 450; i++) sent.push((await sealed(server, { channel: channels.design, sender: 'grace', t: `message ${i}` })).id);
    await server.control.socket({ refuse: null });
    await page.clock.runFor(1000);
    await page.waitForFunction((id) => kavriTest.state.socket === 'open' && kavriTest.state.convs.get(id).syncFrom === null, channels.design, { timeout: 60000 });
    const held = await heldIds(page, channels.design);
    const wanted = [...sent, extra.message.id];
    assert.deepEqual(held.filter((id) => id > mark), wanted);
    assert.equal(new Set(held).size, held.length);
    const cursors = shell.callsOf('api').map((c) => c.args.path)
      .filter((p) => p.startsWith(`channels/${channels.design}/messages?after=`) && p.endsWith('&limit=200'))
      .map((p) => Number(/after=(\d+)/.exec(p)[1]));
    assert.equal(cursors[0], mark);
    for (let i = 1; i < cursors.length; i++) assert.ok(cursors[i] > cursors[i - 1], `cursors ${cursors.join(', ')}`);
    // Drawn once each, in order: the timeline's rows, of which the document
    // holds the newest.
    await page.clock.runFor(200);
    const { rows, inDocument } = await page.evaluate(() => ({
      rows: kavriTest.drawn.body.filter((slot) => slot.item).map((slot) => slot.item.id),
      inDocument: [...document.querySelectorAll('#timeline article')].map((n) => Number(n.dataset.id)),
    }));
    assert.deepEqual(rows.filter((id) => id > mark), wanted);
    assert.deepEqual(inDocument, rows.slice(-inDocument.length));
  });
});
