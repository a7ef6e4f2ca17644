// The composer against devserver's demo and its faults: the sealed payload
// and the posted body, mentions and the mention menu, files, sends in order,
// link previews and their wait, failures and "Try again", editing, the
// assistant, drafts and typing frames.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sealed, openStored, holdAnswer } from '../support/views.mjs';
import { serverSuite, server, ids, channels } from '../support/server-suite.mjs';
import { messageView } from '../../../devserver/lib/views.mjs';

const { withAda } = serverSuite({ demo: true });

const open = async (page, id) => {
  await page.evaluate((id) => kavriTest.selectChannel(id), id);
  await page.waitForFunction((id) => kavriTest.state.convs.get(id) && kavriTest.state.convs.get(id).loaded && !kavriTest.state.convs.get(id).loading, id);
};

const send = async (page, text) => {
  await page.fill('#composer-input', text);
  await page.press('#composer-input', 'Enter');
};

const posts = (channel) => server.control.requests({ method: 'POST', path: `/api/chat/v1/channels/${channel}/messages` })
  .map((r) => JSON.parse(r.body.toString()));

// The items of the open conversation made on this page, newest last.
const outgoing = (page) => page.evaluate(() => kavriTest.conv(kavriTest.state.active).items.filter((i) => i.client_id && i.sender === kavriTest.state.me.id && i.kind === 'message')
  .map((i) => ({ id: i.id ?? null, client: i.client_id, t: i.payload.t, pending: !!i.pending, failed: !!i.failed, thinking: !!i.thinking, aiFailed: i.aiFailed || null })));

const settled = (page, client) => page.waitForFunction((client) => {
  const item = kavriTest.conv(kavriTest.state.active).byClient.get(client);
  return item && !item.pending;
}, client);

const lastOutgoing = async (page) => (await outgoing(page)).at(-1);

test('a sent message: cleared at once, the payload\u2019s keys in order, mentions in notify, trailing white space gone; blank sends nothing', async () => {
  // The preview of its link holds the message until the test lets it go.
  let release;
  await withAda({ handlers: { link_preview: () => new Promise((resolve) => { release = resolve; }) } }, async ({ page, shell }) => {
    await open(page, channels.general);
    const before = posts(channels.general).length;
    await send(page, '   \n  ');
    await send(page, '  @Grace Hopper and @alan, look at https://example.com/x.  \n\n');
    assert.equal(await page.inputValue('#composer-input'), '');
    const item = await lastOutgoing(page);
    assert.equal(item.pending, true);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#timeline article.pending').length), 1);
    await shell.waitForCall('link_preview');
    release(null);
    await settled(page, item.client);
    const body = posts(channels.general).slice(before);
    assert.equal(body.length, 1, 'the blank text sent nothing');
    assert.deepEqual(Object.keys(body[0]), ['attachments', 'client_id', 'ct', 'iv', 'key_version', 'kind', 'notify', 'sender_identity_version', 'sig']);
    assert.deepEqual([body[0].client_id, body[0].kind, body[0].attachments, body[0].notify], [item.client, 'message', [], { e: false, m: [ids.grace, ids.alan] }]);
    const { id } = await lastOutgoing(page);
    const payload = await openStored(server, id);
    assert.deepEqual(Object.keys(payload), ['t', 'm', 'e', 'ts']);
    assert.equal(payload.t, '  @Grace Hopper and @alan, look at https://example.com/x.');
    assert.deepEqual(payload.m, [ids.grace, ids.alan]);
    assert.equal(await page.evaluate((id) => kavriTest.state.channels.get(id).last_read_id, channels.general) >= id, true);
  });
});

test('mentions: picks from the menu, names typed by hand, everyone; the menu\u2019s options and keys', async () => {
  await withAda(async ({ page }) => {
    await open(page, channels.general);
    const typed = await page.evaluate(() => {
      const people = [
        { id: 1, name: 'Sam Carter', email: 'sam.c@x.test' },
        { id: 2, name: 'Sam Wise', email: 'wise@x.test' },
        { id: 3, name: ' Ren\u00e9e Ode ', email: 'rene@x.test' },
      ];
      return [
        'hi @Sam', '@sam carter!', '@Wise', '@wise', '@Renée x', 'x@renee', '@rene_', 'mail me@rene', '@Sam Carterx', 'nothing here',
      ].map((text) => [text, kavriTest.typedMentions(text, people)]);
    });
    assert.deepEqual(typed, [
      ['hi @Sam', []], ['@sam carter!', [1]], ['@Wise', [2]], ['@wise', [2]], ['@Renée x', [3]], ['x@renee', []],
      ['@rene_', []], ['mail me@rene', []], ['@Sam Carterx', []], ['nothing here', []],
    ]);
    const everyone = await page.evaluate(() => ['@channel', 'hi @here', '@Channel', 'x@everyone', '@everyone!', '@heretic']
      .map((t) => kavriTest.composeMentions(t, kavriTest.state.channels.get(kavriTest.state.active)).e));
    assert.deepEqual(everyone, [true, true, false, false, true, false]);

    // Ten more members: an empty term shows eight people and nothing else.
    const names = await page.evaluate((general) => {
      const channel = kavriTest.state.channels.get(general);
      for (let n = 0; n < 10; n++) {
        kavriTest.state.users.set(5000 + n, { id: 5000 + n, name: n === 3 ? 'Richard Roe' : 'Person ' + n, email: 'p' + n + '@x.test' });
        channel.members.push({ user: 5000 + n, role: 'member' });
      }
      return null;
    }, channels.general);
    assert.equal(names, null);
    const menu = () => page.evaluate(() => [...document.querySelectorAll('#mention-menu .mention-option')].map((b) =>
      (b.classList.contains('active') ? '>' : '') + b.querySelector('span:not(.avatar):not(.conv-hash)').textContent));
    await page.fill('#composer-input', '');
    await page.type('#composer-input', 'hi @');
    const empty = await menu();
    assert.equal(empty.length, 8);
    assert.ok(!empty.some((n) => n === 'channel' || n === 'Kavri AI'));
    await page.type('#composer-input', 'ch');
    assert.deepEqual(await menu(), ['>Richard Roe', 'channel']);
    await page.press('#composer-input', 'ArrowDown');
    await page.press('#composer-input', 'ArrowDown');
    assert.deepEqual(await menu(), ['>Richard Roe', 'channel']);
    await page.press('#composer-input', 'ArrowUp');
    await page.press('#composer-input', 'Tab');
    assert.equal(await page.inputValue('#composer-input'), 'hi @channel ');
    assert.equal(await page.isHidden('#mention-menu'), true);
    await page.fill('#composer-input', '');
    await page.type('#composer-input', '@kav');
    assert.deepEqual(await menu(), ['>Kavri AI']);
    await page.press('#composer-input', 'Escape');
    assert.equal(await page.isHidden('#mention-menu'), true);

    // A pick counts while its text stays; the assistant hint follows the text.
    // "Person" is the first name of nine of them: only the pick mentions one.
    const mentioned = () => page.evaluate(() => kavriTest.composeMentions(kavriTest.$('composer-input').value, kavriTest.state.channels.get(kavriTest.state.active)).m);
    await page.fill('#composer-input', '');
    await page.type('#composer-input', 'ask @Person');
    await page.press('#composer-input', 'Enter');
    assert.equal(await page.inputValue('#composer-input'), 'ask @Person 0 ');
    assert.deepEqual(await mentioned(), [5000]);
    await page.fill('#composer-input', 'ask @Person');
    assert.deepEqual(await mentioned(), []);
    assert.equal(await page.isHidden('#ai-hint'), true);
    await page.fill('#composer-input', 'hey @kavri ai?');
    assert.equal(await page.isHidden('#ai-hint'), false);
  });
});

test('failures: no answer, a key change once or twice, a malformed answer; "Try again" keeps the client id', async () => {
  await withAda(async ({ page }) => {
    await open(page, channels.design);
    const path = `channels/${channels.design}/messages`;
    const toasts = () => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent));
    const cases = [
      // [fault, POSTs, failed, toast]
      [{ drop: true, times: 1 }, 1, true, /^Kavri Chat cannot reach its server\. Check your connection\.$/],
      [{ status: 409, code: 'key_changed', message: 'This conversation\u2019s key changed. Send again.', times: 1 }, 2, false, null],
      [{ status: 409, code: 'key_changed', message: 'The key changed again.', times: 2 }, 2, true, /^The key changed again\.$/],
      [{ status: 409, code: 'identity_changed', message: 'Your keys changed.', times: 1 }, 2, false, null],
      [{ status: 409, code: 'rotation_needed', message: 'Rotate first.', times: 1 }, 2, false, null],
      [{ status: 200, raw: '{}', content_type: 'application/json', times: 1 }, 1, true, /^Something went wrong on our side, and the Kavri team has been told\. Reference: \w{5}-\w{5}\.$/],
    ];
    for (const [n, [fault, count, failed, toast]] of cases.entries()) {
      await page.evaluate(() => document.getElementById('toasts').replaceChildren());
      server.control.clearRequests();
      server.control.fault({ method: 'POST', path, ...fault });
      await send(page, 'case ' + n);
      const item = await lastOutgoing(page);
      await settled(page, item.client);
      const sent = posts(channels.design);
      assert.equal(sent.length, count, `case ${n}: POSTs`);
      assert.ok(sent.every((b) => b.client_id === item.client));
      if (count === 2) assert.equal(server.control.requests({ method: 'GET', path: `/api/chat/v1/channels/${channels.design}` }).length, 1, `case ${n}: refetched`);
      assert.equal((await lastOutgoing(page)).failed, failed, `case ${n}`);
      const shown = await toasts();
      if (toast) assert.match(shown.join('|'), toast, `case ${n}`);
      else assert.deepEqual(shown, [], `case ${n}`);
      if (!failed) continue;
      assert.equal(await page.textContent('#timeline article.failed .msg-failed'), 'Not sent. Try again');
      server.control.clearFaults();
      await page.click('#timeline article.failed .msg-failed button');
      await settled(page, item.client);
      const again = await lastOutgoing(page);
      assert.equal(again.failed, false, `case ${n}: sent again`);
      assert.equal(again.client, item.client);
      assert.ok(posts(channels.design).every((b) => b.client_id === item.client));
    }
  });
});

test('sends post in order: one waiting for its preview holds back the next; a failed one does not', async () => {
  let release;
  await withAda({ handlers: { link_preview: () => new Promise((resolve) => { release = resolve; }) } }, async ({ page, shell }) => {
    await open(page, channels.direct);
    server.control.clearRequests();
    await send(page, 'first https://example.com/a!');
    await send(page, 'second');
    const preview = await shell.waitForCall('link_preview');
    assert.deepEqual(preview.args, { url: 'https://example.com/a' });
    // Nothing is posted while the first waits.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    assert.deepEqual(posts(channels.direct), []);
    release({ u: 'https://example.com/a', t: 'A page', s: 'example.com' });
    await page.waitForFunction(() => !kavriTest.conv(kavriTest.state.active).items.some((i) => i.pending));
    const items = await outgoing(page);
    assert.deepEqual(posts(channels.direct).map((b) => b.client_id), items.slice(-2).map((i) => i.client));
    assert.deepEqual((await openStored(server, items.at(-2).id)).lp, { u: 'https://example.com/a', t: 'A page', d: '', s: 'example.com' });

    server.control.clearRequests();
    server.control.fault({ method: 'POST', path: `channels/${channels.direct}/messages`, status: 500, message: 'Busy.', times: 1 });
    await send(page, 'third');
    await send(page, 'fourth');
    await page.waitForFunction(() => !kavriTest.conv(kavriTest.state.active).items.some((i) => i.pending));
    assert.deepEqual((await outgoing(page)).slice(-2).map((i) => [i.t, i.failed]), [['third', true], ['fourth', false]]);
  });
});

test('the preview wait: an answer at 2,499 ms is attached, one at 2,501 ms is not', async () => {
  const answers = [];
  await withAda({ installClock: true, handlers: { link_preview: () => new Promise((resolve) => answers.push(resolve)) } }, async ({ page, shell }) => {
    await open(page, channels.design);
    for (const [n, wait, attached] of [[0, 2499, true], [1, 2501, false]]) {
      await send(page, `link https://example.com/${n}`);
      await shell.waitForCall('link_preview', () => answers.length > n);
      await page.clock.runFor(wait);
      answers[n]({ u: `https://example.com/${n}`, t: 'Title', d: 'About it', s: '' });
      const { client } = await lastOutgoing(page);
      await page.waitForFunction((client) => {
        const item = kavriTest.conv(kavriTest.state.active).byClient.get(client);
        return item && item.id;
      }, client);
      const { id } = await lastOutgoing(page);
      const payload = await openStored(server, id);
      assert.equal('lp' in payload, attached, `${wait} ms`);
    }
  });
});

test('lastId: raised by my own send only when the socket stayed open across it', async () => {
  // The socket's state is set by hand: no live connection echoes the post,
  // whose arrival would raise lastId as any live message does.
  await withAda({ handlers: { socket_connect: () => null } }, async ({ page, shell }) => {
    await open(page, channels.design);
    const path = `channels/${channels.design}/messages`;
    const post = holdAnswer(shell, 'api', (args) => args.method === 'POST' && args.path === path);
    await page.evaluate(() => { kavriTest.state.socket = 'open'; });
    await send(page, 'while open');
    const first = await lastOutgoing(page);
    await settled(page, first.client);
    const sent = await lastOutgoing(page);
    assert.equal(await page.evaluate(() => kavriTest.conv(kavriTest.state.active).lastId), sent.id);

    post.arm();
    await send(page, 'across a drop');
    await post.reached();
    await page.evaluate(() => {
      // The socket drops and comes back while the post is on its way.
      kavriTest.state.socket = 'closed';
      kavriTest.nextSocketEpoch();
      kavriTest.state.socket = 'open';
      kavriTest.nextSocketEpoch();
    });
    post.release();
    const second = await lastOutgoing(page);
    await settled(page, second.client);
    assert.ok((await lastOutgoing(page)).id > sent.id);
    assert.equal(await page.evaluate(() => kavriTest.conv(kavriTest.state.active).lastId), sent.id);
  });
});

test('files: encrypting first, over the limit, an upload without an id fails; a failed file alone sends nothing', async () => {
  await withAda(async ({ page, shell }) => {
    await open(page, channels.design);
    const strip = () => page.evaluate(() => [...document.querySelectorAll('#attachments .pending-file')].map((n) => n.className + ' ' + n.textContent));
    await page.evaluate(() => { kavriTest.state.limits = { attachment_bytes: 1024 }; });
    const upload = holdAnswer(shell, 'upload');
    upload.arm();
    await page.setInputFiles('#file-input', [
      { name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(1025) },
      { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a file') },
    ]);
    assert.deepEqual(await strip(), ['pending-file a.txt · encrypting']);
    assert.equal(await page.textContent('.toast-error'), 'big.bin is over 1 KB.');
    await page.fill('#composer-input', 'with a file');
    await page.press('#composer-input', 'Enter');
    assert.ok((await page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent))).includes('Wait for the files to finish encrypting.'));
    assert.equal(await page.inputValue('#composer-input'), 'with a file');
    await upload.reached();
    upload.release();
    await page.waitForFunction(() => kavriTest.pendingFiles.every((f) => f.state === 'ready'));
    await page.press('#composer-input', 'Enter');
    const { client } = await lastOutgoing(page);
    await settled(page, client);
    const { id } = await lastOutgoing(page);
    const payload = await openStored(server, id);
    assert.deepEqual(Object.keys(payload), ['t', 'm', 'e', 'ts', 'f']);
    assert.deepEqual([payload.f[0].n, payload.f[0].s, payload.f[0].y], ['a.txt', 6, 'text/plain']);
    assert.deepEqual(server.db.messageById.get(id).attachments, [payload.f[0].id]);

    // An upload answered without a file id is a failed file, left out of sending.
    await page.evaluate(() => { kavriTest.state.limits = { attachment_bytes: 26214400 }; });
    server.control.fault({ method: 'POST', path: `channels/${channels.design}/attachments`, status: 200, raw: '{"size":3}', content_type: 'application/json', times: 1 });
    await page.setInputFiles('#file-input', [{ name: 'b.txt', mimeType: 'text/plain', buffer: Buffer.from('b') }]);
    await page.waitForFunction(() => kavriTest.pendingFiles[0] && kavriTest.pendingFiles[0].state === 'error');
    assert.deepEqual(await strip(), ['pending-file error b.txt · failed']);
    const before = posts(channels.design).length;
    await page.press('#composer-input', 'Enter');
    assert.deepEqual(await strip(), ['pending-file error b.txt · failed'], 'the composer keeps what it had');
    assert.equal(posts(channels.design).length, before);
    await page.click('#attachments button[aria-label="Remove"]');
    assert.equal(await page.isHidden('#attachments'), true);
  });
});

test('the assistant: a thinking row, then the answer sealed as mine and asked once; an answer without a reply fails and is asked again', async () => {
  await withAda(async ({ page, shell }) => {
    await open(page, channels.direct);
    // The answer is held until the thinking row has been seen: a quick
    // answer would otherwise replace it before anyone looked.
    const reply = holdAnswer(shell, 'api', (args) => args.path === 'ai/reply');
    reply.arm();
    await send(page, '@Kavri AI what is on today?');
    await reply.reached();
    await page.waitForSelector('#timeline article.ai .ai-thinking');
    reply.release();
    await page.waitForFunction(() => kavriTest.conv(kavriTest.state.active).items.some((i) => i.payload && i.payload.ai && i.id));
    const asked = server.control.requests({ method: 'POST', path: '/api/chat/v1/ai/reply' });
    assert.equal(asked.length, 1);
    const question = (await outgoing(page)).find((i) => i.t.startsWith('@Kavri AI'));
    assert.deepEqual(JSON.parse(asked[0].body.toString()), { channel: channels.direct, message: question.id, text: '@Kavri AI what is on today?' });
    assert.equal((await openStored(server, question.id)).a, true);
    const answerId = await page.evaluate(() => kavriTest.conv(kavriTest.state.active).items.find((i) => i.payload && i.payload.ai && i.id).id);
    const answer = await openStored(server, answerId);
    assert.deepEqual(Object.keys(answer), ['t', 'ai', 'ts']);
    assert.deepEqual(answer.ai, { q: question.id });
    assert.match(await page.textContent(`#timeline article[data-id="${answerId}"] .ai-asked`), /^asked by you$/);
    // The question merged again from the server asks nothing more.
    const record = messageView(server.db.messageById.get(question.id));
    await page.evaluate((r) => kavriTest.addMessage(kavriTest.state.channels.get(kavriTest.state.active), r, false), record);
    assert.equal(server.control.requests({ method: 'POST', path: '/api/chat/v1/ai/reply' }).length, 1);

    server.control.fault({ method: 'POST', path: 'ai/reply', status: 200, raw: '{"answer":"x"}', content_type: 'application/json', times: 1 });
    await send(page, '@kavri ai once more');
    await page.waitForSelector('#timeline article.ai .msg-failed');
    assert.match(await page.textContent('#timeline article.ai .msg-failed'), /^Something went wrong on our side, and the Kavri team has been told\. Reference: \w{5}-\w{5}\. Try again$/);
    await page.click('#timeline article.ai .msg-failed button');
    await page.waitForFunction(() => !document.querySelector('#timeline article.ai .msg-failed') &&
      kavriTest.conv(kavriTest.state.active).items.filter((i) => i.payload && i.payload.ai && i.id).length === 2);
  });
});

test('an answer made by someone else is never grouped with mine', async () => {
  const at = Date.now() - 60000;
  const question = await sealed(server, { channel: channels.general, sender: 'ada', t: '@Kavri AI hi', at, payload: { t: '@Kavri AI hi', m: [], e: false, a: true, ts: at } });
  const mine = await sealed(server, { channel: channels.general, sender: 'ada', at: at + 1000, payload: { t: 'the real answer', ai: { q: question.id }, ts: at } });
  const forged = await sealed(server, { channel: channels.general, sender: 'grace', at: at + 2000, payload: { t: 'a forged answer', ai: { q: question.id }, ts: at } });
  await withAda(async ({ page }) => {
    await open(page, channels.general);
    await page.waitForSelector(`#timeline article[data-id="${forged.id}"]`);
    const rows = await page.evaluate((list) => list.map((id) => {
      const row = document.querySelector(`#timeline article[data-id="${id}"]`);
      return [row.classList.contains('grouped'), row.querySelector('.ai-asked')?.textContent ?? null];
    }), [mine.id, forged.id]);
    assert.deepEqual(rows, [[false, 'asked by you'], [false, 'asked by Grace']]);
  });
});

test('editing keeps the first sending\u2019s time, files and card; sends no notification; an empty edit without files is refused', async () => {
  await withAda(async ({ page }) => {
    await open(page, channels.general);
    await send(page, 'first words');
    const { client } = await lastOutgoing(page);
    await settled(page, client);
    const { id } = await lastOutgoing(page);
    const first = await openStored(server, id);
    await page.press('#composer-input', 'ArrowUp');
    assert.equal(await page.textContent('.dialog h2'), 'Edit message');
    // The dialog's form: a tall text area that grows downwards only.
    assert.deepEqual(await page.evaluate(() => {
      const style = getComputedStyle(document.querySelector('.dialog textarea'));
      return [document.querySelector('.dialog form').className, style.minHeight, style.resize];
    }), ['form', '110px', 'vertical']);
    await page.fill('.dialog textarea', '   ');
    await page.click('.dialog button.primary');
    assert.equal(await page.textContent('.toast-error'), 'A message cannot be empty. Delete it instead.');
    await page.fill('.dialog textarea', '  now with @Grace Hopper  ');
    await page.click('.dialog button.primary');
    await page.waitForSelector('.dialog', { state: 'detached' });
    const patch = server.control.requests({ method: 'PATCH', path: `/api/chat/v1/messages/${id}` });
    assert.deepEqual(Object.keys(JSON.parse(patch[0].body.toString())).sort(), ['ct', 'iv', 'key_version', 'sender_identity_version', 'sig']);
    const edited = await openStored(server, id);
    assert.deepEqual(edited, { t: 'now with @Grace Hopper', m: [ids.grace], e: false, ts: first.ts });
    await page.waitForFunction((id) => document.querySelector(`#timeline article[data-id="${id}"] .edited`), id);
  });
});

test('drafts: one per conversation and account, restored on return, files left behind; gone for this account after signing out', async () => {
  const origin = server.origin;
  const graceDraft = `kavri-chat:draft:${origin}:${ids.grace}:${channels.design}`;
  await withAda({ storage: { [graceDraft]: 'grace\u2019s words' } }, async ({ page }) => {
    const mine = (channel) => `kavri-chat:draft:${origin}:${ids.ada}:${channel}`;
    await open(page, channels.design);
    await page.fill('#composer-input', 'for design');
    await page.setInputFiles('#file-input', [{ name: 'left.txt', mimeType: 'text/plain', buffer: Buffer.from('x') }]);
    await open(page, channels.general);
    assert.equal(await page.inputValue('#composer-input'), '');
    assert.equal(await page.isHidden('#attachments'), true);
    await page.fill('#composer-input', 'for general');
    await open(page, channels.design);
    assert.equal(await page.inputValue('#composer-input'), 'for design');
    assert.equal(await page.evaluate(() => kavriTest.pendingFiles.length), 0);
    assert.equal(await page.evaluate((key) => kavriTest.load(key), mine(channels.general)), 'for general');

    await Promise.all([page.waitForNavigation(), page.evaluate(() => { kavriTest.signOutAndReload(); })]);
    await page.waitForFunction(() => document.body.dataset.screen === 'gate');
    const kept = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('kavri-chat:draft:')));
    assert.deepEqual(kept, [graceDraft]);
  });
});

test('a failed item survives a reload of its conversation and can still be sent', async () => {
  await withAda(async ({ page }) => {
    await open(page, channels.design);
    server.control.fault({ method: 'POST', path: `channels/${channels.design}/messages`, status: 500, message: 'Busy.', times: 1 });
    await send(page, 'not yet');
    const { client } = await lastOutgoing(page);
    await settled(page, client);
    await page.evaluate(() => kavriTest.reloadConversation(kavriTest.state.active));
    await page.waitForFunction(() => kavriTest.conv(kavriTest.state.active).loaded);
    await page.click('#timeline article.failed .msg-failed button');
    await settled(page, client);
    const item = await lastOutgoing(page);
    assert.equal(item.client, client);
    assert.equal(item.failed, false);
    assert.ok(item.id);
  });
});

test('typing frames: at most one in 3,000 ms of typing, and none while the socket is not open', async () => {
  await withAda({ installClock: true }, async ({ page, shell }) => {
    await open(page, channels.design);
    const frames = () => shell.callsOf('socket_send').map((c) => JSON.parse(c.args.text)).filter((f) => f.type === 'typing');
    await page.evaluate(() => { kavriTest.state.socket = 'closed'; });
    await page.type('#composer-input', 'abc');
    await page.evaluate(() => { kavriTest.state.socket = 'open'; });
    await page.type('#composer-input', 'de');
    await page.clock.runFor(2999);
    await page.type('#composer-input', 'f');
    await page.clock.runFor(1);
    await page.type('#composer-input', 'g');
    await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
    await shell.waitForCall('socket_send', () => frames().length >= 2);
    assert.deepEqual(frames(), [{ type: 'typing', channel: channels.design }, { type: 'typing', channel: channels.design }]);
  });
});
