// The conversation list against devserver's demo: order, marks, the filter,
// the row's menu, my footer's spinner, avatars, the dialogs that start
// conversations and the people picker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverSuite, server, ids, channels } from '../support/server-suite.mjs';

// The window never has the keyboard focus, so nothing is marked read while
// the list is looked at; and no connection opens, so no catch-up redraws it
// or counts mentions again under a test.
const { withAda } = serverSuite({ demo: true, quiet: true });

// The list as text: "# head", then rows as "name [classes] (marks)".
const list = (page) => page.evaluate(() => [...document.querySelectorAll('#conversations .conv-group-head, #conversations .conv-row, #conversations .conv-empty')].map((n) => {
  if (n.classList.contains('conv-group-head')) return '# ' + n.firstChild.textContent;
  if (n.classList.contains('conv-empty')) return 'empty: ' + n.textContent;
  const classes = [...n.classList].filter((c) => c !== 'conv-row').join(' ');
  const marks = [...n.querySelectorAll('.badge, .dot, .conv-call')].map((m) => m.className + (m.className === 'badge' ? ' ' + m.textContent : ''));
  return n.querySelector('.conv-name').textContent + (classes ? ` [${classes}]` : '') + (marks.length ? ` (${marks.join(', ')})` : '');
}));

const menuOf = async (page, name) => {
  await page.evaluate((name) => {
    const row = [...document.querySelectorAll('.conv-row')].find((n) => n.querySelector('.conv-name').textContent === name);
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 40, clientY: 40 }));
  }, name);
  return page.evaluate(() => [...document.querySelector('.context-menu').children].map((n) => {
    if (n.classList.contains('context-sep')) return '-';
    if (n.classList.contains('context-heading')) return '# ' + n.textContent;
    return n.textContent + (n.classList.contains('checked') ? ' *' : '') + (n.classList.contains('danger') ? ' !' : '');
  }));
};

test('order, marks and muting: newest first, ties by id, pill or dot, calls, direct rows never muted', async () => {
  await withAda(async ({ page }) => {
    assert.deepEqual(await list(page), [
      // Alan's question in #general mentions Ada.
      '# Channels', 'design [unread] (dot)', 'general [unread] (badge 1)',
      '# Direct messages', 'Grace Hopper [active unread] (dot)',
    ]);
    await page.evaluate(({ general, design, direct }) => {
      const at = '2026-06-17T08:00:00.000Z';
      Object.assign(kavriTest.state.channels.get(general), { last_message_at: at, mentions: 3, notify: 'none' });
      Object.assign(kavriTest.state.channels.get(design), { last_message_at: at, notify: 'none', unread: 0, call: { id: 1, participants: [] } });
      // A new channel without messages sorts by when it was made.
      kavriTest.state.channels.set(4242, { ...kavriTest.state.channels.get(design), id: 4242, meta: null, last_message_at: null,
        created_at: '2026-06-17T07:00:00.000Z', notify: 'default', call: null });
      Object.assign(kavriTest.state.channels.get(direct), { notify: 'none', unread: 2 });
      kavriTest.renderSidebar();
    }, channels);
    assert.deepEqual(await list(page), [
      '# Channels',
      'design [muted] (conv-call)', // the same time as general, and the higher id
      'general [unread muted] (badge 3)',
      'Locked channel',
      '# Direct messages',
      'Grace Hopper [active unread] (dot)',
    ]);
  });
});

test('the filter keeps both headers and hides the empty-section buttons; empty sections offer their dialog', async () => {
  await withAda(async ({ page }) => {
    await page.fill('#filter', '  GEN ');
    assert.deepEqual(await list(page), ['# Channels', 'general [unread] (badge 1)', '# Direct messages']);
    await page.fill('#filter', 'nothing like this');
    assert.deepEqual(await list(page), ['# Channels', '# Direct messages']);
    await page.fill('#filter', '');
    await page.evaluate((direct) => { kavriTest.state.channels.delete(direct); kavriTest.renderSidebar(); }, channels.direct);
    assert.deepEqual((await list(page)).slice(-2), ['# Direct messages', 'empty: Message a teammate']);
    await page.click('.conv-empty');
    assert.equal(await page.evaluate(() => document.querySelector('.dialog h2').textContent), 'New message');
  });
});

test('a drawing of the list keeps the keyboard focus: on the same conversation wherever its row moves, or on the same button', async () => {
  await withAda(async ({ page }) => {
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      return el.dataset.channel ? 'row ' + el.dataset.channel : el.getAttribute('aria-label');
    });
    await page.focus(`#conversations button[data-channel="${channels.design}"]`);
    // #design becomes the newest conversation, so its row moves to the top.
    await page.evaluate((id) => { kavriTest.state.channels.get(id).last_message_at = new Date(Date.now() + 60000).toISOString(); kavriTest.renderSidebar(); }, channels.design);
    assert.equal(await focused(), 'row ' + channels.design);
    await page.focus('#conversations .conv-group-head button');
    await page.evaluate(() => kavriTest.renderSidebar());
    assert.equal(await focused(), 'New channel');
  });
});

test('a press survives a drawing of the list before its release: the click on a row or a section button lands', async () => {
  await withAda(async ({ page }) => {
    // Press in the middle of the element, let the list be drawn with
    // changes elsewhere and in the pressed row itself, then release.
    const click = async (selector, draw) => {
      const box = await page.locator(selector).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.evaluate(draw.fn, draw.arg);
      await page.mouse.up();
    };
    const design = channels.design;
    assert.notEqual(await page.evaluate(() => kavriTest.state.active), design);
    await click(`.conv-row[data-channel="${design}"]`, {
      fn: ({ design, general }) => {
        Object.assign(kavriTest.state.channels.get(design), { unread: 3, mentions: 2 });
        Object.assign(kavriTest.state.channels.get(general), { unread: 0, mentions: 0 });
        kavriTest.renderSidebar();
      },
      arg: { design, general: channels.general },
    });
    await page.waitForFunction((id) => kavriTest.state.active === id, design);
    assert.deepEqual((await list(page)).filter((row) => row.startsWith('design')), ['design [active unread] (dot)']);

    await click('.conv-group-head button[aria-label="New message"]', { fn: (id) => { kavriTest.state.channels.get(id).mentions = 5; kavriTest.renderSidebar(); }, arg: design });
    await page.waitForFunction(() => document.querySelector('.dialog h2')?.textContent === 'New message');
  });
});

test('the row menu follows the kind, my role and the everyone-channel; levels, marking read and their requests', async () => {
  await withAda(async ({ page, shell }) => {
    assert.deepEqual(await menuOf(page, 'general'), [
      'Open', 'Details', 'Mark as read', '-', '# Notifications',
      'My default (Mentions and DMs) *', 'All messages', 'Mentions only', 'Nothing (mute)', '-',
      'Edit name and topic', 'Add people',
    ]);
    await page.keyboard.press('Escape');
    // Not the owner of an everyone-channel: the menu ends with the separator.
    await page.evaluate((id) => { kavriTest.state.channels.get(id).role = 'member'; }, channels.general);
    assert.deepEqual((await menuOf(page, 'general')).slice(-2), ['Nothing (mute)', '-']);
    await page.keyboard.press('Escape');
    assert.deepEqual((await menuOf(page, 'design')).slice(-3), ['Nothing (mute)', '-', 'Leave design !']);
    await page.keyboard.press('Escape');
    assert.deepEqual(await menuOf(page, 'Grace Hopper'), ['Open', 'Details', 'Mark as read']);

    await page.click('.context-menu button:has-text("Details")');
    assert.equal(await page.evaluate(() => kavriTest.state.detailsOpen && kavriTest.state.active), channels.direct);

    await menuOf(page, 'design');
    await page.click('.context-menu button:has-text("Nothing (mute)")');
    await page.waitForFunction(() => document.querySelector('.conv-row.muted') !== null);
    const put = shell.callsOf('api').find((c) => c.args.method === 'PUT');
    assert.deepEqual([put.args.path, put.args.body], [`channels/${channels.design}/notify`, { notify: 'none' }]);
    assert.equal((await menuOf(page, 'design')).find((i) => i.endsWith('*')), 'Nothing (mute) *');
    await page.keyboard.press('Escape');

    const last = await page.evaluate((id) => kavriTest.state.channels.get(id).last_message_id, channels.general);
    await menuOf(page, 'general');
    await page.click('.context-menu button:has-text("Mark as read")');
    await page.waitForFunction((id) => kavriTest.state.channels.get(id).unread === 0, channels.general);
    const read = shell.callsOf('api').filter((c) => c.args.path.endsWith('/read'));
    assert.deepEqual(read.map((c) => [c.args.path, c.args.body]), [[`channels/${channels.general}/read`, { message: last }]]);
    assert.equal(await page.evaluate((id) => kavriTest.state.channels.get(id).last_read_id, channels.general), last);

    // Nothing to mark without a last message.
    await page.evaluate((id) => Object.assign(kavriTest.state.channels.get(id), { unread: 1, last_message_id: null }), channels.design);
    await page.evaluate((id) => kavriTest.markChannelRead(kavriTest.state.channels.get(id)), channels.design);
    assert.equal(shell.callsOf('api').filter((c) => c.args.path.endsWith('/read')).length, 1);
  });
});

test('my footer: the spinner waits out the rest of the grace time, names the failure from the third on, and goes when open', async () => {
  await withAda(async ({ page }) => {
    const footer = (setup) => page.evaluate((setup) => {
      Object.assign(kavriTest.state, setup);
      kavriTest.renderMe();
      const spinner = document.querySelector('#me .connecting');
      return spinner ? { delay: spinner.style.animationDelay, title: spinner.title, label: spinner.getAttribute('aria-label') } : null;
    }, setup);
    const now = await page.evaluate(() => Date.now());
    assert.deepEqual(await footer({ socket: 'closed', socketDownSince: now - 500, socketFailures: 2, socketDetail: 'refused' }),
      { delay: '300ms, 0ms', title: 'Connecting…', label: 'Connecting' });
    assert.deepEqual(await footer({ socketDownSince: now - 5000, socketFailures: 3 }),
      { delay: '0ms, 0ms', title: 'Connecting… (refused)', label: 'Connecting' });
    assert.equal(await footer({ socket: 'open' }), null);
    assert.equal(await page.evaluate(() => kavriTest.state.socketDownSince), 0);
    const first = await footer({ socket: 'connecting', socketFailures: 0 });
    assert.equal(first.delay, '800ms, 0ms', 'down just now');
    assert.equal(await page.evaluate(() => document.querySelector('#me .me-text b').textContent), 'Ada Lovelace');
  });
});

test('avatars: initials, colour from the id, sizes and presence', async () => {
  await withAda(async ({ page }) => {
    const made = await page.evaluate((grace) => {
      kavriTest.state.online.add(grace);
      return [[grace, 'sm'], [-13, 'xl'], ['not a number'], [13]].map(([id, size]) => {
        const node = kavriTest.avatar(id, size);
        return { classes: node.className, text: node.textContent, presence: !!node.querySelector('.presence'), hidden: node.getAttribute('aria-hidden') };
      });
    }, ids.grace);
    assert.deepEqual(made, [
      { classes: `avatar avatar-sm hue-${ids.grace % 8}`, text: 'GH', presence: true, hidden: 'true' },
      { classes: 'avatar avatar-xl hue-5', text: '?', presence: false, hidden: 'true' },
      { classes: 'avatar hue-0', text: '?', presence: false, hidden: 'true' },
      { classes: 'avatar hue-5', text: '?', presence: false, hidden: 'true' },
    ]);
  });
});

test('names that open later are drawn together', async () => {
  await withAda({ installClock: true }, async ({ page }) => {
    const titles = await page.evaluate(() => {
      for (let n = 0; n < 8; n++) {
        const copy = { ...kavriTest.state.channels.get([...kavriTest.state.channels.keys()][0]), id: 9000 + n };
        kavriTest.state.channels.set(copy.id, copy);
      }
      kavriTest.state.meta.clear();
      kavriTest.renderSidebar();
      const titles = [...document.querySelectorAll('.conv-name')].map((n) => n.textContent);
      window.listDrawings = 0;
      new MutationObserver(() => { window.listDrawings += 1; }).observe(document.getElementById('conversations'), { childList: true, subtree: true });
      return titles;
    });
    assert.ok(titles.filter((t) => t === 'Decrypting…').length >= 8);
    await page.waitForFunction(() => kavriTest.metaLoading.size === 0);
    await page.clock.runFor(40);
    assert.equal(await page.evaluate(() => window.listDrawings), 1);
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('.conv-name')].some((n) => n.textContent === 'Decrypting…')), false);
  });
});

test('new channel: everyone hides the picker and keeps the choice; the dialog shows a failure and stays; success opens the channel', async () => {
  await withAda(async ({ page }) => {
    await page.evaluate(() => kavriTest.newChannelDialog());
    await page.waitForFunction(() => document.activeElement.placeholder === 'incident-response');
    const everyone = page.locator('.dialog label.check');
    assert.equal(await everyone.textContent(), 'Everyone at Kavri Labs. People who join later are added automatically.');
    await page.click('.picker .person:has-text("Grace Hopper") input');
    await everyone.locator('input').check();
    assert.equal(await page.isVisible('.picker'), false);
    await everyone.locator('input').uncheck();
    assert.equal(await page.isChecked('.picker .person:has-text("Grace Hopper") input'), true);

    // An empty name does nothing.
    await page.fill('.dialog input[placeholder="incident-response"]', '   ');
    await page.click('.dialog button[type=submit]');
    assert.equal(await page.isVisible('.form-error'), false);

    await page.evaluate(() => { kavriTest.standIn('createChannel', () => Promise.reject(Object.assign(new Error('That name is taken.'), { status: 409 }))); });
    await page.fill('.dialog input[placeholder="incident-response"]', ' incident ');
    await page.fill('.dialog input[placeholder="What it is for (optional)"]', ' pager duty ');
    await page.click('.dialog button[type=submit]');
    await page.waitForSelector('.form-error:not([hidden])');
    assert.equal(await page.textContent('.form-error'), 'That name is taken.');
    assert.equal(await page.textContent('.dialog button[type=submit]'), 'Create channel');
    assert.equal(await page.isEnabled('.dialog button[type=submit]'), true);

    const made = await page.evaluate(async (general) => {
      window.asked = [];
      // The new record is unknown to devserver: its first page answers 404 and
      // takes it away again, so the opening is seen as it happens.
      // Taking it away opens another conversation: the first opening counts.
      window.openings = [];
      const state = kavriTest.state;
      let active = state.active;
      Object.defineProperty(state, 'active', { configurable: true, enumerable: true, get: () => active, set: (id) => { active = id; window.openings.push(id); } });
      kavriTest.standIn('createChannel', async (...args) => {
        window.asked.push(args);
        const record = { ...kavriTest.state.channels.get(general), id: 777, meta: null, last_message_at: null, unread: 0 };
        kavriTest.state.channels.set(777, record);
        return record;
      });
      document.querySelector('.dialog button[type=submit]').click();
      while (!window.asked.length || document.querySelector('.dialog')) await new Promise((r) => setTimeout(r, 10));
      delete state.active;
      state.active = active;
      return { asked: window.asked, active: window.openings[0] };
    }, channels.general);
    assert.deepEqual(made, { asked: [['channel', [ids.grace], { name: 'incident', topic: 'pager duty' }, {}]], active: 777 });
  });
});

test('new message: everyone else in directory order, those without keys unavailable; choosing opens the conversation', async () => {
  await withAda(async ({ page }) => {
    await page.evaluate(() => kavriTest.newDirectDialog());
    const people = () => page.evaluate(() => [...document.querySelectorAll('.dialog .person')].map((b) =>
      b.querySelector('b').textContent + ': ' + b.querySelector('.person-text span').textContent + (b.disabled ? ' (off)' : '')));
    assert.deepEqual(await people(), ['Grace Hopper: grace@kavri.test', 'Alan Turing: alan@kavri.test',
      'Margaret Hamilton: Has not set up Kavri Chat yet (off)', 'Katherine Johnson: katherine@kavri.test']);
    await page.fill('.dialog input[type=search]', 'KAVRI.TEST alan');
    assert.deepEqual(await people(), []);
    await page.fill('.dialog input[type=search]', 'alan@');
    assert.deepEqual(await people(), ['Alan Turing: alan@kavri.test']);
    // A failure is shown and the dialog stays; the next choice opens a new conversation.
    server.control.fault({ method: 'POST', path: 'channels', status: 503, message: 'Not now.', times: 1 });
    await page.click('.dialog .person');
    await page.waitForSelector('.toast-error');
    assert.equal(await page.isVisible('.dialog'), true);
    await page.click('.dialog .person');
    await page.waitForFunction(() => !document.querySelector('.dialog'));
    assert.deepEqual(await page.evaluate(() => [kavriTest.state.channels.get(kavriTest.state.active).kind, kavriTest.otherMember(kavriTest.state.channels.get(kavriTest.state.active))]),
      ['direct', ids.alan]);
  });
});

test('the people picker: directory names, one look-up per address, the 404 sentence, no tick under a key warning', async () => {
  await server.control.createUser({ name: 'Olive Outside', email: 'olive@elsewhere.test', password: 'olive password', identity: true, orgName: 'Elsewhere' });
  await server.control.createUser({ name: 'Nia New', email: 'nia@elsewhere.test', orgName: 'Elsewhere' });
  const warned = await server.control.createUser({ name: 'Wes Warned', email: 'wes@elsewhere.test', password: 'wes password', identity: true, orgName: 'Elsewhere' });
  // This device pinned other keys for Wes than the server gives now.
  const pins = { [warned.id]: { v: 1, fp: 'not the keys the server gives', verified: false } };
  const storage = Object.fromEntries([server.origin, server.url].map((origin) => [`kavri-chat:pins:${origin}:${ids.ada}`, pins]));
  await withAda({ storage }, async ({ page, shell }) => {
    await page.evaluate(() => kavriTest.newChannelDialog());
    const picker = () => page.evaluate(() => ({
      rows: [...document.querySelectorAll('.picker .person')].map((n) => n.querySelector('b').textContent + ': ' +
        n.querySelector('.person-text span').textContent + (n.querySelector('input').checked ? ' [x]' : '') + (n.classList.contains('disabled') ? ' (off)' : '')),
      none: document.querySelector('.picker .people-none')?.textContent ?? null,
      status: document.querySelector('.picker-status').hidden ? null : document.querySelector('.picker-status').textContent,
    }));
    const lookups = () => shell.callsOf('api').filter((c) => c.args.path === 'people').map((c) => c.args.body.email);
    const type = async (text) => {
      await page.fill('.picker input[type=search]', text);
    };

    assert.deepEqual((await picker()).rows, [
      'Grace Hopper: grace@kavri.test', 'Alan Turing: alan@kavri.test',
      'Margaret Hamilton: Not in Kavri Chat yet: gets access when they first open it',
      'Katherine Johnson: katherine@kavri.test',
    ]);
    await type('zz');
    assert.deepEqual(await picker(), { rows: [], none: 'Nobody by that name here. To reach someone at another company, type their full email address.', status: null });

    await type('Olive@Elsewhere.test');
    await page.waitForFunction(() => [...document.querySelectorAll('.picker .person b')].some((b) => b.textContent === 'Olive Outside'));
    assert.deepEqual(await picker(), { rows: ['Olive Outside: olive@elsewhere.test [x]'], none: null, status: null });
    await type('');
    await type('olive@elsewhere.test');
    await page.keyboard.press('Enter');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
    assert.deepEqual(lookups(), ['olive@elsewhere.test'], 'asked once');
    assert.equal(await page.evaluate(() => document.querySelector('.dialog') !== null), true, 'Enter did not submit');

    await type('nia@elsewhere.test');
    await page.waitForFunction(() => !document.querySelector('.picker-status').hidden && document.querySelector('.picker-status').textContent.startsWith('Nia'));
    assert.equal((await picker()).status, 'Nia New has not opened Kavri Chat yet. Add them now and they get access when they do.');

    await type('wes@elsewhere.test');
    await page.waitForFunction(() => [...document.querySelectorAll('.picker .person b')].some((b) => b.textContent === 'Wes Warned'));
    assert.deepEqual((await picker()).rows, [
      'Olive Outside: olive@elsewhere.test [x]',
      'Nia New: Not in Kavri Chat yet: gets access when they first open it [x]',
      'Wes Warned: Key warning: check their fingerprint (off)',
    ]);

    await type('nobody@elsewhere.test');
    await page.waitForFunction(() => document.querySelector('.picker-status').textContent.startsWith('No Kavri'));
    assert.equal((await picker()).status, 'No Kavri Chat account uses nobody@elsewhere.test.');
    await type('');
    await type('nobody@elsewhere.test');
    await page.waitForFunction(() => document.querySelector('.picker-status').textContent.startsWith('No Kavri'));
    assert.equal(lookups().filter((e) => e === 'nobody@elsewhere.test').length, 2, 'a failure may be asked again');
    await type('');
    const chosen = (await picker()).rows.filter((r) => r.endsWith('[x]'));
    assert.deepEqual(chosen, ['Olive Outside: olive@elsewhere.test [x]', `Nia New: Not in Kavri Chat yet: gets access when they first open it [x]`]);
  });
});

test('a failed look-up waits for the next typing: the redraw that shows the failure asks nothing', async () => {
  await withAda({ installClock: true }, async ({ page, shell }) => {
    await page.evaluate(() => kavriTest.newChannelDialog());
    const asked = () => shell.callsOf('api').filter((c) => c.args.path === 'people').length;
    await page.fill('.picker input[type=search]', 'nobody.else@elsewhere.test');
    await page.clock.runFor(300);
    assert.equal(asked(), 0, 'the look-up waits for typing to pause');
    await page.clock.runFor(100);
    await page.waitForFunction(() => document.querySelector('.picker-status').textContent.startsWith('No Kavri'));
    await page.clock.runFor(5000);
    assert.equal(asked(), 1);
  });
});
