// Calls in the real program, on its native engine (the webview has no
// WebRTC of its own): a ring from another device shows its card over the
// live socket, and Decline removes it and tells the server. Calls with sound
// and picture are in the calls suite (tests/page/calls/program.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connect, keyedPerson, keyedChannel } from '../../devserver/testkit.mjs';
import { programSuite, server, program } from './support/suite.mjs';

let ada;
let grace;
let direct;

programSuite({
  prepare: async () => {
    ada = await keyedPerson(server, 'Ada Lovelace');
    grace = await keyedPerson(server, 'Grace Hopper');
    direct = await keyedChannel(grace, [ada], { kind: 'direct' });
  },
  signedIn: () => ada,
});

test('a ring from another device shows the card, and Decline removes it and tells the server', async () => {
  // The program's calls run on its own engine.
  assert.equal(await program.exec('return KavriCalls.available'), true);
  await program.exec('kavriTest.selectChannel(args[0]); return null;', direct.id);
  await program.waitFor('kavriTest.state.socket === "open" && document.querySelector(\'#conv-actions button[aria-label="Start a voice call"]\')');

  const g = await connect(server, grace.token);
  try {
    g.send({ type: 'call.start', channel: direct.id, video: true, ref: 'g-1' });
    const callId = (await g.waitFor((e) => e.type === 'call.joined')).call.id;
    await program.waitFor('document.querySelector(\'#incoming .incoming[aria-label="Grace Hopper is calling"]\')');
    assert.match(await program.exec('return document.querySelector("#incoming .incoming").innerText'), /Video call/);
    // The header offers to join.
    await program.waitFor('document.querySelector("#conv-actions .join-call")');

    await program.exec('document.querySelector(\'#incoming button[aria-label="Decline"]\').click(); return null;');
    await program.waitFor('document.querySelectorAll("#incoming .incoming").length === 0');
    const declined = await g.waitFor((e) => e.type === 'call.declined');
    assert.deepEqual([declined.call, declined.user], [callId, ada.id]);
  } finally {
    g.close();
  }
});
