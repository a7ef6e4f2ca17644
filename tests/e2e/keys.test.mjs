// Signing in to the app in the real program against devserver: the welcome
// gate, devserver's sign-in window, the handed-over key, the app with the keys
// open; a restart opens the app at once with the keys kept on this device.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './support/program.mjs';
import { programSuite, startProgram, stopProgram, server, program } from './support/suite.mjs';
import { signInWindows, fillSignInForm } from './support/signin.mjs';
import { identityOfVault, vaultKeyBytes } from '../../devserver/lib/kcrypto.mjs';

const PASSWORD = 'a password for the desktop';
const EMAIL = 'keys@kavri.test';


let account;

programSuite({
  prepare: async () => { account = await server.control.createUser({ name: 'Key Holder', email: EMAIL, password: PASSWORD }); },
  start: false,
});

const screen = () => program.exec('return [document.body.dataset.screen, document.querySelector("#gate-card h1")?.textContent ?? null]');

test('signing in from the welcome gate reaches the app with the keys open', async () => {
  await startProgram();
  await program.waitFor('document.body.dataset.screen === "gate"');
  assert.deepEqual(await screen(), ['gate', 'Welcome to Kavri Chat']);
  await program.exec('document.querySelector("#gate-card button").click(); return null;');

  await until(() => server.control.requests({ method: 'GET' }).some((r) => r.path.startsWith('/account/link/?')), 'the sign-in page');
  const ids = await until(() => signInWindows().length && signInWindows(), 'the sign-in window');
  await fillSignInForm(ids[ids.length - 1], EMAIL, PASSWORD,
    () => program.exec('return document.body.dataset.screen === "app" && !!kavriTest.state.keys'));
  const held = await program.exec(`return {
    version: kavriTest.state.identity.version,
    ecdh: kavriTest.state.identity.ecdh,
    kept: !!kavriTest.load(kavriTest.localKeysKey(), null),
    trust: kavriTest.state.users.get(kavriTest.state.me.id).trust,
  };`);
  const derived = (await identityOfVault(await vaultKeyBytes(EMAIL, PASSWORD))).record;
  assert.deepEqual(held, { version: 1, ecdh: derived.ecdh, kept: true, trust: 'verified' });
  const stored = server.db.userById.get(account.id).identities;
  assert.deepEqual(stored.map((r) => [r.version, r.ecdh]), [[1, derived.ecdh]], 'the identity was registered once');
  await until(() => signInWindows().length === 0, 'the sign-in window to close');
});

test('after a restart the app opens with no gate and no sign-in', async () => {
  await stopProgram();
  server.control.clearRequests();
  await startProgram();
  // Without a sign-in nothing hands a key over: only the kept keys open the app.
  await program.waitFor('document.body.dataset.screen === "app" && !!kavriTest.state.keys');
  assert.equal(await program.exec('return kavriTest.handedVault'), null);
  assert.equal(server.control.requests({ method: 'GET' }).filter((r) => r.path.startsWith('/account/link/')).length, 0);
  assert.equal(server.control.requests({ method: 'POST', path: '/api/chat/v1/identity' }).length, 0);
  assert.deepEqual(signInWindows(), []);
});
