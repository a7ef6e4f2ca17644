// The cryptography suite's fixed vectors inside the program's own page,
// whose Web Cryptography is WebKit's, not Node's or Chromium's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { programSuite, program } from './support/suite.mjs';

const vectors = readFileSync(new URL('../page/unit/crypto-vectors.mjs', import.meta.url), 'utf8')
  .replace(/^export \{[^}]*\};?$/gm, '')
  .replace(/^export /gm, '');

programSuite({ server: false });

test('the fixed vectors hold in WebKitGTK', async () => {
  // The suite travels as the automation script itself: the page's policy
  // allows no evaluation of text.
  const result = await program.exec(`${vectors}\nreturn await runCryptoVectors(window.KavriCrypto);`);
  assert.deepEqual(result.failed, [], JSON.stringify(result.failed, null, 2));
  assert.ok(result.passed > 0);
});

test('device_secret answers the same 44-character secret each time', async () => {
  const [a, b] = await program.exec(`return [await window.__KAVRI_SHELL__.invoke('device_secret', {}),
    await window.__KAVRI_SHELL__.invoke('device_secret', {})];`);
  assert.match(a, /^[A-Za-z0-9+/]{43}=$/);
  assert.equal(a, b);
});
