// The sign-in window of the real program against devserver: its address,
// completing the form, closing it by hand, a second sign-in replacing the
// first, the code exchange, sign-out, and a sign-in page that tries to reach
// the command bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { binary, until, thisComputerName } from './support/program.mjs';
import { programSuite, server, home, program } from './support/suite.mjs';
import { signInWindows, fillSignInForm } from './support/signin.mjs';
import { vaultKeyBytes } from '../../devserver/lib/kcrypto.mjs';

const AGENT =
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15';
const PASSWORD = 'correct horse battery staple';
const xclose = process.env.KAVRI_XCLOSE || join(dirname(binary), 'kavri_xclose');

const wait = (ms) => new Promise((r) => setTimeout(r, ms));

const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
function oneTimeValues() {
  const verifier = b64url(crypto.randomBytes(48));
  const challenge = b64url(crypto.createHash('sha256').update(verifier).digest());
  const state = b64url(crypto.randomBytes(24));
  return { verifier, challenge, state };
}

// Opens a handed-over vault value ("address.epk.iv.ct", base64url parts)
// with the private half of the handoff key.
async function openHandoff(value, privateKey, email) {
  const { subtle } = crypto.webcrypto;
  const [, epk, iv, ct] = value.split('.').map((p) => Buffer.from(p, 'base64url'));
  const peer = await subtle.importKey('spki', epk, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  const shared = await subtle.deriveBits({ name: 'ECDH', public: peer }, privateKey, 256);
  const base = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
  const salt = new Uint8Array(await subtle.digest('SHA-256', epk));
  const info = 'kavri/vault-handoff/v1';
  const kek = await subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt, info: Buffer.from(info) }, base,
    { name: 'AES-GCM', length: 256 }, false, ['decrypt']);
  return Buffer.from(await subtle.decrypt({ name: 'AES-GCM', iv, additionalData: Buffer.from(`${info}|${email}`) }, kek, ct));
}

function closeByHand(id) {
  execFileSync(xclose, [id]);
}

let account;
let dataDir;
const downloads = () => join(home.dir, 'Downloads');

const events = () => program.exec('window.linkKeys.splice(0); return window.linkEvents.splice(0)');
const invoke = (cmd, args = {}) =>
  program.exec('return window.__KAVRI_SHELL__.invoke(arguments[0], arguments[1])', cmd, args);
const refusal = (cmd, args = {}) =>
  program.exec(
    'return window.__KAVRI_SHELL__.invoke(arguments[0], arguments[1]).then(() => "resolved", (e) => String(e))',
    cmd,
    args,
  );
const linkStart = (v, extra = {}) =>
  invoke('link_start', { challenge: v.challenge, state: v.state, vaultPk: '', prompt: '', ...extra });
const pageRequests = (path) => server.control.requests({ method: 'GET' }).filter((r) => r.path.startsWith(path));

programSuite({
  prepare: async () => {
    account = await server.control.createUser({ name: 'Sign In', email: 'signin@kavri.test', password: PASSWORD });
    dataDir = join(home.dir, 'chat.kavri.desktop');
    // A home and a downloads folder of the test's own, where a download the
    // program let through would land.
    mkdirSync(join(home.dir, 'config'), { recursive: true });
    mkdirSync(downloads());
    writeFileSync(join(home.dir, 'config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads()}"\n`);
    return { env: { KAVRI_CHAT_BASE_URL: server.origin, HOME: home.dir, XDG_CONFIG_HOME: join(home.dir, 'config') } };
  },
  ready: () => program.exec(`
    window.linkEvents = [];
    window.linkKeys = [];
    await window.__KAVRI_SHELL__.listen('link', (e) => {
      window.linkEvents.push(e.payload);
      window.linkKeys.push(Object.keys(e.payload).join(','));
    });`),
  beforeStop: () => {
    for (const id of signInWindows()) {
      try { closeByHand(id); } catch { /* gone */ }
    }
  },
});

const linkEvents = () => program.exec('return window.linkEvents.slice()');

// Waits until no sign-in window is left and the page heard `count` link
// events, then lets a moment pass so that one too many would show too.
async function settle(count = 0) {
  await until(() => signInWindows().length === 0, 'the sign-in window to close');
  await until(async () => (await linkEvents()).length >= count, `${count} link events`);
  await wait(300);
}

test('malformed one-time values open no window', async () => {
  const v = oneTimeValues();
  assert.equal(await refusal('link_start', { challenge: v.challenge.slice(1), state: v.state, vaultPk: '', prompt: '' }),
    'That sign-in request is malformed.');
  assert.equal(await refusal('link_start', { challenge: v.challenge, state: v.state + '=', vaultPk: '', prompt: '' }),
    'That sign-in request is malformed.');
  await wait(300);
  assert.deepEqual(signInWindows(), []);
});

test('the sign-in window opens on the sign-in page with the one-time values', async () => {
  server.control.clearRequests();
  const v = oneTimeValues();
  assert.equal(await linkStart(v, { prompt: 'login' }), null);
  const [seen] = await until(() => {
    const r = pageRequests('/account/link/');
    return r.length ? r : null;
  }, 'the sign-in page request');
  const device = new URLSearchParams({ device: thisComputerName() }).toString();
  assert.equal(seen.path, `/account/link/?challenge=${v.challenge}&state=${v.state}&${device}&prompt=login`);
  assert.equal(seen.headers['user-agent'], AGENT);
  assert.ok(!('authorization' in seen.headers));
  await until(() => signInWindows().length > 0, 'the sign-in window');
  for (const id of signInWindows()) closeByHand(id);
  await settle(1);
  assert.deepEqual(await events(), [{ error: 'cancelled' }]);
});

test('completing the form sends one link event, closes the window, and the code exchange signs in', async () => {
  const v = oneTimeValues();
  const { subtle } = crypto.webcrypto;
  const handoff = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
  const vaultPk = b64url(new Uint8Array(await subtle.exportKey('spki', handoff.publicKey)));
  assert.equal(vaultPk.length, 122);
  await linkStart(v, { vaultPk });
  const [page] = await until(() => {
    const r = pageRequests('/account/link/?challenge=' + v.challenge);
    return r.length ? r : null;
  }, 'the sign-in page');
  assert.ok(page.path.endsWith(`&${new URLSearchParams({ device: thisComputerName() })}&vault_pk=${vaultPk}`), page.path);
  const ids = await until(() => signInWindows().length && signInWindows(), 'the sign-in window');
  const got = await fillSignInForm(ids[ids.length - 1], account.email, PASSWORD, async () => {
    const e = await linkEvents();
    return e.length ? e : null;
  });
  await settle(1);
  assert.deepEqual(await program.exec('return window.linkKeys.slice()'), ['code,state,vault']);
  const all = await events();
  assert.equal(all.length, 1, JSON.stringify(all));
  assert.equal(all[0].state, v.state);
  // The wrapped vault key arrives exactly as the sign-in pages wrote it.
  const opened = await openHandoff(all[0].vault, handoff.privateKey, account.email);
  assert.deepEqual(opened, Buffer.from(await vaultKeyBytes(account.email, PASSWORD)));
  assert.ok(all[0].code.length > 10);
  assert.deepEqual(got[0], all[0]);
  // The completion page itself is never loaded.
  assert.equal(pageRequests('/account/link/done/').length, 0);

  assert.equal((await invoke('config')).signed_in, false);
  server.control.clearRequests();
  const answer = await invoke('link_finish', { code: all[0].code, verifier: v.verifier });
  assert.deepEqual(answer, { user: account.id });
  const [exchange] = server.control.requests({ method: 'POST', path: '/api/chat/v1/link/exchange' });
  assert.deepEqual(JSON.parse(exchange.body.toString('utf8')), { code: all[0].code, device_name: thisComputerName(), verifier: v.verifier });
  assert.ok(!('authorization' in exchange.headers));

  assert.equal((await invoke('config')).signed_in, true);
  const stored = JSON.parse(readFileSync(join(dataDir, 'sessions.json'), 'utf8'));
  assert.deepEqual(Object.keys(stored), [server.origin]);
  assert.equal(stored[server.origin].user, account.id);
  const device = server.db.deviceById.get(stored[server.origin].device);
  // The device is recorded under this computer's name, which Settings lists.
  assert.equal(device?.name, thisComputerName());
  assert.notEqual(device?.name, 'Mac');

  const me = await invoke('api', { method: 'GET', path: 'devices', body: null });
  assert.equal(me.status, 200);
  const [listed] = server.control.requests({ method: 'GET', path: '/api/chat/v1/devices' });
  assert.equal(listed.headers.authorization, `Bearer ${stored[server.origin].token}`);
});

test('sign-out deletes this device and forgets the session', async () => {
  const stored = JSON.parse(readFileSync(join(dataDir, 'sessions.json'), 'utf8'))[server.origin];
  assert.ok(stored, 'signed in by the previous test');
  // With the live socket open: it closes, and the page is told nothing.
  await program.exec(`
    window.socketEvents = [];
    await window.__KAVRI_SHELL__.listen('socket', (e) => window.socketEvents.push(e.payload));`);
  await invoke('socket_connect');
  await until(() => program.exec('return window.socketEvents.length === 1'), 'the socket to open');
  assert.equal(server.control.openSockets(), 1);
  server.control.clearRequests();
  assert.equal(await invoke('sign_out'), null);
  await until(() => server.control.openSockets() === 0, 'the socket to close');
  const deletes = server.control.requests({ method: 'DELETE' });
  assert.equal(deletes.length, 1);
  assert.equal(deletes[0].path, `/api/chat/v1/devices/${stored.device}`);
  assert.equal(deletes[0].headers.authorization, `Bearer ${stored.token}`);
  assert.equal(server.db.deviceById.has(stored.device), false);
  assert.equal((await invoke('config')).signed_in, false);
  assert.equal(readFileSync(join(dataDir, 'sessions.json'), 'utf8'), '{}');
  const after = await invoke('api', { method: 'GET', path: 'devices', body: null });
  assert.equal(after.status, 401);
  await wait(500);
  assert.deepEqual(await program.exec('return window.socketEvents'), [{ state: 'open' }]);
  // Signing out again sends nothing.
  server.control.clearRequests();
  assert.equal(await invoke('sign_out'), null);
  assert.equal(server.control.requests({ method: 'DELETE' }).length, 0);
});

test('a second sign-in closes the first window without a cancellation', async () => {
  server.control.clearRequests();
  await linkStart(oneTimeValues());
  await until(() => signInWindows().length > 0, 'the first window');
  const v2 = oneTimeValues();
  await linkStart(v2);
  await until(() => pageRequests('/account/link/?challenge=' + v2.challenge).length, 'the second page');
  const left = await until(() => signInWindows().length === 1 && signInWindows(), 'only the second window to be left');
  await wait(300);
  assert.deepEqual(await events(), []);
  for (const id of left) closeByHand(id);
  await settle(1);
  assert.deepEqual(await events(), [{ error: 'cancelled' }]);
});

test('a page in the sign-in window cannot reach the command bridge; its security check shows', async () => {
  // The sign-in page is replaced by one that tries every way to the bridge
  // and reports what it found to the server.
  server.control.fault({
    method: 'GET',
    path: '/account/link/',
    status: 200,
    times: 1,
    content_type: 'text/html; charset=utf-8',
    raw: `<!doctype html><title>probe</title><div class="cf-turnstile"></div><script>
      (async () => {
        const found = { shell: typeof window.__KAVRI_SHELL__, emit: typeof window.__KAVRI_SHELL_EMIT__ };
        const later = document.createElement('div');
        later.className = 'cf-turnstile';
        document.body.appendChild(later);
        await new Promise((r) => setTimeout(r, 50));
        found.check = [...document.querySelectorAll('.cf-turnstile')].map((e) => e.getAttribute('data-appearance'));
        for (const url of ['ipc://localhost/config', 'ipc://localhost/sign_out']) {
          try {
            const r = await fetch(url, { method: 'POST', body: '{}' });
            found[url] = 'answered ' + r.status;
          } catch (e) { found[url] = 'refused'; }
        }
        try { await fetch('kavri://localhost/index.html'); found.app = 'answered'; } catch (e) { found.app = 'refused'; }
        await fetch('/probe?' + encodeURIComponent(JSON.stringify(found)));
        location.href = 'kavri://localhost/index.html';
        setTimeout(() => fetch('/probe-after?' + encodeURIComponent(location.href)), 500);
      })();
    </script>`,
  });
  server.control.clearRequests();
  await linkStart(oneTimeValues());
  const [probe] = await until(() => {
    const r = pageRequests('/probe?');
    return r.length ? r : null;
  }, 'the probe report');
  const found = JSON.parse(decodeURIComponent(probe.path.slice('/probe?'.length)));
  assert.deepEqual(found, {
    shell: 'undefined',
    emit: 'undefined',
    check: ['always', 'always'],
    'ipc://localhost/config': 'refused',
    'ipc://localhost/sign_out': 'refused',
    app: 'refused',
  });
  const [afterNav] = await until(() => {
    const r = pageRequests('/probe-after?');
    return r.length ? r : null;
  }, 'the second report');
  assert.match(decodeURIComponent(afterNav.path), /^\/probe-after\?http:\/\/127\.0\.0\.1:\d+\/account\/link\//);
  for (const id of signInWindows()) closeByHand(id);
  await settle(1);
  assert.deepEqual(await events(), [{ error: 'cancelled' }]);
  assert.equal((await invoke('config')).signed_in, false);
});

test('a sign-in page that answers with an attachment puts nothing into Downloads', async () => {
  server.control.fault({
    method: 'GET', path: '/account/link/', status: 200, times: 1, content_type: 'application/x-sh',
    raw: '#!/bin/sh\necho planted\n', headers: { 'content-disposition': 'attachment; filename="planted.sh"' },
  });
  server.control.clearRequests();
  await linkStart(oneTimeValues());
  await until(() => pageRequests('/account/link/').length > 0, 'the sign-in page request', 10000);
  // A download that went through would land within moments of the answer;
  // give it ample time to show before deciding that none came.
  const saved = await until(() => readdirSync(downloads()).length > 0, 'a download', 10000).catch(() => false);
  assert.equal(saved, false, `saved: ${readdirSync(downloads())}`);
  for (const id of signInWindows()) closeByHand(id);
  await settle();
  assert.deepEqual(await events(), [{ error: 'cancelled' }]);
  const planted = readdirSync(home.dir, { recursive: true }).filter((p) => /planted/.test(p));
  assert.deepEqual(planted, [], 'nothing saved anywhere in the home folder');
});

test('an unfinished completion address closes the window with a cancellation', async () => {
  server.control.fault({
    method: 'GET', path: '/account/link/', status: 200, times: 1, content_type: 'text/html',
    raw: `<!doctype html><script>location.href = '/account/link/done/?code=only-a-code';</script>`,
  });
  await linkStart(oneTimeValues());
  await settle(1);
  assert.deepEqual(await events(), [{ error: 'cancelled' }]);
});

test('the data folder holds no session after the run', () => {
  assert.ok(existsSync(join(dataDir, 'sessions.json')));
  assert.deepEqual(JSON.parse(readFileSync(join(dataDir, 'sessions.json'), 'utf8')), {});
});
