// The server's records as the program reads them, built from the stored data
// for one viewer.
import { initialsOf } from './db.mjs';

export function publicIdentity(record) {
  return record ? { version: record.version, ecdh: record.ecdh, sign: record.sign } : null;
}

export function fullIdentity(record) {
  return record
    ? { version: record.version, ecdh: record.ecdh, sign: record.sign, sealed: record.sealed, kdf: record.kdf }
    : null;
}

// The record of a person's identity as the server serves it: the stored one,
// unless a test switch serves other keys for the current version.
export function servedIdentity(db, user, record) {
  const keys = db.altered.identities.get(user.id);
  const current = db.currentIdentity(user);
  if (!keys || !record || record !== current) return record;
  return { ...record, ecdh: keys.ecdh, sign: keys.sign };
}

export function userView(db, user) {
  return {
    id: user.id,
    name: user.name,
    email: user.email,
    initials: initialsOf(user.name),
    identity: publicIdentity(servedIdentity(db, user, db.currentIdentity(user))),
    org: user.org,
  };
}

export function orgView(db, orgId, withPersonal = false) {
  const org = db.orgById.get(orgId);
  if (!org) return null;
  return withPersonal ? { id: org.id, name: org.name, personal: !!org.personal } : { id: org.id, name: org.name };
}

// Everyone the user can see: the same organization, people met through a
// conversation, and people brought in by an address look-up.
export function reachOf(db, user) {
  const ids = new Set([user.id]);
  for (const other of db.data.users) if (other.org === user.org) ids.add(other.id);
  for (const id of user.contacts) ids.add(id);
  for (const channel of db.data.channels) {
    if (channel.members.some((m) => m.user === user.id)) for (const m of channel.members) ids.add(m.user);
  }
  return ids;
}

// Holds a copy of the current key for the member's current identity version.
export function holdsCurrentKey(db, channel, userId) {
  const user = db.userById.get(userId);
  const identity = user && db.currentIdentity(user);
  if (!identity) return false;
  return channel.envelopes.some(
    (e) => e.version === channel.key_version && e.recipient === userId && e.recipient_identity_version === identity.version,
  );
}

export function unreadFor(db, channel, member) {
  let count = 0;
  for (const m of db.messagesOf(channel.id)) {
    if (m.id > (member.last_read_id || 0) && m.kind === 'message' && !m.deleted && m.sender !== member.user) count++;
  }
  return count;
}

export function lastMessage(db, channel) {
  const list = db.messagesOf(channel.id);
  let lastId = 0;
  let lastAt = null;
  for (const m of list) {
    if (m.id > lastId) lastId = m.id;
    if (m.kind !== 'reaction') lastAt = m.created_at;
  }
  return { id: lastId || null, at: lastAt };
}

export function callView(call) {
  if (!call) return null;
  return { id: call.id, participants: call.participants.map((p) => ({ user: p.user, device: p.device })) };
}

export function missingMembers(db, channel) {
  if (!channel.everyone) return [];
  const inside = new Set(channel.members.map((m) => m.user));
  return db.data.users.filter((u) => u.org === channel.org && !inside.has(u.id)).map((u) => u.id);
}

// The viewer's envelopes as served: a test switch may name another wrapper.
function servedEnvelopes(db, channel, viewerId) {
  return channel.envelopes.filter((e) => e.recipient === viewerId).map((e) => {
    const wrapper = db.altered.wrappers.get(`${channel.id}:${viewerId}:${e.version}`);
    return wrapper ? { ...e, wrapped_by: wrapper.by, wrapper_identity_version: wrapper.idv } : e;
  });
}

export function channelView(db, channel, viewerId) {
  const me = channel.members.find((m) => m.user === viewerId);
  const last = lastMessage(db, channel);
  return {
    id: channel.id,
    uid: channel.uid,
    kind: channel.kind,
    members: channel.members.map((m) => ({
      user: m.user,
      role: m.role,
      needs_key: !holdsCurrentKey(db, channel, m.user),
      awaiting_keys: [...m.awaiting_keys],
    })),
    envelopes: servedEnvelopes(db, channel, viewerId),
    key_version: channel.key_version,
    meta: channel.kind === 'channel' ? channel.meta : null,
    notify: me ? me.notify : 'default',
    role: me ? me.role : 'member',
    unread: me ? unreadFor(db, channel, me) : 0,
    last_read_id: me ? me.last_read_id : 0,
    last_message_id: last.id,
    last_message_at: last.at,
    created_at: channel.created_at,
    call: callView(channel.call),
    everyone: channel.everyone,
    organization: orgView(db, channel.org),
    missing_members: missingMembers(db, channel),
    rotation_needed: channel.rotation_needed,
  };
}

export function messageView(message) {
  const view = {
    id: message.id,
    channel: message.channel,
    client_id: message.client_id ?? null,
    sender: message.sender,
    sender_identity_version: message.sender_identity_version,
    key_version: message.key_version,
    kind: message.kind,
    created_at: message.created_at,
    edited_at: message.edited_at,
    deleted: message.deleted,
    attachments: [...(message.attachments || [])],
  };
  if (message.kind !== 'system' && !message.deleted) {
    view.iv = message.iv;
    view.ct = message.ct;
    view.sig = message.sig;
  }
  if (message.kind === 'system') view.system = { ...message.system };
  return view;
}

export function deviceView(device, currentId) {
  return {
    id: device.id,
    name: device.name,
    current: device.id === currentId,
    last_seen_at: device.last_seen_at,
    created_at: device.created_at,
  };
}

export function bootstrapView(db, user, device, { online, aiAvailable = true, iceServers = [], limits }) {
  const reach = reachOf(db, user);
  const view = {
    me: userView(db, user),
    organization: orgView(db, user.org, true),
    identity: fullIdentity(servedIdentity(db, user, db.currentIdentity(user))),
    device: device.id,
    prefs: { ...user.prefs },
    ice_servers: iceServers,
    ai: { available: aiAvailable },
    users: db.data.users.filter((u) => reach.has(u.id)).map((u) => userView(db, u)),
    online: [...online].filter((id) => reach.has(id)),
    channels: db.data.channels
      .filter((c) => c.members.some((m) => m.user === user.id))
      .map((c) => channelView(db, c, user.id)),
  };
  if (limits) view.limits = { ...limits };
  return view;
}
