// The demo server for the tests of the conversation list and the timeline:
// Ada, Grace and Alan with their real keys, #general (several days of
// history), #design and a direct conversation; sealed records made on the
// spot with any time and client id; the page signed in as one of them.
import { startChatServer } from './chat-server.mjs';
import { kavriCrypto } from '../../../devserver/lib/kcrypto.mjs';
import { sealMessage } from '../../../devserver/lib/seed.mjs';
import { messageView } from '../../../devserver/lib/views.mjs';

export async function startDemo(options = {}) {
  const server = await startChatServer({ demo: true, ...options });
  const kc = kavriCrypto();
  server.pkcs8 = {};
  for (const who of ['ada', 'grace', 'alan']) {
    const { hkdf } = await kc.passwordKeys(`${who}@kavri.test`, server.demo.password);
    server.pkcs8[who] = (await kc.deriveIdentity(hkdf)).pkcs8;
  }
  return server;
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

// A page signed in as `who`, in the app, with nothing opened yet.
export async function openAs(suite, server, who = 'ada', options = {}) {
  const { token } = server.tokenFor(server.demo.ids[who]);
  const harness = await suite.open({ server: server.url, token, ...options });
  await enterApp(harness.page, server.pkcs8[who]);
  return harness;
}

// Brings the page into the app from the bootstrap record with the person's
// keys, as start-up does.
async function enterApp(page, pkcs8) {
  await page.evaluate(async (pkcs8) => {
    const boot = await B.api('GET', 'bootstrap');
    state.config = await B.config();
    state.me = boot.me;
    state.identity = boot.identity;
    state.organization = boot.organization || null;
    state.prefs = boot.prefs;
    state.users = new Map(boot.users.map((u) => [u.id, u]));
    state.channels = new Map(boot.channels.map((c) => [c.id, Object.assign(c, { mentions: 0 })]));
    state.online = new Set(boot.online || []);
    state.keys = await C.keysFrom(pkcs8);

    // What the key and trust flows give the views.
    const identities = new Map();
    window.userName = (id) => (state.users.get(id) ? state.users.get(id).name : 'Former staff member');
    window.decorate = (channel, previous) => Object.assign(channel, { mentions: previous ? previous.mentions : 0 });
    window.refreshDirectory = async () => {};
    window.reviewPins = async () => {
      for (const user of state.users.values()) {
        user.trust = 'none';
        if (!user.identity) continue;
        user.fingerprint = await C.fingerprint(user.identity);
        const pin = state.pins[user.id];
        if (!pin) {
          state.pins[user.id] = { v: user.identity.version, fp: user.fingerprint, verified: false };
          user.trust = 'new';
        } else if (pin.v === user.identity.version) user.trust = pin.fp === user.fingerprint ? 'ok' : 'mismatch';
        else user.trust = pin.v < user.identity.version ? 'reset' : 'mismatch';
      }
    };
    window.otherMember = (channel) => {
      const other = (channel.members || []).find((m) => m.user !== state.me.id);
      return other ? other.user : state.me.id;
    };
    window.hasCurrentKey = (channel) => (channel.envelopes || []).some((e) =>
      e.version === channel.key_version && e.recipient_identity_version === state.identity.version);
    window.publicKeys = async (userId, version) => {
      const user = state.users.get(userId);
      if (user && user.trust === 'mismatch' && user.identity && user.identity.version === version) throw new Error('key-mismatch');
      const name = userId + ':' + version;
      if (!identities.has(name)) {
        const record = user && user.identity && user.identity.version === version
          ? user.identity : await B.api('GET', 'identities/' + userId + '/' + version).catch(() => null);
        identities.set(name, record ? C.importPublic(record) : Promise.reject(new Error('unknown-key')));
      }
      return identities.get(name);
    };
    window.channelKey = (channel, version) => {
      let bucket = state.channelKeys.get(channel.id);
      if (!bucket) state.channelKeys.set(channel.id, (bucket = new Map()));
      if (bucket.has(version)) return bucket.get(version);
      const envelope = (channel.envelopes || []).find((e) => e.version === version && e.recipient_identity_version === state.identity.version);
      if (!envelope) return Promise.resolve(null);
      const opening = publicKeys(envelope.wrapped_by, envelope.wrapper_identity_version)
        .then((wrapper) => C.unwrapKey({ envelope, channelId: channel.uid, recipientId: state.me.id, myEcdh: state.keys.ecdh, wrapperSign: wrapper.sign }))
        .catch(() => null);
      bucket.set(version, opening);
      return opening;
    };
    const metaKey = (channel) => (channel.meta && channel.meta.ct ? channel.id + ':' + channel.meta.ct.slice(0, 32) : null);
    window.metaPending = (channel) => channel.kind === 'channel' && !!metaKey(channel) && !state.meta.has(metaKey(channel));
    window.channelMeta = async (channel) => {
      const name = metaKey(channel);
      if (channel.kind !== 'channel' || !name) return null;
      if (state.meta.has(name)) return state.meta.get(name);
      let opened = null;
      try {
        const key = await channelKey(channel, channel.meta.v);
        const sender = key && await publicKeys(channel.meta.by, channel.meta.idv);
        if (key) {
          opened = await C.open({ key, kind: 'meta', channelId: channel.uid, version: channel.meta.v, senderId: channel.meta.by,
            senderIdv: channel.meta.idv, itemId: '', iv: channel.meta.iv, ct: channel.meta.ct, sig: channel.meta.sig, signPublic: sender.sign });
        }
      } catch (_) {
        opened = null;
      }
      state.meta.set(name, opened);
      return opened;
    };
    window.channelTitleSync = (channel) => {
      if (channel.kind === 'direct') return userName(otherMember(channel));
      if (metaPending(channel)) return 'Decrypting…';
      const opened = state.meta.get(metaKey(channel));
      return opened && opened.name ? opened.name : 'Locked channel';
    };
    window.channelTopic = (channel) => {
      const opened = state.meta.get(metaKey(channel));
      return opened ? opened.topic || '' : '';
    };

    state.pins = load('kavri-chat:pins:' + state.config.origin + ':' + state.me.id, {});
    await reviewPins();
    document.body.dataset.screen = 'app';
    document.getElementById('gate').hidden = true;
    document.getElementById('shell').hidden = false;
    renderMe();
    renderSidebar();
    await Promise.all([...state.channels.values()].map((c) => channelMeta(c)));
    renderSidebar();
  }, pkcs8);
}
