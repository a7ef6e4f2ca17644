// Test kit for suites that run against devserver: a server with control switches on,
// people with device tokens, an API caller and a socket client that collects
// events.
import crypto from 'node:crypto';
import WebSocket from 'ws';
import { startDevserver } from './server.mjs';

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
