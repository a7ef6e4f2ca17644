// The keyboard walk through each screen of the page, light and dark: the
// gate, Ada's app with a conversation and its details open, every pane of
// Settings, and the new-message dialog. Tab goes from control to control;
// each one is pictured focused and again with the focus taken away, and the
// two pictures must differ.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openAs, settledLive } from '../support/views.mjs';
import { serverSuite, server } from '../support/server-suite.mjs';

const { suite } = serverSuite({ demo: true });

// Tabs through the controls inside `scope` (a selector; null: the whole
// page), from its start, until the focus leaves it or comes back to a
// control already seen.
// Answers the controls whose focused picture equals their unfocused one, and
// how many were visited.
async function walk(page, scope) {
  await page.evaluate(() => {
    window.walkSeen = new WeakSet();
    document.documentElement.style.caretColor = 'transparent';
  });
  // Tab goes on from where a removed focus was: the start of the scope.
  const fromStart = () => page.evaluate((within) => {
    const start = kavriTest.h('span', { tabindex: '-1' });
    (within ? document.querySelector(within) : document.body).prepend(start);
    start.focus();
    start.remove();
  }, scope);
  await fromStart();
  const same = [];
  let visited = 0;
  let restarts = 0;
  let skipping = false; // after a restart, past the controls already pictured
  for (let presses = 0; presses < 400; presses++) {
    await page.keyboard.press('Tab');
    const stop = await page.evaluate((within) => {
      const node = document.activeElement;
      // The control Tab left was drawn again and took the focus with it.
      if ((!node || node === document.body) && window.walkFocused && !walkFocused.isConnected) return { lost: true };
      if (!node || node === document.body || (within && !node.closest(within))) return null;
      if (walkSeen.has(node)) return { seen: true };
      walkSeen.add(node);
      window.walkFocused = node;
      // Fields whose focus is drawn on the box around them are pictured with that box.
      const frame = node.closest('.sidebar-search, .composer-box') || node;
      const box = frame.getBoundingClientRect();
      const name = node.getAttribute('aria-label') || node.title || node.placeholder || node.textContent.trim().slice(0, 30) || node.id;
      return { name: `${node.tagName.toLowerCase()}.${node.className} "${name}"`, x: box.x, y: box.y, width: box.width, height: box.height, visible: node.matches(':focus-visible') };
    }, scope);
    if (stop && stop.lost) {
      assert.ok(++restarts <= 5, 'the page keeps drawing under the walk');
      await fromStart();
      skipping = true;
      continue;
    }
    if (!stop || (stop.seen && !skipping)) break;
    if (stop.seen) continue;
    skipping = false;
    visited++;
    assert.ok(stop.visible, `${stop.name} is focused from the keyboard`);
    const viewport = page.viewportSize();
    const x = Math.max(0, stop.x - 6);
    const y = Math.max(0, stop.y - 6);
    const clip = { x, y, width: Math.min(viewport.width, stop.x + stop.width + 6) - x, height: Math.min(viewport.height, stop.y + stop.height + 6) - y };
    if (clip.width < 1 || clip.height < 1) {
      same.push(`${stop.name} (out of view)`);
    } else {
      const focused = await page.screenshot({ clip, animations: 'disabled' });
      if (!await page.evaluate(() => document.activeElement === walkFocused)) {
        // The region was drawn again under the picture (a list redraws whole):
        // walk on from the start, past the controls already pictured.
        assert.ok(++restarts <= 5, `${stop.name}: the page keeps drawing under the walk`);
        visited--;
        await page.evaluate(() => walkSeen.delete(walkFocused));
        await fromStart();
        skipping = true;
        continue;
      }
      await page.evaluate(() => walkFocused.blur());
      const unfocused = await page.screenshot({ clip, animations: 'disabled' });
      if (focused.equals(unfocused)) same.push(stop.name);
    }
    await page.evaluate(() => walkFocused.focus());
  }
  return { same, visited };
}

// A dialog focuses its first field a moment after it opens; the walk starts
// after that, so the focus does not move under it.
const dialogFocused = (page) => page.waitForFunction(() => {
  const dialog = document.querySelector('.dialog');
  return dialog.contains(document.activeElement) || !dialog.querySelector('input, textarea, select, button.primary');
});

for (const theme of ['light', 'dark']) {
  test(`${theme}: Tab shows where the focus is on every control of every screen`, async (t) => {
    await suite.withPage({ server: server.origin, token: null, colorScheme: theme }, async ({ page }) => {
      await page.waitForFunction(() => document.body.dataset.screen === 'gate' && document.activeElement.closest('.gate-card'));
      const gate = await walk(page, '#gate');
      assert.ok(gate.visited >= 1, 'the gate has controls');
      assert.deepEqual(gate.same, [], 'gate');
      t.diagnostic(`gate: ${gate.visited} controls`);
    });

    const harness = await openAs(suite, server, 'ada', { colorScheme: theme });
    try {
      const { page } = harness;
      // Nothing redraws a region under the walk: the live connection has settled.
      await settledLive(page);
      await page.mouse.move(0, 0);
      await page.evaluate(() => kavriTest.$('conv-actions').querySelector('[aria-label="Details"]').click());
      await page.waitForFunction(() => !kavriTest.$('details').hidden && document.querySelector('#details .member-row'));
      await settledLive(page);
      const app = await walk(page, null);
      assert.ok(app.visited >= 12, `the app has many controls: ${app.visited}`);
      assert.deepEqual(app.same, [], 'app');
      t.diagnostic(`app: ${app.visited} controls`);

      await page.evaluate(() => kavriTest.$('settings').click());
      await page.waitForFunction(() => document.querySelector('.dialog .settings-nav'));
      await dialogFocused(page);
      const panes = await page.$$eval('.settings-nav button', (buttons) => buttons.length);
      for (let i = 0; i < panes; i++) {
        await page.evaluate((n) => document.querySelectorAll('.settings-nav button')[n].click(), i);
        const pane = await walk(page, '.dialog');
        assert.deepEqual(pane.same, [], `Settings pane ${i}`);
        t.diagnostic(`Settings pane ${i}: ${pane.visited} controls`);
      }
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.querySelector('.dialog'));

      await harness.emit('menu', 'new-message');
      await page.waitForFunction(() => document.querySelector('.dialog .person'));
      await dialogFocused(page);
      const dialog = await walk(page, '.dialog');
      assert.ok(dialog.visited >= 3, `the dialog has controls: ${dialog.visited}`);
      assert.deepEqual(dialog.same, [], 'new-message dialog');
      t.diagnostic(`new-message dialog: ${dialog.visited} controls`);
    } finally {
      await harness.close();
    }
  });
}
