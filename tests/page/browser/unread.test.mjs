// Unread state against devserver's demo: when a message counts as seen, read
// marks, the mention recount, message notifications and their texts, the
// launcher badge, and the notifications-off banner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { sealed, withPerson, holdAnswer, QUIET } from '../support/views.mjs';
import { serverSuite, server, ids, channels } from '../support/server-suite.mjs';

const { suite, withAda } = serverSuite({ demo: true, live: true });

const readMarks = (shell, channel) => shell.callsOf('api')
  .filter((c) => c.args.method === 'POST' && c.args.path === `channels/${channel}/read`).map((c) => c.args.body.message);

// Every call made before this one has reached the stand-in once it answers.
const barrier = (page) => page.evaluate(() => kavriTest.B.config());

const ensureOpen = async (page, id) => {
  await page.evaluate((id) => { if (kavriTest.state.active !== id) kavriTest.selectChannel(id); }, id);
  await page.waitForFunction((id) => kavriTest.state.convs.get(id) && kavriTest.state.convs.get(id).loaded && !kavriTest.state.convs.get(id).loading, id);
};

// A page whose window has (or lacks) the keyboard focus.
const focus = (page, focused) => page.evaluate((focused) => {
  document.hasFocus = () => focused;
  if (focused) window.dispatchEvent(new Event('focus'));
}, focused);

async function live(sender, channel, payload) {
  const message = await sealed(server, { channel, sender, payload: { m: [], e: false, ...payload } });
  await server.control.push({ user: ids.ada, event: { type: 'message', channel, message } });
  return message;
}

test('looking or not: focused and near the end nothing counts and one read mark goes 700 ms after the last check; in the background or the list view it counts', async () => {
  await withAda({ installClock: true }, async ({ page, shell }) => {
    await ensureOpen(page, channels.direct);
    await focus(page, true);
    await page.clock.runFor(1000);
    await barrier(page);
    const before = readMarks(shell, channels.direct).length;
    const seen = await live('grace', channels.direct, { t: 'while you look' });
    await page.waitForFunction((m) => kavriTest.state.convs.get(kavriTest.state.active).byId.has(m), seen.id);
    assert.deepEqual(await page.evaluate(() => [kavriTest.state.channels.get(kavriTest.state.active).unread, kavriTest.state.channels.get(kavriTest.state.active).mentions]), [0, 0]);

    // Three checks within 700 ms: one mark, 700 ms after the last.
    for (let i = 0; i < 3; i++) {
      await page.evaluate(() => kavriTest.maybeMarkRead());
      await page.clock.runFor(300);
    }
    await page.clock.runFor(399);
    await barrier(page);
    assert.equal(readMarks(shell, channels.direct).length, before);
    await page.clock.runFor(1);
    await shell.waitForCall('api', (c) => c.args.path === `channels/${channels.direct}/read` && c.args.body.message === seen.id);
    await barrier(page);
    assert.equal(readMarks(shell, channels.direct).length, before + 1);
    assert.equal(shell.callsOf('notify').length, 0);

    // In the background the message counts (every direct message is a
    // mention) and notifies; focus again with the end in view sends the mark.
    await focus(page, false);
    const missed = await live('grace', channels.direct, { t: 'while away' });
    await page.waitForFunction((m) => kavriTest.state.channels.get(kavriTest.state.active).unread === 1 && kavriTest.state.channels.get(kavriTest.state.active).mentions === 1, missed.id);
    await shell.waitForCall('notify');
    await focus(page, true);
    await page.clock.runFor(1000);
    await shell.waitForCall('api', (c) => c.args.path === `channels/${channels.direct}/read` && c.args.body.message === missed.id);
    assert.deepEqual(await page.evaluate(() => [kavriTest.state.channels.get(kavriTest.state.active).unread, kavriTest.state.channels.get(kavriTest.state.active).mentions]), [0, 0]);

    // The one-pane layout showing the list: not looking.
    await page.setViewportSize({ width: 600, height: 760 });
    await page.evaluate(() => kavriTest.showList());
    assert.equal(await page.evaluate(() => kavriTest.windowFocused()), false);
    const listed = await live('grace', channels.direct, { t: 'while the list shows' });
    await page.waitForFunction(() => kavriTest.state.channels.get(kavriTest.state.active).unread === 1);
    await page.clock.runFor(1000);
    await barrier(page);
    assert.equal(readMarks(shell, channels.direct).includes(listed.id), false);
  });
});

test('a read check with nothing new: counts go to 0 without a request', async () => {
  await withAda({ installClock: true }, async ({ page, shell }) => {
    await ensureOpen(page, channels.direct);
    await focus(page, true);
    await page.clock.runFor(1000);
    await page.evaluate(() => {
      const channel = kavriTest.state.channels.get(kavriTest.state.active);
      Object.assign(channel, { last_read_id: kavriTest.state.convs.get(channel.id).lastId, unread: 0, mentions: 2 });
      kavriTest.maybeMarkRead();
    });
    const before = shell.callsOf('api').length;
    await page.clock.runFor(700);
    assert.equal(await page.evaluate(() => kavriTest.state.channels.get(kavriTest.state.active).mentions), 0);
    await barrier(page);
    assert.equal(shell.callsOf('api').length, before);
  });
});

test('notifications: levels and mentions decide; titles name the sender and the place; bodies follow the preview setting', async () => {
  await withAda({}, async ({ page, shell }) => {
    await ensureOpen(page, channels.design);
    const { ada, grace, alan } = ids;
    const file = { f: [{ id: 'x', n: 'a.txt' }] };
    const cases = [
      // [conversation, its level, my default, sender, payload (null: it did not open), preview, [title, body] or null]
      ['general', 'mentions', 'mentions', alan, { t: 'all hands', e: true }, true, ['Alan Turing in #general', 'all hands']],
      ['general', 'mentions', 'mentions', alan, { t: 'for Grace', m: [grace] }, true, null],
      ['general', 'default', 'mentions', alan, { t: '**look**', m: [ada] }, true, ['Alan Turing in #general', 'look']],
      ['general', 'default', 'all', alan, { t: 'anything' }, false, ['Alan Turing in #general', 'New encrypted message']],
      ['general', 'default', 'none', alan, { t: 'anything' }, true, null],
      ['general', 'none', 'all', alan, { t: 'for me', m: [ada] }, true, null],
      ['general', 'all', 'mentions', grace, { t: 'An answer', ai: true }, true, ['Kavri AI in #general', 'An answer']],
      ['direct', 'none', 'none', grace, { t: 'just us' }, true, ['Grace Hopper', 'just us']],
      ['direct', 'default', 'mentions', grace, { t: 'An answer', ai: true }, true, ['Kavri AI in Grace Hopper', 'An answer']],
      ['direct', 'all', 'all', ada, { t: 'mine' }, true, null],
      ['direct', 'all', 'all', grace, null, true, null],
      ['direct', 'all', 'all', grace, file, true, ['Grace Hopper', 'Sent a file']],
      ['direct', 'all', 'all', grace, { t: ' \n ' }, true, ['Grace Hopper', 'New message']],
      ['direct', 'all', 'all', grace, file, false, ['Grace Hopper', 'New encrypted message']],
    ];
    const before = shell.callsOf('notify').length;
    await page.evaluate(({ cases, where }) => {
      for (const [name, level, fallback, sender, payload, preview] of cases) {
        kavriTest.state.prefs = { ...kavriTest.state.prefs, notify_default: fallback, show_preview: preview, play_sound: name === 'general' };
        const channel = { ...kavriTest.state.channels.get(where[name]), notify: level };
        kavriTest.maybeNotify(channel, payload ? { sender, kind: 'message', payload } : { sender, kind: 'message', error: 'locked' });
      }
    }, { cases, where: { general: channels.general, direct: channels.direct } });
    await barrier(page);
    const wanted = cases.filter((c) => c[6]).map(([name, , , , , , [title, body]]) => (
      { title, body, channel: channels[name], sound: name === 'general', kind: 'message' }));
    assert.deepEqual(shell.callsOf('notify').slice(before).map((c) => c.args), wanted);

    // The conversation being looked at posts nothing; out of focus it does.
    const open = () => page.evaluate((grace) => kavriTest.maybeNotify(kavriTest.state.channels.get(kavriTest.state.active), { sender: grace, kind: 'message', payload: { t: 'here', e: true } }), grace);
    await page.evaluate((design) => { Object.assign(kavriTest.state.prefs, { notify_default: 'all', show_preview: true }); kavriTest.selectChannel(design); }, channels.design);
    await focus(page, true);
    await open();
    await barrier(page);
    assert.equal(shell.callsOf('notify').length, before + wanted.length);
    await focus(page, false);
    await open();
    await shell.waitForCall('notify', (c) => c.args.body === 'here');
  });
});

test('plainText: code blocks, marks, white space, and the cut at 180 units that never splits a character', async () => {
  await withAda({}, async ({ page }) => {
    const long = 'x'.repeat(200);
    const emoji = 'a'.repeat(179) + '\u{1F600}' + 'b'.repeat(10);
    const cases = [
      ['```\nlet x = 1;\n```\n**bold** plain _italic_', '[code] bold plain italic'],
      ['use `npm ci` and **not** ** this', 'use npm ci and not ** this'],
      ['snake_case_name and _a_ _b_', 'snake_case_name and a b'],
      ['```one``` and ```two', '[code] and ```two'],
      ['  several\n\n\tlines  ', 'several lines'],
      [undefined, ''],
      [long, 'x'.repeat(180)],
      [emoji, 'a'.repeat(179)],
      ['a'.repeat(178) + '\u{1F600}', 'a'.repeat(178) + '\u{1F600}'],
    ];
    const got = await page.evaluate((inputs) => inputs.map((t) => kavriTest.plainText(t === null ? undefined : t)), cases.map(([t]) => (t === undefined ? null : t)));
    assert.deepEqual(got, cases.map(([, out]) => out));
  });
});

test('the mention recount: at most 100 a conversation, from the read mark (0 when missing), never two at once, stopping at a failure', async () => {
  const first = await sealed(server, { channel: channels.design, sender: 'grace', payload: { t: 'start', m: [], e: false } });
  for (let i = 0; i < 150; i++) await sealed(server, { channel: channels.design, sender: 'grace', payload: { t: `@Ada ${i}`, m: [ids.ada], e: false } });
  await withAda({}, async ({ page, shell }) => {
    await ensureOpen(page, channels.general);
    await page.waitForFunction(() => !kavriTest.countingMentions);
    const recount = (setup) => page.evaluate(async ({ setup, design, direct }) => {
      Object.assign(kavriTest.state.channels.get(design), { unread: 151, mentions: 0, last_read_id: setup.read });
      if (setup.read === undefined) delete kavriTest.state.channels.get(design).last_read_id;
      Object.assign(kavriTest.state.channels.get(direct), { unread: 1, mentions: 0 });
      await Promise.all(Array.from({ length: setup.runs }, () => kavriTest.countUnreadMentions()));
      return [kavriTest.state.channels.get(design).mentions, kavriTest.state.channels.get(direct).mentions];
    }, { setup, design: channels.design, direct: channels.direct });
    const asked = () => shell.callsOf('api').map((c) => c.args.path).filter((p) => /\/messages\?after=/.test(p));

    let start = asked().length;
    assert.equal((await recount({ read: first.id, runs: 2 }))[0], 100);
    assert.deepEqual(asked().slice(start).sort(), [
      `channels/${channels.design}/messages?after=${first.id}&limit=100`,
      `channels/${channels.direct}/messages?after=${await page.evaluate((id) => kavriTest.state.channels.get(id).last_read_id || 0, channels.direct)}&limit=100`,
    ].sort());

    start = asked().length;
    await recount({ read: undefined, runs: 1 });
    assert.ok(asked().slice(start).includes(`channels/${channels.design}/messages?after=0&limit=100`));

    // The first fetch fails: the recount stops there and the rest keep their counts.
    const order = await page.evaluate(() => [...kavriTest.state.channels.values()].filter((c) => c.unread > 0 && c.id !== kavriTest.state.active).map((c) => c.id));
    await server.control.fault({ method: 'GET', path: `channels/${order[0]}/messages`, status: 500, times: 1 });
    start = asked().length;
    await page.evaluate((ids) => { for (const id of ids) kavriTest.state.channels.get(id).mentions = 7; }, order);
    await page.evaluate(() => kavriTest.countUnreadMentions());
    assert.deepEqual(asked().slice(start).map((p) => Number(/channels\/(\d+)/.exec(p)[1])), [order[0]]);
    assert.deepEqual(await page.evaluate((ids) => ids.map((id) => kavriTest.state.channels.get(id).mentions), order), order.map(() => 7));
  });
});

// Where the server has Ada's read mark: just before `message`.
const readUpTo = (page, channel, message) => page.evaluate(({ channel, message }) =>
  kavriTest.B.api('POST', 'channels/' + channel + '/read', { message }), { channel, message });

test('a live message for a conversation not held yet counts once: the fetched count holds it, and its mentions are counted again', async () => {
  await withAda({}, async ({ page }) => {
    await ensureOpen(page, channels.general);
    for (const id of [channels.design, channels.direct]) {
      const earlier = await sealed(server, { channel: id, sender: 'grace', payload: { t: 'earlier', m: [ids.ada], e: false } });
      await readUpTo(page, id, earlier.id - 1);
      await page.evaluate((id) => { kavriTest.state.channels.delete(id); kavriTest.state.convs.delete(id); kavriTest.renderSidebar(); }, id);
      await live('grace', id, { t: 'now', m: [ids.ada] });
      // Settled: the message is counted and, once its unread count is right,
      // the recount of its mentions has ended.
      await page.waitForFunction((id) => {
        const record = kavriTest.state.channels.get(id);
        return record && kavriTest.arriving === 0 && (record.unread !== 2 || record.mentions === 2);
      }, id);
      assert.deepEqual(await page.evaluate((id) => [kavriTest.state.channels.get(id).unread, kavriTest.state.channels.get(id).mentions], id), [2, 2], String(id));
      assert.equal((await page.evaluate((id) => kavriTest.B.api('GET', 'channels/' + id), id)).unread, 2);
      await page.evaluate(() => kavriTest.renderSidebar());
      assert.equal(await page.evaluate((id) => document.querySelector(`.conv-row[data-channel="${id}"] .badge`).textContent, id), '2');
    }
  });
});

test('the mention recount counts every live arrival once, whether it comes before, during or after the page that recount reads', async () => {
  await withAda({}, async ({ page, shell }) => {
    const design = channels.design;
    await ensureOpen(page, channels.general);
    const mention = (t) => ({ t, m: [ids.ada], e: false });
    const first = await sealed(server, { channel: design, sender: 'grace', payload: mention('first') });
    await readUpTo(page, design, first.id - 1);
    await page.evaluate((id) => kavriTest.refreshChannel(id), design);
    await page.waitForFunction(() => !kavriTest.countingMentions);
    const hold = holdAnswer(shell, 'api', (args) => args.method === 'GET' && args.path.startsWith(`channels/${design}/messages?after=`));
    const counts = () => page.evaluate((id) => [kavriTest.state.channels.get(id).unread, kavriTest.state.channels.get(id).mentions], design);
    const arrived = (id) => page.waitForFunction(({ channel, id }) => kavriTest.state.channels.get(channel).last_message_id === id && kavriTest.arriving === 0, { channel: design, id });
    const push = (message) => server.control.push({ user: ids.ada, event: { type: 'message', channel: design, message } });

    // The page is read before the message is stored; it arrives meanwhile.
    hold.arm();
    await page.evaluate(() => { kavriTest.countUnreadMentions(); });
    await hold.reached();
    const during = await live('grace', design, mention('during'));
    await arrived(during.id);
    hold.release();
    await page.waitForFunction(() => !kavriTest.countingMentions);
    assert.deepEqual(await counts(), [2, 2]);

    // Stored before the page is read, so the page holds it; it arrives meanwhile.
    const held = await sealed(server, { channel: design, sender: 'grace', payload: mention('held') });
    hold.arm();
    await page.evaluate(() => { kavriTest.countUnreadMentions(); });
    await hold.reached();
    await push(held);
    await arrived(held.id);
    hold.release();
    await page.waitForFunction(() => !kavriTest.countingMentions);
    assert.deepEqual(await counts(), [3, 3]);

    // Stored before the page is read; it arrives after the recount ended.
    const late = await sealed(server, { channel: design, sender: 'grace', payload: mention('late') });
    await page.evaluate(() => kavriTest.countUnreadMentions());
    await push(late);
    await shell.waitForCall('notify', (c) => c.args.body === 'late');
    assert.deepEqual(await counts(), [4, 4]);
    assert.equal((await page.evaluate((id) => kavriTest.B.api('GET', 'channels/' + id), design)).unread, 4);

    // The read mark moves while the page is on its way: the read mark decides.
    hold.arm();
    await page.evaluate(() => { kavriTest.countUnreadMentions(); });
    await hold.reached();
    await server.control.push({ user: ids.ada, event: { type: 'read', channel: design, message: late.id } });
    await page.waitForFunction((id) => kavriTest.state.channels.get(id).mentions === 0, design);
    hold.release();
    await page.waitForFunction(() => !kavriTest.countingMentions);
    assert.deepEqual(await counts(), [0, 0]);
  });
});

test('the badge: sent at the first drawing, then only when the count of unread mentions changes', async () => {
  // Nothing may read or recount under the test: no focus, no live connection.
  await withPerson(suite, server, 'ada', QUIET, async ({ page, shell }) => {
    await page.waitForFunction(() => !kavriTest.countingMentions);
    await barrier(page);
    const counts = () => shell.callsOf('set_badge').map((c) => c.args.count);
    const sent = counts();
    assert.ok(sent.length >= 1, 'sent at the first drawing');
    for (let i = 1; i < sent.length; i++) assert.notEqual(sent[i], sent[i - 1]);
    const total = await page.evaluate(() => [...kavriTest.state.channels.values()].reduce((sum, c) => sum + (c.mentions || 0), 0));
    assert.equal(sent[sent.length - 1], total);
    await page.evaluate(() => { kavriTest.renderSidebar(); kavriTest.renderSidebar(); });
    await barrier(page);
    assert.deepEqual(counts(), sent);
    await page.evaluate((id) => { kavriTest.state.channels.get(id).mentions = 4; kavriTest.state.channels.get(id).unread = 4; kavriTest.renderSidebar(); kavriTest.renderSidebar(); }, channels.design);
    await barrier(page);
    assert.deepEqual(counts().slice(sent.length), [total + 4]);
  });
});

test('the notifications-off banner: never for "unsupported", shown for "default" and "denied" until dismissed, back once granted', async () => {
  const banner = (page) => page.evaluate(() => {
    const box = document.querySelector('#conversations > .callout');
    return box && {
      classes: box.className, role: box.getAttribute('role'), first: box.firstElementChild.localName,
      text: [...box.querySelector('.callout-text').children].map((n) => n.textContent),
      dismiss: box.querySelector('.icon-button.small').getAttribute('aria-label'),
    };
  });
  await withAda({}, async ({ page }) => {
    await page.waitForFunction(() => kavriTest.state.notificationPermission === 'unsupported');
    assert.equal(await banner(page), null);
  });

  let permission = 'default';
  const handlers = { notification_permission: () => permission, notification_request: () => permission };
  const dismissed = 'kavri-chat:notifications-off-dismissed';
  await withAda({ handlers }, async ({ page, shell }) => {
    await page.waitForFunction(() => document.querySelector('#conversations > .callout'));
    assert.deepEqual(await banner(page), {
      classes: 'callout warn conv-callout', role: 'status', first: 'svg',
      text: ['Notifications are off', "You won't get banners for new messages or calls.", 'Turn on notifications'],
      dismiss: 'Dismiss',
    });
    await page.click('.callout-text .link');
    await shell.waitForCall('notification_request');

    permission = 'denied';
    await page.evaluate(() => kavriTest.refreshNotificationPermission());
    assert.equal((await banner(page)).text[2], "Turn on in your system's settings");
    await page.click('.callout-text .link');
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-error')].some((n) =>
      n.textContent === 'Kavri Chat cannot open notification settings on this system.'));

    // A drawing of the list between press and release (a live event may
    // make one) does not lose the click.
    const dismiss = await page.locator('#conversations > .callout .icon-button').boundingBox();
    await page.mouse.move(dismiss.x + dismiss.width / 2, dismiss.y + dismiss.height / 2);
    await page.mouse.down();
    await page.evaluate(() => kavriTest.renderSidebar());
    await page.mouse.up();
    assert.equal(await banner(page), null);
    await page.reload();
    await page.waitForFunction(() => kavriTest.state.notificationPermission === 'denied' && document.body.dataset.screen === 'app');
    assert.equal(await banner(page), null);
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), dismissed), 'true');

    permission = 'granted';
    await page.evaluate(() => kavriTest.refreshNotificationPermission());
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), dismissed), null);
    permission = 'denied';
    await page.evaluate(() => kavriTest.refreshNotificationPermission());
    assert.notEqual(await banner(page), null);
  });
});

test('the stand-in answers the notification commands as the native side does', async () => {
  const native = readFileSync(new URL('../../../src/notify/notify.cpp', import.meta.url), 'utf8');
  assert.match(native, /permission_text = "unsupported";/);
  assert.match(native, /no_settings_text = "Kavri Chat cannot open notification settings on this system\.";/);
  await withAda({}, async ({ page }) => {
    const answers = await page.evaluate(async () => {
      const settle = (promise) => promise.then((value) => ['ok', value], (error) => ['refused', error.message]);
      return {
        plain: await settle(kavriTest.B.notify({ title: 't', body: 'b', channel: 0 })),
        kind: await settle(kavriTest.B.notify({ title: 't', body: 'b', channel: -4, sound: null, kind: 'message' })),
        noChannel: await settle(kavriTest.B.notify({ title: 't', body: 'b' })),
        textChannel: await settle(kavriTest.B.notify({ title: 't', body: 'b', channel: '12' })),
        floatChannel: await settle(kavriTest.B.notify({ title: 't', body: 'b', channel: 1.5 })),
        badSound: await settle(kavriTest.B.notify({ title: 't', body: 'b', channel: 1, sound: 'yes' })),
        permission: [await settle(kavriTest.B.notificationPermission()), await settle(kavriTest.B.notificationPermission())],
        request: await settle(kavriTest.B.requestNotifications()),
        settings: await settle(kavriTest.B.openNotificationSettings()),
      };
    });
    assert.deepEqual(answers, {
      plain: ['ok', null],
      kind: ['ok', null],
      noChannel: ['refused', 'invalid args `channel` for command `notify`: command notify missing required key channel'],
      textChannel: ['refused', 'invalid args `channel` for command `notify`: invalid type: string "12", expected i64'],
      floatChannel: ['refused', 'invalid args `channel` for command `notify`: invalid type: floating point `1.5`, expected i64'],
      badSound: ['refused', 'invalid args `sound` for command `notify`: invalid type: string "yes", expected a boolean'],
      permission: [['ok', 'unsupported'], ['ok', 'unsupported']],
      request: ['ok', 'unsupported'],
      settings: ['refused', 'Kavri Chat cannot open notification settings on this system.'],
    });
  });
});
