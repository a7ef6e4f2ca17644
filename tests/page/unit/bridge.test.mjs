// KavriBridge outside a browser: with a fake shell, and without one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScript } from '../support/node-script.mjs';

// A fake shell page interface: records calls, answers from `answers`
// (command -> value, or {reject: reason}, or a function of the call).
function fakeShell(answers = {}) {
  const calls = [];
  const listeners = new Map();
  const shell = {
    calls,
    invoke(command, args, options) {
      calls.push({ command, args, options, argCount: arguments.length });
      let answer = answers[command];
      if (typeof answer === 'function') answer = answer(args, options);
      if (answer && typeof answer === 'object' && 'reject' in answer) return Promise.reject(answer.reject);
      return Promise.resolve(answer === undefined ? null : answer);
    },
    listen(name, callback) {
      listeners.set(name, callback);
      return Promise.resolve(() => listeners.delete(name));
    },
    fire(name, event) { listeners.get(name)(event); },
    listeners,
  };
  return shell;
}

function bridgeWith(shell) {
  return loadScript('bridge.js', shell ? { __KAVRI_SHELL__: shell } : {}).KavriBridge;
}

// Objects made inside the script's context have that realm's prototypes.
const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

function isPlainError(error, message) {
  assert.equal(Object.prototype.toString.call(error), '[object Error]');
  assert.equal(error.name, 'Error');
  assert.equal(error.message, message);
}

test('every command function calls its command with the arguments of the table', async () => {
  const shell = fakeShell({ api: { status: 200, body: { ok: true } }, upload: { status: 201, body: { id: 'f' } } });
  const B = bridgeWith(shell);
  const bytes = new Uint8Array([1, 2, 3]);
  const note = { title: 'Ana', body: 'Hi', channel: 7, sound: false };
  const cases = [
    [() => B.config(), 'config', {}],
    [() => B.api('POST', 'channels/3/read', { message: 9 }), 'api', { method: 'POST', path: 'channels/3/read', body: { message: 9 } }],
    [() => B.api('GET', 'bootstrap'), 'api', { method: 'GET', path: 'bootstrap', body: null }],
    [() => B.upload(42, bytes), 'upload', bytes, { headers: { 'x-channel': '42' } }],
    [() => B.download('0f8e2d5c-1111-4222-8333-944445555666'), 'download', { id: '0f8e2d5c-1111-4222-8333-944445555666' }],
    [() => B.linkStart('ch', 'st', 'pk', 'login'), 'link_start', { challenge: 'ch', state: 'st', vaultPk: 'pk', prompt: 'login' }],
    [() => B.linkStart('ch', 'st'), 'link_start', { challenge: 'ch', state: 'st', vaultPk: '', prompt: '' }],
    [() => B.linkStart('ch', 'st', '', ''), 'link_start', { challenge: 'ch', state: 'st', vaultPk: '', prompt: '' }],
    [() => B.linkFinish('code', 'ver'), 'link_finish', { code: 'code', verifier: 'ver' }],
    [() => B.signOut(), 'sign_out', {}],
    [() => B.deviceSecret(), 'device_secret', {}],
    [() => B.socketConnect(), 'socket_connect', {}],
    [() => B.socketSend({ type: 'typing', channel: 5 }), 'socket_send', { text: '{"type":"typing","channel":5}' }],
    [() => B.notify(note), 'notify', note],
    [() => B.notificationPermission(), 'notification_permission', {}],
    [() => B.requestNotifications(), 'notification_request', {}],
    [() => B.openNotificationSettings(), 'notification_settings', {}],
    [() => B.setBadge(3), 'set_badge', { count: 3 }],
    [() => B.attention(), 'attention', {}],
    [() => B.setTheme('dark'), 'set_theme', { choice: 'dark' }],
    [() => B.openExternal('https://example.com/a'), 'open_external', { url: 'https://example.com/a' }],
    [() => B.linkPreview('https://example.com/b'), 'link_preview', { url: 'https://example.com/b' }],
    [() => B.saveDownload('my report.pdf', bytes), 'save_download', bytes, { headers: { 'x-name': 'my%20report.pdf' } }],
    [() => B.saveDownload('ü/?#.txt', bytes), 'save_download', bytes, { headers: { 'x-name': '%C3%BC%2F%3F%23.txt' } }],
    [() => B.showWindow(), 'show_window', {}],
    [() => B.checkForUpdates(), 'check_for_updates', {}],
    [() => B.calls.media(true, 0), 'call_media', { audio: true, video: false }],
    [() => B.calls.enable(false, true), 'call_enable', { audio: false, video: true }],
    [() => B.calls.open('pc1', [{ urls: 'stun:s.test' }]), 'call_peer_open', { peer: 'pc1', ice: [{ urls: 'stun:s.test' }] }],
    [() => B.calls.open('pc1'), 'call_peer_open', { peer: 'pc1', ice: [] }],
    [() => B.calls.offer('pc1', true, true), 'call_peer_offer', { peer: 'pc1', audio: true, video: true }],
    [() => B.calls.remote('pc1', { type: 'offer', sdp: 'v=0', extra: 1 }, true, false), 'call_peer_remote',
      { peer: 'pc1', type: 'offer', sdp: 'v=0', audio: true, video: false }],
    [() => B.calls.answer('pc1'), 'call_peer_answer', { peer: 'pc1' }],
    [() => B.calls.candidate('pc1', 'candidate:1 1 UDP 1 127.0.0.1 5000 typ host', 0), 'call_peer_candidate',
      { peer: 'pc1', candidate: 'candidate:1 1 UDP 1 127.0.0.1 5000 typ host', mline: 0 }],
    [() => B.calls.keyFrame('pc1'), 'call_peer_key_frame', { peer: 'pc1' }],
    [() => B.calls.figures('pc1'), 'call_peer_figures', { peer: 'pc1' }],
    [() => B.calls.close('pc1'), 'call_peer_close', { peer: 'pc1' }],
    [() => B.calls.screen(1), 'call_screen', { on: true }],
    [() => B.calls.end(), 'call_end', {}],
  ];
  for (const [run, command, args, options] of cases) {
    shell.calls.length = 0;
    await run();
    assert.equal(shell.calls.length, 1, command);
    const call = shell.calls[0];
    assert.equal(call.command, command);
    if (args instanceof Uint8Array) assert.equal(call.args, args, `${command} sends the bytes themselves`);
    else assert.deepEqual(plain(call.args), args, command);
    assert.deepEqual(plain(call.options), options, `${command} options`);
  }
  assert.equal(shell.calls[0].argCount, 3);
  const members = Object.keys(B).sort();
  assert.deepEqual(members, [
    'api', 'attention', 'available', 'calls', 'checkForUpdates', 'config', 'deviceSecret', 'download', 'invoke',
    'linkFinish', 'linkPreview', 'linkStart', 'listen', 'notificationPermission', 'notify',
    'openExternal', 'openNotificationSettings', 'requestNotifications', 'saveDownload', 'setBadge',
    'setTheme', 'showWindow', 'signOut', 'socketConnect', 'socketSend', 'upload',
  ]);
  assert.equal(B.available, true);
  // Only a shell that says so runs calls on its own engine.
  assert.equal(B.calls.available, false);
  assert.equal(bridgeWith({ ...shell, calls: true }).calls.available, true);
});

test('invoke passes args, an empty object when absent, and options unchanged', async () => {
  const shell = fakeShell({ echo: (args) => args });
  const B = bridgeWith(shell);
  const options = { headers: { 'x-name': 'a' } };
  const args = { a: 1 };
  assert.equal(await B.invoke('echo', args, options), args);
  assert.equal(shell.calls[0].options, options);
  await B.invoke('echo');
  assert.deepEqual(plain(shell.calls[1].args), {});
  assert.equal(shell.calls[1].options, undefined);
});

test('answers of each kind come back as the shell gave them', async () => {
  const object = { api: 'https://chat.example', signed_in: true };
  const shell = fakeShell({
    config: object,
    device_secret: 'c2VjcmV0',
    sign_out: null,
    link_preview: { u: 'https://a.example', t: 'A', d: '', s: 'A' },
    save_download: '/home/person/Downloads/a.txt',
  });
  const B = bridgeWith(shell);
  assert.equal(await B.config(), object);
  assert.equal(await B.deviceSecret(), 'c2VjcmV0');
  assert.equal(await B.signOut(), null);
  assert.deepEqual(await B.linkPreview('https://a.example'), { u: 'https://a.example', t: 'A', d: '', s: 'A' });
  assert.equal(await B.saveDownload('a.txt', new Uint8Array(1)), '/home/person/Downloads/a.txt');
});

test('download answers a byte array, an empty one for an empty file', async () => {
  const cases = [
    [new Uint8Array([9, 8, 7]).buffer, [9, 8, 7]],
    [new ArrayBuffer(0), []],
    [new Uint8Array([1, 2]), [1, 2]],
    [null, []],
  ];
  for (const [answer, expected] of cases) {
    const B = bridgeWith(fakeShell({ download: answer }));
    const bytes = await B.download('x');
    assert.equal(Object.prototype.toString.call(bytes), '[object Uint8Array]');
    assert.deepEqual([...bytes], expected);
  }
});

test('a rejection with a text becomes an Error carrying it; other reasons pass unchanged', async () => {
  const native = 'That link is not a web address.';
  let B = bridgeWith(fakeShell({ open_external: { reject: native } }));
  await assert.rejects(B.openExternal('nope'), (error) => { isPlainError(error, native); return true; });

  const reason = new TypeError('kept');
  B = bridgeWith(fakeShell({ config: { reject: reason } }));
  await assert.rejects(B.config(), (error) => error === reason);

  const object = { code: 5 };
  B = bridgeWith(fakeShell({ config: { reject: object } }));
  await assert.rejects(B.config(), (error) => error === object);

  // A native failure of api is not an ApiError: it passes through as the text.
  B = bridgeWith(fakeShell({ api: { reject: 'invalid args `path` for command `api`' } }));
  await assert.rejects(B.api('GET', 'x'), (error) => {
    isPlainError(error, 'invalid args `path` for command `api`');
    assert.equal(error.status, undefined);
    return true;
  });

  // A shell that throws at once still gives a rejected promise.
  B = bridgeWith({ invoke() { throw 'Command x not found'; }, listen() {} });
  await assert.rejects(B.invoke('x'), (error) => { isPlainError(error, 'Command x not found'); return true; });
});

test('api and upload: 2xx answers the body, anything else an ApiError', async () => {
  const offline = { error: { code: 'offline', message: 'Kavri Chat cannot reach its server. Check your connection.' } };
  const cases = [
    // [status, body, expected]: expected is the body, or {message, code, details} of the error.
    [200, { id: 1 }, { body: { id: 1 } }],
    [204, null, { body: null }],
    [299, 'ok', { body: 'ok' }],
    [300, null, { message: 'Kavri Chat cannot reach its server.', code: 'http_300', details: {} }],
    [404, { error: { message: 'No such channel.', code: 'not_found' } }, { message: 'No such channel.', code: 'not_found', details: {} }],
    [409, { error: { message: 'Taken.', code: 'conflict', details: { who: 2 } } }, { message: 'Taken.', code: 'conflict', details: { who: 2 } }],
    [502, null, { message: 'Kavri Chat cannot reach its server.', code: 'http_502', details: {} }],
    [500, '<html>oops</html>', { message: 'Kavri Chat cannot reach its server.', code: 'http_500', details: {} }],
    [422, { error: { message: '', code: '' } }, { message: 'Kavri Chat cannot reach its server.', code: 'http_422', details: {} }],
    [400, { error: 'bad' }, { message: 'Kavri Chat cannot reach its server.', code: 'http_400', details: {} }],
    [0, offline, { message: offline.error.message, code: 'offline', details: {} }],
    [0, { nothing: true }, { message: 'Kavri Chat cannot reach its server.', code: 'offline', details: {} }],
    [0, null, { message: 'Kavri Chat cannot reach its server.', code: 'offline', details: {} }],
    [401, { error: { code: 'unauthorized', message: 'Sign in to Kavri Chat again.' } }, { message: 'Sign in to Kavri Chat again.', code: 'unauthorized', details: {} }],
  ];
  for (const [status, body, expected] of cases) {
    for (const kind of ['api', 'upload']) {
      const B = bridgeWith(fakeShell({ [kind]: { status, body } }));
      const call = kind === 'api' ? B.api('GET', 'x') : B.upload(1, new Uint8Array(0));
      if ('body' in expected) {
        assert.deepEqual(await call, expected.body, `${kind} ${status}`);
        continue;
      }
      await assert.rejects(call, (error) => {
        isPlainError(error, expected.message);
        assert.equal(error.status, status);
        assert.equal(error.code, expected.code, `${kind} ${status}`);
        assert.deepEqual(plain(error.details), expected.details);
        return true;
      });
    }
  }
});

test('listen hands the handler the payload alone and answers the unsubscribe', async () => {
  const shell = fakeShell();
  const B = bridgeWith(shell);
  const seen = [];
  const unlisten = await B.listen('menu', (payload) => seen.push(payload));
  shell.fire('menu', { event: 'menu', id: 3, payload: 'settings' });
  assert.deepEqual(seen, ['settings']);
  unlisten();
  assert.equal(shell.listeners.has('menu'), false);
});

test('without the shell: commands reject with the host sentence, except setTheme and linkPreview', async () => {
  const B = bridgeWith(null);
  assert.equal(B.available, false);
  for (const run of [() => B.config(), () => B.api('GET', 'bootstrap'), () => B.upload(1, new Uint8Array(1)),
    () => B.download('x'), () => B.socketSend({}), () => B.invoke('anything')]) {
    await assert.rejects(run(), (error) => { isPlainError(error, 'Kavri Chat runs inside its desktop app.'); return true; });
  }
  assert.equal(await B.setTheme('dark'), undefined);
  assert.equal(await B.linkPreview('https://a.example'), null);
  let called = false;
  const unlisten = await B.listen('menu', () => { called = true; });
  assert.equal(typeof unlisten, 'function');
  unlisten();
  assert.equal(called, false);
});

test('the shell is read once, when the script runs', async () => {
  const context = loadScript('bridge.js', {});
  context.__KAVRI_SHELL__ = fakeShell();
  assert.equal(context.KavriBridge.available, false);
  await assert.rejects(context.KavriBridge.config(), /runs inside its desktop app/);
});
