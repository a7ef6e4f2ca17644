// The call area and the incoming-call card, which need WebRTC and so are
// seen in Chromium only: their boxes (round buttons, the red leave button,
// a minimised call on one row) and their pictures, light and dark, compared
// with committed references (tests/page/references; `make references`
// refreshes them).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { pageSuite } from '../support/index.mjs';
import { decodePng, matchReference } from '../support/pictures.mjs';

const suite = pageSuite();
const REFERENCES = join(dirname(fileURLToPath(import.meta.url)), '..', 'references');
const CALL_RED = 'rgb(220, 38, 38)';

// A conversation in a call of three, as the calls module draws it: the head
// with its lock, title and clock, the tiles (faces, as no video runs), the
// controls with the microphone off; and a card of an incoming call.
function mountCall() {
  document.body.dataset.screen = 'app';
  kavriTest.$('gate').hidden = true;
  kavriTest.$('shell').hidden = false;
  kavriTest.$('composer').hidden = false;
  kavriTest.$('conv-title').append(kavriTest.h('span', { class: 'conv-hash large' }, kavriTest.icon('hash')),
    kavriTest.h('div', { class: 'conv-title-text' }, kavriTest.h('strong', { text: 'design' }), kavriTest.h('span', { class: 'conv-sub', text: '3 people' })));
  const face = (initials, hue) => kavriTest.h('div', { class: 'tile-face' }, kavriTest.h('span', { class: `avatar avatar-xl hue-${hue}`, text: initials }));
  const tile = (name, initials, hue, me) => kavriTest.h('div', { class: 'tile' + (me ? ' tile-me' : '') },
    kavriTest.h('video', { hidden: true }), face(initials, hue), kavriTest.h('span', { class: 'tile-name', text: name }));
  const round = (label, extra, name) => kavriTest.h('button', { class: 'round' + extra, type: 'button', 'aria-label': label }, kavriTest.icon(name));
  const grid = kavriTest.h('div', { class: 'call-grid' }, tile('You (muted)', 'AL', 1, true), tile('Grace Hopper', 'GH', 3), tile('Alan Turing · connecting', 'AT', 5));
  grid.style.setProperty('--tile-w', '240px');
  grid.style.setProperty('--tile-h', '135px');
  const call = kavriTest.$('call');
  call.hidden = false;
  call.className = 'call';
  call.append(kavriTest.h('div', { class: 'call-stage' },
    kavriTest.h('div', { class: 'call-head' }, kavriTest.h('span', { class: 'call-lock' }, kavriTest.icon('lock')), kavriTest.h('span', { class: 'call-title', text: '#design' }),
      kavriTest.h('span', { class: 'call-clock', text: '12:34' })),
    grid,
    kavriTest.h('p', { class: 'call-waiting', text: 'Waiting for others to join…' }),
    kavriTest.h('div', { class: 'call-controls' }, round('Unmute', ' off', 'micOff'), round('Camera', '', 'video'), round('Share screen', ' on', 'screen'),
      round('Minimize call', '', 'minimize'), round('Leave call', ' danger', 'leave'))));
  kavriTest.$('incoming').append(kavriTest.h('div', { class: 'incoming', role: 'alertdialog' }, kavriTest.h('span', { class: 'avatar hue-2', text: 'KJ' }),
    kavriTest.h('div', { class: 'incoming-text' }, kavriTest.h('strong', { text: 'Katherine Johnson is calling' }), kavriTest.h('span', { text: '#general · video call' })),
    kavriTest.h('div', { class: 'incoming-actions' }, round('Decline', ' danger', 'leave'), round('Join with audio', ' ok', 'phone'), round('Join with video', ' ok', 'video'))));
}

async function still(page) {
  await page.mouse.move(1, 1);
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity));
}

async function looksRight(page, name, selector) {
  const box = await page.locator(selector).boundingBox();
  const png = await page.screenshot({ clip: box, animations: 'disabled', caret: 'hide' });
  matchReference(REFERENCES, name, decodePng(png));
}

for (const theme of ['light', 'dark']) {
  test(`${theme}: the call area, minimised or not, and an incoming call`, async () => {
    await suite.withPage({ token: null, colorScheme: theme, viewport: { width: 1120, height: 760 } }, async ({ page }) => {
      await page.waitForFunction(() => document.activeElement && document.activeElement.closest('.gate-card'));
      await page.evaluate(mountCall);
      await still(page);

      // The leave button is a circle like the others and keeps its red under the pointer.
      const leave = () => page.$eval('.call-controls .danger', (node) => {
        const box = node.getBoundingClientRect();
        return [box.width, box.height, getComputedStyle(node).borderRadius, getComputedStyle(node).backgroundColor];
      });
      assert.deepEqual(await leave(), [40, 40, '50%', CALL_RED]);
      await looksRight(page, `incoming-${theme}`, '.incoming');
      await page.evaluate(() => kavriTest.clear(kavriTest.$('incoming')));
      await looksRight(page, `call-${theme}`, '#conversation');
      await page.hover('.call-controls .danger');
      assert.deepEqual(await leave(), [40, 40, '50%', CALL_RED]);

      // Minimised: one row of title, clock and controls, the tiles hidden.
      await page.evaluate(() => kavriTest.$('call').classList.add('minimized'));
      await still(page);
      const row = await page.evaluate(() => {
        const middle = (selector) => { const b = document.querySelector(selector).getBoundingClientRect(); return Math.round(b.top + b.height / 2); };
        return {
          middles: ['.call-head', '.call-clock', '.call-controls'].map(middle),
          grid: getComputedStyle(document.querySelector('.call-grid')).display,
          height: kavriTest.$('call').getBoundingClientRect().height,
          round: document.querySelector('.call-controls .round').getBoundingClientRect().height,
        };
      });
      assert.deepEqual({ ...row, middles: new Set(row.middles).size }, { middles: 1, grid: 'none', height: row.height, round: 34 });
      assert.ok(row.height < 60, `one row: ${row.height}`);
      await looksRight(page, `call-minimized-${theme}`, '#call');
    });
  });
}

test('one pane at 390 × 800: a running call covers the window with bigger buttons', async () => {
  await suite.withPage({ token: null, viewport: { width: 390, height: 800 } }, async ({ page }) => {
    await page.waitForFunction(() => document.activeElement && document.activeElement.closest('.gate-card'));
    await page.evaluate(mountCall);
    await page.evaluate(() => { kavriTest.clear(kavriTest.$('incoming')); document.body.dataset.view = 'conversation'; });
    await still(page);
    const shown = await page.evaluate(() => {
      const call = kavriTest.$('call').getBoundingClientRect();
      const round = document.querySelector('.call-controls .round');
      return {
        call: [call.left, call.top, call.width, call.height, getComputedStyle(kavriTest.$('call')).zIndex],
        round: [round.getBoundingClientRect().width, round.getBoundingClientRect().height, round.querySelector('svg').getBoundingClientRect().width],
      };
    });
    assert.deepEqual(shown, { call: [0, 0, 390, 800, '45'], round: [52, 52, 22] });
  });
});
