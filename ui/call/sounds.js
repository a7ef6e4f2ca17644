// The call sounds: the ring of an incoming call, the ringback of a call
// placed here, and the chimes of people joining and leaving. Made with Web
// Audio, so no sound file ships.

import { RING_REPEAT_MS, app, ignore } from './shared.js';

let ringer = null; // the incoming ring, a repeating sound, while it plays
let soundCtx = null;
// The context runs only while a sound plays: a running context renders
// silence all the time, a steady share of a core for nothing. `playing`
// counts the oscillators not yet ended, `repeats` the repeating sounds.
let playing = 0;
let repeats = 0;
let resting = false;

// The one audio context of every call sound; made when missing or closed,
// resumed when suspended. Null when the page cannot make one.
function sounds() {
  const Context = globalThis.AudioContext || globalThis.webkitAudioContext;
  if (!Context) return null;
  try {
    if (!soundCtx || soundCtx.state === 'closed') {
      soundCtx = new Context();
      playing = 0;
    }
    if (soundCtx.state === 'suspended' || resting) {
      resting = false;
      ignore(soundCtx.resume());
    }
  } catch (_) {
    return null;
  }
  return soundCtx;
}

// Suspends the context once nothing plays.
function rest() {
  if (!soundCtx || playing > 0 || repeats > 0 || soundCtx.state !== 'running') return;
  resting = true;
  soundCtx.suspend().catch(() => {});
}

// The repeating sound each output node belongs to.
const toneOf = new WeakMap();

// Starts an oscillator that plays into `out`, counted as playing until it
// ends.
function play(osc, out, at, until) {
  const tone = toneOf.get(out);
  playing += 1;
  if (tone) tone.oscs.add(osc);
  osc.onended = () => {
    playing = Math.max(0, playing - 1);
    if (tone) {
      tone.oscs.delete(osc);
      if (tone.silenced && tone.oscs.size === 0) disconnect(tone.out);
    }
    rest();
  };
  osc.start(at);
  osc.stop(until);
}

function disconnect(node) {
  try { node.disconnect(); } catch (_) { /* already gone */ }
}

// A context made without a click or key starts suspended: the first
// pointer-down or key-down resumes it, and the listening ends once it runs.
// Resumed in a click once, it may start again later without one.
function unlockSound() {
  const stop = () => {
    document.removeEventListener('pointerdown', unlockSound, true);
    document.removeEventListener('keydown', unlockSound, true);
  };
  const ctx = sounds();
  if (!ctx) return stop();
  if (ctx.state === 'running' && !resting) {
    stop();
    rest();
    return;
  }
  ctx.resume().then(() => {
    if (ctx.state !== 'running') return;
    stop();
    rest();
  }, () => {});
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
  play(osc, out, at, at + shape.stop);
}

const RING_NOTE = { peak: 0.12, rise: 0.02, fall: 0.24, stop: 0.26 };
const CHIME_NOTE = { type: 'sine', peak: 0.09, rise: 0.015, fall: 0.32, stop: 0.34 };

// A repeating sound: an output node of its own, its oscillators and its
// repeat timer.
export function repeating(burst, every) {
  try {
    const ctx = sounds();
    if (!ctx) return null;
    const out = ctx.createGain();
    out.connect(ctx.destination);
    const tone = { out, oscs: new Set(), silenced: false, timer: null };
    toneOf.set(out, tone);
    const burstOnce = () => {
      try {
        sounds();
        burst(ctx, out);
      } catch (_) { /* silent */ }
    };
    repeats += 1;
    burstOnce();
    tone.timer = setInterval(burstOnce, every);
    return tone;
  } catch (_) {
    return null;
  }
}

// Silences a repeating sound at once. Its oscillators are stopped rather
// than cut off from the output: the engine may stop running a source that
// leads nowhere, and it would then never end.
export function silence(tone) {
  if (!tone || tone.silenced) return;
  clearInterval(tone.timer);
  tone.silenced = true;
  repeats = Math.max(0, repeats - 1);
  try { tone.out.gain.value = 0; } catch (_) { /* closed */ }
  for (const osc of tone.oscs) {
    try { osc.stop(); } catch (_) { /* not started */ }
  }
  if (tone.oscs.size === 0) disconnect(tone.out);
  rest();
}

function ringBurst(ctx, out) {
  const t = ctx.currentTime;
  note(ctx, out, 880, t, RING_NOTE);
  note(ctx, out, 660, t + 0.28, RING_NOTE);
}

export function ringbackBurst(ctx, out) {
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
    play(osc, out, t, t + 2.02);
  }
}

// The join and leave chimes follow the person's sound preference.
export function chime(join) {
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

export function startRing() {
  if (!ringer) ringer = repeating(ringBurst, RING_REPEAT_MS);
}

export function stopRing() {
  silence(ringer);
  ringer = null;
}
