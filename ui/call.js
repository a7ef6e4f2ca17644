// KavriCalls: voice and video calls.
//
// A call is a mesh: this device holds one WebRTC peer connection to every
// other device in the call, and media go straight between devices under
// DTLS-SRTP. The server keeps the list of who is in a call, rings people and
// passes signalling on; every signalling body is sealed under the
// conversation's channel key and signed here, and verified before it is used,
// so the server cannot put itself between two devices.
//
// The page's application publishes `KavriApp` after this script has run, so
// it is looked up at each use, never at load.
(function () {
  'use strict';

  const B = globalThis.KavriBridge;
  const C = globalThis.KavriCrypto;

  const RING_MS = 45000;
  const RING_REPEAT_MS = 2200;
  const RINGBACK_REPEAT_MS = 6000;
  const SIGNAL_WINDOW_MS = 120000;
  const TILE_RATIO = 16 / 9;

  const UNAVAILABLE = 'Calls are not available in this build of Kavri Chat.';
  const RECONNECTING = 'Kavri Chat is reconnecting. Try the call again in a moment.';
  const NO_MICROPHONE_API = 'Kavri Chat cannot open a microphone here.';
  const MICROPHONE_REFUSED = "Kavri Chat needs the microphone. Allow it in your system's privacy settings.";
  const MICROPHONE_FAILED = 'Kavri Chat could not open the microphone.';
  const CAMERA_REFUSED = "Kavri Chat needs the camera. Allow it in your system's privacy settings.";
  const AUDIO_ONLY = 'The camera is unavailable, so you joined with audio only.';
  const NO_SCREEN_SHARING = 'Screen sharing is not available here.';
  const SCREEN_FAILED = 'Kavri Chat could not share your screen.';
  const SIGNATURE_FAILED = 'dropped a call message that failed its signature check';
  const STALE_KEY = 'a key version other than the current one';

  const AUDIO = { echoCancellation: true, noiseSuppression: true, autoGainControl: true };
  const CAMERA = { width: { ideal: 1280 }, height: { ideal: 720 } };

  // This engine may lack WebRTC (the program's webview has none): then no
  // call starts here, while incoming calls still ring and can be declined.
  const available = typeof globalThis.RTCPeerConnection === 'function';

  let session = null; // the call this device is in or joining
  let starting = false; // a start or join is waiting for the microphone (or for "Switch calls")
  const incoming = new Map(); // call id -> {card, channel, timer}
  let refSeq = 0;
  let ringer = null; // the incoming ring {out, timer} while it plays
  const abandoned = new Set(); // references of starts or joins left before the server answered
  let soundCtx = null;
  const refreshing = new Map(); // channel id -> pending refresh (signals under a newer key)

  const app = () => globalThis.KavriApp;
  const ignore = (promise) => { if (promise && typeof promise.catch === 'function') promise.catch(() => {}); };
  const warn = (...parts) => console.warn('Kavri Chat:', ...parts);

  function channelOf(id) {
    return app().state.channels.get(id) || null;
  }

  function isDirect(channel) {
    return !!channel && channel.kind === 'direct';
  }

  // The other person of a direct conversation, by name.
  function otherName(channel) {
    const A = app();
    const other = A.otherMember(channel);
    const id = other !== null && typeof other === 'object' ? (other.user ?? other.id) : other;
    return A.userName(id);
  }

  function redrawHeader() {
    app().renderHeader();
  }

  // ---- Sound ---------------------------------------------------------------

  // The one audio context of every call sound; made when missing or closed,
  // resumed when suspended. Null when the page cannot make one.
  function sounds() {
    const Context = globalThis.AudioContext || globalThis.webkitAudioContext;
    if (!Context) return null;
    try {
      if (!soundCtx || soundCtx.state === 'closed') soundCtx = new Context();
      if (soundCtx.state === 'suspended') ignore(soundCtx.resume());
    } catch (_) {
      return null;
    }
    return soundCtx;
  }

  // A context made without a click or key starts suspended: the first
  // pointer-down or key-down resumes it, and the listening ends once it runs.
  function unlockSound() {
    const stop = () => {
      document.removeEventListener('pointerdown', unlockSound, true);
      document.removeEventListener('keydown', unlockSound, true);
    };
    const ctx = sounds();
    if (!ctx || ctx.state === 'running') return stop();
    ctx.resume().then(() => { if (ctx.state === 'running') stop(); }, () => {});
  }
  document.addEventListener('pointerdown', unlockSound, true);
  document.addEventListener('keydown', unlockSound, true);

  // One oscillator note through a gain envelope into `out`.
  function note(ctx, out, frequency, at, shape) {
    const osc = ctx.createOscillator();
    if (shape.type) osc.type = shape.type;
    osc.frequency.value = frequency;
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(0.0001, at);
    gain.gain.exponentialRampToValueAtTime(shape.peak, at + shape.rise);
    gain.gain.exponentialRampToValueAtTime(0.0001, at + shape.fall);
    osc.connect(gain);
    gain.connect(out);
    osc.start(at);
    osc.stop(at + shape.stop);
  }

  const RING_NOTE = { peak: 0.12, rise: 0.02, fall: 0.24, stop: 0.26 };
  const CHIME_NOTE = { type: 'sine', peak: 0.09, rise: 0.015, fall: 0.32, stop: 0.34 };

  // A repeating sound: an output node of its own (disconnected to silence
  // what is already scheduled) and its repeat timer.
  function repeating(burst, every) {
    try {
      const ctx = sounds();
      if (!ctx) return null;
      const out = ctx.createGain();
      out.connect(ctx.destination);
      const play = () => { try { burst(ctx, out); } catch (_) { /* silent */ } };
      play();
      return { out, timer: setInterval(play, every) };
    } catch (_) {
      return null;
    }
  }

  function silence(tone) {
    if (!tone) return;
    clearInterval(tone.timer);
    try { tone.out.disconnect(); } catch (_) { /* already gone */ }
  }

  function ringBurst(ctx, out) {
    const t = ctx.currentTime;
    note(ctx, out, 880, t, RING_NOTE);
    note(ctx, out, 660, t + 0.28, RING_NOTE);
  }

  function ringbackBurst(ctx, out) {
    const t = ctx.currentTime + 0.02;
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(0.0001, t);
    gain.gain.exponentialRampToValueAtTime(0.05, t + 0.03);
    gain.gain.setValueAtTime(0.05, t + 1.97);
    gain.gain.exponentialRampToValueAtTime(0.0001, t + 2);
    gain.connect(out);
    for (const frequency of [440, 480]) {
      const osc = ctx.createOscillator();
      osc.frequency.value = frequency;
      osc.connect(gain);
      osc.start(t);
      osc.stop(t + 2.02);
    }
  }

  // The join and leave chimes follow the person's sound preference.
  function chime(join) {
    const prefs = app().state.prefs;
    if (prefs && prefs.play_sound === false) return;
    try {
      const ctx = sounds();
      if (!ctx) return;
      const t = ctx.currentTime + 0.02;
      const [first, second] = join ? [523.25, 783.99] : [783.99, 523.25];
      note(ctx, ctx.destination, first, t, CHIME_NOTE);
      note(ctx, ctx.destination, second, t + 0.13, CHIME_NOTE);
    } catch (_) { /* calls work silently */ }
  }

  function startRing() {
    if (!ringer) ringer = repeating(ringBurst, RING_REPEAT_MS);
  }

  function stopRing() {
    silence(ringer);
    ringer = null;
  }

  // ---- Incoming calls ------------------------------------------------------

  function onRing(event) {
    const A = app();
    const channel = channelOf(event.channel);
    if (!channel || !event.call) return;
    if (session && session.callId === event.call) return;
    if (incoming.has(event.call)) return;
    if (A.effectiveNotify(channel) === 'none') return;
    const stack = document.getElementById('incoming');
    if (!stack) return;

    const caller = A.userName(event.from);
    const kind = event.video ? 'video call' : 'voice call';
    const where = isDirect(channel)
      ? (event.video ? 'Video call' : 'Voice call')
      : '#' + A.channelTitle(channel) + ' · ' + kind;
    const callId = event.call;
    const joinButton = (video) => {
      const label = video ? 'Join with video' : 'Join with audio';
      return A.h('button', {
        type: 'button',
        class: 'round ok',
        title: available ? label : UNAVAILABLE,
        'aria-label': label,
        onclick: () => {
          if (!available) return A.toast(UNAVAILABLE, 'error');
          dismiss(callId);
          join(event.channel, callId, video);
        },
      }, A.icon(video ? 'video' : 'phone'));
    };
    const card = A.h('div', { class: 'incoming', role: 'alertdialog', 'aria-label': caller + ' is calling' },
      A.avatar(event.from),
      A.h('div', { class: 'incoming-text' },
        A.h('strong', { text: caller + ' is calling' }),
        A.h('span', { text: where })),
      A.h('div', { class: 'incoming-actions' },
        A.h('button', {
          type: 'button', class: 'round danger', title: 'Decline', 'aria-label': 'Decline', onclick: () => decline(callId),
        }, A.icon('leave')),
        joinButton(false),
        joinButton(true)));
    stack.append(card);
    incoming.set(callId, { card, channel: event.channel, timer: setTimeout(() => dismiss(callId), RING_MS) });
    startRing();
    ignore(B.notify({ title: caller + ' is calling', body: where, channel: event.channel, sound: true, kind: 'call' }));
    ignore(B.attention());
  }

  function dismiss(callId) {
    const entry = incoming.get(callId);
    if (!entry) return;
    clearTimeout(entry.timer);
    entry.card.remove();
    incoming.delete(callId);
    if (incoming.size === 0) stopRing();
  }

  function decline(callId) {
    dismiss(callId);
    ignore(B.socketSend({ type: 'call.decline', call: callId }));
  }

  // ---- Starting, joining and leaving ---------------------------------------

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
    session = s;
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

  function start(channelId, video) {
    const channel = channelOf(channelId);
    const callId = channel && channel.call ? channel.call.id : null;
    return begin(channelId, callId, video);
  }

  function join(channelId, callId, video) {
    return begin(channelId, callId, video);
  }

  function leave() {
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
    session = null;
    render();
    redrawHeader();
  }

  // ---- Outgoing ring of a direct call placed here --------------------------

  function startOutgoingRing(s) {
    if (s.ringing) return;
    s.ringing = {
      timer: setTimeout(() => unanswered(s), RING_MS),
      tone: repeating(ringbackBurst, RINGBACK_REPEAT_MS),
    };
  }

  function stopOutgoingRing(s) {
    if (!s.ringing) return;
    clearTimeout(s.ringing.timer);
    silence(s.ringing.tone);
    s.ringing = null;
  }

  function unanswered(s) {
    if (session !== s || !s.ringing) return;
    const channel = channelOf(s.channelId);
    app().toast((channel ? otherName(channel) : 'They') + " didn't answer.");
    leave();
  }

  // ---- Server replies and call events --------------------------------------

  function onEvent(event) {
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

  function onCallState(event) {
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

  function onError(event) {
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

  function socketLost() {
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

  function socketBack() {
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

  function channelGone(channelId) {
    for (const [callId, entry] of [...incoming]) if (entry.channel === channelId) dismiss(callId);
    if (session && session.channelId === channelId) teardown();
  }

  function inCall(channelId) {
    return !!session && session.channelId === channelId;
  }

  // ---- Peers ---------------------------------------------------------------

  function syncParticipants(call, initiating) {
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
      stopOutgoingRing(s);
    }
    const channel = channelOf(s.channelId);
    if (isDirect(channel) && present.size === 0 && s.hadCompany) {
      A.toast(otherName(channel) + ' left the call.');
      leave();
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
  function videoDirection(peer) {
    const transceiver = peer.video;
    if (!transceiver || transceiver.stopped) return;
    const want = sendsVideo(session) ? 'sendrecv' : 'recvonly';
    if (transceiver.direction !== want) transceiver.direction = want;
  }

  // This device's video onto a connection that carries the local tracks: into
  // its video sender when it has one, else a new one.
  function sendVideo(peer, track) {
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

  function closePeer(peer) {
    const s = session;
    peer.pc.onnegotiationneeded = null;
    peer.pc.onicecandidate = null;
    peer.pc.ontrack = null;
    peer.pc.onconnectionstatechange = null;
    try { peer.pc.close(); } catch (_) { /* already closed */ }
    if (peer.tile) {
      peer.tile.video.srcObject = null;
      peer.tile.audio.srcObject = null;
      peer.tile.el.remove();
      peer.tile = null;
    }
    if (s && s.peers.get(peer.device) === peer) {
      s.peers.delete(peer.device);
      s.inbound.delete(peer.device);
    }
  }

  // ---- Signalling ------------------------------------------------------------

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

  function onSignal(event) {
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

  // ---- Controls --------------------------------------------------------------

  function toggleMute() {
    const s = session;
    if (!s) return;
    s.muted = !s.muted;
    for (const track of s.local.getAudioTracks()) track.enabled = !s.muted;
    render();
  }

  async function toggleCamera() {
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

  async function toggleScreen() {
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

  // ---- The stage -------------------------------------------------------------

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
    return { el, video, audio, face, name };
  }

  function updateTile(tile, stream, muted, label, note) {
    const source = stream || null;
    if (tile.video.srcObject !== source) tile.video.srcObject = source;
    if (tile.audio && tile.audio.srcObject !== source) tile.audio.srcObject = source;
    const live = !!source && source.getVideoTracks().some((t) => t.readyState === 'live' && !t.muted && t.enabled);
    tile.video.hidden = !live;
    tile.face.hidden = live;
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
        s.muted ? 'micOff' : 'mic', toggleMute),
      controlButton('camera', 'round' + (s.cameraOff ? ' off' : ''), s.cameraOff ? 'Turn camera on' : 'Turn camera off', 'Camera',
        s.cameraOff ? 'videoOff' : 'video', toggleCamera),
    ];
    if (navigator.mediaDevices && typeof navigator.mediaDevices.getDisplayMedia === 'function') {
      buttons.push(controlButton('screen', 'round' + (s.screen ? ' on' : ''), s.screen ? 'Stop sharing' : 'Share your screen',
        'Share screen', 'screen', toggleScreen));
    }
    if (here) {
      buttons.push(controlButton('fold', 'round', s.minimized ? 'Expand' : 'Minimize', s.minimized ? 'Expand call' : 'Minimize call',
        s.minimized ? 'expand' : 'minimize', () => { s.minimized = !s.minimized; render(); }));
    } else {
      buttons.push(A.h('button', {
        type: 'button', class: 'pill', text: 'Go to call', dataset: { control: 'go' }, onclick: () => A.selectChannel(s.channelId),
      }));
    }
    buttons.push(controlButton('leave', 'round danger', 'Leave call', 'Leave call', 'leave', leave));
    s.controls.replaceChildren(...buttons);
    // A redraw keeps the keyboard on the control it was on.
    const again = focused && buttons.find((b) => b.dataset.control === focused);
    if (again) again.focus();
  }

  function render() {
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

    updateTile(s.meTile, s.screen ? s.screenStream : s.local, s.muted, 'You', '');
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
  function diagnostics() {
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

  globalThis.KavriCalls = Object.freeze({
    available,
    unavailableText: UNAVAILABLE,
    start,
    join,
    leave,
    render,
    inCall,
    onCallState,
    onEvent,
    onError,
    socketLost,
    socketBack,
    channelGone,
    diagnostics,
  });
})();
