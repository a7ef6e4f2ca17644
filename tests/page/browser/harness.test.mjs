// The page test harness itself: the policy watch, and the shell stand-in's
// forwarding to a chat server (here the stub; devserver speaks the same API).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, startStubServer, startChatServer, waitUntil } from '../support/index.mjs';

const suite = pageSuite();
let server;
before(async () => {
  server = await startStubServer({
    'POST channels/3/read': { status: 204 },
    'GET bootstrap': { status: 200, body: { me: { id: 1, name: 'Ana' } } },
    'GET html': { status: 502, body: '<html>bad gateway</html>', type: 'text/html' },
    'POST channels/12/attachments': (request) => ({ status: 201, body: { id: 'f'.repeat(36), size: request.raw.length } }),
    'GET attachments/0123456789abcdef0123456789abcdef0123': { status: 200, body: Buffer.from([0, 1, 2, 255]) },
  });
});
after(() => server.close());

test('policy violations are caught: inline style, inline script, outside request; close() then fails', async () => {
  const attempts = [
    () => document.body.setAttribute('style', 'color: red'),
    () => { const s = document.createElement('script'); s.textContent = 'window.ran = 1'; document.body.append(s); },
    () => fetch('http://127.0.0.2:9/').catch(() => {}),
  ];
  const harness = await suite.open();
  for (const attempt of attempts) {
    const before = harness.violations.length;
    await harness.page.evaluate(attempt);
    await waitUntil(() => harness.violations.length > before, { what: String(attempt) });
  }
  assert.equal(await harness.page.evaluate(() => window.ran), undefined);
  await assert.rejects(harness.close(), /security policy violations/);
});

test('uncaught page errors are caught: in a timer, a listener, a rejection; close() then fails unless allowed', async () => {
  const throwers = [
    () => setTimeout(() => { throw new Error('boom'); }),
    () => { document.body.addEventListener('click', () => { throw new Error('boom'); }, { once: true }); document.body.click(); },
    () => { Promise.reject(new Error('boom')); },
  ];
  let harness = await suite.open();
  for (const thrower of throwers) {
    const before = harness.pageErrors.length;
    await harness.page.evaluate(thrower);
    await waitUntil(() => harness.pageErrors.length > before, { what: String(thrower) });
    assert.equal(harness.pageErrors.length, before + 1, String(thrower));
  }
  await assert.rejects(harness.close(), /uncaught page errors: Error: boom; Error: boom; Error: boom/);
  harness = await suite.open({ allowPageErrors: true });
  await harness.page.evaluate(throwers[1]);
  await harness.close();
});

test('api, upload and download reach the chat server with the token, as the native side sends them', async () => {
  await suite.withPage({ server: server.url, token: 'tok-1' }, async ({ page, shell }) => {
    server.requests.length = 0;
    const result = await page.evaluate(async () => {
      const of = (promise) => promise.then((value) => ({ value }), (error) => ({ error: [error.message, error.code, error.status] }));
      return {
        read: await of(kavriTest.B.api('POST', 'channels/3/read', { message: 9, a: { z: 1, b: 2 } })),
        boot: await of(kavriTest.B.api('GET', 'bootstrap')),
        html: await of(kavriTest.B.api('GET', 'html')),
        missing: await of(kavriTest.B.api('GET', 'channels/99')),
        refused: await of(kavriTest.B.api('GET', '../secret')),
        upload: await of(kavriTest.B.upload(12, new Uint8Array([5, 6, 7]))),
        download: await of(kavriTest.B.download('0123456789abcdef0123456789abcdef0123').then((bytes) => [...bytes])),
        gone: await of(kavriTest.B.download('ffffffff-ffff-ffff-ffff-ffffffffffff')),
      };
    });
    assert.deepEqual(result, {
      read: { value: null },
      boot: { value: { me: { id: 1, name: 'Ana' } } },
      html: { error: ['Kavri Chat cannot reach its server.', 'http_502', 502] },
      missing: { error: ['Not found.', 'not_found', 404] },
      refused: { error: ['That request is not allowed.', undefined, undefined] },
      upload: { value: { id: 'f'.repeat(36), size: 3 } },
      download: { value: [0, 1, 2, 255] },
      gone: { error: ['That file is no longer available.', undefined, undefined] },
    });
    const read = server.requests.find((r) => r.path === 'channels/3/read');
    assert.equal(read.headers.authorization, 'Bearer tok-1');
    assert.equal(read.raw, '{"a":{"b":2,"z":1},"message":9}');
    const boot = server.requests.find((r) => r.path === 'bootstrap');
    assert.equal(boot.headers['content-type'], undefined);
    const upload = server.requests.find((r) => r.path === 'channels/12/attachments');
    assert.equal(upload.headers['content-type'], 'application/octet-stream');
    assert.equal(server.requests.some((r) => r.path && r.path.includes('secret')), false);
    assert.deepEqual(shell.callsOf('upload')[0].headers, { 'x-channel': '12' });
    assert.deepEqual([...shell.callsOf('upload')[0].args], [5, 6, 7]);
  });
});

test('signed out and unreachable answer as the native side does', async () => {
  await suite.withPage({ server: server.url, token: null }, async ({ page }) => {
    const error = await page.evaluate(() => kavriTest.B.api('GET', 'bootstrap').catch((e) => [e.status, e.code, e.message]));
    assert.deepEqual(error, [401, 'unauthorized', 'Sign in to Kavri Chat again.']);
  });
  await suite.withPage({ server: 'http://127.0.0.1:9', token: 't' }, async ({ page }) => {
    const error = await page.evaluate(() => kavriTest.B.api('GET', 'bootstrap').catch((e) => [e.status, e.code, kavriTest.explain(e)]));
    assert.deepEqual(error, [0, 'offline', 'Kavri Chat cannot reach its server. Check your connection.']);
  });
});

test('the live socket: connect, server events as chat, frames out, close as a socket event', async () => {
  await suite.withPage({ server: server.url, token: 'tok-2' }, async ({ page, shell }) => {
    await page.evaluate(() => {
      window.events = [];
      kavriTest.standIn('socketState', (payload) => events.push(['socket', payload]));
      kavriTest.standIn('socketEvent', (event) => events.push(['chat', event]));
      return kavriTest.B.socketConnect();
    });
    await page.waitForFunction(() => events.length === 1);
    assert.equal(server.requests.at(-1).headers.authorization, 'Bearer tok-2');
    server.push({ type: 'presence', user: 2, online: true });
    await page.waitForFunction(() => events.length === 2);
    await page.evaluate(() => kavriTest.B.socketSend({ type: 'typing', channel: 3 }));
    const received = [...server.sockets][0].received;
    await waitUntil(() => received.length, { what: 'the typing frame' });
    assert.deepEqual(received, ['{"type":"typing","channel":3}']);
    server.closeSockets(4401, 'signed out');
    await page.waitForFunction(() => events.length === 3);
    assert.deepEqual(await page.evaluate(() => events), [
      ['socket', { state: 'open' }],
      ['chat', { type: 'presence', user: 2, online: true }],
      ['socket', { code: 4401, reason: 'signed out', state: 'closed' }],
    ]);
    assert.deepEqual(shell.callsOf('socket_send').map((c) => c.args), [{ text: '{"type":"typing","channel":3}' }]);
  });
});

test('raw bodies and headers of save_download reach the stand-in; unknown commands are refused', async () => {
  await suite.withPage(async ({ page, shell }) => {
    const result = await page.evaluate(async () => [
      await kavriTest.B.saveDownload('my report.pdf', new TextEncoder().encode('hi')),
      await kavriTest.B.invoke('keep_vault', {}).catch((e) => e.message),
    ]);
    assert.deepEqual(result, ['/home/person/Downloads/my report.pdf', 'Command keep_vault not allowed by ACL']);
    const save = shell.callsOf('save_download')[0];
    assert.deepEqual(save.headers, { 'x-name': 'my%20report.pdf' });
    assert.equal(save.args.toString(), 'hi');
  });
});

test('against devserver: bootstrap, error reports, live events, and the API moving to another origin', async () => {
  const chat = await startChatServer({ demo: true });
  try {
    const ada = chat.tokenFor(chat.demo.ids.ada);
    await suite.withPage({ server: chat.url, token: ada.token }, async ({ page, shell }) => {
      const boot = await page.evaluate(() => kavriTest.B.api('GET', 'bootstrap'));
      assert.equal(boot.me.email, 'ada@kavri.test');
      assert.equal(boot.device, ada.device);

      const shown = await page.evaluate(() => kavriTest.explain(new Error('bad-signature')));
      const reference = /Reference: (\S+)\.$/.exec(shown)[1];
      await shell.waitForCall('api', (call) => call.args.path === 'errors');
      await waitUntil(() => chat.hub.errors.length, { what: 'the error report' });
      assert.equal(chat.hub.errors.length, 1);
      assert.equal(chat.hub.errors[0].report.reference, reference);
      assert.equal(chat.hub.errors[0].report.detail, "Error: bad-signature");

      await page.evaluate(() => {
        window.events = [];
        kavriTest.standIn('socketState', (payload) => events.push(payload));
        kavriTest.standIn('socketEvent', (event) => events.push(event));
        return kavriTest.B.socketConnect();
      });
      await page.waitForFunction(() => events.some((e) => e.state === 'open'));
      chat.control.push({ user: ada.user, event: { type: 'presence', user: chat.demo.ids.grace, online: true } });
      await page.waitForFunction(() => events.some((e) => e.type === 'presence'));

      await chat.control.move();
      await page.waitForFunction(() => events.some((e) => e.state === 'closed' && e.code === 4421));
      const moved = await page.evaluate(() => kavriTest.B.api('GET', 'bootstrap').then((b) => b.me.email));
      assert.equal(moved, 'ada@kavri.test', 'the request follows the API after 421 and discovery');
      assert.equal(shell.apiOrigin, chat.apiOrigin);
    });
  } finally {
    await chat.close();
  }
});
