// Update checks in the real program: the Help item and `config.updates`
// follow APPIMAGE (an empty value counts) and the build's update key, and a
// check against a plain-http update server fails with its dialog and line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Program, tempHome, binary, keyedBinary, pressKeys, windowTitles } from './support/program.mjs';

const secureText = 'The configured updater endpoint must use a secure protocol like `https`.';
const failedTitle = '^Update check failed$';
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(check, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return true;
    await wait(100);
  }
  return false;
}

// Help › Check for Updates… from the keyboard: F10 opens the menu bar, Left
// wraps round to Help, Down selects its one item when it is enabled.
async function chooseCheckForUpdates() {
  for (const key of ['F10', 'Left', 'Down', 'Return']) {
    pressKeys(key);
    await wait(200);
  }
}

async function withProgram(options, body) {
  const home = tempHome();
  const program = await Program.start({ dataHome: home.dir, ...options });
  try {
    await body(program);
  } finally {
    await program.stop();
    home.cleanup();
  }
}

const config = (program) => program.exec('return await window.__KAVRI_SHELL__.invoke("config", {})');
const checkFromPage = (program) => program.exec('return await window.__KAVRI_SHELL__.invoke("check_for_updates", {})');

test('with APPIMAGE and a key, the Help item checks and an http update server fails the check', async () => {
  await withProgram({ program: keyedBinary, env: { APPIMAGE: '', KAVRI_UPDATES_URL: 'http://127.0.0.1:9/' } }, async (program) => {
    assert.equal((await config(program)).updates, true);
    // The page's command answers once the outcome is shown.
    assert.equal(await checkFromPage(program), null);
    assert.deepEqual(windowTitles(failedTitle), ['Update check failed']);
    // The menu item, chosen from the keyboard (retried while the menu bar is not yet ready for keys).
    let shown = false;
    for (let attempt = 0; attempt < 5 && !shown; attempt++) {
      await chooseCheckForUpdates();
      shown = await until(() => windowTitles(failedTitle).length === 2, 5000);
      if (!shown) pressKeys('Escape');
    }
    assert.ok(shown, 'choosing Check for Updates… puts up a second "Update check failed"');
    assert.ok(await until(() => program.stderr.split(`[updates] ${secureText}\n`).length - 1 === 2), program.stderr);
  });
});

const off = [
  { what: 'without APPIMAGE', program: keyedBinary, env: { KAVRI_UPDATES_URL: 'http://127.0.0.1:9/' }, line: null },
  {
    what: 'in a build without an update key',
    program: binary,
    env: { APPIMAGE: '', KAVRI_UPDATES_URL: 'http://127.0.0.1:9/' },
    line: '[updates] this build has no update key, so it does not check for updates\n',
  },
];
for (const c of off) {
  test(`${c.what}, update checks are off`, async () => {
    await withProgram({ program: c.program, env: c.env }, async (program) => {
      assert.equal((await config(program)).updates, false);
      assert.equal(await checkFromPage(program), null);
      await chooseCheckForUpdates();
      pressKeys('Escape');
      // A check would have put up its dialog by now; the page's own check came back already.
      await wait(2000);
      assert.deepEqual(windowTitles(failedTitle), []);
      assert.ok(!program.stderr.includes(secureText), program.stderr);
      if (c.line) assert.equal(program.stderr.split(c.line).length - 1, 1, program.stderr);
    });
  });
}
