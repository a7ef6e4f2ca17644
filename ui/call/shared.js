// What every part of a call uses: the bridge and the crypto library, the
// sentences people see, and the page's application as the calls module
// reads it.

export const B = globalThis.KavriBridge;
export const C = globalThis.KavriCrypto;

export const RING_MS = 45000;
export const RING_REPEAT_MS = 2200;
export const RINGBACK_REPEAT_MS = 6000;
export const SIGNAL_WINDOW_MS = 120000;
export const TILE_RATIO = 16 / 9;

export const UNAVAILABLE = 'Calls are not available in this build of Kavri Chat.';
export const RECONNECTING = 'Kavri Chat is reconnecting. Try the call again in a moment.';
export const NO_MICROPHONE_API = 'Kavri Chat cannot open a microphone here.';
export const MICROPHONE_REFUSED = "Kavri Chat needs the microphone. Allow it in your system's privacy settings.";
export const MICROPHONE_FAILED = 'Kavri Chat could not open the microphone.';
export const CAMERA_REFUSED = "Kavri Chat needs the camera. Allow it in your system's privacy settings.";
export const AUDIO_ONLY = 'The camera is unavailable, so you joined with audio only.';
export const NO_SCREEN_SHARING = 'Screen sharing is not available here.';
export const SCREEN_FAILED = 'Kavri Chat could not share your screen.';
export const SIGNATURE_FAILED = 'dropped a call message that failed its signature check';
export const STALE_KEY = 'a key version other than the current one';

export const AUDIO = { echoCancellation: true, noiseSuppression: true, autoGainControl: true };
export const CAMERA = { width: { ideal: 1280 }, height: { ideal: 720 } };

// This engine may lack WebRTC (the program's webview has none): then no
// call starts here, while incoming calls still ring and can be declined.
export const available = typeof globalThis.RTCPeerConnection === 'function';

export const app = () => globalThis.KavriApp;
export const ignore = (promise) => { if (promise && typeof promise.catch === 'function') promise.catch(() => {}); };
export const warn = (...parts) => console.warn('Kavri Chat:', ...parts);

export function channelOf(id) {
  return app().state.channels.get(id) || null;
}

export function isDirect(channel) {
  return !!channel && channel.kind === 'direct';
}

// The other person of a direct conversation, by name.
export function otherName(channel) {
  const A = app();
  const other = A.otherMember(channel);
  const id = other !== null && typeof other === 'object' ? (other.user ?? other.id) : other;
  return A.userName(id);
}

export function redrawHeader() {
  app().renderHeader();
}

// The call this device is in or joining, or null. Only the session module
// changes it.
export let session = null;

export function setSession(next) {
  session = next;
}
