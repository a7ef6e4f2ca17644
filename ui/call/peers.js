// Peers and signalling: one peer connection to every other device in the
// call, and the sealed, signed signalling between them.

import { B, C, SIGNAL_WINDOW_MS, SIGNATURE_FAILED, STALE_KEY, app, channelOf, ignore, isDirect, otherName, session, warn } from './shared.js';
import { chime } from './sounds.js';
import { render } from './stage.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  leave: null, // session
  stopOutgoingRing: null, // ringing
};

const refreshing = new Map(); // channel id -> pending refresh (signals under a newer key)

export function syncParticipants(call, initiating) {
  const s = session;
  if (!s || !call) return;
  const A = app();
  const mine = A.state.device;
  const list = Array.isArray(call.participants) ? call.participants : [];
  s.participants = list.map((p) => ({ user: p.user, device: String(p.device) }));
  const others = s.participants.filter((p) => p.device !== mine);
  const present = new Set(others.map((p) => p.device));
  if (initiating) for (const p of others) ensurePeer(p.device, p.user, true);
  for (const peer of [...s.peers.values()]) if (!present.has(peer.device)) closePeer(peer);

  const before = s.present;
  const arrived = !!before && [...present].some((d) => !before.has(d));
  const went = !!before && [...before].some((d) => !present.has(d));
  s.present = present;
  if (present.size) {
    s.hadCompany = true;
    links.stopOutgoingRing(s);
  }
  const channel = channelOf(s.channelId);
  if (isDirect(channel) && present.size === 0 && s.hadCompany) {
    A.toast(otherName(channel) + ' left the call.');
    links.leave();
    return;
  }
  if (arrived) chime(true);
  else if (went) chime(false);
  render();
}

function ensurePeer(device, user, initiator) {
  const s = session;
  const existing = s.peers.get(device);
  if (existing) return existing;
  const A = app();
  const pc = new RTCPeerConnection({ iceServers: A.state.ice || [], bundlePolicy: 'max-bundle' });
  const peer = {
    device,
    user,
    pc,
    // Device ids compared as texts: the greater one yields in a collision.
    polite: String(A.state.device) > String(device),
    makingOffer: false,
    ignoreOffer: false,
    stream: null,
    seqOut: 0,
    seqIn: 0,
    outbound: Promise.resolve(),
    connection: 'new',
    tile: null,
    tracksAdded: false,
    failures: 0, // failed connection states since it was last connected
    video: null, // the transceiver that carries this device's camera or screen
  };
  s.peers.set(device, peer);
  const current = () => session === s && s.peers.get(device) === peer;

  pc.onnegotiationneeded = async () => {
    try {
      peer.makingOffer = true;
      await pc.setLocalDescription();
      if (current()) signal(peer, { d: pc.localDescription.toJSON() });
    } catch (error) {
      warn('call offer failed', error);
    } finally {
      peer.makingOffer = false;
    }
  };
  pc.onicecandidate = (event) => {
    if (event.candidate && current()) signal(peer, { c: event.candidate.toJSON() });
  };
  pc.ontrack = (event) => {
    if (!current()) return;
    if (event.streams && event.streams[0]) peer.stream = event.streams[0];
    else {
      if (!peer.stream) peer.stream = new MediaStream();
      peer.stream.addTrack(event.track);
    }
    const redraw = () => { if (current()) render(); };
    event.track.addEventListener('mute', redraw);
    event.track.addEventListener('unmute', redraw);
    event.track.addEventListener('ended', redraw);
    render();
  };
  pc.onconnectionstatechange = () => {
    if (!current()) return;
    peer.connection = pc.connectionState;
    // A failed connection restarts ICE once; failing again, it stays failed.
    if (peer.connection === 'connected') peer.failures = 0;
    else if (peer.connection === 'failed' && ++peer.failures === 1 && typeof pc.restartIce === 'function') pc.restartIce();
    render();
  };
  if (initiator) addTracks(peer);
  return peer;
}

// The video that goes out: the shared screen while there is one, else the
// camera while it is on.
function sendsVideo(s) {
  return !!s.screen || (!!s.camera && !s.cameraOff);
}

// Turning the camera off also stops sending video (a renegotiation), so the
// other side sees the track muted and shows the avatar, not black frames.
export function videoDirection(peer) {
  const transceiver = peer.video;
  if (!transceiver || transceiver.stopped) return;
  const want = sendsVideo(session) ? 'sendrecv' : 'recvonly';
  if (transceiver.direction !== want) transceiver.direction = want;
}

// This device's video onto a connection that carries the local tracks: into
// its video sender when it has one, else a new one.
export function sendVideo(peer, track) {
  if (peer.video) ignore(peer.video.sender.replaceTrack(track));
  else {
    const sender = peer.pc.addTrack(track, session.local);
    peer.video = peer.pc.getTransceivers().find((t) => t.sender === sender) || null;
  }
  videoDirection(peer);
}

// The local tracks go onto a connection once. While the screen is shared it
// takes the camera's place.
function addTracks(peer) {
  const s = session;
  if (!s || peer.tracksAdded) return;
  peer.tracksAdded = true;
  for (const track of s.local.getAudioTracks()) peer.pc.addTrack(track, s.local);
  const video = s.screen || s.local.getVideoTracks()[0];
  if (video) sendVideo(peer, video);
}

export function closePeer(peer) {
  const s = session;
  peer.pc.onnegotiationneeded = null;
  peer.pc.onicecandidate = null;
  peer.pc.ontrack = null;
  peer.pc.onconnectionstatechange = null;
  try { peer.pc.close(); } catch (_) { /* already closed */ }
  if (peer.tile) {
    peer.tile.video.srcObject = null;
    peer.tile.audio.srcObject = null;
    if (peer.tile.canvas) peer.tile.canvas.remove();
    peer.tile.el.remove();
    peer.tile = null;
  }
  if (s && s.peers.get(peer.device) === peer) {
    s.peers.delete(peer.device);
    s.inbound.delete(peer.device);
  }
}

function signalItem(callId, from, to) {
  return callId + '|' + from + '|' + to;
}

// Seals one body for a peer and sends it, strictly after the previous one.
function signal(peer, body) {
  const s = session;
  peer.outbound = peer.outbound.then(async () => {
    if (session !== s || !s.callId) return;
    const A = app();
    const st = A.state;
    const channel = channelOf(s.channelId);
    if (!channel) throw new Error('the conversation is gone');
    const version = channel.key_version;
    const key = await A.channelKey(channel, version);
    if (!key) return;
    peer.seqOut += 1;
    const payload = { s: peer.seqOut, ts: Date.now() };
    if (body.d) payload.d = body.d;
    else payload.c = body.c;
    const sealed = await C.seal({
      key,
      kind: 'signal',
      channelId: channel.uid,
      version,
      senderId: st.me.id,
      senderIdv: st.identity.version,
      itemId: signalItem(s.callId, st.device, peer.device),
      payload,
      signPrivate: st.keys.sign,
    });
    if (session !== s) return;
    await B.socketSend({
      type: 'signal',
      call: s.callId,
      to: peer.device,
      payload: { v: version, idv: st.identity.version, iv: sealed.iv, ct: sealed.ct, sig: sealed.sig },
    });
  }).catch((error) => warn('signal', error));
}

export function onSignal(event) {
  const s = session;
  if (!s || !s.callId || event.call !== s.callId) return;
  const from = String(event.from_device ?? '');
  const previous = s.inbound.get(from) || Promise.resolve();
  const next = previous.then(() => receive(s, event)).catch((error) => warn('signal in', error));
  s.inbound.set(from, next);
}

function pinnedVersion(userId) {
  const pins = app().state.pins;
  const pin = pins instanceof Map ? pins.get(userId) : pins && pins[userId];
  return pin ? pin.v : undefined;
}

// Why a body may not be used, judged on what it claims before anything is
// opened; null when it may. Only members who are in the call, with their
// current keys and the channel's current key, reach the peer connections.
function refusal(s, event, channel) {
  const payload = event.payload;
  const user = event.from_user;
  const device = String(event.from_device ?? '');
  if (!payload || typeof payload !== 'object') return 'a malformed body';
  if (!(channel.members || []).some((m) => m.user === user)) return 'a sender who is not a member';
  if (!s.participants.some((p) => p.user === user && p.device === device)) return 'a device that is not in the call';
  const peer = s.peers.get(device);
  if (peer && peer.user !== user) return "a sender who is not that device's user";
  if (payload.idv !== pinnedVersion(user)) return "keys other than the sender's pinned ones";
  if (payload.v !== channel.key_version) return STALE_KEY;
  return null;
}

// A body under a newer key than this page knows of: the key was rotated
// during the call. The conversation is fetched again (one fetch shared by
// every body that waits for it).
function refreshFor(channelId) {
  const A = app();
  if (typeof A.refreshChannel !== 'function') return Promise.resolve();
  if (!refreshing.has(channelId)) {
    const pending = new Promise((resolve) => resolve(A.refreshChannel(channelId))).catch(() => null)
      .finally(() => refreshing.delete(channelId));
    refreshing.set(channelId, pending);
  }
  return refreshing.get(channelId);
}

async function receive(s, event) {
  if (session !== s) return;
  const A = app();
  const st = A.state;
  let channel = channelOf(s.channelId);
  if (!channel) return;
  const payload = event.payload;
  let why = refusal(s, event, channel);
  if (why === STALE_KEY && Number.isInteger(payload.v) && payload.v > channel.key_version) {
    await refreshFor(s.channelId);
    if (session !== s) return;
    channel = channelOf(s.channelId);
    if (!channel) return;
    why = refusal(s, event, channel);
  }
  if (why) {
    warn('dropped a call message from ' + why);
    return;
  }
  const user = event.from_user;
  const device = String(event.from_device);
  const key = await A.channelKey(channel, payload.v);
  if (!key) return;
  const keys = await A.publicKeys(user, payload.idv);
  let body;
  try {
    body = await C.open({
      key,
      kind: 'signal',
      channelId: channel.uid,
      version: payload.v,
      senderId: user,
      senderIdv: payload.idv,
      itemId: signalItem(s.callId, device, st.device),
      iv: payload.iv,
      ct: payload.ct,
      sig: payload.sig,
      signPublic: keys.sign,
    });
  } catch (_) {
    console.warn(SIGNATURE_FAILED);
    return;
  }
  if (session !== s || !body || typeof body !== 'object') return;
  if (!Number.isFinite(body.ts) || Math.abs(Date.now() - body.ts) > SIGNAL_WINDOW_MS) return;
  // The device may have left the call while the body was being opened.
  if (!s.participants.some((p) => p.user === user && p.device === device)) return;
  const peer = ensurePeer(device, user, false);
  if (!(Number.isFinite(body.s) && body.s > peer.seqIn)) return;
  peer.seqIn = body.s;
  const pc = peer.pc;

  if (body.d && (body.d.type === 'offer' || body.d.type === 'answer')) {
    const offer = body.d.type === 'offer';
    const collision = offer && (peer.makingOffer || pc.signalingState !== 'stable');
    peer.ignoreOffer = !peer.polite && collision;
    if (peer.ignoreOffer) return;
    await pc.setRemoteDescription(body.d);
    if (offer) {
      addTracks(peer);
      await pc.setLocalDescription();
      signal(peer, { d: pc.localDescription.toJSON() });
    }
  } else if (body.c) {
    try {
      await pc.addIceCandidate(body.c);
    } catch (error) {
      if (!peer.ignoreOffer) warn('call candidate', error);
    }
  }
}
