// Test switches: faults per endpoint, moving the API to a second origin, the
// socket's refusals and drops, a record of every request, and shortcuts that
// make accounts and device tokens. Reachable over HTTP under /__control/ only
// when the server was started with control enabled.
import { HttpError } from './api.mjs';
import { normalEmail } from './db.mjs';
import { randomIdentity, sealUnderPassphrase, sealUnderVault, vaultKeyBytes } from './kcrypto.mjs';
import { seedMessages } from './seed.mjs';

const MAX_RECORDED = 5000;
const API_PREFIX = '/api/chat/v1/';

export class Control {
  constructor({ db, hub, signin, server, keyring }) {
    this.db = db;
    this.keyring = keyring; // keys this server was given (seed.mjs)
    this.hub = hub;
    this.signin = signin;
    this.server = server; // { moveTo(), moveBack() } from server.mjs
    this.faultRules = [];
    this.recorded = [];
    this.discoveryOverride = null;
    this.nextRule = 1;
  }

  // --- request record ---

  record(entry) {
    this.recorded.push(entry);
    if (this.recorded.length > MAX_RECORDED) this.recorded.shift();
  }

  // Every request seen so far: {origin, method, path, headers, body (Buffer)}.
  requests(filter = {}) {
    return this.recorded.filter(
      (r) => (!filter.method || r.method === filter.method) && (!filter.path || r.path.split('?')[0] === filter.path),
    );
  }

  clearRequests() {
    this.recorded = [];
  }

  // --- faults ---

  // rule: {method, path (below the API prefix, or a full path starting with
  // "/"), delay_ms, status, code, message, raw (text body instead of the
  // error envelope), content_type, headers (more response headers with a raw
  // body), drop (close the connection unanswered), times (how many requests
  // it applies to; all when absent)}.
  fault(rule) {
    const r = { id: this.nextRule++, times: Infinity, ...rule };
    if (r.times === null || r.times === undefined) r.times = Infinity;
    this.faultRules.push(r);
    return r.id;
  }

  clearFaults() {
    this.faultRules = [];
  }

  matchFault(method, pathname) {
    for (const r of this.faultRules) {
      if (r.times <= 0) continue;
      if (r.method && r.method.toUpperCase() !== method) continue;
      const full = String(r.path || '').startsWith('/') ? r.path : API_PREFIX + (r.path || '');
      if (r.path !== undefined && full !== pathname) continue;
      r.times -= 1;
      return r;
    }
    return null;
  }

  // --- origins and sockets ---

  async move(options = {}) {
    return this.server.moveTo(options);
  }

  async moveBack() {
    return this.server.moveBack();
  }

  // {status, body} answered by discovery instead of the API origin; null to
  // answer normally again.
  discovery(override) {
    this.discoveryOverride = override ?? null;
  }

  // {refuse: HTTP status for every upgrade until refuse: null; close: close
  // code for the open sockets, with reason; drop: end the open sockets
  // without a close frame; device: close or drop only that device's}.
  socket({ refuse, close, reason = '', drop = false, device = null } = {}) {
    if (refuse !== undefined) this.hub.refuseStatus = refuse || null;
    if (close) this.hub.closeAll(close, reason, device);
    if (drop) this.hub.dropAll(device);
  }

  openSockets() {
    return this.hub.allSockets().length;
  }

  // Holds back the server's answer (call.joined or error) to the next
  // `times` frames of `type` (call.start or call.join; every one when
  // absent); the frames themselves are handled as usual. release() sends what
  // was held to the sockets still open and answers how many were held.
  withhold({ type, times } = {}) {
    if (typeof type !== 'string' || !type) throw new HttpError(400, 'bad_request', 'Name the frame type to withhold.');
    this.hub.withholding.set(type, { times: Number.isInteger(times) && times > 0 ? times : Infinity });
  }

  release() {
    return this.hub.releaseHeld();
  }

  // --- accounts and events ---

  // A new account; identity: true registers the identity derived from the
  // password (as the program would on its first launch), personal: true
  // gives the person a one-person organization of their own.
  async createUser({ name, email, password = null, identity = false, org = null, orgName, personal = false } = {}) {
    const { user, keys } = await this.signin.createAccount({ name, email, password, org, orgName, identity, personal });
    return { id: user.id, email: user.email, org: user.org, keys };
  }

  async setPassword(userId, password) {
    const user = this.db.userById.get(userId);
    if (!user) throw new HttpError(404, 'not_found', 'No such user.');
    await this.signin.setPassword(user, password);
  }

  userOrFail(userId) {
    const user = this.db.userById.get(userId);
    if (!user) throw new HttpError(404, 'not_found', 'No such user.');
    return user;
  }

  // A new address for a person; their identity stays the one made under the
  // old address.
  setEmail(userId, email) {
    const user = this.userOrFail(userId);
    const key = normalEmail(email);
    const holder = this.db.userByEmail.get(key);
    if (holder && holder !== user) throw new HttpError(409, 'email_taken', `An account already uses ${key}.`);
    this.db.userByEmail.delete(normalEmail(user.email));
    user.email = key;
    this.db.userByEmail.set(key, user);
    this.db.changed();
  }

  // An older kind of record as the person's current identity: random keys
  // sealed under the vault key of their password (kind "vault"), or under a
  // separate passphrase of the former name (kind "passphrase", with its own
  // iteration count). Answers {version, record, pkcs8}.
  async olderIdentity({ user: userId, kind = 'vault', password, passphrase, iterations } = {}) {
    const user = this.userOrFail(userId);
    const keys = await randomIdentity();
    let sealed;
    if (kind === 'vault') {
      const vault = await vaultKeyBytes(user.email, password ?? '');
      sealed = await sealUnderVault(keys.pkcs8, vault, user.id);
      vault.fill(0);
    } else if (kind === 'passphrase') {
      sealed = await sealUnderPassphrase(keys.pkcs8, passphrase ?? '', user.id, iterations);
    } else {
      throw new HttpError(400, 'bad_request', 'kind must be "vault" or "passphrase".');
    }
    const stored = this.db.addIdentity(user, { ...keys.record, ...sealed });
    return { version: stored.version, record: { version: stored.version, ...keys.record }, pkcs8: keys.pkcs8 };
  }

  // Lies about a person's keys, for testing what the program believes:
  // "phantom": the identities endpoint serves a record for the version above
  // the current one, which the directory does not list; "swap": every record
  // of the current version carries other keys from now on. Answers the keys
  // told {version, record, pkcs8}.
  async lie({ user: userId, kind } = {}) {
    const user = this.userOrFail(userId);
    const current = this.db.currentIdentity(user);
    const keys = await randomIdentity();
    let version;
    if (kind === 'phantom') {
      version = (current ? current.version : 0) + 1;
      this.db.phantoms.set(`${user.id}:${version}`, { version, ...keys.record, sealed: '', kdf: { alg: 'kavri-identity/v1' } });
    } else if (kind === 'swap') {
      if (!current) throw new HttpError(400, 'bad_request', 'That person has no keys to swap.');
      version = current.version;
      current.ecdh = keys.record.ecdh;
      current.sign = keys.record.sign;
      this.db.changed();
    } else {
      throw new HttpError(400, 'bad_request', 'kind must be "phantom" or "swap".');
    }
    return { version, record: { version, ...keys.record }, pkcs8: keys.pkcs8 };
  }

  // Serves altered records, leaving the stored data as it is, until
  // unalter():
  // {kind: "identity", user}: every record of the person's current identity
  //   version that the server serves (directory, bootstrap, identities)
  //   carries other keys; answers the keys told {version, record, pkcs8}.
  // {kind: "wrapper", channel, user, version, by, idv}: the person's copy of
  //   that key version of the channel is served as wrapped by `by` (default:
  //   its wrapper) at identity version `idv` (default: one above that
  //   wrapper's current, a version nobody has); answers {by, idv}.
  async alter({ kind, user: userId, channel: channelId, version, by, idv } = {}) {
    const user = this.userOrFail(userId);
    if (kind === 'identity') {
      const current = this.db.currentIdentity(user);
      if (!current) throw new HttpError(400, 'bad_request', 'That person has no keys to alter.');
      const keys = await randomIdentity();
      this.db.altered.identities.set(user.id, keys.record);
      return { version: current.version, record: { version: current.version, ...keys.record }, pkcs8: keys.pkcs8 };
    }
    if (kind === 'wrapper') {
      const channel = this.db.channelById.get(channelId);
      const stored = channel && channel.envelopes.find((e) => e.recipient === user.id && e.version === version);
      if (!stored) throw new HttpError(404, 'not_found', 'That person holds no copy of that key version.');
      const wrapper = this.userOrFail(by ?? stored.wrapped_by);
      const current = this.db.currentIdentity(wrapper);
      const told = { by: wrapper.id, idv: idv ?? (current ? current.version : 0) + 1 };
      this.db.altered.wrappers.set(`${channel.id}:${user.id}:${version}`, told);
      return told;
    }
    throw new HttpError(400, 'bad_request', 'kind must be "identity" or "wrapper".');
  }

  unalter() {
    this.db.altered.identities.clear();
    this.db.altered.wrappers.clear();
  }

  issueToken(userId, name = 'Test device') {
    if (!this.db.userById.has(userId)) throw new HttpError(404, 'not_found', 'No such user.');
    const { device, token } = this.db.addDevice({ user: userId, name });
    return { token, device: device.id, user: userId };
  }

  // {channel, count, days = 5, senders, end}: `count` sealed messages over
  // `days` days ending at `end` (ms, default now), from several senders.
  // Answers {channel, count, first, last} (the message ids).
  seed(options) {
    return seedMessages(this.db, this.keyring, options);
  }

  push({ user, device, event }) {
    if (device) this.hub.toDevice(device, event);
    else this.hub.toUser(user, event);
  }

  // --- HTTP form of the switches ---

  async handleHttp({ method, pathname, body }) {
    const b = body && typeof body === 'object' ? body : {};
    const what = pathname.slice('/__control/'.length).replace(/\/$/, '');
    const key = `${method} ${what}`;
    switch (key) {
      case 'GET requests':
        return {
          json: {
            requests: this.recorded.map((r) => ({ ...r, body: r.body.toString('base64') })),
          },
        };
      case 'DELETE requests':
        this.clearRequests();
        return { status: 204 };
      case 'POST faults':
        return { json: { id: this.fault(b) } };
      case 'DELETE faults':
        this.clearFaults();
        return { status: 204 };
      case 'POST move':
        return { json: { api: await this.move(b) } };
      case 'DELETE move':
        return { json: { api: await this.moveBack() } };
      case 'POST discovery':
        this.discovery(b);
        return { status: 204 };
      case 'DELETE discovery':
        this.discovery(null);
        return { status: 204 };
      case 'POST socket':
        this.socket(b);
        return { status: 204 };
      case 'GET socket':
        return { json: { open: this.openSockets() } };
      case 'POST withhold':
        this.withhold(b);
        return { status: 204 };
      case 'DELETE withhold':
        return { json: { released: this.release() } };
      case 'POST users': {
        const made = await this.createUser(b);
        return { json: { id: made.id, email: made.email, org: made.org } };
      }
      case 'POST passwords':
        await this.setPassword(b.user, b.password);
        return { status: 204 };
      case 'POST emails':
        this.setEmail(b.user, b.email);
        return { status: 204 };
      case 'POST identities':
        return { json: await this.olderIdentity(b) };
      case 'POST lies':
        return { json: await this.lie(b) };
      case 'POST alterations':
        return { json: await this.alter(b) };
      case 'DELETE alterations':
        this.unalter();
        return { status: 204 };
      case 'POST tokens':
        return { json: this.issueToken(b.user, b.name) };
      case 'POST seed':
        return { json: await this.seed(b) };
      case 'POST events':
        this.push(b);
        return { status: 204 };
      case 'GET errors':
        return { json: { errors: this.hub.errors } };
      default:
        throw new HttpError(404, 'not_found', `No control switch ${key}.`);
    }
  }
}
