// The open conversation: its header, the cache of loaded messages per
// conversation, opening (verifying and decrypting) messages, merging pages
// and arrivals, and drawing the timeline.

import { state } from './state.js';
import { $, B, C, append, clear, dayLabel, h, onThisDevice, store, timeFormat } from './base.js';
import { icon } from './icons.js';
import { avatar, userName } from './people.js';
import { mentionsSeen } from './counts.js';
import { explain, toast } from './failures.js';
import { setView, showList, stickToBottom } from './layout.js';
import { channelKey, channelTitleSync, channelTopic, hasCurrentKey, otherMember, publicKeys } from './trust.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  addReaction: null, // messages
  countArrival: null, // unread
  fetchNewer: null, // sync
  maybeNotify: null, // unread
  messageNode: null, // messages
  newChannelDialog: null, // sidebar
  newDirectDialog: null, // sidebar
  openSince: null, // sync
  readCheck: null, // unread maybeMarkRead
  removeChannelLocally: null, // sync
  renderComposerState: null, // composer
  renderDetails: null, // details
  renderSidebar: null, // sidebar
  renderSidebarSoon: null, // sidebar
  socketMark: null, // sync
  windowFocused: null, // unread
};

const GROUP_WINDOW_MS = 5 * 60 * 1000;
const NEAR_END_PX = 120;
// An arrival waits at most this long for the rest of its burst to be opened.
const BURST_HOLD_MS = 100;

// ---------------------------------------------------------------- the cache

export function conv(channelId) {
  let entry = state.convs.get(channelId);
  if (!entry) {
    entry = {
      items: [],
      byId: new Map(),
      byClient: new Map(),
      hasMore: true,
      loaded: false,
      loading: false,
      lastId: 0,
      syncFrom: null,
      shape: 0, // changes whenever items move or change what their rows are placed by
    };
    state.convs.set(channelId, entry);
  }
  return entry;
}

export function hasId(item) {
  return item.id !== null && item.id !== undefined;
}

// An item made on this device stays reachable by its client id until the
// server's copy gives it an id: nobody else's item takes that place.
export function index(entry, item) {
  if (hasId(item)) entry.byId.set(item.id, item);
  if (!item.client_id) return;
  const holder = entry.byClient.get(item.client_id);
  if (!holder || holder === item || hasId(holder)) entry.byClient.set(item.client_id, item);
}

// The held copy of a server record: the same id, or the same client id from
// the same sender on an item that has no id yet (or the same one). A client
// id is chosen by its sender, so nobody else's record can take over an item.
function heldCopy(entry, record) {
  if (hasId(record)) {
    const same = entry.byId.get(record.id);
    if (same) return same;
  }
  if (!record.client_id) return null;
  const held = entry.byClient.get(record.client_id);
  if (held && held.sender === record.sender && (!hasId(held) || held.id === record.id)) return held;
  return null;
}

// What decides where an item's row goes and what rows stand around it: a
// reaction's fields all count, as it is drawn in another row.
function placedBy(item) {
  if (item.kind === 'reaction') return JSON.stringify(item);
  const ai = item.payload && item.payload.ai ? 'ai' : '';
  return [item.id, item.kind, item.sender, item.created_at, ai, JSON.stringify(item.system || null), item.error || ''].join('|');
}

// Forgets a conversation's cache; when it was the open one, none is open
// now. Answers whether it was open.
export function forgetConversation(channelId) {
  state.convs.delete(channelId);
  if (state.active !== channelId) return false;
  state.active = null;
  return true;
}

// Adds an item of mine that is on its way (a message, a reaction, the
// assistant's answer) to a conversation's cache; the server's copy takes
// its place when it comes, by its client id.
export function addPending(channelId, item) {
  const entry = conv(channelId);
  entry.items.push(item);
  index(entry, item);
}

// Takes a pending item of mine out of a conversation's cache again.
export function dropPending(channelId, item) {
  const entry = conv(channelId);
  entry.items = entry.items.filter((other) => other !== item);
  if (entry.byClient.get(item.client_id) === item) entry.byClient.delete(item.client_id);
}

// Items are replaced in place, so every reference to one stays valid.
const revisions = new WeakMap();
export function replaceItem(target, fresh) {
  for (const key of Object.keys(target)) delete target[key];
  Object.assign(target, fresh);
  revisions.set(target, (revisions.get(target) || 0) + 1);
}

function sortItems(entry) {
  entry.shape += 1;
  entry.items.sort((a, b) => {
    const x = hasId(a);
    const y = hasId(b);
    if (x && y) return a.id - b.id;
    if (x) return -1;
    if (y) return 1;
    return 0;
  });
}

function inOrder(items) {
  let last = -Infinity;
  for (const item of items) {
    if (!hasId(item)) continue;
    if (item.id < last) return false;
    last = item.id;
  }
  return true;
}

// ---------------------------------------------------------------- opening messages

export async function decryptMessage(channel, msg) {
  const item = Object.assign({}, msg);
  if (item.kind === 'system' || item.deleted) return item;
  try {
    const key = await channelKey(channel, msg.key_version);
    if (!key) {
      item.error = 'locked';
      return item;
    }
    const keys = await publicKeys(msg.sender, msg.sender_identity_version);
    const payload = await C.open({
      key,
      kind: 'msg',
      channelId: channel.uid,
      version: msg.key_version,
      senderId: msg.sender,
      senderIdv: msg.sender_identity_version,
      itemId: msg.client_id || '',
      iv: msg.iv,
      ct: msg.ct,
      sig: msg.sig,
      signPublic: keys.sign,
    });
    // Anything but an object cannot be drawn as a message.
    if (!payload || typeof payload !== 'object' || Array.isArray(payload)) item.error = 'locked';
    else item.payload = payload;
  } catch (error) {
    const code = error && error.message;
    item.error = code === 'bad-signature' || code === 'key-mismatch' ? 'forged' : 'locked';
  }
  return item;
}

export function mentionsMe(channel, item) {
  const payload = item.payload;
  if (!payload || !state.me || item.sender === state.me.id) return false;
  if (channel.kind === 'direct') return true;
  return !!payload.e || (Array.isArray(payload.m) && payload.m.includes(state.me.id));
}

// ---------------------------------------------------------------- merging

// Arrivals being opened; a drawing waits a moment for the rest of a burst.
export let arriving = 0;

export async function addMessage(channel, msg, live) {
  if (!channel || !msg) return;
  arriving += 1;
  let item;
  try {
    item = await decryptMessage(channel, msg);
  } finally {
    arriving -= 1;
  }
  // Looked up only now: a copy that arrived meanwhile is already indexed.
  const record = state.channels.get(channel.id) || channel;
  const entry = conv(record.id);
  const held = heldCopy(entry, item);
  if (held) {
    const placed = placedBy(held);
    replaceItem(held, item);
    index(entry, held);
    if (placedBy(held) !== placed) entry.shape += 1;
  } else if ((entry.loaded || entry.loading) && !beforeHeld(entry, item)) {
    const previous = entry.items[entry.items.length - 1];
    entry.items.push(item);
    index(entry, item);
    if (previous && hasId(previous) && hasId(item) && previous.id > item.id) sortItems(entry);
    if (live && drawn.channelId === record.id) dropFarAbove(entry, firstItemDrawn());
  }

  if (hasId(msg)) {
    entry.lastId = Math.max(entry.lastId, msg.id);
    if (msg.kind !== 'reaction' && msg.id >= (Number(record.last_message_id) || 0)) {
      record.last_message_id = msg.id;
      record.last_message_at = msg.created_at;
    }
  }
  const mine = !!state.me && msg.sender === state.me.id;
  if (live) {
    const typers = state.typing.get(record.id);
    if (typers) typers.delete(msg.sender);
  }
  if (!held && live && msg.kind === 'message' && !mine) {
    if (state.active !== record.id || !links.windowFocused()) {
      links.countArrival(record, item);
    }
    links.maybeNotify(record, item);
  }
  if (state.active === record.id && entry.loaded) timelineSoon(nearBottom() || mine);
  links.renderSidebarSoon();
}

// A record older than the oldest held item of a conversation with more to
// load belongs to a page not fetched yet (or let go): kept now, it would
// stand alone above the gap, and the next page back would start below it.
function beforeHeld(entry, item) {
  if (!entry.loaded || !entry.hasMore || !hasId(item)) return false;
  const first = entry.items.find(hasId);
  return !!first && item.id < first.id;
}

export function applyUpdate(channel, msg) {
  if (!channel || !msg) return;
  const entry = state.convs.get(channel.id);
  if (!entry || !entry.byId.has(msg.id)) {
    // A page read ahead that holds it is out of date.
    if (entry && entry.ahead) for (const ahead of entry.ahead) ahead.touched.add(msg.id);
    return;
  }
  return addMessage(channel, msg, false);
}

// The decrypted page comes first, then whatever is held that the page does
// not bring again. A held copy the page brings again takes the page's fields
// in place, at the page's position.
function mergePage(entry, page) {
  const taken = new Set();
  const merged = page.map((item) => {
    const held = heldCopy(entry, item);
    if (!held || taken.has(held)) return item;
    replaceItem(held, item);
    taken.add(held);
    return held;
  });
  entry.items = merged.concat(entry.items.filter((item) => !taken.has(item)));
  for (const item of merged) index(entry, item);
  if (!inOrder(entry.items)) sortItems(entry);
}

export async function loadOlder(channelId, initial) {
  const entry = conv(channelId);
  if (entry.loading || (!initial && !entry.hasMore)) return;
  entry.loading = true;
  entry.firstPageFailed = false;
  try {
    const first = entry.items[0];
    const cursor = first && hasId(first) ? first.id : null;
    const mark = links.socketMark();
    const ahead = !initial && cursor !== null ? await takeReadAhead(entry, cursor) : null;
    const answer = ahead ? ahead.answer : await B.api('GET', 'channels/' + channelId + '/messages' + (cursor === null ? '' : '?before=' + cursor));
    const channel = state.channels.get(channelId);
    const messages = answer && Array.isArray(answer.messages) ? answer.messages : [];
    if (!channel) return;
    if (!initial && answer && answer.has_more && messages.length && hasId(messages[0]) && state.convs.get(channelId) === entry) {
      readAhead(entry, channel, messages[0].id);
    }
    const page = ahead ? ahead.page : await Promise.all(messages.map((msg) => decryptMessage(channel, msg)));
    // Forgotten or reloaded meanwhile: this page belongs to nobody.
    if (state.convs.get(channelId) !== entry) return;
    mergePage(entry, page);
    entry.hasMore = !!(answer && answer.has_more);
    entry.loaded = true;
    const last = messages[messages.length - 1];
    if (last && hasId(last)) entry.lastId = Math.max(entry.lastId, last.id);
    if (initial && entry.syncFrom === null && !links.openSince(mark)) {
      entry.syncFrom = last && hasId(last) ? last.id : 0;
      // The connection opened while this page was on its way: what came
      // between the page and the opening is fetched now, not at the next drop.
      if (state.socket === 'open') links.fetchNewer(channelId);
    }
    if (state.active === channelId) {
      // The messages in view stay where they were; the older ones appear above.
      drawTimeline(!!initial);
      links.readCheck();
    }
  } catch (error) {
    if (error && error.status === 404) {
      links.removeChannelLocally(channelId, 'You are no longer in that conversation.');
    } else {
      toast(explain(error), 'error');
      // A first page that failed says so in place of its loading row.
      if (!entry.loaded && state.convs.get(channelId) === entry) {
        entry.firstPageFailed = true;
        if (state.active === channelId) drawTimeline(false);
      }
    }
  } finally {
    entry.loading = false;
  }
}

// Paging back, the pages before the one that just came are asked for and
// opened while it is drawn, each going out as soon as the one after it has
// answered: the next steps back find them at hand.
const READ_AHEAD_PAGES = 2;
function readAhead(entry, channel, cursor) {
  const queue = entry.ahead || (entry.ahead = []);
  if (queue.length >= READ_AHEAD_PAGES || queue.some((ahead) => ahead.cursor === cursor)) return;
  const ahead = { cursor, touched: new Set(), result: null };
  queue.push(ahead);
  ahead.result = B.api('GET', 'channels/' + channel.id + '/messages?before=' + cursor).then(async (answer) => {
    const messages = answer && Array.isArray(answer.messages) ? answer.messages : [];
    if (answer && answer.has_more && messages.length && hasId(messages[0]) && entry.ahead === queue) readAhead(entry, channel, messages[0].id);
    return { answer, messages, page: await Promise.all(messages.map((msg) => decryptMessage(channel, msg))) };
  }).catch(() => null);
}

// The page read ahead before `cursor`, or null: none (what was read ahead
// for other places is let go), it failed (the page is asked for again, and
// a failure then is told), or one of its messages changed since it was
// asked for.
async function takeReadAhead(entry, cursor) {
  const queue = entry.ahead || [];
  const at = queue.findIndex((ahead) => ahead.cursor === cursor);
  if (at < 0) {
    entry.ahead = null;
    return null;
  }
  const ahead = queue.splice(0, at + 1)[at];
  const got = await ahead.result;
  if (!got || got.messages.some((msg) => ahead.touched.has(msg.id))) return null;
  return got;
}

function retryFirstPage(channelId) {
  const entry = conv(channelId);
  entry.firstPageFailed = false;
  if (state.active === channelId) drawTimeline(false);
  loadOlder(channelId, true);
}

// Items still without a server id (being sent, or failed and waiting for
// "Try again") are this device's alone: the new entry keeps them.
export function reloadConversation(channelId) {
  const old = state.convs.get(channelId);
  state.convs.delete(channelId);
  if (old) {
    const entry = conv(channelId);
    for (const item of old.items) {
      if (hasId(item)) continue;
      entry.items.push(item);
      index(entry, item);
    }
  }
  if (state.active === channelId) {
    drawTimeline(true);
    loadOlder(channelId, true);
  }
}

// ---------------------------------------------------------------- opening a conversation

function activeKey() {
  return ACTIVE_KEY + (state.config && state.config.origin ? state.config.origin : '');
}

// A conversation that is left keeps only its newest items: what its list
// row and a quick reopening need. Older ones are fetched again by paging.
// Items still without a server id stay whatever their place.
const KEEP_WHEN_CLOSED = 200;
function trimConversation(channelId) {
  const entry = state.convs.get(channelId);
  if (!entry || !entry.loaded || entry.loading || entry.items.length <= KEEP_WHEN_CLOSED * 2) return;
  dropOlderThan(entry, entry.items.length - KEEP_WHEN_CLOSED);
}

// Forgets the items before position `cut` (those without a server id stay):
// the next page back fetches them again.
function dropOlderThan(entry, cut) {
  const kept = [];
  entry.items.forEach((item, at) => {
    if (at >= cut || !hasId(item)) {
      kept.push(item);
      return;
    }
    if (entry.byId.get(item.id) === item) entry.byId.delete(item.id);
    if (item.client_id && entry.byClient.get(item.client_id) === item) entry.byClient.delete(item.client_id);
  });
  entry.items = kept;
  entry.hasMore = true;
  entry.ahead = null;
}

// As messages arrive live, the open conversation keeps above the first row
// of its window only what a quick scroll needs; what lies further up is
// forgotten a stretch at a time and paged in again when the view goes back
// there. So a conversation that stays open while thousands of messages
// arrive holds no more than a few hundred of them. Pages loaded by scrolling
// back stay, and a catch-up after the connection was down lands whole.
const KEEP_ABOVE_WINDOW = 200;
const DROP_STRETCH = 200;
// The item of the window's first message row or line: the window may
// begin with a day's separator or the unread marker.
function firstItemDrawn() {
  for (let at = drawn.lo; at < drawn.hi && at < slotCount(); at++) {
    const key = slotAt(at).key;
    if (typeof key === 'object' && key !== null) return key;
  }
  return null;
}

function dropFarAbove(entry, firstKey) {
  if (!entry.loaded || entry.loading || typeof firstKey !== 'object' || firstKey === null) return;
  if (entry.items.length < KEEP_ABOVE_WINDOW + DROP_STRETCH) return;
  const top = entry.items.indexOf(firstKey);
  if (top < KEEP_ABOVE_WINDOW + DROP_STRETCH) return;
  dropOlderThan(entry, top - KEEP_ABOVE_WINDOW);
}

export function selectChannel(channelId) {
  const channel = state.channels.get(channelId);
  if (!channel) return;
  if (state.active !== null && state.active !== channelId) trimConversation(state.active);
  setView('conversation');
  state.active = channelId;
  store(activeKey(), channelId);
  channel.unreadMarkerFrom = channel.unread > 0 ? channel.last_read_id : null;
  mentionsSeen(channel);
  links.renderSidebar();
  renderHeader();
  links.renderDetails();
  links.renderComposerState();
  const entry = conv(channelId);
  // Until its first page lands the conversation shows nothing of another one.
  drawTimeline(true);
  if (!entry.loaded) loadOlder(channelId, true);
  links.readCheck();
  if (window.KavriCalls && typeof window.KavriCalls.render === 'function') window.KavriCalls.render();
  const input = $('composer-input');
  if (input && !input.disabled) input.focus();
}

export function renderEmptyConversation() {
  append(clear($('conv-title')), h('b', { text: 'Kavri Chat' }));
  clear($('conv-actions'));
  forgetRows();
  append(clear($('timeline')), h('div', { class: 'timeline-empty' },
    h('img', { src: 'logo.svg', alt: '' }),
    h('h2', { text: 'Welcome to Kavri Chat' }),
    h('p', { text: 'Start a channel for a team or an incident, or message someone directly. Everything is encrypted ' + onThisDevice() + ' before it is sent.' }),
    h('div', { class: 'empty-actions' },
      h('button', { class: 'primary', type: 'button', text: 'New channel', onclick: () => links.newChannelDialog() }),
      h('button', { class: 'secondary', type: 'button', text: 'New message', onclick: () => links.newDirectDialog() }))));
  clear($('typing'));
  $('composer').hidden = true;
  $('details').hidden = true;
}

export function renderHeader() {
  const channel = state.channels.get(state.active);
  if (!channel) return;
  const title = clear($('conv-title'));
  title.appendChild(h('button', { class: 'icon-button back-button', type: 'button', title: 'Conversations', 'aria-label': 'Conversations', onclick: showList }, icon('back')));
  let sub;
  if (channel.kind === 'direct') {
    const other = otherMember(channel);
    const person = state.users.get(other);
    sub = state.online.has(other) ? 'Active now' : person ? person.email || '' : '';
    title.appendChild(avatar(other, 'sm'));
  } else {
    const count = Array.isArray(channel.members) ? channel.members.length : 0;
    sub = channelTopic(channel) || count + (count === 1 ? ' person' : ' people');
    title.appendChild(h('span', { class: 'conv-hash large' }, icon('hash')));
  }
  title.appendChild(h('div', { class: 'conv-title-text' }, h('b', { text: channelTitleSync(channel) }), h('span', { class: 'conv-sub', text: sub })));

  const actions = clear($('conv-actions'));
  const calls = window.KavriCalls;
  // Without WebRTC in this engine the buttons stay pressable: they carry the
  // reason as their tooltip, and the calls module shows it on a press.
  const noWebRTC = !!calls && calls.available === false;
  const mayCall = noWebRTC || (!!calls && state.socket === 'open' && hasCurrentKey(channel));
  const running = channel.call;
  if (running && !(calls && calls.inCall(channel.id))) {
    const count = Array.isArray(running.participants) ? running.participants.length : 0;
    actions.appendChild(h('button', {
      class: 'join-call', type: 'button', title: noWebRTC ? calls.unavailableText : undefined, disabled: !mayCall,
      onclick: () => calls.join(channel.id, running.id, false),
    }, icon('phone'), 'Join call · ' + count));
  } else {
    for (const [label, name, video] of [['Start a voice call', 'phone', false], ['Start a video call', 'video', true]]) {
      actions.appendChild(h('button', {
        class: 'icon-button', type: 'button', title: noWebRTC ? calls.unavailableText : label, 'aria-label': label, disabled: !mayCall,
        onclick: () => calls.start(channel.id, video),
      }, icon(name)));
    }
  }
  actions.appendChild(h('button', {
    class: state.detailsOpen ? 'icon-button pressed' : 'icon-button',
    type: 'button',
    title: 'Details',
    'aria-label': 'Details',
    'aria-pressed': String(!!state.detailsOpen),
    onclick: () => {
      state.detailsOpen = !state.detailsOpen;
      renderHeader();
      links.renderDetails();
    },
  }, icon('info')));
  peopleChanged();
}

// ---------------------------------------------------------------- drawing

// The timeline keeps in the document only a window of its rows: the rows in
// view and some room above and below, so scrolling never reaches an edge
// that is not the conversation's own. A drawing works out the list of rows
// (furniture by name, message rows and system lines by item) without making
// any, then makes or reuses the rows of the window only and places them by
// key: adding at either end or trimming the other touches only the rows
// that change. Rows that leave the window are dropped and made again, with
// the same look, when they come back.
const WINDOW_MAX = 240; // rows in the document at most
const WINDOW_STEP = 60; // rows added at an edge that the view comes near
const WINDOW_ROOM_PX = 1500; // drawn room wanted beyond each edge of the view
const AT_END_PX = 2;
const END_TRIM_STEP = 20; // rows at least that a window following the end lets go at once

export const drawn = {
  channelId: null,
  head: [], // the rows of the open conversation, as descriptions: the furniture at the top
  body: [], // and the rows of its items (the walk's)
  walk: null, // the walk over the items that made `body`, carried on by the next drawing
  lo: 0, // the window: slots[lo..hi) are in the document
  hi: 0,
  rows: new Map(), // slot key -> {node, inputs} for the rows in the window
  nodes: [],
  reactions: new Map(),
  channel: null,
  context: '',
  frame: 0,
  timer: 0,
  since: 0,
  toEnd: false,
  readAfter: false, // the drawing to come runs the read check after it
  atEnd: true, // the view was at the end when last looked at
  focusKey: null, // the row that held the focus when it left the window
  focusAt: 0, // which of its focusable elements had it
};

function forgetRows() {
  cancelFrame();
  drawn.channelId = null;
  drawn.head = [];
  drawn.body = [];
  drawn.walk = null;
  drawn.lo = 0;
  drawn.hi = 0;
  drawn.rows = new Map();
  drawn.nodes = [];
  drawn.reactions = new Map();
  drawn.channel = null;
  drawn.focusKey = null;
}

function cancelFrame() {
  if (drawn.frame) cancelAnimationFrame(drawn.frame);
  if (drawn.timer) clearTimeout(drawn.timer);
  drawn.frame = 0;
  drawn.timer = 0;
  drawn.since = 0;
}

// The whole drawing, every row made afresh.
export function renderTimeline(scrollToEnd) {
  drawn.rows = new Map();
  drawn.walk = null;
  drawTimeline(scrollToEnd);
}

// One drawing per frame for a burst of arrivals; it waits briefly while more
// of the burst are still being opened. The timer stands in for frames that a
// hidden window never gets.
export function timelineSoon(scrollToEnd, quiet) {
  drawn.toEnd = drawn.toEnd || !!scrollToEnd;
  if (!quiet) drawn.readAfter = true;
  if (drawn.frame) return;
  drawn.since = Date.now();
  scheduleFlush(BURST_HOLD_MS);
}

function scheduleFlush(wait) {
  drawn.frame = requestAnimationFrame(flushTimeline);
  drawn.timer = setTimeout(flushTimeline, wait);
}

function flushTimeline() {
  const held = Date.now() - drawn.since;
  cancelAnimationFrame(drawn.frame);
  clearTimeout(drawn.timer);
  if (arriving > 0 && held < BURST_HOLD_MS) {
    scheduleFlush(BURST_HOLD_MS - held);
    return;
  }
  const read = drawn.readAfter;
  drawn.readAfter = false;
  drawTimeline(false);
  // A drawing of new items may bring the end into view; one that only shows
  // people anew brings nothing to read.
  if (read) links.readCheck();
}

// What the rows show of people changed (names, initials, presence, a
// directory that learned someone): the rows that show them are drawn again.
let peopleEpoch = 0;
export function peopleChanged() {
  peopleEpoch += 1;
  if (state.active !== null && drawn.channelId === state.active) timelineSoon(false, true);
}

function startTitle(channel) {
  return channelTitleSync(channel);
}

function lockedText(channel) {
  const version = state.identity && Number(state.identity.version);
  const envelopes = Array.isArray(channel.envelopes) ? channel.envelopes.length : 0;
  if (version > 1 && envelopes > 0) {
    return 'Your keys changed, so this conversation is locked on your side. Someone in it can restore your access from its Details panel.';
  }
  return "This conversation's key has not been shared with your current keys yet. Someone in it can restore your access.";
}

function dayKey(date) {
  return date.getFullYear() + '-' + date.getMonth() + '-' + date.getDate();
}

// An item's time and local day, read once for each `created_at` it has: a
// drawing of thousands of rows parses no dates. An item without a time is
// drawn as of now.
const itemTimes = new WeakMap();
export function timeOf(item) {
  let memo = item.created_at ? itemTimes.get(item) : null;
  if (!memo || memo.created !== item.created_at) {
    const parsed = item.created_at ? new Date(item.created_at) : new Date();
    const date = Number.isNaN(parsed.getTime()) ? new Date() : parsed;
    memo = { created: item.created_at, date, stamp: date.getTime(), day: dayKey(date) };
    if (item.created_at) itemTimes.set(item, memo);
  }
  return memo;
}

// Each message's reactions as one text, kept until a reaction is added to them.
const reactionKeys = new WeakMap();
function reactionsKey(reactions) {
  if (!reactions || !reactions.size) return '';
  let key = reactionKeys.get(reactions);
  if (key !== undefined) return key;
  key = '';
  for (const [emoji, list] of reactions) {
    key += emoji + ':';
    for (const item of list) key += (hasId(item) ? item.id : item.client_id) + (item.pending ? 'p' : '') + (item.failed ? 'f' : '') + ',';
    key += ';';
  }
  reactionKeys.set(reactions, key);
  return key;
}

// How a person shows in a row: name, initials and presence.
function personLook(id) {
  const user = state.users.get(id);
  return (user ? user.name + '\u0001' + (user.initials || '') : '?') + (state.online.has(id) ? '\u0001on' : '') + '\u0002';
}

// Everything about people that a message row shows: its sender, the names it
// mentions (and mine, which marks mentions of me), and who reacted.
function lookKey(item, reactions) {
  let key = personLook(item.sender) + (state.me ? userName(state.me.id) : '');
  const payload = item.payload;
  if (payload && Array.isArray(payload.m)) for (const id of payload.m) key += '\u0003' + userName(id);
  if (reactions) for (const list of reactions.values()) for (const reaction of list) key += '\u0004' + userName(reaction.sender);
  return key;
}

// What a message row is drawn from: the item's own state, its grouping, its
// reactions, the people it shows, and what the conversation lets me do with it.
function rowInputs(item, grouped, forItem, context) {
  return {
    revision: revisions.get(item) || 0, grouped, id: item.id, created: item.created_at, pending: item.pending, failed: item.failed,
    error: item.error, deleted: item.deleted, edited: item.edited_at, thinking: item.thinking, aiFailed: item.aiFailed,
    reactions: reactionsKey(forItem), look: lookKey(item, forItem), context,
  };
}

function sameInputs(was, now) {
  if (typeof was !== 'object' || was === null) return false;
  for (const key in now) if (was[key] !== now[key]) return false;
  return true;
}

// The rows of the open conversation, in order, as descriptions: a key, and
// what the row is made from. Nothing is made or laid out here. The furniture
// at the top is worked out on each drawing; the rows of the items are
// carried on from the last drawing when only new items came after those it
// walked, so an arrival costs the rows it adds.
function describeHead(channel, entry) {
  const head = [];
  const furniture = (key, inputs, build) => head.push({ key, inputs, build });
  if (entry.loaded) {
    if (entry.hasMore) {
      furniture('older', '', () => h('button', { class: 'load-older', type: 'button', text: 'Show earlier messages', onclick: () => loadOlder(channel.id, false) }));
    } else {
      const title = startTitle(channel);
      furniture('start', title, () => h('div', { class: 'timeline-start' },
        h('span', { class: 'start-icon' }, icon('lock')),
        h('h3', { text: title }),
        h('p', { text: 'Messages and calls here are end-to-end encrypted. Only the people in this conversation can read them.' })));
    }
  } else if (entry.firstPageFailed) {
    furniture('first-failed', '', () => h('div', { class: 'timeline-loading failed', role: 'alert' },
      icon('warn'), h('span', { text: 'The messages did not load.' }),
      h('button', { class: 'secondary', type: 'button', text: 'Try again', onclick: () => retryFirstPage(channel.id) })));
  } else {
    furniture('first-loading', '', () => h('div', { class: 'timeline-loading', role: 'status' },
      h('span', { class: 'spinner' }), h('span', { text: 'Loading messages…' })));
  }
  if (!hasCurrentKey(channel)) {
    const text = lockedText(channel);
    furniture('locked', text, () => h('div', { class: 'notice warn' }, icon('lock'), h('span', { text })));
  }
  return head;
}

// What an item still on its way may change by itself (its id, time, state).
function unsettledState(item) {
  return item.id + '|' + item.created_at + '|' + !!item.pending + '|' + !!item.failed + '|' + !!item.thinking;
}

// Whether the walk of the last drawing still holds for the entry's items up
// to where it ended.
function walkHolds(walk, channel, entry) {
  if (!walk || walk.entry !== entry || walk.items !== entry.items || walk.shape !== entry.shape) return false;
  if (walk.markerFrom !== channel.unreadMarkerFrom || walk.people !== peopleEpoch || walk.me !== (state.me ? state.me.id : null)) return false;
  if (walk.today !== dayKey(new Date())) return false;
  if (entry.items.length < walk.length || (walk.length && entry.items[walk.length - 1] !== walk.last)) return false;
  for (const [item, was] of walk.unsettled) if (unsettledState(item) !== was) return false;
  return true;
}

function describeBody(channel, entry) {
  let walk = drawn.walk;
  if (!walkHolds(walk, channel, entry)) {
    walk = {
      entry, items: entry.items, shape: entry.shape, markerFrom: channel.unreadMarkerFrom, people: peopleEpoch,
      me: state.me ? state.me.id : null, today: dayKey(new Date()), length: 0, last: null, unsettled: new Map(),
      body: [], at: new Map(), reactions: new Map(), lastDay: null, lastSender: null, lastTime: 0, marked: false, days: new Map(),
    };
    drawn.walk = walk;
  }
  const { body, at, reactions, days, unsettled } = walk;
  const me = walk.me;
  const markerFrom = walk.markerFrom;
  const furniture = (key, inputs, build) => {
    at.set(key, body.length);
    body.push({ key, inputs, build });
  };
  const items = entry.items;
  for (let n = walk.length; n < items.length; n++) {
    const item = items[n];
    if (!hasId(item) || item.pending || item.failed || item.thinking) unsettled.set(item, unsettledState(item));
    if (item.kind === 'reaction') {
      links.addReaction(reactions, item);
      if (item.payload) reactionKeys.delete(reactions.get(item.payload.to));
      continue;
    }
    const time = timeOf(item);
    if (time.day !== walk.lastDay) {
      const label = dayLabel(time.date);
      // Times need not rise with ids, so a day may come back further down.
      const seen = (days.get(time.day) || 0) + 1;
      days.set(time.day, seen);
      furniture('day:' + time.day + ':' + seen, label, () => h('div', { class: 'day' }, h('span', { text: label })));
      walk.lastDay = time.day;
      walk.lastSender = null;
    }
    if (!walk.marked && markerFrom && hasId(item) && item.id > markerFrom && item.sender !== me && item.kind === 'message') {
      furniture('new', '', () => h('div', { class: 'new-marker' }, h('span', { text: 'New' })));
      walk.marked = true;
      walk.lastSender = null;
    }
    if (item.kind === 'system') {
      const text = systemText(item);
      if (text) {
        const clock = timeFormat.format(time.date);
        furniture(item, text + '|' + clock, () => h('div', { class: 'system' }, h('span', { text }), h('time', { text: clock })));
      }
      walk.lastSender = null;
      continue;
    }
    // An answer is grouped with answers to the same asker only: nobody can
    // slip one in under another person's answers.
    const author = item.payload && item.payload.ai ? 'kavri-ai:' + item.sender : item.sender;
    const grouped = walk.lastSender !== null && author === walk.lastSender && time.stamp - walk.lastTime < GROUP_WINDOW_MS;
    at.set(item, body.length);
    body.push({ key: item, item, grouped });
    walk.lastSender = author;
    walk.lastTime = time.stamp;
  }
  walk.length = items.length;
  walk.last = items.length ? items[items.length - 1] : null;
  return walk;
}

function slotCount() {
  return drawn.head.length + drawn.body.length;
}

function slotAt(at) {
  return at < drawn.head.length ? drawn.head[at] : drawn.body[at - drawn.head.length];
}

// Where a key is among the slots, or undefined.
function slotIndex(key) {
  const inHead = drawn.head.findIndex((slot) => slot.key === key);
  if (inHead >= 0) return inHead;
  const inBody = drawn.walk ? drawn.walk.at.get(key) : undefined;
  return inBody === undefined ? undefined : drawn.head.length + inBody;
}

// The row of one slot: the one in the document when what it shows is the
// same, else made afresh. What a row shows of people is compared only when
// something about people changed since the row was drawn.
function rowFor(slot, previous) {
  const row = previous.get(slot.key);
  if (!slot.item) {
    if (row && row.inputs === slot.inputs) return row;
    return { node: slot.build(), inputs: slot.inputs };
  }
  const item = slot.item;
  const forItem = hasId(item) ? drawn.reactions.get(item.id) : undefined;
  const inputs = rowInputs(item, slot.grouped, forItem, drawn.context);
  if (row && sameInputs(row.inputs, inputs)) {
    if (row.people === peopleEpoch) return row;
    const look = lookKey(item, forItem);
    if (look === row.look) {
      row.people = peopleEpoch;
      return row;
    }
  }
  return { node: links.messageNode(drawn.channel, item, slot.grouped, forItem), inputs, look: lookKey(item, forItem), people: peopleEpoch };
}

export function drawTimeline(scrollToEnd) {
  const toEnd = drawn.toEnd || !!scrollToEnd;
  cancelFrame();
  drawn.toEnd = false;
  const channel = state.channels.get(state.active);
  if (!channel) return;
  const timeline = $('timeline');
  watchTimeline(timeline);
  const fresh = drawn.channelId !== channel.id;
  if (fresh) {
    forgetRows();
    drawn.channelId = channel.id;
  }
  const entry = conv(channel.id);
  // Where the window was, by key, before the rows are worked out again.
  const oldCount = slotCount();
  const firstKey = drawn.lo < oldCount ? slotAt(drawn.lo).key : null;
  const lastKey = drawn.hi > 0 && drawn.hi <= oldCount ? slotAt(drawn.hi - 1).key : null;
  const wasStart = drawn.lo === 0;
  const wasEnd = drawn.hi >= oldCount;
  const size = drawn.hi - drawn.lo;
  // The first row of an item the window held: an older page that lands far
  // above the view is drawn only once the view comes near it.
  let firstRow = null;
  let firstRowAt = 0;
  for (let at = drawn.lo; at < drawn.hi && firstRow === null; at++) {
    if (typeof slotAt(at).key === 'object') [firstRow, firstRowAt] = [slotAt(at).key, at];
  }
  drawn.head = describeHead(channel, entry);
  const walk = describeBody(channel, entry);
  drawn.body = walk.body;
  drawn.channel = channel;
  drawn.reactions = walk.reactions;
  drawn.context = (hasCurrentKey(channel) ? 'key' : '') + '|' + (channel.role || '');

  // The window keeps its rows by key: it stays with the start or the end
  // when it reached them, and trims the side away from the view, a step of
  // rows at a time.
  let lo;
  let hi;
  const count = slotCount();
  if (fresh || toEnd || !oldCount) {
    hi = count;
    lo = Math.max(0, count - WINDOW_MAX);
    // Where the window's first row is now: items may have been let go above it.
    const from = !fresh && oldCount && wasEnd && drawn.lo > 0 ? slotIndex(firstKey) : undefined;
    if (from !== undefined && count - from <= WINDOW_MAX + WINDOW_STEP) lo = from;
    // Following the end as rows come in, the window keeps above the view
    // only the room it wants there, not every row that came since.
    if (from !== undefined) lo = trimmedTop(timeline, lo, count);
  } else {
    lo = wasStart ? 0 : slotIndex(firstKey);
    if (wasStart && firstRow !== null && timeline.scrollTop >= WINDOW_ROOM_PX) {
      const from = slotIndex(firstRow);
      if (from !== undefined && from > firstRowAt) lo = from;
    }
    hi = wasEnd ? count : lastKey === null ? undefined : slotIndex(lastKey);
    if (hi !== undefined && !wasEnd) hi += 1;
    if (lo === undefined && hi === undefined) {
      hi = count;
      lo = Math.max(0, count - WINDOW_MAX);
    } else if (lo === undefined) lo = Math.max(0, hi - size);
    else if (hi === undefined) hi = Math.min(count, lo + size);
    if (hi < lo) hi = lo;
    if (hi - lo > WINDOW_MAX + WINDOW_STEP) {
      // The view nearer the window's top keeps the top; else the bottom.
      const below = timeline.scrollHeight - timeline.scrollTop - timeline.clientHeight;
      if (timeline.scrollTop < below) hi = lo + WINDOW_MAX;
      else lo = hi - WINDOW_MAX;
    }
  }
  placeWindow(timeline, lo, hi, !toEnd);
  renderTimelineTyping();
  if (toEnd) stickToBottom();
  drawn.atEnd = atEnd(timeline);
  makeRoom(timeline);
}

// The first row a window that ends at the end needs, from the heights its
// rows were last seen at: the view and room above it, a step of rows at a
// time. Rows not seen yet (those just come) count as the rows seen do on
// the whole; with none seen, the window stays as it is.
function trimmedTop(timeline, lo, hi) {
  let seenHeight = 0;
  let seenRows = 0;
  for (const row of drawn.rows.values()) {
    const height = rowHeights.get(row.node);
    if (height > 0) {
      seenHeight += height;
      seenRows++;
    }
  }
  if (!seenRows) return lo;
  const usual = seenHeight / seenRows;
  const wanted = timeline.clientHeight + WINDOW_ROOM_PX;
  let height = 0;
  for (let at = hi - 1; at >= lo; at--) {
    const row = drawn.rows.get(slotAt(at).key);
    const seen = row ? rowHeights.get(row.node) : undefined;
    height += seen > 0 ? seen : usual;
    if (height >= wanted) return at - lo >= END_TRIM_STEP ? at : lo;
  }
  return lo;
}

// At the end of the conversation: the window holds its last row and the
// view is at the window's bottom. The bottom of a window that stops short of
// the end (a quick drag gets there before the window grows) is not the end.
export function atEnd(timeline) {
  return drawn.hi >= slotCount() && timeline.scrollHeight - timeline.scrollTop - timeline.clientHeight < AT_END_PX;
}

// The rows in view, each by its key with how far its top is below the
// view's top: the first of them that a drawing keeps holds the view still,
// also when it is made anew (the people it shows changed, say).
function viewAnchors(timeline) {
  if (!drawn.nodes.length || !timeline.clientHeight) return [];
  const view = timeline.getBoundingClientRect();
  const found = [];
  for (const [key, row] of drawn.rows) {
    if (!row.node.isConnected) continue;
    const box = row.node.getBoundingClientRect();
    if (box.bottom <= view.top) continue;
    if (box.top >= view.bottom) break;
    // Furniture is kept by name and may move: a day's separator goes to the
    // top of an older page of the same day.
    if (typeof key !== 'object') continue;
    found.push({ key, offset: box.top - view.top });
  }
  return found;
}

// Puts slots[lo..hi) in the document. With `steady`, the row at the top of
// the view stays where it is on screen, whatever was added or taken above.
function placeWindow(timeline, lo, hi, steady) {
  [lo, hi] = keepSelection(timeline, lo, hi);
  const anchors = steady ? viewAnchors(timeline) : [];
  const previous = drawn.rows;
  const rows = new Map();
  const nodes = [];
  for (let at = lo; at < hi; at++) {
    const slot = slotAt(at);
    const row = rowFor(slot, previous);
    rows.set(slot.key, row);
    nodes.push(row.node);
  }
  keepFocus(timeline, rows);
  placeChildren(timeline, nodes, drawn.nodes);
  for (const node of drawn.nodes) if (!node.isConnected && rowWatch) rowWatch.unobserve(node);
  for (const node of nodes) if (!rowHeights.has(node)) watchRow(node);
  drawn.rows = rows;
  drawn.nodes = nodes;
  drawn.lo = lo;
  drawn.hi = hi;
  restoreFocus(rows);
  const anchor = anchors.find((candidate) => rows.has(candidate.key));
  if (anchor) {
    const now = rows.get(anchor.key).node.getBoundingClientRect().top - timeline.getBoundingClientRect().top;
    if (now !== anchor.offset) timeline.scrollTop += now - anchor.offset;
  }
}

// Text being selected stays selected, and copies whole: the rows that hold
// the ends of a selection in the timeline stay in the document, with the
// rows between them, for as long as the selection lasts. A selection
// dragged past the window's edge takes the rows the window adds there.
function keepSelection(timeline, lo, hi) {
  const selection = document.getSelection();
  if (!selection || selection.isCollapsed) return [lo, hi];
  for (const end of [selection.anchorNode, selection.focusNode]) {
    if (!end || end === timeline || !timeline.contains(end)) continue;
    for (const [key, row] of drawn.rows) {
      if (!row.node.contains(end)) continue;
      const at = slotIndex(key);
      if (at !== undefined) {
        lo = Math.min(lo, at);
        hi = Math.max(hi, at + 1);
      }
      break;
    }
  }
  return [lo, hi];
}

// Grows the window towards an edge of it that the view has come near, and
// trims the other side, until there is room or the conversation ends there.
function makeRoom(timeline) {
  let grown = false;
  for (let round = 0; round < 8; round++) {
    const count = slotCount();
    const above = timeline.scrollTop;
    const below = timeline.scrollHeight - above - timeline.clientHeight;
    let lo = drawn.lo;
    let hi = drawn.hi;
    if (above < WINDOW_ROOM_PX && lo > 0) {
      lo = Math.max(0, lo - WINDOW_STEP);
      hi = Math.min(hi, lo + WINDOW_MAX);
    } else if (below < WINDOW_ROOM_PX && hi < count) {
      hi = Math.min(count, hi + WINDOW_STEP);
      lo = Math.max(lo, hi - WINDOW_MAX);
    } else return grown;
    placeWindow(timeline, lo, hi, true);
    grown = true;
  }
  return grown;
}

// The window is grown from scroll events, and also at each frame while the
// view moves and for a little while after: a scroll that is clamped at the
// edge of the drawn rows brings no event of its own when one before it was
// lost or came early, and the view would then stay at that edge.
const ROOM_CHECK_FRAMES = 30;
let roomFrame = 0;
let roomFramesLeft = 0;
function roomSoon(timeline) {
  roomFramesLeft = ROOM_CHECK_FRAMES;
  if (roomFrame) return;
  const check = () => {
    roomFrame = 0;
    if (!slotCount() || !timeline.isConnected) return;
    // The end is looked at again only when the window changed: a row at the
    // end that grew is the resize watcher's to follow.
    if (makeRoom(timeline)) drawn.atEnd = atEnd(timeline);
    if (--roomFramesLeft > 0) roomFrame = requestAnimationFrame(check);
  };
  roomFrame = requestAnimationFrame(check);
}

// Focus in a row that leaves the window waits on the timeline itself and
// goes back to the same place in the row when the row returns.
function focusPlace(node, target) {
  return Array.from(node.querySelectorAll('button, a, [tabindex]')).indexOf(target);
}

function keepFocus(timeline, rows) {
  const active = document.activeElement;
  if (!active || active === timeline || !timeline.contains(active)) return;
  for (const [key, row] of drawn.rows) {
    if (!row.node.contains(active)) continue;
    if (rows.get(key) === row) return;
    drawn.focusKey = key;
    drawn.focusAt = focusPlace(row.node, active);
    if (!timeline.hasAttribute('tabindex')) timeline.setAttribute('tabindex', '-1');
    timeline.focus({ preventScroll: true });
    return;
  }
}

function restoreFocus(rows) {
  if (drawn.focusKey === null) return;
  const timeline = $('timeline');
  if (document.activeElement !== timeline) {
    drawn.focusKey = null;
    return;
  }
  const row = rows.get(drawn.focusKey);
  if (!row) return;
  const places = row.node.querySelectorAll('button, a, [tabindex]');
  const target = places[drawn.focusAt] || places[0];
  drawn.focusKey = null;
  if (target) target.focus({ preventScroll: true });
}

// Rows change height after they are drawn (pictures, cards, reactions). A
// change above the view moves the view with it, so what is read stays put;
// at the end, the view stays at the end, also when the window is resized.
const rowHeights = new WeakMap();
let rowWatch = null;
let timelineWatch = null;

function watchRow(node) {
  rowHeights.set(node, -1);
  rowWatch.observe(node);
}

function watchTimeline(timeline) {
  if (timelineWatch) return;
  rowWatch = new ResizeObserver(onRowsResized);
  timelineWatch = new ResizeObserver(() => {
    if (drawn.atEnd && drawn.nodes.length) stickToBottom();
  });
  timelineWatch.observe(timeline);
  timeline.addEventListener('scroll', () => {
    if (slotCount()) makeRoom(timeline);
    drawn.atEnd = atEnd(timeline);
    roomSoon(timeline);
  }, { passive: true });
}

function onRowsResized(entries) {
  const timeline = $('timeline');
  const top = timeline.getBoundingClientRect().top;
  let shift = 0;
  for (const seen of entries) {
    const node = seen.target;
    const was = rowHeights.get(node);
    const height = node.offsetHeight;
    rowHeights.set(node, height);
    if (was === undefined || was < 0 || height === was || !node.isConnected) continue;
    // Wholly above the view before the change.
    if (node.getBoundingClientRect().bottom - (height - was) <= top + 1) shift += height - was;
  }
  if (drawn.atEnd) stickToBottom();
  else if (shift) timeline.scrollTop += shift;
}

// Makes the parent's children exactly `nodes`, given the nodes the last
// drawing placed there. Nodes that stay are left where they are; new ones
// go in as runs; only nodes out of place move. A new message at the end and
// the trimming of the top are each one change, whatever the window holds.
function placeChildren(parent, nodes, before) {
  if (parent.childNodes.length !== before.length || before.some((node) => node.parentNode !== parent)) {
    // Something else drew here meanwhile: start afresh.
    clear(parent);
    before = [];
  }
  const keep = new Set(nodes);
  for (const node of before) if (!keep.has(node)) parent.removeChild(node);
  let cursor = parent.firstChild;
  let at = 0;
  while (at < nodes.length) {
    const node = nodes[at];
    if (node === cursor) {
      cursor = cursor.nextSibling;
      at += 1;
    } else if (node.parentNode !== parent) {
      const fragment = document.createDocumentFragment();
      while (at < nodes.length && nodes[at].parentNode !== parent) fragment.appendChild(nodes[at++]);
      parent.insertBefore(fragment, cursor);
    } else {
      parent.insertBefore(node, cursor);
      at += 1;
    }
  }
}

// ---------------------------------------------------------------- texts

export function systemText(item) {
  const system = item.system || {};
  const by = system.by === null || system.by === undefined ? '' : userName(system.by);
  switch (system.event) {
    case 'created': return by + ' created this channel.';
    case 'renamed': return by + ' changed the channel name or topic.';
    case 'member_added': return by + ' added ' + userName(system.user) + '.';
    case 'member_removed': return by + ' removed ' + userName(system.user) + '. The channel key was replaced.';
    case 'member_left': return userName(system.user) + ' left.';
    case 'call_started': return by + ' started a ' + (system.video ? 'video' : 'voice') + ' call.';
    case 'call_ended': return 'Call ended' + (system.seconds ? ' after ' + duration(system.seconds) : '') + '.';
    default: return '';
  }
}

export function duration(seconds) {
  if (seconds < 60) return seconds + (seconds === 1 ? ' second' : ' seconds');
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return minutes + (minutes === 1 ? ' minute' : ' minutes');
  return Math.floor(minutes / 60) + 'h ' + (minutes % 60) + 'm';
}

// ---------------------------------------------------------------- scrolling and typing

export function nearBottom(slack) {
  const timeline = $('timeline');
  const room = slack === undefined || slack === null ? NEAR_END_PX : slack;
  return timeline.scrollHeight - timeline.scrollTop - timeline.clientHeight < room;
}

export function tickTyping() {
  const now = Date.now();
  let removed = false;
  for (const typers of state.typing.values()) {
    for (const [user, until] of typers) {
      if (until < now) {
        typers.delete(user);
        removed = true;
      }
    }
  }
  if (removed && state.active !== null) renderTimelineTyping();
}

// The open conversation's typing line: everyone whose mark has not run out.
export function renderTimelineTyping() {
  const line = $('typing');
  const typers = state.active === null ? null : state.typing.get(state.active);
  const now = Date.now();
  const names = [];
  if (typers) {
    for (const [user, until] of typers) if (until > now) names.push(userName(user));
  }
  line.textContent = names.length ? names.join(', ') + (names.length === 1 ? ' is typing…' : ' are typing…') : '';
}

export const ACTIVE_KEY = 'kavri-chat:active:';

// Loads older messages of the open conversation.
export function loadOlderOfOpen() {
  if (state.active !== null) loadOlder(state.active, false);
}

// The open conversation has older messages to load: only a window that
// reaches the start of what is loaded asks for more.
export function hasOlder() {
  const entry = state.convs.get(state.active);
  return !!(entry && entry.loaded && entry.hasMore) && drawn.channelId === state.active && drawn.lo === 0;
}
