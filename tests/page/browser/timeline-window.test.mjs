// The timeline's window of rows in a long conversation: how many rows the
// document holds, scrolling through all of it, the focus of a row that
// leaves and comes back, rows above the view that change height, the end
// kept in view when the window is resized, and rows drawn again when the
// people they show change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDemo, withPerson, sealed, QUIET } from '../support/views.mjs';
import { serverSuite, server, ids, channels } from '../support/server-suite.mjs';

const { suite } = serverSuite({ demo: true });

const COUNT = 3000;

// #design opened, then filled with 3,000 messages of Grace and Alan (one a
// minute, a link in each), drawn at the end.
async function longConversation(page) {
  await page.evaluate((id) => kavriTest.selectChannel(id), channels.design);
  await page.waitForFunction((id) => kavriTest.state.convs.get(id)?.loaded && !kavriTest.state.convs.get(id).loading, channels.design);
  await page.evaluate(({ id, count, people }) => {
    const entry = kavriTest.conv(id);
    entry.items = [];
    entry.byId.clear();
    entry.hasMore = false;
    const start = Date.parse('2026-06-14T08:00:00Z');
    for (let n = 0; n < count; n++) {
      const item = {
        id: 100000 + n, client_id: null, sender: people[n % 7 ? 0 : 1], kind: 'message',
        created_at: new Date(start + n * 60000).toISOString(),
        payload: { t: `row ${n} https://example.com/${n}`, m: [], e: false },
      };
      entry.items.push(item);
      kavriTest.index(entry, item);
    }
    kavriTest.state.channels.get(id).unreadMarkerFrom = null;
    kavriTest.drawTimeline(true);
  }, { id: channels.design, count: COUNT, people: [ids.grace, ids.alan] });
}

// The ids of the message rows in the document, in document order.
const docIds = (page) => page.evaluate(() => [...document.querySelectorAll('#timeline > article')].map((n) => Number(n.dataset.id)));

// Scrolls by `step` pixels a frame (by a view less 40 pixels when `step` is
// 'up' or 'down') until the view reaches an edge; after
// each frame, checks that the rows in the document are consecutive messages
// in order and that they cover the whole view. Answers the ids seen in view.
const scrollThrough = (page, step) => page.evaluate(async ([step, lastId]) => {
  const t = document.getElementById('timeline');
  const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  if (step === 'up' || step === 'down') step = (step === 'up' ? -1 : 1) * (t.clientHeight - 40);
  const seen = [];
  const tops = []; // the first message in view, frame by frame
  const faults = [];
  for (let round = 0; round < 5000; round++) {
    const before = t.scrollTop;
    if (round > 0) t.scrollTop += step;
    await frame();
    const rows = [...t.querySelectorAll(':scope > article')];
    const list = rows.map((n) => Number(n.dataset.id));
    for (let at = 1; at < list.length; at++) if (list[at] !== list[at - 1] + 1) faults.push(`gap ${list[at - 1]} -> ${list[at]}`);
    const view = t.getBoundingClientRect();
    const children = [...t.children];
    if (t.scrollTop > 0 && children[0].getBoundingClientRect().top > view.top) faults.push('blank above at ' + t.scrollTop);
    if (children[children.length - 1].getBoundingClientRect().bottom < view.bottom - 20) faults.push('blank below at ' + t.scrollTop);
    const inView = rows.filter((row) => {
      const box = row.getBoundingClientRect();
      return box.bottom > view.top && box.top < view.bottom;
    }).map((row) => Number(row.dataset.id));
    seen.push(...inView);
    if (inView.length) tops.push(inView[0]);
    // An edge is reached when the view shows the conversation's start or its
    // last row. The scroll position alone says nothing: a window trimmed on
    // one side moves it back by what it took away, which may be the step.
    const ends = step < 0 ? t.scrollTop === 0 && children[0].className === 'timeline-start'
      : t.scrollTop + t.clientHeight >= t.scrollHeight - 1 && rows.length > 0 && Number(rows[rows.length - 1].dataset.id) === lastId;
    if (ends) break;
    if (round > 0 && t.scrollTop === before && tops.length > 2 && tops.at(-1) === tops.at(-2) && tops.at(-2) === tops.at(-3)) {
      faults.push('stuck at ' + t.scrollTop);
      break;
    }
  }
  return { seen, tops, faults };
}, [step, 100000 + COUNT - 1]);

test('3,000 messages: a few hundred rows in the document; scrolling to the start and back shows every message once, in order', async () => {
  await withPerson(suite, server, 'ada', { ...QUIET }, async ({ page }) => {
    await longConversation(page);
    const atEnd = await docIds(page);
    assert.ok(atEnd.length <= 300, `${atEnd.length} rows in the document`);
    assert.equal(atEnd[atEnd.length - 1], 100000 + COUNT - 1);
    assert.ok(await page.evaluate(() => document.getElementById('timeline').children.length <= 400));

    const up = await scrollThrough(page, 'up');
    assert.deepEqual(up.faults, []);
    const upwards = [...new Set(up.seen)].sort((a, b) => a - b);
    const missing = Array.from({ length: COUNT }, (_, n) => 100000 + n).filter((id) => !upwards.includes(id));
    assert.deepEqual(missing, [], 'every message was in view on the way up');
    assert.equal(await page.evaluate(() => document.querySelector('#timeline > :first-child').className), 'timeline-start');
    assert.ok((await docIds(page)).length <= 300);

    const down = await scrollThrough(page, 'down');
    assert.deepEqual(down.faults, []);
    // The view moved one way only, each way.
    assert.ok(up.tops.every((id, at) => at === 0 || id <= up.tops[at - 1]), 'upwards in order');
    assert.ok(down.tops.every((id, at) => at === 0 || id >= down.tops[at - 1]), 'downwards in order');
    assert.equal(new Set(down.seen).size, COUNT);
    const last = await docIds(page);
    assert.ok(last.length <= 300);
    assert.equal(last[last.length - 1], 100000 + COUNT - 1);
    // Each message is one row, also in the document as it stands.
    assert.equal(new Set(last).size, last.length);

    // An arrival and an edit look at their own items only, not at the 3,000.
    const work = await page.evaluate(({ id, grace }) => {
      const entry = kavriTest.conv(id);
      // Anything start-up learnt meanwhile (people, say) is drawn first.
      kavriTest.drawTimeline(true);
      // The items whose time the timeline's timeOf reads.
      const looked = new Set();
      const watch = (item) => {
        let created = item.created_at;
        const get = () => {
          if (/\btimeOf\b/.test(new Error().stack)) looked.add(item);
          return created;
        };
        Object.defineProperty(item, 'created_at', { configurable: true, enumerable: true, get, set: (v) => { created = v; } });
      };
      entry.items.forEach(watch);
      const counts = {};
      try {
        const item = { id: 200000, client_id: null, sender: grace, kind: 'message', created_at: new Date(Date.parse(entry.items.at(-1).created_at) + 60000).toISOString(), payload: { t: 'the newest', m: [], e: false } };
        watch(item);
        entry.items.push(item);
        kavriTest.index(entry, item);
        looked.clear();
        kavriTest.drawTimeline(true);
        counts.arrival = looked.size;
        const older = entry.items.at(-3);
        const changed = { ...older, payload: { t: 'changed', m: [], e: false }, edited_at: new Date().toISOString() };
        watch(changed);
        looked.clear();
        kavriTest.replaceItem(older, changed);
        kavriTest.drawTimeline(false);
        counts.edit = looked.size;
        counts.edited = document.querySelector(`#timeline article[data-id="${older.id}"] .msg-text`).textContent;
        counts.last = document.querySelector('#timeline > article:last-of-type .msg-text').textContent;
        counts.rows = document.querySelectorAll('#timeline > article').length;
      } finally {
        for (const item of entry.items) { const value = item.created_at; delete item.created_at; item.created_at = value; }
      }
      return counts;
    }, { id: channels.design, grace: ids.grace });
    assert.deepEqual(work, { arrival: 1, edit: 0, edited: 'changed', last: 'the newest', rows: work.rows });
    assert.ok(work.rows <= 300);
  });
});

test('rows drawn anew for a change in how people show, while the view scrolls: the rows in view stay where they are', async () => {
  await withPerson(suite, server, 'ada', { ...QUIET }, async ({ page }) => {
    await longConversation(page);
    // A presence change makes Grace's and Alan's rows anew at the next frame;
    // a scroll that comes first grows the window and trims it, upwards near
    // the window's top, downwards near its bottom (not the conversation's).
    const moved = await page.evaluate(async (people) => {
      const t = document.getElementById('timeline');
      const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      const moved = {};
      for (const [way, online] of [['up', true], ['down', false]]) {
        await frame();
        t.scrollTop = way === 'up' ? 600 : t.scrollHeight - t.clientHeight - 600;
        const view = t.getBoundingClientRect();
        const row = [...t.querySelectorAll(':scope > article')].find((node) => node.getBoundingClientRect().top >= view.top);
        const offset = row.getBoundingClientRect().top - view.top;
        const rows = { lo: kavriTest.drawn.lo, hi: kavriTest.drawn.hi };
        for (const user of people) kavriTest.onSocketEvent({ type: 'presence', user, online });
        t.dispatchEvent(new Event('scroll'));
        const now = t.querySelector(`:scope > article[data-id="${row.dataset.id}"]`);
        moved[way] = {
          window: way === 'up' ? kavriTest.drawn.lo < rows.lo : kavriTest.drawn.hi > rows.hi,
          by: now ? Math.round(now.getBoundingClientRect().top - view.top - offset) || 0 : 'gone',
          anew: now !== row,
        };
      }
      return moved;
    }, [ids.grace, ids.alan]);
    const still = { window: true, by: 0, anew: true };
    assert.deepEqual(moved, { up: still, down: still });
  });
});

test('a quick drag to the bottom of the drawn rows, short of the end, stays where it was let go', async () => {
  await withPerson(suite, server, 'ada', { ...QUIET }, async ({ page }) => {
    await longConversation(page);
    const stay = await page.evaluate(async () => {
      const t = document.getElementById('timeline');
      const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      t.scrollTop = 0;
      await frame();
      await frame();
      // In one step, before the window grows: its bottom is not the end.
      t.scrollTop = t.scrollHeight;
      const view = t.getBoundingClientRect();
      const row = [...t.querySelectorAll(':scope > article')].find((node) => node.getBoundingClientRect().top >= view.top);
      const offset = row.getBoundingClientRect().top - view.top;
      await frame();
      await frame();
      const now = t.querySelector(`:scope > article[data-id="${row.dataset.id}"]`);
      return { grown: kavriTest.drawn.hi > 0, by: now ? Math.round(now.getBoundingClientRect().top - view.top - offset) || 0 : 'gone' };
    });
    assert.deepEqual(stay, { grown: true, by: 0 });
  });
});

test('a focused row that leaves the document gets the focus back when it returns; a row above the view that grows moves nothing in view', async () => {
  await withPerson(suite, server, 'ada', { ...QUIET }, async ({ page }) => {
    await longConversation(page);
    const target = 100000 + COUNT - 3;
    await page.evaluate((id) => document.querySelector(`#timeline article[data-id="${id}"] a.link-out`).focus(), target);
    await scrollThrough(page, -4000);
    assert.equal(await page.evaluate((id) => !!document.querySelector(`#timeline article[data-id="${id}"]`), target), false, 'the row left');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'timeline', 'the focus waits in the timeline');
    await scrollThrough(page, 4000);
    assert.equal(await page.evaluate(() => document.activeElement.closest('article')?.dataset.id), String(target));
    assert.equal(await page.evaluate(() => document.activeElement.className), 'link-out');

    // Halfway up, a row above the view takes a picture's height.
    const moved = await page.evaluate(async () => {
      const t = document.getElementById('timeline');
      const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      t.scrollTop = t.scrollHeight / 2;
      await frame();
      const view = t.getBoundingClientRect();
      const rows = [...t.querySelectorAll(':scope > article')];
      const inView = rows.find((n) => n.getBoundingClientRect().top >= view.top);
      const above = rows.filter((n) => n.getBoundingClientRect().bottom < view.top - 50).pop();
      const was = inView.getBoundingClientRect().top;
      const picture = document.createElement('div');
      picture.style.height = '320px';
      above.querySelector('.msg-main').appendChild(picture);
      await frame();
      await frame();
      return inView.getBoundingClientRect().top - was;
    });
    assert.ok(Math.abs(moved) <= 1, `the row in view moved by ${moved}`);
  });
});

test('text selected across rows stays selected, and copies whole, while the view scrolls far away and back; once let go, the rows leave', async () => {
  await withPerson(suite, server, 'ada', { ...QUIET }, async ({ page }) => {
    await longConversation(page);
    const [from, to] = [100000 + COUNT - 6, 100000 + COUNT - 2];
    const selected = await page.evaluate(([from, to]) => {
      const text = (id) => document.querySelector(`#timeline article[data-id="${id}"] .msg-text`);
      getSelection().setBaseAndExtent(text(from).firstChild, 0, text(to), text(to).childNodes.length);
      return getSelection().toString();
    }, [from, to]);
    assert.match(selected, new RegExp(`^row ${COUNT - 6} [^]*row ${COUNT - 2} https://example.com/${COUNT - 2}$`));
    const scroll = (views) => page.evaluate(async ([views, from, to]) => {
      const t = document.getElementById('timeline');
      const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      for (let n = 0; n < Math.abs(views); n++) {
        t.scrollTop += Math.sign(views) * (t.clientHeight - 40);
        await frame();
      }
      const has = (id) => !!document.querySelector(`#timeline article[data-id="${id}"]`);
      return { text: getSelection().toString(), ends: has(from) && has(to), rows: t.querySelectorAll(':scope > article').length };
    }, [views, from, to]);
    const away = await scroll(-40);
    assert.deepEqual({ text: away.text, ends: away.ends }, { text: selected, ends: true });
    const back = await scroll(60);
    assert.deepEqual({ text: back.text, ends: back.ends }, { text: selected, ends: true });

    await page.evaluate(() => getSelection().removeAllRanges());
    const free = await scroll(-40);
    assert.equal(free.ends, false);
    assert.ok(free.rows <= 300, `${free.rows} rows in the document`);
  });
});

test('at the end, resizing the window to 760 by 520 keeps the newest message in view', async () => {
  await withPerson(suite, server, 'ada', { ...QUIET }, async ({ page }) => {
    await longConversation(page);
    await page.setViewportSize({ width: 760, height: 520 });
    await page.waitForFunction(() => {
      const t = document.getElementById('timeline');
      const last = t.querySelector(':scope > article:last-of-type').getBoundingClientRect();
      return last.bottom <= t.getBoundingClientRect().bottom + 1 && t.scrollHeight - t.scrollTop - t.clientHeight < 2;
    });
  });
});

test('rows are drawn again when the people they show change: presence, and a directory refresh that learns a sender', async () => {
  await withPerson(suite, server, 'ada', { ...QUIET }, async ({ page }) => {
    await page.evaluate((id) => kavriTest.selectChannel(id), channels.general);
    await page.waitForFunction((id) => kavriTest.state.convs.get(id)?.loaded && !kavriTest.state.convs.get(id).loading, channels.general);
    const graceRows = (page) => page.evaluate((grace) => {
      const items = kavriTest.conv(kavriTest.state.active).items.filter((item) => item.sender === grace && item.kind === 'message');
      return items.map((item) => document.querySelector(`#timeline article[data-id="${item.id}"]`)).filter((row) => row && !row.classList.contains('grouped'))
        .map((row) => ({ name: row.querySelector('.msg-head b').textContent, initials: row.querySelector('.avatar').firstChild?.textContent, online: !!row.querySelector('.avatar .presence') }));
    }, ids.grace);
    await page.evaluate((grace) => { kavriTest.state.online.delete(grace); kavriTest.onSocketEvent({ type: 'presence', user: grace, online: false }); }, ids.grace);
    await page.waitForFunction(() => !kavriTest.drawn.frame);
    const offline = await graceRows(page);
    assert.ok(offline.length > 0);
    assert.ok(offline.every((row) => !row.online));

    await page.evaluate((grace) => kavriTest.onSocketEvent({ type: 'presence', user: grace, online: true }), ids.grace);
    await page.waitForFunction(() => !kavriTest.drawn.frame);
    assert.ok((await graceRows(page)).every((row) => row.online), 'the presence dot shows');

    // Grace unknown to the page: her rows speak of a former staff member
    // until the directory names her again.
    await page.evaluate((grace) => { kavriTest.state.users.delete(grace); kavriTest.renderTimeline(false); }, ids.grace);
    assert.ok((await graceRows(page)).every((row) => row.name === 'Former staff member' && row.initials === '?'));
    await page.evaluate(() => kavriTest.refreshDirectory());
    await page.waitForFunction(() => !kavriTest.drawn.frame);
    assert.ok((await graceRows(page)).every((row) => row.name === 'Grace Hopper' && row.initials === 'GH'));
  });
});

test('a conversation that is left keeps its newest 200 items and pages back for the rest when opened again', async () => {
  await withPerson(suite, server, 'ada', { ...QUIET }, async ({ page }) => {
    await longConversation(page);
    await page.evaluate((id) => kavriTest.selectChannel(id), channels.general);
    const kept = await page.evaluate((id) => {
      const entry = kavriTest.conv(id);
      return { count: entry.items.length, first: entry.items[0].id, hasMore: entry.hasMore, indexed: entry.byId.size, old: entry.byId.has(100000) };
    }, channels.design);
    assert.deepEqual(kept, { count: 200, first: 100000 + COUNT - 200, hasMore: true, indexed: 200, old: false });
    await page.evaluate((id) => kavriTest.selectChannel(id), channels.design);
    const shown = await page.evaluate(() => ({
      first: document.querySelector('#timeline > :first-child').className,
      last: document.querySelector('#timeline > article:last-of-type').dataset.id,
    }));
    assert.deepEqual(shown, { first: 'load-older', last: String(100000 + COUNT - 1) });
  });
});

test('arrivals into the open conversation leave it holding a few hundred items; scrolling back pages in what was let go, with no gap', async () => {
  // A server of its own: this test adds hundreds of messages to #design.
  const own = await startDemo();
  try {
    const design = own.demo.channels.design;
    await own.control.seed({ channel: design, count: 100, days: 2, senders: [own.demo.ids.grace, own.demo.ids.alan] });
    await withPerson(suite, own, 'ada', { ...QUIET }, async ({ page }) => {
      await page.evaluate((id) => kavriTest.selectChannel(id), design);
      await page.waitForFunction((id) => kavriTest.state.convs.get(id)?.loaded && !kavriTest.state.convs.get(id).loading, design);
      await own.control.seed({ channel: design, count: 1500, days: 0.01, senders: [own.demo.ids.grace, own.demo.ids.alan] });
      const held = await page.evaluate(async (id) => {
        const channel = kavriTest.state.channels.get(id);
        const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
        for (;;) {
          const answer = await kavriTest.B.api('GET', 'channels/' + id + '/messages?after=' + kavriTest.conv(id).lastId + '&limit=200');
          await Promise.all(answer.messages.map((msg) => kavriTest.addMessage(channel, msg, true)));
          await frame();
          if (!answer.has_more) break;
        }
        await frame();
        const entry = kavriTest.conv(id);
        const rows = [...document.querySelectorAll('#timeline > article')].map((n) => Number(n.dataset.id));
        return {
          items: entry.items.length,
          indexed: entry.byId.size === entry.items.length && entry.items.every((item) => entry.byId.get(item.id) === item),
          rows: rows.length,
          view: document.getElementById('timeline').clientHeight,
          drawnHeight: document.getElementById('timeline').scrollHeight,
          newest: rows.at(-1) === entry.lastId,
          first: entry.items[0].id,
          hasMore: entry.hasMore,
        };
      }, design);
      assert.ok(held.items < 1000, `${held.items} items held after 1,500 arrivals`);
      // Following the end, the window holds the view and the room above it,
      // not the most it may hold (240).
      assert.ok(held.rows <= 120, `${held.rows} rows in the document ${JSON.stringify(held)}`);
      assert.deepEqual({ indexed: held.indexed, newest: held.newest, hasMore: held.hasMore }, { indexed: true, newest: true, hasMore: true });

      // Every message of the conversation, as the server has it.
      const all = await page.evaluate(async (id) => {
        const ids = [];
        for (let after = 0; ;) {
          const answer = await kavriTest.B.api('GET', 'channels/' + id + '/messages?after=' + after + '&limit=200');
          ids.push(...answer.messages.map((msg) => msg.id));
          if (!answer.has_more || !answer.messages.length) return ids;
          after = answer.messages.at(-1).id;
        }
      }, design);
      // A record older than what is held, merged late (a catch-up that ran
      // behind): it waits for its page instead of standing above the gap.
      await page.evaluate(async ([id, old]) => {
        const answer = await kavriTest.B.api('GET', 'channels/' + id + '/messages?before=' + (old + 1));
        await kavriTest.addMessage(kavriTest.state.channels.get(id), answer.messages.at(-1), false);
      }, [design, all[20]]);
      assert.equal(await page.evaluate(([id, old]) => kavriTest.conv(id).byId.has(old), [design, all[20]]), false);

      // Scrolling back to the start: each stretch of rows shown is a run of
      // the conversation's own messages, and in the end it is all there.
      const back = await page.evaluate(async ([id, all]) => {
        const t = document.getElementById('timeline');
        const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        const next = new Map(all.map((mid, at) => [mid, all[at + 1]]));
        const faults = [];
        for (let round = 0; round < 2000; round++) {
          t.scrollTop = Math.max(0, t.scrollTop - t.clientHeight);
          await frame();
          const rows = [...t.querySelectorAll(':scope > article')].map((n) => Number(n.dataset.id));
          for (let at = 1; at < rows.length; at++) if (next.get(rows[at - 1]) !== rows[at]) faults.push(`${rows[at - 1]} then ${rows[at]}`);
          if (t.firstElementChild.className === 'timeline-start' && t.scrollTop === 0) break;
          while (kavriTest.conv(id).loading) await frame();
        }
        return { faults, items: kavriTest.conv(id).items.map((item) => item.id), start: t.firstElementChild.className };
      }, [design, all]);
      assert.deepEqual(back.faults, []);
      assert.equal(back.start, 'timeline-start');
      assert.deepEqual(back.items, all);
    });
  } finally {
    await own.close();
  }
});

test('a window that begins with a day\'s separator still lets items far above it go as messages arrive', async () => {
  const own = await startDemo();
  try {
    const design = own.demo.channels.design;
    await own.control.seed({ channel: design, count: 700, days: 3, senders: [own.demo.ids.grace, own.demo.ids.alan] });
    await withPerson(suite, own, 'ada', { ...QUIET }, async ({ page }) => {
      await page.evaluate((id) => kavriTest.selectChannel(id), design);
      await page.waitForFunction((id) => kavriTest.state.convs.get(id)?.loaded && !kavriTest.state.convs.get(id).loading, design);
      // Everything loaded, and the window made to begin with the last day's
      // separator that has at least 400 items above it.
      const before = await page.evaluate(async (id) => {
        while (kavriTest.conv(id).hasMore) await kavriTest.loadOlder(id, false);
        const entry = kavriTest.conv(id);
        const d = kavriTest.drawn;
        for (let at = d.body.length - 1; at > 0; at--) {
          const key = d.body[at].key;
          const next = d.body[at + 1] && d.body[at + 1].key;
          if (typeof key === 'string' && key.startsWith('day:') && typeof next === 'object' && entry.items.indexOf(next) >= 400) {
            d.lo = d.head.length + at;
            return { items: entry.items.length, first: d.body[d.lo - d.head.length].key };
          }
        }
        return null;
      }, design);
      assert.ok(before, 'a day\'s separator with 400 items above it');
      const record = await sealed(own, { channel: design, sender: 'grace', t: 'one more' });
      const after = await page.evaluate((r) => kavriTest.addMessage(kavriTest.state.channels.get(r.channel), r, true)
        .then(() => kavriTest.conv(r.channel).items.length), record);
      assert.ok(after < before.items, `${after} items held after an arrival, ${before.items} before (window from ${before.first})`);
    });
  } finally {
    await own.close();
  }
});

test('paging back reads the next pages ahead; one whose message changed meanwhile is asked for again', async () => {
  const own = await startDemo();
  try {
    const design = own.demo.channels.design;
    await own.control.seed({ channel: design, count: 200, days: 2, senders: [own.demo.ids.ada] });
    await withPerson(suite, own, 'ada', { ...QUIET }, async ({ page }) => {
      await page.evaluate((id) => kavriTest.selectChannel(id), design);
      await page.waitForFunction((id) => kavriTest.state.convs.get(id)?.loaded && !kavriTest.state.convs.get(id).loading, design);
      await page.evaluate((id) => kavriTest.loadOlder(id, false), design);
      // The page before is on hand; one of its messages is deleted, as
      // another device of mine would.
      const gone = await page.evaluate(async (id) => {
        const got = await kavriTest.conv(id).ahead[0].result;
        const record = await kavriTest.B.api('DELETE', 'messages/' + got.messages[10].id);
        await kavriTest.onSocketEvent({ type: 'message.update', channel: id, message: record });
        return record.id;
      }, design);
      const cursor = await page.evaluate((id) => kavriTest.conv(id).items[0].id, design);
      own.control.clearRequests();
      await page.evaluate((id) => kavriTest.loadOlder(id, false), design);
      const shown = await page.evaluate(([id, gone]) => ({ deleted: kavriTest.conv(id).byId.get(gone).deleted, inOrder: kavriTest.conv(id).items.every((item, at, all) => !at || all[at - 1].id < item.id) }), [design, gone]);
      assert.deepEqual(shown, { deleted: true, inOrder: true });
      assert.ok(own.control.requests({ method: 'GET' }).some((request) => request.path.endsWith(`messages?before=${cursor}`)), 'the page was asked for again');
    });
  } finally {
    await own.close();
  }
});
