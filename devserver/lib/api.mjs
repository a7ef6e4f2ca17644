// The chat server's HTTP API below /api/chat/v1/.
import { DEFAULT_LIMITS, newMember, nowIso, normalEmail } from './db.mjs';
import {
  bootstrapView,
  channelView,
  deviceView,
  fullIdentity,
  messageView,
  reachOf,
  userView,
} from './views.mjs';

export class HttpError extends Error {
  constructor(status, code, message, details) {
    super(message);
    this.status = status;
    this.code = code;
    this.details = details;
  }
}

export function envelope(code, message, details) {
  const error = { code, message };
  if (details !== undefined) error.details = details;
  return { error };
}

const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const B64_RE = /^[A-Za-z0-9+/_-]+={0,2}$/;
const NOTIFY_LEVELS = ['default', 'all', 'mentions', 'none'];
const PREF_LEVELS = ['mentions', 'all', 'none'];
const MESSAGE_KINDS = ['message', 'reaction'];
const PAGE_DEFAULT = 50;
const PAGE_MAX = 200;
const AI_ECHO_CHARS = 160;

const isInt = (v) => Number.isSafeInteger(v);
const isB64 = (v) => typeof v === 'string' && v.length > 0 && B64_RE.test(v);
const bad = (message, details) => new HttpError(400, 'bad_request', message, details);
const notFound = (message = 'That does not exist.') => new HttpError(404, 'not_found', message);
const forbidden = (message) => new HttpError(403, 'forbidden', message);
const conflict = (code, message) => new HttpError(409, code, message);

function spkiBytes(text) {
  try {
    return Buffer.from(String(text).replace(/-/g, '+').replace(/_/g, '/'), 'base64').length;
  } catch {
    return 0;
  }
}

function checkSealed(value, what) {
  if (!value || typeof value !== 'object' || !isB64(value.iv) || !isB64(value.ct) || !isB64(value.sig)) {
    throw bad(`The ${what} must be a sealed item with iv, ct and sig.`);
  }
}

function checkEnvelopes(list) {
  if (!Array.isArray(list)) throw bad('envelopes must be a list.');
  for (const e of list) {
    const ok =
      e &&
      typeof e === 'object' &&
      isInt(e.version) &&
      e.version >= 1 &&
      isInt(e.recipient) &&
      isInt(e.recipient_identity_version) &&
      isInt(e.wrapper_identity_version) &&
      isB64(e.epk) &&
      isB64(e.iv) &&
      isB64(e.wrapped) &&
      isB64(e.signature);
    if (!ok) throw bad('Every key envelope needs version, recipient, identity versions, epk, iv, wrapped and signature.');
  }
}

function storedEnvelope(e, wrappedBy) {
  return {
    version: e.version,
    recipient: e.recipient,
    recipient_identity_version: e.recipient_identity_version,
    wrapper_identity_version: e.wrapper_identity_version,
    epk: e.epk,
    iv: e.iv,
    wrapped: e.wrapped,
    signature: e.signature,
    wrapped_by: wrappedBy,
  };
}

function objectBody(body) {
  if (body === undefined || body === null) return {};
  if (typeof body !== 'object' || Array.isArray(body)) throw bad('The request body must be a JSON object.');
  return body;
}

// limits: what the bootstrap announces and uploads are held to; null
// announces none (the program then keeps its defaults).
export function createApi({ db, hub, aiAvailable = true, iceServers = [], limits = DEFAULT_LIMITS }) {
  const attachmentLimit = (limits && limits.attachment_bytes) || DEFAULT_LIMITS.attachment_bytes;
  // --- helpers over the data ---

  function currentIdv(user) {
    const id = db.currentIdentity(user);
    return id ? id.version : 0;
  }

  function channelFor(user, idText) {
    const id = Number(idText);
    const channel = Number.isSafeInteger(id) ? db.channelById.get(id) : null;
    if (!channel || !db.member(channel, user.id)) {
      throw notFound('That conversation does not exist, or you are not in it.');
    }
    return channel;
  }

  function requireOwner(channel, user, what) {
    if (db.member(channel, user.id)?.role !== 'owner') throw forbidden(`Only an owner of this channel can ${what}.`);
  }

  function memberIds(channel) {
    return channel.members.map((m) => m.user);
  }

  function announceChannel(channel, extraUsers = []) {
    const ids = new Set([...memberIds(channel), ...extraUsers]);
    for (const id of ids) hub.toUser(id, { type: 'channel.changed', channel: channel.id });
  }

  function announceMessage(message) {
    const channel = db.channelById.get(message.channel);
    if (!channel) return;
    const event = { type: 'message', channel: channel.id, message: messageView(message) };
    hub.toMembers(channel, event);
  }

  function announceUpdate(message) {
    const channel = db.channelById.get(message.channel);
    if (!channel) return;
    const event = { type: 'message.update', channel: channel.id, message: messageView(message) };
    hub.toMembers(channel, event);
  }

  // System lines are made and announced by the live hub, as calls make theirs.
  function systemLine(channel, system) {
    return hub.systemLine(channel, system);
  }

  function addMember(channel, userId, role) {
    const member = newMember(userId, role);
    channel.members.push(member);
    return member;
  }

  // Envelopes for the channel from `by`: each must be for a member at their
  // current identity version, for a version that exists, and not a copy
  // already held. A member who receives a version no longer awaits it.
  function acceptEnvelopes(channel, list, by, { allowed = null, status = 409 } = {}) {
    const wrapperIdv = currentIdv(by);
    for (const e of list) {
      if (e.version > channel.key_version) throw new HttpError(status, 'key_changed', 'That key version does not exist yet.');
      if (e.wrapper_identity_version !== wrapperIdv) {
        throw new HttpError(409, 'identity_changed', 'Your keys changed. Reload and try again.');
      }
      const recipient = db.userById.get(e.recipient);
      if (!recipient || !db.member(channel, e.recipient) || (allowed && !allowed.has(e.recipient))) {
        throw bad(`An envelope is for someone who is not in this conversation (${e.recipient}).`);
      }
      if (e.recipient_identity_version !== currentIdv(recipient)) {
        throw new HttpError(status, 'key_changed', `The keys of ${recipient.name} changed meanwhile.`);
      }
      const held = channel.envelopes.some(
        (x) => x.version === e.version && x.recipient === e.recipient && x.recipient_identity_version === e.recipient_identity_version,
      );
      if (held) throw new HttpError(status, 'already_shared', `${recipient.name} already holds key version ${e.version}.`);
    }
    for (const e of list) {
      channel.envelopes.push(storedEnvelope(e, by.id));
      const member = db.member(channel, e.recipient);
      member.awaiting_keys = member.awaiting_keys.filter((v) => v !== e.version);
    }
  }

  // A new key version. It must reach every remaining member who has keys,
  // and a named channel's name must be sealed under it, or nobody could read
  // the channel afterwards. Members without keys are owed it.
  function applyRotation(channel, rotation, by, removedUser = null) {
    const r = objectBody(rotation);
    if (!isInt(r.version)) throw bad('The rotation needs a version.');
    checkEnvelopes(r.envelopes ?? []);
    if (r.meta !== undefined && r.meta !== null) checkSealed(r.meta, 'channel meta');
    if (r.version !== channel.key_version + 1) {
      throw conflict('key_changed', 'Someone else changed this conversation\u2019s key first.');
    }
    for (const e of r.envelopes ?? []) {
      if (e.version !== r.version) throw bad('Rotation envelopes must carry the new version.');
      if (e.recipient === removedUser) throw bad('The removed member cannot receive the new key.');
    }
    const remaining = new Set(memberIds(channel).filter((id) => id !== removedUser));
    const unreached = [...remaining].filter(
      (id) => currentIdv(db.userById.get(id)) > 0 && !(r.envelopes ?? []).some((e) => e.recipient === id),
    );
    if (unreached.length) {
      throw bad('The new key must be shared with every member who has keys.', { missing: unreached });
    }
    if (channel.kind === 'channel' && channel.meta && !r.meta) {
      throw bad('The channel name must be sealed under the new key.');
    }
    channel.key_version = r.version;
    try {
      acceptEnvelopes(channel, r.envelopes ?? [], by, { allowed: remaining });
    } catch (error) {
      channel.key_version = r.version - 1;
      throw error;
    }
    if (channel.kind === 'channel' && r.meta) {
      channel.meta = { v: r.version, by: by.id, idv: currentIdv(by), iv: r.meta.iv, ct: r.meta.ct, sig: r.meta.sig };
    }
    for (const m of channel.members) {
      if (m.user === removedUser) continue;
      const got = (r.envelopes ?? []).some((e) => e.recipient === m.user);
      if (!got && !m.awaiting_keys.includes(r.version)) m.awaiting_keys.push(r.version);
    }
    channel.rotation_needed = false;
  }

  // Someone who left or was removed keeps no copy of any key version, so
  // inviting them again shares the versions afresh.
  function forget(channel, userId) {
    channel.members = channel.members.filter((m) => m.user !== userId);
    channel.envelopes = channel.envelopes.filter((e) => e.recipient !== userId);
  }

  function leaveCall(channel, userId) {
    if (!channel.call) return;
    hub.dropFromCall(channel, (p) => p.user === userId);
  }

  // The versions a new member is owed: what the invitation meant to share
  // and did not carry. Without `history` it means every version when it
  // carries none (the person has no keys yet) or an earlier one, else only
  // the current one.
  function owedOnInvite(channel, entry) {
    const given = new Set((entry.envelopes ?? []).map((e) => e.version));
    const current = channel.key_version;
    const history =
      typeof entry.history === 'boolean'
        ? entry.history
        : entry.envelopes === undefined || [...given].some((v) => v < current);
    const wanted = history ? Array.from({ length: current }, (_, i) => i + 1) : [current];
    return wanted.filter((v) => !given.has(v));
  }

  // --- endpoints ---

  const routes = [];
  const route = (method, pattern, handler, { auth = true } = {}) => routes.push({ method, pattern, handler, auth });

  route('POST', /^errors$/, ({ body }) => {
    hub.recordError(body);
    return { status: 204 };
  });

  route('GET', /^bootstrap$/, ({ user, device }) => ({
    json: bootstrapView(db, user, device, { online: hub.onlineUsers(), aiAvailable, iceServers, limits }),
  }));

  route('POST', /^identity$/, ({ user, body }) => {
    const b = objectBody(body);
    if (spkiBytes(b.ecdh) !== 91 || spkiBytes(b.sign) !== 91 || !isB64(b.ecdh) || !isB64(b.sign)) {
      throw bad('An identity needs the ecdh and sign public keys (base64 SPKI, P-256).');
    }
    if (b.sealed !== undefined && typeof b.sealed !== 'string') throw bad('sealed must be a text.');
    if (b.kdf !== undefined && (typeof b.kdf !== 'object' || b.kdf === null)) throw bad('kdf must be an object.');
    if (db.currentIdentity(user) && b.reset !== true) {
      throw conflict('identity_exists', 'You already have keys. Replace them with reset to start over.');
    }
    // Copies of channel keys wrapped to earlier keys no longer count as held:
    // every version the person held is owed to the new keys.
    const stored = db.addIdentity(user, { ecdh: b.ecdh, sign: b.sign, sealed: b.sealed ?? '', kdf: b.kdf });
    const owing = [];
    for (const channel of db.data.channels) {
      const member = db.member(channel, user.id);
      if (!member) continue;
      const held = channel.envelopes.filter((e) => e.recipient === user.id).map((e) => e.version);
      const owed = [...new Set([...member.awaiting_keys, ...held])].sort((a, b) => a - b);
      if (owed.length !== member.awaiting_keys.length) owing.push(channel);
      member.awaiting_keys = owed;
    }
    db.changed();
    for (const id of reachOf(db, user)) hub.toUser(id, { type: 'identity', user: user.id });
    for (const channel of owing) announceChannel(channel);
    return { json: fullIdentity(stored) };
  });

  route('GET', /^identities\/(\d+)\/(\d+)$/, ({ user, params }) => {
    // Public keys are public: earlier senders who are out of reach now still
    // need to be checked.
    const other = db.userById.get(Number(params[0]));
    if (!other) throw notFound('No such person.');
    const record =
      other.identities.find((r) => r.version === Number(params[1])) ?? db.phantoms.get(`${other.id}:${Number(params[1])}`);
    if (!record) throw notFound('No such identity version.');
    const view = fullIdentity(record);
    if (other.id !== user.id) {
      delete view.sealed;
      delete view.kdf;
    }
    return { json: view };
  });

  route('GET', /^directory$/, ({ user }) => {
    const reach = reachOf(db, user);
    return { json: { users: db.data.users.filter((u) => reach.has(u.id)).map((u) => userView(db, u)) } };
  });

  route('POST', /^people$/, ({ user, body }) => {
    const b = objectBody(body);
    if (typeof b.email !== 'string' || !/^[^@\s]+@[^@\s]+$/.test(normalEmail(b.email))) {
      throw bad('Enter a full e-mail address.');
    }
    const other = db.userByEmail.get(normalEmail(b.email));
    if (!other) throw notFound(`No Kavri Chat account uses ${normalEmail(b.email)}.`);
    if (other.id !== user.id && !user.contacts.includes(other.id)) {
      user.contacts.push(other.id);
      db.changed();
    }
    return { json: userView(db, other) };
  });

  route('GET', /^channels$/, ({ user }) => ({
    json: {
      channels: db.data.channels.filter((c) => db.member(c, user.id)).map((c) => channelView(db, c, user.id)),
    },
  }));

  route('GET', /^channels\/(\d+)$/, ({ user, params }) => ({ json: channelView(db, channelFor(user, params[0]), user.id) }));

  route('POST', /^channels$/, ({ user, body }) => {
    const b = objectBody(body);
    if (b.kind !== 'channel' && b.kind !== 'direct') throw bad('kind must be "channel" or "direct".');
    if (typeof b.uid !== 'string' || !UUID_RE.test(b.uid)) throw bad('uid must be a UUID.');
    if (!Array.isArray(b.members) || !b.members.every(isInt)) throw bad('members must be a list of user ids.');
    checkEnvelopes(b.envelopes ?? []);
    if (b.meta !== undefined && b.meta !== null) checkSealed(b.meta, 'channel meta');
    const others = [...new Set(b.members.filter((id) => id !== user.id))];
    const reach = reachOf(db, user);
    for (const id of others) {
      if (!db.userById.has(id) || !reach.has(id)) throw notFound(`No person with the id ${id} is in reach.`);
    }
    if (b.kind === 'direct') {
      if (others.length > 1) throw bad('A direct conversation has one other person.');
      const existing = db.data.channels.find(
        (c) =>
          c.kind === 'direct' &&
          db.member(c, user.id) &&
          c.members.length === others.length + 1 &&
          others.every((id) => db.member(c, id)),
      );
      if (existing) return { json: channelView(db, existing, user.id) };
    }
    if (db.data.channels.some((c) => c.uid === b.uid)) throw conflict('uid_taken', 'A conversation with that uid exists.');
    const everyone = b.kind === 'channel' && b.everyone === true;
    if (everyone) {
      for (const id of others) {
        if (db.userById.get(id).org !== user.org) throw bad('An everyone-channel holds people of your organization only.');
      }
    }
    const allowed = new Set([user.id, ...others]);
    for (const e of b.envelopes ?? []) {
      if (e.version !== 1) throw bad('A new conversation starts at key version 1.');
      if (!allowed.has(e.recipient)) throw bad(`An envelope is for someone who is not in this conversation (${e.recipient}).`);
    }
    const channel = db.addChannel({ uid: b.uid, kind: b.kind, org: user.org, everyone });
    addMember(channel, user.id, 'owner');
    for (const id of others) addMember(channel, id, 'member');
    try {
      acceptEnvelopes(channel, b.envelopes ?? [], user, { status: 400 });
    } catch (error) {
      db.removeChannel(channel);
      throw error;
    }
    if (b.kind === 'channel' && b.meta) {
      channel.meta = { v: 1, by: user.id, idv: currentIdv(user), iv: b.meta.iv, ct: b.meta.ct, sig: b.meta.sig };
    }
    for (const m of channel.members) {
      if (!channel.envelopes.some((e) => e.recipient === m.user && e.version === 1)) m.awaiting_keys = [1];
    }
    db.changed();
    if (b.kind === 'channel') systemLine(channel, { event: 'created', by: user.id });
    announceChannel(channel);
    return { json: channelView(db, channel, user.id) };
  });

  route('PATCH', /^channels\/(\d+)$/, ({ user, params, body }) => {
    const channel = channelFor(user, params[0]);
    const b = objectBody(body);
    if (channel.kind !== 'channel') throw bad('A direct conversation has no name.');
    requireOwner(channel, user, 'rename it');
    if (!isInt(b.key_version)) throw bad('key_version is required.');
    checkSealed(b.meta, 'channel meta');
    if (b.key_version !== channel.key_version) throw conflict('key_changed', 'This conversation\u2019s key changed. Try again.');
    if (channel.rotation_needed) throw conflict('rotation_needed', 'The key must be replaced first.');
    channel.meta = { v: b.key_version, by: user.id, idv: currentIdv(user), iv: b.meta.iv, ct: b.meta.ct, sig: b.meta.sig };
    db.changed();
    systemLine(channel, { event: 'renamed', by: user.id });
    announceChannel(channel);
    return { json: channelView(db, channel, user.id) };
  });

  route('PUT', /^channels\/(\d+)\/notify$/, ({ user, params, body }) => {
    const channel = channelFor(user, params[0]);
    const b = objectBody(body);
    if (!NOTIFY_LEVELS.includes(b.notify)) throw bad('notify must be "default", "all", "mentions" or "none".');
    db.member(channel, user.id).notify = b.notify;
    db.changed();
    hub.toUser(user.id, { type: 'channel.changed', channel: channel.id });
    return { json: channelView(db, channel, user.id) };
  });

  route('POST', /^channels\/(\d+)\/read$/, ({ user, params, body }) => {
    const channel = channelFor(user, params[0]);
    const b = objectBody(body);
    if (!isInt(b.message) || b.message < 0) throw bad('message must be a message id.');
    const member = db.member(channel, user.id);
    if (b.message > member.last_read_id) {
      member.last_read_id = b.message;
      db.changed();
      hub.toUser(user.id, { type: 'read', channel: channel.id, message: b.message });
    }
    return { status: 204 };
  });

  route('POST', /^channels\/(\d+)\/keys$/, ({ user, params, body }) => {
    const channel = channelFor(user, params[0]);
    applyRotation(channel, body, user);
    db.changed();
    announceChannel(channel);
    return { json: channelView(db, channel, user.id) };
  });

  route('POST', /^channels\/(\d+)\/envelopes$/, ({ user, params, body }) => {
    const channel = channelFor(user, params[0]);
    const b = objectBody(body);
    checkEnvelopes(b.envelopes);
    if (b.envelopes.length === 0) throw bad('There are no key envelopes to share.');
    acceptEnvelopes(channel, b.envelopes, user);
    db.changed();
    announceChannel(channel);
    return { json: channelView(db, channel, user.id) };
  });

  route('POST', /^channels\/(\d+)\/members$/, ({ user, params, body }) => {
    const channel = channelFor(user, params[0]);
    const b = objectBody(body);
    if (channel.kind !== 'channel') throw bad('People cannot be added to a direct conversation.');
    requireOwner(channel, user, 'add people');
    if (!Array.isArray(b.members) || b.members.length === 0) throw bad('members must be a non-empty list.');
    const reach = reachOf(db, user);
    const seen = new Set();
    for (const entry of b.members) {
      if (!entry || typeof entry !== 'object' || !isInt(entry.user)) throw bad('Every entry needs a user.');
      if (!db.userById.has(entry.user) || !reach.has(entry.user)) throw notFound(`No person with the id ${entry.user} is in reach.`);
      if (db.member(channel, entry.user) || seen.has(entry.user)) {
        throw conflict('already_member', `${db.userById.get(entry.user).name} is already in this channel.`);
      }
      if (channel.everyone && db.userById.get(entry.user).org !== channel.org) {
        throw bad('An everyone-channel holds people of its organization only.');
      }
      seen.add(entry.user);
      if (entry.envelopes !== undefined) {
        checkEnvelopes(entry.envelopes);
        for (const e of entry.envelopes) if (e.recipient !== entry.user) throw bad('Envelopes must be for the person added.');
      }
    }
    const added = [];
    for (const entry of b.members) added.push(addMember(channel, entry.user, 'member'));
    try {
      for (const entry of b.members) acceptEnvelopes(channel, entry.envelopes ?? [], user);
    } catch (error) {
      channel.members = channel.members.filter((m) => !added.includes(m));
      channel.envelopes = channel.envelopes.filter((e) => !seen.has(e.recipient));
      throw error;
    }
    for (const entry of b.members) db.member(channel, entry.user).awaiting_keys = owedOnInvite(channel, entry);
    db.changed();
    for (const entry of b.members) systemLine(channel, { event: 'member_added', by: user.id, user: entry.user });
    announceChannel(channel);
    return { json: channelView(db, channel, user.id) };
  });

  route('DELETE', /^channels\/(\d+)\/members\/(\d+)$/, ({ user, params, body }) => {
    const channel = channelFor(user, params[0]);
    const target = Number(params[1]);
    const b = objectBody(body);
    if (target === user.id) {
      if (channel.kind !== 'channel') throw bad('A direct conversation cannot be left.');
      if (channel.everyone) throw forbidden('This channel includes everyone in the organization, so it cannot be left.');
      leaveCall(channel, user.id);
      forget(channel, user.id);
      if (channel.members.length === 0) {
        db.removeChannel(channel);
      } else {
        if (!channel.members.some((m) => m.role === 'owner')) channel.members[0].role = 'owner';
        channel.rotation_needed = true;
        db.changed();
        systemLine(channel, { event: 'member_left', user: user.id });
        announceChannel(channel);
      }
      hub.toUser(user.id, { type: 'channel.removed', channel: channel.id, reason: 'left' });
      return { status: 204 };
    }
    if (channel.kind !== 'channel') throw bad('Nobody can be removed from a direct conversation.');
    requireOwner(channel, user, 'remove people');
    const victim = db.userById.get(target);
    if (!victim || !db.member(channel, target)) throw notFound('That person is not in this channel.');
    if (channel.everyone && victim.org === channel.org) {
      throw forbidden('This channel includes everyone in the organization.');
    }
    if (!b.rotation) throw bad('Removing someone needs the rotation that replaces the key.');
    const before = { members: channel.members, envelopes: channel.envelopes.length };
    channel.members = channel.members.filter((m) => m.user !== target);
    try {
      applyRotation(channel, b.rotation, user, target);
    } catch (error) {
      channel.members = before.members;
      channel.envelopes.length = before.envelopes;
      throw error;
    }
    leaveCall(channel, target);
    forget(channel, target);
    db.changed();
    systemLine(channel, { event: 'member_removed', by: user.id, user: target });
    announceChannel(channel);
    hub.toUser(target, { type: 'channel.removed', channel: channel.id, reason: 'removed' });
    return { json: channelView(db, channel, user.id) };
  });

  route('GET', /^channels\/(\d+)\/messages$/, ({ user, params, query }) => {
    const channel = channelFor(user, params[0]);
    const list = db.messagesOf(channel.id);
    const num = (key) => {
      if (!query.has(key)) return null;
      const v = Number(query.get(key));
      if (!Number.isSafeInteger(v) || v < 0) throw bad(`${key} must be a whole number.`);
      return v;
    };
    const before = num('before');
    const after = num('after');
    const limit = Math.min(Math.max(num('limit') ?? PAGE_DEFAULT, 1), PAGE_MAX);
    let page;
    let hasMore;
    if (after !== null) {
      const newer = list.filter((m) => m.id > after);
      page = newer.slice(0, limit);
      hasMore = newer.length > limit;
    } else {
      const older = before !== null ? list.filter((m) => m.id < before) : list;
      page = older.slice(Math.max(0, older.length - limit));
      hasMore = older.length > limit;
    }
    return { json: { messages: page.map(messageView), has_more: hasMore } };
  });

  route('POST', /^channels\/(\d+)\/messages$/, ({ user, params, body }) => {
    const channel = channelFor(user, params[0]);
    const b = objectBody(body);
    if (typeof b.client_id !== 'string' || !UUID_RE.test(b.client_id)) throw bad('client_id must be a UUID.');
    const kind = b.kind ?? 'message';
    if (!MESSAGE_KINDS.includes(kind)) throw bad('kind must be "message" or "reaction".');
    if (!isInt(b.key_version) || !isInt(b.sender_identity_version)) throw bad('key_version and sender_identity_version are required.');
    checkSealed(b, 'message');
    const attachments = b.attachments ?? [];
    if (!Array.isArray(attachments) || !attachments.every((a) => typeof a === 'string')) {
      throw bad('attachments must be a list of file ids.');
    }
    const notify = b.notify ?? {};
    if (typeof notify !== 'object' || (notify.m !== undefined && !(Array.isArray(notify.m) && notify.m.every(isInt)))) {
      throw bad('notify must be {m: user ids, e: flag}.');
    }
    // The same item sent again (a retry) is the message already stored.
    const again = db.messagesOf(channel.id).find((m) => m.client_id === b.client_id && m.sender === user.id);
    if (again) {
      return { json: { ...messageView(again), id: again.id, created_at: again.created_at } };
    }
    if (b.sender_identity_version !== currentIdv(user)) {
      throw conflict('identity_changed', 'Your keys changed. Reload the conversation and send again.');
    }
    if (channel.rotation_needed) throw conflict('rotation_needed', 'Someone left, so the key must be replaced before the next message.');
    if (b.key_version !== channel.key_version) {
      throw conflict('key_changed', 'This conversation\u2019s key changed. Send again.');
    }
    for (const id of attachments) {
      const a = db.attachmentById.get(id);
      if (!a || a.channel !== channel.id || a.uploader !== user.id || a.message !== null) {
        throw bad(`The file ${id} is not an upload of yours to this conversation.`);
      }
    }
    const message = db.addMessage({
      channel: channel.id,
      client_id: b.client_id,
      sender: user.id,
      sender_identity_version: b.sender_identity_version,
      key_version: b.key_version,
      kind,
      iv: b.iv,
      ct: b.ct,
      sig: b.sig,
      attachments,
      notify: { m: notify.m ?? [], e: notify.e === true },
    });
    for (const id of attachments) db.attachmentById.get(id).message = message.id;
    announceMessage(message);
    return {
      json: { ...messageView(message), id: message.id, created_at: message.created_at },
    };
  });

  route('PATCH', /^messages\/(\d+)$/, ({ user, params, body }) => {
    const message = db.messageById.get(Number(params[0]));
    const channel = message && db.channelById.get(message.channel);
    if (!message || !channel || !db.member(channel, user.id)) throw notFound('That message does not exist.');
    if (message.sender !== user.id || message.kind !== 'message') throw forbidden('Only its sender can edit a message.');
    if (message.deleted) throw conflict('deleted', 'That message was deleted.');
    const b = objectBody(body);
    if (!isInt(b.key_version) || !isInt(b.sender_identity_version)) throw bad('key_version and sender_identity_version are required.');
    checkSealed(b, 'message');
    if (b.sender_identity_version !== currentIdv(user)) throw conflict('identity_changed', 'Your keys changed.');
    if (channel.rotation_needed) throw conflict('rotation_needed', 'The key must be replaced first.');
    if (b.key_version !== channel.key_version) throw conflict('key_changed', 'This conversation\u2019s key changed.');
    Object.assign(message, {
      key_version: b.key_version,
      sender_identity_version: b.sender_identity_version,
      iv: b.iv,
      ct: b.ct,
      sig: b.sig,
      edited_at: nowIso(),
    });
    db.changed();
    announceUpdate(message);
    return { json: messageView(message) };
  });

  route('DELETE', /^messages\/(\d+)$/, ({ user, params }) => {
    const message = db.messageById.get(Number(params[0]));
    const channel = message && db.channelById.get(message.channel);
    if (!message || !channel || !db.member(channel, user.id)) throw notFound('That message does not exist.');
    if (message.kind === 'system') throw forbidden('System lines cannot be deleted.');
    if (message.sender !== user.id && db.member(channel, user.id).role !== 'owner') {
      throw forbidden('Only its sender or a channel owner can delete a message.');
    }
    if (!message.deleted) {
      for (const id of message.attachments || []) {
        const a = db.attachmentById.get(id);
        if (a) db.removeAttachment(a);
      }
      message.deleted = true;
      message.attachments = [];
      delete message.iv;
      delete message.ct;
      delete message.sig;
      db.changed();
      announceUpdate(message);
    }
    return { json: messageView(message) };
  });

  route('POST', /^ai\/reply$/, ({ user, body }) => {
    const b = objectBody(body);
    if (!isInt(b.channel) || !isInt(b.message) || typeof b.text !== 'string') {
      throw bad('channel, message and text are required.');
    }
    const channel = channelFor(user, String(b.channel));
    const question = db.messageById.get(b.message);
    if (!question || question.channel !== channel.id) throw notFound('That question is not in this conversation.');
    if (!aiAvailable) throw new HttpError(503, 'ai_unavailable', 'Kavri AI is not available on this server.');
    const asked = b.text.replace(/\s+/g, ' ').trim();
    const echo = asked.length > AI_ECHO_CHARS ? `${asked.slice(0, AI_ECHO_CHARS)}\u2026` : asked;
    const reply =
      `This is the Kavri Chat development server, not the real assistant, so I cannot really answer. ` +
      `I received your question (${[...asked].length} characters)${echo ? `: \u201c${echo}\u201d` : ''}.`;
    return { json: { reply } };
  });

  route('PUT', /^prefs$/, ({ user, body }) => {
    const b = objectBody(body);
    const next = { ...user.prefs };
    for (const [key, value] of Object.entries(b)) {
      if (key === 'notify_default') {
        if (!PREF_LEVELS.includes(value)) throw bad('notify_default must be "mentions", "all" or "none".');
      } else if (key === 'show_preview' || key === 'play_sound') {
        if (typeof value !== 'boolean') throw bad(`${key} must be true or false.`);
      } else {
        throw bad(`Unknown preference ${key}.`);
      }
      next[key] = value;
    }
    user.prefs = next;
    db.changed();
    hub.toUser(user.id, { type: 'prefs', prefs: { ...next } });
    return { json: { ...next } };
  });

  route('GET', /^devices$/, ({ user, device }) => ({
    json: { devices: db.devicesOf(user.id).map((d) => deviceView(d, device.id)) },
  }));

  route('DELETE', /^devices\/([^/]+)$/, ({ user, device, params }) => {
    const target = db.deviceById.get(params[0]);
    if (!target || target.user !== user.id) throw notFound('That device is not one of yours.');
    db.removeDevice(target);
    hub.signOutDevice(target.id, { self: target.id === device.id });
    return { status: 204 };
  });

  route('POST', /^channels\/(\d+)\/attachments$/, ({ user, params, raw, headers }) => {
    const channel = channelFor(user, params[0]);
    const type = String(headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    if (type !== 'application/octet-stream') throw new HttpError(415, 'bad_type', 'Send the encrypted file as application/octet-stream.');
    if (raw.length === 0) throw bad('The file is empty; an encrypted file has at least 28 bytes.');
    const a = db.addAttachment({ channel: channel.id, uploader: user.id, bytes: raw });
    return { json: { id: a.id, size: a.size } };
  });

  route('GET', /^attachments\/([^/]+)$/, ({ user, params }) => {
    const a = db.attachmentById.get(params[0]);
    const channel = a && db.channelById.get(a.channel);
    if (!a || !channel || !db.member(channel, user.id)) throw notFound('That file is no longer available.');
    return { bytes: Buffer.from(a.data, 'base64'), type: 'application/octet-stream' };
  });

  // Attachments may be as large as the limit plus the IV and tag.
  const attachmentRoute = /^channels\/(\d+)\/attachments$/;
  function bodyLimit(method, rel) {
    if (method === 'POST' && attachmentRoute.test(rel)) return attachmentLimit + 28;
    return 4 * 1024 * 1024;
  }

  // rel: the path below the API prefix, without the query.
  async function handle(ctx) {
    const candidates = routes.filter((r) => r.pattern.test(ctx.rel));
    if (candidates.length === 0) throw notFound('No such endpoint.');
    const r = candidates.find((x) => x.method === ctx.method);
    if (!r) throw new HttpError(405, 'method_not_allowed', `${ctx.method} is not allowed here.`);
    ctx.params = r.pattern.exec(ctx.rel).slice(1).map(decodeURIComponent);
    if (r.auth) {
      const auth = String(ctx.headers.authorization || '');
      const m = /^Bearer\s+(\S+)$/i.exec(auth);
      const device = m ? db.deviceForToken(m[1]) : null;
      if (!device) throw new HttpError(401, 'unauthorized', 'This device is not signed in to Kavri Chat. Sign in again.');
      ctx.device = device;
      ctx.user = db.userById.get(device.user);
      device.last_seen_at = nowIso();
    }
    if (ctx.raw.length && !attachmentRoute.test(ctx.rel)) {
      try {
        ctx.body = JSON.parse(ctx.raw.toString('utf8'));
      } catch {
        throw bad('The request body is not JSON.');
      }
    } else {
      ctx.body = undefined;
    }
    return r.handler(ctx);
  }

  return { handle, bodyLimit };
}
