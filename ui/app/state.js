// Everything the page knows. Each region is drawn from here by its render
// function; the comments name who keeps each field.
export const state = {
  config: null, // the `config` answer; start.js
  me: null, // my user record; start.js
  identity: null, // my identity record, with its sealed private keys; keys.js (start.js clears it)
  keys: null, // my unlocked private keys {ecdh, sign} and the public record of those very keys; null while locked; keys.js (start.js clears it)
  pkcs8: null, // my private keys in exported form, for keeping on this device; keys.js
  device: '', // this device's server id; start.js
  organization: null, // my organization {name, ...} from the bootstrap; start.js
  prefs: { notify_default: 'mentions', show_preview: true, play_sound: true }, // settings.js (start.js and sync.js take the server's)
  ai: false, // the assistant answers on this server; start.js
  users: new Map(), // user id -> user record (with trust fields); trust.js (start.js seeds it, the people picker adds who it finds)
  channels: new Map(), // channel id -> channel record; sync.js and channels.js replace records, counts.js keeps their counts
  active: null, // id of the open conversation; timeline.js
  convs: new Map(), // channel id -> loaded timeline; timeline.js, which others ask to add or drop items
  online: new Set(), // ids of users online now; sync.js (start.js seeds it)
  typing: new Map(), // channel id -> Map(user id -> time the typing mark ends); sync.js
  ice: [], // ICE servers for calls; start.js
  limits: { attachment_bytes: 25 * 1024 * 1024, call_participants: 8 }, // start.js
  socket: 'closed', // the live socket's state; sync.js
  socketDetail: '', // why the last socket attempt ended; sync.js
  socketFailures: 0, // closes in a row without a working connection; sync.js
  socketDownSince: 0, // ms since the epoch the socket was first seen down; 0 while open; sidebar.js (my footer's spinner)
  notificationPermission: 'unknown', // unread.js
  detailsOpen: false, // details.js (the header's button and Escape close it too)
  filter: '', // text of the conversation filter; wire.js
  pins: {}, // trust pins by user id; trust.js (start.js loads them)
  oldIdentities: new Map(), // earlier identity records being fetched, by user and version; trust.js
  channelKeys: new Map(), // channel id -> Map(key version -> channel key); trust.js opens them, channels.js and keys.js add new ones
  meta: new Map(), // decrypted channel names and topics, by channel and sealed text; trust.js
};

