// The demo server for the tests of the conversation list and the timeline:
// Ada, Grace and Alan with their real keys, #general (several days of
// history), #design and a direct conversation; sealed records made on the
// spot with any time and client id; the page signed in as one of them
// through the real start-up.
import { startChatServer } from './chat-server.mjs';
import { signedInOptions } from './accounts.mjs';
import { kavriCrypto } from '../../../devserver/lib/kcrypto.mjs';
import { sealMessage } from '../../../devserver/lib/seed.mjs';
import { messageView } from '../../../devserver/lib/views.mjs';

export async function startDemo(options = {}) {
  const server = await startChatServer({ demo: true, ...options });
  server.pkcs8 = {};
  return server;
}

// A demo person's private keys, derived from the password as the program does.
async function keysOf(server, who) {
  if (!server.pkcs8[who]) {
    const kc = kavriCrypto();
    const { hkdf } = await kc.passwordKeys(`${who}@kavri.test`, server.demo.password);
    server.pkcs8[who] = (await kc.deriveIdentity(hkdf)).pkcs8;
  }
  return server.pkcs8[who];
}

// Stores one sealed message and answers its record as the API gives it.
// sender: 'ada', 'grace', 'alan' or a user id; at: a time (ms or ISO text).
export async function sealed(server, { channel, sender, t = 'hello', at = Date.now(), clientId, kind = 'message', payload }) {
  const senderId = typeof sender === 'string' ? server.demo.ids[sender] : sender;
  const room = server.db.channelById.get(channel);
  const message = await sealMessage(server.db, server.keyring, {
    channel: room,
    sender: senderId,
    payload: payload || { t, m: [], e: false },
    at: typeof at === 'string' ? Date.parse(at) : at,
    kind,
    clientId,
  });
  return messageView(message);
}

// A page signed in as `who` whose keys this device keeps: start-up goes
// straight into the app and opens the newest conversation (or the one
// remembered under `storage`); answers once that conversation has loaded.
export async function openAs(suite, server, who = 'ada', options = {}) {
  const id = server.demo.ids[who];
  const person = { id, idv: 1, pkcs8: await keysOf(server, who), token: server.tokenFor(id).token };
  const harness = await suite.open(await signedInOptions(server, person, options));
  await harness.page.waitForFunction(() => document.body.dataset.screen === 'app' && state.active !== null &&
    state.convs.get(state.active) && state.convs.get(state.active).loaded);
  return harness;
}
