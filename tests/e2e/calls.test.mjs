// Calls in the real program, whose engine has no WebRTC: the header's call
// buttons stay pressable and say why nothing starts; a ring from another
// device still shows its card over the live socket, and Decline removes it
// and tells the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDevserver } from '../../devserver/server.mjs';
import { connect, keyedPerson, keyedChannel } from '../../devserver/testkit.mjs';
import { signedInProgram } from './support/program.mjs';

const SENTENCE = 'Calls are not available in this build of Kavri Chat.';
let server;
let signedIn;
let ada;
let grace;
let direct;

before(async () => {
  server = await startDevserver({ port: 0, control: true });
  ada = await keyedPerson(server, 'Ada Lovelace');
  grace = await keyedPerson(server, 'Grace Hopper');
  direct = await keyedChannel(grace, [ada], { kind: 'direct' });
  signedIn = await signedInProgram(server, ada);
});

after(async () => {
  await signedIn?.program.stop();
  signedIn?.home.cleanup();
  await server?.close();
});

test('the call buttons give the sentence; a ring from another device shows the card, and Decline removes it', async () => {
  const { program } = signedIn;
  assert.equal(await program.exec('return KavriCalls.available'), false);
  // Every toast asked for, kept past the toast's own short life.
  await program.exec(`const show = KavriApp.toast;
    window.__toasts = [];
    KavriApp.toast = (message, tone) => { window.__toasts.push(tone + ': ' + message); return show(message, tone); };
    selectChannel(args[0]);
    return null;`, direct.id);
  await program.waitFor('state.socket === "open" && document.querySelector(\'#conv-actions button[aria-label="Start a voice call"]\')');
  const buttons = await program.exec(`return [...document.querySelectorAll('#conv-actions button')]
    .filter((b) => b.getAttribute('aria-label') !== 'Details')
    .map((b) => [b.getAttribute('aria-label'), b.title, b.disabled]);`);
  assert.deepEqual(buttons, [['Start a voice call', SENTENCE, false], ['Start a video call', SENTENCE, false]]);
  await program.exec('for (const b of document.querySelectorAll("#conv-actions .icon-button:not([aria-label=Details])")) b.click(); return null;');
  await program.waitFor('window.__toasts.length === 2');
  assert.deepEqual(await program.exec('return window.__toasts'), ['error: ' + SENTENCE, 'error: ' + SENTENCE]);

  const g = await connect(server, grace.token);
  try {
    g.send({ type: 'call.start', channel: direct.id, video: true, ref: 'g-1' });
    const callId = (await g.waitFor((e) => e.type === 'call.joined')).call.id;
    await program.waitFor('document.querySelector(\'#incoming .incoming[aria-label="Grace Hopper is calling"]\')');
    assert.match(await program.exec('return document.querySelector("#incoming .incoming").innerText'), /Video call/);
    // The header offers to join, and says the same.
    await program.waitFor('document.querySelector("#conv-actions .join-call")');
    assert.equal(await program.exec('return document.querySelector("#conv-actions .join-call").title'), SENTENCE);

    await program.exec('document.querySelector(\'#incoming button[aria-label="Decline"]\').click(); return null;');
    await program.waitFor('document.querySelectorAll("#incoming .incoming").length === 0');
    const declined = await g.waitFor((e) => e.type === 'call.declined');
    assert.deepEqual([declined.call, declined.user], [callId, ada.id]);
  } finally {
    g.close();
  }
});
