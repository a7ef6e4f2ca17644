// A channel's life and Settings in the real program against devserver's
// demo: Ada creates a channel, adds Alan and removes him, so the key moves on
// without him; then the theme, and her other device signed out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Program, tempHome } from './support/program.mjs';
import { startDevserver } from '../../devserver/server.mjs';
import { call } from '../../devserver/testkit.mjs';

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

before(async () => {
  server = await startDevserver({ port: 0, control: true, demo: true });
  home = tempHome();
  program = await Program.start({ dataHome: home.dir, env: { KAVRI_CHAT_BASE_URL: server.origin } });
  // Ada signs in from the welcome gate; her keys come along.
  await program.waitFor('document.body.dataset.screen === "gate"', 60000);
  await program.exec('document.querySelector("#gate-card button").click(); return null;');
  const ids = await until(() => signInWindows().length && signInWindows(), 60000, 'the sign-in window');
  await until(() => server.control.requests({ method: 'GET' }).some((r) => r.path.startsWith('/account/link/?')), 30000, 'the sign-in page');
  await wait(500); // the form is drawn and its e-mail field focused
  try { execFileSync('xdotool', ['windowfocus', '--sync', ids[ids.length - 1]], { stdio: 'ignore', timeout: 3000 }); } catch { /* focused */ }
  execFileSync('xdotool', ['type', '--delay', '15', 'ada@kavri.test']);
  execFileSync('xdotool', ['key', 'Tab']);
  execFileSync('xdotool', ['type', '--delay', '15', server.demo.password]);
  execFileSync('xdotool', ['key', 'Return']);
  await program.waitFor('document.body.dataset.screen === "app" && !!state.keys && state.active !== null', 90000);
});

after(async () => {
  await program?.stop();
  await server?.close();
  home?.cleanup();
});

// Clicks the last matching element of the page.
const click = (selector) => program.exec(`
  const found = [...document.querySelectorAll(${JSON.stringify(selector)})].pop();
  if (!found) throw new Error('nothing matches ' + ${JSON.stringify(selector)});
  found.click();
  return null;`);

test('a channel with Alan added and removed: key version 2, which never reaches him, and his reads refused', async () => {
  const { ids } = server.demo;
  await click('.conv-group-head button[aria-label="New channel"]');
  await program.exec(`
    const name = document.querySelector('.dialog input[placeholder="incident-response"]');
    name.value = 'launch';
    [...document.querySelectorAll('.dialog .person')].find((row) => row.textContent.includes('Grace Hopper')).querySelector('input').click();
    document.querySelector('.dialog button[type=submit]').click();
    return null;`);
  await program.waitFor('!document.querySelector(".dialog") && state.channels.get(state.active).kind === "channel"', 30000);
  const id = await program.exec('state.detailsOpen = true; renderHeader(); renderDetails(); return state.active;');

  await program.exec(`[...document.querySelectorAll('.details-section > button')].find((b) => b.textContent === 'Add people').click(); return null;`);
  await program.waitFor('document.querySelector(".dialog .person")', 30000);
  await program.exec(`
    [...document.querySelectorAll('.dialog .person')].find((row) => row.textContent.includes('Alan Turing')).querySelector('input').click();
    document.querySelector('.dialog button[type=submit]').click();
    return null;`);
  await program.waitFor('!document.querySelector(".dialog") && document.querySelector(\'.member-row button[aria-label="Remove Alan Turing"]\')', 30000);
  assert.equal(server.db.channelById.get(id).envelopes.filter((e) => e.recipient === ids.alan).length, 1, 'Alan got version 1');

  await click('.member-row button[aria-label="Remove Alan Turing"]');
  await click('.dialog button.danger');
  await program.waitFor('[...document.querySelectorAll(".details-copy")].some((p) => p.textContent.startsWith("Key version 2."))', 30000);

  // A message written now is sealed under version 2.
  const sent = await program.exec(`
    const channel = state.channels.get(${id});
    const key = await channelKey(channel, channel.key_version);
    const clientId = C.uuid();
    const sealed = await C.seal({ key, kind: 'msg', channelId: channel.uid, version: channel.key_version, senderId: state.me.id,
      senderIdv: state.identity.version, itemId: clientId, payload: { t: 'after Alan', m: [], e: false, ts: Date.now() }, signPrivate: state.keys.sign });
    const posted = await KavriBridge.api('POST', 'channels/' + channel.id + '/messages', { client_id: clientId, key_version: channel.key_version,
      sender_identity_version: state.identity.version, ...sealed, attachments: [], kind: 'message', notify: { m: [], e: false } });
    return posted.key_version;`);
  assert.equal(sent, 2);
  const room = server.db.channelById.get(id);
  assert.deepEqual(room.envelopes.filter((e) => e.version === 2).map((e) => e.recipient).sort(), [ids.ada, ids.grace].sort());
  assert.equal(room.envelopes.some((e) => e.recipient === ids.alan), false, 'no copy of any version is left for him');
  const alan = server.control.issueToken(ids.alan, 'Alan\u2019s Mac');
  assert.equal((await call(server, alan.token, 'GET', `channels/${id}/messages`)).status, 404);
  assert.equal((await call(server, alan.token, 'GET', `channels/${id}`)).status, 404);
});

test('Settings: Dark sets the page\u2019s theme and the theme file; Devices lists this Mac and the other device, which signs out', async () => {
  await program.exec('openSettings("appearance"); return null;');
  await click('.settings-pane .choice input[value="dark"]');
  await program.waitFor('document.documentElement.dataset.theme === "dark"');
  const file = join(home.dir, 'chat.kavri.desktop', 'theme');
  await until(() => { try { return readFileSync(file, 'utf8') === 'dark'; } catch { return false; } }, 10000, 'the theme file');

  await click('.settings-nav button[data-tab="devices"]');
  await program.waitFor('document.querySelectorAll(".device-row").length === 2', 30000);
  const rows = await program.exec('return [...document.querySelectorAll(".device-row")].map((row) => [row.querySelector("b").textContent, !!row.querySelector("button")]);');
  assert.deepEqual(rows[0], ['iPhone', true]);
  assert.match(rows[1][0], / \(this Mac\)$/);
  assert.equal(rows[1][1], false);
  await click('.device-row button');
  await click('.dialog button.danger');
  await program.waitFor('document.querySelectorAll(".device-row").length === 1', 30000);
  assert.deepEqual(server.db.devicesOf(server.demo.ids.ada).map((d) => d.name).includes('iPhone'), false);
});
