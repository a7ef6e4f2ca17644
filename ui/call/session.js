// The call this device is in: starting, joining and leaving it, the
// server's replies and call events, and the controls (microphone, camera,
// screen).

import { AUDIO, AUDIO_ONLY, B, CAMERA, CAMERA_REFUSED, MICROPHONE_FAILED, MICROPHONE_REFUSED, NO_MICROPHONE_API, NO_SCREEN_SHARING, RECONNECTING, SCREEN_FAILED, UNAVAILABLE, app, available, channelOf, ignore, isDirect, redrawHeader, session, setSession } from './shared.js';
import { chime } from './sounds.js';
import { render } from './stage.js';
import { closePeer, onSignal, sendVideo, syncParticipants, videoDirection } from './peers.js';
import { dismiss, incoming, onRing, startOutgoingRing, stopOutgoingRing } from './ringing.js';

let starting = false; // a start or join is waiting for the microphone (or for "Switch calls")
let refSeq = 0;
const abandoned = new Set(); // references of starts or joins left before the server answered

function nextRef() {
  refSeq += 1;
  return 'call-' + refSeq;
}

function canCall(channel) {
  return !!channel && app().hasCurrentKey(channel);
}

async function begin(channelId, callId, video) {
  const A = app();
  if (!available) {
    A.toast(UNAVAILABLE, 'error');
    return;
  }
  if (starting) return;
  if (session) {
    if (session.channelId === channelId && (!callId || session.callId === callId)) return;
    if (!canCall(channelOf(channelId))) return;
    starting = true;
    let yes = false;
    try {
      yes = await A.confirmDialog('Switch calls', 'You are already on a call. Leave it and join this one?', 'Switch');
    } finally {
      starting = false;
    }
    if (!yes) return;
    leave();
  }
  if (!canCall(channelOf(channelId))) return;

  starting = true;
  let local;
  try {
    local = await media(video);
  } catch (error) {
    A.toast((error && error.message) || MICROPHONE_FAILED, 'error');
    return;
  } finally {
    starting = false;
  }
  // The conversation may have gone, or another call begun, while the
  // microphone was asked for.
  if (session || !channelOf(channelId)) {
    for (const track of local.getTracks()) track.stop();
    return;
  }

  const camera = local.getVideoTracks()[0] || null;
  const s = {
    channelId,
    callId: callId || null,
    ref: nextRef(),
    placed: !callId,
    local,
    camera,
    screen: null,
    screenStream: null,
    muted: false,
    cameraOff: !camera,
    openingCamera: false, // a camera asked for during the call is on its way
    peers: new Map(),
    inbound: new Map(),
    participants: [],
    startedAt: Date.now(),
    minimized: false,
    live: false,
    ringing: null,
    present: null,
    hadCompany: false,
    chimedJoin: false,
    needsRejoin: false,
    stage: null,
    grid: null,
    meTile: null,
    title: null,
    clockNode: null,
    controls: null,
    waiting: null,
    clock: null,
    resize: null,
  };
  setSession(s);
  render();
  const frame = callId
    ? { type: 'call.join', call: callId, ref: s.ref }
    : { type: 'call.start', channel: channelId, video: !!video, ref: s.ref };
  try {
    await B.socketSend(frame);
  } catch (_) {
    if (session !== s) return;
    A.toast(RECONNECTING, 'error');
    teardown();
  }
}

// The program's own engine says in words why a device would not open
// (missing, busy); a browser's refusal carries no such sentence.
function deviceSentence(error) {
  return error && typeof error.sentence === 'string' ? error.sentence : '';
}

async function media(video) {
  const devices = navigator.mediaDevices;
  if (!devices || typeof devices.getUserMedia !== 'function') throw new Error(NO_MICROPHONE_API);
  try {
    return await devices.getUserMedia({
      audio: AUDIO,
      video: video ? { ...CAMERA, frameRate: { ideal: 30 } } : false,
    });
  } catch (error) {
    if (!video) throw new Error(deviceSentence(error) || MICROPHONE_REFUSED);
  }
  app().toast(AUDIO_ONLY);
  return devices.getUserMedia({ audio: AUDIO, video: false });
}

export function start(channelId, video) {
  const channel = channelOf(channelId);
  const callId = channel && channel.call ? channel.call.id : null;
  return begin(channelId, callId, video);
}

export function join(channelId, callId, video) {
  return begin(channelId, callId, video);
}

export function leave() {
  const s = session;
  if (!s) return;
  if (!s.callId) abandoned.add(s.ref);
  teardown();
  if (s.callId) ignore(B.socketSend({ type: 'call.leave', call: s.callId }));
}

// Ends the call here without telling the server.
function teardown() {
  const s = session;
  if (!s) return;
  stopOutgoingRing(s);
  if (s.callId) chime(false);
  for (const peer of [...s.peers.values()]) closePeer(peer);
  for (const track of s.local.getTracks()) track.stop();
  if (s.screen) s.screen.stop();
  clearInterval(s.clock);
  if (s.resize) s.resize.disconnect();
  setSession(null);
  render();
  redrawHeader();
}

export function onEvent(event) {
  if (!event) return;
  switch (event.type) {
    case 'call.ring': return onRing(event);
    case 'call.declined': return onDeclined(event);
    case 'call.joined': return onJoined(event);
    case 'signal': return onSignal(event);
    default: return undefined;
  }
}

function onJoined(event) {
  const call = event.call;
  if (abandoned.has(event.ref)) {
    abandoned.delete(event.ref);
    if (call && call.id) ignore(B.socketSend({ type: 'call.leave', call: call.id }));
    return;
  }
  const s = session;
  if (!s || event.ref !== s.ref || !call || !call.id) return;
  if (!s.chimedJoin) {
    s.chimedJoin = true;
    chime(true);
  }
  s.callId = call.id;
  s.live = true;
  dismiss(call.id);
  syncParticipants(call, true);
  if (session !== s) return;
  if (s.placed && isDirect(channelOf(s.channelId)) && !s.hadCompany) startOutgoingRing(s);
  render();
  redrawHeader();
}

function onDeclined(event) {
  const A = app();
  if (event.user === A.state.me.id) {
    dismiss(event.call);
    return;
  }
  const s = session;
  if (!s || !s.callId || s.callId !== event.call) return;
  A.toast(A.userName(event.user) + ' declined.');
  if (isDirect(channelOf(s.channelId)) && s.peers.size === 0) leave();
}

export function onCallState(event) {
  if (!event) return;
  const me = app().state.me.id;
  const call = event.call || null;
  for (const [callId, entry] of [...incoming]) {
    if (entry.channel !== event.channel) continue;
    if (!call || call.id !== callId || (call.participants || []).some((p) => p.user === me)) dismiss(callId);
  }
  const s = session;
  if (!s || s.channelId !== event.channel || !s.callId) return;
  if (!call || call.id !== s.callId) {
    app().toast('The call ended.');
    teardown();
    return;
  }
  s.live = true;
  syncParticipants(call, false);
}

export function onError(event) {
  if (!event || event.ref == null) return false;
  if (abandoned.has(event.ref)) {
    // The start or join was left already; nothing is shown for it.
    abandoned.delete(event.ref);
    return true;
  }
  const s = session;
  if (!s || event.ref !== s.ref) return false;
  app().toast(event.message || 'Could not join the call.', 'error');
  teardown();
  return true;
}

export function socketLost() {
  const s = session;
  if (!s) return;
  if (!s.callId) {
    // Started here and dropped before the server answered: the reply, if
    // any, will never come on this connection. Try again later.
    abandoned.add(s.ref);
    teardown();
    app().toast(RECONNECTING, 'error');
    return;
  }
  s.needsRejoin = true;
}

export function socketBack() {
  const s = session;
  if (!s || !s.callId || !s.needsRejoin) return;
  s.needsRejoin = false;
  // The server took this device out of the call when its connection
  // dropped, and the others closed their side: start over with everyone
  // the join reply lists.
  for (const peer of [...s.peers.values()]) closePeer(peer);
  s.ref = nextRef();
  ignore(B.socketSend({ type: 'call.join', call: s.callId, ref: s.ref }));
  render();
}

export function channelGone(channelId) {
  for (const [callId, entry] of [...incoming]) if (entry.channel === channelId) dismiss(callId);
  if (session && session.channelId === channelId) teardown();
}

export function inCall(channelId) {
  return !!session && session.channelId === channelId;
}

export function toggleMute() {
  const s = session;
  if (!s) return;
  s.muted = !s.muted;
  for (const track of s.local.getAudioTracks()) track.enabled = !s.muted;
  render();
}

export async function toggleCamera() {
  const s = session;
  if (!s) return;
  if (s.camera) {
    s.cameraOff = !s.cameraOff;
    s.camera.enabled = !s.cameraOff;
    for (const peer of s.peers.values()) if (peer.tracksAdded) videoDirection(peer);
    render();
    return;
  }
  if (s.openingCamera) return;
  s.openingCamera = true;
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ video: CAMERA });
  } catch (error) {
    app().toast(deviceSentence(error) || CAMERA_REFUSED, 'error');
    return;
  } finally {
    s.openingCamera = false;
  }
  const track = stream.getVideoTracks()[0];
  if (session !== s || s.camera || !track) {
    for (const t of stream.getTracks()) t.stop();
    return;
  }
  s.camera = track;
  s.cameraOff = false;
  s.local.addTrack(track);
  // While the screen is shared the camera waits: it comes back when the
  // share stops.
  if (!s.screen) for (const peer of s.peers.values()) if (peer.tracksAdded) sendVideo(peer, track);
  render();
}

export async function toggleScreen() {
  const s = session;
  if (!s) return;
  if (s.screen) {
    stopShare(s);
    return;
  }
  const devices = navigator.mediaDevices;
  if (!devices || typeof devices.getDisplayMedia !== 'function') {
    app().toast(NO_SCREEN_SHARING, 'error');
    return;
  }
  let stream;
  try {
    stream = await devices.getDisplayMedia({ video: true, audio: false });
  } catch (error) {
    // A cancelled picker does nothing.
    if (!error || (error.name !== 'NotAllowedError' && error.name !== 'AbortError')) app().toast(SCREEN_FAILED, 'error');
    return;
  }
  const track = stream.getVideoTracks()[0];
  if (session !== s || s.screen || !track) {
    for (const t of stream.getTracks()) t.stop();
    return;
  }
  s.screen = track;
  s.screenStream = new MediaStream([track]);
  track.addEventListener('ended', () => { if (session === s && s.screen === track) stopShare(s); });
  for (const peer of s.peers.values()) if (peer.tracksAdded) sendVideo(peer, track);
  render();
}

function stopShare(s) {
  const track = s.screen;
  s.screen = null;
  s.screenStream = null;
  track.stop();
  for (const peer of s.peers.values()) {
    if (!peer.video) continue;
    ignore(peer.video.sender.replaceTrack(s.camera || null));
    videoDirection(peer);
  }
  render();
}
