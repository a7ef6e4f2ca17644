// The cryptography library inside a real browser engine: the fixed vectors of
// tests/page/unit/crypto-vectors.mjs, the stored handoff entry in the real
// IndexedDB across a reload, and the benchmark page's plumbing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { launchBrowser } from '../support/index.mjs';

const ROOT = new URL('../../../', import.meta.url);
const FILES = {
  '/ui/crypto.js': 'text/javascript',
  '/tests/page/unit/crypto-vectors.mjs': 'text/javascript',
  '/bench/crypto/page.html': 'text/html',
  '/bench/crypto/measure.js': 'text/javascript',
  '/bench/crypto/page.js': 'text/javascript',
};
const BLANK = '<!doctype html><meta charset="utf-8"><script src="/ui/crypto.js"></script>';

const server = createServer((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  if (path === '/blank.html') {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    return res.end(BLANK);
  }
  if (!FILES[path]) {
    res.writeHead(404);
    return res.end();
  }
  res.writeHead(200, { 'content-type': FILES[path] + '; charset=utf-8', 'cache-control': 'no-store' });
  res.end(readFileSync(new URL('.' + path, ROOT)));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;
const browser = await launchBrowser();
after(async () => {
  await browser.close();
  server.close();
});

test('every vector and format case passes in the browser', async () => {
  const page = await browser.newPage();
  await page.goto(origin + '/blank.html');
  const result = await page.evaluate(async () => {
    const { runCryptoVectors } = await import('/tests/page/unit/crypto-vectors.mjs');
    return runCryptoVectors(window.KavriCrypto);
  });
  assert.deepEqual(result.failed, []);
  assert.ok(result.passed >= 19);
  await page.close();
});

test('a handoff started before a reload opens after it, from IndexedDB', async () => {
  const page = await browser.newPage();
  await page.goto(origin + '/blank.html');
  const pk = await page.evaluate(() => KavriCrypto.handoffStart());
  await page.reload();
  const opened = await page.evaluate(async (pk) => {
    const subtle = crypto.subtle;
    const enc = new TextEncoder();
    const b = (s) => Uint8Array.from(atob(s.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
    const b64 = (x) => btoa(String.fromCharCode(...new Uint8Array(x)));
    const peer = await subtle.importKey('spki', b(pk), { name: 'ECDH', namedCurve: 'P-256' }, false, []);
    const eph = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
    const epk = await subtle.exportKey('spki', eph.publicKey);
    const shared = await subtle.deriveBits({ name: 'ECDH', public: peer }, eph.privateKey, 256);
    const base = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
    const kek = await subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: await subtle.digest('SHA-256', epk),
      info: enc.encode('kavri/vault-handoff/v1') }, base, { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const ct = await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: enc.encode('kavri/vault-handoff/v1|eve@example.com') },
      kek, crypto.getRandomValues(new Uint8Array(32)));
    const value = [b64(enc.encode('Eve@Example.com')), b64(epk), b64(iv), b64(ct)].join('.');
    const first = await KavriCrypto.handoffOpen(value);
    await new Promise((r) => setTimeout(r, 100));
    let second;
    try {
      await KavriCrypto.handoffOpen(value);
      second = 'opened';
    } catch (e) {
      second = e.message;
    }
    return { email: first.email, second };
  }, pk);
  assert.deepEqual(opened, { email: 'eve@example.com', second: 'bad-handoff' });
  await page.close();
});

test('the benchmark page puts its result into the title', async () => {
  const page = await browser.newPage();
  await page.goto(origin + '/bench/crypto/page.html?quick&iterations=1000');
  await page.waitForFunction(() => document.title.startsWith('{'), null, { timeout: 120000 });
  const result = JSON.parse(await page.title());
  assert.equal(result.error, undefined);
  for (const key of ['seal_per_second', 'bare_sign_encrypt_per_second', 'seal_ratio', 'open_ratio', 'identity_total_ms']) {
    assert.equal(typeof result[key], 'number', key);
  }
  await page.close();
});
