// Calls on the program's own engine. The webview has no WebRTC; the program
// runs the peer connections natively (KavriBridge.calls) and this script
// puts an RTCPeerConnection-shaped object in their place, with the media
// call.js asks for, so that call.js keeps one code path. It does nothing in
// an engine that has RTCPeerConnection, or outside the program.
//
// Media: the program captures the microphone, the camera and the shared
// screen and plays the other side's sound itself. Pictures (the other side's, and this computer's own
// preview) arrive as encoded VP8 frames, decoded here with VideoDecoder onto
// a canvas whose captureStream() is the track call.js is given; the tile
// shows that canvas itself. Sound tracks given to call.js are silent
// stand-ins: the sound is heard natively.
(function () {
  'use strict';

  if (typeof globalThis.RTCPeerConnection === 'function') return;
  const B = globalThis.KavriBridge;
  if (!B || !B.calls || !B.calls.available) return;
  const engine = B.calls;

  const FPS = 30;
  const KEY_FRAME_ASK_MS = 1000;
  // Frames a decoder may hold before later ones are left out (a busy
  // machine): the picture goes on from the next key frame.
  const DECODE_QUEUE_MAX = 3;

  const connections = new Map(); // native peer id -> NativePeerConnection
  let nextId = 1;
  let preview = null; // this computer's own picture, a Picture
  let screen = null; // the shared screen's picture while it is shared, a Picture
  const localTracks = new Set(); // the stand-in tracks of this computer's capture
  let audioContext = null;

  // ---- Pictures: VP8 frames onto a canvas ------------------------------------

  // A frame's bytes from its base64 text: the engine's own decoder where it
  // has one (twenty times quicker than a loop over the characters).
  function bytesOf(base64) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(base64);
    const text = atob(base64);
    const data = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) data[i] = text.charCodeAt(i);
    return data;
  }

  // Canvases are used again by later pictures. A canvas keeps its pixels
  // until the engine collects the element, which with the page's little
  // script work comes many calls later, and emptying it (0 x 0) while the
  // compositor may still show it crashes the engine. Only a canvas no longer
  // in the document is taken again.
  const idleCanvases = [];
  const IDLE_CANVASES_MAX = 4;

  function takeCanvas() {
    const at = idleCanvases.findIndex((canvas) => !canvas.isConnected);
    return at >= 0 ? idleCanvases.splice(at, 1)[0] : document.createElement('canvas');
  }

  function giveBackCanvas(canvas) {
    if (idleCanvases.includes(canvas)) return;
    idleCanvases.push(canvas);
    if (idleCanvases.length > IDLE_CANVASES_MAX) idleCanvases.shift();
  }

  class Picture {
    constructor(askKeyFrame) {
      this.canvas = takeCanvas();
      this.canvas.hidden = false;
      this.canvas.width = 640;
      this.canvas.height = 360;
      this.context = this.canvas.getContext('2d');
      // A first, dark picture: the track is live from the start, before the
      // first frame has been decoded.
      this.context.fillStyle = '#000000';
      this.context.fillRect(0, 0, this.canvas.width, this.canvas.height);
      // Nothing reads frames from the track (the tile shows the canvas, and
      // the engine sends what it captured): at a frame rate of 0 the engine
      // copies no picture out of the canvas after each drawing.
      this.track = this.canvas.captureStream(0).getVideoTracks()[0];
      this.askKeyFrame = askKeyFrame;
      this.asked = 0;
      this.decoder = null;
      this.waitingForKey = true;
      this.time = 0;
      this.frames = 0;
      this.ended = false;
    }

    start() {
      this.decoder = takeDecoder(this);
      return !!this.decoder;
    }

    draw(frame) {
      if (this.canvas.width !== frame.displayWidth || this.canvas.height !== frame.displayHeight) {
        this.canvas.width = frame.displayWidth;
        this.canvas.height = frame.displayHeight;
      }
      this.context.drawImage(frame, 0, 0, this.canvas.width, this.canvas.height);
      this.frames++;
    }

    restart() {
      if (this.decoder) giveBackDecoder(this.decoder);
      this.decoder = null;
      this.waitingForKey = true;
    }

    frame(key, base64) {
      if (this.ended) return;
      if (!this.decoder && !this.start()) return;
      // A decoder that falls behind gets no more frames that build on what
      // it has not shown yet: what it shows stays recent, and what waits for
      // it stays small.
      if (!key && this.decoder.decodeQueueSize >= DECODE_QUEUE_MAX) this.waitingForKey = true;
      if (this.waitingForKey && !key) {
        const now = Date.now();
        if (this.askKeyFrame && now - this.asked > KEY_FRAME_ASK_MS) {
          this.asked = now;
          this.askKeyFrame();
        }
        return;
      }
      this.waitingForKey = false;
      const data = bytesOf(base64);
      this.time += Math.round(1e6 / FPS);
      try {
        this.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: this.time, data }));
      } catch (_) {
        this.restart();
      }
    }

    // The picture is over: its decoder and its canvas go back for the next.
    end() {
      if (this.ended) return;
      this.restart();
      this.ended = true;
      giveBackCanvas(this.canvas);
    }

    stop() {
      this.end();
      this.track.stop();
    }
  }

  // Decoders are kept and used again by the next picture: the engine gives
  // every decoder a thread of its own that outlives close() until the
  // decoder is collected, so a decoder for every call would pile them up.
  const idleDecoders = [];
  const IDLE_DECODERS_MAX = 4;

  function takeDecoder(picture) {
    if (typeof globalThis.VideoDecoder !== 'function') return null;
    let decoder = null;
    while (idleDecoders.length && !decoder) {
      const idle = idleDecoders.pop();
      if (idle.state !== 'closed') decoder = idle;
    }
    if (!decoder) {
      const made = new VideoDecoder({
        output: (frame) => {
          try {
            if (made.picture) made.picture.draw(frame);
          } finally {
            frame.close();
          }
        },
        error: () => {
          // A decoder that failed is closed for good: its picture starts
          // again from a key frame with another.
          const picture = made.picture;
          made.picture = null;
          if (picture && picture.decoder === made) {
            picture.decoder = null;
            picture.waitingForKey = true;
          }
        },
      });
      decoder = made;
    }
    decoder.picture = picture;
    decoder.configure({ codec: 'vp8' });
    return decoder;
  }

  function giveBackDecoder(decoder) {
    decoder.picture = null;
    if (decoder.state === 'closed') return;
    try {
      decoder.reset();
    } catch (_) {
      return;
    }
    if (idleDecoders.length < IDLE_DECODERS_MAX) idleDecoders.push(decoder);
    else decoder.close();
  }

  // A silent sound track: the sound itself plays natively. The context that
  // makes these tracks is kept suspended: they only stand for the sound, and
  // a running one would pull samples through the engine all call long.
  function silentTrack() {
    try {
      if (!audioContext || audioContext.state === 'closed') audioContext = new AudioContext();
      const track = audioContext.createMediaStreamDestination().stream.getAudioTracks()[0] || null;
      if (audioContext.state !== 'suspended') audioContext.suspend().catch(() => {});
      return track;
    } catch (_) {
      return null;
    }
  }

  // ---- This computer's capture -----------------------------------------------

  // Mute and camera off act at once on what is sent: the engine hears of every
  // change of a capture track's `enabled`.
  const enabledOf = Object.getOwnPropertyDescriptor(MediaStreamTrack.prototype, 'enabled');
  const stopOf = MediaStreamTrack.prototype.stop;

  function tellEnabled() {
    let audio = false;
    let video = false;
    for (const track of localTracks) {
      if (track.readyState === 'ended' || !enabledOf.get.call(track)) continue;
      if (screen && screen.track === track) continue; // the camera's switch only
      if (track.kind === 'audio') audio = true;
      else video = true;
    }
    engine.enable(audio, video).catch(() => {});
  }

  if (enabledOf && enabledOf.set) {
    Object.defineProperty(MediaStreamTrack.prototype, 'enabled', {
      configurable: true,
      enumerable: enabledOf.enumerable,
      get() { return enabledOf.get.call(this); },
      set(value) {
        enabledOf.set.call(this, value);
        if (localTracks.has(this)) tellEnabled();
      },
    });
  }

  MediaStreamTrack.prototype.stop = function stop() {
    stopOf.call(this);
    if (!localTracks.delete(this)) return;
    if (this.kind === 'video' && preview && preview.track === this) {
      preview.end();
      preview = null;
    }
    if (screen && screen.track === this) {
      screen.end();
      screen = null;
      // The camera's picture comes back from a key frame.
      if (preview) preview.restart();
      engine.screen(false).catch(() => {});
    }
    // The capture ends with the last of its tracks: the call is over here.
    if (localTracks.size === 0) engine.end().catch(() => {});
  };

  async function getUserMedia(constraints) {
    const wants = constraints || {};
    let opened;
    try {
      opened = await engine.media(!!wants.audio, !!wants.video);
    } catch (error) {
      // The engine's text is a sentence for people (a missing or busy device).
      error.sentence = error.message;
      throw error;
    }
    const tracks = [];
    if (wants.audio && opened.audio) {
      const track = silentTrack();
      if (track) tracks.push(track);
    }
    if (wants.video && opened.video) {
      if (!preview) preview = new Picture(null);
      tracks.push(preview.track);
    }
    for (const track of tracks) localTracks.add(track);
    tellEnabled();
    return new MediaStream(tracks);
  }

  // The shared screen: the desktop asks which screen or window; while it is
  // shared it takes the camera's place in what goes out. A closed picker is
  // a refusal, as in browsers.
  async function getDisplayMedia() {
    if (screen) throw new DOMException('The screen is already shared.', 'InvalidStateError');
    const answer = await engine.screen(true);
    if (!answer || !answer.sharing) throw new DOMException('Screen sharing was cancelled.', 'NotAllowedError');
    screen = new Picture(null);
    localTracks.add(screen.track);
    return new MediaStream([screen.track]);
  }

  // The desktop stopped the shared screen: its track ends, as a browser's does.
  function screenEnded() {
    if (!screen) return;
    const track = screen.track;
    screen.end();
    screen = null;
    if (preview) preview.restart();
    localTracks.delete(track);
    stopOf.call(track);
    track.dispatchEvent(new Event('ended'));
  }

  const devices = navigator.mediaDevices || {};
  Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: devices });
  Object.defineProperty(devices, 'getUserMedia', { configurable: true, value: getUserMedia });
  Object.defineProperty(devices, 'getDisplayMedia', { configurable: true, value: getDisplayMedia });

  // ---- The peer connection ---------------------------------------------------

  class Transceiver {
    constructor(kind, sender) {
      this.kind = kind;
      this.sender = sender;
      this.receiver = { track: null };
      this.direction = 'sendrecv';
      this.stopped = false;
      this.mid = null;
    }
  }

  function sender(track) {
    return {
      track,
      replaceTrack(next) {
        this.track = next || null;
        return Promise.resolve();
      },
    };
  }

  class NativePeerConnection extends EventTarget {
    constructor(configuration) {
      super();
      const config = configuration || {};
      this.id = 'pc' + nextId++;
      this.signalingState = 'stable';
      this.connectionState = 'new';
      this.iceConnectionState = 'new';
      this.localDescription = null;
      this.remoteDescription = null;
      this.transceivers = [];
      this.stream = new MediaStream();
      this.pictures = [];
      this.negotiating = false;
      this.closed = false;
      // Candidates wait until the description they belong to has been handed
      // out: the engine finds them before its answer to the page arrives.
      this.heldCandidates = [];
      this.describing = 0;
      this.onnegotiationneeded = null;
      this.onicecandidate = null;
      this.ontrack = null;
      this.onconnectionstatechange = null;
      this.oniceconnectionstatechange = null;
      connections.set(this.id, this);
      this.opened = engine.open(this.id, Array.isArray(config.iceServers) ? config.iceServers : []);
      this.opened.catch(() => {});
    }

    fire(name, props) {
      const event = new Event(name);
      if (props) Object.assign(event, props);
      this.dispatchEvent(event);
      const handler = this['on' + name];
      if (typeof handler === 'function') handler.call(this, event);
    }

    sends() {
      let audio = false;
      let video = false;
      for (const t of this.transceivers) {
        if (!t.sender.track) continue;
        if (t.kind === 'audio') audio = true;
        else video = true;
      }
      return { audio, video };
    }

    needNegotiation() {
      if (this.negotiating || this.closed) return;
      this.negotiating = true;
      setTimeout(() => {
        this.negotiating = false;
        if (!this.closed && this.signalingState === 'stable') this.fire('negotiationneeded');
      }, 0);
    }

    addTrack(track) {
      const t = new Transceiver(track.kind, sender(track));
      this.transceivers.push(t);
      if (this.signalingState === 'stable') this.needNegotiation();
      return t.sender;
    }

    getSenders() { return this.transceivers.map((t) => t.sender); }
    getReceivers() { return this.transceivers.map((t) => t.receiver); }
    getTransceivers() { return this.transceivers.slice(); }

    async setLocalDescription(description) {
      this.describing++;
      try {
        await this.describe(description);
      } finally {
        // After the caller's own continuation has sent the description.
        setTimeout(() => {
          this.describing--;
          this.releaseCandidates();
        }, 0);
      }
    }

    releaseCandidates() {
      if (this.describing > 0 || this.closed) return;
      const held = this.heldCandidates;
      this.heldCandidates = [];
      for (const candidate of held) this.fire('icecandidate', { candidate });
    }

    async describe(description) {
      await this.opened;
      const answering = this.signalingState === 'have-remote-offer' ||
        (description && description.type === 'answer');
      if (answering) {
        const answer = await engine.answer(this.id);
        this.localDescription = descriptionOf(answer);
        this.signalingState = 'stable';
        // Tracks the offer had no place for go out in an offer of our own.
        const offered = (this.remoteDescription && this.remoteDescription.sdp) || '';
        const { audio, video } = this.sends();
        if ((audio && !/\nm=audio /.test(offered)) || (video && !/\nm=video /.test(offered))) this.needNegotiation();
        return;
      }
      const { audio, video } = this.sends();
      const offer = await engine.offer(this.id, audio, video);
      this.localDescription = descriptionOf(offer);
      this.signalingState = 'have-local-offer';
    }

    async setRemoteDescription(description) {
      await this.opened;
      const d = { type: description.type, sdp: description.sdp };
      // The answer's tracks are made with the offer: all of this computer's
      // open capture goes out, as call.js adds it on the first offer.
      const capture = { audio: false, video: false };
      for (const track of localTracks) capture[track.kind === 'audio' ? 'audio' : 'video'] = true;
      await engine.remote(this.id, d, capture.audio, capture.video);
      this.remoteDescription = descriptionOf(d);
      this.signalingState = d.type === 'offer' ? 'have-remote-offer' : 'stable';
    }

    async addIceCandidate(candidate) {
      if (!candidate || !candidate.candidate) return;
      await this.opened;
      const mline = typeof candidate.sdpMLineIndex === 'number' ? candidate.sdpMLineIndex : 0;
      await engine.candidate(this.id, String(candidate.candidate), mline);
    }

    // The engine keeps its ICE session; a new offer goes out.
    restartIce() { this.needNegotiation(); }

    // The engine's own figures of this connection (tests, support).
    figures() { return engine.figures(this.id); }

    close() {
      if (this.closed) return;
      this.closed = true;
      this.signalingState = 'closed';
      this.connectionState = 'closed';
      this.iceConnectionState = 'closed';
      connections.delete(this.id);
      for (const picture of this.pictures) picture.stop();
      for (const track of this.stream.getTracks()) track.stop();
      engine.close(this.id).catch(() => {});
    }

    // ---- what the engine reports

    onEngine(event) {
      if (this.closed) return;
      switch (event.type) {
        case 'candidate': {
          const c = { candidate: event.candidate, sdpMLineIndex: event.sdpMLineIndex, sdpMid: null };
          c.toJSON = () => ({ candidate: c.candidate, sdpMLineIndex: c.sdpMLineIndex, sdpMid: null });
          this.heldCandidates.push(c);
          this.releaseCandidates();
          break;
        }
        case 'state': {
          const changed = this.connectionState !== event.connection;
          const iceChanged = this.iceConnectionState !== event.ice;
          this.connectionState = event.connection;
          this.iceConnectionState = event.ice;
          if (iceChanged) this.fire('iceconnectionstatechange');
          if (changed) this.fire('connectionstatechange');
          break;
        }
        case 'track': {
          let track = null;
          if (event.kind === 'video') {
            const picture = new Picture(() => { engine.keyFrame(this.id).catch(() => {}); });
            this.pictures.push(picture);
            track = picture.track;
          } else {
            track = silentTrack();
          }
          if (!track) return;
          this.stream.addTrack(track);
          const t = this.transceivers.find((x) => x.kind === event.kind && !x.receiver.track) ||
            new Transceiver(event.kind, sender(null));
          if (!this.transceivers.includes(t)) this.transceivers.push(t);
          t.receiver.track = track;
          this.fire('track', { track, streams: [this.stream], receiver: t.receiver, transceiver: t });
          break;
        }
        case 'frame': {
          const picture = this.pictures[this.pictures.length - 1];
          if (picture) picture.frame(event.key, event.data);
          break;
        }
        default:
          break;
      }
    }
  }

  function descriptionOf(d) {
    const out = { type: d.type, sdp: d.sdp };
    out.toJSON = () => ({ type: out.type, sdp: out.sdp });
    return out;
  }

  B.listen('call', (event) => {
    if (!event || typeof event !== 'object') return;
    if (event.peer === '') {
      // This computer's own picture: the screen while it is shared.
      const own = screen || preview;
      if (event.type === 'frame' && own) own.frame(event.key, event.data);
      else if (event.type === 'screen-ended') screenEnded();
      else if (event.type === 'media-error' && globalThis.KavriApp) globalThis.KavriApp.toast(event.text, 'error');
      return;
    }
    const connection = connections.get(event.peer);
    if (connection) connection.onEngine(event);
  });

  // The tiles need not play the stand-in sound tracks.
  NativePeerConnection.soundPlaysNatively = true;
  globalThis.RTCPeerConnection = NativePeerConnection;
})();
