// The look of the page's regions in light and dark: computed styles and boxes
// of elements made with `h` and the classes the region scripts use, on a
// mouse, on a touch screen and in the one-pane layout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from '../support/index.mjs';

const suite = pageSuite();

// Colours of the tokens the checks compare against, as computed styles give them.
const COLOURS = {
  light: {
    canvas: 'rgb(235, 235, 235)', sideHover: 'rgb(224, 224, 224)', sideActive: 'rgb(255, 255, 255)',
    danger: 'rgb(180, 35, 24)', accent: 'rgb(91, 95, 199)', ring: 'rgba(91, 95, 199, 0.35)',
  },
  dark: {
    canvas: 'rgb(26, 26, 26)', sideHover: 'rgb(38, 38, 38)', sideActive: 'rgb(46, 46, 46)',
    danger: 'rgb(248, 113, 113)', accent: 'rgb(98, 100, 214)', ring: 'rgba(156, 161, 248, 0.42)',
  },
};
const CALL_RED = 'rgb(220, 38, 38)';
const CALL_GREEN = 'rgb(22, 163, 74)';
const NONE = 'rgba(0, 0, 0, 0)';

// Fills the skeleton's regions as their scripts do: sidebar rows, header,
// timeline, details, an incoming-call card. Runs in the page.
function mountApp() {
  document.body.dataset.screen = 'app';
  kavriTest.$('gate').hidden = true;
  document.body.dataset.view = 'conversation';
  kavriTest.$('shell').hidden = false;
  kavriTest.$('composer').hidden = false;
  const avatar = (hue, online, size) => kavriTest.h('span', { class: `avatar${size ? ' avatar-' + size : ''} hue-${hue}`, 'aria-hidden': 'true' },
    'GH', online && kavriTest.h('span', { class: 'presence' }));
  const row = (id, name, extra = '') => kavriTest.h('button', { class: 'conv-row' + extra, type: 'button', id },
    avatar(3, true, 'sm'), kavriTest.h('span', { class: 'conv-name', text: name }));
  kavriTest.$('conversations').append(kavriTest.h('section', { class: 'conv-group' },
    kavriTest.h('div', { class: 'conv-group-head' }, kavriTest.h('span', { text: 'Direct messages' }),
      kavriTest.h('button', { class: 'icon-button small', type: 'button', id: 'new-message', 'aria-label': 'New message' }, kavriTest.icon('plus'))),
    row('row-plain', 'Grace Hopper'), row('row-hover', 'Linus Torvalds'), row('row-active', 'Ada Lovelace', ' active')));
  kavriTest.$('me').append(avatar(1, true), kavriTest.h('span', { class: 'me-text', text: 'Ada Lovelace' }),
    kavriTest.h('span', { class: 'connecting', role: 'status', 'aria-label': 'Connecting' }));

  kavriTest.$('conv-title').append(kavriTest.h('button', { class: 'icon-button back-button', type: 'button', 'aria-label': 'Conversations' }, kavriTest.icon('back')),
    kavriTest.h('span', { class: 'conv-hash large' }, kavriTest.icon('hash')),
    kavriTest.h('div', { class: 'conv-title-text' }, kavriTest.h('strong', { text: 'design' }), kavriTest.h('span', { class: 'conv-sub', text: '3 people' })));
  kavriTest.$('conv-actions').append(kavriTest.h('button', { class: 'join-call', type: 'button' }, kavriTest.icon('phone'), 'Join call · 2'),
    kavriTest.h('button', { class: 'icon-button', type: 'button', 'aria-label': 'Details' }, kavriTest.icon('info')));

  const tools = () => kavriTest.h('div', { class: 'msg-tools' },
    kavriTest.h('div', { class: 'react' },
      kavriTest.h('button', { class: 'icon-button small', type: 'button', 'aria-label': 'React' }, kavriTest.icon('smile')),
      kavriTest.h('div', { class: 'react-picker', role: 'menu', hidden: true }, ['👍', '❤️', '😂'].map((e) => kavriTest.h('button', { type: 'button', role: 'menuitem', text: e })))),
    kavriTest.h('button', { class: 'icon-button small', type: 'button', 'aria-label': 'Delete' }, kavriTest.icon('trash')));
  const msg = (id, extra, name, body) => {
    const grouped = extra.includes('grouped');
    return kavriTest.h('article', { class: 'msg' + extra, id },
      grouped ? kavriTest.h('time', { class: 'msg-gutter-time', text: '10:59' }) : avatar(5, false),
      kavriTest.h('div', { class: 'msg-main' }, !grouped && kavriTest.h('div', { class: 'msg-head' }, kavriTest.h('strong', { text: name }), kavriTest.h('time', { text: '10:58' })), body),
      tools());
  };
  const text = (...content) => kavriTest.h('div', { class: 'msg-text' }, ...content);
  kavriTest.$('timeline').append(
    kavriTest.h('button', { class: 'load-older', type: 'button', text: 'Show earlier messages' }),
    kavriTest.h('div', { class: 'day' }, kavriTest.h('span', { text: 'Today' })),
    msg('m-other', '', 'Grace Hopper', [text('Morning!'),
      kavriTest.h('button', { class: 'file-chip', type: 'button', id: 'file' }, kavriTest.icon('file'),
        kavriTest.h('span', { class: 'file-text' }, kavriTest.h('strong', { text: 'report.pdf' }), kavriTest.h('span', { text: '1.5 MB · encrypted' })), kavriTest.icon('download')),
      kavriTest.h('div', { class: 'reactions' }, kavriTest.h('button', { class: 'reaction mine', type: 'button', id: 'reaction' },
        kavriTest.h('span', { class: 'reaction-emoji', text: '+' }), kavriTest.h('span', { class: 'reaction-count', text: '2' })))]),
    msg('m-grouped', ' grouped', 'Grace Hopper', text('Coffee?')),
    msg('m-mine', ' mine', 'Ada Lovelace', text('ok')),
    msg('m-long', '', 'Linus Torvalds', text('x'.repeat(600))),
    msg('m-mention', ' mentions-me', 'Linus Torvalds', text('ping ', kavriTest.h('span', { class: 'mention mention-self', text: '@Ada Lovelace' }))),
    msg('m-thinking', ' ai', 'Kavri AI', kavriTest.h('div', { class: 'msg-text ai-thinking' },
      kavriTest.h('span', { class: 'ai-dots', 'aria-hidden': 'true' }, kavriTest.h('i'), kavriTest.h('i'), kavriTest.h('i')), 'Thinking about your message…')));

  kavriTest.$('details').hidden = false;
  kavriTest.$('details').append(
    kavriTest.h('div', { class: 'details-head' }, kavriTest.h('h2', { text: 'Details' }),
      kavriTest.h('button', { class: 'icon-button', type: 'button', 'aria-label': 'Close details' }, kavriTest.icon('close'))),
    kavriTest.h('section', { class: 'details-section' }, kavriTest.h('h3', { text: 'About' }),
      kavriTest.h('button', { class: 'secondary small', type: 'button', id: 'edit-name', text: 'Edit name and topic' }),
      kavriTest.h('div', { class: 'member-row' }, kavriTest.h('span', { class: 'tag warn', text: 'Locked' }), kavriTest.h('span', { class: 'tag danger', text: 'Key warning' }),
        kavriTest.h('span', { class: 'tag ok', text: 'Verified' }))));

  const round = (label, tone, name) => kavriTest.h('button', { class: 'round' + (tone ? ' ' + tone : ''), type: 'button', 'aria-label': label }, kavriTest.icon(name));
  kavriTest.$('incoming').append(kavriTest.h('div', { class: 'incoming', role: 'alertdialog' }, avatar(2, false),
    kavriTest.h('div', { class: 'incoming-text' }, kavriTest.h('strong', { text: 'Grace Hopper is calling' }), kavriTest.h('span', { text: '#design' })),
    kavriTest.h('div', { class: 'incoming-actions' }, round('Decline', 'danger', 'leave'), round('Join with audio', 'ok', 'phone'), round('Join with video', 'ok', 'video'))));
}

// Start-up ends at the signed-out gate, whose button takes the focus; then
// the app's regions are filled in its place.
async function mount(page) {
  await page.waitForFunction(() => document.activeElement && document.activeElement.closest('.gate-card'));
  await page.evaluate(mountApp);
}

const MENU = `[{ heading: 'Conversation' }, { label: 'Open', icon: 'hash' }, { label: 'Muted', checked: true }, '-', { label: 'Leave design', danger: true, icon: 'leave' }]`;

// Computed style properties and the box of one element.
const look = (page, selector, ...properties) => page.$eval(selector, (node, names) => {
  const style = getComputedStyle(node);
  const box = node.getBoundingClientRect();
  const out = { width: box.width, height: box.height, left: box.left, right: box.right, top: box.top, bottom: box.bottom };
  for (const name of names) out[name] = style[name];
  return out;
}, properties);

// Waits until the element's entrance animations are over, so its box is final.
const settled = (page, selector) => page.waitForFunction((s) => document.querySelector(s).getAnimations().every((a) => a.playState === 'finished'), selector);

// Puts the pointer inside the element's left end, clear of a tool bar at its right.
async function pointAt(page, selector) {
  const box = await page.locator(selector).boundingBox();
  await page.mouse.move(box.x + 4, box.y + box.height / 2);
}

// Opens one message's reaction picker (closing the others) and measures it
// against its react button.
const openPicker = (page, id) => page.evaluate((at) => {
  for (const open of document.querySelectorAll('.react-picker')) open.hidden = true;
  const react = document.querySelector(`#${at} .react`);
  react.querySelector('.react-picker').hidden = false;
  const button = react.querySelector('button').getBoundingClientRect();
  const box = react.querySelector('.react-picker').getBoundingClientRect();
  return {
    left: box.left - button.left, right: box.right - button.right, below: box.top - button.bottom,
    start: box.left, end: box.right, shown: getComputedStyle(react.parentNode).opacity,
  };
}, id);
const near = (a, b) => Math.abs(a - b) < 1;

for (const theme of ['light', 'dark']) {
  const colour = COLOURS[theme];

  test(`${theme}: buttons, sidebar rows, the context menu and an incoming call`, async () => {
    await suite.withPage({ token: null, colorScheme: theme, viewport: { width: 1400, height: 900 } }, async ({ page }) => {
      await mount(page);

      // A small text button keeps the full height; only its text shrinks.
      assert.deepEqual(await look(page, '#edit-name', 'fontSize').then((b) => [b.height, b.fontSize]), [36, '11.6px']);
      // A small icon button is square, in a group head and in a tool bar.
      for (const selector of ['#new-message', '#m-other .msg-tools .icon-button']) {
        const box = await look(page, selector);
        assert.deepEqual([box.width, box.height], [26, 26], selector);
      }
      // The three tags share one pill shape and size.
      const tags = await Promise.all(['warn', 'danger', 'ok'].map((tone) => look(page, `.tag.${tone}`, 'borderRadius', 'fontSize', 'paddingTop')));
      for (const tag of tags) assert.deepEqual([tag.height, tag.borderRadius, tag.fontSize, tag.paddingTop], [tags[2].height, '999px', tags[2].fontSize, '2px']);

      // The presence ring takes the colour of the row under it.
      assert.equal((await look(page, '#row-plain .presence', 'borderTopColor')).borderTopColor, colour.canvas);
      assert.equal((await look(page, '#row-active .presence', 'borderTopColor')).borderTopColor, colour.sideActive);
      await page.hover('#row-hover');
      assert.equal((await look(page, '#row-hover .presence', 'borderTopColor')).borderTopColor, colour.sideHover);

      // Incoming call: round buttons, red and green, keeping their fill under the pointer.
      for (const [selector, fill] of [['.incoming .round.danger', CALL_RED], ['.incoming .round.ok', CALL_GREEN]]) {
        const rest = await look(page, selector, 'backgroundColor', 'borderRadius');
        assert.deepEqual([rest.width, rest.height, rest.borderRadius, rest.backgroundColor], [40, 40, '50%', fill], selector);
        await page.hover(selector);
        assert.equal((await look(page, selector, 'backgroundColor')).backgroundColor, fill, `${selector} hovered`);
      }

      // The danger item differs from the others by its colour only.
      await page.evaluate(`kavriTest.openContextMenu({ clientX: 600, clientY: 200 }, ${MENU})`);
      await settled(page, '.context-menu');
      const [open, leave] = await Promise.all([0, 2].map((i) => page.$$eval('.context-item', (items, n) => {
        const item = items[n];
        const style = getComputedStyle(item);
        return { iconLeft: item.firstChild.getBoundingClientRect().left, height: item.getBoundingClientRect().height, weight: style.fontWeight, colour: style.color, align: style.textAlign };
      }, i)));
      assert.deepEqual([leave.iconLeft, leave.height, leave.weight, leave.align], [open.iconLeft, open.height, open.weight, 'left']);
      assert.equal(leave.colour, colour.danger);
      const menu = await look(page, '.context-menu');
      assert.ok(menu.width >= 220 && menu.width <= 300, `menu width ${menu.width}`);

      // Keyboard focus marks an item with the ring drawn inside it; the pointer's hover does not.
      await page.keyboard.press('ArrowDown'); // a key press: focus moves from the keyboard from here on
      await page.evaluate(() => document.querySelectorAll('.context-item')[1].focus());
      const focused = await look(page, '.context-item:focus', 'outlineStyle', 'outlineColor', 'outlineOffset', 'backgroundColor');
      assert.deepEqual([focused.outlineStyle, focused.outlineColor, focused.outlineOffset], ['solid', colour.ring, '-2px']);
      await page.evaluate(() => document.activeElement.blur());
      await page.hover('.context-item.danger');
      const hovered = await look(page, '.context-item.danger', 'outlineStyle', 'backgroundColor');
      assert.deepEqual([hovered.outlineStyle, hovered.backgroundColor], ['none', focused.backgroundColor]);
    });
  });

  test(`${theme}: messages, their tool bar and the assistant's motion`, async () => {
    await suite.withPage({ token: null, colorScheme: theme, viewport: { width: 1400, height: 900 } }, async ({ page }) => {
      await mount(page);
      await page.evaluate(() => { kavriTest.$('details').hidden = true; });
      await page.mouse.move(5, 895);
      const timeline = await page.$eval('#timeline', (node) => {
        const box = node.getBoundingClientRect();
        return { left: box.left + node.clientLeft, right: box.left + node.clientLeft + node.clientWidth };
      });

      // Mine: at the right edge, no avatar, no name, however short.
      const mine = await look(page, '#m-mine');
      assert.ok(Math.abs(mine.right - (timeline.right - 16)) < 1, `mine ends at ${mine.right}, timeline at ${timeline.right}`);
      assert.ok(mine.width < 200, `mine is as wide as its text: ${mine.width}`);
      assert.deepEqual(await page.$$eval('#m-mine > .avatar, #m-mine .msg-head strong', (nodes) => nodes.map((n) => getComputedStyle(n).display)), ['none', 'none']);
      const other = await look(page, '#m-other');
      assert.ok(Math.abs(other.left - (timeline.left + 16)) < 1, 'other people sit at the left');

      // A long unbroken word wraps inside the bubble, at 860 pixels at most.
      const long = await page.$eval('#m-long', (node) => {
        const main = node.querySelector('.msg-main');
        return { width: node.getBoundingClientRect().width, overflow: main.scrollWidth - main.clientWidth, lines: main.querySelector('.msg-text').getClientRects()[0].height };
      });
      assert.ok(long.width <= 860 && long.width > 800, `width ${long.width}`);
      assert.equal(long.overflow, 0);
      assert.ok(long.lines > 40, 'the word wraps onto several lines');

      // A mention of me: the accent line inside the bubble, no fill on the row.
      const row = await look(page, '#m-mention', 'backgroundColor', 'boxShadow');
      assert.deepEqual([row.backgroundColor, row.boxShadow], [NONE, 'none']);
      const bubble = await look(page, '#m-mention .msg-main', 'boxShadow');
      assert.ok(bubble.boxShadow.startsWith(`${colour.accent} 3px 0px 0px 0px inset`), bubble.boxShadow);

      // A grouped message's time shows only under the pointer; so does the tool bar.
      const shown = () => page.evaluate(() => ({
        time: getComputedStyle(document.querySelector('#m-grouped .msg-gutter-time')).visibility,
        tools: getComputedStyle(document.querySelector('#m-grouped .msg-tools')).opacity,
      }));
      assert.deepEqual(await shown(), { time: 'hidden', tools: '0' });
      await pointAt(page, '#m-grouped .msg-main');
      assert.deepEqual(await shown(), { time: 'visible', tools: '1' });
      await page.mouse.move(5, 895);
      assert.deepEqual(await shown(), { time: 'hidden', tools: '0' });

      // Tab into a message: its tool bar shows while the focus is inside it.
      await page.focus('.load-older');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.closest('.msg').id), 'm-other');
      assert.equal((await look(page, '#m-other .msg-tools', 'opacity')).opacity, '1');
      assert.equal((await look(page, '#m-grouped .msg-tools', 'opacity')).opacity, '0');

      // The reaction picker: under its button, at the button's left edge on other people's messages and
      // its right edge on mine; turned to the other side rather than leaving the window.
      const short = await openPicker(page, 'm-other');
      assert.ok(near(short.left, 0) && near(short.below, 4) && short.shown === '1', JSON.stringify(short));
      const mineOpen = await openPicker(page, 'm-mine');
      assert.ok(near(mineOpen.right, 0) && near(mineOpen.below, 4), JSON.stringify(mineOpen));
      await page.evaluate(() => { for (const open of document.querySelectorAll('.react-picker')) open.hidden = true; });

      // Motion: the spinner turns and the dots bounce, unless reduced motion is asked for.
      const motion = () => page.evaluate(() => {
        const spinner = getComputedStyle(document.querySelector('.connecting'));
        const dot = getComputedStyle(document.querySelector('.ai-dots i'));
        return [spinner.animationName, dot.animationName, dot.opacity];
      });
      assert.deepEqual((await motion()).slice(0, 2), ['fade-in, spin', 'think']);
      await page.emulateMedia({ reducedMotion: 'reduce' });
      assert.deepEqual(await motion(), ['fade-in', 'none', '0.6']);
    });
  });
}

// Controls of a dialog, Settings and a picker, for the focus checks.
function openControls() {
  kavriTest.openDialog({
    title: 'Controls',
    wide: true,
    render(body) {
      body.append(kavriTest.h('div', { class: 'settings' },
        kavriTest.h('nav', { class: 'settings-nav' }, kavriTest.h('button', { type: 'button', id: 'tab', class: 'active' }, kavriTest.icon('bell'), 'Notifications')),
        kavriTest.h('div', { class: 'settings-pane' },
          kavriTest.h('input', { id: 'field', placeholder: 'Name' }),
          kavriTest.h('select', { id: 'select' }, kavriTest.h('option', { text: 'All messages' })),
          kavriTest.h('label', { class: 'choice' }, kavriTest.h('input', { type: 'radio', id: 'radio', name: 'n', checked: true }), kavriTest.h('strong', { text: 'Mentions' }), kavriTest.h('small', { text: 'Quiet channels' })),
          kavriTest.h('div', { class: 'people-list compact' }, kavriTest.h('label', { class: 'person' }, kavriTest.h('input', { type: 'checkbox', id: 'tick' }),
            kavriTest.h('span', { class: 'person-text' }, kavriTest.h('strong', { text: 'Grace Hopper' }), kavriTest.h('span', { text: 'grace@kavri.example' })))),
          kavriTest.h('button', { class: 'link small', type: 'button', id: 'link', text: 'Verify' }),
          kavriTest.h('button', { class: 'danger-link', type: 'button', id: 'danger-link', text: 'Leave channel' }),
          kavriTest.h('div', { class: 'dialog-actions' }, kavriTest.h('button', { class: 'danger', type: 'button', id: 'danger', text: 'Sign out' }),
            kavriTest.h('button', { class: 'primary', type: 'button', id: 'primary', text: 'Save' })))));
    },
  });
}

// Focused control, and the element whose picture shows its focus (when another).
const FOCUSABLE = [
  ['#filter', '.sidebar-search'], ['#row-plain'], ['#new-message'], ['#settings'], ['.join-call'], ['.load-older'],
  ['#m-other .msg-tools .icon-button', '#m-other'], ['#file'], ['#reaction'], ['#composer-input', '#composer-box'], ['#attach'],
  ['#send'], ['#edit-name'], ['.incoming .round.danger'],
];
const IN_DIALOG = [['#tab'], ['#field'], ['#select'], ['#radio'], ['#tick'], ['#link'], ['#danger-link'], ['#danger'], ['#primary'], ['.dialog-head .icon-button']];

// A picture of the element's surroundings, focused from the keyboard or not.
async function picture(page, focus, frame, focused) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  if (focused) {
    await page.keyboard.press('Shift'); // the last input was a key: focus shows as keyboard focus
    assert.ok(await page.$eval(focus, (node) => { node.focus(); return node.matches(':focus-visible'); }), focus);
  }
  const box = await page.locator(frame).boundingBox();
  const x = Math.max(0, box.x - 6);
  const y = Math.max(0, box.y - 6);
  return page.screenshot({ clip: { x, y, width: box.width + 12, height: box.height + 12 }, animations: 'disabled' });
}

for (const theme of ['light', 'dark']) {
  test(`${theme}: every control looks different when focused from the keyboard`, async () => {
    await suite.withPage({ token: null, colorScheme: theme, viewport: { width: 1400, height: 900 } }, async ({ page }) => {
      await mount(page);
      await page.mouse.move(1, 899);
      const same = [];
      const check = async ([focus, frame = focus]) => {
        const before = await picture(page, focus, frame, false);
        const after = await picture(page, focus, frame, true);
        if (before.equals(after)) same.push(focus);
      };
      for (const entry of FOCUSABLE) await check(entry);
      await page.evaluate(openControls);
      await settled(page, '.dialog');
      for (const entry of IN_DIALOG) await check(entry);
      await page.evaluate(`kavriTest.openContextMenu({ clientX: 600, clientY: 200 }, ${MENU})`);
      await settled(page, '.context-menu');
      await check(['.context-item.danger']);
      assert.deepEqual(same, [], 'no visible focus');
    });
  });
}

test('touch screen: bigger icon buttons, and a tapped message shows its tools', async () => {
  await suite.withPage({ token: null, hasTouch: true, viewport: { width: 1400, height: 900 } }, async ({ page }) => {
    await mount(page);
    for (const [selector, size] of [['#conv-actions .icon-button', 40], ['#new-message', 34], ['#m-other .msg-tools .icon-button', 34]]) {
      const box = await look(page, selector);
      assert.deepEqual([box.width, box.height], [size, size], selector);
    }
    await pointAt(page, '#m-grouped .msg-main');
    assert.deepEqual(await page.evaluate(() => [
      getComputedStyle(document.querySelector('#m-grouped .msg-tools')).opacity,
      getComputedStyle(document.querySelector('#m-grouped .msg-gutter-time')).visibility,
    ]), ['0', 'hidden'], 'hovering shows nothing');
    await page.evaluate(() => document.querySelector('#m-other').classList.add('show-tools'));
    assert.equal((await look(page, '#m-other .msg-tools', 'opacity')).opacity, '1');
    const bubble = await look(page, '#m-other .msg-main', 'boxShadow');
    assert.ok(bubble.boxShadow.startsWith(`${COLOURS.light.ring} 0px 0px 0px 2px`), bubble.boxShadow);
  });
});

test('one pane at 390 × 800: full-bleed panes, bottom sheets, wide toasts', async () => {
  await suite.withPage({ token: null, viewport: { width: 390, height: 800 } }, async ({ page }) => {
    await mount(page);
    await page.evaluate(() => { kavriTest.$('details').hidden = true; });
    const card = await look(page, '#conversation', 'borderTopLeftRadius', 'boxShadow');
    assert.deepEqual([card.left, card.top, card.width, card.height, card.borderTopLeftRadius, card.boxShadow], [0, 0, 390, 800, '0px', 'none']);
    assert.notEqual((await look(page, '.back-button', 'display')).display, 'none');
    const mine = await look(page, '#m-mine');
    assert.ok(Math.abs(mine.right - 380) < 1 || mine.right <= 380, `mine ends at ${mine.right}`);
    const long = await look(page, '#m-long');
    assert.ok(long.left >= 10 && long.right <= 390 - 10 - 24 + 1, `others keep 24 pixels free: ${long.left}..${long.right}`);

    await page.evaluate(() => { kavriTest.$('details').hidden = false; });
    await settled(page, '#details');
    const details = await look(page, '#details', 'zIndex', 'borderTopLeftRadius');
    assert.deepEqual([details.left, details.top, details.width, details.height, details.zIndex, details.borderTopLeftRadius], [0, 0, 390, 800, '40', '0px']);
    await page.evaluate(() => { kavriTest.$('details').hidden = true; });

    await page.evaluate(() => kavriTest.openDialog({
      title: 'Delete message',
      render(body) {
        body.append(kavriTest.h('p', { class: 'dialog-copy', text: 'It is removed for everyone.' }),
          kavriTest.h('div', { class: 'dialog-actions' }, kavriTest.h('button', { class: 'secondary', type: 'button', text: 'Cancel' }), kavriTest.h('button', { class: 'danger', type: 'button', text: 'Delete' })));
      },
    }));
    await settled(page, '.dialog');
    const sheet = await look(page, '.dialog');
    assert.deepEqual([sheet.left, sheet.width, sheet.bottom], [0, 390, 800]);
    const actions = await page.$$eval('.dialog-actions button', (nodes) => nodes.map((n) => [n.getBoundingClientRect().width, n.getBoundingClientRect().height]));
    assert.equal(actions[0][0], actions[1][0], 'the actions share the row');
    assert.ok(actions.every(([, height]) => height >= 44), JSON.stringify(actions));
    await page.keyboard.press('Escape');

    await page.evaluate(() => kavriTest.toast('Saved to Downloads/report.pdf'));
    await settled(page, '.toast');
    const shown = await look(page, '.toast', 'textAlign');
    assert.deepEqual([shown.left, shown.width, shown.bottom, shown.textAlign], [16, 358, 720, 'center']);
    const incoming = await look(page, '.incoming');
    assert.deepEqual([incoming.left, incoming.right], [10, 380]);
  });
});

test('the smallest window, 760 × 520: nothing wider, header and composer in view, a tall Settings dialog scrolls its body', async () => {
  await suite.withPage({ token: null, viewport: { width: 760, height: 520 } }, async ({ page }) => {
    await mount(page);
    await page.evaluate(() => { for (let i = 0; i < 30; i++) kavriTest.$('timeline').append(kavriTest.h('article', { class: 'msg' }, kavriTest.h('div', { class: 'msg-main' }, kavriTest.h('div', { class: 'msg-text', text: 'line ' + i })))); });
    const inside = (box, what) => assert.ok(box.left >= 0 && box.top >= 0 && box.right <= 760 && box.bottom <= 520, `${what}: ${JSON.stringify(box)}`);
    assert.deepEqual(await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]), [760, 520]);
    inside(await look(page, '.conv-head'), 'header');
    inside(await look(page, '#composer'), 'composer');
    inside(await look(page, '#details'), 'details');
    inside(await look(page, '.incoming'), 'incoming call');
    // A picker that would leave the window on the right turns to the button's other side.
    const picker = await openPicker(page, 'm-long');
    assert.ok(near(picker.right, 0) && picker.start >= 0 && picker.end <= 760, JSON.stringify(picker));
    await page.evaluate(() => { document.querySelector('#m-long .react-picker').hidden = true; });

    await page.evaluate(() => kavriTest.openDialog({
      title: 'Settings',
      wide: true,
      render(body) {
        body.append(kavriTest.h('div', { class: 'settings' },
          kavriTest.h('nav', { class: 'settings-nav' }, ['Devices', 'Notifications', 'Appearance', 'Security'].map((label) => kavriTest.h('button', { type: 'button', text: label }))),
          kavriTest.h('div', { class: 'settings-pane' }, Array.from({ length: 30 }, (_, i) => kavriTest.h('p', { class: 'form-note', text: 'Setting ' + i })))));
      },
    }));
    await settled(page, '.dialog');
    const dialog = await look(page, '.dialog');
    inside(dialog, 'dialog');
    assert.equal(dialog.width, 720);
    inside(await look(page, '.dialog-head'), 'dialog head');
    assert.ok(await page.$eval('.dialog-body', (node) => node.scrollHeight > node.clientHeight + 100), 'the body scrolls');
    await page.keyboard.press('Escape');

    await page.evaluate(() => kavriTest.toast('x'.repeat(300), 'error'));
    await settled(page, '.toast');
    inside(await look(page, '.toast'), 'toast');
  });
});

test('key hints name Ctrl, also when the config names no platform', async () => {
  const hints = (page) => page.evaluate(() => [document.querySelector('.sidebar-search kbd').textContent, kavriTest.$('settings').title]);
  await suite.withPage(async ({ page }) => {
    await page.waitForFunction(() => document.documentElement.dataset.platform === 'linux');
    assert.deepEqual(await hints(page), ['Ctrl K', 'Settings (Ctrl+,)']);
  });
  await suite.withPage({ config: { platform: undefined } }, async ({ page }) => {
    await page.waitForFunction(() => document.documentElement.dataset.platform === 'linux' && !!kavriTest.state.config);
    assert.deepEqual(await hints(page), ['Ctrl K', 'Settings (Ctrl+,)']);
  });
});

test('fields: a focused text field shows the accent border and ring; selects carry their own arrow, focused or not', async () => {
  await suite.withPage({ token: null }, async ({ page }) => {
    await mount(page);
    await page.evaluate(() => document.body.append(kavriTest.h('div', { class: 'dialog' },
      kavriTest.h('input', { type: 'text', id: 'field' }),
      kavriTest.h('select', { id: 'choice' }, kavriTest.h('option', { text: 'Use my default (Mentions and DMs)' })))));
    await page.focus('#field');
    await settled(page, '#field');
    const field = await look(page, '#field', 'borderTopColor', 'boxShadow', 'backgroundImage');
    assert.equal(field.borderTopColor, COLOURS.light.accent);
    assert.ok(field.boxShadow.includes(COLOURS.light.ring), field.boxShadow);
    assert.equal(field.backgroundImage, 'none');
    for (const focused of [false, true]) {
      if (focused) await page.focus('#choice');
      await settled(page, '#choice');
      const choice = await look(page, '#choice', 'appearance', 'backgroundImage', 'borderTopColor');
      assert.equal(choice.appearance, 'none');
      assert.match(choice.backgroundImage, /linear-gradient/);
      if (focused) assert.equal(choice.borderTopColor, COLOURS.light.accent);
    }
  });
});
