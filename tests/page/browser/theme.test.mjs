// applyTheme: the three choices, the desktop's preference and its changes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, HOLD_START } from '../support/index.mjs';

const suite = pageSuite();

const inForce = (page) => page.evaluate(() => ({
  theme: document.documentElement.dataset.theme,
  scheme: getComputedStyle(document.documentElement).colorScheme,
  canvas: getComputedStyle(document.body).backgroundColor,
}));
const sent = (shell) => shell.callsOf('set_theme').map((call) => call.args.choice);

const LIGHT = { theme: 'light', scheme: 'light', canvas: 'rgb(235, 235, 235)' };
const DARK = { theme: 'dark', scheme: 'dark', canvas: 'rgb(26, 26, 26)' };

test('each stored choice on each desktop: the theme in force and the choice sent', async () => {
  const cases = {
    // desktop: [stored value (undefined: none), in force, sent]
    light: [[undefined, LIGHT, 'system'], ['dark', DARK, 'dark'], ['light', LIGHT, 'light'], [42, LIGHT, 'system']],
    dark: [[undefined, DARK, 'system'], ['system', DARK, 'system'], ['light', LIGHT, 'light'], ['Dark', DARK, 'system'], [' dark', DARK, 'system']],
  };
  for (const [desktop, list] of Object.entries(cases)) {
    await suite.withPage({ colorScheme: desktop, handlers: HOLD_START }, async ({ page, shell }) => {
      for (const [stored, expected, choice] of list) {
        await page.evaluate((value) => {
          if (value === undefined) localStorage.removeItem('kavri-chat:theme');
          else localStorage.setItem('kavri-chat:theme', JSON.stringify(value));
        }, stored);
        shell.calls.length = 0;
        await page.reload();
        // The loading screen shows --bg; compare the frame as the app shows it.
        await page.evaluate(() => { document.body.dataset.screen = 'app'; });
        assert.deepEqual(await inForce(page), expected, `${JSON.stringify(stored)} on a ${desktop} desktop`);
        assert.deepEqual(sent(shell), [choice]);
      }
    });
  }
});

test('the theme is in force before start-up asks for config', async () => {
  await suite.withPage({ colorScheme: 'dark' }, async ({ shell }) => {
    const order = shell.calls.map((call) => call.command);
    assert.ok(order.indexOf('set_theme') < order.indexOf('config'), order.join(' '));
  });
});

test('with "system", a change of the desktop preference switches at once and sends "system" again', async () => {
  await suite.withPage({ colorScheme: 'light' }, async ({ page, shell }) => {
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await shell.waitForCall('set_theme', () => sent(shell).length === 3);
    assert.deepEqual(sent(shell), ['system', 'system', 'system']);
  });
});

test('a choice stored by Settings applies with applyTheme; a failing set_theme is ignored', async () => {
  await suite.withPage({ colorScheme: 'light', handlers: { set_theme: () => { throw new Error('no theme file'); } } }, async ({ page, shell }) => {
    await page.evaluate(() => { kavriTest.store('kavri-chat:theme', 'dark'); kavriTest.applyTheme(); });
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    // A "dark" choice stays dark when the desktop turns light or dark.
    await page.emulateMedia({ colorScheme: 'dark' });
    await shell.waitForCall('set_theme', () => sent(shell).length === 3);
    await page.emulateMedia({ colorScheme: 'light' });
    await shell.waitForCall('set_theme', () => sent(shell).length === 4);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    assert.deepEqual(sent(shell), ['system', 'dark', 'dark', 'dark']);
  });
});

test('without the shell the page is themed all the same', async () => {
  await suite.withPage({ shell: false, colorScheme: 'dark' }, async ({ page }) => {
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  });
});
