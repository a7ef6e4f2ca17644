// The demo server for the tests of the conversation list and the timeline:
// Ada, Grace and Alan with their real keys, #general (several days of
// history), #design and a direct conversation; sealed records made on the
// spot with any time and client id; the page signed in as one of them
// through the real start-up.
import { startChatServer } from './chat-server.mjs';
import { signedInOptions } from './accounts.mjs';
import { waitUntil } from './wait.mjs';
import { holding } from './suite.mjs';
import { kavriCrypto } from '../../../devserver/lib/kcrypto.mjs';
import { sealMessage } from '../../../devserver/lib/seed.mjs';
import { messageView } from '../../../devserver/lib/views.mjs';

export async function startDemo(options = {}) {
  const server = await startChatServer({ demo: true, ...options });
  server.pkcs8 = {};
  return server;
}

// A demo person's private keys, derived from the password as the program does.
export async function keysOf(server, who) {
  if (!server.pkcs8[who]) {
    const kc = kavriCrypto();
    const { hkdf } = await kc.passwordKeys(`${who}@kavri.test`, server.demo.password);
    server.pkcs8[who] = (await kc.deriveIdentity(hkdf)).pkcs8;
  }
  return server.pkcs8[who];
}

// Stores one sealed message and answers its record as the API gives it.
// sender: 'ada', 'grace', 'alan' or a user id; at: a time (ms or ISO text).
export async function sealed(server, { channel, sender, t = 'hello', at = Date.now(), clientId, kind = 'message', payload, attachments = [] }) {
  const senderId = idOf(server, sender);
  const room = server.db.channelById.get(channel);
  const message = await sealMessage(server.db, server.keyring, {
    channel: room,
    sender: senderId,
    payload: payload || { t, m: [], e: false },
    at: typeof at === 'string' ? Date.parse(at) : at,
    kind,
    clientId,
    attachments,
  });
  return messageView(message);
}

function idOf(server, who) {
  return typeof who === 'string' ? server.demo.ids[who] : who;
}

// A file encrypted as the program encrypts it and stored for the channel as
// `sender`'s upload; answers its descriptor {id, n, s, y, k, h}.
export async function storedFile(server, { channel, sender, bytes, name = 'file.bin', type = 'application/octet-stream' }) {
  const encrypted = await kavriCrypto().encryptFile(new Uint8Array(bytes));
  const blob = server.db.addAttachment({ channel, uploader: idOf(server, sender), bytes: Buffer.from(encrypted.data) });
  return { id: blob.id, n: name, s: bytes.length, y: type, k: encrypted.key, h: encrypted.sha };
}

// The payload of a stored message, opened with the keys the server was given.
export async function openStored(server, id) {
  const kc = kavriCrypto();
  const m = server.db.messageById.get(id);
  const room = server.keyring.channels.get(m.channel);
  const sender = server.db.userById.get(m.sender);
  const record = server.db.currentIdentity(sender);
  return kc.open({
    key: room.key, kind: 'msg', channelId: room.uid, version: m.key_version, senderId: m.sender,
    senderIdv: m.sender_identity_version, itemId: m.client_id, iv: m.iv, ct: m.ct, sig: m.sig,
    signPublic: (await kc.importPublic(record)).sign,
  });
}

// A page signed in as `who` whose keys this device keeps: start-up goes
// straight into the app and opens the newest conversation (or the one
// remembered under `storage`); answers once that conversation has loaded and
// the mention recount has run.
export async function openAs(suite, server, who = 'ada', options = {}) {
  const id = server.demo.ids[who];
  const person = { id, idv: 1, pkcs8: await keysOf(server, who), token: server.tokenFor(id).token };
  const harness = await suite.open(await signedInOptions(server, person, options));
  await harness.page.waitForFunction(() => document.body.dataset.screen === 'app' && kavriTest.state.active !== null &&
    kavriTest.state.convs.get(kavriTest.state.active) && kavriTest.state.convs.get(kavriTest.state.active).loaded);
  // What entering starts in the background has finished: the notification
  // permission is known and the mention recount is done.
  await harness.page.waitForFunction(() => kavriTest.state.notificationPermission !== 'unknown' && !kavriTest.countingMentions);
  return harness;
}

// The live connection is open and what its opening started (the catch-up
// and the mention recount after it) has finished.
export function settledLive(page) {
  return page.waitForFunction(() => kavriTest.state.socket === 'open' && kavriTest.resyncsRunning === 0 && !kavriTest.countingMentions);
}

// Holds the shell's answer to one call of `command` (args matching `matches`)
// once `arm()` has been called: the server has answered, the page has not
// heard yet. `reached()` resolves when such a call is waiting; `release()`
// lets it through. For tests of what happens while a request is on its way,
// without betting on how long a delay lasts on a busy machine.
export function holdAnswer(shell, command, matches = () => true) {
  let armed = false;
  let waiting = null;
  shell.on(command, async (args, headers, standIn) => {
    const answer = await standIn.native(command, args, headers);
    if (armed && matches(args)) {
      armed = false;
      await new Promise((resolve) => { waiting = resolve; });
    }
    return answer;
  });
  return {
    arm() {
      armed = true;
    },
    reached: () => waitUntil(() => waiting !== null, { what: `a ${command} call to hold` }),
    release() {
      const resolve = waiting;
      waiting = null;
      resolve();
    },
  };
}

// A page signed in as `who` (see openAs) for the length of `body`, closed
// however `body` ends. `options` may be left out.
export async function withPerson(suite, server, who, options, body) {
  if (typeof options === 'function') [options, body] = [{}, options];
  return holding(await openAs(suite, server, who, options), body);
}

// Options of a page on which nothing happens unless the test does it: the
// window never has the keyboard focus, so nothing is marked read, and no
// live connection opens, so no catch-up redraws or recounts under a test.
export const QUIET = Object.freeze({
  beforeLoad: (page) => page.addInitScript(() => { document.hasFocus = () => false; }),
  handlers: Object.freeze({ socket_connect: () => null }),
});
