// The open conversation: its header, the cache of loaded messages per
// conversation, opening (verifying and decrypting) messages, merging pages
// and arrivals, and drawing the timeline.

const GROUP_WINDOW_MS = 5 * 60 * 1000;
const NEAR_END_PX = 120;
// An arrival waits at most this long for the rest of its burst to be opened.
const BURST_HOLD_MS = 100;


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
    if (state.active !== record.id || !windowFocused()) {
      countArrival(record, item);
    }
    maybeNotify(record, item);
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
  entry.firstPageFailed = false;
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
    if (initial && entry.syncFrom === null && !openSince(mark)) {
      entry.syncFrom = last && hasId(last) ? last.id : 0;
      // The connection opened while this page was on its way: what came
      // between the page and the opening is fetched now, not at the next drop.
      if (state.socket === 'open') fetchNewer(channelId);
    }
    if (state.active === channelId) {
      const timeline = $('timeline');
      const fromEnd = timeline.scrollHeight - timeline.scrollTop;
      drawTimeline(!!initial);
      // The messages in view stay where they were; the older ones appear above.
      if (!initial) timeline.scrollTop = timeline.scrollHeight - fromEnd;
      hooks.readCheck();
    }
  } catch (error) {
    if (error && error.status === 404) {
      removeChannelLocally(channelId, 'You are no longer in that conversation.');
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

function retryFirstPage(channelId) {
  const entry = conv(channelId);
  entry.firstPageFailed = false;
  if (state.active === channelId) drawTimeline(false);
  loadOlder(channelId, true);
}

// Items still without a server id (being sent, or failed and waiting for
// "Try again") are this device's alone: the new entry keeps them.
function reloadConversation(channelId) {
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
      hooks.renderDetails();
    },
  }, icon('info')));
}

// ---------------------------------------------------------------- drawing

// The rows on screen for the open conversation, by item (or by name for the
// furniture), with what each was drawn from. A drawing reuses the rows whose
// inputs did not change and moves, adds or removes only what did, so it ends
// exactly as drawing everything afresh would.
// Furniture rows are kept by name, message rows and system lines by item.
const drawn = { channelId: null, rows: new Map(), rowOf: new WeakMap(), nodes: [], frame: 0, timer: 0, since: 0, toEnd: false };

function forgetRows() {
  cancelFrame();
  drawn.channelId = null;
  drawn.rows = new Map();
  drawn.rowOf = new WeakMap();
  drawn.nodes = [];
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
  drawn.rowOf = new WeakMap();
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
  return "This conversation's key has not been shared with your current keys yet. Someone in it can restore your access.";
}

function dayKey(date) {
  return date.getFullYear() + '-' + date.getMonth() + '-' + date.getDate();
}

// An item's time and local day, read once for each `created_at` it has: a
// drawing of thousands of rows parses no dates. An item without a time is
// drawn as of now.
const itemTimes = new WeakMap();
function timeOf(item) {
  let memo = item.created_at ? itemTimes.get(item) : null;
  if (!memo || memo.created !== item.created_at) {
    const parsed = item.created_at ? new Date(item.created_at) : new Date();
    const date = Number.isNaN(parsed.getTime()) ? new Date() : parsed;
    memo = { created: item.created_at, date, stamp: date.getTime(), day: dayKey(date) };
    if (item.created_at) itemTimes.set(item, memo);
  }
  return memo;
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

// What a message row is drawn from: the item's own state, its grouping, its
// reactions, and what the conversation lets me do with it.
function rowInputs(item, grouped, reactions, context) {
  return {
    revision: revisions.get(item) || 0, grouped, id: item.id, created: item.created_at, pending: item.pending, failed: item.failed,
    error: item.error, deleted: item.deleted, edited: item.edited_at, thinking: item.thinking, aiFailed: item.aiFailed, reactions, context,
  };
}

function sameInputs(row, item, grouped, reactions, context) {
  const was = row.inputs;
  return typeof was === 'object' && was.revision === (revisions.get(item) || 0) && was.grouped === grouped && was.id === item.id &&
    was.created === item.created_at && was.pending === item.pending && was.failed === item.failed && was.error === item.error &&
    was.deleted === item.deleted && was.edited === item.edited_at && was.thinking === item.thinking &&
    was.aiFailed === item.aiFailed && was.reactions === reactions && was.context === context;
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
    drawn.rowOf = new WeakMap();
  }
  const entry = conv(channel.id);
  const previous = drawn.rows;
  const rows = new Map();
  const rowOf = drawn.rowOf;
  const nodes = [];
  // Furniture (by name) and system lines (by item): drawn from one text.
  function put(key, inputs, build) {
    const byItem = typeof key === 'object';
    let row = byItem ? rowOf.get(key) : previous.get(key);
    if (!row || row.inputs !== inputs) {
      row = { node: build(), inputs };
      if (byItem) rowOf.set(key, row);
    }
    if (!byItem) rows.set(key, row);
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
  } else if (entry.firstPageFailed) {
    put('first-failed', '', () => h('div', { class: 'timeline-loading failed', role: 'alert' },
      icon('warn'), h('span', { text: 'The messages did not load.' }),
      h('button', { class: 'secondary', type: 'button', text: 'Try again', onclick: () => retryFirstPage(channel.id) })));
  } else {
    put('first-loading', '', () => h('div', { class: 'timeline-loading', role: 'status' },
      h('span', { class: 'spinner' }), h('span', { text: 'Loading messages…' })));
  }
  const keyHeld = hasCurrentKey(channel);
  if (!keyHeld) {
    const text = lockedText(channel);
    put('locked', text, () => h('div', { class: 'notice warn' }, icon('lock'), h('span', { text })));
  }

  const reactions = reactionsFor(entry);
  const context = (keyHeld ? 'key' : '') + '|' + (channel.role || '');
  const me = state.me ? state.me.id : null;
  const markerFrom = channel.unreadMarkerFrom;
  let lastDay = null;
  let lastSender = null;
  let lastTime = 0;
  let marked = false;
  const days = new Map();
  for (const item of entry.items) {
    if (item.kind === 'reaction') continue;
    const time = timeOf(item);
    if (time.day !== lastDay) {
      const label = dayLabel(time.date);
      // Times need not rise with ids, so a day may come back further down.
      const seen = (days.get(time.day) || 0) + 1;
      days.set(time.day, seen);
      put('day:' + time.day + ':' + seen, label, () => h('div', { class: 'day' }, h('span', { text: label })));
      lastDay = time.day;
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
        const clock = timeFormat.format(time.date);
        put(item, text + '|' + clock, () => h('div', { class: 'system' }, h('span', { text }), h('time', { text: clock })));
      }
      lastSender = null;
      continue;
    }
    // An answer is grouped with answers to the same asker only: nobody can
    // slip one in under another person's answers.
    const author = item.payload && item.payload.ai ? 'kavri-ai:' + item.sender : item.sender;
    const grouped = lastSender !== null && author === lastSender && time.stamp - lastTime < GROUP_WINDOW_MS;
    const forItem = hasId(item) ? reactions.get(item.id) : undefined;
    const signature = reactionsKey(forItem);
    let row = rowOf.get(item);
    if (!row || !sameInputs(row, item, grouped, signature, context)) {
      row = { node: messageNode(channel, item, grouped, forItem), inputs: rowInputs(item, grouped, signature, context) };
      rowOf.set(item, row);
    }
    nodes.push(row.node);
    lastSender = author;
    lastTime = time.stamp;
  }

  placeChildren(timeline, nodes, drawn.nodes);
  drawn.rows = rows;
  drawn.nodes = nodes;
  renderTimelineTyping();
  if (toEnd) stickToBottom();
}

// Makes the parent's children exactly `nodes`, given the nodes the last
// drawing placed there. Only what lies between the unchanged beginning and
// the unchanged end is touched: a new message at the end is one insertion,
// whatever the length of the conversation.
function placeChildren(parent, nodes, before) {
  if (parent.childNodes.length !== before.length) {
    // Something else drew here meanwhile: start afresh.
    clear(parent);
    before = [];
  }
  let start = 0;
  const shorter = Math.min(nodes.length, before.length);
  while (start < shorter && nodes[start] === before[start]) start += 1;
  let end = nodes.length;
  let endBefore = before.length;
  while (end > start && endBefore > start && nodes[end - 1] === before[endBefore - 1]) {
    end -= 1;
    endBefore -= 1;
  }
  const middle = nodes.slice(start, end);
  const kept = new Set(middle);
  for (let i = start; i < endBefore; i++) {
    const node = before[i];
    if (!kept.has(node) && node.parentNode === parent) parent.removeChild(node);
  }
  const anchor = endBefore < before.length ? before[endBefore] : null;
  if (middle.every((node) => !node.parentNode)) {
    // Only new nodes: one insertion.
    const fragment = document.createDocumentFragment();
    for (const node of middle) fragment.appendChild(node);
    parent.insertBefore(fragment, anchor);
  } else {
    for (const node of middle) parent.insertBefore(node, anchor);
  }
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
  if (removed && state.active !== null) renderTimelineTyping();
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
