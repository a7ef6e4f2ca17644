// wire(): native events, keyboard shortcuts, drops.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, waitUntil, HOLD_START } from '../support/index.mjs';

const suite = pageSuite();

// Puts recording functions in the place of the regions' functions that wire() calls.
async function recordHooks(page, names) {
  await page.evaluate((list) => {
    window.seen = [];
    for (const name of list) kavriTest.standIn(name, (...args) => { seen.push([name, ...args]); });
  }, names);
}
const seen = (page) => page.evaluate(() => seen);

test('native socket, chat and link events reach their handlers; a bad chat event is dropped alone', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page, emit }) => {
    await recordHooks(page, ['socketState', 'socketEvent', 'linkOutcome']);
    await emit('socket', { state: 'open' });
    await emit('chat', '{"type":"message","channel":4,"id":17}');
    await emit('chat', 'not json at all');
    await emit('chat', { type: 'typing', channel: 4, user: 2 });
    await emit('socket', { code: 4401, reason: 'signed out', state: 'closed' });
    await emit('link', { error: 'cancelled' });
    assert.deepEqual(await seen(page), [
      ['socketState', { state: 'open' }],
      ['socketEvent', { type: 'message', channel: 4, id: 17 }],
      ['socketEvent', { type: 'typing', channel: 4, user: 2 }],
      ['socketState', { code: 4401, reason: 'signed out', state: 'closed' }],
      ['linkOutcome', { error: 'cancelled' }],
    ]);
  });
});

test('a handler that fails, at once or later, is warned about and the next event is handled', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page, emit, consoleMessages, pageErrors }) => {
    await page.evaluate(() => {
      window.handled = [];
      const fails = (name) => (payload) => {
        const kind = typeof payload === 'object' && payload ? payload.type || payload.state || payload.error : payload;
        if (kind === 'throws') throw new Error('boom');
        if (kind === 'rejects') return Promise.reject(new Error('boom later'));
        handled.push([name, kind]);
        return Promise.resolve();
      };
      kavriTest.standIn('socketEvent', fails('chat'));
      kavriTest.standIn('socketState', fails('socket'));
      kavriTest.standIn('linkOutcome', fails('link'));
      kavriTest.state.keys = {};
      kavriTest.standIn('openSettings', async () => { throw new Error('boom later'); });
    });
    for (const kind of ['throws', 'rejects', 'good']) await emit('chat', JSON.stringify({ type: kind }));
    for (const kind of ['throws', 'rejects', 'open']) await emit('socket', { state: kind });
    for (const kind of ['throws', 'rejects', 'cancelled']) await emit('link', { error: kind });
    await emit('menu', 'settings');
    assert.deepEqual(await page.evaluate(() => handled), [['chat', 'good'], ['socket', 'open'], ['link', 'cancelled']]);
    const warned = () => consoleMessages.filter((m) => m.type === 'warning' && m.text.startsWith('Kavri Chat:')).length;
    await waitUntil(() => warned() >= 7, { what: 'seven warnings' });
    assert.equal(warned(), 7);
    assert.deepEqual(pageErrors, [], 'no failure goes unhandled');
  });
});

test('menu events act only while my keys are open', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page, emit }) => {
    await recordHooks(page, ['openSettings', 'openNewChannel', 'openNewMessage']);
    for (const id of ['settings', 'new-channel', 'new-message', 'find']) await emit('menu', id);
    assert.deepEqual(await seen(page), [], 'at the gate nothing happens');
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'filter');

    await page.evaluate(() => { kavriTest.state.keys = { ecdh: {}, sign: {} }; document.body.dataset.screen = 'app'; document.getElementById('shell').hidden = false; });
    for (const id of ['settings', 'new-channel', 'new-message', 'check-for-updates', 'find']) await emit('menu', id);
    assert.deepEqual(await seen(page), [['openSettings'], ['openNewChannel'], ['openNewMessage']]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'filter');
  });
});

// Fault mended: in the program Control+K, N and comma arrive as the menu's
// items, which used to act over an open dialog (New message stacked over
// Settings, the focus went to the filter behind the dialogs).
test('menu items obey the dialog rule of the keys: nothing happens while a dialog is open', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page, emit }) => {
    await recordHooks(page, ['openSettings', 'openNewChannel', 'openNewMessage']);
    await page.evaluate(() => {
      kavriTest.state.keys = { ecdh: {}, sign: {} };
      document.body.dataset.screen = 'app';
      document.getElementById('shell').hidden = false;
      kavriTest.openDialog({ title: 'Settings' });
    });
    for (const id of ['new-message', 'find', 'settings', 'new-channel']) await emit('menu', id);
    assert.deepEqual(await seen(page), [], 'no dialog over the open one');
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'filter', 'the focus stays in the dialog');
    assert.equal(await page.evaluate(() => kavriTest.dialogStack.length), 1);

    // Once the dialog is closed, the same items act again.
    await page.evaluate(() => { while (kavriTest.dialogStack.length) kavriTest.dialogStack[kavriTest.dialogStack.length - 1](); });
    for (const id of ['new-message', 'find']) await emit('menu', id);
    assert.deepEqual(await seen(page), [['openNewMessage']]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'filter');
  });
});

test('Control+K, N and comma: only with my keys open and no dialog', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    await recordHooks(page, ['openSettings', 'openNewMessage']);
    await page.evaluate(() => { document.body.dataset.screen = 'app'; document.getElementById('shell').hidden = false; });
    await page.keyboard.press('Control+K');
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'filter', 'keys locked');

    await page.evaluate(() => { kavriTest.state.keys = {}; });
    await page.keyboard.press('Control+N');
    await page.keyboard.press('Control+Comma');
    await page.keyboard.press('Control+K');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'filter');
    assert.deepEqual(await seen(page), [['openNewMessage'], ['openSettings']]);

    await page.evaluate(() => { document.activeElement.blur(); kavriTest.openDialog({ title: 'Open' }); });
    await page.keyboard.press('Control+K');
    await page.keyboard.press('Control+N');
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'filter', 'a dialog is open');
    assert.deepEqual(await seen(page), [['openNewMessage'], ['openSettings']]);
    const prevented = await page.evaluate(() => {
      while (kavriTest.dialogStack.length) kavriTest.dialogStack[kavriTest.dialogStack.length - 1]();
      const event = new KeyboardEvent('keydown', { key: 'K', ctrlKey: true, bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(prevented, true, 'the shortcut keeps the key from doing anything else');
  });
});

test('the filter field keeps state.filter and redraws the list', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    await recordHooks(page, ['renderSidebar']);
    await page.evaluate(() => { document.body.dataset.screen = 'app'; document.getElementById('shell').hidden = false; });
    await page.fill('#filter', 'ana');
    assert.equal(await page.evaluate(() => kavriTest.state.filter), 'ana');
    assert.deepEqual((await seen(page)).at(-1), ['renderSidebar']);
  });
});

// Fault mended: a file dropped outside the conversation used to make the
// view load it. Every dragover and drop is now cancelled page-wide; the
// conversation still takes files for attaching.
test('drops anywhere are cancelled; drops on the conversation attach their files', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    await recordHooks(page, ['attachFiles']);
    await page.evaluate(() => { document.body.dataset.screen = 'app'; document.getElementById('shell').hidden = false; });
    const outcome = await page.evaluate(() => {
      const drag = (type, target, withFile) => {
        const data = new DataTransfer();
        if (withFile) data.items.add(new File(['hello'], 'note.txt', { type: 'text/plain' }));
        else data.setData('text/uri-list', 'https://example.com/');
        const event = new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true });
        target.dispatchEvent(event);
        return event.defaultPrevented;
      };
      const places = { body: document.body, gate: document.getElementById('gate'), sidebar: document.querySelector('.sidebar'), toasts: document.getElementById('toasts') };
      const result = {};
      for (const [name, node] of Object.entries(places)) {
        result[name] = [drag('dragover', node, true), drag('drop', node, true), drag('dragover', node, false), drag('drop', node, false)];
      }
      const conversation = document.getElementById('conversation');
      result.conversationOver = drag('dragover', document.getElementById('timeline'), true);
      result.dropping = conversation.classList.contains('dropping');
      result.conversationDrop = drag('drop', document.getElementById('timeline'), true);
      result.droppingAfter = conversation.classList.contains('dropping');
      return result;
    });
    for (const place of ['body', 'gate', 'sidebar', 'toasts']) assert.deepEqual(outcome[place], [true, true, true, true], place);
    assert.equal(outcome.conversationOver, true);
    assert.equal(outcome.dropping, true);
    assert.equal(outcome.conversationDrop, true);
    assert.equal(outcome.droppingAfter, false);
    const attached = await seen(page);
    assert.equal(attached.length, 1, 'only the conversation attaches');
    assert.equal(attached[0][1].length, 1);
    assert.equal(await page.evaluate(() => seen[0][1][0].name), 'note.txt');
    assert.ok(page.url().endsWith('/index.html'));
  });
});

test('the drop overlay stays while a drag moves over the card and goes when it leaves the card, is cancelled or ends', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    await page.evaluate(() => { document.body.dataset.screen = 'app'; document.getElementById('shell').hidden = false; });
    // Each step: [event, element id or selector]; the overlay after the last step.
    const cases = [
      ['moving between parts of the card', [['dragenter', '#timeline'], ['dragover', '#timeline'], ['dragenter', '#composer'], ['dragleave', '#timeline'], ['dragover', '#composer']], true],
      ['leaving the card from one of its parts', [['dragenter', '#timeline'], ['dragover', '#timeline'], ['dragenter', '.sidebar'], ['dragleave', '#timeline']], false],
      ['leaving after moving between parts', [['dragenter', '#timeline'], ['dragenter', '#composer'], ['dragleave', '#timeline'], ['dragleave', '#composer']], false],
      ['cancelled over the card', [['dragenter', '#timeline'], ['dragover', '#timeline'], ['dragleave', '#timeline']], false],
      ['entering outside after a part was redrawn away', [['dragenter', '#timeline'], ['dragover', '#composer'], ['dragenter', '.sidebar']], false],
      ['a drag from the page that ends', [['dragenter', '#timeline'], ['dragover', '#timeline'], ['dragend', '#timeline']], false],
    ];
    for (const [name, steps, shown] of cases) {
      const after = await page.evaluate((steps) => {
        const conversation = document.getElementById('conversation');
        for (const [type, selector] of steps) {
          const event = new DragEvent(type, { dataTransfer: new DataTransfer(), bubbles: true, cancelable: true });
          document.querySelector(selector).dispatchEvent(event);
        }
        const shown = conversation.classList.contains('dropping');
        // Whatever the case left behind, the next one starts from no drag.
        document.dispatchEvent(new DragEvent('dragend', { bubbles: true }));
        return shown;
      }, steps);
      assert.equal(after, shown, name);
    }
  });
});

test('composer listeners: drafts kept per conversation, submit sends, chosen and pasted files attach', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    await recordHooks(page, ['composerInput', 'send', 'attachFiles']);
    await page.evaluate(() => { document.body.dataset.screen = 'app'; document.getElementById('shell').hidden = false; document.getElementById('composer').hidden = false; });
    // Drafts are kept per server, account and conversation.
    const key = 'kavri-chat:draft:https://chat.example:3:7';
    await page.evaluate(() => { kavriTest.state.config = { origin: 'https://chat.example' }; kavriTest.state.me = { id: 3 }; });
    await page.fill('#composer-input', 'draft one');
    assert.equal(await page.evaluate(() => localStorage.length), 0, 'no conversation open: no draft');
    await page.evaluate(() => { kavriTest.state.active = 7; });
    await page.fill('#composer-input', 'hello there');
    assert.equal(await page.evaluate((key) => kavriTest.load(key), key), 'hello there');
    await page.fill('#composer-input', '');
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), key), null, 'an empty composer removes the draft');

    const submitted = await page.evaluate(() => {
      const event = new SubmitEvent('submit', { cancelable: true, bubbles: true });
      document.getElementById('composer').dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(submitted, true);

    await page.setInputFiles('#file-input', [{ name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') }]);
    assert.equal(await page.evaluate(() => document.getElementById('file-input').value), '', 'emptied for the same file again');

    const pasted = await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(['b'], 'b.png', { type: 'image/png' }));
      const withFile = new ClipboardEvent('paste', { clipboardData: data, cancelable: true, bubbles: true });
      document.getElementById('composer-input').dispatchEvent(withFile);
      const text = new DataTransfer();
      text.setData('text/plain', 'words');
      const withText = new ClipboardEvent('paste', { clipboardData: text, cancelable: true, bubbles: true });
      document.getElementById('composer-input').dispatchEvent(withText);
      return [withFile.defaultPrevented, withText.defaultPrevented];
    });
    assert.deepEqual(pasted, [true, false]);

    const calls = await page.evaluate(() => seen.map(([name, files]) => (files ? [name, files.map((f) => f.name)] : [name])));
    assert.deepEqual(calls.filter(([name]) => name !== 'composerInput'), [['send'], ['attachFiles', ['a.txt']], ['attachFiles', ['b.png']]]);
    assert.ok(calls.filter(([name]) => name === 'composerInput').length >= 3);
  });
});

test('focus and visibility run the read check; focus refreshes the notification permission', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    await recordHooks(page, ['readCheck', 'refreshNotificationPermission']);
    await page.evaluate(() => {
      window.dispatchEvent(new Event('focus'));
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.deepEqual(await seen(page), [['readCheck'], ['refreshNotificationPermission'], ['readCheck']]);
  });
});
