// Dialogs and context menus.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, HOLD_START } from '../support/index.mjs';

const suite = pageSuite();

const openDialogs = (page) => page.evaluate(() => [...document.querySelectorAll('#dialogs .dialog h2')].map((n) => n.textContent));

test('dialogs stack; Escape closes only the newest; a press on the backdrop closes, one inside does not', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    await page.evaluate(() => {
      window.seenClosed = [];
      kavriTest.openDialog({
        title: 'Outer',
        render(body) {
          body.append(kavriTest.h('input', { id: 'outer-field' }), kavriTest.h('button', { class: 'primary', id: 'open-inner', text: 'More', onclick: () => kavriTest.openDialog({ title: 'Inner', onClose: () => seenClosed.push('Inner') }) }));
        },
        onClose: () => seenClosed.push('Outer'),
      });
    });
    const outer = page.locator('.dialog', { hasText: 'Outer' });
    assert.equal(await outer.getAttribute('role'), 'dialog');
    assert.equal(await outer.getAttribute('aria-modal'), 'true');
    assert.equal(await page.evaluate(() => document.getElementById(document.querySelector('.dialog').getAttribute('aria-labelledby')).textContent), 'Outer');
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'outer-field');

    await page.click('#open-inner');
    assert.deepEqual(await openDialogs(page), ['Outer', 'Inner']);
    await page.keyboard.press('Escape');
    assert.deepEqual(await openDialogs(page), ['Outer']);
    await page.keyboard.press('Escape');
    assert.deepEqual(await openDialogs(page), []);
    await page.keyboard.press('Escape'); // nothing left: nothing happens
    assert.deepEqual(await page.evaluate(() => seenClosed), ['Inner', 'Outer']);

    await page.evaluate(() => kavriTest.openDialog({ title: 'Third', onClose: () => seenClosed.push('Third') }));
    await page.click('.dialog h2'); // inside the panel
    assert.deepEqual(await openDialogs(page), ['Third']);
    await page.mouse.click(3, 3); // the backdrop
    assert.deepEqual(await openDialogs(page), []);
    assert.deepEqual(await page.evaluate(() => [seenClosed, kavriTest.dialogStack.length]), [['Inner', 'Outer', 'Third'], 0]);
  });
});

test('confirmDialog resolves once: true for the action, false for every other way out', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    const ask = (tone) => page.evaluate((t) => {
      window.answers = [];
      kavriTest.confirmDialog('Leave?', 'You will lose access.', 'Leave', t).then((answer) => answers.push(answer));
    }, tone);
    const answers = async () => {
      await page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
      return page.evaluate(() => answers);
    };
    const ways = {
      escape: () => page.keyboard.press('Escape'),
      closeButton: () => page.click('.dialog-head button[aria-label="Close"]'),
      backdrop: () => page.mouse.click(3, 3),
      cancel: () => page.click('.dialog-actions .secondary'),
    };
    for (const [way, act] of Object.entries(ways)) {
      await ask();
      await act();
      assert.deepEqual(await answers(), [false], way);
      assert.equal(await page.locator('.dialog').count(), 0, way);
    }

    await ask('danger');
    assert.equal(await page.textContent('.dialog-copy'), 'You will lose access.');
    assert.equal(await page.getAttribute('.dialog-actions button:last-child', 'class'), 'danger');
    await page.click('.dialog-actions .danger');
    assert.deepEqual(await answers(), [true]);
    await page.keyboard.press('Escape');
    assert.deepEqual(await answers(), [true], 'no second answer');

    await ask();
    assert.equal(await page.getAttribute('.dialog-actions button:last-child', 'class'), 'primary');
    await page.evaluate(() => { const p = document.querySelector('.dialog-actions .primary'); p.click(); p.click(); });
    assert.deepEqual(await answers(), [true]);
  });
});

const ITEMS = `[
  { heading: 'Conversation' },
  { label: 'Mark as read', icon: 'check', action: () => ran.push(['read', !!document.querySelector('.context-menu')]) },
  { label: 'Muted', checked: true, action: () => ran.push(['mute']) },
  '-',
  { label: 'Disabled', disabled: true, action: () => ran.push(['disabled']) },
  { label: 'Leave', danger: true, icon: 'leave', action: () => ran.push(['leave']) },
]`;

async function openMenuAt(page, x, y, items = ITEMS) {
  await page.evaluate(`window.ran = window.ran || []; kavriTest.openContextMenu({ clientX: ${x}, clientY: ${y}, preventDefault() {} }, ${items})`);
  // Measured once it has come in: its entrance moves and scales it a little.
  await page.waitForFunction(() => document.querySelector('.context-menu').getAnimations().every((a) => a.playState === 'finished'));
  return page.locator('.context-menu').boundingBox();
}

test('a context menu opens at the pointer and stays 8 pixels inside the window', async () => {
  await suite.withPage({ handlers: HOLD_START, viewport: { width: 800, height: 600 } }, async ({ page }) => {
    const atPointer = await openMenuAt(page, 100, 120);
    assert.deepEqual([atPointer.x, atPointer.y], [100, 120]);
    assert.equal(await page.locator('.context-menu').count(), 1);

    const corner = await openMenuAt(page, 795, 598);
    assert.equal(await page.locator('.context-menu').count(), 1, 'opening another menu closes the first');
    assert.ok(Math.abs(corner.x + corner.width - 792) < 1, `right edge ${corner.x + corner.width}`);
    assert.ok(Math.abs(corner.y + corner.height - 592) < 1, `bottom edge ${corner.y + corner.height}`);

    const many = '[' + Array.from({ length: 60 }, (_, i) => `{ label: 'Item ${i}' }`).join(',') + ']';
    const huge = await openMenuAt(page, 400, 300, many);
    assert.deepEqual([huge.x, huge.y], [400, 8], 'taller than the window: held at the top margin');
  });
  // A menu is at most 300 pixels wide: a narrower window makes it wider than the window.
  await suite.withPage({ viewport: { width: 280, height: 600 } }, async ({ page }) => {
    const wide = await openMenuAt(page, 200, 100, "[{ label: '" + 'w'.repeat(400) + "' }]");
    assert.equal(wide.x, 8, 'wider than the window: held at the left margin');
  });
});

test('menu items: classes, choosing closes first then acts, disabled does nothing', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    await openMenuAt(page, 50, 50);
    const classes = await page.evaluate(() => [...document.querySelector('.context-menu').children].map((n) => n.className));
    assert.deepEqual(classes, ['context-heading', 'context-item', 'context-item checked', 'context-sep', 'context-item', 'context-item danger']);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Mark as read', 'the first enabled item has the focus');
    await page.click('.context-item:has-text("Mark as read")');
    assert.deepEqual(await page.evaluate(() => ran), [['read', false]]);
    assert.equal(await page.locator('.context-menu').count(), 0);

    await openMenuAt(page, 50, 50);
    await page.click('.context-item:has-text("Disabled")', { force: true });
    assert.deepEqual(await page.evaluate(() => ran), [['read', false]]);
  });
});

test('a context menu closes on a press outside, Escape, blur and resize, and Escape spares the dialog below', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    const isOpen = () => page.locator('.context-menu').count();
    await openMenuAt(page, 50, 50);
    await page.mouse.click(600, 600);
    assert.equal(await isOpen(), 0, 'press outside');

    await openMenuAt(page, 50, 50);
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.equal(await isOpen(), 0, 'blur');

    await openMenuAt(page, 50, 50);
    await page.setViewportSize({ width: 1000, height: 700 });
    await page.waitForFunction(() => !document.querySelector('.context-menu'));

    await page.evaluate(() => kavriTest.openDialog({ title: 'Below' }));
    await openMenuAt(page, 50, 50);
    const prevented = await page.evaluate(() => {
      const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
      document.activeElement.dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(prevented, true);
    assert.equal(await isOpen(), 0, 'Escape');
    assert.deepEqual(await openDialogs(page), ['Below'], 'the dialog stays');
    await page.evaluate(() => kavriTest.closeContextMenu()); // nothing open: no harm
  });
});
