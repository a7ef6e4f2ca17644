// The Node side of the shell stand-in: answers the page's commands as the
// native side would, records every call, forwards api, upload, download and
// the live socket to a chat server (devserver, or the stub of stub-server.mjs)
// with the device token, follows the API when it moves (421, then discovery),
// and sends native events to the page.
import WebSocket from 'ws';
import { waitUntil } from './wait.mjs';

const API_PREFIX = '/api/chat/v1/';
const NOT_ALLOWED = 'That request is not allowed.';
const SIGN_IN_AGAIN = 'Sign in to Kavri Chat again.';
const RECONNECTING = 'Kavri Chat is reconnecting.';
const NO_NOTIFICATION_SETTINGS = 'Kavri Chat cannot open notification settings on this system.';
const OFFLINE = { error: { code: 'offline', message: 'Kavri Chat cannot reach its server. Check your connection.' } };
const SIGNED_OUT = { error: { code: 'unauthorized', message: SIGN_IN_AGAIN } };
const COMMANDS = [
  'config', 'api', 'link_preview', 'upload', 'download', 'link_start', 'link_finish', 'sign_out',
  'device_secret', 'socket_connect', 'socket_send', 'notify', 'notification_permission',
  'notification_request', 'notification_settings', 'set_badge', 'attention', 'set_theme',
  'open_external', 'save_download', 'show_window', 'check_for_updates',
];
// 32 fixed bytes, as device.key holds them.
export const DEVICE_SECRET = Buffer.alloc(32, 7).toString('base64');

// A rejection of a command: the page receives exactly this text.
export class Refusal {
  constructor(text) { this.text = text; }
}
export const refuse = (text) => new Refusal(text);

// The standard reason phrases the native socket names a refused upgrade with.
export const REASON_PHRASES = {
  100: 'Continue', 101: 'Switching Protocols', 102: 'Processing',
  200: 'OK', 201: 'Created', 202: 'Accepted', 203: 'Non Authoritative Information', 204: 'No Content',
  205: 'Reset Content', 206: 'Partial Content', 207: 'Multi-Status', 208: 'Already Reported', 226: 'IM Used',
  300: 'Multiple Choices', 301: 'Moved Permanently', 302: 'Found', 303: 'See Other', 304: 'Not Modified',
  305: 'Use Proxy', 307: 'Temporary Redirect', 308: 'Permanent Redirect',
  400: 'Bad Request', 401: 'Unauthorized', 402: 'Payment Required', 403: 'Forbidden', 404: 'Not Found',
  405: 'Method Not Allowed', 406: 'Not Acceptable', 407: 'Proxy Authentication Required', 408: 'Request Timeout',
  409: 'Conflict', 410: 'Gone', 411: 'Length Required', 412: 'Precondition Failed', 413: 'Payload Too Large',
  414: 'URI Too Long', 415: 'Unsupported Media Type', 416: 'Range Not Satisfiable', 417: 'Expectation Failed',
  418: "I'm a teapot", 421: 'Misdirected Request', 422: 'Unprocessable Entity', 423: 'Locked',
  424: 'Failed Dependency', 426: 'Upgrade Required', 428: 'Precondition Required', 429: 'Too Many Requests',
  431: 'Request Header Fields Too Large', 451: 'Unavailable For Legal Reasons',
  500: 'Internal Server Error', 501: 'Not Implemented', 502: 'Bad Gateway', 503: 'Service Unavailable',
  504: 'Gateway Timeout', 505: 'HTTP Version Not Supported', 506: 'Variant Also Negotiates',
  507: 'Insufficient Storage', 508: 'Loop Detected', 510: 'Not Extended', 511: 'Network Authentication Required',
};

// The reason of the closed event after the server answered the upgrade with
// something other than 101.
export function refusedText(status) {
  return `the server refused the socket (HTTP ${status} ${REASON_PHRASES[status] || '<unknown status code>'})`;
}

// The path rule of the native api command.
export function apiPathOk(path) {
  return typeof path === 'string' && Buffer.byteLength(path) >= 1 && Buffer.byteLength(path) <= 299 &&
    !path.startsWith('/') && !path.includes('..') && !path.includes('//') && /^[A-Za-z0-9/_\-?=&.]+$/.test(path);
}

// Compact JSON with sorted keys, as the native side sends bodies.
function sortedJson(value) {
  if (Array.isArray(value)) return '[' + value.map(sortedJson).join(',') + ']';
  if (value && typeof value === 'object') {
    return '{' + Object.keys(value).sort().map((k) => JSON.stringify(k) + ':' + sortedJson(value[k])).join(',') + '}';
  }
  return JSON.stringify(value);
}

export class ShellStandIn {
  // options.server: the chat server's base address (http://127.0.0.1:PORT),
  //   or null for "no answer" (every api call answers status 0);
  // options.token: the device token (null: signed out);
  // options.config: members that replace the defaults of the config answer.
  constructor(options = {}) {
    this.server = options.server || null;
    // The API origin: starts at the server's base, moved by discovery.
    this.apiOrigin = this.server;
    this.token = options.token === undefined ? 'test-token' : options.token;
    this.configOverride = options.config || {};
    this.calls = [];
    this.handlers = new Map();
    this.page = null;
    // The live socket while it is connecting or open: {ws, open, pending}.
    // Texts sent while it connects wait in `pending`.
    this.socket = null;
    // Raised by every new connection and by sign-out; only the connection
    // whose number is still current reports its end.
    this.socketGeneration = 0;
    this.emitting = Promise.resolve();
  }

  // Replaces the answer of one command: fn(args, headers, standIn) returns
  // the value, a Buffer/Uint8Array for raw bytes, or refuse(text); it may be
  // async, and may call standIn.native(command, args, headers) for the
  // answer the native side would give.
  on(command, fn) {
    this.handlers.set(command, fn);
    return this;
  }

  callsOf(command) {
    return this.calls.filter((call) => call.command === command);
  }

  // Waits until a call of `command` matching `test` has been made.
  waitForCall(command, test = () => true, timeout = 20000) {
    return waitUntil(() => this.calls.find((call) => call.command === command && test(call)),
      { timeout, what: `a ${command} call` });
  }

  // Sends a native event to the page, in order with earlier emits.
  emit(event, payload) {
    const page = this.page;
    this.emitting = this.emitting.then(() => page && page.evaluate(([e, p]) => window.__kavriShellEmit(e, p), [event, payload]))
      .catch(() => {});
    return this.emitting;
  }

  // The binding's entry: (command, {json} | {bytes}, headers) -> {value} | {bytes} | {error}.
  async handle(command, body, headers) {
    const args = 'bytes' in body ? Buffer.from(body.bytes, 'base64') : body.json;
    const call = { command, args, headers: headers || {} };
    this.calls.push(call);
    let answer;
    try {
      const custom = this.handlers.get(command);
      if (custom) answer = await custom(args, call.headers, this);
      else if (!COMMANDS.includes(command)) answer = refuse(`Command ${command} not allowed by ACL`);
      else answer = await this.native(command, args, call.headers);
    } catch (error) {
      answer = refuse(String(error && error.message ? error.message : error));
    }
    if (answer instanceof Refusal) return { error: answer.text };
    if (Buffer.isBuffer(answer) || answer instanceof Uint8Array) return { bytes: Buffer.from(answer).toString('base64') };
    return { value: answer === undefined ? null : answer };
  }

  async native(command, args, headers) {
    const json = args && !Buffer.isBuffer(args) && typeof args === 'object' ? args : null;
    switch (command) {
      case 'config':
        return {
          api: this.server || 'https://chat.invalid',
          base: this.server || 'https://chat.invalid',
          device_kind: 'computer',
          environment: '',
          origin: this.server || 'https://chat.invalid',
          platform: 'linux',
          signed_in: !!this.token,
          updates: false,
          version: '0.17.0-build.23',
          ...this.configOverride,
        };
      case 'api': {
        if (!json) return refuse('invalid args `method` for command `api`');
        if (!['GET', 'PUT', 'POST', 'PATCH', 'DELETE'].includes(json.method) || !apiPathOk(json.path)) return refuse(NOT_ALLOWED);
        const body = json.body === undefined || json.body === null ? null : Buffer.from(sortedJson(json.body));
        return this.send(json.method, json.path, body, 'application/json');
      }
      case 'upload': {
        if (!Buffer.isBuffer(args)) return refuse('Expected the encrypted file.');
        const channel = headerOf(headers, 'x-channel');
        if (channel === null || !/^[+-]?\d+$/.test(channel)) return refuse('Missing the conversation.');
        return this.send('POST', `channels/${BigInt(channel)}/attachments`, args, 'application/octet-stream');
      }
      case 'download': {
        if (!json || typeof json.id !== 'string' || !/^[0-9a-fA-F-]{36}$/.test(json.id)) return refuse('Unknown file.');
        const reply = await this.exchange('GET', `attachments/${json.id}`, null, null);
        if (typeof reply === 'string') return refuse(reply);
        if (reply.status !== 200) return refuse('That file is no longer available.');
        return reply.bytes;
      }
      case 'sign_out':
        this.token = null;
        this.closeSocket();
        return null;
      case 'device_secret':
        return DEVICE_SECRET;
      case 'socket_connect':
        return this.connectSocket();
      case 'socket_send':
        return this.sendSocket(String(json && json.text));
      case 'notify': {
        // As the native command reads its arguments: texts, an integer
        // channel, and a sound flag that may be absent. It shows nothing.
        const refused = argRefusal(command, args, [['title', 'string'], ['body', 'string'], ['channel', 'i64'], ['sound', 'bool?']]);
        return refused || null;
      }
      case 'notification_permission':
      case 'notification_request':
        return 'unsupported';
      case 'notification_settings':
        return refuse(NO_NOTIFICATION_SETTINGS);
      case 'set_badge':
        return argRefusal(command, args, [['count', 'i64']]) || null;
      case 'save_download': {
        if (!Buffer.isBuffer(args)) return refuse('Expected the decrypted file.');
        const name = decodeURIComponent(headerOf(headers, 'x-name') || '') || 'file';
        return `/home/person/Downloads/${name}`;
      }
      case 'link_finish':
        return { user: 1 };
      default:
        // link_preview, link_start, attention, set_theme, open_external,
        // show_window, check_for_updates
        return null;
    }
  }

  // One request below the API prefix: an ApiResult as the native side makes it.
  async send(method, path, body, type) {
    const reply = await this.exchange(method, path, body, type);
    if (reply === 'signed-out') return { status: 401, body: SIGNED_OUT };
    if (typeof reply === 'string') return { status: 0, body: OFFLINE };
    let parsed = null;
    try {
      parsed = reply.bytes.length ? JSON.parse(reply.bytes.toString('utf8')) : null;
    } catch (_) {
      parsed = null;
    }
    return { status: reply.status, body: parsed };
  }

  // Either {status, bytes} or a failure text. After a 421, discovery runs and,
  // when it names another API origin, the request is sent once more there.
  async exchange(method, path, body, type) {
    const reply = await this.exchangeOnce(method, path, body, type);
    if (typeof reply === 'string' || reply.status !== 421) return reply;
    return (await this.discover()) ? this.exchangeOnce(method, path, body, type) : reply;
  }

  async exchangeOnce(method, path, body, type) {
    if (!this.server) return OFFLINE.error.message;
    const url = new URL(API_PREFIX + path, this.apiOrigin);
    if (!url.pathname.startsWith(API_PREFIX) || url.origin !== new URL(this.apiOrigin).origin) return NOT_ALLOWED;
    if (!this.token) return 'signed-out';
    const headers = { authorization: `Bearer ${this.token}` };
    if (body) headers['content-type'] = type;
    try {
      const response = await fetch(url, { method, headers, body: body || undefined, redirect: 'manual' });
      return { status: response.status, bytes: Buffer.from(await response.arrayBuffer()) };
    } catch (_) {
      return OFFLINE.error.message;
    }
  }

  // Asks the configured server for the API origin; true when it changed.
  async discover() {
    try {
      const response = await fetch(new URL(API_PREFIX + 'server', this.server), { redirect: 'manual' });
      const origin = new URL((await response.json()).origin).origin;
      if (!response.ok || origin === new URL(this.apiOrigin).origin) return false;
      this.apiOrigin = origin;
      return true;
    } catch (_) {
      return false;
    }
  }

  // As the native side: a connection that is connecting or open is kept and
  // reported open again; otherwise a new one starts and its outcome arrives
  // as socket events.
  connectSocket() {
    if (this.socket) {
      this.emit('socket', { state: 'open' });
      return null;
    }
    if (!this.token) return refuse(SIGN_IN_AGAIN);
    const generation = ++this.socketGeneration;
    const live = { ws: null, open: false, pending: [], refused: 0, failure: '' };
    this.socket = live;
    if (!this.server) {
      // No server answers: the attempt ends as a refused connection does.
      this.endSocket(live, generation, 1006, 'Connection refused');
      return null;
    }
    const url = new URL(API_PREFIX + 'ws', this.apiOrigin);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(url, { headers: { authorization: `Bearer ${this.token}` } });
    live.ws = ws;
    ws.on('unexpected-response', (_request, response) => {
      live.refused = response.statusCode;
      ws.terminate();
    });
    ws.on('open', () => {
      if (this.socket !== live) return;
      live.open = true;
      if (generation === this.socketGeneration) this.emit('socket', { state: 'open' });
      for (const text of live.pending.splice(0)) ws.send(text);
    });
    ws.on('message', (data, binary) => { if (this.socket === live && !binary) this.emit('chat', data.toString('utf8')); });
    ws.on('error', (error) => {
      if (!live.open && !live.failure) live.failure = error.code === 'ECONNREFUSED' ? 'Connection refused' : error.message;
    });
    ws.on('close', (code, reason) => {
      let text = reason.toString('utf8');
      if (live.refused) [code, text] = [1006, refusedText(live.refused)];
      else if (code === 1005) code = 1000; // a close frame without a status
      else if (code === 1006 && !live.open) text = live.failure;
      this.endSocket(live, generation, code, text);
    });
    return null;
  }

  // The end of one connection: texts still waiting are lost and sends fail
  // from now on; after 4421 the API is rediscovered first; the page hears of
  // the end only while no newer connection or sign-out came since.
  async endSocket(live, generation, code, reason) {
    if (this.socket === live) this.socket = null;
    live.pending.length = 0;
    if (code === 4421) await this.discover();
    if (generation === this.socketGeneration) this.emit('socket', { code, reason, state: 'closed' });
  }

  sendSocket(text) {
    const live = this.socket;
    if (!live) return refuse(RECONNECTING);
    if (live.open) live.ws.send(text);
    else live.pending.push(text);
    return null;
  }

  // Sign-out and the end of a test: the connection closes (a close frame
  // without a status once it is open) and its end is not reported.
  closeSocket() {
    const live = this.socket;
    this.socket = null;
    this.socketGeneration += 1;
    if (!live || !live.ws) return;
    if (live.open) live.ws.close();
    else live.ws.terminate();
  }
}

// How the native side names a JSON value in a refused argument.
function jsonKind(value) {
  if (value === null) return 'null';
  if (typeof value === 'boolean') return `boolean \`${value}\``;
  if (typeof value === 'string') return `string ${JSON.stringify(value)}`;
  if (typeof value === 'number') return Number.isInteger(value) ? `integer \`${value}\`` : `floating point \`${value}\``;
  return Array.isArray(value) ? 'sequence' : 'map';
}

// The native refusal of a command's arguments, or null when they hold:
// `keys` lists [name, 'string' | 'i64' | 'bool?'] in the order they are read.
function argRefusal(command, args, keys) {
  const invalid = (key, reason) => refuse(`invalid args \`${key}\` for command \`${command}\`: ${reason}`);
  for (const [key, kind] of keys) {
    if (Buffer.isBuffer(args)) {
      return invalid(key, `command ${command} expected a value for key ${key} but the IPC call used a bytes payload`);
    }
    const present = !!args && typeof args === 'object' && !Array.isArray(args) && key in args;
    const value = present ? args[key] : null;
    if (!present && kind !== 'bool?') return invalid(key, `command ${command} missing required key ${key}`);
    if (kind === 'string' && typeof value !== 'string') return invalid(key, `invalid type: ${jsonKind(value)}, expected a string`);
    if (kind === 'i64' && !Number.isSafeInteger(value)) return invalid(key, `invalid type: ${jsonKind(value)}, expected i64`);
    if (kind === 'bool?' && value !== null && typeof value !== 'boolean') {
      return invalid(key, `invalid type: ${jsonKind(value)}, expected a boolean`);
    }
  }
  return null;
}

function headerOf(headers, name) {
  for (const [key, value] of Object.entries(headers || {})) if (key.toLowerCase() === name) return String(value);
  return null;
}
