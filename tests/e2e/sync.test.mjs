// Live sync and unread state in the real program against devserver's demo,
// signed in as Ada with her keys kept on this device: the launcher badge on
// this session bus follows the unread mentions and goes to 0 once the
// conversation is read with the window focused; and 450 messages sent while
// the socket is down, plus one during the catch-up, show once each, in order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { call } from '../../devserver/testkit.mjs';
import { kavriCrypto } from '../../devserver/lib/kcrypto.mjs';
import { sealed } from '../page/support/views.mjs';
import { mainWindowId, until } from './support/program.mjs';
import { programSuite, server, program, ids, channels } from './support/suite.mjs';
import { watchLauncher } from './support/launcher.mjs';

let launcher;

programSuite({
  server: { demo: true },
  prepare: () => { launcher = watchLauncher(); },
  signedIn: 'ada',
  ready: () => program.waitFor('document.body.dataset.screen === "app" && kavriTest.state.keys && kavriTest.state.socket === "open"', 60000),
  beforeStop: () => launcher?.stop(),
});

// A message Grace posts over the API, announced live as the server does.
async function graceWrites(channel, text, mentions = []) {
  const kc = kavriCrypto();
  const room = server.keyring.channels.get(channel);
  const grace = server.keyring.people.get(ids.grace);
  const clientId = crypto.randomUUID();
  const item = await kc.seal({
    key: room.key, kind: 'msg', channelId: room.uid, version: room.version, senderId: ids.grace, senderIdv: grace.idv,
    itemId: clientId, payload: { t: text, m: mentions, e: false, ts: Date.now() }, signPrivate: grace.sign,
  });
  server.graceToken ??= server.control.issueToken(ids.grace, 'Grace').token;
  const r = await call(server, server.graceToken, 'POST', `channels/${channel}/messages`, {
    client_id: clientId, key_version: room.version, sender_identity_version: grace.idv, ...item,
    attachments: [], kind: 'message', notify: { m: mentions, e: false },
  });
  assert.equal(r.status, 200);
  return r.body;
}

const mentionsTotal = () => program.exec('return [...kavriTest.state.channels.values()].reduce((n, c) => n + (c.mentions || 0), 0)');

test('the launcher badge carries the unread mentions and goes to 0 once the conversation is read with the window focused', async () => {
  await program.waitFor('!kavriTest.countingMentions && kavriTest.resyncsRunning === 0 && kavriTest.state.active !== null');
  assert.notEqual(await program.exec('return kavriTest.state.active'), channels.general);
  const before = await mentionsTotal();
  await until(() => launcher.counts().at(-1) === before, `the badge ${before}`, 60000);
  assert.deepEqual([...new Set(launcher.uris())], ['application://Kavri Chat.desktop']);

  const mention = await graceWrites(channels.general, '@Ada Lovelace a question for you', [ids.ada]);
  await until(() => launcher.counts().at(-1) === before + 1, `the badge ${before + 1}`, 60000);

  execFileSync('xdotool', ['windowfocus', '--sync', mainWindowId()], { timeout: 5000 });
  await program.waitFor('document.hasFocus()');
  const requestsBefore = server.control.requests({ method: 'POST' }).length;
  await program.exec('kavriTest.selectChannel(arguments[0]); return null;', channels.general);
  await until(() => launcher.counts().at(-1) === 0, 'the badge 0', 60000);
  const read = await until(() => server.control.requests({ method: 'POST' }).slice(requestsBefore)
    .find((r) => r.path === `/api/chat/v1/channels/${channels.general}/read`), 'the read mark', 60000);
  assert.deepEqual(JSON.parse(read.body.toString('utf8')), { message: mention.id });
  assert.equal(await program.exec('return kavriTest.state.channels.get(arguments[0]).last_read_id', channels.general), mention.id);
});

test('450 messages while the socket is down and one more during the catch-up show once each, in order', async () => {
  const design = channels.design;
  await program.exec('kavriTest.selectChannel(arguments[0]); return null;', design);
  await program.waitFor(`kavriTest.state.convs.get(${design}) && kavriTest.state.convs.get(${design}).loaded && kavriTest.state.socket === "open"`);
  await server.control.clearRequests();
  await server.control.socket({ refuse: 503, drop: true });
  await program.waitFor('kavriTest.state.socket !== "open"');
  const mark = await program.exec('return kavriTest.state.convs.get(arguments[0]).syncFrom', design);
  assert.equal(mark, await program.exec('return kavriTest.state.convs.get(arguments[0]).lastId', design));

  const sent = [];
  for (let i = 0; i < 450; i++) sent.push((await sealed(server, { channel: design, sender: 'grace', t: `message ${i}` })).id);
  // The catch-up's first page waits at the server while one more arrives live.
  await server.control.fault({ method: 'GET', path: `channels/${design}/messages`, delay_ms: 2000, times: 1 });
  await server.control.socket({ refuse: null });
  const catchUp = (r) => r.path.startsWith(`/api/chat/v1/channels/${design}/messages?after=`) && r.path.endsWith('&limit=200');
  await until(() => server.control.requests({ method: 'GET' }).some(catchUp), 'the catch-up', 60000);
  const extra = await graceWrites(design, 'during the catch-up');

  const wanted = [...sent, extra.id];
  await program.waitFor(`kavriTest.state.socket === "open" && kavriTest.state.convs.get(${design}).syncFrom === null && ` +
    `${JSON.stringify(wanted)}.every((id) => kavriTest.state.convs.get(${design}).byId.has(id))`, 60000);
  await program.waitFor(`document.querySelector('#timeline article[data-id="${extra.id}"]')`);
  // The timeline's rows in order, once each; the document holds the newest.
  const { rows, inDocument } = await program.exec(`return {
    rows: kavriTest.drawn.body.filter((slot) => slot.item).map((slot) => slot.item.id),
    inDocument: [...document.querySelectorAll("#timeline article")].map((n) => Number(n.dataset.id)),
  };`);
  assert.deepEqual(rows.filter((id) => id > mark), wanted);
  assert.deepEqual(inDocument, rows.slice(-inDocument.length));
  const held = await program.exec('return kavriTest.state.convs.get(arguments[0]).items.filter((i) => i.id != null).map((i) => i.id)', design);
  assert.equal(new Set(held).size, held.length);

  const cursors = server.control.requests({ method: 'GET' }).filter(catchUp).map((r) => Number(/after=(\d+)/.exec(r.path)[1]));
  assert.ok(cursors[0] >= mark, `cursors ${cursors.join(', ')} from ${mark}`);
  for (let i = 1; i < cursors.length; i++) assert.ok(cursors[i] >= cursors[i - 1], `cursors ${cursors.join(', ')}`);
  await server.control.clearFaults();
});
