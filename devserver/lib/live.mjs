// The live socket at /api/chat/v1/ws: server events to devices, and the
// client frames typing, call.* and signal relayed to the right devices.
import crypto from 'node:crypto';
import { WebSocketServer } from 'ws';
import { DEFAULT_LIMITS, nowIso } from './db.mjs';
import { callView, messageView, reachOf } from './views.mjs';

const CLOSE_SIGNED_OUT = 4401;
const CLOSE_MOVED = 4421;
const MAX_FRAME_BYTES = 1024 * 1024;

export class Hub {
  constructor({ db, limits = DEFAULT_LIMITS }) {
    this.db = db;
    this.callLimit = (limits && limits.call_participants) || DEFAULT_LIMITS.call_participants;
    this.sockets = new Map(); // device id -> Set of sockets
    this.errors = [];
    this.wss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME_BYTES });
    // Test switches (see control.mjs).
    this.refuseStatus = null;
    this.movedTo = null;
    this.selfSignOutGraceMs = 2000;
    this.withholding = new Map(); // frame type -> {times}: its answers are held back
    this.held = []; // {ws, event} answers held back, in order
    // Calls do not survive a restart: nobody is connected any more.
    for (const channel of db.data.channels) channel.call = null;
  }

  // --- delivery ---

  send(ws, event) {
    if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(event));
  }

  // The answer to a client frame (call.joined or error): held back while a
  // test withholds answers to that frame type.
  answer(ws, frameType, event) {
    const rule = this.withholding.get(frameType);
    if (rule && rule.times > 0) {
      rule.times -= 1;
      this.held.push({ ws, event });
      return;
    }
    this.send(ws, event);
  }

  // Sends the answers held back to the sockets still open; answers how many
  // were held.
  releaseHeld() {
    const held = this.held;
    this.held = [];
    this.withholding.clear();
    for (const { ws, event } of held) this.send(ws, event);
    return held.length;
  }

  toDevice(deviceId, event) {
    for (const ws of this.sockets.get(deviceId) || []) this.send(ws, event);
  }

  toUser(userId, event, { exceptDevice = null } = {}) {
    for (const device of this.db.devicesOf(userId)) {
      if (device.id !== exceptDevice) this.toDevice(device.id, event);
    }
  }

  toMembers(channel, event, { exceptUser = null } = {}) {
    for (const m of channel.members) if (m.user !== exceptUser) this.toUser(m.user, event);
  }

  onlineUsers() {
    const ids = new Set();
    for (const [deviceId, set] of this.sockets) {
      const device = this.db.deviceById.get(deviceId);
      if (device && set.size) ids.add(device.user);
    }
    return ids;
  }

  allSockets() {
    return [...this.sockets.values()].flatMap((set) => [...set]);
  }

  recordError(report) {
    this.errors.push({ at: nowIso(), report });
    if (this.errors.length > 200) this.errors.shift();
  }

  // The device was signed out from another device: tell it, then close its
  // sockets. A device that signs itself out closes its own socket (it may be
  // signing in again at that moment, so it is told nothing); whatever is
  // still open after a grace period is closed.
  signOutDevice(deviceId, { self = false } = {}) {
    const sockets = [...(this.sockets.get(deviceId) || [])];
    if (self) {
      const timer = setTimeout(() => {
        for (const ws of sockets) ws.close(CLOSE_SIGNED_OUT, 'signed out');
      }, this.selfSignOutGraceMs);
      timer.unref();
      return;
    }
    for (const ws of sockets) {
      this.send(ws, { type: 'signed_out' });
      ws.close(CLOSE_SIGNED_OUT, 'signed out');
    }
  }

  // Every open socket, or only those of one device.
  socketsOf(deviceId = null) {
    return deviceId ? [...(this.sockets.get(deviceId) || [])] : this.allSockets();
  }

  closeAll(code, reason = '', deviceId = null) {
    for (const ws of this.socketsOf(deviceId)) ws.close(code, reason);
  }

  dropAll(deviceId = null) {
    for (const ws of this.socketsOf(deviceId)) ws.terminate();
  }

  // --- presence ---

  presence(user, online) {
    for (const id of reachOf(this.db, user)) {
      if (id !== user.id) this.toUser(id, { type: 'presence', user: user.id, online });
    }
  }

  // --- upgrade ---

  // origin: "primary" or "second"; the primary refuses the socket while the
  // API has moved elsewhere.
  handleUpgrade(req, socket, head, { origin }) {
    const auth = String(req.headers.authorization || '');
    const m = /^Bearer\s+(\S+)$/i.exec(auth);
    const device = m ? this.db.deviceForToken(m[1]) : null;
    const refuse = (status, text, body) => {
      const payload = JSON.stringify(body);
      socket.write(
        `HTTP/1.1 ${status} ${text}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(payload)}\r\nConnection: close\r\n\r\n${payload}`,
      );
      socket.destroy();
    };
    if (this.refuseStatus) {
      const status = this.refuseStatus;
      return refuse(status, status === 401 ? 'Unauthorized' : 'Refused', {
        error: { code: 'refused', message: 'The socket was refused.' },
      });
    }
    if (!m) {
      return refuse(401, 'Unauthorized', { error: { code: 'unauthorized', message: 'Sign in to Kavri Chat again.' } });
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      if (origin === 'primary' && this.movedTo) {
        ws.close(CLOSE_MOVED, 'moved');
        return;
      }
      // A token that is no longer valid (the device was signed out): the
      // program signs out when told so with this close code.
      if (!device) {
        ws.close(CLOSE_SIGNED_OUT, 'signed out');
        return;
      }
      this.attach(ws, device);
    });
  }

  attach(ws, device) {
    const user = this.db.userById.get(device.user);
    ws.device = device;
    ws.user = user;
    if (!this.sockets.has(device.id)) this.sockets.set(device.id, new Set());
    const wasOnline = this.onlineUsers().has(user.id);
    this.sockets.get(device.id).add(ws);
    device.last_seen_at = nowIso();
    if (!wasOnline) this.presence(user, true);
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      let frame;
      try {
        frame = JSON.parse(data.toString('utf8'));
      } catch {
        return;
      }
      if (!frame || typeof frame !== 'object' || typeof frame.type !== 'string') return;
      try {
        this.onFrame(ws, frame);
      } catch (error) {
        this.send(ws, { type: 'error', ref: frame.ref ?? null, message: 'The server could not handle that frame.' });
        console.error('[devserver] frame failed:', error);
      }
    });
    ws.on('close', () => {
      const set = this.sockets.get(device.id);
      if (set) {
        set.delete(ws);
        if (set.size === 0) this.sockets.delete(device.id);
      }
      if (!this.sockets.has(device.id)) {
        for (const channel of this.db.data.channels) {
          if (channel.call) this.dropFromCall(channel, (p) => p.device === device.id);
        }
      }
      if (this.db.userById.has(user.id) && !this.onlineUsers().has(user.id)) this.presence(user, false);
    });
  }

  // --- client frames ---

  memberChannel(user, id) {
    const channel = Number.isSafeInteger(id) ? this.db.channelById.get(id) : null;
    return channel && this.db.member(channel, user.id) ? channel : null;
  }

  callById(id) {
    for (const channel of this.db.data.channels) if (channel.call && channel.call.id === id) return channel;
    return null;
  }

  onFrame(ws, frame) {
    const { user, device } = ws;
    switch (frame.type) {
      case 'ping':
        this.send(ws, { type: 'pong' });
        return;
      case 'typing': {
        const channel = this.memberChannel(user, frame.channel);
        if (!channel) return;
        const event = { type: 'typing', channel: channel.id, user: user.id, from_user: user.id, from_device: device.id };
        this.toMembers(channel, event, { exceptUser: user.id });
        return;
      }
      case 'call.start': {
        const channel = this.memberChannel(user, frame.channel);
        if (!channel) return this.answer(ws, frame.type, { type: 'error', ref: frame.ref ?? null, message: 'You are not in that conversation.' });
        if (channel.call) return this.joinCall(ws, channel, frame);
        channel.call = {
          id: crypto.randomUUID(),
          participants: [],
          video: frame.video === true,
          started_at: Date.now(),
          started_by: user.id,
        };
        this.systemLine(channel, { event: 'call_started', by: user.id, video: channel.call.video });
        this.joinCall(ws, channel, frame);
        const ring = {
          type: 'call.ring',
          channel: channel.id,
          call: channel.call.id,
          from: user.id,
          video: channel.call.video,
          from_user: user.id,
          from_device: device.id,
        };
        this.toMembers(channel, ring, { exceptUser: user.id });
        return;
      }
      case 'call.join': {
        const channel = this.callById(frame.call);
        if (!channel || !this.db.member(channel, user.id)) {
          return this.answer(ws, frame.type, { type: 'error', ref: frame.ref ?? null, message: 'That call has ended.' });
        }
        return this.joinCall(ws, channel, frame);
      }
      case 'call.leave': {
        const channel = this.callById(frame.call);
        if (channel) this.dropFromCall(channel, (p) => p.device === device.id);
        return;
      }
      case 'call.decline': {
        const channel = this.callById(frame.call);
        if (!channel || !this.db.member(channel, user.id)) return;
        this.toMembers(channel, { type: 'call.declined', call: channel.call.id, user: user.id, from_user: user.id, from_device: device.id });
        return;
      }
      case 'signal': {
        const channel = this.callById(frame.call);
        if (!channel || typeof frame.to !== 'string') return;
        const parts = channel.call.participants;
        if (!parts.some((p) => p.device === device.id) || !parts.some((p) => p.device === frame.to)) return;
        this.toDevice(frame.to, {
          type: 'signal',
          call: channel.call.id,
          from_device: device.id,
          from_user: user.id,
          payload: frame.payload,
        });
        return;
      }
      default:
        return;
    }
  }

  // frame: the call.start or call.join that asked.
  joinCall(ws, channel, frame) {
    const { user, device } = ws;
    const call = channel.call;
    const ref = frame.ref ?? null;
    if (!call.participants.some((p) => p.device === device.id)) {
      if (call.participants.length >= this.callLimit) {
        return this.answer(ws, frame.type, { type: 'error', ref, message: 'This call is full.' });
      }
      call.participants.push({ user: user.id, device: device.id });
    }
    this.answer(ws, frame.type, { type: 'call.joined', ref, call: callView(call) });
    this.toMembers(channel, { type: 'call', channel: channel.id, call: callView(call) });
  }

  dropFromCall(channel, which) {
    const call = channel.call;
    if (!call) return;
    const before = call.participants.length;
    call.participants = call.participants.filter((p) => !which(p));
    if (call.participants.length === before) return;
    if (call.participants.length === 0) {
      channel.call = null;
      this.systemLine(channel, {
        event: 'call_ended',
        by: call.started_by,
        video: call.video,
        seconds: Math.round((Date.now() - call.started_at) / 1000),
      });
      this.toMembers(channel, { type: 'call', channel: channel.id, call: null });
    } else {
      this.toMembers(channel, { type: 'call', channel: channel.id, call: callView(call) });
    }
  }

  systemLine(channel, system) {
    const message = this.db.addMessage({
      channel: channel.id,
      client_id: null,
      sender: system.by ?? 0,
      sender_identity_version: 0,
      key_version: channel.key_version,
      kind: 'system',
      system,
    });
    this.toMembers(channel, { type: 'message', channel: channel.id, message: messageView(message) });
    return message;
  }
}
