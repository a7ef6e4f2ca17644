// Everything the page knows. Each region is drawn from here by its render
// function; the comments name who keeps each field.
const state = {
  config: null, // the `config` answer
  me: null, // my user record
  identity: null, // my identity record, with its sealed private keys
  keys: null, // my unlocked private keys {ecdh, sign} and the public record of those very keys; null while locked
  pkcs8: null, // my private keys in exported form, for keeping on this device
  device: '', // this device's server id
  prefs: { notify_default: 'mentions', show_preview: true, play_sound: true },
  ai: false, // the assistant answers on this server
  users: new Map(), // user id -> user record (with trust fields)
  channels: new Map(), // channel id -> channel record (with mentions, unreadMarkerFrom)
  active: null, // id of the open conversation
  convs: new Map(), // channel id -> loaded timeline
  online: new Set(), // ids of users online now
  typing: new Map(), // channel id -> Map(user id -> time the typing mark ends)
  ice: [], // ICE servers for calls
  limits: { attachment_bytes: 25 * 1024 * 1024, call_participants: 8 },
  socket: 'closed', // the live socket's state
  socketDetail: '', // why the last socket attempt ended
  socketFailures: 0, // closes in a row without a working connection
  socketDownSince: 0, // ms since the epoch the socket was first seen down; 0 while open
  notificationPermission: 'unknown',
  detailsOpen: false,
  filter: '', // text of the conversation filter
  pins: {}, // trust pins by user id
  oldIdentities: new Map(), // earlier identity records being fetched, by user and version
  channelKeys: new Map(), // channel id -> Map(key version -> channel key)
  meta: new Map(), // decrypted channel names and topics, by channel and sealed text
};

// Seams for the regions and flows that hang on this frame. wire() and the
// native events call through this table; each region's file puts its own
// function in place. Until then the entry does nothing.
const hooks = {
  renderSidebar() {}, // redraw the conversation list
  openNewChannel() {}, // the new-channel dialog
  openNewMessage() {}, // the new-message dialog
  composerKey(_event) { return false; }, // composer key handling; true when it took the key
  composerInput() {}, // the composer's text changed (grow, hints, mentions, typing)
  closeMentionMenu() {},
  send() {}, // send the composer's message
  attachFiles(_files) {}, // attach files to the composer
  loadOlder() {}, // load older messages of the open conversation
  hasOlder() { return false; }, // the open conversation's timeline has loaded and has more
  readCheck() {}, // mark what is visible as read
  peopleChanged() {}, // names, initials or presence changed: rows that show them are drawn again
  refreshNotificationPermission() {},
  socketState(_payload) {}, // native `socket` event
  socketEvent(_event) {}, // one server event from the native `chat` event
  linkOutcome(_payload) {}, // native `link` event: the sign-in window's outcome
  // Entering the app (start.js) reaches the live connection and the list
  // through these; channels.js adds the key upkeep (scheduleRotation,
  // fillEveryoneChannels, shareWithInvitedEverywhere, shareWithInvited).
  connectSocket() {}, // open the live socket
  reconnectPending() { return false; }, // a reconnect of the live socket is scheduled
  tickTyping() {}, // drop typing marks that ran out; runs every second in the app
  renderMe() {}, // my footer in the sidebar
  sortedChannels() { return [...state.channels.values()]; }, // conversations in list order
  selectChannel(_id) {}, // open a conversation
  renderEmptyConversation() {}, // the welcome view when no conversation is open
  countUnreadMentions() {},
  catchUpAfterKeys() {}, // fetch what live events brought while my keys were closed
  scheduleRotation(_channelId) {}, // replace a channel's key once someone left
  fillEveryoneChannels() {}, // add newcomers to the everyone-channels I own
  shareWithInvitedEverywhere() {}, // share owed key versions with members who now have keys
  shareWithInvited(_channelId) {}, // the same for one channel I own
};
