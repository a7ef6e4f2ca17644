// A whole update as a person meets it: two AppImages of the program (this
// version, A, and a later one, B) made with one test key; B's release served
// signed from an HTTPS update server on loopback that the program trusts in
// a mount namespace of its own (a CA bundle with the test's authority bound
// over the system's). A runs as the AppImage itself, so its own runtime sets
// APPIMAGE and APPDIR. Help › Check for Updates… first meets a tampered B,
// which is refused while A runs on unchanged; then the real B, and Restart
// Now brings the program back as B from the same path, still signed in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { signedInProgram, Program, tempHome, until, pressKeys, windowTitles } from './support/program.mjs';
import { startTestServer, keyedPerson } from '../../devserver/testkit.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = join(root, 'build');
const versionA = JSON.parse(readFileSync(join(root, 'config', 'app.json'), 'utf8')).version;
const versionB = `${versionA}.next`;
const sha = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
const wait = (ms) => new Promise((r) => setTimeout(r, ms));

let work, server, person, updates, offered, requests = [];
let image, imageA, imageB, packages;

function makeImage(program, output) {
  execFileSync(join(root, 'tools', 'make-appimage.sh'),
    [join(build, program), join(build, 'kavri-appimage-runtime'), join(build, 'packaging'), output], { stdio: 'ignore' });
}

// A test certificate authority and the update server's certificate for 127.0.0.1.
function certificates(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  run('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Kavri update test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  run('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  writeFileSync(join(dir, 'san.ext'), 'subjectAltName=IP:127.0.0.1\n');
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '2', '-extfile', 'san.ext');
  const bundle = join(dir, 'bundle.pem');
  writeFileSync(bundle, readFileSync('/etc/ssl/certs/ca-certificates.crt', 'utf8') + readFileSync(join(dir, 'ca.pem'), 'utf8'));
  return { key: readFileSync(join(dir, 'server.key')), cert: readFileSync(join(dir, 'server.pem')), bundle };
}

// The running copy of the AppImage at `path`: the process whose file it is.
function processOf(path) {
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) === path) return Number(pid);
    } catch { /* gone, or not ours to read */ }
  }
  return 0;
}

function inspectorOf(pid) {
  const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
  return env.find((e) => e.startsWith('WEBKIT_INSPECTOR_SERVER='))?.split('=')[1];
}

// Help › Check for Updates… from the keyboard, retried while the menu bar is
// not yet ready for keys; answers once a window titled `title` is up.
async function checkFromMenu(title) {
  const before = windowTitles(title).length;
  for (let attempt = 0; attempt < 4; attempt++) {
    for (const key of ['F10', 'Left', 'Down', 'Return']) {
      pressKeys(key);
      await wait(200);
    }
    try {
      return await until(() => windowTitles(title).length > before, `a "${title}" window`, 20000);
    } catch {
      pressKeys('Escape');
    }
  }
  throw new Error(`Check for Updates… put up no "${title}"`);
}

// Presses `key` in the dialog titled `title` (its default button for Return).
function answer(title, key) {
  const ids = execFileSync('xdotool', ['search', '--name', `^${title}$`], { encoding: 'utf8' }).trim().split('\n');
  const id = ids[ids.length - 1];
  execFileSync('xdotool', ['windowfocus', '--sync', id], { stdio: 'ignore', timeout: 3000 });
  execFileSync('xdotool', ['key', '--clearmodifiers', key]);
}

before(async () => {
  work = tempHome('kavri-update-e2e-');
  const images = join(work.dir, 'images');
  const app = join(work.dir, 'Applications');
  mkdirSync(images);
  mkdirSync(app);
  imageA = join(images, 'A.AppImage');
  imageB = join(images, 'B.AppImage');
  makeImage('kavri-chat-update-a', imageA);
  makeImage('kavri-chat-update-b', imageB);
  // Where the person keeps the program, and runs it from.
  image = join(app, 'Kavri_Chat.AppImage');
  copyFileSync(imageA, image);

  execFileSync('minisign', ['-S', '-s', join(build, 'update-test-key', 'key.sec'), '-m', imageB, '-x', `${imageB}.minisig`,
    '-t', `version:${versionB}`], { stdio: 'ignore' });
  const signature = readFileSync(`${imageB}.minisig`).toString('base64');
  // The same package with one byte changed, under B's signature.
  const tampered = readFileSync(imageB);
  tampered[tampered.length >> 1] ^= 0x40;
  packages = { good: readFileSync(imageB), tampered };

  const tls = certificates(work.dir);
  updates = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    requests.push(req.url);
    const origin = `https://127.0.0.1:${updates.address().port}`;
    if (req.url.startsWith('/api/updates/kavri-chat/linux/x86_64/')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({
        version: versionB,
        pub_date: '2026-12-17T12:00:00Z',
        platforms: { 'linux-x86_64-appimage': { url: `${origin}/packages/${offered}`, signature } },
      }));
    } else if (req.url.startsWith('/packages/') && packages[req.url.slice(10)]) {
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      res.end(packages[req.url.slice(10)]);
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => updates.listen(0, '127.0.0.1', r));
  work.bundle = tls.bundle;

  server = await startTestServer();
  person = await keyedPerson(server, 'Ada');
});

after(async () => {
  updates?.close();
  await server?.close();
  work?.cleanup();
});

test('an AppImage updates itself: a tampered package is refused, the signed one restarts the program as B', async () => {
  const wrap = ['unshare', '-m', '--', 'sh', '-c', 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', work.bundle];
  const env = { KAVRI_UPDATES_URL: `https://127.0.0.1:${updates.address().port}` };
  const { program, home } = await signedInProgram(server, person, { program: image, wrap, env });
  let restarted;
  try {
    const config = (p) => p.exec('return await window.__KAVRI_SHELL__.invoke("config", {})');
    const before = await config(program);
    // APPIMAGE and APPDIR come from the image's own runtime: the test sets neither.
    assert.equal(before.version, versionA);
    assert.equal(before.updates, true);
    assert.equal(before.signed_in, true);
    const inspector = inspectorOf(program.pid);
    assert.ok(inspector, 'the driver gave the program an inspector address');

    // The tampered package: refused, reported, and nothing changes.
    offered = 'tampered';
    await checkFromMenu('Update check failed');
    // The program reports the failure before it puts up the dialog, but the
    // report reaches this process through a pipe, which it may not have read
    // when the dialog is seen.
    await until(() => /\[updates\] .+\n/.test(program.stderr), 'the failure in the program\'s report', 30000)
      .catch(() => assert.match(program.stderr, /\[updates\] .+\n/));
    assert.equal(sha(image), sha(imageA));
    assert.equal((await config(program)).version, versionA);
    assert.ok(requests.includes('/packages/tampered'), requests.join(' '));
    assert.ok(requests.some((u) => u.startsWith(`/api/updates/kavri-chat/linux/x86_64/${encodeURIComponent(versionA)}?build=`)),
      requests.join(' '));
    // (A retried menu choice may have put up more than one.)
    await until(() => {
      if (windowTitles('^Update check failed$').length === 0) return true;
      try { answer('Update check failed', 'Return'); } catch { /* closed meanwhile */ }
      return false;
    }, 'the failure dialogs to close');

    // The signed package: Update ready, Restart Now.
    offered = 'good';
    await checkFromMenu('Update ready');
    answer('Update ready', 'Return');
    // A ends; the program starts again from the same path, now B, and
    // listens for the driver where A did.
    await until(() => sha(image) === sha(imageB), 'B written over the AppImage', 60000);
    const pid = await until(() => processOf(image), 'the restarted program', 60000);
    // It starts with the environment A was given, not the settings A made for itself.
    assert.doesNotMatch(readFileSync(`/proc/${pid}/environ`, 'utf8'), /(^|\0)MALLOC_ARENA_MAX=/);
    restarted = await Program.start({ target: inspector, pid, dataHome: join(home.dir, 'data') });
    await restarted.waitFor('document.body.dataset.screen === "app" && !!kavriTest.state.keys', 60000);
    const after = await config(restarted);
    assert.equal(after.version, versionB);
    assert.equal(after.signed_in, true);
    assert.equal(after.updates, true);
  } finally {
    if (restarted) {
      await restarted.stop();
    } else {
      const pid = processOf(image);
      if (pid) process.kill(pid, 'SIGTERM');
    }
    await program.stop();
    home.cleanup();
  }
});
