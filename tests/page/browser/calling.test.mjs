// The page application around the calls module, against devserver's demo
// over the live socket: the conversation header's call buttons in an engine
// without WebRTC (as the program's), and a ring from another device reaching
// the incoming card through live sync, with Decline answering the server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from '../../../devserver/testkit.mjs';
import { settledLive } from '../support/views.mjs';
import { serverSuite, server, ids, channels } from '../support/server-suite.mjs';

const { withAda } = serverSuite({ demo: true });
const SENTENCE = 'Calls are not available in this build of Kavri Chat.';

const noWebRTC = (page) => page.addInitScript(() => { delete window.RTCPeerConnection; });

// The header's call buttons: accessible name or text, tooltip, and whether pressable.
const callButtons = (page) => page.evaluate(() => [...document.querySelectorAll('#conv-actions button')]
  .filter((b) => b.getAttribute('aria-label') !== 'Details')
  .map((b) => ({ name: b.getAttribute('aria-label') || b.textContent, title: b.title, disabled: b.disabled })));

// Every toast the calls module asks for, kept past the toast's own life.
const keepToasts = (page) => page.evaluate(() => {
  const show = KavriApp.toast;
  window.__toasts = [];
  KavriApp.toast = (message, tone) => {
    window.__toasts.push(tone + ': ' + message);
    return show(message, tone);
  };
});

test('without WebRTC the call buttons stay pressable, carry the reason and say it; a ring still shows its card and Decline answers', async () => {
  await withAda({ beforeLoad: noWebRTC }, async ({ page, shell }) => {
    await keepToasts(page);
    await page.evaluate((id) => kavriTest.selectChannel(id), channels.direct);
    // Pressable whatever the connection: the press only explains.
    assert.deepEqual(await callButtons(page), [
      { name: 'Start a voice call', title: SENTENCE, disabled: false },
      { name: 'Start a video call', title: SENTENCE, disabled: false },
    ]);
    await page.click('#conv-actions button[aria-label="Start a video call"]');
    await page.waitForFunction(() => window.__toasts.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__toasts), ['error: ' + SENTENCE]);
    await settledLive(page);

    const g = await connect(server, server.tokenFor(ids.grace, 'Grace').token);
    g.send({ type: 'call.start', channel: channels.direct, video: true, ref: 'g-1' });
    const callId = (await g.waitFor((e) => e.type === 'call.joined')).call.id;

    // The call event reaches the header; the ring reaches the card.
    await page.waitForFunction(() => document.querySelector('#conv-actions .join-call'));
    assert.deepEqual(await callButtons(page), [{ name: 'Join call · 1', title: SENTENCE, disabled: false }]);
    const card = page.getByRole('alertdialog', { name: 'Grace Hopper is calling' });
    await card.waitFor();
    assert.equal(await card.innerText().then((t) => t.includes('Video call')), true);
    for (const name of ['Join with audio', 'Join with video']) {
      assert.equal(await card.getByRole('button', { name }).getAttribute('title'), SENTENCE);
    }
    await card.getByRole('button', { name: 'Join with audio' }).click();
    // The card stands over the header's corner.
    await page.locator('#conv-actions .join-call').dispatchEvent('click');
    await page.waitForFunction(() => window.__toasts.length === 3);
    assert.deepEqual(await page.evaluate(() => window.__toasts), Array(3).fill('error: ' + SENTENCE));
    assert.equal(shell.callsOf('socket_send').filter((c) => /call\.(start|join)/.test(c.args.text)).length, 0);

    await card.getByRole('button', { name: 'Decline' }).click();
    assert.equal(await page.locator('.incoming').count(), 0);
    const declined = await g.waitFor((e) => e.type === 'call.declined');
    assert.deepEqual({ call: declined.call, user: declined.user }, { call: callId, user: ids.ada });

    // Grace hangs up: the header offers to start again.
    g.send({ type: 'call.leave', call: callId });
    await page.waitForFunction(() => !document.querySelector('#conv-actions .join-call'));
    assert.deepEqual((await callButtons(page)).map((b) => b.name), ['Start a voice call', 'Start a video call']);
    g.close();
  });
});

test('with WebRTC the buttons keep their own names as tooltips and wait for the connection', async () => {
  await withAda({ handlers: { socket_connect: () => null } }, async ({ page }) => {
    await page.evaluate((id) => kavriTest.selectChannel(id), channels.design);
    assert.deepEqual(await callButtons(page), [
      { name: 'Start a voice call', title: 'Start a voice call', disabled: true },
      { name: 'Start a video call', title: 'Start a video call', disabled: true },
    ]);
  });
});
