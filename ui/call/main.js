// KavriCalls: voice and video calls.
//
// A call is a mesh: this device holds one WebRTC peer connection to every
// other device in the call, and media go straight between devices under
// DTLS-SRTP. The server keeps the list of who is in a call, rings people and
// passes signalling on; every signalling body is sealed under the
// conversation's channel key and signed here, and verified before it is used,
// so the server cannot put itself between two devices.
//
// This is the calls module's composition root: it puts in place what each
// part calls in the parts above it, and publishes `KavriCalls`, the module's
// one face to the page's application. The application publishes `KavriApp`
// after this script has run, so the parts look it up at each use, never at
// load.
import { available, UNAVAILABLE } from './shared.js';
import * as stage from './stage.js';
import * as peers from './peers.js';
import * as ringing from './ringing.js';
import * as session from './session.js';

Object.assign(stage.links, {
  leave: session.leave,
  toggleCamera: session.toggleCamera,
  toggleMute: session.toggleMute,
  toggleScreen: session.toggleScreen,
});
Object.assign(peers.links, {
  leave: session.leave,
  stopOutgoingRing: ringing.stopOutgoingRing,
});
Object.assign(ringing.links, {
  join: session.join,
  leave: session.leave,
});

globalThis.KavriCalls = Object.freeze({
  available,
  unavailableText: UNAVAILABLE,
  start: session.start,
  join: session.join,
  leave: session.leave,
  render: stage.render,
  inCall: session.inCall,
  onCallState: session.onCallState,
  onEvent: session.onEvent,
  onError: session.onError,
  socketLost: session.socketLost,
  socketBack: session.socketBack,
  channelGone: session.channelGone,
  diagnostics: stage.diagnostics,
});
