// The open conversation: its header, the cache of loaded messages per
// conversation, opening (verifying and decrypting) messages, merging pages
// and arrivals, and drawing the timeline.

const GROUP_WINDOW_MS = 5 * 60 * 1000;
const NEAR_END_PX = 120;
// An arrival waits at most this long for the rest of its burst to be opened.
const BURST_HOLD_MS = 100;

seam('messageNode', plainMessageNode);
seam('reactionsFor', () => new Map());
seam('maybeNotify', () => {});
seam('windowFocused', () => document.visibilityState === 'visible' && document.hasFocus() && conversationVisible());

// ---------------------------------------------------------------- the cache

function conv(channelId) {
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
    };
    state.convs.set(channelId, entry);
  }
  return entry;
}

function hasId(item) {
  return item.id !== null && item.id !== undefined;
}

// An item made on this device stays reachable by its client id until the
// server's copy gives it an id: nobody else's item takes that place.
function index(entry, item) {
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

// Items are replaced in place, so every reference to one stays valid.
const revisions = new WeakMap();
function replaceItem(target, fresh) {
  for (const key of Object.keys(target)) delete target[key];
  Object.assign(target, fresh);
  revisions.set(target, (revisions.get(target) || 0) + 1);
}

function sortItems(entry) {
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

async function decryptMessage(channel, msg) {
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

function mentionsMe(channel, item) {
  const payload = item.payload;
  if (!payload || !state.me || item.sender === state.me.id) return false;
  if (channel.kind === 'direct') return true;
  return !!payload.e || (Array.isArray(payload.m) && payload.m.includes(state.me.id));
}

// ---------------------------------------------------------------- merging

// Arrivals being opened; a drawing waits a moment for the rest of a burst.
let arriving = 0;

async function addMessage(channel, msg, live) {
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
    replaceItem(held, item);
    index(entry, held);
  } else if (entry.loaded || entry.loading) {
    const previous = entry.items[entry.items.length - 1];
    entry.items.push(item);
    index(entry, item);
    if (previous && hasId(previous) && hasId(item) && previous.id > item.id) sortItems(entry);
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
    if (state.active !== record.id || !hooks.windowFocused()) {
      record.unread = (Number(record.unread) || 0) + 1;
      if (mentionsMe(record, item)) record.mentions = (Number(record.mentions) || 0) + 1;
    }
    hooks.maybeNotify(record, item);
  }
  if (state.active === record.id && entry.loaded) timelineSoon(nearBottom() || mine);
  renderSidebarSoon();
}

function applyUpdate(channel, msg) {
  if (!channel || !msg) return;
  const entry = state.convs.get(channel.id);
  if (!entry || !entry.byId.has(msg.id)) return;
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

async function loadOlder(channelId, initial) {
  const entry = conv(channelId);
  if (entry.loading || (!initial && !entry.hasMore)) return;
  entry.loading = true;
  try {
    const first = entry.items[0];
    const cursor = first && hasId(first) ? first.id : null;
    const mark = socketMark();
    const answer = await B.api('GET', 'channels/' + channelId + '/messages' + (cursor === null ? '' : '?before=' + cursor));
    const channel = state.channels.get(channelId);
    const messages = answer && Array.isArray(answer.messages) ? answer.messages : [];
    if (!channel) return;
    const page = await Promise.all(messages.map((msg) => decryptMessage(channel, msg)));
    // Forgotten or reloaded meanwhile: this page belongs to nobody.
    if (state.convs.get(channelId) !== entry) return;
    mergePage(entry, page);
    entry.hasMore = !!(answer && answer.has_more);
    entry.loaded = true;
    const last = messages[messages.length - 1];
    if (last && hasId(last)) entry.lastId = Math.max(entry.lastId, last.id);
    if (initial && entry.syncFrom === null && !openSince(mark)) entry.syncFrom = last && hasId(last) ? last.id : 0;
    if (state.active === channelId) {
      const timeline = $('timeline');
      const fromEnd = timeline.scrollHeight - timeline.scrollTop;
      drawTimeline(!!initial);
      // The messages in view stay where they were; the older ones appear above.
      if (!initial) timeline.scrollTop = timeline.scrollHeight - fromEnd;
      hooks.readCheck();
    }
  } catch (error) {
    if (error && error.status === 404) removeChannelLocally(channelId, 'You are no longer in that conversation.');
    else toast(explain(error), 'error');
  } finally {
    entry.loading = false;
  }
}

function reloadConversation(channelId) {
  state.convs.delete(channelId);
  if (state.active === channelId) {
    drawTimeline(true);
    loadOlder(channelId, true);
  }
}

// ---------------------------------------------------------------- opening a conversation

function activeKey() {
  return ACTIVE_KEY + (state.config && state.config.origin ? state.config.origin : '');
}

function selectChannel(channelId) {
  const channel = state.channels.get(channelId);
  if (!channel) return;
  setView('conversation');
  state.active = channelId;
  store(activeKey(), channelId);
  channel.unreadMarkerFrom = channel.unread > 0 ? channel.last_read_id : null;
  channel.mentions = 0;
  renderSidebar();
  renderHeader();
  hooks.renderDetails();
  hooks.renderComposerState();
  const entry = conv(channelId);
  // Until its first page lands the conversation shows nothing of another one.
  drawTimeline(true);
  if (!entry.loaded) loadOlder(channelId, true);
  hooks.readCheck();
  if (window.KavriCalls && typeof window.KavriCalls.render === 'function') window.KavriCalls.render();
  const input = $('composer-input');
  if (input && !input.disabled) input.focus();
}

function renderEmptyConversation() {
  append(clear($('conv-title')), h('b', { text: 'Kavri Chat' }));
  clear($('conv-actions'));
  forgetRows();
  append(clear($('timeline')), h('div', { class: 'timeline-empty' },
    h('img', { src: 'logo.svg', alt: '' }),
    h('h2', { text: 'Welcome to Kavri Chat' }),
    h('p', { text: 'Start a channel for a team or an incident, or message someone directly. Everything is encrypted ' + onThisDevice() + ' before it is sent.' }),
    h('div', { class: 'empty-actions' },
      h('button', { class: 'primary', type: 'button', text: 'New channel', onclick: () => newChannelDialog() }),
      h('button', { class: 'secondary', type: 'button', text: 'New message', onclick: () => newDirectDialog() }))));
  clear($('typing'));
  $('composer').hidden = true;
  $('details').hidden = true;
}

function renderHeader() {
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
  const mayCall = !!calls && state.socket === 'open' && hasCurrentKey(channel);
  const running = channel.call;
  if (running && !(calls && calls.inCall(channel.id))) {
    const count = Array.isArray(running.participants) ? running.participants.length : 0;
    actions.appendChild(h('button', { class: 'join-call', type: 'button', disabled: !mayCall, onclick: () => calls.join(channel.id, running.id, false) },
      icon('phone'), 'Join call · ' + count));
  } else {
    for (const [label, name, video] of [['Start a voice call', 'phone', false], ['Start a video call', 'video', true]]) {
      actions.appendChild(h('button', { class: 'icon-button', type: 'button', title: label, 'aria-label': label, disabled: !mayCall, onclick: () => calls.start(channel.id, video) }, icon(name)));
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
      hooks.renderDetails();
    },
  }, icon('info')));
}

// ---------------------------------------------------------------- drawing

// The rows on screen for the open conversation, by item (or by name for the
// furniture), with what each was drawn from. A drawing reuses the rows whose
// inputs did not change and moves, adds or removes only what did, so it ends
// exactly as drawing everything afresh would.
const drawn = { channelId: null, rows: new Map(), frame: 0, timer: 0, since: 0, toEnd: false };

function forgetRows() {
  cancelFrame();
  drawn.channelId = null;
  drawn.rows = new Map();
}

function cancelFrame() {
  if (drawn.frame) cancelAnimationFrame(drawn.frame);
  if (drawn.timer) clearTimeout(drawn.timer);
  drawn.frame = 0;
  drawn.timer = 0;
  drawn.since = 0;
}

// The whole drawing, every row made afresh.
function renderTimeline(scrollToEnd) {
  drawn.rows = new Map();
  drawTimeline(scrollToEnd);
}

// One drawing per frame for a burst of arrivals; it waits briefly while more
// of the burst are still being opened. The timer stands in for frames that a
// hidden window never gets.
function timelineSoon(scrollToEnd) {
  drawn.toEnd = drawn.toEnd || !!scrollToEnd;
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
  drawTimeline(false);
  hooks.readCheck();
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
  return 'This conversation\u2019s key has not been shared with your current keys yet. Someone in it can restore your access.';
}

function dayKey(date) {
  return date.getFullYear() + '-' + date.getMonth() + '-' + date.getDate();
}

function reactionsKey(reactions) {
  if (!reactions || !reactions.size) return '';
  let key = '';
  for (const [emoji, list] of reactions) {
    key += emoji + ':';
    for (const item of list) key += (hasId(item) ? item.id : item.client_id) + (item.pending ? 'p' : '') + (item.failed ? 'f' : '') + ',';
    key += ';';
  }
  return key;
}

// What a row is drawn from: the item's own state, its grouping and its reactions.
function rowKey(item, grouped, reactions) {
  return [revisions.get(item) || 0, grouped ? 1 : 0, item.id, item.pending, item.failed, item.error, item.deleted,
    item.edited_at, item.thinking, item.aiFailed, reactionsKey(reactions)].join('|');
}

function drawTimeline(scrollToEnd) {
  const toEnd = drawn.toEnd || !!scrollToEnd;
  cancelFrame();
  drawn.toEnd = false;
  const channel = state.channels.get(state.active);
  if (!channel) return;
  const timeline = $('timeline');
  if (drawn.channelId !== channel.id) {
    drawn.channelId = channel.id;
    drawn.rows = new Map();
  }
  const entry = conv(channel.id);
  const previous = drawn.rows;
  const rows = new Map();
  const nodes = [];
  function put(key, inputs, build) {
    let row = previous.get(key);
    if (!row || row.inputs !== inputs) row = { node: build(), inputs };
    rows.set(key, row);
    nodes.push(row.node);
  }

  if (entry.loaded) {
    if (entry.hasMore) {
      put('older', '', () => h('button', { class: 'load-older', type: 'button', text: 'Show earlier messages', onclick: () => loadOlder(channel.id, false) }));
    } else {
      const title = startTitle(channel);
      put('start', title, () => h('div', { class: 'timeline-start' },
        h('span', { class: 'start-icon' }, icon('lock')),
        h('h3', { text: title }),
        h('p', { text: 'Messages and calls here are end-to-end encrypted. Only the people in this conversation can read them.' })));
    }
  }
  if (!hasCurrentKey(channel)) {
    const text = lockedText(channel);
    put('locked', text, () => h('div', { class: 'notice warn' }, icon('lock'), h('span', { text })));
  }

  const reactions = hooks.reactionsFor(entry) || new Map();
  const me = state.me ? state.me.id : null;
  const markerFrom = channel.unreadMarkerFrom;
  let lastDay = null;
  let lastSender = null;
  let lastTime = 0;
  let marked = false;
  const days = new Map();
  for (const item of entry.items) {
    if (item.kind === 'reaction') continue;
    const parsed = item.created_at ? new Date(item.created_at) : new Date();
    const time = Number.isNaN(parsed.getTime()) ? new Date() : parsed;
    if (!lastDay || !sameDay(time, lastDay)) {
      const label = dayLabel(time);
      // Times need not rise with ids, so a day may come back further down.
      const day = dayKey(time);
      const seen = (days.get(day) || 0) + 1;
      days.set(day, seen);
      put('day:' + day + ':' + seen, label, () => h('div', { class: 'day' }, h('span', { text: label })));
      lastDay = time;
      lastSender = null;
    }
    if (!marked && markerFrom && hasId(item) && item.id > markerFrom && item.sender !== me && item.kind === 'message') {
      put('new', '', () => h('div', { class: 'new-marker' }, h('span', { text: 'New' })));
      marked = true;
      lastSender = null;
    }
    if (item.kind === 'system') {
      const text = systemText(item);
      if (text) {
        const clock = timeFormat.format(time);
        put(item, text + '|' + clock, () => h('div', { class: 'system' }, h('span', { text }), h('time', { text: clock })));
      }
      lastSender = null;
      continue;
    }
    const author = item.payload && item.payload.ai ? 'kavri-ai' : item.sender;
    const stamp = time.getTime();
    const grouped = lastSender !== null && author === lastSender && stamp - lastTime < GROUP_WINDOW_MS;
    const forItem = hasId(item) ? reactions.get(item.id) : undefined;
    put(item, rowKey(item, grouped, forItem), () => hooks.messageNode(channel, item, grouped, forItem));
    lastSender = author;
    lastTime = stamp;
  }

  placeChildren(timeline, nodes);
  drawn.rows = rows;
  drawTyping();
  if (toEnd) stickToBottom();
}

// Makes the parent's children exactly `nodes`, moving as few as it can.
function placeChildren(parent, nodes) {
  const wanted = new Set(nodes);
  for (let child = parent.firstChild; child;) {
    const next = child.nextSibling;
    if (!wanted.has(child)) parent.removeChild(child);
    child = next;
  }
  let cursor = parent.firstChild;
  for (const node of nodes) {
    if (node === cursor) cursor = cursor.nextSibling;
    else parent.insertBefore(node, cursor);
  }
}

// Until message rows of their own land: author, time and text, or the notice
// of a message that cannot be read.
function plainMessageNode(channel, item, grouped) {
  const mine = !!state.me && item.sender === state.me.id;
  const time = item.created_at ? new Date(item.created_at) : new Date();
  const clock = Number.isNaN(time.getTime()) ? '' : timeFormat.format(time);
  let body;
  if (item.deleted) body = h('div', { class: 'msg-text removed', text: 'Message deleted' });
  else if (item.error === 'forged') {
    body = h('div', { class: 'msg-text warn' }, icon('warn'),
      ' This message failed its signature check and is hidden. It may have been changed after it was sent.');
  } else if (item.error) body = h('div', { class: 'msg-text removed' }, icon('lock'), ' Encrypted with a key you do not have.');
  else body = h('div', { class: 'msg-text', text: item.payload && typeof item.payload.t === 'string' ? item.payload.t : '' });
  let classes = 'msg';
  if (mine) classes += ' mine';
  if (grouped) classes += ' grouped';
  if (item.pending) classes += ' pending';
  return h('article', { class: classes, dataset: { id: hasId(item) ? String(item.id) : '' } },
    grouped ? h('time', { class: 'msg-gutter-time', text: clock }) : avatar(item.sender),
    h('div', { class: 'msg-main' },
      grouped ? null : h('div', { class: 'msg-head' }, h('b', { text: userName(item.sender) }), h('time', { text: clock })),
      body));
}

// ---------------------------------------------------------------- texts

function systemText(item) {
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

function duration(seconds) {
  if (seconds < 60) return seconds + (seconds === 1 ? ' second' : ' seconds');
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return minutes + (minutes === 1 ? ' minute' : ' minutes');
  return Math.floor(minutes / 60) + 'h ' + (minutes % 60) + 'm';
}

// ---------------------------------------------------------------- scrolling and typing

function nearBottom(slack) {
  const timeline = $('timeline');
  const room = slack === undefined || slack === null ? NEAR_END_PX : slack;
  return timeline.scrollHeight - timeline.scrollTop - timeline.clientHeight < room;
}

function drawTyping() {
  const line = $('typing');
  const typers = state.active === null ? null : state.typing.get(state.active);
  const now = Date.now();
  const names = [];
  if (typers) {
    for (const [user, until] of typers) if (until > now) names.push(userName(user));
  }
  line.textContent = names.length ? names.join(', ') + (names.length === 1 ? ' is typing…' : ' are typing…') : '';
}

function tickTyping() {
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
  if (removed && state.active !== null) drawTyping();
}

Object.assign(hooks, {
  selectChannel,
  renderEmptyConversation,
  renderHeader,
  tickTyping,
  loadOlder: () => { if (state.active !== null) loadOlder(state.active, false); },
  hasOlder: () => {
    const entry = state.convs.get(state.active);
    return !!(entry && entry.loaded && entry.hasMore);
  },
});
