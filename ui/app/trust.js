// Other people's keys and the channel keys this page can use: trust pins
// (the first keys seen for a person are pinned; later changes show), identity
// records of any version, the channel-key cache, channel names and topics,
// and wrapping a channel key for one member.

import { state } from './state.js';
import { B, C, load, onThisDevice, store } from './base.js';
import { userName } from './people.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  peopleChanged: null, // timeline
};

const PINS_KEY = 'kavri-chat:pins:';
const FAILED_UNWRAP_MS = 30000;
// Writing, sharing or renaming needs the conversation's newest key.
export const NO_CURRENT_KEY = "You do not have this conversation's current key.";

function pinKey() {
  return PINS_KEY + state.config.origin + ':' + state.me.id;
}

export function loadPins() {
  const pins = load(pinKey(), {});
  return pins && typeof pins === 'object' && !Array.isArray(pins) ? pins : {};
}

export function storePins() {
  store(pinKey(), state.pins);
}

// The public record {version, ecdh, sign} of the keys this device holds for
// me, or null while they are not open.
export function myRecord() {
  return (state.keys && state.keys.record) || null;
}

export function isMe(userId) {
  return !!state.me && userId === state.me.id;
}

// Fingerprints by key pair: each pair is digested once.
export const fingerprints = new Map();

export async function fingerprintOf(record) {
  const cacheKey = record.ecdh + '|' + record.sign;
  let fingerprint = fingerprints.get(cacheKey);
  if (fingerprint === undefined) {
    fingerprint = await C.fingerprint(record);
    fingerprints.set(cacheKey, fingerprint);
  }
  return fingerprint;
}

// ---------------------------------------------------------------- pins

// Recomputes every user's fingerprint and trust; pins keys seen for the first
// time, and my own keys as verified. A "reset" or a "mismatch" never changes
// a pin.
export async function reviewPins() {
  let added = false;
  for (const user of [...state.users.values()]) {
    // The trust is set once it is known: a wrap that runs meanwhile still
    // sees the last review's word.
    user.trust = await reviewedTrust(user, (pin) => {
      state.pins[user.id] = pin;
      added = true;
    });
  }
  if (added) storePins();
}

// The trust of one user; sets their fingerprint, and pins first-seen keys
// (and my own keys) through `pin`.
async function reviewedTrust(user, pin) {
  const identity = user.identity;
  const held = isMe(user.id) ? myRecord() : null;
  if (held) {
    // My keys are the ones this device holds, whatever the server says.
    const fingerprint = await fingerprintOf(held);
    user.fingerprint = fingerprint;
    if (!identity || identity.version !== held.version || !C.sameKeys(identity, held)) {
      console.warn('Kavri Chat: the server lists other keys for me than the ones ' + onThisDevice());
      return 'mismatch';
    }
    const mine = state.pins[user.id];
    if (!mine || mine.v !== held.version || mine.fp !== fingerprint || !mine.verified) {
      pin({ v: held.version, fp: fingerprint, verified: true });
    }
    return 'verified';
  }
  if (!identity) {
    delete user.fingerprint;
    return 'none';
  }
  const fingerprint = await fingerprintOf(identity);
  user.fingerprint = fingerprint;
  const pinned = state.pins[user.id];
  if (!pinned) {
    // My own keys are pinned only from the keys this device holds.
    if (isMe(user.id)) return 'none';
    pin({ v: identity.version, fp: fingerprint, verified: false });
    return 'new';
  }
  if (pinned.v === identity.version) {
    if (pinned.fp !== fingerprint) return 'mismatch';
    return pinned.verified ? 'verified' : 'ok';
  }
  return pinned.v < identity.version ? 'reset' : 'mismatch';
}

function pinCurrentKeys(user, verified) {
  if (!user || !user.identity || !user.fingerprint) return false;
  const version = isMe(user.id) && myRecord() ? myRecord().version : user.identity.version;
  state.pins[user.id] = { v: version, fp: user.fingerprint, verified };
  storePins();
  user.trust = verified ? 'verified' : 'ok';
  return true;
}

// Trusts a person's current keys after someone confirmed them.
export function acceptNewKeys(user) {
  return pinCurrentKeys(user, false);
}

export function markVerified(user) {
  return pinCurrentKeys(user, true);
}

export function hasKeys(userId) {
  const user = state.users.get(userId);
  return !!(user && user.identity);
}

// ---------------------------------------------------------------- identities

// The identity record {version, ecdh, sign} of a user and version, or null.
// The directory's current record is believed; a version above it only after
// the directory, asked once more, lists it; earlier versions are fetched
// once and shared.
function identityRecord(userId, version) {
  if (!Number.isSafeInteger(version) || version < 1) return Promise.resolve(null);
  const user = state.users.get(userId);
  const current = user && user.identity;
  if (current && current.version === version) return Promise.resolve(current);
  const cacheKey = userId + ':' + version;
  const pending = state.oldIdentities.get(cacheKey);
  if (pending) return pending;

  let request;
  if (user && (!current || version > current.version)) {
    request = refreshDirectory().then(() => {
      const now = state.users.get(userId);
      return now && now.identity && now.identity.version === version ? now.identity : null;
    });
  } else {
    request = B.api('GET', 'identities/' + userId + '/' + version).then((answer) => {
      if (!answer || answer.version !== version || typeof answer.ecdh !== 'string' || typeof answer.sign !== 'string') return null;
      return { version, ecdh: answer.ecdh, sign: answer.sign };
    }, () => null);
  }
  const entry = request.then((record) => {
    // A request that gave nothing is forgotten, so that a later call asks again.
    if (!record && state.oldIdentities.get(cacheKey) === entry) state.oldIdentities.delete(cacheKey);
    return record;
  });
  state.oldIdentities.set(cacheKey, entry);
  return entry;
}

// The public key objects {ecdh, sign} of a user's identity version. Fails
// with "unknown-key" when there is no such record, and with "key-mismatch"
// when the keys contradict what this device pinned.
export async function publicKeys(userId, version) {
  const held = myRecord();
  if (held && isMe(userId) && version === held.version) return C.importPublic(held);
  const record = await identityRecord(userId, version);
  if (!record) throw new Error('unknown-key');
  const user = state.users.get(userId);
  const current = !!(user && user.identity && user.identity.version === version);
  if ((current && user.trust === 'mismatch') || (await pinContradicts(userId, record, current))) throw new Error('key-mismatch');
  return C.importPublic(record);
}

// The record contradicts this device's pin: other keys at the pinned
// version, or, for a current record, a version below the pinned one. Checked
// afresh, so a record the directory just replaced is never trusted on the
// word of an earlier review.
async function pinContradicts(userId, record, current) {
  const pin = state.pins[userId];
  if (!pin) return false;
  if (pin.v === record.version) return (await fingerprintOf(record)) !== pin.fp;
  return current && pin.v > record.version;
}

// ---------------------------------------------------------------- channel keys

export function myIdentityVersion() {
  return state.identity ? state.identity.version : null;
}

// The channel key of a version, or null. Each version is unwrapped once and
// shared; a failed unwrap counts as none for 30 seconds, then is tried again.
export function channelKey(channel, version) {
  let bucket = state.channelKeys.get(channel.id);
  if (!bucket) {
    bucket = new Map();
    state.channelKeys.set(channel.id, bucket);
  }
  if (bucket.has(version)) return bucket.get(version);
  const keys = state.keys;
  const myVersion = myIdentityVersion();
  const envelope = (channel.envelopes || []).find((e) => e.version === version && e.recipient_identity_version === myVersion);
  if (!envelope || !keys) return Promise.resolve(null);
  const entry = (async () => {
    const wrapper = await publicKeys(envelope.wrapped_by, envelope.wrapper_identity_version);
    return C.unwrapKey({ envelope, channelId: channel.uid, recipientId: state.me.id, myEcdh: keys.ecdh, wrapperSign: wrapper.sign });
  })().catch((error) => {
    console.warn('Kavri Chat: a key of conversation ' + channel.id + ' did not open', error);
    setTimeout(() => {
      if (bucket.get(version) === entry) bucket.delete(version);
    }, FAILED_UNWRAP_MS);
    return null;
  });
  bucket.set(version, entry);
  return entry;
}

// The record holds a copy of the channel's current key for my current keys;
// nothing is unwrapped.
export function hasCurrentKey(channel) {
  const myVersion = myIdentityVersion();
  return (channel.envelopes || []).some((e) => e.version === channel.key_version && e.recipient_identity_version === myVersion);
}

// A key envelope of that version for that member.
export async function wrapFor(userId, channel, key, version) {
  let record;
  if (isMe(userId)) {
    record = myRecord();
    if (!record) throw new Error('keys-not-open');
  } else {
    const user = state.users.get(userId);
    if (!user || !user.identity) throw new Error(userName(userId) + ' has not set up Kavri Chat yet.');
    if (user.trust === 'mismatch' || (await pinContradicts(userId, user.identity, true))) {
      throw new Error('The keys the server gave for ' + userName(userId) + ' changed without a reset. Check their fingerprint before sharing anything.');
    }
    record = user.identity;
  }
  const recipient = await C.importPublic(record);
  return C.wrapKey({
    channelKey: key,
    channelId: channel.uid,
    version,
    recipientId: userId,
    recipientIdv: record.version,
    recipientEcdh: recipient.ecdh,
    wrapperIdv: myIdentityVersion(),
    signPrivate: state.keys.sign,
  });
}

// ---------------------------------------------------------------- names and topics

function metaCacheKey(channel) {
  const meta = channel.meta;
  if (!meta || !meta.ct) return null;
  return channel.id + ':' + String(meta.ct).slice(0, 32);
}

// Openings of sealed names in flight, by meta cache key.
const metaOpenings = new Map();

// The opened {name, topic} of a channel, or null. Each sealed value is opened
// once; one that did not open stays unopened until the channel's meta changes.
export async function channelMeta(channel) {
  if (channel.kind !== 'channel') return null;
  const cacheKey = metaCacheKey(channel);
  if (!cacheKey) return null;
  if (state.meta.has(cacheKey)) return state.meta.get(cacheKey);
  if (metaOpenings.has(cacheKey)) return metaOpenings.get(cacheKey);
  const meta = channel.meta;
  const opening = (async () => {
    try {
      const key = await channelKey(channel, meta.v);
      if (!key) return null;
      const sender = await publicKeys(meta.by, meta.idv);
      const payload = await C.open({
        key, kind: 'meta', channelId: channel.uid, version: meta.v, senderId: meta.by, senderIdv: meta.idv,
        itemId: '', iv: meta.iv, ct: meta.ct, sig: meta.sig, signPublic: sender.sign,
      });
      if (!payload || typeof payload !== 'object') return null;
      return {
        name: typeof payload.name === 'string' ? payload.name : '',
        topic: typeof payload.topic === 'string' ? payload.topic : '',
      };
    } catch (error) {
      console.warn('Kavri Chat: the name of conversation ' + channel.id + ' did not open', error);
      return null;
    }
  })();
  metaOpenings.set(cacheKey, opening);
  const result = await opening;
  state.meta.set(cacheKey, result);
  metaOpenings.delete(cacheKey);
  return result;
}

export function sealMeta(channel, key, version, meta) {
  return C.seal({
    key,
    kind: 'meta',
    channelId: channel.uid,
    version,
    senderId: state.me.id,
    senderIdv: myIdentityVersion(),
    itemId: '',
    payload: { name: meta.name, topic: meta.topic || '' },
    signPrivate: state.keys.sign,
  });
}

export function metaPending(channel) {
  if (channel.kind !== 'channel') return false;
  const cacheKey = metaCacheKey(channel);
  return !!cacheKey && !state.meta.has(cacheKey);
}

// The first member who is not me; me when I am alone.
export function otherMember(channel) {
  const me = state.me ? state.me.id : null;
  const other = (channel.members || []).find((member) => member.user !== me);
  return other ? other.user : me;
}

function openedMeta(channel) {
  const cacheKey = channel.kind === 'channel' ? metaCacheKey(channel) : null;
  return (cacheKey && state.meta.get(cacheKey)) || null;
}

export function channelTitleSync(channel) {
  if (channel.kind === 'direct') return userName(otherMember(channel));
  if (metaPending(channel)) return 'Decrypting…';
  const meta = openedMeta(channel);
  return meta && meta.name ? meta.name : 'Locked channel';
}

export function channelTopic(channel) {
  const meta = openedMeta(channel);
  return meta ? meta.topic : '';
}

// Requests of the directory in flight are shared: two refreshes asked for at
// once send one GET.
let directoryRefresh = null;

export function refreshDirectory() {
  if (directoryRefresh) return directoryRefresh;
  directoryRefresh = (async () => {
    try {
      const answer = await B.api('GET', 'directory');
      for (const user of (answer && answer.users) || []) state.users.set(user.id, user);
      links.peopleChanged();
    } catch (_) {
      return; // the users already known stay usable
    } finally {
      directoryRefresh = null;
    }
    await reviewPins();
  })();
  return directoryRefresh;
}
