// The stage: the call's head, the grid of tiles and the controls, drawn
// from the session.

import { TILE_RATIO, app, channelOf, isDirect, otherName, session } from './shared.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  leave: null, // session
  toggleCamera: null, // session
  toggleMute: null, // session
  toggleScreen: null, // session
};

function clockText(startedAt) {
  const seconds = Math.max(0, Math.floor((Date.now() - startedAt) / 1000));
  return Math.floor(seconds / 60) + ':' + String(seconds % 60).padStart(2, '0');
}

// Every tile the same 16:9 shape, as large as the gallery allows: the
// column count that gives the widest tile wins (the fewest on a tie).
function layoutGrid() {
  const s = session;
  if (!s || !s.grid) return;
  const grid = s.grid;
  const count = grid.children.length;
  const style = getComputedStyle(grid);
  const px = (value) => parseFloat(value) || 0;
  const gap = px(style.columnGap);
  const width = grid.clientWidth - px(style.paddingLeft) - px(style.paddingRight);
  const height = grid.clientHeight - px(style.paddingTop) - px(style.paddingBottom);
  if (count === 0 || !(width > 0) || !(height > 0)) return;
  let best = null;
  for (let cols = 1; cols <= count; cols++) {
    const rows = Math.ceil(count / cols);
    let w = (width - gap * (cols - 1)) / cols;
    let h = w / TILE_RATIO;
    if (h * rows + gap * (rows - 1) > height) {
      h = (height - gap * (rows - 1)) / rows;
      w = h * TILE_RATIO;
    }
    if (w > 0 && (!best || w > best.w)) best = { w, h };
  }
  if (!best) return;
  grid.style.setProperty('--tile-w', Math.floor(best.w) + 'px');
  grid.style.setProperty('--tile-h', Math.floor(best.h) + 'px');
}

function makeTile(peer, userId) {
  const A = app();
  const video = A.h('video', { autoplay: true, playsinline: true, muted: true });
  video.muted = true;
  const audio = peer ? A.h('audio', { autoplay: true }) : null;
  const face = A.h('div', { class: 'tile-face' }, A.avatar(userId, 'xl'));
  const name = A.h('span', { class: 'tile-name' });
  const el = A.h('div', { class: peer ? 'tile' : 'tile tile-me' }, video, audio, face, name);
  return { el, video, audio, face, name, canvas: null };
}

// A picture this page draws itself (the captured track of one of its
// canvases, as the program's own calls engine gives) is shown as that
// canvas: played back through a video element, every frame would only be
// copied again, by a media player of its own.
function canvasOf(stream) {
  const track = stream ? stream.getVideoTracks()[0] : null;
  // An ended picture's canvas may already be another picture's.
  const canvas = track && track.readyState !== 'ended' ? track.canvas : null;
  return typeof HTMLCanvasElement === 'function' && canvas instanceof HTMLCanvasElement ? canvas : null;
}

// Whether the other side's sound plays outside the page (the program's
// engine plays it itself; its sound tracks here are silent stand-ins).
function soundPlaysElsewhere() {
  return typeof RTCPeerConnection === 'function' && RTCPeerConnection.soundPlaysNatively === true;
}

function updateTile(tile, stream, muted, label, note, screen) {
  const source = stream || null;
  const canvas = canvasOf(source);
  const played = canvas ? null : source;
  if (tile.video.srcObject !== played) tile.video.srcObject = played;
  const heard = soundPlaysElsewhere() ? null : source;
  if (tile.audio && tile.audio.srcObject !== heard) tile.audio.srcObject = heard;
  if (tile.canvas !== canvas) {
    if (tile.canvas && tile.canvas.parentNode === tile.el) tile.canvas.remove();
    tile.canvas = canvas;
    if (canvas) tile.video.after(canvas);
  }
  const live = !!source && source.getVideoTracks().some((t) => t.readyState === 'live' && !t.muted && t.enabled);
  tile.video.hidden = !live || !!canvas;
  if (canvas) canvas.hidden = !live;
  tile.face.hidden = live;
  // Only a camera is mirrored, so that it moves as a mirror does.
  tile.el.classList.toggle('tile-screen', !!screen);
  const text = label + (muted ? ' (muted)' : '') + (note ? ' \u00b7 ' + note : '');
  if (tile.name.textContent !== text) tile.name.textContent = text;
}

function buildStage(s, root) {
  const A = app();
  s.grid = A.h('div', { class: 'call-grid' });
  s.meTile = makeTile(null, A.state.me.id);
  s.title = A.h('span', { class: 'call-title' });
  s.clockNode = A.h('span', { class: 'call-clock' });
  s.controls = A.h('div', { class: 'call-controls' });
  s.waiting = A.h('p', { class: 'call-waiting' });
  s.stage = A.h('div', { class: 'call-stage' },
    A.h('div', { class: 'call-head' },
      A.h('span', { class: 'call-lock', title: 'End-to-end encrypted' }, A.icon('lock')),
      s.title,
      s.clockNode),
    s.grid,
    s.waiting,
    s.controls);
  root.replaceChildren(s.stage);
  if (typeof ResizeObserver === 'function') {
    s.resize = new ResizeObserver(() => { if (session === s) layoutGrid(); });
    s.resize.observe(s.grid);
  }
  A.stickToBottom();
  s.clock = setInterval(() => { if (session === s) s.clockNode.textContent = clockText(s.startedAt); }, 1000);
}

function controlButton(key, className, tip, label, iconName, action) {
  const A = app();
  return A.h('button', {
    type: 'button', class: className, title: tip, 'aria-label': label, dataset: { control: key }, onclick: action,
  }, A.icon(iconName));
}

function renderControls(s, here) {
  const A = app();
  const focused = s.controls.contains(document.activeElement) ? document.activeElement.dataset.control : null;
  const buttons = [
    controlButton('mic', 'round' + (s.muted ? ' off' : ''), s.muted ? 'Unmute' : 'Mute', s.muted ? 'Unmute' : 'Mute',
      s.muted ? 'micOff' : 'mic', links.toggleMute),
    controlButton('camera', 'round' + (s.cameraOff ? ' off' : ''), s.cameraOff ? 'Turn camera on' : 'Turn camera off', 'Camera',
      s.cameraOff ? 'videoOff' : 'video', links.toggleCamera),
  ];
  if (navigator.mediaDevices && typeof navigator.mediaDevices.getDisplayMedia === 'function') {
    buttons.push(controlButton('screen', 'round' + (s.screen ? ' on' : ''), s.screen ? 'Stop sharing' : 'Share your screen',
      'Share screen', 'screen', links.toggleScreen));
  }
  if (here) {
    buttons.push(controlButton('fold', 'round', s.minimized ? 'Expand' : 'Minimize', s.minimized ? 'Expand call' : 'Minimize call',
      s.minimized ? 'expand' : 'minimize', () => { s.minimized = !s.minimized; render(); }));
  } else {
    buttons.push(A.h('button', {
      type: 'button', class: 'pill', text: 'Go to call', dataset: { control: 'go' }, onclick: () => A.selectChannel(s.channelId),
    }));
  }
  buttons.push(controlButton('leave', 'round danger', 'Leave call', 'Leave call', 'leave', links.leave));
  s.controls.replaceChildren(...buttons);
  // A redraw keeps the keyboard on the control it was on.
  const again = focused && buttons.find((b) => b.dataset.control === focused);
  if (again) again.focus();
}

export function render() {
  const root = document.getElementById('call');
  if (!root) return;
  const s = session;
  if (!s) {
    root.hidden = true;
    root.replaceChildren();
    document.body.classList.remove('in-call');
    return;
  }
  const A = app();
  const here = A.state.active === s.channelId;
  root.hidden = false;
  document.body.classList.add('in-call');
  root.className = 'call' + (s.minimized || !here ? ' minimized' : '');
  if (!s.stage) buildStage(s, root);

  const channel = channelOf(s.channelId);
  const name = !channel ? 'Call' : isDirect(channel) ? otherName(channel) : '#' + A.channelTitle(channel);
  s.title.textContent = name + (s.live ? '' : ' \u00b7 connecting');
  s.clockNode.textContent = clockText(s.startedAt);

  updateTile(s.meTile, s.screen ? s.screenStream : s.local, s.muted, 'You', '', !!s.screen);
  const tiles = [s.meTile];
  for (const peer of s.peers.values()) {
    if (!peer.tile) peer.tile = makeTile(peer, peer.user);
    const lost = peer.connection === 'failed' && (peer.failures > 1 || typeof peer.pc.restartIce !== 'function');
    updateTile(peer.tile, peer.stream, false, A.userName(peer.user),
      peer.connection === 'connected' ? '' : lost ? 'could not connect' : 'connecting');
    tiles.push(peer.tile);
  }
  for (const tile of tiles) if (tile.el.parentNode !== s.grid) s.grid.append(tile.el);
  s.grid.dataset.count = String(tiles.length);
  layoutGrid();

  s.waiting.textContent = s.ringing ? 'Ringing\u2026' : s.live ? 'Waiting for others to join\u2026' : 'Connecting\u2026';
  s.waiting.hidden = tiles.length > 1;
  renderControls(s, here);
}

// For support, from the web inspector: the state of every connection.
export function diagnostics() {
  const s = session;
  if (!s) return null;
  return {
    call: s.callId,
    live: s.live,
    peers: [...s.peers.values()].map((peer) => ({
      device: peer.device,
      polite: peer.polite,
      connection: peer.pc.connectionState,
      signaling: peer.pc.signalingState,
      ice: peer.pc.iceConnectionState,
      receiving: peer.pc.getReceivers().map((r) => (r.track ? r.track.kind + (r.track.muted ? ' (muted)' : '') : 'none')),
      sending: peer.pc.getSenders().map((x) => (x.track ? x.track.kind : 'none')),
    })),
  };
}
