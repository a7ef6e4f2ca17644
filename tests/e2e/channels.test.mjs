// A channel's life and Settings in the real program against devserver's
// demo: Ada creates a channel with Grace and Margaret (who never opened the
// app), renames it, adds Alan and removes him, so the key moves on without
// him; then the theme, her other device signed out, and signing out here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { until } from './support/program.mjs';
import { programSuite, server, home, program } from './support/suite.mjs';
import { signInAs } from './support/signin.mjs';
import { call } from '../../devserver/testkit.mjs';

programSuite({
  server: { demo: true },
  ready: async () => {
    await signInAs(program, 'ada@kavri.test', server.demo.password);
    await program.waitFor('kavriTest.state.active !== null', 60000);
  },
});

// Clicks the last matching element of the page.
const click = (selector) => program.exec(`
  const found = [...document.querySelectorAll(${JSON.stringify(selector)})].pop();
  if (!found) throw new Error('nothing matches ' + ${JSON.stringify(selector)});
  found.click();
  return null;`);

// Clicks the element of the page matching `selector` whose text is `text`.
const clickText = (selector, text) => program.exec(`
  const found = [...document.querySelectorAll(args[0])].find((node) => node.textContent === args[1]);
  if (!found) throw new Error('nothing reads ' + args[1]);
  found.click();
  return null;`, selector, text);

// Ticks the people of the open dialog's picker whose rows hold these names.
const pick = (...names) => program.exec(`
  for (const name of args[0]) {
    [...document.querySelectorAll('.dialog .person')].find((row) => row.textContent.includes(name)).querySelector('input').click();
  }
  return null;`, names);

const memberRoles = () => program.exec(`return [...document.querySelectorAll('.member-row .person-text')]
  .map((text) => text.querySelector('b').textContent + ': ' + text.querySelector('span').textContent);`);

test('a channel with Margaret waiting for her keys, renamed; Alan added and removed: key version 2, which never reaches him', async () => {
  const { ids } = server.demo;
  await click('.conv-group-head button[aria-label="New channel"]');
  await program.exec(`document.querySelector('.dialog input[placeholder="incident-response"]').value = 'launch'; return null;`);
  await pick('Grace Hopper', 'Margaret Hamilton');
  await click('.dialog button[type=submit]');
  await program.waitFor('!document.querySelector(".dialog") && kavriTest.state.channels.get(kavriTest.state.active).kind === "channel"', 30000);
  const id = await program.exec('kavriTest.state.detailsOpen = true; kavriTest.renderHeader(); kavriTest.renderDetails(); return kavriTest.state.active;');
  assert.deepEqual(await memberRoles(), [
    'Ada Lovelace (you): Owner',
    'Grace Hopper: Member',
    'Margaret Hamilton: Member · gets access when they first open Kavri Chat',
  ]);

  await clickText('.details-section button', 'Edit name and topic');
  await program.waitFor('document.querySelector(".dialog input") && document.querySelector(".dialog input").value === "launch"', 30000);
  await program.exec(`document.querySelector('.dialog input').value = 'launch-day'; return null;`);
  await click('.dialog button[type=submit]');
  await program.waitFor('!document.querySelector(".dialog") && document.querySelector(".details-name").textContent === "launch-day"', 30000);

  await clickText('.details-section > button', 'Add people');
  await program.waitFor('document.querySelector(".dialog .person")', 30000);
  await pick('Alan Turing');
  await click('.dialog button[type=submit]');
  await program.waitFor('!document.querySelector(".dialog") && document.querySelector(\'.member-row button[aria-label="Remove Alan Turing"]\')', 30000);
  assert.equal(server.db.channelById.get(id).envelopes.filter((e) => e.recipient === ids.alan).length, 1, 'Alan got version 1');

  await click('.member-row button[aria-label="Remove Alan Turing"]');
  await click('.dialog button.danger');
  await program.waitFor('[...document.querySelectorAll(".details-copy")].some((p) => p.textContent.startsWith("Key version 2."))', 30000);
  assert.equal((await memberRoles()).some((row) => row.startsWith('Alan')), false);

  // A message written now is sealed under version 2.
  const sent = await program.exec(`
    const channel = kavriTest.state.channels.get(${id});
    const key = await kavriTest.channelKey(channel, channel.key_version);
    const clientId = kavriTest.C.uuid();
    const sealed = await kavriTest.C.seal({ key, kind: 'msg', channelId: channel.uid, version: channel.key_version, senderId: kavriTest.state.me.id,
      senderIdv: kavriTest.state.identity.version, itemId: clientId, payload: { t: 'after Alan', m: [], e: false, ts: Date.now() }, signPrivate: kavriTest.state.keys.sign });
    const posted = await KavriBridge.api('POST', 'channels/' + channel.id + '/messages', { client_id: clientId, key_version: channel.key_version,
      sender_identity_version: kavriTest.state.identity.version, ...sealed, attachments: [], kind: 'message', notify: { m: [], e: false } });
    return posted.key_version;`);
  assert.equal(sent, 2);
  const room = server.db.channelById.get(id);
  assert.deepEqual(room.envelopes.filter((e) => e.version === 2).map((e) => e.recipient).sort(), [ids.ada, ids.grace].sort());
  assert.equal(room.envelopes.some((e) => e.recipient === ids.alan), false, 'no copy of any version is left for him');
  const alan = server.control.issueToken(ids.alan, 'Alan\u2019s Mac');
  assert.equal((await call(server, alan.token, 'GET', `channels/${id}/messages`)).status, 404);
  assert.equal((await call(server, alan.token, 'GET', `channels/${id}`)).status, 404);
});

test('Settings: Dark sets the page\u2019s theme and the theme file; Devices lists this computer and the other device, which signs out', async () => {
  await program.exec('kavriTest.openSettings("appearance"); return null;');
  await click('.settings-pane .choice input[value="dark"]');
  await program.waitFor('document.documentElement.dataset.theme === "dark"');
  const file = join(home.dir, 'chat.kavri.desktop', 'theme');
  await until(() => { try { return readFileSync(file, 'utf8') === 'dark'; } catch { return false; } }, 'the theme file', 10000);

  await click('.settings-nav button[data-tab="devices"]');
  await program.waitFor('document.querySelectorAll(".device-row").length === 2', 30000);
  const rows = await program.exec('return [...document.querySelectorAll(".device-row")].map((row) => [row.querySelector("b").textContent, !!row.querySelector("button")]);');
  assert.deepEqual(rows[0], ['iPhone', true]);
  assert.match(rows[1][0], / \(this computer\)$/);
  assert.equal(rows[1][1], false);
  await click('.device-row button');
  await click('.dialog button.danger');
  await program.waitFor('document.querySelectorAll(".device-row").length === 1', 30000);
  assert.deepEqual(server.db.devicesOf(server.demo.ids.ada).map((d) => d.name).includes('iPhone'), false);
});

test('signing out of this computer: her kept keys and drafts go, the theme stays, and the welcome gate shows', async () => {
  const kept = await program.exec(`
    const input = kavriTest.$('composer-input');
    input.value = 'half a thought';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    return { keys: kavriTest.localKeysKey(), draft: kavriTest.draftKey(kavriTest.state.active) };`);
  assert.equal(await program.exec('return localStorage.getItem(args[0]) !== null && localStorage.getItem(args[1]) !== null;', kept.keys, kept.draft), true);
  await program.exec('kavriTest.openSettings("devices"); return null;');
  await program.waitFor('document.querySelector(".settings-pane .dialog-actions button.danger")', 30000);
  await click('.settings-pane .dialog-actions button.danger');
  await click('.dialog button.danger');
  await program.waitFor('document.body.dataset.screen === "gate"', 60000);
  assert.deepEqual(await program.exec('return [localStorage.getItem(args[0]), localStorage.getItem(args[1]), document.documentElement.dataset.theme];',
    kept.keys, kept.draft), [null, null, 'dark']);
  let sessions = {};
  try { sessions = JSON.parse(readFileSync(join(home.dir, 'chat.kavri.desktop', 'sessions.json'), 'utf8')); } catch { /* none kept */ }
  assert.equal(server.origin in sessions, false, 'the native side forgot the session');
  assert.equal(server.db.devicesOf(server.demo.ids.ada).length, 0, 'the server signed this device out');
});
