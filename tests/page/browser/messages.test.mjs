// Message rows against devserver's demo: inline markup, mentions, fences and
// inline images; a hostile row; links and cards that only ever reach the
// system's browser; reactions; files that are checked before they are saved;
// images fetched near the view and released away from it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sealed, storedFile } from '../support/views.mjs';
import { serverSuite, server, ids, channels } from '../support/server-suite.mjs';
import { pngImage } from '../../../devserver/lib/png.mjs';

const { withAda } = serverSuite({ demo: true });

const open = async (page, id) => {
  await page.evaluate((id) => { kavriTest.state.convs.delete(id); kavriTest.selectChannel(id); }, id);
  await page.waitForFunction((id) => kavriTest.state.convs.get(id) && kavriTest.state.convs.get(id).loaded && !kavriTest.state.convs.get(id).loading, id);
};

const row = (id) => `#timeline article[data-id="${id}"]`;
const drawn = (page, id) => page.waitForSelector(row(id));

// The text block as a list of [what, text]: "text" for text nodes, the tag
// (with its classes) for elements.
const shape = (page, payload) => page.evaluate((payload) => [...kavriTest.renderText(payload).childNodes].map((n) =>
  n.nodeType === Node.TEXT_NODE ? ['text', n.textContent] : [n.localName + (n.className ? '.' + String(n.className).split(' ').join('.') : ''), n.textContent]), payload);

test('inline markup, links, fences and mentions', async () => {
  await withAda(async ({ page }) => {
    const other = 9001; // a second "Grace", known by her first name only
    await page.evaluate((id) => kavriTest.state.users.set(id, { id, name: 'Grace', email: 'g@kavri.test' }), other);
    const cases = [
      ['see https://example.com/a.', [['text', 'see '], ['a.link-out', 'https://example.com/a'], ['text', '.']]],
      ['(https://example.com/b)', [['text', '('], ['a.link-out', 'https://example.com/b'], ['text', ')']]],
      ['wow https://example.com/c?!', [['text', 'wow '], ['a.link-out', 'https://example.com/c'], ['text', '?!']]],
      ['xhttps://example.com/d', [['text', 'xhttps://example.com/d']]],
      ['`a **b** c`', [['code', 'a **b** c']]],
      ['**bold** and _it_', [['strong', 'bold'], ['text', ' and '], ['em', 'it']]],
      ['snake_case_name', [['text', 'snake_case_name']]],
      ['**_no nesting_**', [['strong', '_no nesting_']]],
      ['a\nb', [['text', 'a'], ['br', ''], ['text', 'b']]],
      ['a```b', [['text', 'a'], ['pre', 'b']]],
      ['```\ncode\n```after', [['pre', 'code\n'], ['text', 'after']]],
      ['x````y', [['text', 'x'], ['pre', '`y']]],
    ];
    for (const [t, expected] of cases) assert.deepEqual(await shape(page, { t }), expected, JSON.stringify(t));

    const mentions = [
      // The longer name wins; the shorter one needs its end; letter case counts.
      [{ t: '@Grace Hopper hi', m: [ids.grace, other] }, [['span.mention', '@Grace Hopper'], ['text', ' hi']]],
      [{ t: '@Grace hi @Gracefully', m: [ids.grace, other] }, [['span.mention', '@Grace'], ['text', ' hi @Gracefully']]],
      [{ t: '@grace hopper', m: [ids.grace] }, [['text', '@grace hopper']]],
      [{ t: 'hey @Ada Lovelace', m: [ids.ada] }, [['text', 'hey '], ['span.mention.mention-self', '@Ada Lovelace']]],
      [{ t: '@here now', e: true }, [['span.mention.mention-self', '@here'], ['text', ' now']]],
      [{ t: '@here now' }, [['text', '@here now']]],
      [{ t: '@Kavri AI help', a: true }, [['span.mention.mention-ai', '@Kavri AI'], ['text', ' help']]],
      [{ t: 'mail@Grace Hopper', m: [ids.grace] }, [['text', 'mail'], ['span.mention', '@Grace Hopper']]],
    ];
    for (const [payload, expected] of mentions) assert.deepEqual(await shape(page, payload), expected, JSON.stringify(payload));

    const kinds = await page.evaluate(() => [
      ['image/png', 1000], ['image/PNG', 8388608], ['image/png', 8388609], ['image/Jpeg', 10], ['image/heic', 10],
      ['image/svg+xml', 10], ['image/png; x=1', 10], ['text/plain', 10], [undefined, 10],
    ].map(([y, s]) => kavriTest.fileNode(kavriTest.state.channels.get(kavriTest.state.active), { id: 'f', n: 'x', s, y, k: '', h: '' }).className));
    assert.deepEqual(kinds, ['msg-image', 'msg-image', 'file-chip', 'msg-image', 'msg-image', 'file-chip', 'file-chip', 'file-chip', 'file-chip']);
  });
});

test('a hostile row draws only text, one outward link, no card, chips and a clean name; links and cards open outside only', async () => {
  const svg = await storedFile(server, { channel: channels.design, sender: 'grace', bytes: Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"/>'), name: 'x.svg', type: 'image/svg+xml' });
  const heic = await storedFile(server, { channel: channels.design, sender: 'grace', bytes: Buffer.from('not really an image'), name: 'photo.heic', type: 'image/heic' });
  const bidi = await storedFile(server, { channel: channels.design, sender: 'grace', bytes: Buffer.from('MZ'), name: 'invoice\u202Egnp.exe\u2066', type: 'application/octet-stream' });
  const hostile = await sealed(server, {
    channel: channels.design,
    sender: 'grace',
    payload: {
      t: '<img src=x onerror=alert(1)> <b>bold</b> javascript:alert(1) https://evil.example/x?a=<script>',
      m: [], e: false, ts: Date.now(),
      lp: { u: 'javascript:alert(1)', t: 'Click me', d: 'gotcha', s: 'evil' },
      f: [svg, heic, bidi],
    },
    attachments: [svg.id, heic.id, bidi.id],
  });
  await sealed(server, { channel: channels.design, sender: 'grace', kind: 'reaction', payload: { r: 'x'.repeat(33), to: hostile.id, ts: Date.now() } });
  const carded = await sealed(server, {
    channel: channels.design,
    sender: 'alan',
    payload: { t: 'read https://example.com/page', m: [], e: false, ts: Date.now(), lp: { u: 'https://example.com/page', t: 'A page', d: '', s: 'example.com' } },
  });
  await withAda(async ({ page, shell }) => {
    await open(page, channels.design);
    await drawn(page, hostile.id);
    // The HEIC bytes do not decode: its block turns into the chip.
    await page.waitForFunction((sel) => document.querySelectorAll(sel + ' .file-chip').length === 3, row(hostile.id));
    const seen = await page.evaluate((sel) => {
      const node = document.querySelector(sel);
      const text = node.querySelector('.msg-text');
      return {
        elements: [...text.querySelectorAll('*')].map((n) => n.localName + '.' + n.className),
        text: text.textContent,
        cards: node.querySelectorAll('.link-card').length,
        images: node.querySelectorAll('img').length,
        chips: [...node.querySelectorAll('.file-chip .file-text b')].map((b) => b.textContent),
        reactions: node.querySelectorAll('.reactions').length,
      };
    }, row(hostile.id));
    assert.deepEqual(seen.elements, ['a.link-out']);
    assert.equal(seen.text, '<img src=x onerror=alert(1)> <b>bold</b> javascript:alert(1) https://evil.example/x?a=<script>');
    assert.equal(seen.cards, 0);
    assert.equal(seen.images, 0);
    assert.deepEqual(seen.chips, ['x.svg', 'photo.heic', 'invoicegnp.exe']);
    assert.equal(seen.reactions, 0);
    assert.equal(await page.evaluate((sel) => document.querySelector(sel + ' a.link-out').textContent, row(hostile.id)), 'https://evil.example/x?a=');

    // Every kind of click on a link or a card asks the native side once and
    // never moves the view or opens a window.
    const url = page.url();
    const opened = () => shell.callsOf('open_external').map((c) => c.args.url);
    const clicks = [
      [' a.link-out', {}], [' a.link-out', { button: 'middle' }], [' a.link-out', { modifiers: ['Control'] }],
      [' a.link-out', { modifiers: ['Shift'] }],
    ].map(([sel, how]) => [row(hostile.id) + sel, how]).concat([[row(carded.id) + ' .link-card', { button: 'middle' }], [row(carded.id) + ' .link-card', {}]]);
    for (const [n, [selector, how]] of clicks.entries()) {
      await page.click(selector, how);
      await shell.waitForCall('open_external', () => opened().length > n);
    }
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.deepEqual(opened(), [
      'https://evil.example/x?a=', 'https://evil.example/x?a=', 'https://evil.example/x?a=', 'https://evil.example/x?a=',
      'https://example.com/page', 'https://example.com/page',
    ]);
    assert.equal(page.url(), url);
    assert.equal(page.context().pages().length, 1);
    assert.equal(await page.evaluate((sel) => document.querySelector(sel + ' .link-card').getAttribute('href'), row(carded.id)), null);

    // A refusal is shown as the native side worded it.
    shell.on('open_external', () => { throw new Error('Only web links open from Kavri Chat.'); });
    await page.click(row(carded.id) + ' .link-card');
    await page.waitForSelector('.toast-error');
    assert.equal(await page.textContent('.toast-error'), 'Only web links open from Kavri Chat.');
  });
});

test('reactions: one per person in the order they came, mine marked; withdrawing; a quick double choice sends one; a failed one is not counted', async () => {
  const target = await sealed(server, { channel: channels.general, sender: 'grace', t: 'react to me' });
  const react = (sender, r) => sealed(server, { channel: channels.general, sender, kind: 'reaction', payload: { r, to: target.id, ts: Date.now() } });
  await react('alan', '\u{1F44D}');
  await react('ada', '\u{1F44D}');
  await react('grace', '\u{1F389}');
  await react('alan', '\u{1F44D}');
  await withAda(async ({ page }) => {
    await open(page, channels.general);
    await drawn(page, target.id);
    const bar = () => page.evaluate((sel) => [...document.querySelectorAll(sel + ' .reaction')].map((b) => ({
      emoji: b.querySelector('.reaction-emoji').textContent,
      count: b.querySelector('.reaction-count').textContent,
      mine: b.classList.contains('mine'),
      pressed: b.getAttribute('aria-pressed'),
      title: b.title,
    })), row(target.id));
    assert.deepEqual(await bar(), [
      { emoji: '\u{1F44D}', count: '2', mine: true, pressed: 'true', title: 'Alan Turing, You reacted with \u{1F44D}' },
      { emoji: '\u{1F389}', count: '1', mine: false, pressed: 'false', title: 'Grace Hopper reacted with \u{1F389}' },
    ]);

    // Choosing mine again takes it back.
    await page.click(row(target.id) + ' .reaction.mine');
    await page.waitForFunction((sel) => !document.querySelector(sel + ' .reaction.mine'), row(target.id));
    assert.deepEqual((await bar()).map((b) => [b.emoji, b.count]), [['\u{1F44D}', '1'], ['\u{1F389}', '1']]);

    // Two quick choices of the same emoji from the picker: one reaction.
    const before = server.control.requests({ method: 'POST', path: `/api/chat/v1/channels/${channels.general}/messages` }).length;
    await page.hover(row(target.id));
    await page.click(row(target.id) + ' .msg-tools button[aria-label="React"]');
    assert.equal(await page.isVisible(row(target.id) + ' .react-picker'), true);
    await page.evaluate((id) => {
      const channel = kavriTest.state.channels.get(kavriTest.state.active);
      const target = kavriTest.conv(channel.id).byId.get(id);
      kavriTest.toggleReaction(channel, target, '\u{1F602}');
      kavriTest.toggleReaction(channel, target, '\u{1F602}');
    }, target.id);
    await page.waitForFunction((sel) => [...document.querySelectorAll(sel + ' .reaction.mine')].some((b) => b.textContent.includes('\u{1F602}')), row(target.id));
    await page.waitForFunction(() => !kavriTest.conv(kavriTest.state.active).items.some((i) => i.kind === 'reaction' && i.pending));
    const posted = server.control.requests({ method: 'POST', path: `/api/chat/v1/channels/${channels.general}/messages` }).slice(before);
    assert.equal(posted.length, 1);
    assert.equal(JSON.parse(posted[0].body.toString()).kind, 'reaction');

    // A reaction that fails is not counted, and choosing it again sends a new one.
    server.control.fault({ method: 'POST', path: `channels/${channels.general}/messages`, status: 500, message: 'Busy.', times: 1 });
    await page.evaluate((id) => kavriTest.toggleReaction(kavriTest.state.channels.get(kavriTest.state.active), kavriTest.conv(kavriTest.state.active).byId.get(id), '\u{1F64F}'), target.id);
    assert.equal(await page.textContent('.toast-error'), 'Busy.');
    // The failed one leaves the bar with the next drawing.
    await page.waitForFunction((sel) => ![...document.querySelectorAll(sel + ' .reaction')].some((b) => b.textContent.includes('\u{1F64F}')), row(target.id));
    assert.equal(await page.evaluate(() => kavriTest.conv(kavriTest.state.active).items.filter((i) => i.kind === 'reaction' && i.failed).length), 1);
    await page.evaluate((id) => kavriTest.toggleReaction(kavriTest.state.channels.get(kavriTest.state.active), kavriTest.conv(kavriTest.state.active).byId.get(id), '\u{1F64F}'), target.id);
    await page.waitForFunction((sel) => [...document.querySelectorAll(sel + ' .reaction.mine')].some((b) => b.textContent.includes('\u{1F64F}')), row(target.id));
    const tries = server.control.requests({ method: 'POST', path: `/api/chat/v1/channels/${channels.general}/messages` }).slice(-2)
      .map((r) => JSON.parse(r.body.toString()).client_id);
    assert.notEqual(tries[0], tries[1]);

    // A click outside any picker closes the open one.
    await page.click('#conv-title');
    assert.equal(await page.isVisible(row(target.id) + ' .react-picker'), false);
  });
});

test('tools: Edit on my own messages only, never on an answer; Delete on mine, and on everyone\u2019s for an owner', async () => {
  const mine = await sealed(server, { channel: channels.design, sender: 'ada', t: 'mine' });
  const answer = await sealed(server, { channel: channels.design, sender: 'ada', payload: { t: 'an answer', ai: { q: mine.id }, ts: Date.now() } });
  const theirs = await sealed(server, { channel: channels.design, sender: 'grace', t: 'theirs' });
  // Ada owns #general.
  const owned = await sealed(server, { channel: channels.general, sender: 'grace', t: 'in a channel Ada owns' });
  await withAda(async ({ page }) => {
    const tools = (list) => page.evaluate((list) => list.map((id) =>
      [...document.querySelectorAll(`#timeline article[data-id="${id}"] .msg-tools > button, #timeline article[data-id="${id}"] .msg-tools .react > button`)]
        .map((b) => b.getAttribute('aria-label')).sort()), list);
    await open(page, channels.design);
    await drawn(page, theirs.id);
    assert.deepEqual(await tools([mine.id, answer.id, theirs.id]), [['Delete', 'Edit', 'React'], ['Delete', 'React'], ['React']]);
    await open(page, channels.general);
    await drawn(page, owned.id);
    assert.deepEqual(await tools([owned.id]), [['Delete', 'React']]);

    // Deleting asks first and leaves "Message deleted".
    await page.hover(row(owned.id));
    await page.click(`${row(owned.id)} .msg-tools button[aria-label="Delete"]`);
    assert.equal(await page.textContent('.dialog h2'), 'Delete message');
    await page.click('.dialog .danger');
    await page.waitForFunction((sel) => document.querySelector(sel + ' .msg-text.removed')?.textContent === 'Message deleted', row(owned.id));
    assert.equal(await page.$(row(owned.id) + ' .msg-tools'), null);
  });
});

test('files: "Saved to" the place the native side answers, a changed blob never reaches saving, names saved without bidi controls', async () => {
  const notes = Buffer.from('the real notes\n');
  const good = await storedFile(server, { channel: channels.design, sender: 'grace', bytes: notes, name: 'notes\u202E.txt', type: 'text/plain' });
  const swapped = await storedFile(server, { channel: channels.design, sender: 'grace', bytes: Buffer.from('other bytes'), name: 'swapped.txt', type: 'text/plain' });
  // The message's digest is that of another blob: the server swapped the file.
  const other = await storedFile(server, { channel: channels.design, sender: 'grace', bytes: Buffer.from('x'), name: 'x', type: 'text/plain' });
  const changed = { ...swapped, h: other.h };
  const message = await sealed(server, {
    channel: channels.design, sender: 'grace',
    payload: { t: 'two files', m: [], e: false, ts: Date.now(), f: [good, changed] },
    attachments: [good.id, swapped.id],
  });
  await withAda(async ({ page, shell }) => {
    await open(page, channels.design);
    await drawn(page, message.id);
    const chips = row(message.id) + ' .file-chip';
    assert.deepEqual(await page.evaluate((sel) => [...document.querySelectorAll(sel)].map((c) => c.textContent), chips),
      ['notes.txt15 B · encrypted', 'swapped.txt11 B · encrypted']);
    await page.click(chips + ':nth-of-type(1)');
    const saved = await shell.waitForCall('save_download');
    assert.deepEqual(saved.args, notes);
    assert.equal(decodeURIComponent(saved.headers['x-name']), 'notes.txt');
    await page.waitForSelector('.toast:not(.toast-error)');
    assert.equal(await page.textContent('.toast'), 'Saved to /home/person/Downloads/notes.txt');

    await page.click(chips + ':nth-of-type(2)');
    await page.waitForSelector('.toast-error');
    assert.equal(await page.textContent('.toast-error'), 'That file was changed on the server and was not opened.');
    assert.equal(shell.callsOf('save_download').length, 1);
  });
});

test('images: only rows near the view are fetched, a few at a time; rows scrolled far away give their addresses back; a redraw keeps a shown image', async () => {
  const picture = pngImage(400, 300);
  const messages = [];
  for (let n = 0; n < 24; n++) {
    const file = await storedFile(server, { channel: channels.direct, sender: n % 2 ? 'grace' : 'ada', bytes: picture, name: `p${n}.png`, type: 'image/png' });
    messages.push(await sealed(server, {
      channel: channels.direct, sender: n % 2 ? 'grace' : 'ada',
      payload: { t: `picture ${n}`, m: [], e: false, ts: Date.now(), f: [file] }, attachments: [file.id],
    }));
  }
  await withAda(async ({ page, shell }) => {
    await page.evaluate(() => {
      window.revoked = [];
      window.busiest = 0;
      const revoke = URL.revokeObjectURL;
      URL.revokeObjectURL = (url) => { window.revoked.push(url); revoke.call(URL, url); };
      setInterval(() => { window.busiest = Math.max(window.busiest, kavriTest.imageLoads); }, 1);
      // Pictures whose load the page has handled: this listener comes first,
      // the page's own in the same dispatch.
      window.loaded = new WeakSet();
      document.addEventListener('load', (event) => { if (event.target.localName === 'img') window.loaded.add(event.target); }, true);
    });
    await open(page, channels.direct);
    const last = messages.at(-1).id;
    // The count is taken once the fetching has settled: no fetch on its
    // way, and every picture in the document loaded, its place on screen
    // taken, for two frames running (a row that moves near the view in one
    // frame asks for its picture in the next).
    await page.waitForFunction(() => {
      const settled = kavriTest.imageLoads === 0 && [...document.querySelectorAll('#timeline .msg-image img')].every((img) => window.loaded.has(img));
      window.settledFrames = settled ? (window.settledFrames || 0) + 1 : 0;
      return window.settledFrames >= 2;
    });
    assert.ok(await page.evaluate((sel) => window.loaded.has(document.querySelector(sel + ' .msg-image img')), row(last)));
    const fetched = () => shell.callsOf('download').length;
    const atEnd = fetched();
    assert.ok(atEnd >= 3 && atEnd < messages.length, `fetched ${atEnd} of ${messages.length}`);

    // A redraw of every row keeps the shown image and its height.
    const height = await page.evaluate((sel) => document.querySelector(sel + ' .msg-image').offsetHeight, row(last));
    assert.ok(height > 200, `image height ${height}`);
    const after = await page.evaluate((sel) => { kavriTest.renderTimeline(false); return document.querySelector(sel + ' .msg-image').offsetHeight; }, row(last));
    assert.equal(after, height);
    // A row made anew (a reaction came, say) holds that height before its
    // image is decoded again, so the view does not jump.
    const rebuilt = await page.evaluate((id) => {
      const node = kavriTest.messageNode(kavriTest.state.channels.get(kavriTest.state.active), kavriTest.conv(kavriTest.state.active).byId.get(id), false, undefined);
      const block = node.querySelector('.msg-image');
      return { img: !!block.querySelector('img'), height: block.style.height };
    }, last);
    assert.deepEqual(rebuilt, { img: true, height: height + 'px' });
    assert.equal(fetched(), atEnd, 'nothing fetched again');

    // To the top: the first rows are fetched, the last ones let go.
    await page.evaluate(() => { document.getElementById('timeline').scrollTop = 0; });
    await page.waitForFunction((sel) => document.querySelector(sel + ' .msg-image img')?.complete, row(messages[0].id));
    await page.waitForFunction((sel) => !document.querySelector(sel + ' .msg-image img'), row(last));
    assert.ok(await page.evaluate(() => window.revoked.length) > 0);
    assert.ok(await page.evaluate(() => window.busiest) <= 3);
    const held = await page.evaluate((sel) => document.querySelector(sel + ' .msg-image').offsetHeight, row(last));
    assert.equal(held, height, 'a let-go image keeps its place');
  });
});

test('a picture that finishes loading follows the end only if the view is still there; who scrolled away stays put', async () => {
  await withAda(async ({ page }) => {
    await open(page, channels.general);
    const outcome = await page.evaluate(async () => {
      const timeline = kavriTest.$('timeline');
      const loadInto = (scroll) => {
        const img = kavriTest.imageElement({ id: 'picture-' + scroll, n: 'p.png' }, 'data:,', true);
        // The block holds a small height while the picture decodes and takes
        // the picture's room once it has loaded.
        const room = kavriTest.h('div');
        room.style.height = '400px';
        const block = kavriTest.h('div', { class: 'msg-image' }, img, room);
        block.style.height = '10px';
        block.style.overflow = 'hidden';
        timeline.lastElementChild.appendChild(block);
        timeline.scrollTop = scroll;
        img.dispatchEvent(new Event('load'));
        return timeline.scrollHeight - timeline.scrollTop - timeline.clientHeight;
      };
      const atEnd = loadInto(timeline.scrollHeight);
      const away = loadInto(0);
      return { atEnd, away: timeline.scrollTop };
    });
    assert.ok(outcome.atEnd < 2, `at the end: ${outcome.atEnd} px left below`);
    assert.equal(outcome.away, 0);
  });
});
