// The skeleton and the small helpers every page region uses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, HOLD_START } from '../support/index.mjs';

const suite = pageSuite();

test('the skeleton: regions, ids, script order, loading screen', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page, site }) => {
    const skeleton = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      screen: document.body.dataset.screen,
      viewport: document.querySelector('meta[name="viewport"]').content,
      title: document.title,
      scripts: [...document.scripts].map((s) => s.getAttribute('src')),
      missing: ['loading', 'gate', 'gate-card', 'shell', 'filter', 'conversations', 'me', 'settings', 'conversation', 'conv-title',
        'conv-actions', 'call', 'timeline', 'typing', 'composer', 'mention-menu', 'attachments', 'composer-box', 'attach',
        'composer-input', 'send', 'file-input', 'ai-hint', 'composer-hint', 'details', 'incoming', 'dialogs', 'toasts']
        .filter((id) => !document.getElementById(id)),
      hidden: ['gate', 'shell', 'call', 'composer', 'mention-menu', 'attachments', 'ai-hint', 'details', 'file-input']
        .filter((id) => !document.getElementById(id).hidden),
      live: ['timeline', 'typing', 'toasts'].map((id) => document.getElementById(id).getAttribute('aria-live')),
      drag: [...document.querySelectorAll('[data-drag-region]')].map((n) => n.className),
      brand: document.querySelector('.brand').textContent,
      logoAlt: document.querySelector('.brand img').getAttribute('alt'),
      inlineStyles: document.body.querySelectorAll('[style]').length,
    }));
    assert.deepEqual(skeleton, {
      lang: 'en',
      screen: 'loading',
      viewport: 'width=device-width, initial-scale=1, viewport-fit=cover',
      title: 'Kavri Chat',
      scripts: ['bridge.js', 'crypto.js', 'rtc.js', 'call.js', 'app.js'],
      missing: [],
      hidden: [],
      live: ['polite', 'polite', 'polite'],
      drag: ['gate-drag', 'sidebar-top', 'brand', 'conv-head', 'conv-title'],
      brand: ' Kavri Chat',
      logoAlt: '',
      inlineStyles: 0,
    });
    // The loading screen shows the mark.
    assert.deepEqual([...new Set(site.requests)].filter((name) => name !== 'favicon.ico').sort(),
      ['app.css', 'app.js', 'bridge.js', 'call.js', 'crypto.js', 'index.html', 'logo.svg', 'mark.svg', 'rtc.js'].sort());
  });
});

test('the icons written into the skeleton are the icon set\'s drawings; the set has its 33 names', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    const result = await page.evaluate(() => {
      const paths = (svg) => [...svg.querySelectorAll('path')].map((p) => p.getAttribute('d'));
      const inSkeleton = {
        search: document.querySelector('.sidebar-search svg'),
        gear: document.querySelector('#settings svg'),
        clip: document.querySelector('#attach svg'),
        send: document.querySelector('#send svg'),
        sparkle: document.querySelector('#ai-hint svg'),
        lock: document.querySelector('#composer-hint svg'),
      };
      const differing = Object.entries(inSkeleton).filter(([name, svg]) => JSON.stringify(paths(svg)) !== JSON.stringify(paths(kavriTest.icon(name))));
      const made = kavriTest.icon('bell', 'muted');
      return {
        differing: differing.map(([name]) => name),
        names: Object.keys(kavriTest.ICONS),
        made: [made.getAttribute('viewBox'), made.getAttribute('class'), made.getAttribute('aria-hidden'), made.getAttribute('stroke-width'), paths(made).length],
        unknown: kavriTest.icon('nope').childNodes.length,
      };
    });
    assert.deepEqual(result.differing, []);
    assert.deepEqual(result.names, ['sun', 'plus', 'hash', 'phone', 'video', 'info', 'gear', 'clip', 'send', 'lock', 'close',
      'mic', 'micOff', 'videoOff', 'screen', 'leave', 'minimize', 'back', 'expand', 'download', 'file', 'reply', 'edit',
      'trash', 'shield', 'bell', 'bellOff', 'user', 'search', 'check', 'warn', 'smile', 'sparkle']);
    assert.deepEqual(result.made, ['0 0 16 16', 'icon muted', 'true', '1.5', 1]);
    assert.equal(result.unknown, 0);
  });
});

test('h and append: attributes, listeners, data, children; text stays text', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    const result = await page.evaluate(() => {
      let clicks = 0;
      const input = kavriTest.h('input', { disabled: false, hidden: true, placeholder: 'Name', dataset: { id: '7' }, title: null, value: undefined });
      const button = kavriTest.h('button', { class: 'primary wide', text: 'Go', onclick: () => clicks++, oncontextmenu: 'alert(1)' });
      button.click();
      const list = kavriTest.h('p', {}, 0, null, undefined, false, ['a', ['b', 2]], kavriTest.h('b', { text: '<i>x</i>' }));
      let refused = '';
      try { kavriTest.h('div', { style: 'color: red' }); } catch (error) { refused = error.message; }
      return {
        input: input.outerHTML,
        button: [button.className, button.textContent, clicks, button.hasAttribute('oncontextmenu')],
        list: list.innerHTML,
        refused,
        cleared: kavriTest.clear(kavriTest.h('div', {}, 'a', kavriTest.h('span'))).childNodes.length,
      };
    });
    assert.equal(result.input, '<input hidden="" placeholder="Name" data-id="7">');
    assert.deepEqual(result.button, ['primary wide', 'Go', 1, false]);
    assert.equal(result.list, '0ab2<b>&lt;i&gt;x&lt;/i&gt;</b>');
    assert.equal(result.refused, 'inline-style');
    assert.equal(result.cleared, 0);
  });
});

// Fault mended: a second busy(on) used to keep the busy label as the text
// to restore, so the button never got its label back.
test('busy keeps the first label through a second turn on', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    const steps = await page.evaluate(() => {
      const button = kavriTest.h('button', { text: 'Sign in' });
      const seen = [];
      const look = () => seen.push([button.textContent, button.disabled]);
      kavriTest.busy(button, true); look();
      kavriTest.busy(button, true, 'Waiting for sign-in…'); look();
      kavriTest.busy(button, false); look();
      kavriTest.busy(button, false); look();
      return seen;
    });
    assert.deepEqual(steps, [['Working…', true], ['Waiting for sign-in…', true], ['Sign in', false], ['Sign in', false]]);
  });
});

// Fault mended: "Yesterday" was the day of the moment 24 hours ago, which
// misses the previous calendar day after a 23-hour or 25-hour day.
test('day labels follow calendar days across daylight-saving changes', async () => {
  const cases = [
    // [now, date shown, label]; Europe/Berlin: summer time from 29 March 2026, winter time from 25 October 2026
    ['2026-03-30T00:30:00+02:00', '2026-03-29T12:00:00+02:00', 'Yesterday'],
    ['2026-03-30T00:30:00+02:00', '2026-03-29T00:10:00+01:00', 'Yesterday'],
    ['2026-03-30T00:30:00+02:00', '2026-03-28T23:50:00+01:00', 'Saturday, March 28'],
    ['2026-10-25T23:30:00+01:00', '2026-10-24T23:30:00+02:00', 'Yesterday'],
    ['2026-10-25T23:30:00+01:00', '2026-10-25T00:10:00+02:00', 'Today'],
    ['2026-10-26T00:30:00+01:00', '2026-10-25T01:00:00+02:00', 'Yesterday'],
    ['2026-06-17T11:00:00+02:00', '2026-06-16T00:00:00+02:00', 'Yesterday'],
    ['2026-06-17T11:00:00+02:00', '2026-06-15T23:59:59+02:00', 'Monday, June 15'],
    ['2026-01-01T08:00:00+01:00', '2025-12-31T22:00:00+01:00', 'Yesterday'],
  ];
  await suite.withPage({ handlers: HOLD_START, timezoneId: 'Europe/Berlin' }, async ({ page }) => {
    for (const [now, date, label] of cases) {
      await page.clock.setFixedTime(new Date(now));
      assert.equal(await page.evaluate((d) => kavriTest.dayLabel(new Date(d)), date), label, `${date} seen at ${now}`);
    }
  });
});

test('sizes, times, storage, debounce and device words', async () => {
  await suite.withPage({ handlers: HOLD_START, now: '2026-06-17T13:05:00Z', timezoneId: 'Europe/Berlin', installClock: true }, async ({ page }) => {
    const result = await page.evaluate(() => {
      localStorage.setItem('kavri-chat:false', 'false');
      localStorage.setItem('kavri-chat:broken', '{oops');
      localStorage.setItem('kavri-chat:empty', '');
      kavriTest.store('kavri-chat:object', { a: [1, 2] });
      kavriTest.store('kavri-chat:gone', 1);
      kavriTest.store('kavri-chat:gone', undefined);
      kavriTest.store('kavri-chat:cycle', (() => { const o = {}; o.o = o; return o; })());
      return {
        sizes: [0, 1023, 1024, 1048575, 1572864, 25 * 1024 * 1024].map(kavriTest.formatBytes),
        time: kavriTest.timeFormat.format(new Date()),
        loads: [kavriTest.load('kavri-chat:false', 'fb'), kavriTest.load('kavri-chat:broken', 'fb'), kavriTest.load('kavri-chat:empty', 'fb'),
          kavriTest.load('kavri-chat:missing', 'fb'), kavriTest.load('kavri-chat:object', null), localStorage.getItem('kavri-chat:gone'),
          kavriTest.load('kavri-chat:cycle', 'fb')],
        words: [kavriTest.deviceKind(), kavriTest.thisDevice(), kavriTest.onThisDevice(), kavriTest.systemName(), kavriTest.isWeb()],
      };
    });
    assert.deepEqual(result.sizes, ['0 B', '1023 B', '1 KB', '1024 KB', '1.5 MB', '25.0 MB']);
    assert.equal(result.time, '3:05 PM');
    assert.deepEqual(result.loads, [false, 'fb', 'fb', 'fb', { a: [1, 2] }, null, 'fb']);
    assert.deepEqual(result.words, ['computer', 'this computer', 'on this computer', 'your system', false]);

    await page.evaluate(() => {
      window.runs = [];
      const later = kavriTest.debounce((...args) => runs.push(args), 200);
      later(1); later(2); later(3, 'last');
    });
    await page.clock.runFor(199);
    assert.deepEqual(await page.evaluate(() => runs), []);
    await page.clock.runFor(1);
    assert.deepEqual(await page.evaluate(() => runs), [[3, 'last']]);
  });
});

// Members the regions provide, by the name each region gives its function.
const REGION_MEMBERS = {
  avatar: 'avatar', userName: 'userName', channelKey: 'channelKey', publicKeys: 'publicKeys',
  channelTitle: 'channelTitleSync', otherMember: 'otherMember', effectiveNotify: 'effectiveNotify',
  selectChannel: 'selectChannel', renderHeader: 'renderHeader', hasCurrentKey: 'hasCurrentKey', refreshChannel: 'refreshChannel',
};

test('KavriApp carries the members the calls module reads, in order, each the region\u2019s own function', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    const app = await page.evaluate(() => ({
      members: Object.keys(KavriApp),
      sameState: KavriApp.state === kavriTest.state,
      functions: Object.entries(KavriApp).filter(([k]) => k !== 'state').every(([, v]) => typeof v === 'function'),
    }));
    assert.deepEqual(app.members, ['state', 'h', 'icon', 'avatar', 'toast', 'explain', 'userName', 'channelKey', 'publicKeys',
      'channelTitle', 'otherMember', 'effectiveNotify', 'selectChannel', 'renderHeader', 'stickToBottom', 'hasCurrentKey', 'confirmDialog',
      'refreshChannel']);
    assert.equal(app.sameState, true);
    assert.equal(app.functions, true);
    // The page's top-level names are reachable only by name, in its own scope.
    const regions = await page.evaluate(`[${Object.entries(REGION_MEMBERS).map(([member, name]) =>
      `[${JSON.stringify(member)}, typeof kavriTest.${name} === 'function' && KavriApp.${member} === kavriTest.${name}]`).join(', ')}]`);
    assert.deepEqual(regions.filter(([, own]) => !own).map(([member]) => member), []);
  });
});

test('the viewport height is kept in --app-height', async () => {
  await suite.withPage({ handlers: HOLD_START, viewport: { width: 900, height: 640 } }, async ({ page }) => {
    const height = () => page.evaluate(() => document.documentElement.style.getPropertyValue('--app-height'));
    assert.equal(await height(), '640px');
    await page.setViewportSize({ width: 900, height: 601 });
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--app-height') === '601px');
  });
});

test('the one-pane switch: views, and whether the conversation shows', async () => {
  await suite.withPage({ handlers: HOLD_START, viewport: { width: 640, height: 600 } }, async ({ page }) => {
    const look = () => page.evaluate(() => [kavriTest.isPhone(), document.body.dataset.view, kavriTest.conversationVisible()]);
    await page.evaluate(() => { window.redraws = 0; kavriTest.standIn('renderSidebar', () => redraws++); kavriTest.setView('conversation'); });
    assert.deepEqual(await look(), [true, 'conversation', true]);
    await page.evaluate(() => kavriTest.showList());
    assert.deepEqual(await look(), [true, 'list', false]);
    assert.equal(await page.evaluate(() => redraws), 1);
    await page.setViewportSize({ width: 1000, height: 600 });
    assert.deepEqual(await look(), [false, 'list', true]);
  });
});
