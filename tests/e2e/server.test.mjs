// Server access through the real program against devserver: the config
// answer, the API proxy with the device token, following the API when it
// moves, encrypted file transfer, saved downloads and refused links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, statSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { createHash } from 'node:crypto';
import { programSuite, server, home, program } from './support/suite.mjs';
import { until, descendants } from './support/program.mjs';
import { person, channel } from '../../devserver/testkit.mjs';

let ada;
let room;
const downloads = () => join(home.dir, 'Saved files');

programSuite({
  prepare: async () => {
    ada = await person(server, 'Ada E2E');
    room = await channel(ada, []);
    const data = join(home.dir, 'data', 'chat.kavri.desktop');
    mkdirSync(data, { recursive: true });
    writeFileSync(join(data, 'sessions.json'), JSON.stringify({
      [server.origin]: { token: ada.token, device: ada.device, user: ada.id },
      'https://elsewhere.example': { token: 'other', device: 'd', user: 1 },
    }));
    mkdirSync(join(home.dir, 'config'), { recursive: true });
    writeFileSync(join(home.dir, 'config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads()}"\n`);
    // This computer's default browser: a script that notes the address it
    // was given and the environment it started with.
    const browser = join(home.dir, 'browser.sh');
    writeFileSync(browser, `#!/bin/sh\nenv > "${home.dir}/browser.env"\nprintf '%s' "$1" > "${home.dir}/browser.url"\n`, { mode: 0o755 });
    mkdirSync(join(data, '..', 'applications'), { recursive: true });
    writeFileSync(join(data, '..', 'applications', 'kavri-test-browser.desktop'),
      `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${browser} %u\nMimeType=x-scheme-handler/https;\n`);
    writeFileSync(join(home.dir, 'config', 'mimeapps.list'),
      '[Default Applications]\nx-scheme-handler/https=kavri-test-browser.desktop\n');
    return {
      dataHome: join(home.dir, 'data'),
      env: { KAVRI_CHAT_BASE_URL: ` ${server.url}some/path?x=1 `, XDG_CONFIG_HOME: join(home.dir, 'config') },
    };
  },
});

const invoke = (cmd, args, options) => program.exec(
  `try { return { ok: await window.__KAVRI_SHELL__.invoke(...arguments) }; } catch (e) { return { error: String(e) }; }`,
  cmd, args, options);

test('config describes the configured local server, signed in', async () => {
  const r = await invoke('config', {});
  assert.deepEqual(r.ok, {
    api: server.url, base: server.url, device_kind: 'computer', environment: 'Local', origin: server.origin,
    platform: 'linux', signed_in: true, updates: false, version: '0.17.0-build.23',
  });
});

test('api carries the device token and answers status and body', async () => {
  const r = await invoke('api', { method: 'GET', path: 'devices', body: null });
  assert.equal(r.ok.status, 200);
  assert.ok(r.ok.body.devices.some((d) => d.id === ada.device && d.current));
  const refused = await invoke('api', { method: 'get', path: 'devices', body: null });
  assert.equal(refused.error, 'That request is not allowed.');
  const gone = await invoke('api', { method: 'GET', path: 'channels/999999', body: null });
  assert.equal(gone.ok.status, 404);
  assert.equal(typeof gone.ok.body.error.code, 'string');
});

test('a 25 MB file goes up and comes back byte for byte', async () => {
  const r = await program.exec(`
    const n = 25 * 1000 * 1000;
    const bytes = new Uint8Array(n);
    let x = 2463534242;
    for (let i = 0; i < n; i++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; bytes[i] = x & 255; }
    const hex = async (b) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', b)))
      .map((v) => v.toString(16).padStart(2, '0')).join('');
    const up = await window.__KAVRI_SHELL__.invoke('upload', bytes, { headers: { 'x-channel': String(arguments[0]) } });
    const back = await window.__KAVRI_SHELL__.invoke('download', { id: up.body.id });
    return { status: up.status, id: up.body.id, sent: await hex(bytes), got: await hex(back), size: back.byteLength };`,
  room.id);
  assert.equal(r.status, 200);
  assert.equal(r.size, 25 * 1000 * 1000);
  assert.equal(r.got, r.sent);
  const missing = await invoke('download', { id: '00000000-0000-0000-0000-000000000000' });
  assert.equal(missing.error, 'That file is no longer available.');
  const bad = await invoke('upload', { not: 'bytes' }, { headers: { 'x-channel': '1' } });
  assert.equal(bad.error, 'Expected the encrypted file.');
});

test('save_download writes a cleaned, numbered name into the downloads folder', async () => {
  const save = () => program.exec(`
    try { return { ok: await window.__KAVRI_SHELL__.invoke('save_download', new TextEncoder().encode('plain text'),
      { headers: { 'x-name': encodeURIComponent('../\u2713 notes.txt') } }) }; }
    catch (e) { return { error: String(e) }; }`);
  assert.deepEqual(await save(), { ok: 'Downloads/\u2713 notes.txt' });
  assert.deepEqual(await save(), { ok: 'Downloads/\u2713 notes (1).txt' });
  assert.equal(readFileSync(join(downloads(), '\u2713 notes (1).txt'), 'utf8'), 'plain text');
  assert.ok(statSync(join(downloads(), '\u2713 notes.txt')).isFile());
});

test('open_external refuses what is not a web link', async () => {
  assert.equal((await invoke('open_external', { url: 'mailto:ada@kavri.test' })).error, 'Only web links open from Kavri Chat.');
  assert.equal((await invoke('open_external', { url: 'kavri.test' })).error, 'That link is not a web address.');
});

test('a web link opens in the default browser, which starts without the heap setting the program gave its web engine', async () => {
  assert.deepEqual(await invoke('open_external', { url: 'https://kavri.test/docs?a=1' }), { ok: null });
  const url = join(home.dir, 'browser.url');
  await until(() => existsSync(url) && readFileSync(url, 'utf8'), 'the browser to be started');
  assert.equal(readFileSync(url, 'utf8'), 'https://kavri.test/docs?a=1');
  assert.doesNotMatch(readFileSync(join(home.dir, 'browser.env'), 'utf8'), /^MALLOC_ARENA_MAX=/m);
  // The web engine's process took it.
  const web = descendants(program.pid).find((p) => readFileSync(`/proc/${p.pid}/comm`, 'utf8').startsWith('WebKitWebProces'));
  assert.ok(web, 'the program has a web process');
  assert.ok(readFileSync(`/proc/${web.pid}/environ`, 'utf8').split('\0').includes('MALLOC_ARENA_MAX=2'));
});

test('a moved API is followed after 421, and config shows it', async () => {
  const second = await server.control.move();
  const r = await invoke('api', { method: 'GET', path: 'devices', body: null });
  assert.equal(r.ok.status, 200);
  const seen = server.control.requests({ path: '/api/chat/v1/devices' });
  const last = seen[seen.length - 1];
  assert.equal(last.origin, 'second');
  assert.equal(last.headers.authorization, `Bearer ${ada.token}`);
  const config = await invoke('config', {});
  assert.equal(config.ok.api, `${second}/`);
  assert.equal(config.ok.base, server.url);
  await server.control.moveBack();
});
