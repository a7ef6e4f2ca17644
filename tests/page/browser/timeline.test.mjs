// The timeline against devserver's demo: opening and paging, days, the "New"
// marker, grouping, system lines, scrolling, locked and forged messages, and
// merging arrivals, pages and my own pending items.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sealed, holdAnswer, QUIET } from '../support/views.mjs';
import { serverSuite, server, ids, channels } from '../support/server-suite.mjs';

// Arrivals are handed to the timeline by the tests themselves: no connection
// opens, so no catch-up replaces records under a test, and the window never
// has the keyboard focus, so no read mark moves the counts.
const { withAda } = serverSuite({ demo: true, quiet: true });

const open = async (page, id) => {
  await page.evaluate((id) => kavriTest.selectChannel(id), id);
  await page.waitForFunction((id) => kavriTest.state.convs.get(id) && kavriTest.state.convs.get(id).loaded && !kavriTest.state.convs.get(id).loading, id);
};

// Opens a conversation afresh from its first page, whether or not start-up
// opened it already.
const reopen = (page, id) => page.evaluate((id) => {
  kavriTest.state.convs.delete(id);
  kavriTest.selectChannel(id);
}, id);

// The timeline as a list of short descriptions: "day Today", "new",
// "system <text>", "msg <id>" or "grouped <id>", and other furniture by class.
const rows = (page) => page.evaluate(() => [...document.getElementById('timeline').children].map((n) => {
  if (n.classList.contains('day')) return 'day ' + n.textContent;
  if (n.classList.contains('new-marker')) return 'new';
  if (n.classList.contains('system')) return 'system ' + n.firstChild.textContent;
  if (n.localName === 'article') return (n.classList.contains('grouped') ? 'grouped ' : 'msg ') + n.dataset.id;
  return n.className;
}));

const arrive = (page, records, live = true) => page.evaluate(({ records, live }) =>
  Promise.all(records.map((r) => kavriTest.addMessage(kavriTest.state.channels.get(r.channel), r, live))), { records, live });

// Waits until the rows of these message ids are drawn and no drawing is
// still to come (a row already drawn from an older copy is redrawn later).
const drawnIds = (page, list) => page.waitForFunction((list) => kavriTest.arriving === 0 && !kavriTest.drawn.frame &&
  list.every((id) => document.querySelector(`#timeline article[data-id="${id}"]`)), list.map(String));

test('#general opens decrypted, with days, system lines and the "New" marker; scrolling up loads earlier pages in place', async () => {
  await withAda(async ({ page }) => {
    await open(page, channels.general);
    const first = await rows(page);
    assert.equal(first[0], 'load-older');
    assert.ok(first.filter((r) => r.startsWith('day ')).length >= 2, first.join('\n'));
    assert.ok(first.some((r) => /^system Ada Lovelace started a (voice|video) call\.$|^system Call ended after/.test(r)), first.join('\n'));
    // The marker sits before Grace's hello, the first unread message from someone else.
    const texts = await page.evaluate(() => [...document.querySelectorAll('#timeline > *')].map((n) => n.querySelector('.msg-text')?.textContent ?? ''));
    const marker = first.indexOf('new');
    assert.equal(texts[marker + 1], 'Hello everyone \u{1F44B}');
    assert.equal(first.filter((r) => r === 'new').length, 1);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#timeline .msg-text.warn, #timeline .msg-text.removed').length), 0, 'every message opened');
    assert.equal(await page.evaluate(() => document.querySelector('.conv-row.active .conv-name').textContent), 'general');

    // Near the top the scroll listener asks for the page before; the message at
    // the top of the view stays where it was on screen.
    const before = await page.evaluate(() => {
      const timeline = document.getElementById('timeline');
      timeline.scrollTop = 200;
      const top = timeline.getBoundingClientRect().top;
      const row = [...timeline.querySelectorAll('article')].find((n) => n.getBoundingClientRect().bottom > top);
      window.watched = row;
      timeline.scrollTop = 30;
      return row.getBoundingClientRect().top;
    });
    await page.waitForFunction(() => !kavriTest.state.convs.get(kavriTest.state.active).hasMore && !kavriTest.state.convs.get(kavriTest.state.active).loading);
    const atNow = await page.evaluate(() => window.watched.getBoundingClientRect().top);
    assert.ok(Math.abs(atNow - before) <= 1, `the watched row moved from ${before} to ${atNow}`);
    const all = await rows(page);
    assert.equal(all[0], 'timeline-start');
    assert.equal(await page.evaluate(() => document.querySelector('.timeline-start h3').textContent), 'general');
    assert.ok(all.includes('system Ada Lovelace created this channel.'));
    assert.ok(all.includes('system Ada Lovelace added Alan Turing.'));
  });
});

test('the "New" marker: before the first message above the read mark from someone else, never on mine; none without a mark', async () => {
  const t0 = Date.parse('2026-06-17T08:00:00Z');
  const mine = await sealed(server, { channel: channels.design, sender: 'ada', at: t0 });
  const theirs = await sealed(server, { channel: channels.design, sender: 'grace', at: t0 + 60000 });
  const later = await sealed(server, { channel: channels.design, sender: 'grace', at: t0 + 120000 });
  await withAda(async ({ page }) => {
    const marks = [];
    for (const mark of [mine.id - 1, 0]) {
      await page.evaluate(({ id, mark }) => {
        const c = kavriTest.state.channels.get(id);
        c.unread = 3;
        c.last_read_id = mark;
        kavriTest.state.convs.delete(id);
      }, { id: channels.design, mark });
      await open(page, channels.design);
      const list = await rows(page);
      marks.push(list.slice(list.indexOf(`msg ${mine.id}`)));
    }
    assert.deepEqual(marks[0], [`msg ${mine.id}`, 'new', `msg ${theirs.id}`, `grouped ${later.id}`]);
    assert.deepEqual(marks[1], [`msg ${mine.id}`, `msg ${theirs.id}`, `grouped ${later.id}`]);

    // The marker stays put while the conversation is read, also when a fresh
    // record of it replaces the one it was opened with.
    await page.evaluate(({ id, mark }) => { Object.assign(kavriTest.state.channels.get(id), { unread: 3, last_read_id: mark }); kavriTest.state.convs.delete(id); }, { id: channels.design, mark: mine.id - 1 });
    await open(page, channels.design);
    await page.evaluate((id) => kavriTest.setChannelNotify(kavriTest.state.channels.get(id), 'all'), channels.design);
    const next = await sealed(server, { channel: channels.design, sender: 'grace', t: 'one more', at: t0 + 180000 });
    await arrive(page, [next]);
    await drawnIds(page, [next.id]);
    const list = await rows(page);
    assert.deepEqual(list.slice(list.indexOf(`msg ${mine.id}`)), [`msg ${mine.id}`, 'new', `msg ${theirs.id}`, `grouped ${later.id}`, `grouped ${next.id}`]);
  });
});

test('grouping: one author within five minutes, broken by a day, the marker, a system line of any kind, and an assistant answer', async () => {
  // Berlin is two hours ahead in June: 21:59Z is 23:59 there.
  const base = Date.parse('2026-06-16T21:40:00Z');
  const m = (minutes, seconds = 0) => base + minutes * 60000 + seconds * 1000;
  const dm = channels.direct;
  const say = (sender, at, extra = {}) => sealed(server, { channel: dm, sender, at, ...extra });
  const a = await say('grace', m(0));
  const b = await say('grace', m(4, 59)); // 4:59 after a: grouped
  const c = await say('grace', m(9, 59)); // 5:00 after b: not
  const d = await say('grace', m(10, 30)); // grouped with c
  const e = await say('grace', m(21)); // next day in Berlin
  const f = await say('grace', m(22));
  await sealed(server, { channel: dm, sender: 'grace', kind: 'reaction', at: m(22, 30), payload: { r: '\u{1F44D}', to: f.id } });
  const sys = server.db.addMessage({ channel: dm, client_id: null, sender: ids.grace, sender_identity_version: 0, key_version: 1, kind: 'system',
    system: { event: 'something_new', by: ids.grace }, created_at: new Date(m(23)).toISOString() });
  const g = await say('grace', m(23, 30));
  const question = await say('ada', m(24));
  const answer = await say('ada', m(24, 20), { payload: { t: 'An answer', ai: { q: question.id }, m: [], e: false } });
  const h = await say('grace', m(25));
  const i = await say('grace', m(26));
  await withAda(async ({ page }) => {
    await page.evaluate(({ id, mark }) => Object.assign(kavriTest.state.channels.get(id), { unread: 1, last_read_id: mark }), { id: dm, mark: h.id - 1 });
    await open(page, dm);
    const list = await rows(page);
    assert.deepEqual(list.slice(list.indexOf(`msg ${a.id}`)), [
      `msg ${a.id}`, `grouped ${b.id}`, `msg ${c.id}`, `grouped ${d.id}`,
      'day Today', `msg ${e.id}`, `grouped ${f.id}`,
      `msg ${g.id}`, // after a system line that draws nothing
      `msg ${question.id}`, `msg ${answer.id}`,
      'new', `msg ${h.id}`, `grouped ${i.id}`,
    ]);
    assert.ok(!list.includes(`msg ${sys.id}`));
  });
});

test('system line texts and durations', async () => {
  await withAda(async ({ page }) => {
    const texts = await page.evaluate(({ ada, alan }) => [
      { event: 'created', by: ada },
      { event: 'renamed', by: ada },
      { event: 'member_added', by: ada, user: alan },
      { event: 'member_removed', by: ada, user: 424242 },
      { event: 'member_left', user: alan },
      { event: 'call_started', by: alan, video: true },
      { event: 'call_started', by: alan },
      { event: 'call_ended', seconds: 0 },
      { event: 'call_ended', seconds: 90 },
      { event: 'created' },
      { event: 'exploded', by: ada },
    ].map((system) => kavriTest.systemText({ kind: 'system', system })), { ada: ids.ada, alan: ids.alan });
    assert.deepEqual(texts, [
      'Ada Lovelace created this channel.',
      'Ada Lovelace changed the channel name or topic.',
      'Ada Lovelace added Alan Turing.',
      'Ada Lovelace removed Former staff member. The channel key was replaced.',
      'Alan Turing left.',
      'Alan Turing started a video call.',
      'Alan Turing started a voice call.',
      'Call ended.',
      'Call ended after 2 minutes.',
      ' created this channel.',
      '',
    ]);
    const durations = await page.evaluate(() => [1, 2, 59, 60, 89, 90, 3569, 3599, 5400, 7260].map(kavriTest.duration));
    assert.deepEqual(durations, ['1 second', '2 seconds', '59 seconds', '1 minute', '1 minute', '2 minutes',
      '59 minutes', '1h 0m', '1h 30m', '2h 1m']);
  });
});

// Images whose load event has been handled (this listener runs first, the
// page's own in the same dispatch).
const seeLoads = async (page) => {
  await QUIET.beforeLoad(page);
  await page.addInitScript(() => {
    window.loadedImages = new WeakSet();
    document.addEventListener('load', (event) => { if (event.target.tagName === 'IMG') loadedImages.add(event.target); }, true);
  });
};

test('scrolling: 300 pixels up the view stays put for someone else\u2019s message, at the end it follows, my own always goes to the end', async () => {
  await withAda({ beforeLoad: seeLoads }, async ({ page }) => {
    await open(page, channels.general);
    const scrollUp = () => page.evaluate(() => {
      const t = document.getElementById('timeline');
      t.scrollTop = t.scrollHeight - t.clientHeight - 300;
      return t.scrollTop;
    });
    const position = () => page.evaluate(() => {
      const t = document.getElementById('timeline');
      return { top: t.scrollTop, fromEnd: t.scrollHeight - t.clientHeight - t.scrollTop };
    });

    // #general's picture, drawn while the view was at the end, keeps the view
    // there once it has loaded: wait for that before scrolling away.
    await page.waitForFunction(() => !document.querySelector('#timeline .msg-image-wait') &&
      [...document.querySelectorAll('#timeline img')].every((img) => loadedImages.has(img)));
    const up = await scrollUp();
    const other = await sealed(server, { channel: channels.general, sender: 'grace', t: 'while you read' });
    await arrive(page, [other]);
    await drawnIds(page, [other.id]);
    assert.equal((await position()).top, up);

    await page.evaluate(() => kavriTest.stickToBottom());
    const next = await sealed(server, { channel: channels.general, sender: 'alan', t: 'at the end' });
    await arrive(page, [next]);
    await drawnIds(page, [next.id]);
    assert.ok((await position()).fromEnd < 1);

    await scrollUp();
    const mine = await sealed(server, { channel: channels.general, sender: 'ada', t: 'mine' });
    await arrive(page, [mine], false);
    await drawnIds(page, [mine.id]);
    assert.ok((await position()).fromEnd < 1);
  });
});

test('locked and forged: no key for the version, a failed signature, and a sender whose keys contradict the pin', async () => {
  const good = await sealed(server, { channel: channels.design, sender: 'grace', t: 'fine' });
  const noKey = { ...(await sealed(server, { channel: channels.design, sender: 'grace', t: 'later key' })), key_version: 2 };
  const tampered = await sealed(server, { channel: channels.design, sender: 'grace', t: 'changed' });
  tampered.ct = tampered.ct.slice(0, -4) + (tampered.ct.endsWith('AAA=') ? 'BBB=' : 'AAA=');
  const fromAlan = await sealed(server, { channel: channels.design, sender: 'alan', t: 'signed by keys under a warning' });
  await withAda(async ({ page }) => {
    await open(page, channels.design);
    await page.evaluate((alan) => { kavriTest.state.users.get(alan).trust = 'mismatch'; }, ids.alan);
    const items = await page.evaluate((records) => Promise.all(records.map(async (r) => {
      const item = await kavriTest.decryptMessage(kavriTest.state.channels.get(r.channel), r);
      return { text: item.payload ? item.payload.t : null, error: item.error || null };
    })), [good, noKey, tampered, fromAlan]);
    assert.deepEqual(items, [
      { text: 'fine', error: null },
      { text: null, error: 'locked' },
      { text: null, error: 'forged' },
      { text: null, error: 'forged' },
    ]);
    await arrive(page, [noKey, tampered], false);
    await drawnIds(page, [noKey.id, tampered.id]);
    const notices = await page.evaluate((list) => list.map((id) => document.querySelector(`article[data-id="${id}"] .msg-text`).textContent), [noKey.id, tampered.id]);
    assert.deepEqual(notices, [
      ' Encrypted with a key you do not have.',
      ' This message failed its signature check and is hidden. It may have been changed after it was sent.',
    ]);
  });
});

test('the locked notice: keys changed on my side, or a key never shared with my current keys', async () => {
  await withAda(async ({ page }) => {
    await open(page, channels.design);
    const notice = (setup) => page.evaluate((setup) => {
      const record = kavriTest.state.channels.get(kavriTest.state.active);
      // A key version nobody shared with me.
      record.key_version = 99;
      kavriTest.state.identity.version = setup.version;
      record.envelopes = setup.envelopes ? record.envelopes || [] : [];
      kavriTest.renderTimeline(false);
      const node = document.querySelector('#timeline .notice.warn');
      return node ? [node.querySelector('svg') !== null, node.textContent] : null;
    }, setup);
    const notShared = [true, "This conversation's key has not been shared with your current keys yet. Someone in it can restore your access."];
    for (const [setup, expected] of [
      [{ version: 2, envelopes: true }, [true, 'Your keys changed, so this conversation is locked on your side. Someone in it can restore your access from its Details panel.']],
      [{ version: 2, envelopes: false }, notShared],
      [{ version: 1, envelopes: true }, notShared],
    ]) {
      assert.deepEqual(await notice(setup), expected, JSON.stringify(setup));
    }
  });
});

test('merging: a live copy and a catch-up copy make one item counted once; an arrival while the first page loads shows once, in order', async () => {
  await withAda(async ({ page, shell }) => {
    await open(page, channels.general);
    await page.evaluate((id) => kavriTest.selectChannel(id), channels.direct);
    const both = await sealed(server, { channel: channels.general, sender: 'grace', t: 'twice' });
    const unread = await page.evaluate((id) => kavriTest.state.channels.get(id).unread, channels.general);
    // Two live copies at once (each still being opened when the other lands),
    // then the catch-up page's copy.
    await Promise.all([arrive(page, [both], true), arrive(page, [both], true)]);
    await arrive(page, [both], false);
    assert.deepEqual(await page.evaluate(({ id, mid }) => ({
      copies: kavriTest.state.convs.get(id).items.filter((i) => i.id === mid).length,
      unread: kavriTest.state.channels.get(id).unread,
    }), { id: channels.general, mid: both.id }), { copies: 1, unread: unread + 1 });

    // #design's first page is held back while a message of it arrives.
    const firstPage = holdAnswer(shell, 'api', (args) => args.method === 'GET' && args.path.startsWith(`channels/${channels.design}/messages`));
    firstPage.arm();
    const during = await sealed(server, { channel: channels.design, sender: 'grace', t: 'during the load' });
    await reopen(page, channels.design);
    await firstPage.reached();
    await arrive(page, [during]);
    assert.equal(await page.evaluate((id) => kavriTest.state.convs.get(id).loaded, channels.design), false, 'the page was still on its way');
    firstPage.release();
    await page.waitForFunction((id) => kavriTest.state.convs.get(id).loaded, channels.design);
    await drawnIds(page, [during.id]);
    const list = await page.evaluate((id) => kavriTest.state.convs.get(id).items.map((i) => i.id), channels.design);
    assert.equal(list.filter((x) => x === during.id).length, 1);
    assert.deepEqual(list, [...list].sort((a, b) => a - b));
    assert.equal((await rows(page)).filter((r) => r.endsWith(' ' + during.id)).length, 1);
  });
});

test('merging by client id: my pending item takes the server copy in place; another sender or another id reusing it stays apart', async () => {
  const clientId = crypto.randomUUID();
  await withAda(async ({ page }) => {
    await open(page, channels.design);
    // My message, made here and not yet confirmed.
    await page.evaluate(({ id, clientId }) => {
      const entry = kavriTest.conv(id);
      window.pending = { client_id: clientId, sender: kavriTest.state.me.id, kind: 'message', created_at: new Date().toISOString(), payload: { t: 'sending' }, pending: true };
      entry.items.push(window.pending);
      kavriTest.index(entry, window.pending);
      kavriTest.renderTimeline(true);
    }, { id: channels.design, clientId });
    // Someone else's record with my client id is a message of its own.
    const imposter = await sealed(server, { channel: channels.design, sender: 'grace', t: 'same client id', clientId });
    await arrive(page, [imposter]);
    const confirmed = await sealed(server, { channel: channels.design, sender: 'ada', t: 'sending', clientId });
    await arrive(page, [confirmed], false);
    // And my own record with that client id under yet another id.
    const again = await sealed(server, { channel: channels.design, sender: 'ada', t: 'again', clientId });
    await arrive(page, [again], false);
    await drawnIds(page, [imposter.id, confirmed.id, again.id]);
    const state = await page.evaluate(({ id, clientId }) => ({
      sameObject: kavriTest.conv(id).byId.get(window.pending.id) === window.pending,
      pending: !!window.pending.pending,
      items: kavriTest.conv(id).items.filter((i) => i.client_id === clientId).map((i) => i.id),
      rows: document.querySelectorAll('#timeline article').length,
      articles: [...document.querySelectorAll('#timeline article')].map((n) => n.dataset.id),
    }), { id: channels.design, clientId });
    assert.equal(state.sameObject, true);
    assert.equal(state.pending, false);
    assert.deepEqual([...state.items].sort(), [imposter.id, confirmed.id, again.id].sort());
    assert.equal(state.articles.filter((x) => x === '').length, 0, 'no pending row is left');
  });
});

test('merging a first page: my pending item that the page brings shows once, where the page puts it', async () => {
  const clientId = crypto.randomUUID();
  const sent = await sealed(server, { channel: channels.direct, sender: 'ada', t: 'on its way', clientId });
  const after = await sealed(server, { channel: channels.direct, sender: 'grace', t: 'reply' });
  await withAda(async ({ page, shell }) => {
    const firstPage = holdAnswer(shell, 'api', (args) => args.method === 'GET' && args.path.startsWith(`channels/${channels.direct}/messages`));
    firstPage.arm();
    await reopen(page, channels.direct);
    await firstPage.reached();
    await page.evaluate(({ id, clientId }) => {
      const entry = kavriTest.conv(id);
      window.pending = { client_id: clientId, sender: kavriTest.state.me.id, kind: 'message', created_at: new Date().toISOString(), payload: { t: 'on its way' }, pending: true };
      entry.items.push(window.pending);
      kavriTest.index(entry, window.pending);
    }, { id: channels.direct, clientId });
    firstPage.release();
    await page.waitForFunction((id) => kavriTest.state.convs.get(id).loaded, channels.direct);
    const list = await rows(page);
    assert.deepEqual(list.slice(-2), [`msg ${sent.id}`, `msg ${after.id}`]);
    assert.equal(await page.evaluate(() => window.pending.id), sent.id);
    assert.equal(list.filter((r) => r === 'msg ').length, 0);
  });
});

test('a burst of 50 arrivals draws once, adds rows without rebuilding, and ends as the whole drawing would', async () => {
  await withAda({ installClock: true }, async ({ page }) => {
    await open(page, channels.design);
    const burst = [];
    for (let n = 0; n < 50; n++) {
      // The last one goes back to the day of the messages before the burst.
      const at = n < 49 ? Date.parse('2026-06-17T08:30:00Z') + n * 1000 : Date.now();
      burst.push(await sealed(server, { channel: channels.design, sender: n % 3 ? 'grace' : 'alan', t: `burst ${n}`, at }));
    }
    await page.evaluate(() => {
      window.kept = [...document.querySelectorAll('#timeline > *')];
      window.built = 0;
      // Rows are made by the messages module's messageNode.
      const node = kavriTest.standIn('messageNode', (...args) => { window.built += 1; return node(...args); });
      window.drawings = 0;
      new MutationObserver(() => { window.drawings += 1; }).observe(document.getElementById('timeline'), { childList: true, subtree: true });
    });
    await arrive(page, burst);
    assert.equal(await page.evaluate(() => window.drawings), 0, 'nothing drawn before the next frame');
    await page.clock.runFor(20);
    const seen = await page.evaluate(() => ({
      drawings: window.drawings,
      built: window.built,
      kept: window.kept.every((n) => n.isConnected),
      incremental: document.getElementById('timeline').innerHTML,
    }));
    assert.equal(seen.drawings, 1);
    assert.equal(seen.built, 50, 'only the new rows are made');
    assert.equal(seen.kept, true, 'rows already drawn stay');
    const whole = await page.evaluate(() => { kavriTest.renderTimeline(false); return document.getElementById('timeline').innerHTML; });
    assert.equal(seen.incremental, whole);
  });
});

test('a page that answers 404 removes the conversation; another failure keeps what was loaded', async () => {
  await withAda(async ({ page }) => {
    await open(page, channels.general);
    server.control.fault({ method: 'GET', path: `channels/${channels.general}/messages`, status: 500, message: 'The server is busy.', times: 1 });
    const before = await page.evaluate(() => kavriTest.conv(kavriTest.state.active).items.length);
    await page.evaluate(() => kavriTest.loadOlder(kavriTest.state.active, false));
    assert.equal(await page.evaluate(() => kavriTest.conv(kavriTest.state.active).items.length), before);
    assert.equal(await page.evaluate(() => document.querySelector('.toast-error').textContent), 'The server is busy.');

    server.control.fault({ method: 'GET', path: `channels/${channels.design}/messages`, status: 404, times: 1 });
    await reopen(page, channels.design);
    await page.waitForFunction((id) => !kavriTest.state.channels.has(id), channels.design);
    assert.ok(await page.evaluate(() => [...document.querySelectorAll('.toast')].some((n) => n.textContent === 'You are no longer in that conversation.')));
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('.conv-name')].map((n) => n.textContent).includes('design')), false);
  });
});

test('header: a direct conversation shows the other person\u2019s address or presence; a channel its topic or its head count; calls wait for the socket', async () => {
  await withAda(async ({ page, emit }) => {
    const header = () => page.evaluate(() => ({
      title: document.querySelector('#conv-title b').textContent,
      sub: document.querySelector('#conv-title .conv-sub').textContent,
      actions: [...document.querySelectorAll('#conv-actions button')].map((b) => (b.getAttribute('aria-label') || b.textContent) + (b.disabled ? ' (off)' : '')),
    }));
    await page.evaluate((id) => kavriTest.selectChannel(id), channels.direct);
    assert.deepEqual(await header(), { title: 'Grace Hopper', sub: 'grace@kavri.test', actions: ['Start a voice call (off)', 'Start a video call (off)', 'Details'] });
    await page.evaluate((grace) => { kavriTest.state.online.add(grace); kavriTest.renderHeader(); }, ids.grace);
    assert.equal((await header()).sub, 'Active now');
    await emit('socket', { state: 'open' });
    await page.waitForFunction(() => kavriTest.state.socket === 'open');
    assert.deepEqual((await header()).actions, ['Start a voice call', 'Start a video call', 'Details']);
    await emit('socket', { state: 'closed', code: 1006, reason: '' });
    await page.waitForFunction(() => kavriTest.state.socket === 'closed');

    await page.evaluate((id) => kavriTest.selectChannel(id), channels.general);
    assert.deepEqual((await header()).sub, 'Everything at Kavri Labs');
    await page.evaluate(({ id, me }) => {
      const alone = { ...kavriTest.state.channels.get(id), id: 999, meta: null, members: [{ user: me, role: 'owner' }], call: { id: 7, participants: [{ user: 2 }, { user: 3 }] } };
      kavriTest.state.channels.set(999, alone);
      // Nothing to fetch for a conversation the server does not know.
      Object.assign(kavriTest.conv(999), { loaded: true, hasMore: false });
      kavriTest.selectChannel(999);
    }, { id: channels.general, me: ids.ada });
    assert.deepEqual(await header(), { title: 'Locked channel', sub: '1 person', actions: ['Join call · 2 (off)', 'Details'] });
    await page.click('#conv-actions button[aria-label="Details"]');
    assert.equal(await page.evaluate(() => kavriTest.state.detailsOpen && document.querySelector('#conv-actions .pressed') !== null), true);
  });
});

test('the typing line names who types, in order, and the tick takes away marks that ran out', async () => {
  await withAda(async ({ page }) => {
    await page.evaluate((id) => kavriTest.selectChannel(id), channels.general);
    const line = await page.evaluate(({ id, grace, alan }) => {
      kavriTest.state.typing.set(id, new Map([[alan, Date.now() + 500], [grace, Date.now() + 5000]]));
      kavriTest.renderTimeline(false);
      return document.getElementById('typing').textContent;
    }, { id: channels.general, grace: ids.grace, alan: ids.alan });
    assert.equal(line, 'Alan Turing, Grace Hopper are typing…');
    const after = await page.evaluate(() => {
      const real = Date.now;
      Date.now = () => real() + 1000;
      try { kavriTest.tickTyping(); } finally { Date.now = real; }
      return document.getElementById('typing').textContent;
    });
    assert.equal(after, 'Grace Hopper is typing…');
  });
});

test('with nothing to open the welcome view offers both dialogs', async () => {
  await withAda(async ({ page }) => {
    await page.evaluate(() => {
      kavriTest.state.active = null;
      kavriTest.renderEmptyConversation();
    });
    assert.deepEqual(await page.evaluate(() => ({
      title: document.getElementById('conv-title').textContent,
      copy: document.querySelector('.timeline-empty p').textContent,
      buttons: [...document.querySelectorAll('.timeline-empty button')].map((b) => b.className + ' ' + b.textContent),
      composer: document.getElementById('composer').hidden,
    })), {
      title: 'Kavri Chat',
      copy: 'Start a channel for a team or an incident, or message someone directly. Everything is encrypted on this computer before it is sent.',
      buttons: ['primary New channel', 'secondary New message'],
      composer: true,
    });
    await page.click('.timeline-empty .secondary');
    assert.equal(await page.evaluate(() => document.querySelector('.dialog h2').textContent), 'New message');
  });
});
