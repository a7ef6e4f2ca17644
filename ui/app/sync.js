// Live sync: the page's side of the live connection. It follows the socket's
// state, reconnects after drops, catches loaded conversations up after a gap,
// refreshes or forgets single conversations, and dispatches server events.

import { state } from './state.js';
import { decorate, readElsewhere } from './counts.js';
import { B, store } from './base.js';
import { explain, toast } from './failures.js';
import { isPhone, showList } from './layout.js';
import { hasCurrentKey, refreshDirectory } from './trust.js';
import { localKeysKey } from './keys.js';
import { addMessage, applyUpdate, forgetConversation, reloadConversation, renderEmptyConversation, renderHeader, renderTimelineTyping, selectChannel } from './timeline.js';
import { countNewConversation, countUnreadMentions } from './unread.js';
import { renderMe, renderSidebar, renderSidebarSoon, sortedChannels } from './sidebar.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  checkMyKeys: null, // start
  fillEveryoneChannels: null, // channels
  inBackground: null, // start
  renderComposerState: null, // composer
  renderDetails: null, // details
  scheduleRotation: null, // channels
  shareWithInvited: null, // channels
  shareWithInvitedEverywhere: null, // channels
  signOutAndReload: null, // start
};

// Raised by one on every closed state and every open: a fetch taken under a
// mark whose epoch still holds saw the connection open the whole time.
export let socketEpoch = 0;

export function nextSocketEpoch() {
  socketEpoch += 1;
}

// A sync mark: taken before a fetch, tested after it.
export function socketMark() {
  return { epoch: socketEpoch, open: state.socket === 'open' };
}

// The connection stayed open from the mark until now, so everything newer
// than the fetch's answer arrives live.
export function openSince(mark) {
  return !!mark && mark.open === true && state.socket === 'open' && socketEpoch === mark.epoch;
}

// The calls module may be absent, or may lack a member; a failure inside it
// never stops the caller's work.
function tellCalls(name, ...args) {
  const calls = window.KavriCalls;
  if (!calls || typeof calls[name] !== 'function') return undefined;
  try {
    return calls[name](...args);
  } catch (error) {
    console.warn('Kavri Chat: the calls module failed in ' + name, error);
    return undefined;
  }
}

// ---------------------------------------------------------------- single conversations

function envelopeCount(channel) {
  return Array.isArray(channel.envelopes) ? channel.envelopes.length : 0;
}

// Fetches one conversation afresh and stores it. Answers the fresh record,
// or null when the fetch failed (a 404 forgets the conversation here).
export async function refreshChannel(channelId) {
  let fresh;
  try {
    fresh = await B.api('GET', 'channels/' + channelId);
  } catch (error) {
    if (error && error.status === 404) removeChannelLocally(channelId);
    return null;
  }
  if (!fresh || typeof fresh !== 'object' || fresh.id !== channelId) return null;
  const previous = state.channels.get(channelId);
  if (!previous || envelopeCount(previous) !== envelopeCount(fresh) || previous.key_version !== fresh.key_version) {
    state.channelKeys.delete(channelId);
  }
  state.channels.set(channelId, decorate(fresh, previous));
  renderSidebarSoon();

  if (state.active === channelId) {
    renderHeader();
    links.renderDetails();
    links.renderComposerState();
    if ((!previous || !hasCurrentKey(previous)) && hasCurrentKey(fresh)) reloadConversation(channelId);
  }
  if (fresh.rotation_needed) links.inBackground('scheduling a key rotation', () => links.scheduleRotation(channelId));
  if (fresh.everyone) links.inBackground('filling the everyone-channels', () => links.fillEveryoneChannels());
  if (fresh.role === 'owner') links.inBackground('sharing keys with the invited', () => links.shareWithInvited(channelId));
  return fresh;
}

// Forgets a conversation on this page: its record, its messages, its keys
// and this device's call in it. When it was open, the next one opens.
export function removeChannelLocally(channelId, message) {
  if (!state.channels.has(channelId)) return;
  state.channels.delete(channelId);
  const wasOpen = forgetConversation(channelId);
  state.channelKeys.delete(channelId);
  state.typing.delete(channelId);
  tellCalls('channelGone', channelId);
  if (wasOpen) {
    if (isPhone()) {
      showList();
    } else {
      const next = sortedChannels()[0];
      if (next) selectChannel(next.id);
      else renderEmptyConversation();
    }
  }
  renderSidebar();
  if (message) toast(message);
}

// ---------------------------------------------------------------- the connection

const RECONNECT_FIRST_MS = 1000;
const RECONNECT_MOST_MS = 30000;
const POLL_MS = 15000;
const TYPING_MS = 5000;
const CATCH_UP_PAGE = 200;
const SIGNED_OUT_CLOSE = 4401;

let socketBackoff = RECONNECT_FIRST_MS;
let reconnectTimer = null;
let pollTimer = null;
let everOpened = false;
// Runs of `resync` under way.
export let resyncsRunning = 0;
// Something arrived or was due while my keys were closed: the next entry
// into the app catches up.
let missedWhileLocked = false;

const CLOSE_TEXTS = new Map([
  [1000, 'closed'],
  [1001, 'the server or the network closed the connection'],
  [1006, 'the connection dropped before the server answered'],
  [1011, 'the server hit an error'],
  [1012, 'the server is restarting'],
  [1013, 'the server is restarting'],
  [4000, 'the server stopped answering'],
  [4008, 'fell behind the server'],
  [4408, 'fell behind the server'],
  [4421, 'Kavri Chat has moved to another address'],
  [4429, 'too many requests'],
]);

function describeClose(code) {
  if (!code) return 'could not connect';
  return CLOSE_TEXTS.get(code) || 'closed with code ' + code;
}

function cancelReconnect() {
  clearTimeout(reconnectTimer);
  reconnectTimer = null;
}

// Asks the native side to connect; the outcome arrives as socket events. A
// refusal (nobody signed in, or no attempt at all) is a closed connection.
export async function connectSocket() {
  cancelReconnect();
  state.socket = 'connecting';
  try {
    await B.socketConnect();
  } catch (error) {
    const reason = explain(error);
    onSocketState({ state: 'closed', code: /sign in/i.test(reason) ? SIGNED_OUT_CLOSE : 1006, reason });
  }
}

// Where each loaded conversation stands when the connection may have missed
// something: catch-up starts there. An earlier mark lies further back and stays.
function markSyncPoints() {
  for (const entry of state.convs.values()) {
    if (entry.loaded && entry.syncFrom === null) entry.syncFrom = entry.lastId;
  }
}

export function onSocketState(payload) {
  const next = payload && payload.state;
  if (next !== 'open' && next !== 'closed' && next !== 'connecting') return;
  state.socket = next;
  if (next === 'open') {
    // An open may be reported while the native side is still in its
    // handshake; nothing fetched before this moment counts as covered live.
    nextSocketEpoch();
    markSyncPoints();
    cancelReconnect();
    socketBackoff = RECONNECT_FIRST_MS;
    state.socketFailures = 0;
    state.socketDetail = '';
    clearInterval(pollTimer);
    pollTimer = null;
    resync();
    everOpened = true;
    tellCalls('socketBack');
  } else if (next === 'closed') {
    nextSocketEpoch();
    markSyncPoints();
    const code = Number(payload.code) || 0;
    const reason = typeof payload.reason === 'string' ? payload.reason.trim() : '';
    if (code === SIGNED_OUT_CLOSE) {
      cancelReconnect();
      links.signOutAndReload();
      return;
    }
    state.socketFailures += 1;
    state.socketDetail = reason || describeClose(code);
    console.warn('Kavri Chat: socket closed (' + code + ')' + (reason ? ': ' + reason : ''));
    tellCalls('socketLost');
    cancelReconnect();
    reconnectTimer = setTimeout(() => {
      reconnectTimer = null;
      connectSocket();
    }, socketBackoff);
    socketBackoff = Math.min(socketBackoff * 2, RECONNECT_MOST_MS);
    if (!pollTimer) pollTimer = setInterval(resync, POLL_MS);
    if (state.socketFailures === 3) {
      toast(everOpened
        ? 'Kavri Chat lost its connection and cannot get it back: ' + state.socketDetail + '. It keeps trying.'
        : 'Kavri Chat cannot connect to its server: ' + state.socketDetail + '. Messages still load, but nothing arrives live until it does.',
      'error');
    }
  }
  renderMe();
  if (state.channels.has(state.active)) renderHeader();
}

// ---------------------------------------------------------------- catching up

// Refetches the conversation list and catches up every loaded conversation.
// Failures end the run quietly: the next open or poll runs it again.
export async function resync() {
  if (!state.keys) {
    // Nothing can be opened now; the next entry into the app catches up.
    markSyncPoints();
    missedWhileLocked = true;
    return;
  }
  resyncsRunning += 1;
  try {
    const mark = socketMark();
    // Only conversations known before the request may be missing from its answer.
    const known = new Set(state.channels.keys());
    const answer = await B.api('GET', 'channels');
    const list = answer && Array.isArray(answer.channels) ? answer.channels : null;
    if (!list) return;
    const listed = new Set();
    for (const fresh of list) {
      if (!fresh || typeof fresh !== 'object' || !Number.isSafeInteger(fresh.id)) continue;
      listed.add(fresh.id);
      const previous = state.channels.get(fresh.id);
      if (previous && (previous.key_version !== fresh.key_version || envelopeCount(previous) !== envelopeCount(fresh))) {
        state.channelKeys.delete(fresh.id);
      }
      state.channels.set(fresh.id, decorate(fresh, previous));
      const entry = state.convs.get(fresh.id);
      if (!entry || !entry.loaded) continue;
      const from = entry.syncFrom === null ? entry.lastId : entry.syncFrom;
      if ((Number(fresh.last_message_id) || 0) > from) fetchNewer(fresh.id);
      else if (entry.syncFrom !== null && openSince(mark)) entry.syncFrom = null;
    }
    for (const id of known) if (!listed.has(id)) removeChannelLocally(id);
    await refreshDirectory();
    renderSidebar();
    if (state.channels.has(state.active)) {
      renderHeader();
      links.renderDetails();
    }
    countUnreadMentions();
    links.inBackground('filling the everyone-channels', () => links.fillEveryoneChannels());
    links.inBackground('sharing keys with the invited', () => links.shareWithInvitedEverywhere());
  } catch (error) {
    console.warn('Kavri Chat: catching up failed', error);
  } finally {
    resyncsRunning -= 1;
  }
}

// Catches one loaded conversation up from its sync point, page by page. The
// cursor is this run's own: live messages move `lastId` past the gap
// meanwhile. Each page that lands moves the sync point up to it (nothing
// before it is missing any more), so a run that overlaps this one goes on
// from there instead of fetching the same stretch again.
export async function fetchNewer(channelId) {
  const entry = state.convs.get(channelId);
  if (!entry || !entry.loaded) return;
  const mark = socketMark();
  let after = entry.syncFrom === null ? entry.lastId : entry.syncFrom;
  try {
    for (;;) {
      if (entry.syncFrom !== null && entry.syncFrom > after) after = entry.syncFrom;
      const answer = await B.api('GET', 'channels/' + channelId + '/messages?after=' + after + '&limit=' + CATCH_UP_PAGE);
      const channel = state.channels.get(channelId);
      // Forgotten or reloaded meanwhile: the rest belongs to nobody.
      if (!channel || state.convs.get(channelId) !== entry) return;
      const messages = answer && Array.isArray(answer.messages) ? answer.messages : [];
      for (const msg of messages) await addMessage(channel, msg, false);
      const last = messages[messages.length - 1];
      if (last && Number.isSafeInteger(last.id) && last.id > after) after = last.id;
      if (entry.syncFrom !== null && after > entry.syncFrom) entry.syncFrom = after;
      if (!messages.length || !answer.has_more) break;
    }
    // Open throughout: whatever came after the last page arrived live.
    if (entry.syncFrom !== null && openSince(mark)) entry.syncFrom = null;
  } catch (error) {
    console.warn('Kavri Chat: catching up conversation ' + channelId + ' failed', error);
  }
}

// Called as the app is entered: what was missed while my keys were closed
// is fetched now.
export function catchUpAfterKeys() {
  if (!missedWhileLocked) return undefined;
  missedWhileLocked = false;
  return resync();
}

// ---------------------------------------------------------------- server events

function knownChannel(event) {
  return state.channels.get(event.channel) || null;
}

async function onMessageEvent(event) {
  const msg = event.message;
  if (!msg || typeof msg !== 'object') return;
  let channel = knownChannel(event);
  if (channel) {
    await addMessage(channel, msg, true);
    return;
  }
  if (!Number.isSafeInteger(event.channel)) return;
  // The fresh record's unread count holds this message already.
  channel = await refreshChannel(event.channel);
  if (!channel) return;
  await addMessage(channel, msg, true);
  await countNewConversation(state.channels.get(channel.id) || channel);
}

export function onSocketEvent(event) {
  if (!event || typeof event !== 'object') return undefined;
  if (!state.keys) {
    // Nothing can be opened now. Dropped, but the next entry catches up.
    markSyncPoints();
    missedWhileLocked = true;
    return undefined;
  }
  switch (event.type) {
    case 'message':
      return onMessageEvent(event);
    case 'message.update':
      return applyUpdate(knownChannel(event), event.message);
    case 'channel.changed':
      if (!Number.isSafeInteger(event.channel)) return undefined;
      return refreshChannel(event.channel);
    case 'channel.removed':
      removeChannelLocally(event.channel, event.reason === 'left' ? 'You left the channel.' : 'You were removed from a conversation.');
      return undefined;
    case 'read': {
      const channel = knownChannel(event);
      if (!channel) return undefined;
      readElsewhere(channel, event.message);
      renderSidebarSoon();
      return undefined;
    }
    case 'typing': {
      if (event.channel === undefined || event.channel === null || event.user === undefined || event.user === null) return undefined;
      let typers = state.typing.get(event.channel);
      if (!typers) {
        typers = new Map();
        state.typing.set(event.channel, typers);
      }
      typers.set(event.user, Date.now() + TYPING_MS);
      if (event.channel === state.active) renderTimelineTyping();
      return undefined;
    }
    case 'presence':
      if (event.online === true) state.online.add(event.user);
      else state.online.delete(event.user);
      renderSidebarSoon();
      if (state.channels.has(state.active)) renderHeader();
      return undefined;
    case 'identity':
      if (state.me && event.user === state.me.id) return links.checkMyKeys();
      return resync();
    case 'prefs':
      if (event.prefs && typeof event.prefs === 'object') {
        state.prefs = event.prefs;
        renderSidebarSoon();
      }
      return undefined;
    case 'signed_out':
      // The keys kept on this device go with the session.
      store(localKeysKey(), undefined);
      return links.signOutAndReload();
    case 'call': {
      const channel = knownChannel(event);
      if (channel) {
        channel.call = event.call || null;
        renderSidebarSoon();
        if (state.active === channel.id) renderHeader();
      }
      tellCalls('onCallState', event);
      return undefined;
    }
    case 'call.ring':
    case 'call.declined':
    case 'call.joined':
    case 'signal':
      tellCalls('onEvent', event);
      return undefined;
    case 'error':
      if (tellCalls('onError', event) !== true) {
        toast(typeof event.message === 'string' && event.message ? event.message : 'Something went wrong.', 'error');
      }
      return undefined;
    default:
      return undefined;
  }
}

// ---------------------------------------------------------------- typing

// A reconnect of the live socket is scheduled.
export function reconnectPending() {
  return reconnectTimer !== null;
}
