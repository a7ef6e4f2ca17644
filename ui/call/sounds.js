// The call sounds: the ring of an incoming call, the ringback of a call
// placed here, and the chimes of people joining and leaving. Made with Web
// Audio, so no sound file ships.

import { RING_REPEAT_MS, app, ignore } from './shared.js';

let ringer = null; // the incoming ring {out, timer} while it plays
let soundCtx = null;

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
export function repeating(burst, every) {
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

export function silence(tone) {
  if (!tone) return;
  clearInterval(tone.timer);
  try { tone.out.disconnect(); } catch (_) { /* already gone */ }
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
    osc.start(t);
    osc.stop(t + 2.02);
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
