// In-memory data of the development chat server, with an optional JSON file
// that is rewritten (atomically) shortly after every change.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

export const DEFAULT_LIMITS = Object.freeze({ attachment_bytes: 26214400, call_participants: 8 });

const SAVE_DELAY_MS = 150;

export function nowIso() {
  return new Date().toISOString();
}

export function sha256Hex(text) {
  return crypto.createHash('sha256').update(text).digest('hex');
}

export function randomToken(bytes = 32) {
  return crypto.randomBytes(bytes).toString('base64url');
}

export function initialsOf(name) {
  const words = String(name || '').trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '?';
  const first = [...words[0]][0] || '';
  const last = words.length > 1 ? [...words[words.length - 1]][0] || '' : '';
  return (first + last).toUpperCase();
}

// Same rule as the page: trim, then lower-case.
export function normalEmail(text) {
  return String(text ?? '').replace(/^[\s\uFEFF]+|[\s\uFEFF]+$/gu, '').toLowerCase();
}

export function newMember(userId, role) {
  return { user: userId, role, notify: 'default', last_read_id: 0, awaiting_keys: [], joined_at: nowIso() };
}

function emptyData() {
  return {
    format: 1,
    next: { user: 1, org: 1, channel: 1, message: 1, call: 1 },
    orgs: [],
    users: [],
    devices: [],
    channels: [],
    messages: [],
    attachments: [],
  };
}

export class Db {
  constructor({ file = null } = {}) {
    this.file = file;
    this.data = emptyData();
    this.saveTimer = null;
    this.saving = Promise.resolve();
    this.loadedFromFile = false;
    // Identity records the server tells about without holding them (a test
    // switch's lie), by "user:version"; never kept in the file.
    this.phantoms = new Map();
    // Records served otherwise than stored (a test switch's alterations);
    // never kept in the file. identities: user id -> the keys served for the
    // current version; wrappers: "channel:viewer:version" -> {by, idv}.
    this.altered = { identities: new Map(), wrappers: new Map() };
    if (file && fs.existsSync(file)) {
      const text = fs.readFileSync(file, 'utf8');
      const parsed = JSON.parse(text);
      if (!parsed || parsed.format !== 1) throw new Error(`${file} is not a devserver data file`);
      this.data = { ...emptyData(), ...parsed };
      this.loadedFromFile = true;
    }
    this.reindex();
  }

  reindex() {
    const d = this.data;
    this.orgById = new Map(d.orgs.map((o) => [o.id, o]));
    this.userById = new Map(d.users.map((u) => [u.id, u]));
    this.userByEmail = new Map(d.users.map((u) => [normalEmail(u.email), u]));
    this.deviceById = new Map(d.devices.map((x) => [x.id, x]));
    this.deviceByTokenHash = new Map(d.devices.map((x) => [x.token_hash, x]));
    this.channelById = new Map(d.channels.map((c) => [c.id, c]));
    this.messageById = new Map(d.messages.map((m) => [m.id, m]));
    this.messagesByChannel = new Map();
    for (const c of d.channels) this.messagesByChannel.set(c.id, []);
    for (const m of d.messages) {
      if (!this.messagesByChannel.has(m.channel)) this.messagesByChannel.set(m.channel, []);
      this.messagesByChannel.get(m.channel).push(m);
    }
    for (const list of this.messagesByChannel.values()) list.sort((a, b) => a.id - b.id);
    this.attachmentById = new Map(d.attachments.map((a) => [a.id, a]));
  }

  changed() {
    if (!this.file) return;
    if (this.saveTimer) return;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      this.saveNow();
    }, SAVE_DELAY_MS);
  }

  saveNow() {
    if (!this.file) return;
    if (this.saveTimer) {
      clearTimeout(this.saveTimer);
      this.saveTimer = null;
    }
    const tmp = `${this.file}.${process.pid}.tmp`;
    fs.mkdirSync(path.dirname(path.resolve(this.file)), { recursive: true });
    fs.writeFileSync(tmp, JSON.stringify(this.data));
    fs.renameSync(tmp, this.file);
  }

  nextId(kind) {
    const id = this.data.next[kind];
    this.data.next[kind] = id + 1;
    return id;
  }

  // --- organizations and users ---

  addOrg({ name, personal = false }) {
    const org = { id: this.nextId('org'), name, personal };
    this.data.orgs.push(org);
    this.orgById.set(org.id, org);
    this.changed();
    return org;
  }

  orgNamed(name) {
    return this.data.orgs.find((o) => o.name === name) || this.addOrg({ name });
  }

  addUser({ name, email, org, password_hash = null }) {
    const key = normalEmail(email);
    if (this.userByEmail.has(key)) throw new Error(`an account already uses ${key}`);
    const user = {
      id: this.nextId('user'),
      name,
      email: key,
      org,
      password_hash,
      identities: [],
      contacts: [],
      prefs: { notify_default: 'mentions', show_preview: true, play_sound: true },
      created_at: nowIso(),
    };
    this.data.users.push(user);
    this.userById.set(user.id, user);
    this.userByEmail.set(key, user);
    this.changed();
    return user;
  }

  currentIdentity(user) {
    const list = user.identities;
    return list.length ? list[list.length - 1] : null;
  }

  addIdentity(user, record) {
    const current = this.currentIdentity(user);
    const stored = {
      version: current ? current.version + 1 : 1,
      ecdh: record.ecdh,
      sign: record.sign,
      sealed: record.sealed ?? '',
      kdf: record.kdf ?? { alg: 'kavri-identity/v1' },
      created_at: nowIso(),
    };
    user.identities.push(stored);
    this.changed();
    return stored;
  }

  // --- devices ---

  addDevice({ user, name }) {
    const token = randomToken(32);
    const device = {
      id: crypto.randomUUID(),
      user,
      name: name || 'Linux computer',
      token_hash: sha256Hex(token),
      created_at: nowIso(),
      last_seen_at: nowIso(),
    };
    this.data.devices.push(device);
    this.deviceById.set(device.id, device);
    this.deviceByTokenHash.set(device.token_hash, device);
    this.changed();
    return { device, token };
  }

  deviceForToken(token) {
    if (!token) return null;
    return this.deviceByTokenHash.get(sha256Hex(token)) || null;
  }

  removeDevice(device) {
    this.data.devices = this.data.devices.filter((x) => x !== device);
    this.deviceById.delete(device.id);
    this.deviceByTokenHash.delete(device.token_hash);
    this.changed();
  }

  devicesOf(userId) {
    return this.data.devices.filter((x) => x.user === userId);
  }

  // --- channels and messages ---

  addChannel(fields) {
    const channel = {
      id: this.nextId('channel'),
      uid: fields.uid,
      kind: fields.kind,
      org: fields.org,
      everyone: !!fields.everyone,
      members: [],
      envelopes: [],
      key_version: 1,
      meta: fields.meta || null,
      rotation_needed: false,
      call: null,
      created_at: nowIso(),
    };
    this.data.channels.push(channel);
    this.channelById.set(channel.id, channel);
    this.messagesByChannel.set(channel.id, []);
    this.changed();
    return channel;
  }

  removeChannel(channel) {
    this.data.channels = this.data.channels.filter((c) => c !== channel);
    this.channelById.delete(channel.id);
    const gone = new Set(this.messagesByChannel.get(channel.id) || []);
    this.data.messages = this.data.messages.filter((m) => !gone.has(m));
    for (const m of gone) this.messageById.delete(m.id);
    this.messagesByChannel.delete(channel.id);
    for (const a of this.data.attachments.filter((x) => x.channel === channel.id)) this.removeAttachment(a);
    this.changed();
  }

  member(channel, userId) {
    return channel.members.find((m) => m.user === userId) || null;
  }

  addMessage(fields) {
    const message = {
      id: this.nextId('message'),
      created_at: nowIso(),
      edited_at: null,
      deleted: false,
      attachments: [],
      ...fields,
    };
    this.data.messages.push(message);
    this.messageById.set(message.id, message);
    this.messagesByChannel.get(message.channel).push(message);
    this.changed();
    return message;
  }

  messagesOf(channelId) {
    return this.messagesByChannel.get(channelId) || [];
  }

  // --- attachments ---

  addAttachment({ channel, uploader, bytes }) {
    const attachment = {
      id: crypto.randomUUID(),
      channel,
      uploader,
      message: null,
      size: bytes.length,
      data: bytes.toString('base64'),
      created_at: nowIso(),
    };
    this.data.attachments.push(attachment);
    this.attachmentById.set(attachment.id, attachment);
    this.changed();
    return attachment;
  }

  removeAttachment(attachment) {
    this.data.attachments = this.data.attachments.filter((a) => a !== attachment);
    this.attachmentById.delete(attachment.id);
    this.changed();
  }
}
