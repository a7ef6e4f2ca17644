import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startTestServer, call } from '../testkit.mjs';
import { kavriCrypto } from '../lib/kcrypto.mjs';

const PASSWORD = 'correct horse battery staple';
let server;
let account;
let kc;

before(async () => {
  kc = kavriCrypto();
  server = await startTestServer();
  account = await server.control.createUser({ name: 'Ada Lovelace', email: 'Ada@Kavri.test', password: PASSWORD, identity: true });
});
after(async () => {
  await server.close();
});

// The one-time values the program makes for a sign-in.
function oneTime() {
  const verifier = crypto.randomBytes(48).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const state = crypto.randomBytes(24).toString('base64url');
  return { verifier, challenge, state };
}

async function signIn({ challenge, state, vaultPk = '', email = 'ada@kavri.test', password = PASSWORD }) {
  const form = new URLSearchParams({ challenge, state, device: 'Mac', email, password });
  if (vaultPk) form.set('vault_pk', vaultPk);
  return fetch(`${server.origin}/account/link/`, {
    method: 'POST',
    body: form,
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    redirect: 'manual',
  });
}

test('the sign-in page takes the program\u2019s query and refuses malformed ones', async () => {
  const { challenge, state } = oneTime();
  const vaultPk = await kc.handoffStart();
  const q = new URLSearchParams({ challenge, state, device: 'Mac', vault_pk: vaultPk, prompt: 'login' });
  const ok = await fetch(`${server.origin}/account/link/?${q}`);
  assert.equal(ok.status, 200);
  const html = await ok.text();
  assert.match(html, /type="password"/);
  for (const [k, v] of q) assert.ok(html.includes(`name="${k}" value="${v}"`), k);
  assert.match(ok.headers.get('content-security-policy'), /default-src 'none'/);
  const bad = [
    { challenge: challenge.slice(1), state },
    { challenge, state: state.slice(0, 15) },
    { challenge: `${challenge.slice(1)}+`, state },
    { challenge, state, vault_pk: vaultPk.slice(1) },
  ];
  for (const params of bad) {
    const r = await fetch(`${server.origin}/account/link/?${new URLSearchParams(params)}`);
    assert.equal(r.status, 400, JSON.stringify(params));
  }
});

test('a wrong password shows the form again with an error', async () => {
  const r = await signIn({ ...oneTime(), password: 'wrong' });
  assert.equal(r.status, 401);
  assert.match(await r.text(), /do not match/);
  const unknown = await signIn({ ...oneTime(), email: 'nobody@kavri.test' });
  assert.equal(unknown.status, 401);
});

test('sign-in hands over the vault key wrapped for the program and the exchange gives a device token once', async () => {
  const { verifier, challenge, state } = oneTime();
  const vaultPk = await kc.handoffStart();
  const r = await signIn({ challenge, state, vaultPk });
  assert.equal(r.status, 303);
  const location = new URL(r.headers.get('location'), server.origin);
  assert.equal(location.origin, server.origin);
  assert.equal(location.pathname, '/account/link/done/');
  assert.equal(location.searchParams.get('state'), state);
  const code = location.searchParams.get('code');
  assert.ok(code);
  assert.ok(location.hash.startsWith('#vault='));
  // The program opens the handoff and derives the identity the server holds.
  const handed = await kc.handoffOpen(location.hash.slice('#vault='.length));
  assert.equal(handed.email, 'ada@kavri.test');
  const derived = await kc.deriveIdentity(handed.hkdf);
  const fromPassword = await kc.deriveIdentity((await kc.passwordKeys('ada@kavri.test', PASSWORD)).hkdf);
  assert.ok(kc.sameKeys(derived.record, fromPassword.record));
  const stored = server.db.currentIdentity(server.db.userById.get(account.id));
  assert.ok(kc.sameKeys(derived.record, stored));
  assert.deepEqual(stored.kdf, { alg: 'kavri-identity/v1' });
  assert.equal(stored.sealed, '');

  const exchange = await call(server, null, 'POST', 'link/exchange', { code, device_name: 'Mac', verifier });
  assert.equal(exchange.status, 200);
  assert.equal(typeof exchange.body.token, 'string');
  assert.equal(exchange.body.user, account.id);
  assert.equal(typeof exchange.body.device, 'string');
  const boot = await call(server, exchange.body.token, 'GET', 'bootstrap');
  assert.equal(boot.status, 200);
  assert.equal(boot.body.device, exchange.body.device);
  const devices = (await call(server, exchange.body.token, 'GET', 'devices')).body.devices;
  assert.equal(devices.find((d) => d.current).name, 'Mac');

  const reused = await call(server, null, 'POST', 'link/exchange', { code, device_name: 'Mac', verifier });
  assert.equal(reused.status, 400);
  assert.equal(reused.body.error.code, 'invalid_code');
  assert.equal(typeof reused.body.error.message, 'string');
});

test('the exchange refuses a wrong verifier, and the code is spent by that attempt', async () => {
  const { verifier, challenge, state } = oneTime();
  const r = await signIn({ challenge, state });
  const location = new URL(r.headers.get('location'), server.origin);
  assert.equal(location.hash, '', 'no handoff key, no vault');
  const code = location.searchParams.get('code');
  const wrong = await call(server, null, 'POST', 'link/exchange', { code, device_name: 'Mac', verifier: oneTime().verifier });
  assert.equal(wrong.status, 400);
  assert.equal(wrong.body.error.code, 'invalid_verifier');
  const late = await call(server, null, 'POST', 'link/exchange', { code, device_name: 'Mac', verifier });
  assert.equal(late.status, 400);
  assert.equal(late.body.error.code, 'invalid_code');
  const junk = await call(server, null, 'POST', 'link/exchange', { code: 'made-up', device_name: 'Mac', verifier });
  assert.equal(junk.status, 400);
});

test('after a password change the old password no longer signs in, and the identity stays the old one', async () => {
  const made = await server.control.createUser({ name: 'Grace', email: 'grace@kavri.test', password: 'first password', identity: true });
  const before = server.db.currentIdentity(server.db.userById.get(made.id));
  await fetch(`${server.origin}/__control/passwords`, { method: 'POST', body: JSON.stringify({ user: made.id, password: 'second password' }) });
  assert.equal((await signIn({ ...oneTime(), email: 'grace@kavri.test', password: 'first password' })).status, 401);
  const { challenge, state } = oneTime();
  const vaultPk = await kc.handoffStart();
  const r = await signIn({ challenge, state, vaultPk, email: 'grace@kavri.test', password: 'second password' });
  assert.equal(r.status, 303);
  const handed = await kc.handoffOpen(new URL(r.headers.get('location'), server.origin).hash.slice('#vault='.length));
  const derived = await kc.deriveIdentity(handed.hkdf);
  assert.ok(!kc.sameKeys(derived.record, before), 'the program will offer to carry the keys over');
  assert.equal(server.db.currentIdentity(server.db.userById.get(made.id)).version, 1);
});
