// The shell stand-in's live socket behaves as the program's: the texts and
// the states the page sees are the native side's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { ShellStandIn, REASON_PHRASES, refusedText, startChatServer, startStubServer, waitUntil } from '../support/index.mjs';

const native = (file) => readFileSync(fileURLToPath(new URL(`../../../src/socket/${file}`, import.meta.url)), 'utf8');

let server;
let stub;
let ada;
before(async () => {
  server = await startChatServer();
  stub = await startStubServer();
  const made = await server.control.createUser({ name: 'Ada', email: 'ada.socket@kavri.test' });
  ada = server.tokenFor(made.id);
});
after(() => Promise.all([server.close(), stub.close()]));

// A stand-in whose page only records the events it is sent.
function standIn(url = server.url) {
  const shell = new ShellStandIn({ server: url, token: ada.token });
  shell.events = [];
  shell.page = { evaluate: async (_fn, [event, payload]) => { shell.events.push([event, payload]); } };
  return shell;
}

const until = (condition, what) => waitUntil(condition, { what });

const send = (shell, text) => shell.handle('socket_send', { json: { text } }, null);
const connect = (shell) => shell.handle('socket_connect', { json: null }, null);
const states = (shell) => shell.events.filter(([event]) => event === 'socket').map(([, payload]) => payload);

test('the native texts: reconnecting, and the reason phrases of a refused upgrade', () => {
  assert.match(native('socket.h'), /reconnecting_text = "Kavri Chat is reconnecting\.";/);
  const table = /standard_reason\(unsigned status\) \{([\s\S]*?)default:/.exec(native('run_socket.cpp'))[1];
  const phrases = Object.fromEntries([...table.matchAll(/case (\d+): return "([^"]*)";/g)].map(([, code, text]) => [code, text]));
  assert.deepEqual(REASON_PHRASES, phrases);
  assert.equal(refusedText(599), 'the server refused the socket (HTTP 599 <unknown status code>)');
});

test('socket_send with no connection fails as the program does', async () => {
  const shell = standIn();
  assert.deepEqual(await send(shell, '{"type":"ping"}'), { error: 'Kavri Chat is reconnecting.' });
});

test('texts sent while connecting wait and go out in order; a second connect keeps the connection and reports it open', async () => {
  const shell = standIn(stub.url);
  try {
    assert.deepEqual(await connect(shell), { value: null });
    // Still in the handshake: queued, not refused.
    assert.deepEqual(await send(shell, 'one'), { value: null });
    assert.deepEqual(await connect(shell), { value: null });
    assert.deepEqual(await send(shell, 'two'), { value: null });
    await until(() => stub.sockets.size === 1 && [...stub.sockets][0].received.length === 2, 'both texts');
    assert.deepEqual([...stub.sockets][0].received, ['one', 'two']);

    // Open: connecting again changes nothing but the report.
    assert.deepEqual(await connect(shell), { value: null });
    await send(shell, 'three');
    await until(() => [...stub.sockets][0].received.length === 3, 'the third text');
    assert.equal(stub.sockets.size, 1);
    assert.equal(stub.requests.filter((r) => r.method === 'WS').length, 1);
    assert.deepEqual(states(shell), [{ state: 'open' }, { state: 'open' }, { state: 'open' }]);
  } finally {
    shell.closeSocket();
  }
  await until(() => stub.sockets.size === 0, 'the socket to close');
});

test('how a connection ends: a refused upgrade names the status, a close without a status is 1000, sign-out is silent', async () => {
  const shell = standIn();
  server.control.socket({ refuse: 401 });
  try {
    await connect(shell);
    await send(shell, '{"type":"ping"}');
    await until(() => states(shell).length === 1, 'the refusal');
  } finally {
    server.control.socket({ refuse: null });
  }
  assert.deepEqual(states(shell), [{ code: 1006, reason: 'the server refused the socket (HTTP 401 Unauthorized)', state: 'closed' }]);
  assert.deepEqual(await send(shell, '{"type":"ping"}'), { error: 'Kavri Chat is reconnecting.' });

  await connect(shell);
  await until(() => states(shell).length === 2, 'the open socket');
  server.hub.closeAll();
  await until(() => states(shell).length === 3, 'the close');
  assert.deepEqual(states(shell).at(-1), { code: 1000, reason: '', state: 'closed' });

  await connect(shell);
  await until(() => states(shell).length === 4, 'the open socket');
  await shell.handle('sign_out', { json: null }, null);
  await until(() => server.control.openSockets() === 0, 'the socket to close');
  assert.deepEqual(await connect(shell), { error: 'Sign in to Kavri Chat again.' });
  assert.equal(states(shell).length, 4, 'nothing is reported after sign-out');
});
