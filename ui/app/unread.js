// Unread state: whether the person is looking, read marks, the mention
// recount, message notifications, the launcher badge, and the banner shown
// while the system keeps notifications off.

import { state } from './state.js';
import { B, debounce, h, store } from './base.js';
import { icon } from './icons.js';
import { KAVRI_AI, userName } from './people.js';
import { countArrivalOn, readAll, recounted } from './counts.js';
import { explain, toast } from './failures.js';
import { isCancelled } from './dialogs.js';
import { conversationVisible } from './layout.js';
import { channelTitleSync, otherMember } from './trust.js';
import { decryptMessage, hasId, mentionsMe, nearBottom } from './timeline.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  renderSidebar: null, // sidebar
  renderSidebarSoon: null, // sidebar
};

const READ_MARK_WAIT_MS = 700;
const RECOUNT_PAGE = 100;
const NOTIFICATION_TEXT_UNITS = 180;
const PERMISSIONS = ['granted', 'denied', 'default', 'unsupported'];

// A mention recount is running.
export let countingMentions = false;
// The count last sent to the launcher badge; none yet in this page's life.
let lastBadge = -1;

// The person counts as looking at the open conversation.
export function windowFocused() {
  return document.visibilityState === 'visible' && document.hasFocus() && conversationVisible();
}

// ---------------------------------------------------------------- read marks

// Tells the server how far the person has read the open conversation: the
// highest message id seen in it, and only when that is past the last mark.
function markReadNow() {
  const channel = state.channels.get(state.active);
  if (!channel || !windowFocused()) return;
  const entry = state.convs.get(channel.id);
  const seen = entry ? entry.lastId : 0;
  if (!seen || seen <= (Number(channel.last_read_id) || 0)) {
    if (Number(channel.unread) || Number(channel.mentions)) {
      readAll(channel);
      links.renderSidebar();
    }
    return;
  }
  readAll(channel, seen);
  links.renderSidebar();
  // A failure is left alone: the next mark carries a later id.
  B.api('POST', 'channels/' + channel.id + '/read', { message: seen }).catch(() => {});
}

const markRead = debounce(markReadNow, READ_MARK_WAIT_MS);

// The read check: the timeline's end is in view.
export function maybeMarkRead() {
  if (nearBottom()) markRead();
}

// ---------------------------------------------------------------- mentions

// Live arrivals seen while a recount of their conversation runs, by
// conversation: each running recount notes message id → mentions me.
const recountWatches = new Map();

// One live message from someone else that the person is not looking at.
// The server's count already holds it when it is no newer than the record
// the server last gave, and the last recount already counted it when it is
// no newer than the page that recount read.
export function countArrival(record, item) {
  const id = hasId(item) ? Number(item.id) || 0 : 0;
  const mention = mentionsMe(record, item);
  for (const seen of recountWatches.get(record.id) || []) seen.set(id, mention);
  countArrivalOn(record, id, mention);
}

// Counts again the unread messages of one conversation that mention me, from
// its read mark on. What arrives live while the page is on its way counts
// too, once: the page may or may not hold it. A read mark that moves
// meanwhile leaves the count to the read mark. A failed fetch throws.
async function recountConversation(channel) {
  const after = Number(channel.last_read_id) || 0;
  const seen = new Map();
  if (!recountWatches.has(channel.id)) recountWatches.set(channel.id, new Set());
  const watches = recountWatches.get(channel.id);
  watches.add(seen);
  try {
    const answer = await B.api('GET', 'channels/' + channel.id + '/messages?after=' + after + '&limit=' + RECOUNT_PAGE);
    const messages = (answer && Array.isArray(answer.messages) ? answer.messages : []).filter((msg) => msg && typeof msg === 'object');
    const me = state.me ? state.me.id : null;
    const counted = messages.filter((msg) => msg.kind === 'message' && msg.sender !== me && !msg.deleted);
    const items = await Promise.all(counted.map((msg) => decryptMessage(channel, msg)));
    const record = state.channels.get(channel.id);
    if (!record || (Number(record.last_read_id) || 0) !== after) return;
    const read = new Set(messages.map((msg) => msg.id));
    let mentions = items.filter((item) => mentionsMe(record, item)).length;
    for (const [id, mention] of seen) if (mention && id > after && !read.has(id)) mentions += 1;
    recounted(record, mentions, messages.map((msg) => msg.id));
  } finally {
    watches.delete(seen);
    if (!watches.size) recountWatches.delete(channel.id);
  }
}

// Counts again the unread messages that mention me in every conversation
// with unread messages but the open one. One recount at a time: a call while
// one runs is dropped. A failed fetch ends the recount there.
export async function countUnreadMentions() {
  if (countingMentions) return;
  countingMentions = true;
  try {
    for (const channel of [...state.channels.values()]) {
      if (!(Number(channel.unread) > 0) || channel.id === state.active) continue;
      try {
        await recountConversation(channel);
      } catch (_) {
        break;
      }
    }
  } finally {
    countingMentions = false;
    links.renderSidebar();
  }
}

// A conversation the page has just learnt of: the server gave its unread
// count, but which of those messages mention me only a recount tells.
export async function countNewConversation(channel) {
  if (!(Number(channel.unread) > 0) || channel.id === state.active) return;
  try {
    await recountConversation(channel);
  } catch (_) {
    return;
  }
  links.renderSidebarSoon();
}

// ---------------------------------------------------------------- notifications

// The assistant's name as the composer writes it.
function assistantName() {
  return typeof KAVRI_AI === 'string' ? KAVRI_AI : 'Kavri AI';
}

// A message's text as a notification shows it: without code blocks and
// marks, on one line, at most 180 UTF-16 units (never half a character).
export function plainText(text) {
  let plain = typeof text === 'string' ? text : '';
  plain = plain
    .replace(/```[\s\S]*?```/g, '[code]')
    .replace(/`([^`\r\n]+)`/g, '$1')
    .replace(/\*\*([^*\r\n]+)\*\*/g, '$1')
    .replace(/(?<![\p{L}\p{N}_])_([^_\r\n]+)_(?![\p{L}\p{N}_])/gu, '$1')
    .replace(/\s+/g, ' ')
    .trim();
  if (plain.length <= NOTIFICATION_TEXT_UNITS) return plain;
  let end = NOTIFICATION_TEXT_UNITS;
  const code = plain.charCodeAt(end - 1);
  if (code >= 0xd800 && code <= 0xdbff) end -= 1;
  return plain.slice(0, end);
}

// Posts a desktop notification for one new message when the conversation's
// level allows it and the person is not looking at it.
export function maybeNotify(channel, item) {
  const payload = item && item.payload;
  if (!payload || (state.me && item.sender === state.me.id)) return;
  if (state.active === channel.id && windowFocused()) return;
  const level = effectiveNotify(channel);
  if (level === 'none' || (level !== 'all' && !mentionsMe(channel, item))) return;

  const fromAssistant = !!payload.ai;
  const sender = fromAssistant ? assistantName() : userName(item.sender);
  let title = sender;
  if (channel.kind !== 'direct' || fromAssistant) {
    title += ' in ' + (channel.kind === 'direct' ? userName(otherMember(channel)) : '#' + channelTitleSync(channel));
  }
  let body = 'New encrypted message';
  if (state.prefs.show_preview !== false) {
    body = plainText(payload.t) || (Array.isArray(payload.f) && payload.f.length ? 'Sent a file' : 'New message');
  }
  B.notify({ title, body, channel: channel.id, sound: state.prefs.play_sound !== false, kind: 'message' }).catch(() => {});
}

// ---------------------------------------------------------------- the badge

// Sends the launcher badge the number of unread mentions when it changed;
// the first drawing of the list always sends it.
export function updateBadge() {
  let sum = 0;
  for (const channel of state.channels.values()) sum += Number(channel.mentions) || 0;
  if (sum === lastBadge) return;
  lastBadge = sum;
  B.setBadge(sum).catch(() => {});
}

// ---------------------------------------------------------------- permission and banner

export async function refreshNotificationPermission() {
  let answer;
  try {
    answer = await B.notificationPermission();
  } catch (_) {
    answer = 'unsupported';
  }
  if (!PERMISSIONS.includes(answer)) answer = 'unsupported';
  if (answer === state.notificationPermission) return;
  state.notificationPermission = answer;
  // Should notifications be turned off again later, the banner comes back.
  if (answer === 'granted') store(NOTIFICATIONS_OFF_DISMISSED, undefined);
  if (state.keys) links.renderSidebar();
}

export function notificationsOff() {
  return state.notificationPermission === 'denied' || state.notificationPermission === 'default';
}

// Asks for the permission; after a refusal only the system's settings can
// give it, so those open instead.
export async function turnOnNotifications() {
  if (state.notificationPermission === 'denied') {
    try {
      await B.openNotificationSettings();
    } catch (error) {
      if (!isCancelled(error)) toast(explain(error), 'error');
    }
    return;
  }
  try {
    const answer = await B.requestNotifications();
    if (PERMISSIONS.includes(answer)) {
      state.notificationPermission = answer;
      if (answer === 'granted') store(NOTIFICATIONS_OFF_DISMISSED, undefined);
    }
  } catch (_) {
    // The permission stays as it was.
  }
  links.renderSidebar();
}

// The banner last made, kept while the permission it was made for holds.
let offBanner = null;

export function notificationsOffBanner() {
  const denied = state.notificationPermission === 'denied';
  if (offBanner && offBanner.denied === denied) return offBanner.node;
  const node = h('div', { class: 'callout warn conv-callout', role: 'status' },
    icon('bellOff'),
    h('div', { class: 'callout-text' },
      h('b', { text: 'Notifications are off' }),
      h('span', { text: "You won't get banners for new messages or calls." }),
      h('button', { class: 'link', type: 'button', text: denied ? "Turn on in your system's settings" : 'Turn on notifications', onclick: turnOnNotifications })),
    h('button', {
      class: 'icon-button small',
      type: 'button',
      title: 'Dismiss',
      'aria-label': 'Dismiss',
      onclick: () => {
        store(NOTIFICATIONS_OFF_DISMISSED, true);
        links.renderSidebar();
      },
    }, icon('close')));
  offBanner = { denied, node };
  return node;
}

export const NOTIFICATIONS_OFF_DISMISSED = 'kavri-chat:notifications-off-dismissed';

// A direct message is written to this one person: it always notifies.
export function effectiveNotify(channel) {
  if (channel.kind === 'direct') return 'all';
  const own = channel.notify || 'default';
  return own === 'default' ? state.prefs.notify_default : own;
}
