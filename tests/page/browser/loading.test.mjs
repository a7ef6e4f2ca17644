// What shows while something is on its way: the loading look before start-up
// chooses a screen (in both themes, before and after the page's script has
// set the theme), and a conversation's loading row until its first page is
// drawn, or the failure in its place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { HOLD_START } from '../support/index.mjs';
import { holdAnswer, withPerson, QUIET } from '../support/views.mjs';
import { serverSuite, server, channels } from '../support/server-suite.mjs';

const { suite } = serverSuite({ demo: true });

// The loading look as the page shows it: the ground, whether the mark and a
// turning spinner show, and whether the gate or the app can be seen.
const loadingLook = (page) => page.evaluate(() => {
  const shown = (node) => !!node && getComputedStyle(node).display !== 'none' && node.getBoundingClientRect().width > 0;
  const spinner = document.querySelector('#loading .spinner');
  return {
    screen: document.body.dataset.screen,
    ground: getComputedStyle(document.body).backgroundColor,
    mark: shown(document.querySelector('#loading img')),
    spinner: shown(spinner) && getComputedStyle(spinner).animationName === 'spin',
    others: ['gate', 'shell'].filter((id) => getComputedStyle(document.getElementById(id)).visibility === 'visible' && !document.getElementById(id).hidden),
  };
});

test('until start-up chooses a screen the page shows its mark and a spinner on the canvas of the theme, never a white page', async () => {
  const cases = [
    // The page's script has set the theme.
    { colorScheme: 'light', ground: 'rgb(235, 235, 235)' },
    { colorScheme: 'dark', ground: 'rgb(26, 26, 26)' },
    // Before the script runs, the dark preference the program applied.
    { colorScheme: 'dark', ground: 'rgb(26, 26, 26)', assets: { 'app.js': '' } },
    { colorScheme: 'light', ground: 'rgb(235, 235, 235)', assets: { 'app.js': '' } },
  ];
  for (const { colorScheme, ground, assets } of cases) {
    const harness = await suite.open({ colorScheme, assets, handlers: HOLD_START });
    try {
      await harness.page.waitForFunction(() => [...document.images].every((image) => image.complete));
      assert.deepEqual(await loadingLook(harness.page),
        { screen: 'loading', ground, mark: true, spinner: true, others: [] }, `${colorScheme}${assets ? ', before the script' : ''}`);
    } finally {
      await harness.close();
    }
  }
});

test('the loading look goes once a screen is chosen', async () => {
  await withPerson(suite, server, 'ada', QUIET, async ({ page }) => {
    const look = await loadingLook(page);
    assert.equal(look.screen, 'app');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('loading')).display), 'none');
  });
});

// The timeline's rows by class, and the text of the first.
const timeline = (page) => page.evaluate(() => {
  const rows = [...document.getElementById('timeline').children];
  return { classes: rows.map((n) => n.className), first: rows[0] ? rows[0].textContent : '' };
});

const messagesOf = (id) => (args) => args.method === 'GET' && args.path.startsWith(`channels/${id}/messages`);

test('a conversation opened for the first time shows a loading row until its first page is drawn', async () => {
  await withPerson(suite, server, 'ada', QUIET, async ({ page, shell }) => {
    const firstPage = holdAnswer(shell, 'api', messagesOf(channels.design));
    firstPage.arm();
    await page.evaluate((id) => { kavriTest.state.convs.delete(id); kavriTest.selectChannel(id); }, channels.design);
    await firstPage.reached();
    const held = await timeline(page);
    assert.deepEqual(held.classes, ['timeline-loading']);
    assert.equal(held.first, 'Loading messages…');
    assert.equal(await page.evaluate(() => document.querySelector('.timeline-loading').getAttribute('role')), 'status');

    firstPage.release();
    await page.waitForFunction((id) => kavriTest.conv(id).loaded && !kavriTest.conv(id).loading, channels.design);
    const drawn = await timeline(page);
    assert.ok(!drawn.classes.includes('timeline-loading'), drawn.classes.join(' '));
    assert.ok(drawn.classes.some((c) => c.startsWith('msg')), drawn.classes.join(' '));
  });
});

test('a first page that fails says so in the timeline, and Try again loads it', async () => {
  await withPerson(suite, server, 'ada', QUIET, async ({ page, shell }) => {
    let failures = 1;
    shell.on('api', (args, headers, standIn) => {
      if (failures > 0 && messagesOf(channels.design)(args)) {
        failures -= 1;
        return { status: 503, body: { error: { code: 'unavailable', message: 'The server is busy. Try again in a moment.', details: {} } } };
      }
      return standIn.native('api', args, headers);
    });
    await page.evaluate((id) => { kavriTest.state.convs.delete(id); kavriTest.selectChannel(id); }, channels.design);
    await page.waitForSelector('.timeline-loading.failed');
    const failed = await page.evaluate(() => ({
      rows: [...document.getElementById('timeline').children].map((n) => n.className),
      text: document.querySelector('.timeline-loading.failed').textContent,
      role: document.querySelector('.timeline-loading.failed').getAttribute('role'),
      toasts: [...document.querySelectorAll('.toast')].map((n) => n.textContent),
    }));
    assert.deepEqual(failed.rows, ['timeline-loading failed']);
    assert.equal(failed.text, 'The messages did not load.Try again');
    assert.equal(failed.role, 'alert');
    assert.deepEqual(failed.toasts, ['The server is busy. Try again in a moment.']);

    await page.click('.timeline-loading.failed button');
    await page.waitForFunction((id) => kavriTest.conv(id).loaded && !kavriTest.conv(id).loading, channels.design);
    const rows = (await timeline(page)).classes;
    assert.ok(!rows.some((c) => c.startsWith('timeline-loading')), rows.join(' '));
    assert.ok(rows.some((c) => c.startsWith('msg')), rows.join(' '));
  });
});
