// The page's own code inside the real program, against devserver: the bridge
// wrapper's answers and errors, the wording of failures, the theme reaching
// the native side, the key hints, and live events reaching the page's handlers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { until } from './support/program.mjs';
import { programSuite, server, home, program } from './support/suite.mjs';

let person;

programSuite({
  prepare: async () => {
    const user = await server.control.createUser({ name: 'Page Tester', email: 'page@kavri.test', password: 'page password' });
    person = await server.control.issueToken(user.id ?? user, 'Test device');
    // A stored session for this server's origin: the program starts signed in.
    const folder = join(home.dir, 'chat.kavri.desktop');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'sessions.json'), JSON.stringify({
      [server.origin]: { token: person.token, device: String(person.device), user: Number(person.user) },
    }, null, 2), { mode: 0o600 });
    return { env: { KAVRI_CHAT_BASE_URL: server.url } };
  },
});

test('the bridge wrapper answers from the server and words its failures', async () => {
  const r = await program.exec(`
    const out = {};
    const config = await KavriBridge.config();
    out.config = { platform: config.platform, signed_in: config.signed_in, environment: config.environment };
    out.channels = Array.isArray((await KavriBridge.api('GET', 'channels')).channels);
    try { await KavriBridge.api('GET', 'channels/987654'); } catch (e) {
      out.missing = { name: e.name, status: e.status, code: e.code, details: e.details, shown: kavriTest.explain(e) };
    }
    try { await KavriBridge.api('GET', '../escape'); } catch (e) { out.refused = { name: e.name, message: e.message }; }
    return out;`);
  assert.deepEqual(r.config, { platform: 'linux', signed_in: true, environment: 'Local' });
  assert.equal(r.channels, true);
  assert.equal(r.missing.name, 'Error');
  assert.equal(r.missing.status, 404);
  assert.equal(typeof r.missing.code, 'string');
  assert.ok(r.missing.code.length > 0);
  assert.deepEqual(typeof r.missing.details, 'object');
  assert.equal(r.missing.shown.length > 0 && !/Reference:/.test(r.missing.shown), true);
  assert.equal(r.refused.name, 'Error');
});

test('a request that gets no answer is worded as offline', async () => {
  await server.control.fault({ method: 'GET', path: 'devices', drop: true, times: 1 });
  const r = await program.exec(`
    try { await KavriBridge.api('GET', 'devices'); return null; } catch (e) {
      return { status: e.status, code: e.code, shown: kavriTest.explain(e) };
    }`);
  assert.deepEqual(r, { status: 0, code: 'offline', shown: 'Kavri Chat cannot reach its server. Check your connection.' });
});

test('the key hints name the Control key of this desktop', async () => {
  await program.waitFor('document.documentElement.dataset.platform === "linux"');
  assert.deepEqual(await program.exec(`return [document.querySelector('.sidebar-search kbd').textContent, document.getElementById('settings').title];`),
    ['Ctrl K', 'Settings (Ctrl+,)']);
});

test('the theme choice reaches the native side and its file', async () => {
  const theme = await program.exec(`
    kavriTest.store('kavri-chat:theme', 'dark');
    kavriTest.applyTheme();
    return document.documentElement.dataset.theme;`);
  assert.equal(theme, 'dark');
  const file = join(home.dir, 'chat.kavri.desktop', 'theme');
  await until(() => existsSync(file) && readFileSync(file, 'utf8') === 'dark', 'the theme file');
});

test('live socket state and server events reach the page handlers', async () => {
  await program.exec(`
    window.seenStates = []; window.seenEvents = [];
    const state = kavriTest.standIn('socketState', (p) => { window.seenStates.push(p); return state(p); });
    const event = kavriTest.standIn('socketEvent', (e) => { window.seenEvents.push(e); return event(e); });
    await KavriBridge.socketConnect();
    return null;`);
  await program.waitFor('window.seenStates.some((s) => s.state === "open")');
  await server.control.push({ user: Number(person.user), event: { type: 'typing', channel_id: 1, user_id: 2 } });
  await program.waitFor('window.seenEvents.some((e) => e.type === "typing")');
  assert.deepEqual(await program.exec('return window.seenEvents.find((e) => e.type === "typing")'),
    { type: 'typing', channel_id: 1, user_id: 2 });
});
