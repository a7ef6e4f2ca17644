// The live demo companion: a second demo person (Grace) who is online, types
// and answers a little after Ada writes to her, and now and then writes in
// the everyone-channel, sometimes mentioning Ada. She is a client of this
// server like the program: her keys come from the demo password as the
// program derives them, her messages are sealed with the page's own library,
// posted over the HTTP API and heard over the live socket, so everything she
// does reaches the others as any member's would.
import crypto from 'node:crypto';
import WebSocket from 'ws';
import { normalEmail } from './db.mjs';
import { kavriCrypto, vaultKeyBytes, identityOfVault } from './kcrypto.mjs';

const API_PREFIX = '/api/chat/v1/';
const DEVICE_NAME = 'Demo companion';
const RECONNECT_MS = 2000;

const REPLIES = [
  'Sounds good to me.',
  'On it, give me a few minutes.',
  'Good point. Let me think about it.',
  'Sure, after lunch works.',
  'Thanks! That helps.',
  'I will take a look and get back to you.',
];

const CHATTER = [
  'The build is green again.',
  'Draft of the release notes is in the shared folder.',
  'Anyone up for a quick review this afternoon?',
  'Coffee machine on the third floor works again.',
  'The beta feedback list keeps growing, in a good way.',
  'Reminder: design review on Thursday.',
];

const between = ([low, high]) => low + Math.floor(Math.random() * (Math.max(high - low, 0) + 1));

// options: {url (the server's address), db, password (the demo password),
// person and partner (addresses), replyAfterMs and postEveryMs ([low, high]),
// log}. Answers {stop()}, or null when the demo people or their keys are not
// there (nothing is started then).
export async function startCompanion({
  url,
  db,
  password,
  person = 'grace@kavri.test',
  partner = 'ada@kavri.test',
  replyAfterMs = [1500, 4000],
  postEveryMs = [45000, 90000],
  log = () => {},
}) {
  const kc = kavriCrypto();
  const me = db.userByEmail.get(normalEmail(person));
  const them = db.userByEmail.get(normalEmail(partner));
  const identity = me && db.currentIdentity(me);
  if (!me || !them || !identity) {
    log('companion: the demo people are not here; it stays quiet');
    return null;
  }
  const derived = await identityOfVault(await vaultKeyBytes(me.email, password));
  if (derived.record.ecdh !== identity.ecdh || derived.record.sign !== identity.sign) {
    log(`companion: the keys of ${me.email} are not the ones the demo password makes; it stays quiet`);
    return null;
  }
  const keys = await kc.keysFrom(derived.pkcs8);
  const idv = identity.version;

  // A device of its own, made afresh at every start.
  for (const device of db.devicesOf(me.id).filter((d) => d.name === DEVICE_NAME)) db.removeDevice(device);
  const { token } = db.addDevice({ user: me.id, name: DEVICE_NAME });

  const timers = new Set();
  let stopped = false;
  let ws = null;
  let posts = 0;
  let replies = 0;

  function later(ms, work) {
    const timer = setTimeout(() => {
      timers.delete(timer);
      if (!stopped) Promise.resolve().then(work).catch((error) => log('companion:', error.message));
    }, ms);
    timers.add(timer);
  }

  async function api(method, path, body) {
    const response = await fetch(new URL(API_PREFIX + path, url), {
      method,
      headers: { authorization: `Bearer ${token}`, ...(body ? { 'content-type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const answer = response.status === 204 ? null : await response.json();
    if (!response.ok) throw Object.assign(new Error(`${method} ${path}: ${response.status}`), { code: answer?.error?.code });
    return answer;
  }

  // Channel keys by "channel:version", unwrapped from my envelopes.
  const channelKeys = new Map();
  async function channelKey(channel, version) {
    const cacheKey = `${channel.id}:${version}`;
    if (channelKeys.has(cacheKey)) return channelKeys.get(cacheKey);
    const envelope = (channel.envelopes || []).find((e) => e.version === version && e.recipient === me.id && e.recipient_identity_version === idv);
    if (!envelope) throw new Error(`no key of version ${version} for conversation ${channel.id}`);
    const wrapper = await api('GET', `identities/${envelope.wrapped_by}/${envelope.wrapper_identity_version}`);
    const key = await kc.unwrapKey({
      envelope,
      channelId: channel.uid,
      recipientId: me.id,
      myEcdh: keys.ecdh,
      wrapperSign: (await kc.importPublic(wrapper)).sign,
    });
    channelKeys.set(cacheKey, key);
    return key;
  }

  // Seals and posts one message under the conversation's current key.
  async function post(channelId, text, mentions = []) {
    const channel = await api('GET', `channels/${channelId}`);
    const version = channel.key_version;
    const key = await channelKey(channel, version);
    const clientId = crypto.randomUUID();
    const payload = { t: text, m: mentions, e: false, ts: Date.now() };
    const sealed = await kc.seal({
      key, kind: 'msg', channelId: channel.uid, version, senderId: me.id, senderIdv: idv,
      itemId: clientId, payload, signPrivate: keys.sign,
    });
    await api('POST', `channels/${channelId}/messages`, {
      client_id: clientId, key_version: version, sender_identity_version: idv, ...sealed,
      attachments: [], kind: 'message', notify: { m: mentions, e: false },
    });
  }

  function isDirectWithPartner(channelId) {
    const channel = db.channelById.get(channelId);
    return !!channel && channel.kind === 'direct' && channel.members.length === 2 &&
      channel.members.some((m) => m.user === them.id) && channel.members.some((m) => m.user === me.id);
  }

  function answer(channelId) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'typing', channel: channelId }));
    later(between(replyAfterMs), () => post(channelId, REPLIES[replies++ % REPLIES.length]));
  }

  // Every third message in the everyone-channel mentions the partner.
  async function chatter() {
    const general = db.data.channels.find((c) => c.everyone && c.members.some((m) => m.user === me.id) &&
      c.members.some((m) => m.user === them.id));
    if (general) {
      const line = CHATTER[posts % CHATTER.length];
      if (posts % 3 === 2) await post(general.id, `@${them.name} ${line}`, [them.id]);
      else await post(general.id, line);
      posts += 1;
    }
    later(between(postEveryMs), chatter);
  }

  function connect() {
    if (stopped) return;
    const address = new URL(API_PREFIX + 'ws', url);
    address.protocol = address.protocol === 'https:' ? 'wss:' : 'ws:';
    ws = new WebSocket(address, { headers: { authorization: `Bearer ${token}` } });
    ws.on('message', (data) => {
      let event;
      try {
        event = JSON.parse(data.toString('utf8'));
      } catch {
        return;
      }
      const message = event && event.type === 'message' ? event.message : null;
      if (message && message.kind === 'message' && message.sender === them.id && isDirectWithPartner(event.channel)) answer(event.channel);
    });
    ws.on('error', () => {});
    ws.on('close', () => { if (!stopped) later(RECONNECT_MS, connect); });
  }

  connect();
  later(between(postEveryMs), chatter);
  log(`companion: ${me.name} is online`);

  return {
    stop() {
      stopped = true;
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
      if (ws) ws.terminate();
    },
  };
}
