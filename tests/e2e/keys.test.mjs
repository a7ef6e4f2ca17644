// Signing in to the app in the real program against devserver: the welcome
// gate, devserver's sign-in window, the handed-over key, the app with the keys
// open; a restart opens the app at once with the keys kept on this device.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Program, tempHome } from './support/program.mjs';
import { startDevserver } from '../../devserver/server.mjs';
import { identityOfVault, vaultKeyBytes } from '../../devserver/lib/kcrypto.mjs';

const PASSWORD = 'a password for the desktop';
const EMAIL = 'keys@kavri.test';

const wait = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(check, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const value = await check();
    if (value) return value;
    await wait(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function signInWindows() {
  try {
    return execFileSync('xdotool', ['search', '--name', '^Sign in to Kavri Chat$'], { encoding: 'utf8' }).trim().split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

let server;
let home;
let program;
let account;

before(async () => {
  server = await startDevserver({ port: 0, control: true });
  account = await server.control.createUser({ name: 'Key Holder', email: EMAIL, password: PASSWORD });
  home = tempHome();
});

after(async () => {
  await program?.stop();
  await server?.close();
  home?.cleanup();
});

const start = () => Program.start({ dataHome: home.dir, env: { KAVRI_CHAT_BASE_URL: server.origin } });
const screen = () => program.exec('return [document.body.dataset.screen, document.querySelector("#gate-card h1")?.textContent ?? null]');

test('signing in from the welcome gate reaches the app with the keys open', async () => {
  program = await start();
  await program.waitFor('document.body.dataset.screen === "gate"');
  assert.deepEqual(await screen(), ['gate', 'Welcome to Kavri Chat']);
  await program.exec('document.querySelector("#gate-card button").click(); return null;');

  await until(() => server.control.requests({ method: 'GET' }).some((r) => r.path.startsWith('/account/link/?')), 60000,
    'the sign-in page');
  const ids = await until(() => signInWindows().length && signInWindows(), 30000, 'the sign-in window');
  await wait(500); // the form is drawn and its e-mail field focused
  const id = ids[ids.length - 1];
  try { execFileSync('xdotool', ['windowfocus', '--sync', id], { stdio: 'ignore', timeout: 3000 }); } catch { /* focused */ }
  execFileSync('xdotool', ['type', '--delay', '15', EMAIL]);
  execFileSync('xdotool', ['key', 'Tab']);
  execFileSync('xdotool', ['type', '--delay', '15', PASSWORD]);
  execFileSync('xdotool', ['key', 'Return']);

  await program.waitFor('document.body.dataset.screen === "app" && !!state.keys', 60000);
  const held = await program.exec(`return {
    version: state.identity.version,
    ecdh: state.identity.ecdh,
    kept: !!load(localKeysKey(), null),
    trust: state.users.get(state.me.id).trust,
  };`);
  const derived = (await identityOfVault(await vaultKeyBytes(EMAIL, PASSWORD))).record;
  assert.deepEqual(held, { version: 1, ecdh: derived.ecdh, kept: true, trust: 'verified' });
  const stored = server.db.userById.get(account.id).identities;
  assert.deepEqual(stored.map((r) => [r.version, r.ecdh]), [[1, derived.ecdh]], 'the identity was registered once');
  await until(() => signInWindows().length === 0, 10000, 'the sign-in window to close');
});

test('after a restart the app opens with no gate and no sign-in', async () => {
  await program.stop();
  program = null;
  server.control.clearRequests();
  program = await start();
  // Without a sign-in nothing hands a key over: only the kept keys open the app.
  await program.waitFor('document.body.dataset.screen === "app" && !!state.keys', 30000);
  assert.equal(await program.exec('return handedVault'), null);
  assert.equal(server.control.requests({ method: 'GET' }).filter((r) => r.path.startsWith('/account/link/')).length, 0);
  assert.equal(server.control.requests({ method: 'POST', path: '/api/chat/v1/identity' }).length, 0);
  assert.deepEqual(signInWindows(), []);
});
