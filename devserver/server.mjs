// Kavri Chat development server: the chat server's HTTP API, the live socket,
// server discovery and the sign-in pages, with data in memory (and optionally
// in a JSON file). startDevserver() is the programmatic entry; main.mjs the
// command line.
import http from 'node:http';
import { Db, DEFAULT_LIMITS } from './lib/db.mjs';
import { Hub } from './lib/live.mjs';
import { createApi, envelope, HttpError } from './lib/api.mjs';
import { createSignin } from './lib/signin.mjs';
import { Control } from './lib/control.mjs';
import { createDemo, DEFAULT_DEMO_PASSWORD, formerDemoPassword } from './lib/demo.mjs';
import { Keyring } from './lib/seed.mjs';
import { startCompanion } from './lib/companion.mjs';

const API_PREFIX = '/api/chat/v1/';
const SOCKET_PATH = '/api/chat/v1/ws';
const PAGE_BODY_LIMIT = 64 * 1024;

function originOf(address, host) {
  const h = host.includes(':') ? `[${host}]` : host;
  return `http://${h}:${address.port}`;
}

function listen(server, port, host) {
  // An idle connection stays open until its client closes it. A server that
  // closes idle connections itself races a client sending its next request
  // on one, which on a busy machine fails that request with a reset.
  server.keepAliveTimeout = 0;
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server.address());
    });
  });
}

// Reads the whole body; past `limit` bytes the rest is read and dropped.
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let over = false;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) over = true;
      if (!over) chunks.push(chunk);
    });
    req.on('end', () => resolve({ raw: Buffer.concat(chunks), over }));
    req.on('error', reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function send(res, { status = 200, json, bytes, html, type, headers = {} }) {
  if (res.headersSent || res.destroyed) return;
  const h = { 'cache-control': 'no-store', ...headers };
  let payload = null;
  if (json !== undefined) {
    payload = Buffer.from(JSON.stringify(json), 'utf8');
    h['content-type'] = 'application/json; charset=utf-8';
  } else if (html !== undefined) {
    payload = Buffer.from(html, 'utf8');
    h['content-type'] = 'text/html; charset=utf-8';
    h['content-security-policy'] = "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'";
    h['x-frame-options'] = 'DENY';
  } else if (bytes !== undefined) {
    payload = bytes;
    h['content-type'] = type || 'application/octet-stream';
  }
  if (payload && status !== 204) h['content-length'] = payload.length;
  res.writeHead(status, h);
  res.end(status === 204 ? undefined : payload);
}

export async function startDevserver(options = {}) {
  const {
    port = 0,
    host = '127.0.0.1',
    secondPort = 0,
    data = null,
    demo = false,
    control = false,
    demoPassword = process.env.DEVSERVER_DEMO_PASSWORD || DEFAULT_DEMO_PASSWORD,
    demoNow = null,
    aiAvailable = true,
    iceServers = [],
    limits = DEFAULT_LIMITS,
    companion = false,
    quiet = true,
  } = options;

  const db = new Db({ file: data });
  const hub = new Hub({ db, limits });
  const api = createApi({ db, hub, aiAvailable, iceServers, limits });
  const signin = createSignin({ db });
  const log = quiet ? () => {} : (...a) => console.log('[devserver]', ...a);

  let primaryOrigin = null;
  let secondOrigin = null;
  let second = null;

  const ctx = {
    async moveTo({ close_sockets: closeSockets = true } = {}) {
      if (!second) {
        second = http.createServer(handler('second'));
        second.on('upgrade', upgrade('second'));
        const address = await listen(second, secondPort, host);
        secondOrigin = originOf(address, host);
      }
      hub.movedTo = secondOrigin;
      if (closeSockets) hub.closeAll(4421, 'moved');
      return secondOrigin;
    },
    async moveBack() {
      hub.movedTo = null;
      return primaryOrigin;
    },
  };
  const keyring = new Keyring();
  const ctl = new Control({ db, hub, signin, server: ctx, keyring });
  const apiOrigin = () => hub.movedTo || primaryOrigin;

  async function dispatch(origin, req, pathname, query, raw) {
    const method = req.method;
    if (pathname.startsWith(API_PREFIX)) {
      const rel = pathname.slice(API_PREFIX.length);
      if (rel === 'server') {
        if (method !== 'GET') throw new HttpError(405, 'method_not_allowed', 'Use GET.');
        const o = ctl.discoveryOverride;
        if (o) return { status: o.status ?? 200, json: o.body ?? { origin: apiOrigin() } };
        return { json: { origin: apiOrigin() } };
      }
      if (origin === 'primary' && hub.movedTo) {
        throw new HttpError(421, 'moved', 'Kavri Chat has moved to another address.');
      }
      if (rel === 'link/exchange') {
        if (method !== 'POST') throw new HttpError(405, 'method_not_allowed', 'Use POST.');
        let body;
        try {
          body = JSON.parse(raw.toString('utf8'));
        } catch {
          throw new HttpError(400, 'bad_request', 'The request body is not JSON.');
        }
        return { json: signin.exchange(body) };
      }
      return api.handle({ method, rel, query, headers: req.headers, raw });
    }
    if (pathname === '/account/link/' || pathname === '/account/link/done/') {
      return signin.handlePage({ method, pathname, query, raw });
    }
    if (pathname.startsWith('/__control/') && control) {
      let body;
      if (raw.length) {
        try {
          body = JSON.parse(raw.toString('utf8'));
        } catch {
          throw new HttpError(400, 'bad_request', 'The request body is not JSON.');
        }
      }
      return ctl.handleHttp({ method, pathname, body });
    }
    if (pathname === '/' && method === 'GET') {
      return { status: 200, html: '<!doctype html><title>Kavri Chat development server</title><p>Kavri Chat development server.</p>' };
    }
    throw new HttpError(404, 'not_found', 'Nothing is here.');
  }

  function handler(origin) {
    return async (req, res) => {
      try {
        const url = new URL(req.url, 'http://devserver.invalid');
        const pathname = url.pathname;
        const isApi = pathname.startsWith(API_PREFIX);
        const limit = isApi ? api.bodyLimit(req.method, pathname.slice(API_PREFIX.length)) : PAGE_BODY_LIMIT;
        const { raw, over } = await readBody(req, limit);
        if (control && !pathname.startsWith('/__control/')) {
          ctl.record({ origin, method: req.method, path: req.url, headers: { ...req.headers }, body: raw, at: Date.now() });
          const rule = ctl.matchFault(req.method, pathname);
          if (rule) {
            if (rule.delay_ms) await sleep(rule.delay_ms);
            if (rule.drop) {
              req.socket.destroy();
              return;
            }
            if (rule.status) {
              if (rule.raw !== undefined) {
                return send(res, {
                  status: rule.status,
                  bytes: Buffer.from(String(rule.raw)),
                  type: rule.content_type || 'text/html',
                  headers: rule.headers,
                });
              }
              return send(res, {
                status: rule.status,
                json: envelope(rule.code || 'injected', rule.message || 'The development server was told to fail this request.'),
              });
            }
          }
        }
        if (over) throw new HttpError(413, 'too_large', 'That is larger than this server accepts.', { limit });
        const result = await dispatch(origin, req, pathname, url.searchParams, raw);
        if (!result) throw new HttpError(404, 'not_found', 'Nothing is here.');
        send(res, result);
      } catch (error) {
        if (error instanceof HttpError) {
          send(res, { status: error.status, json: envelope(error.code, error.message, error.details) });
        } else {
          console.error('[devserver]', error);
          send(res, { status: 500, json: envelope('server_error', 'The development server hit an error.') });
        }
      }
    };
  }

  function upgrade(origin) {
    return (req, socket, head) => {
      const pathname = new URL(req.url, 'http://devserver.invalid').pathname;
      if (control) ctl.record({ origin, method: 'GET', path: req.url, headers: { ...req.headers }, body: Buffer.alloc(0), at: Date.now() });
      if (pathname !== SOCKET_PATH) {
        socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
        return;
      }
      hub.handleUpgrade(req, socket, head, { origin });
    };
  }

  let demoInfo = null;
  if (demo && !db.loadedFromFile) demoInfo = await createDemo({ db, signin, keyring, password: demoPassword, now: demoNow ?? Date.now() });
  else if (demo) demoInfo = { password: demoPassword, formerPassword: formerDemoPassword(demoPassword), people: [], fromFile: true };

  const primary = http.createServer(handler('primary'));
  primary.on('upgrade', upgrade('primary'));
  const address = await listen(primary, port, host);
  primaryOrigin = originOf(address, host);
  if (data) db.saveNow();
  log(`listening on ${primaryOrigin}`);

  // The live demo companion: true, or its timings {replyAfterMs, postEveryMs}.
  let companionRun = null;
  if (companion) {
    companionRun = await startCompanion({
      ...(typeof companion === 'object' ? companion : {}),
      url: `${primaryOrigin}/`,
      db,
      password: demoPassword,
      log: quiet ? () => {} : (...a) => console.log('[devserver]', ...a),
    });
  }

  let closed = false;
  async function close() {
    if (closed) return;
    closed = true;
    companionRun?.stop();
    hub.dropAll();
    for (const s of [primary, second]) {
      if (!s) continue;
      s.closeAllConnections?.();
      await new Promise((r) => s.close(() => r()));
    }
    hub.wss.close();
    db.saveNow();
  }

  return {
    url: `${primaryOrigin}/`,
    origin: primaryOrigin,
    port: address.port,
    get apiOrigin() {
      return apiOrigin();
    },
    get secondOrigin() {
      return secondOrigin;
    },
    close,
    control: control ? ctl : null,
    db,
    hub,
    signin,
    keyring,
    demo: demoInfo,
    // The demo companion is online (it stays quiet without the demo people).
    companion: !!companionRun,
  };
}
