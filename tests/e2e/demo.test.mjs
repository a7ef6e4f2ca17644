// The live demo in the real program, as `make demo` runs it (devserver's demo
// with its companion, here at a quicker pace), signed in as Ada: Grace's
// messages arrive live; in a conversation that is not open the unread count
// rises, and the launcher badge when Ada is mentioned; reading it with the
// window focused clears both; and the read state holds after a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mainWindowId, until } from './support/program.mjs';
import { programSuite, startProgram, server, program, ids, channels } from './support/suite.mjs';
import { watchLauncher } from './support/launcher.mjs';

let launcher;

programSuite({
  server: { demo: true, companion: { replyAfterMs: [300, 800], postEveryMs: [1500, 3000] } },
  prepare: () => { launcher = watchLauncher(); },
  signedIn: 'ada',
  ready: () => program.waitFor('kavriTest.state.socket === "open" && kavriTest.resyncsRunning === 0 && !kavriTest.countingMentions', 60000),
  beforeStop: () => launcher?.stop(),
});

const record = (id) => program.exec('const c = kavriTest.state.channels.get(arguments[0]); return { unread: c.unread || 0, mentions: c.mentions || 0, last_read_id: c.last_read_id || 0 };', id);
const mentionsTotal = () => program.exec('return [...kavriTest.state.channels.values()].reduce((n, c) => n + (c.mentions || 0), 0)');
const focusWindow = () => execFileSync('xdotool', ['windowfocus', '--sync', mainWindowId()], { timeout: 5000 });

test('Grace writes live: #general counts up while another conversation is open, the badge follows her mention, and she answers Ada', async () => {
  await program.exec('kavriTest.selectChannel(arguments[0]); return null;', channels.design);
  const before = await record(channels.general);
  // Her third post in #general mentions Ada.
  await program.waitFor(`kavriTest.state.channels.get(${channels.general}).mentions > ${before.mentions}`, 60000);
  const after = await record(channels.general);
  // Only live arrivals count: a catch-up never does.
  assert.ok(after.unread > before.unread, `unread ${before.unread} then ${after.unread}`);
  const total = await mentionsTotal();
  await until(() => launcher.counts().includes(total), `the badge ${total}`, 60000);

  // Ada writes to Grace; she answers a little later.
  focusWindow();
  await program.exec('kavriTest.selectChannel(arguments[0]); return null;', channels.direct);
  await program.waitFor(`kavriTest.conv(${channels.direct}).loaded && !document.getElementById('composer-input').disabled`);
  await program.exec(`const input = document.getElementById('composer-input');
    input.value = 'Are you there, Grace?';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    document.getElementById('send').click();
    return null;`);
  const mine = await until(() => program.exec(`const item = kavriTest.conv(arguments[0]).items.find((i) => i.payload && i.payload.t === 'Are you there, Grace?');
    return item && item.id;`, channels.direct), 'my message to be sent', 60000);
  await program.waitFor(`kavriTest.conv(${channels.direct}).items.some((i) => i.sender === ${ids.grace} && i.id > ${mine} && i.payload) && ` +
    `[...document.querySelectorAll('#timeline article')].some((n) => Number(n.dataset.id) > ${mine})`, 60000);
});

test('reading #general with the window focused clears its counts and the badge; after a restart the read mark holds', async () => {
  focusWindow();
  await program.waitFor('document.hasFocus()');
  const posts = server.control.requests({ method: 'POST' }).length;
  await program.exec('kavriTest.selectChannel(arguments[0]); return null;', channels.general);
  const read = await until(() => server.control.requests({ method: 'POST' }).slice(posts)
    .find((r) => r.path === `/api/chat/v1/channels/${channels.general}/read`), 'the read mark', 60000);
  const readId = JSON.parse(read.body.toString('utf8')).message;
  await program.waitFor(`kavriTest.state.channels.get(${channels.general}).unread === 0 && kavriTest.state.channels.get(${channels.general}).mentions === 0`);
  await until(async () => launcher.counts().at(-1) === 0 && (await mentionsTotal()) === 0, 'the badge 0', 60000);

  // Another conversation is open when the program stops, so nothing reads #general after the restart.
  await program.exec('kavriTest.selectChannel(arguments[0]); return null;', channels.design);
  await startProgram();
  await program.waitFor(`document.body.dataset.screen === "app" && kavriTest.state.active === ${channels.design} && kavriTest.resyncsRunning === 0 && !kavriTest.countingMentions`, 60000);
  const restarted = await record(channels.general);
  assert.ok(restarted.last_read_id >= readId, `read up to ${restarted.last_read_id}, marked ${readId}`);
  // Only what Grace wrote after the mark is unread.
  const since = await program.exec(`const answer = await kavriTest.B.api('GET', 'channels/' + arguments[0] + '/messages?after=' + arguments[1] + '&limit=200');
    return answer.messages.filter((m) => m.kind === 'message' && m.sender !== kavriTest.state.me.id).length;`, channels.general, readId);
  assert.ok(restarted.unread <= since, `unread ${restarted.unread}, written since the mark ${since}`);
});
