// The composer: its state per conversation, drafts, the mention menu and the
// mentions of a text, attaching files, sending (sealing, posting, the one
// retry after key changes, failures and "Try again"), editing, the link
// preview of an outgoing message, the assistant and typing frames.

import { state } from './state.js';
import { $, B, C, LINK_SOURCE, LINK_TAIL, busy, cleanName, clear, formatBytes, h, load, store } from './base.js';
import { icon } from './icons.js';
import { KAVRI_AI, aiAvatar, avatar, isMine, userName } from './people.js';
import { readThrough } from './counts.js';
import { explain, toast } from './failures.js';
import { isCancelled, openDialog } from './dialogs.js';
import { NO_CURRENT_KEY, channelKey, channelTitleSync, hasCurrentKey, myIdentityVersion, otherMember } from './trust.js';
import { addMessage, addPending, conv, drawTimeline, dropPending, hasId, index, nearBottom, timelineSoon } from './timeline.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  ensureRotated: null, // channels
  openSince: null, // sync
  refreshChannel: null, // sync
  renderSidebarSoon: null, // sidebar
  socketMark: null, // sync
};

const PREVIEW_WAIT_MS = 2500;
const TYPING_EVERY_MS = 3000;
const COMPOSER_MAX_PX = 220;
const MENTION_OPTIONS_MAX = 8;
const DEFAULT_ATTACHMENT_BYTES = 26214400;
const FILE_ID_LENGTH = 36;
// The server asked for a fresh look at the conversation before the next write.
const RESEND_CODES = ['key_changed', 'identity_changed', 'rotation_needed'];
// A 2xx answer without what it must carry.
export const MALFORMED_ANSWER = 'malformed-answer';

const KAVRI_AI_MENTION = /(?<![\p{L}\p{N}_@])@kavri\s?ai(?![\p{L}\p{N}_])/iu;
const EVERYONE_MENTION = /(?:^|(?<=\s))@(?:channel|here|everyone)\b/;
const MENTION_TERM = /(?:^|(?<=\s))@([A-Za-z0-9_.'-]{0,30})$/;
const FIRST_LINK = new RegExp(LINK_SOURCE);

const mentionPicks = new Map(); // "@" + display name -> user id picked from the menu
export let pendingFiles = []; // {name, state: "uploading" | "ready" | "error", meta}
const mentionMenu = { open: false, items: [], index: 0, start: 0 };
let lastTypingAt = -Infinity;
// The end of the last send of each conversation: sends post in order.
const sendQueues = new Map();
// Questions the assistant was asked about, by client id: each is asked once.
const askedQuestions = new Set();

// ---------------------------------------------------------------- state per conversation

export function renderComposerState() {
  const form = $('composer');
  const input = $('composer-input');
  const channel = state.channels.get(state.active);
  if (!channel) {
    form.hidden = true;
    return;
  }
  form.hidden = false;
  const locked = !hasCurrentKey(channel);
  input.disabled = locked;
  $('attach').disabled = locked;
  $('send').disabled = locked;
  input.placeholder = locked
    ? "Waiting for a teammate to share this conversation's key with you"
    : 'Message ' + (channel.kind === 'direct' ? userName(otherMember(channel)) : '#' + channelTitleSync(channel));
  if (input.dataset.channel !== String(channel.id)) {
    const draft = load(draftKey(channel.id), '');
    input.value = typeof draft === 'string' ? draft : '';
    input.dataset.channel = String(channel.id);
    mentionPicks.clear();
    pendingFiles = [];
    renderPendingFiles();
    autosize();
    updateAIHint();
    closeMentionMenu();
  }
}

function autosize() {
  const input = $('composer-input');
  input.style.height = 'auto';
  input.style.height = Math.min(input.scrollHeight, COMPOSER_MAX_PX) + 'px';
}

function asksKavriAI(text) {
  return !!state.ai && KAVRI_AI_MENTION.test(text);
}

function updateAIHint() {
  $('ai-hint').hidden = !asksKavriAI($('composer-input').value);
}

export function composerInput() {
  autosize();
  updateAIHint();
  updateMentionMenu();
  sendTyping();
}

function sendTyping() {
  const now = Date.now();
  if (now - lastTypingAt < TYPING_EVERY_MS || state.socket !== 'open' || state.active === null || state.active === undefined) return;
  lastTypingAt = now;
  B.socketSend({ type: 'typing', channel: state.active }).catch(() => {});
}

// Keys of the text area; true when the composer took the key.
export function composerKey(event) {
  const input = $('composer-input');
  if (mentionMenu.open) {
    const count = mentionMenu.items.length;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      mentionMenu.index = (mentionMenu.index + (event.key === 'ArrowDown' ? 1 : count - 1)) % count;
      drawMentionMenu();
    } else if (event.key === 'Enter' || event.key === 'Tab') {
      pickMention(mentionMenu.items[mentionMenu.index]);
    } else if (event.key === 'Escape') {
      closeMentionMenu();
    } else {
      return false;
    }
    event.preventDefault();
    return true;
  }
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing && event.keyCode !== 229) {
    event.preventDefault();
    sendCurrent();
    return true;
  }
  if (event.key === 'ArrowUp' && input.value === '') {
    const channel = state.channels.get(state.active);
    const item = channel && newestEditable(conv(channel.id));
    if (!item) return false;
    event.preventDefault();
    editMessage(channel, item);
    return true;
  }
  return false;
}

// The newest of my messages that its row offers to edit.
function newestEditable(entry) {
  for (let i = entry.items.length - 1; i >= 0; i--) {
    const item = entry.items[i];
    if (item.kind === 'message' && isMine(item) && item.payload && !item.payload.ai && hasId(item) && !item.pending && !item.deleted) {
      return item;
    }
  }
  return null;
}

// ---------------------------------------------------------------- mentions

function otherMembers(channel) {
  const me = state.me ? state.me.id : null;
  return (Array.isArray(channel.members) ? channel.members : [])
    .map((member) => member.user)
    .filter((id) => id !== me && state.users.has(id));
}

function updateMentionMenu() {
  const input = $('composer-input');
  const channel = state.channels.get(state.active);
  const found = channel && MENTION_TERM.exec(input.value.slice(0, input.selectionStart));
  if (!found) {
    closeMentionMenu();
    return;
  }
  const term = found[1].toLowerCase();
  const options = otherMembers(channel)
    .filter((id) => userName(id).toLowerCase().includes(term))
    .map((id) => ({ kind: 'person', id, name: userName(id) }));
  if (channel.kind !== 'direct' && 'channel'.startsWith(term)) options.push({ kind: 'channel', name: 'channel', note: 'Notify everyone here' });
  if (state.ai && ['kavri', 'ai', 'kavriai'].some((word) => word.startsWith(term))) {
    const assistant = { kind: 'ai', name: KAVRI_AI, note: 'Answers this message' };
    if (term) options.unshift(assistant);
    else options.push(assistant);
  }
  if (!options.length) {
    closeMentionMenu();
    return;
  }
  Object.assign(mentionMenu, { open: true, items: options.slice(0, MENTION_OPTIONS_MAX), index: 0, start: found.index });
  drawMentionMenu();
}

function drawMentionMenu() {
  const menu = clear($('mention-menu'));
  menu.hidden = false;
  mentionMenu.items.forEach((option, at) => {
    let mark;
    if (option.kind === 'ai') mark = aiAvatar('sm');
    else if (option.kind === 'person') mark = avatar(option.id, 'sm');
    else mark = h('span', { class: 'conv-hash' }, icon('hash'));
    menu.appendChild(h('button', {
      class: at === mentionMenu.index ? 'mention-option active' : 'mention-option',
      type: 'button',
      role: 'option',
      'aria-selected': String(at === mentionMenu.index),
      // The text area keeps the focus.
      onmousedown: (event) => event.preventDefault(),
      onclick: () => pickMention(option),
    }, mark, h('span', { text: option.name }), option.note ? h('small', { text: option.note }) : null));
  });
}

function pickMention(option) {
  if (!option) return;
  const input = $('composer-input');
  const caret = input.selectionStart;
  const inserted = '@' + option.name + ' ';
  input.value = input.value.slice(0, mentionMenu.start) + inserted + input.value.slice(caret);
  const after = mentionMenu.start + inserted.length;
  input.setSelectionRange(after, after);
  if (option.kind === 'person') mentionPicks.set('@' + option.name, option.id);
  closeMentionMenu();
  keepDraft();
  autosize();
  updateAIHint();
  input.focus();
}

export function closeMentionMenu() {
  Object.assign(mentionMenu, { open: false, items: [], index: 0 });
  const menu = $('mention-menu');
  menu.hidden = true;
  clear(menu);
}

export function composeMentions(text, channel) {
  const m = [];
  for (const [mention, id] of mentionPicks) if (text.includes(mention) && !m.includes(id)) m.push(id);
  const people = otherMembers(channel).map((id) => {
    const user = state.users.get(id);
    return { id, name: user.name || '', email: user.email || '' };
  });
  for (const id of typedMentions(text, people)) if (!m.includes(id)) m.push(id);
  return { m, e: EVERYONE_MENTION.test(text) };
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export function typedMentions(text, people) {
  if (!text.includes('@')) return [];
  const firstOf = (person) => person.name.trim().split(/\s+/)[0].toLowerCase();
  const firsts = new Map();
  for (const person of people) firsts.set(firstOf(person), (firsts.get(firstOf(person)) || 0) + 1);
  const said = (name) => !!name &&
    new RegExp('(?<![\\p{L}\\p{N}_@])@' + escapeRegExp(name) + '(?![\\p{L}\\p{N}_])', 'iu').test(text);
  return people.filter((person) => {
    const first = firstOf(person);
    return said(person.name.trim()) ||
      (firsts.get(first) === 1 && said(person.name.trim().split(/\s+/)[0])) ||
      said(person.email.split('@')[0]);
  }).map((person) => person.id);
}

// ---------------------------------------------------------------- files

export function addFiles(fileList) {
  const channel = state.channels.get(state.active);
  if (!channel || !hasCurrentKey(channel)) return;
  const limit = Number(state.limits && state.limits.attachment_bytes) || DEFAULT_ATTACHMENT_BYTES;
  for (const file of Array.from(fileList || [])) {
    if (file.size > limit) {
      toast(cleanName(file.name) + ' is over ' + formatBytes(limit) + '.', 'error');
      continue;
    }
    const pending = { name: file.name, state: 'uploading', meta: null };
    pendingFiles.push(pending);
    renderPendingFiles();
    prepareFile(channel.id, file, pending);
  }
}

async function prepareFile(channelId, file, pending) {
  try {
    const sealed = await C.encryptFile(new Uint8Array(await file.arrayBuffer()));
    const answer = await B.upload(channelId, sealed.data);
    if (!answer || typeof answer.id !== 'string' || answer.id.length !== FILE_ID_LENGTH) throw new Error(MALFORMED_ANSWER);
    pending.meta = { id: answer.id, n: file.name, s: file.size, y: file.type || 'application/octet-stream', k: sealed.key, h: sealed.sha };
    pending.state = 'ready';
  } catch (error) {
    pending.state = 'error';
    toast(explain(error), 'error');
  }
  renderPendingFiles();
}

function renderPendingFiles() {
  const strip = clear($('attachments'));
  strip.hidden = pendingFiles.length === 0;
  for (const pending of pendingFiles) {
    let suffix = '';
    if (pending.state === 'uploading') suffix = ' · encrypting';
    else if (pending.state === 'error') suffix = ' · failed';
    strip.appendChild(h('div', { class: pending.state === 'error' ? 'pending-file error' : 'pending-file' },
      icon('file'),
      h('span', { text: cleanName(pending.name) + suffix }),
      h('button', {
        class: 'icon-button small',
        type: 'button',
        title: 'Remove',
        'aria-label': 'Remove',
        onclick: () => {
          pendingFiles = pendingFiles.filter((other) => other !== pending);
          renderPendingFiles();
        },
      }, icon('close'))));
  }
}

// ---------------------------------------------------------------- sending

export function sendCurrent() {
  const channel = state.channels.get(state.active);
  if (!channel || !hasCurrentKey(channel) || !state.me) return;
  const input = $('composer-input');
  const text = input.value.replace(/\s+$/, '');
  if (!text && !pendingFiles.length) return;
  if (pendingFiles.some((file) => file.state === 'uploading')) {
    toast('Wait for the files to finish encrypting.');
    return;
  }
  const files = pendingFiles.filter((file) => file.state === 'ready');
  if (!text && !files.length) return;

  const { m, e } = composeMentions(text, channel);
  const payload = { t: text, m, e, ts: Date.now() };
  if (asksKavriAI(text)) payload.a = true;
  if (files.length) payload.f = files.map((file) => file.meta);

  input.value = '';
  store(draftKey(channel.id), undefined);
  mentionPicks.clear();
  pendingFiles = [];
  renderPendingFiles();
  autosize();
  updateAIHint();
  closeMentionMenu();

  const item = {
    client_id: C.uuid(),
    sender: state.me.id,
    kind: 'message',
    created_at: new Date().toISOString(),
    payload,
    pending: true,
    attachments: files.map((file) => file.meta.id),
  };
  addPending(channel.id, item);
  if (state.active === channel.id) drawTimeline(true);

  // The preview's wait starts now; the post waits for the sends before it.
  const link = firstLink(text);
  const preview = link ? previewOf(link) : null;
  return afterEarlierSends(channel.id, async () => {
    const lp = preview && (await preview);
    if (lp) item.payload.lp = lp;
    await deliver(channel, item);
  });
}

function afterEarlierSends(channelId, send) {
  const previous = sendQueues.get(channelId) || Promise.resolve();
  const done = previous.then(send).catch((error) => console.warn('Kavri Chat: a send did not finish', error));
  sendQueues.set(channelId, done);
  done.then(() => {
    if (sendQueues.get(channelId) === done) sendQueues.delete(channelId);
  });
  return done;
}

// The link a message shows first, less the punctuation after it.
function firstLink(text) {
  const found = FIRST_LINK.exec(text);
  if (!found) return null;
  const link = found[0].replace(LINK_TAIL, '');
  return /^https?:\/\/./.test(link) ? link : null;
}

// The preview card of a link, or null when none comes within the wait.
function previewOf(link) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), PREVIEW_WAIT_MS);
    B.linkPreview(link).then((preview) => {
      clearTimeout(timer);
      if (!preview || typeof preview.t !== 'string' || !preview.t) resolve(null);
      else {
        resolve({
          u: typeof preview.u === 'string' ? preview.u : link,
          t: preview.t,
          d: typeof preview.d === 'string' ? preview.d : '',
          s: typeof preview.s === 'string' ? preview.s : '',
        });
      }
    }, () => {
      clearTimeout(timer);
      resolve(null);
    });
  });
}

// Redraws the conversation when it is open: to the end only when the view
// was there.
function redrawIfOpen(channelId) {
  const entry = state.convs.get(channelId);
  if (state.active === channelId && entry && entry.loaded) timelineSoon(nearBottom());
}

// The record to write with: rotated first when the server asks for it.
function writableRecord(channel) {
  return typeof ensureRotated === 'function' ? links.ensureRotated(channel) : channel;
}

async function sealFor(channel, item, payload) {
  const version = channel.key_version;
  const key = await channelKey(channel, version);
  if (!key) throw new Error(NO_CURRENT_KEY);
  const sealed = await C.seal({
    key,
    kind: 'msg',
    channelId: channel.uid,
    version,
    senderId: state.me.id,
    senderIdv: myIdentityVersion(),
    itemId: item.client_id,
    payload,
    signPrivate: state.keys.sign,
  });
  return { version, sealed };
}

export async function deliver(channel, item, retried) {
  const channelId = channel.id;
  try {
    const record = await writableRecord(state.channels.get(channelId) || channel);
    const { version, sealed } = await sealFor(record, item, item.payload);
    const payload = item.payload;
    const mark = links.socketMark();
    const answer = await B.api('POST', 'channels/' + channelId + '/messages', {
      client_id: item.client_id,
      key_version: version,
      sender_identity_version: myIdentityVersion(),
      iv: sealed.iv,
      ct: sealed.ct,
      sig: sealed.sig,
      attachments: Array.isArray(item.attachments) ? item.attachments : [],
      kind: item.kind || 'message',
      notify: { m: Array.isArray(payload.m) ? payload.m : [], e: !!payload.e },
    });
    if (!answer || !Number.isSafeInteger(answer.id)) throw new Error(MALFORMED_ANSWER);
    delete item.pending;
    delete item.failed;
    item.id = answer.id;
    if (answer.created_at) item.created_at = answer.created_at;
    item.key_version = Number.isSafeInteger(answer.key_version) ? answer.key_version : version;
    item.sender_identity_version = Number.isSafeInteger(answer.sender_identity_version) ? answer.sender_identity_version : myIdentityVersion();
    const entry = state.convs.get(channelId);
    if (entry) {
      index(entry, item);
      // Only while the socket stayed open does everything before this id
      // arrive live; otherwise catching up still starts below it.
      if (links.openSince(mark)) entry.lastId = Math.max(entry.lastId, item.id);
    }
    const latest = state.channels.get(channelId);
    if (latest) {
      readThrough(latest, item.id);
      if (item.kind !== 'reaction' && item.id >= (Number(latest.last_message_id) || 0)) {
        latest.last_message_id = item.id;
        latest.last_message_at = item.created_at;
      }
    }
    if (payload.a && !payload.ai && !askedQuestions.has(item.client_id)) {
      askedQuestions.add(item.client_id);
      item.askedKavriAI = true;
      askKavriAI(latest || record, item);
    }
  } catch (error) {
    if (!retried && error && RESEND_CODES.includes(error.code)) {
      const fresh = await links.refreshChannel(channelId);
      if (fresh) return deliver(fresh, item, true);
    }
    delete item.pending;
    item.failed = true;
    if (!isCancelled(error)) toast(explain(error), 'error');
  }
  redrawIfOpen(channelId);
  links.renderSidebarSoon();
}

export function retrySend(channel, item) {
  item.pending = true;
  delete item.failed;
  if (state.active === channel.id) drawTimeline(false);
  return deliver(state.channels.get(channel.id) || channel, item);
}

// ---------------------------------------------------------------- editing

// The edited payload: the new text and its mentions; everything else as it was.
function editedPayload(old, text, channel) {
  const { m, e } = composeMentions(text, channel);
  const payload = { t: text, m, e };
  for (const [key, value] of Object.entries(old)) if (!(key in payload)) payload[key] = value;
  return payload;
}

export function editMessage(channel, item) {
  openDialog({
    title: 'Edit message',
    render(body, close) {
      const area = h('textarea', { rows: 5, 'aria-label': 'Message' });
      area.value = item.payload && typeof item.payload.t === 'string' ? item.payload.t : '';
      const save = h('button', { class: 'primary', type: 'submit', text: 'Save' });
      body.appendChild(h('form', {
        class: 'form',
        onsubmit: async (event) => {
          event.preventDefault();
          const text = area.value.trim();
          const files = Array.isArray(item.payload.f) && item.payload.f.length > 0;
          if (!text && !files) {
            toast('A message cannot be empty. Delete it instead.', 'error');
            return;
          }
          busy(save, true, 'Encrypting…');
          try {
            const record = await writableRecord(state.channels.get(channel.id) || channel);
            const { version, sealed } = await sealFor(record, item, editedPayload(item.payload, text, record));
            const saved = await B.api('PATCH', 'messages/' + item.id, {
              key_version: version,
              sender_identity_version: myIdentityVersion(),
              iv: sealed.iv,
              ct: sealed.ct,
              sig: sealed.sig,
            });
            if (!saved || saved.id !== item.id) throw new Error(MALFORMED_ANSWER);
            await addMessage(record, saved, false);
            close();
          } catch (error) {
            if (!isCancelled(error)) toast(explain(error), 'error');
            busy(save, false);
          }
        },
      }, area, h('div', { class: 'dialog-actions' },
        h('button', { class: 'secondary', type: 'button', text: 'Cancel', onclick: close }),
        save)));
    },
  });
}

// ---------------------------------------------------------------- the assistant

async function askKavriAI(channel, question) {
  const channelId = channel.id;
  const answer = {
    client_id: C.uuid(),
    sender: state.me.id,
    kind: 'message',
    created_at: new Date().toISOString(),
    payload: { t: '', ai: { q: question.id }, ts: Date.now() },
    pending: true,
    thinking: true,
    question,
  };
  addPending(channelId, answer);
  redrawIfOpen(channelId);
  try {
    const reply = await B.api('POST', 'ai/reply', { channel: channelId, message: question.id, text: question.payload.t });
    if (!reply || typeof reply.reply !== 'string') throw new Error(MALFORMED_ANSWER);
    answer.payload.t = reply.reply;
    delete answer.thinking;
    answer.created_at = new Date().toISOString();
    await deliver(state.channels.get(channelId) || channel, answer);
  } catch (error) {
    delete answer.thinking;
    delete answer.pending;
    answer.aiFailed = explain(error);
    redrawIfOpen(channelId);
  }
}

export function retryKavriAI(channel, answer) {
  dropPending(channel.id, answer);
  return askKavriAI(state.channels.get(channel.id) || channel, answer.question);
}

const DRAFT_KEY = 'kavri-chat:draft:';

// Drafts belong to one account on one server: "kavri-chat:draft:", the
// server's origin, ":", my user id, ":" and the conversation's id.
function draftsKey() {
  return DRAFT_KEY + (state.config && state.config.origin ? state.config.origin : '') + ':' + (state.me ? state.me.id : '') + ':';
}

export function draftKey(channelId) {
  return draftsKey() + channelId;
}

// Keeps the composer's text as the open conversation's draft; an empty text
// leaves no draft.
export function keepDraft() {
  const input = $('composer-input');
  if (state.active !== null && state.active !== undefined && state.me) {
    store(draftKey(state.active), input.value ? input.value : undefined);
  }
}

// Forgets every draft of the signed-in account.
export function forgetDrafts() {
  if (!state.me) return;
  const prefix = draftsKey();
  try {
    for (let i = localStorage.length - 1; i >= 0; i--) {
      const key = localStorage.key(i);
      if (key !== null && key.startsWith(prefix)) localStorage.removeItem(key);
    }
  } catch (_) {
    // Storage unavailable: nothing is kept either.
  }
}
