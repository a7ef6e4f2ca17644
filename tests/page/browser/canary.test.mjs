// Nothing the server or other people write becomes markup: hostile names,
// addresses, channel names and topics, server sentences and socket details
// are drawn as text across the list, the timeline, the header and the dialogs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sealed, openAs } from '../support/views.mjs';
import { serverSuite, server, ids, channels } from '../support/server-suite.mjs';
import { kavriCrypto } from '../../../devserver/lib/kcrypto.mjs';

const HOSTILE = '<img src="x" data-canary onerror="window.pwned = 1"><b data-canary>bold</b><script data-canary>window.pwned = 2</script>';

// Names, an address, a channel name and topic and a message, all hostile.
async function hostile() {
  const db = server.db;
  db.userById.get(ids.grace).name = 'Grace ' + HOSTILE;
  db.userById.get(ids.margaret).email = 'margaret' + HOSTILE + '@kavri.test';
  // #design renamed by Grace to something hostile, sealed as the program seals it.
  const design = db.channelById.get(channels.design);
  const room = server.keyring.channels.get(design.id);
  const grace = server.keyring.people.get(ids.grace);
  const sealedMeta = await kavriCrypto().seal({
    key: room.key, kind: 'meta', channelId: room.uid, version: 1, senderId: ids.grace, senderIdv: grace.idv,
    itemId: '', payload: { name: 'design ' + HOSTILE, topic: 'topic ' + HOSTILE }, signPrivate: grace.sign,
  });
  design.meta = { v: 1, by: ids.grace, idv: grace.idv, ...sealedMeta };
  db.addMessage({ channel: design.id, client_id: null, sender: ids.grace, sender_identity_version: 0, key_version: 1, kind: 'system',
    system: { event: 'member_added', by: ids.grace, user: ids.ada } });
  await sealed(server, { channel: design.id, sender: 'grace', t: 'text ' + HOSTILE });
}
const { suite } = serverSuite({ demo: true, prepare: hostile });

test('hostile names, addresses, channel names, topics and server sentences make no element and break no policy', async () => {
  const harness = await openAs(suite, server, 'ada');
  const { page } = harness;
  try {
    const canaries = () => page.evaluate(() => ({ elements: document.querySelectorAll('[data-canary]').length, pwned: window.pwned ?? null }));

    await page.evaluate(({ design, grace }) => {
      kavriTest.state.typing.set(design, new Map([[grace, Date.now() + 60000]]));
      Object.assign(kavriTest.state, { socket: 'closed', socketFailures: 3 });
      kavriTest.state.socketDetail = document.title + ' ' + '<img src="x" data-canary onerror="window.pwned = 3">';
      kavriTest.renderMe();
      kavriTest.selectChannel(design);
    }, { design: channels.design, grace: ids.grace });
    await page.waitForFunction(() => kavriTest.state.convs.get(kavriTest.state.active).loaded && document.querySelector('#timeline article'));
    const shown = await page.evaluate(() => ({
      row: [...document.querySelectorAll('.conv-name')].map((n) => n.textContent),
      header: document.getElementById('conv-title').textContent,
      timeline: document.getElementById('timeline').textContent,
      typing: document.getElementById('typing').textContent,
    }));
    assert.ok(shown.row.some((t) => t.endsWith('</script>')), 'the name is shown as written');
    assert.ok(shown.header.includes('topic <img'));
    assert.ok(shown.timeline.includes('Grace <img') && shown.timeline.includes('text <img'));
    assert.ok(shown.typing.startsWith('Grace <img'));

    await page.evaluate((direct) => kavriTest.selectChannel(direct), channels.direct);
    await page.waitForFunction(() => kavriTest.state.convs.get(kavriTest.state.active).loaded);
    await page.evaluate(() => {
      kavriTest.newDirectDialog();
      kavriTest.newChannelDialog();
    });
    await page.fill('.picker input[type=search]', 'margaret');

    // Server sentences, wherever they are shown.
    server.control.fault({ method: 'POST', path: 'people', status: 400, message: 'people ' + HOSTILE, times: 1 });
    await page.fill('.picker input[type=search]', 'someone@elsewhere.test');
    await page.waitForFunction(() => document.querySelector('.picker-status').textContent.startsWith('people'));
    await page.evaluate((hostile) => {
      kavriTest.standIn('createChannel', () => Promise.reject(Object.assign(new Error('create ' + hostile), { status: 400 })));
    }, HOSTILE);
    await page.fill('.dialog input[placeholder="incident-response"]', 'incident');
    await page.click('.dialog button[type=submit]');
    await page.waitForSelector('.form-error:not([hidden])');
    server.control.fault({ method: 'PUT', path: `channels/${channels.general}/notify`, status: 400, message: 'notify ' + HOSTILE, times: 1 });
    await page.evaluate((general) => kavriTest.setChannelNotify(kavriTest.state.channels.get(general), 'all'), channels.general);
    await page.waitForSelector('.toast-error');

    const texts = await page.evaluate(() => ({
      status: document.querySelector('.picker-status').textContent,
      error: document.querySelector('.form-error').textContent,
      toast: document.querySelector('.toast-error').textContent,
      tip: document.querySelector('#me .connecting').title,
    }));
    assert.equal(texts.status, 'people ' + HOSTILE);
    assert.equal(texts.error, 'create ' + HOSTILE);
    assert.equal(texts.toast, 'notify ' + HOSTILE);
    assert.ok(texts.tip.endsWith('onerror="window.pwned = 3">)'));
    assert.deepEqual(await canaries(), { elements: 0, pwned: null });
  } finally {
    await harness.close();
  }
});
