// Settings: its tabs and their fallback, the notification card, short times,
// and against devserver's demo: saving preferences, channels with their own
// level, the theme, linked devices, the update check, and signing out of this
// device without touching other accounts' entries.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { refuse, HOLD_START } from '../support/index.mjs';
import { openAs } from '../support/views.mjs';
import { serverSuite, server, ids, channels } from '../support/server-suite.mjs';

const { suite } = serverSuite({ demo: true });

const shown = (page) => page.evaluate(() => ({
  tabs: [...document.querySelectorAll('.settings-nav button')].map((b) => b.textContent + (b.classList.contains('active') ? ' *' : '')),
  pane: document.querySelector('.settings-pane').dataset.tab,
}));
const closeDialogs = (page) => page.evaluate(() => { while (kavriTest.dialogStack.length) kavriTest.dialogStack[kavriTest.dialogStack.length - 1](); });
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.className + ': ' + t.textContent));

test('tabs: About only where this copy updates itself, an unknown tab shows Devices; the card, short times', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    const open = async (config, tab) => {
      await closeDialogs(page);
      await page.evaluate(([c, t]) => {
        kavriTest.state.config = { origin: 'http://settings.test', platform: 'linux', version: '1.2.3', ...c };
        kavriTest.openSettings(t);
      }, [config, tab]);
      return shown(page);
    };
    const four = ['Notifications', 'Appearance', 'Security', 'Devices'];
    const mark = (tabs, active) => tabs.map((t) => (t === active ? t + ' *' : t));
    for (const [config, tab, tabs, active] of [
      [{ updates: false }, undefined, four, 'Notifications'],
      [{ updates: false }, 'about', four, 'Devices'],
      [{ updates: false }, 'nothing like it', four, 'Devices'],
      [{ updates: false }, 'security', four, 'Security'],
      [{ updates: true }, 'about', [...four, 'About'], 'About'],
      [{ updates: true, platform: 'macos' }, 'about', four, 'Devices'],
    ]) {
      assert.deepEqual((await open(config, tab)).tabs, mark(tabs, active), JSON.stringify([config, tab]));
    }
    await open({ updates: true }, 'about');
    assert.deepEqual(await page.evaluate(() => [...document.querySelector('.settings-pane').children].map((n) => n.textContent)), [
      'Kavri Chat',
      'Version 1.2.3. Kavri Chat checks for updates on its own every few hours; check now to get a new version straight away.',
      'Check for Updates',
    ]);
    await page.click('.settings-nav button[data-tab="appearance"]');
    assert.deepEqual(await shown(page), { tabs: [...four, 'About'].map((t) => (t === 'Appearance' ? t + ' *' : t)), pane: 'appearance' });

    const cards = await page.evaluate(() => ['granted', 'denied', 'default', 'unsupported', 'unknown'].map((permission) => {
      kavriTest.state.notificationPermission = permission;
      const card = kavriTest.notificationStatusCard(() => {});
      return [card.className, card.querySelector('svg path').getAttribute('d') === kavriTest.ICONS.bell ? 'bell' : 'bellOff',
        ...[...card.querySelector('.callout-text').children].map((n) => n.textContent)];
    }));
    assert.deepEqual(cards, [
      ['callout', 'bell', 'Notifications are on', 'Banners show for what you choose below, with Kavri Chat in front or not.', 'Send a test notification'],
      ['callout warn', 'bellOff', 'Notifications are off for Kavri Chat',
        "Your system keeps Kavri Chat from showing banners. Allow notifications for Kavri Chat in your system's settings.", 'Open settings'],
      ['callout warn', 'bellOff', "Notifications aren't on yet", 'Allow them to get banners for new messages and calls.', 'Allow notifications'],
      ['callout', 'bellOff', 'This build of Kavri Chat shows no desktop notifications.'],
      ['callout', 'bellOff', 'Checking notifications…'],
    ]);

    // The page's clock reads 11:00 on 17 June in Berlin.
    assert.deepEqual(await page.evaluate(() => [
      '2026-06-17T07:30:00Z', // today
      '2026-06-16T22:30:00Z', // today in Berlin, yesterday in UTC
      '2026-06-16T21:59:00Z', // yesterday in Berlin
      '2025-12-03T12:00:00Z',
      null,
      'not a time',
    ].map(kavriTest.shortTime)), ['9:30 AM', '12:30 AM', 'Jun 16', 'Dec 3', '', '']);
    // A device never seen since it was linked: its creation time.
    assert.equal(await page.evaluate(() => kavriTest.deviceRow({ id: 'd', name: 'Old laptop', current: false, last_seen_at: null,
      created_at: '2025-12-03T12:00:00Z' }, () => {}).querySelector('.person-text span').textContent), 'Last used Dec 3');
  });
});

test('notifications: the card\u2019s actions; choices save, a failure keeps the preferences; a channel set back to default leaves its list', async () => {
  let permission = 'default';
  const harness = await openAs(suite, server, 'ada', {
    handlers: {
      notification_permission: () => permission,
      notification_request: () => { permission = 'granted'; return permission; },
    },
  });
  const { page, shell } = harness;
  const card = () => page.evaluate(() => document.querySelector('.settings-pane .callout b').textContent);
  await page.evaluate(() => kavriTest.openSettings());
  await page.waitForFunction(() => document.querySelector('.settings-pane .callout b').textContent === "Notifications aren't on yet");
  await page.click('.settings-pane .callout button:has-text("Allow notifications")');
  await page.waitForFunction(() => document.querySelector('.settings-pane .callout b').textContent === 'Notifications are on');
  assert.equal(shell.callsOf('notification_request').length, 1);
  await page.click('.settings-pane .callout button:has-text("Send a test notification")');
  const sent = await shell.waitForCall('notify', (c) => c.args.body === 'Notifications are working.');
  assert.deepEqual(sent.args, { title: 'Kavri Chat', body: 'Notifications are working.', channel: 0, sound: true });
  assert.ok((await toasts(page)).includes('toast: Sent. It should appear in a moment.'));
  assert.equal(await card(), 'Notifications are on');
  await closeDialogs(page);

  await page.evaluate((id) => kavriTest.setChannelNotify(kavriTest.state.channels.get(id), 'mentions'), channels.design);
  await page.evaluate(() => kavriTest.openSettings());
  const ownLevels = () => page.evaluate(() => {
    const pane = document.querySelector('.settings-pane');
    const heading = [...pane.querySelectorAll('h3')].find((n) => n.textContent === 'Channels with their own setting');
    const out = [];
    for (let node = heading.nextElementSibling; node && node.tagName !== 'H3'; node = node.nextElementSibling) {
      out.push(node.classList.contains('notify-row') ? node.firstChild.textContent + ' = ' + node.querySelector('select').value : node.textContent);
    }
    return out;
  });
  assert.deepEqual(await ownLevels(), ['#design = mentions', 'Give a channel its own setting from its Details, or by right-clicking it in the list.']);
  assert.equal(await page.evaluate(() => document.querySelector('.notify-row select').getAttribute('aria-label')), 'Notifications for design');

  await page.check('.choice:has-text("All messages") input');
  await page.waitForFunction(() => kavriTest.state.prefs.notify_default === 'all');
  assert.deepEqual(shell.callsOf('api').filter((c) => c.args.path === 'prefs').map((c) => c.args.body), [{ notify_default: 'all' }]);
  assert.ok((await toasts(page)).includes('toast: Saved.'));

  server.control.fault({ method: 'PUT', path: 'prefs', status: 503, message: 'The preferences could not be saved.', times: 1 });
  // A plain click: the failed save puts the control back, perhaps before a check's own re-read.
  await page.click('.choice:has-text("Play sounds") input');
  await page.waitForFunction(() => document.querySelector('.toast-error'));
  assert.deepEqual(await page.evaluate(() => [kavriTest.state.prefs.play_sound, document.querySelector('.toast-error').textContent]),
    [true, 'The preferences could not be saved.']);

  // A 2xx answer without the preferences saves nothing: the control goes back.
  for (const body of [null, { ok: true }]) {
    shell.on('api', (args, headers, standIn) => (args.path === 'prefs' ? { status: 200, body } : standIn.native('api', args, headers)));
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
    await page.click('.choice:has-text("Direct messages only") input');
    await page.waitForFunction(() => document.querySelector('.toast-error'));
    assert.match(await page.textContent('.toast-error'), /^Something went wrong on our side, and the Kavri team has been told\. Reference: /);
    assert.ok(!(await toasts(page)).includes('toast: Saved.'));
    assert.deepEqual(await page.evaluate(() => [kavriTest.state.prefs.notify_default,
      [...document.querySelectorAll('.choice input[name="notify_default"]')].filter((i) => i.checked).map((i) => i.value)]), ['all', ['all']]);
  }
  shell.on('api', (args, headers, standIn) => standIn.native('api', args, headers));

  await page.selectOption('.notify-row select', 'default');
  await page.waitForFunction(() => !document.querySelector('.notify-row'));
  assert.deepEqual(await ownLevels(), ['None. Every channel follows your choice above.',
    'Give a channel its own setting from its Details, or by right-clicking it in the list.']);
  assert.equal(server.db.member(server.db.channelById.get(channels.design), ids.ada).notify, 'default');
  await harness.close();
});

test('appearance: the theme is kept here and applied; nothing goes to the server', async () => {
  const harness = await openAs(suite, server, 'ada');
  const { page, shell } = harness;
  await page.evaluate(() => kavriTest.openSettings('appearance'));
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.settings-pane .choice')].map((c) => c.textContent)), [
    'Match systemLight or dark with your system, switching when it does. The default.', 'LightWhite paper, black ink.', 'DarkBlack throughout.',
  ]);
  const apiCount = shell.callsOf('api').length;
  await page.check('.choice:has(b:text-is("Dark")) input');
  assert.deepEqual(await page.evaluate(() => [kavriTest.load('kavri-chat:theme', null), document.documentElement.dataset.theme]), ['dark', 'dark']);
  assert.deepEqual(shell.callsOf('set_theme').at(-1).args, { choice: 'dark' });
  // Read marks and catch-ups may go on meanwhile; nothing of the theme does.
  assert.deepEqual(shell.callsOf('api').slice(apiCount).filter((c) => /prefs|theme/.test(c.args.path) || /theme/.test(JSON.stringify(c.args.body ?? null))), []);
  assert.equal(await page.evaluate(() => document.querySelector('.settings-pane .form-note').textContent), 'Kept on this computer only.');
  await harness.close();
});

test('devices: this computer first named, the other one signed out; a failed list still offers signing out here', async () => {
  const harness = await openAs(suite, server, 'grace', { now: null });
  const { page } = harness;
  const rows = () => page.evaluate(() => [...document.querySelectorAll('.device-row')].map((row) =>
    [row.querySelector('b').textContent, row.querySelector('.person-text span').textContent, row.querySelector('button')?.textContent ?? null]));
  await page.evaluate(() => kavriTest.openSettings('devices'));
  await page.waitForFunction(() => document.querySelector('.device-row'));
  const other = server.db.devicesOf(ids.grace).find((d) => d.name === 'iPhone');
  const day = new Intl.DateTimeFormat('en-US', { timeZone: 'Europe/Berlin', month: 'short', day: 'numeric' }).format(new Date(other.last_seen_at));
  const listed = await rows();
  assert.deepEqual(listed[0], ['iPhone', 'Last used ' + day, 'Sign out']);
  assert.equal(listed[1][0], 'Page test (this computer)');
  assert.match(listed[1][1], /^Last used \d{1,2}:\d{2}\s?[AP]M$/, 'used today: the clock time');
  assert.equal(listed[1][2], null, 'no sign-out for this device in the list');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.settings-pane > .dialog-actions.left button, .settings-pane > .form-note')]
    .map((n) => n.textContent)), ['Sign out of this computer', 'Kavri Chat 0.17.0-build.23']);

  await page.click('.device-row button:has-text("Sign out")');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.dialog')].pop().querySelector('.dialog-copy').textContent),
    'It has to sign in again, and needs your password to read anything.');
  await page.click('.dialog-backdrop:last-child button.danger');
  await page.waitForFunction(() => document.querySelectorAll('.device-row').length === 1);
  assert.equal(server.db.deviceById.has(other.id), false);

  server.control.fault({ method: 'GET', path: 'devices', status: 500, message: 'The device list is not available.', times: 1 });
  await page.click('.settings-nav button[data-tab="security"]');
  await page.click('.settings-nav button[data-tab="devices"]');
  await page.waitForFunction(() => document.querySelector('.settings-pane .dialog-actions'));
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.device-list').textContent,
    document.querySelector('.settings-pane .dialog-actions button').textContent]), ['The device list is not available.', 'Sign out of this computer']);
  await harness.close();
});

test('the update check: one at a time, the button busy meanwhile; a refusal is shown and the button comes back', async () => {
  let answer = null;
  const harness = await openAs(suite, server, 'ada', {
    config: { updates: true },
    handlers: { check_for_updates: () => new Promise((resolve) => { answer = resolve; }) },
  });
  const { page, shell } = harness;
  await page.evaluate(() => kavriTest.openSettings('about'));
  const button = () => page.evaluate(() => {
    const b = document.querySelector('.settings-pane button.secondary');
    return [b.textContent, b.disabled];
  });
  await page.evaluate(() => {
    const b = document.querySelector('.settings-pane button.secondary');
    b.click();
    b.click();
  });
  assert.deepEqual(await button(), ['Checking…', true]);
  // Drawn again while it runs, the tab still shows the check running.
  await page.click('.settings-nav button[data-tab="security"]');
  await page.click('.settings-nav button[data-tab="about"]');
  await page.click('.settings-pane button.secondary', { force: true });
  assert.deepEqual(await button(), ['Checking…', true]);
  assert.equal(shell.callsOf('check_for_updates').length, 1);
  answer(null);
  await page.waitForFunction(() => !document.querySelector('.settings-pane button.secondary').disabled);
  assert.deepEqual(await button(), ['Check for Updates', false]);

  shell.on('check_for_updates', () => refuse('The update server could not be reached.'));
  await page.click('.settings-pane button.secondary');
  await page.waitForFunction(() => document.querySelector('.toast-error'));
  assert.equal(await page.evaluate(() => document.querySelector('.toast-error').textContent), 'The update server could not be reached.');
  assert.deepEqual(await button(), ['Check for Updates', false]);
  assert.equal(shell.callsOf('check_for_updates').length, 2);
  await harness.close();
});

test('signing out here removes this account\u2019s kept keys and drafts before the native sign-out, and nothing else', async () => {
  const origin = server.origin;
  const elsewhere = 'https://chat.example.org';
  const me = ids.alan;
  const entries = {
    [`kavri-chat:draft:${origin}:${me}:${channels.general}`]: 'half a thought',
    [`kavri-chat:draft:${origin}:${me}:77`]: 'another',
    [`kavri-chat:draft:${origin}:${me}0:5`]: 'someone whose id begins with mine',
    [`kavri-chat:draft:${origin}:${ids.grace}:${channels.general}`]: 'Grace\u2019s',
    [`kavri-chat:draft:${elsewhere}:${me}:5`]: 'another server',
    [`kavri-chat:keys:${origin}:${ids.grace}`]: { v: 1, kept: 'Grace\u2019s keys' },
    [`kavri-chat:keys:${elsewhere}:${me}`]: { v: 1, kept: 'another server' },
    'kavri-chat:theme': 'dark',
  };
  let atSignOut = null;
  const harness = await openAs(suite, server, 'alan', {
    storage: entries,
    handlers: {
      sign_out: async () => {
        atSignOut = await harness.page.evaluate(() => Object.keys(localStorage).filter((key) => key.startsWith('kavri-chat:')).sort());
        harness.shell.token = null;
        return null;
      },
    },
  });
  const { page } = harness;
  const mine = [`kavri-chat:keys:${origin}:${me}`, `kavri-chat:draft:${origin}:${me}:${channels.general}`, `kavri-chat:draft:${origin}:${me}:77`];
  const pins = `kavri-chat:pins:${origin}:${me}`;
  assert.ok(await page.evaluate((keys) => keys.every((key) => localStorage.getItem(key) !== null), [...mine, pins]));

  await page.evaluate(() => kavriTest.openSettings('devices'));
  await page.click('.settings-pane .dialog-actions button.danger');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.dialog')].pop().querySelector('.dialog-copy').textContent),
    'This computer forgets your keys. Signing in again asks for your password.');
  await page.click('.dialog-backdrop:last-child button.danger');
  await page.waitForFunction(() => document.body.dataset.screen === 'gate');
  const kept = [...Object.keys(entries).filter((key) => !mine.includes(key)), pins];
  const after = await page.evaluate(() => Object.keys(localStorage));
  for (const [when, keys] of [['at the native sign-out', atSignOut], ['after the reload', after]]) {
    assert.deepEqual(mine.filter((key) => keys.includes(key)), [], when);
    assert.deepEqual(kept.filter((key) => !keys.includes(key)), [], when);
  }
  await harness.close();
});
