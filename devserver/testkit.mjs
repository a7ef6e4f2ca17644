// Test kit for suites that run against devserver: a server with control switches on,
// people with device tokens (with stand-in keys, or real ones), channels with
// real keys and sealed names, sealed messages and system lines, an API caller
// and a socket client that collects events.
import crypto from 'node:crypto';
import WebSocket from 'ws';
import { startDevserver } from './server.mjs';
import { identityOfVault, kavriCrypto, vaultKeyBytes } from './lib/kcrypto.mjs';

export async function startTestServer(options = {}) {
  return startDevserver({ port: 0, control: true, ...options });
}

// A fake but well-formed public key (91 bytes, base64).
export function fakeSpki() {
  return crypto.randomBytes(91).toString('base64');
}

export function b64(n = 16) {
  return crypto.randomBytes(n).toString('base64');
}

export function sealed() {
  return { iv: b64(12), ct: b64(40), sig: b64(64) };
}

export function fakeEnvelope(fields) {
  return { epk: fakeSpki(), iv: b64(12), wrapped: b64(48), signature: b64(64), wrapper_identity_version: 1, ...fields };
}

export async function call(server, token, method, path, body, { headers = {}, raw } = {}) {
  const h = { ...headers };
  if (token) h.authorization = `Bearer ${token}`;
  let payload;
  if (raw !== undefined) payload = raw;
  else if (body !== undefined) {
    payload = JSON.stringify(body);
    h['content-type'] = 'application/json';
  }
  const base = server.apiBase || `${server.origin}/api/chat/v1/`;
  const res = await fetch(base + path, { method, headers: h, body: payload, redirect: 'manual' });
  const text = await res.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch {
    json = null;
  }
  return { status: res.status, body: json, text, headers: res.headers };
}

// A person with a device token; with keys: true a (fake) identity version 1.
export async function person(server, name, { keys = true, org, orgName } = {}) {
  const email = `${name.toLowerCase().replace(/\W+/g, '.')}.${crypto.randomBytes(3).toString('hex')}@kavri.test`;
  const made = await server.control.createUser({ name, email, org, orgName });
  const { token, device } = server.control.issueToken(made.id);
  const p = { id: made.id, email, token, device, name, org: made.org };
  p.api = (method, path, body, opts) => call(server, token, method, path, body, opts);
  if (keys) {
    const r = await p.api('POST', 'identity', { ecdh: fakeSpki(), sign: fakeSpki(), sealed: '', kdf: { alg: 'kavri-identity/v1' } });
    if (r.status !== 200) throw new Error(`identity: ${r.status} ${r.text}`);
    p.idv = r.body.version;
  } else {
    p.idv = 0;
  }
  return p;
}

// Creates a channel owned by `owner` with an envelope of version 1 for every
// member who has keys.
export async function channel(owner, members, { kind = 'channel', everyone } = {}) {
  const holders = [owner, ...members].filter((p) => p.idv > 0);
  const body = {
    kind,
    uid: crypto.randomUUID(),
    members: members.map((m) => m.id),
    envelopes: holders.map((p) => fakeEnvelope({ version: 1, recipient: p.id, recipient_identity_version: p.idv, wrapper_identity_version: owner.idv })),
  };
  if (kind === 'channel') body.meta = sealed();
  if (everyone) body.everyone = true;
  const r = await owner.api('POST', 'channels', body);
  if (r.status !== 200) throw new Error(`channel: ${r.status} ${r.text}`);
  return r.body;
}

export function messageBody(p, ch, extra = {}) {
  return {
    client_id: crypto.randomUUID(),
    key_version: ch.key_version,
    sender_identity_version: p.idv,
    ...sealed(),
    attachments: [],
    kind: 'message',
    notify: { m: [], e: false },
    ...extra,
  };
}

// ---- Real keys, made as the program makes them --------------------------------

function addressFor(name) {
  return `${name.toLowerCase().replace(/\W+/g, '.')}.${crypto.randomBytes(3).toString('hex')}@kavri.test`;
}

// A person with real keys: the identity derived from a vault key as the
// program derives it. The vault key is the one of `password` (the full
// password derivation, as the sign-in pages hand it over) or random.
// register: false leaves the identity unpublished (they never opened the
// app). The result carries {id, email, name, org, token, device, password,
// vault (32 bytes), record, pkcs8, keys (private), pub (public), idv, api}.
export async function keyedPerson(server, name, { password = null, email, register = true, org, orgName } = {}) {
  const kc = kavriCrypto();
  const made = await server.control.createUser({ name, email: email || addressFor(name), password, org, orgName });
  const { token, device } = server.control.issueToken(made.id);
  const vault = password ? await vaultKeyBytes(made.email, password) : crypto.randomBytes(32);
  const { record, pkcs8 } = await identityOfVault(vault);
  const p = {
    id: made.id, email: made.email, name, org: made.org, token, device, password, vault, record, pkcs8,
    keys: await kc.keysFrom(pkcs8), pub: await kc.importPublic(record), idv: 0,
  };
  p.api = (method, path, body, opts) => call(server, token, method, path, body, opts);
  if (register) await publishIdentity(p);
  return p;
}

// Publishes a keyed person's identity (POST identity, as the program does on
// its first launch); sets `idv`.
export async function publishIdentity(p) {
  const r = await p.api('POST', 'identity', { ...p.record, sealed: '', kdf: { alg: 'kavri-identity/v1' } });
  if (r.status !== 200) throw new Error(`identity: ${r.status} ${r.text}`);
  p.idv = r.body.version;
  return r.body;
}

// New keys for a keyed person, registered as "Replace my keys" does; updates
// `record`, `pkcs8`, `keys`, `pub` and `idv`.
export async function resetKeys(p) {
  const kc = kavriCrypto();
  const { record, pkcs8 } = await identityOfVault(crypto.randomBytes(32));
  const r = await p.api('POST', 'identity', { reset: true, ...record, sealed: '', kdf: { alg: 'kavri-identity/v1' } });
  if (r.status !== 200) throw new Error(`identity reset: ${r.status} ${r.text}`);
  Object.assign(p, { record, pkcs8, keys: await kc.keysFrom(pkcs8), pub: await kc.importPublic(record), idv: r.body.version });
  return p;
}

// One member's envelope of a channel key version, wrapped by `wrapper`.
// `recipient` is {id, idv, record} (a keyed person, or older keys).
export async function wrapTo(wrapper, recipient, uid, key, version) {
  const kc = kavriCrypto();
  return kc.wrapKey({
    channelKey: key,
    channelId: uid,
    version,
    recipientId: recipient.id,
    recipientIdv: recipient.idv,
    recipientEcdh: (await kc.importPublic(recipient.record)).ecdh,
    wrapperIdv: wrapper.idv,
    signPrivate: wrapper.keys.sign,
  });
}

export async function sealMeta(p, uid, key, version, name, topic = '') {
  return kavriCrypto().seal({
    key, kind: 'meta', channelId: uid, version, senderId: p.id, senderIdv: p.idv, itemId: '',
    payload: { name, topic }, signPrivate: p.keys.sign,
  });
}

// A channel (or direct conversation) owned by `owner` with a real key: an
// envelope of version 1 for every member who has keys (or for `holders` when
// given) and, for a channel, its sealed name. Answers the owner's channel
// record with `keys`, a map from version to channel key.
export async function keyedChannel(owner, members, { kind = 'channel', name = 'general', topic = '', everyone, holders } = {}) {
  const kc = kavriCrypto();
  const uid = crypto.randomUUID();
  const key = await kc.newChannelKey();
  const wrapped = holders || [owner, ...members].filter((p) => p.idv > 0);
  const body = {
    kind,
    uid,
    members: members.map((m) => m.id),
    envelopes: await Promise.all(wrapped.map((p) => wrapTo(owner, p, uid, key, 1))),
  };
  if (kind === 'channel') body.meta = await sealMeta(owner, uid, key, 1, name, topic);
  if (everyone) body.everyone = true;
  const r = await owner.api('POST', 'channels', body);
  if (r.status !== 200) throw new Error(`channel: ${r.status} ${r.text}`);
  return { ...r.body, keys: new Map([[1, key]]) };
}

// The channel's next key version, wrapped for `holders` (the members who
// have keys), with its name sealed anew. Answers the record with `keys`.
export async function rotateChannel(owner, room, holders, { name = 'general', topic = '' } = {}) {
  const kc = kavriCrypto();
  const version = room.key_version + 1;
  const key = await kc.newChannelKey();
  const body = { version, envelopes: await Promise.all(holders.map((p) => wrapTo(owner, p, room.uid, key, version))) };
  if (room.kind === 'channel') body.meta = await sealMeta(owner, room.uid, key, version, name, topic);
  const r = await owner.api('POST', `channels/${room.id}/keys`, body);
  if (r.status !== 200) throw new Error(`rotation: ${r.status} ${r.text}`);
  return { ...r.body, keys: new Map([...room.keys, [version, key]]) };
}

// A message sealed by `sender` under the channel's current key and posted.
// `payload` defaults to {t: text, m: [], e: false, ts: now}; `attachments`
// lists the ids of files uploaded for it.
export async function sealedMessage(sender, room, text, { payload, kind = 'message', version = room.key_version, attachments = [] } = {}) {
  const kc = kavriCrypto();
  const clientId = crypto.randomUUID();
  const body = payload || { t: text, m: [], e: false, ts: Date.now() };
  const item = await kc.seal({
    key: room.keys.get(version), kind: 'msg', channelId: room.uid, version, senderId: sender.id, senderIdv: sender.idv,
    itemId: clientId, payload: body, signPrivate: sender.keys.sign,
  });
  const r = await sender.api('POST', `channels/${room.id}/messages`, {
    client_id: clientId, key_version: version, sender_identity_version: sender.idv, ...item,
    attachments, kind, notify: { m: body.m || [], e: !!body.e },
  });
  if (r.status !== 200) throw new Error(`message: ${r.status} ${r.text}`);
  return r.body;
}

// A file encrypted as the program encrypts it and uploaded by `sender` to
// the channel; answers its descriptor {id, n, s, y, k, h}.
export async function uploadFile(sender, room, bytes, { name = 'file.bin', type = 'application/octet-stream' } = {}) {
  const sealed = await kavriCrypto().encryptFile(new Uint8Array(bytes));
  const r = await sender.api('POST', `channels/${room.id}/attachments`, undefined, {
    raw: Buffer.from(sealed.data), headers: { 'content-type': 'application/octet-stream' },
  });
  if (r.status !== 200) throw new Error(`upload: ${r.status} ${r.text}`);
  return { id: r.body.id, n: name, s: bytes.length, y: type, k: sealed.key, h: sealed.sha };
}

// A message carrying files: each {bytes, name, type} is encrypted, uploaded
// and described in the sealed payload. Answers the message record with
// `files`, the descriptors.
export async function sealedFiles(sender, room, text, files) {
  const f = [];
  for (const file of files) f.push(await uploadFile(sender, room, file.bytes, file));
  const message = await sealedMessage(sender, room, text, {
    payload: { t: text, m: [], e: false, ts: Date.now(), f }, attachments: f.map((d) => d.id),
  });
  return { ...message, files: f };
}

// A reaction with `emoji` on the message with id `to`.
export function sealedReaction(sender, room, emoji, to) {
  return sealedMessage(sender, room, '', { kind: 'reaction', payload: { r: emoji, to, ts: Date.now() } });
}

// The assistant's answer to `question` (a message record), sealed by
// `sender` as the asker's program seals it.
export function sealedAnswer(sender, room, question, reply) {
  return sealedMessage(sender, room, reply, { payload: { t: reply, ai: { q: question.id }, ts: Date.now() } });
}

// A system line in the channel, announced to its members as the server
// announces its own ({event, by, user, video, seconds}).
export function systemLine(server, room, system) {
  return server.hub.systemLine(server.db.channelById.get(room.id), system);
}

// A live socket of one device that keeps every event it receives.
export async function connect(server, token, { origin } = {}) {
  const base = (origin || server.apiOrigin).replace(/^http/, 'ws');
  const ws = new WebSocket(`${base}/api/chat/v1/ws`, { headers: token ? { authorization: `Bearer ${token}` } : {} });
  const events = [];
  const waiters = [];
  let closeInfo = null;
  ws.on('message', (data) => {
    const event = JSON.parse(data.toString());
    events.push(event);
    for (const w of [...waiters]) w();
  });
  ws.on('close', (code, reason) => {
    closeInfo = { code, reason: reason.toString() };
    for (const w of [...waiters]) w();
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => reject(Object.assign(new Error(`HTTP ${res.statusCode}`), { status: res.statusCode })));
  });
  // Resolves with found()'s first truthy value, checked now and after every
  // frame or close; rejects with failure() after `timeout` ms, a limit that
  // only ends a broken test (a busy machine may take seconds).
  const until = (found, timeout, failure) => new Promise((resolve, reject) => {
    const check = () => {
      const hit = found();
      if (hit) {
        done();
        resolve(hit);
      }
    };
    const timer = setTimeout(() => {
      done();
      reject(new Error(failure()));
    }, timeout);
    const done = () => {
      clearTimeout(timer);
      const i = waiters.indexOf(check);
      if (i >= 0) waiters.splice(i, 1);
    };
    waiters.push(check);
    check();
  });

  const client = {
    ws,
    events,
    send: (obj) => ws.send(JSON.stringify(obj)),
    get closed() {
      return closeInfo;
    },
    // Resolves with the first event (from now on or already received after
    // `from`) that satisfies pred.
    waitFor(pred, { timeout = 20000, from = 0 } = {}) {
      return until(() => events.slice(from).find(pred), timeout,
        () => `no matching event; got ${JSON.stringify(events)}`);
    },
    waitClose({ timeout = 20000 } = {}) {
      return until(() => closeInfo, timeout, () => 'socket did not close');
    },
    close: () => ws.terminate(),
  };
  return client;
}

// Waits a moment and returns the events that arrived meanwhile (to check that
// something did not arrive).
export async function settle(ms = 80) {
  await new Promise((r) => setTimeout(r, ms));
}
