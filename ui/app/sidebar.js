// The conversation list: my footer with the connecting spinner, the two
// sections of conversations with their marks and menus, avatars, and the
// dialogs that start a channel or a direct conversation.

import { state } from './state.js';
import { $, B, append, busy, clear, debounce, h, load } from './base.js';
import { icon } from './icons.js';
import { avatar, userName } from './people.js';
import { decorate, readAll } from './counts.js';
import { explain, toast } from './failures.js';
import { isCancelled, openContextMenu, openDialog } from './dialogs.js';
import { channelMeta, channelTitleSync, hasCurrentKey, metaPending, otherMember, refreshDirectory, reviewPins } from './trust.js';
import { renderHeader, selectChannel } from './timeline.js';
import { NOTIFICATIONS_OFF_DISMISSED, effectiveNotify, notificationsOff, notificationsOffBanner, updateBadge } from './unread.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  createChannel: null, // channels
  inviteDialog: null, // details
  leaveChannel: null, // details
  openDirect: null, // channels
  organizationMembers: null, // channels
  renameDialog: null, // details
  renderComposerState: null, // composer
  renderDetails: null, // details
};

const CONNECTING_GRACE_MS = 800;
// Anything, an at sign, anything, a dot, anything: no white space or second at sign.
const EMAIL_LIKE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// Ids of the channels whose name is being decrypted.
export const metaLoading = new Set();

// ---------------------------------------------------------------- order and levels

// Newest first: by the last message's time, else the creation time, compared
// as texts; equal times put the higher id first.
export function sortedChannels() {
  const when = (channel) => channel.last_message_at || channel.created_at || '';
  return [...state.channels.values()].sort((a, b) => {
    const x = when(a);
    const y = when(b);
    if (x !== y) return x > y ? -1 : 1;
    return Number(b.id) - Number(a.id);
  });
}

export function defaultLevelName(level) {
  if (level === 'all') return 'All messages';
  if (level === 'none') return 'Direct messages only';
  return 'Mentions and DMs';
}

// ---------------------------------------------------------------- avatars

// ---------------------------------------------------------------- my footer

export function renderMe() {
  const box = clear($('me'));
  if (!state.me) return;
  append(box, [avatar(state.me.id), h('span', { class: 'me-text' }, h('b', { text: state.me.name || '' }))]);
  if (state.socket === 'open') {
    state.socketDownSince = 0;
    return;
  }
  const now = Date.now();
  if (!state.socketDownSince) state.socketDownSince = now;
  let tip = 'Connecting…';
  if (state.socketFailures >= 3 && state.socketDetail) tip += ' (' + state.socketDetail + ')';
  const spinner = h('span', { class: 'connecting', role: 'status', 'aria-label': 'Connecting', title: tip });
  // The fade-in waits out what is left of the grace time; the turning starts
  // at once, so a redraw while still down carries on where it was.
  const wait = Math.max(0, CONNECTING_GRACE_MS - (now - state.socketDownSince));
  spinner.style.animationDelay = wait + 'ms, 0ms';
  box.appendChild(spinner);
}

// ---------------------------------------------------------------- the list

const CONVERSATION_GROUPS = [
  { title: 'Channels', kind: 'channel', button: 'New channel', empty: 'Start a channel', open: () => newChannelDialog() },
  { title: 'Direct messages', kind: 'direct', button: 'New message', empty: 'Message a teammate', open: () => newDirectDialog() },
];

// The list's standing parts: the two sections with their heads and empty
// buttons, made once, and one row per conversation, kept by its id. A
// drawing moves and updates them in place instead of making them again, so
// the keyboard focus and a press in progress (a click whose release is yet
// to come) survive the drawings that live events make.
let listView = null;

function conversationList(list) {
  if (listView && listView.list === list) return listView;
  const groups = CONVERSATION_GROUPS.map((group) => {
    const head = h('div', { class: 'conv-group-head' },
      h('span', { text: group.title }),
      h('button', { class: 'icon-button small', type: 'button', title: group.button, 'aria-label': group.button, onclick: group.open }, icon('plus')));
    const empty = h('button', { class: 'conv-empty', type: 'button', text: group.empty, onclick: group.open });
    return { group, head, empty, node: h('div', { class: 'conv-group' }, head) };
  });
  listView = { list, groups, rows: new Map() };
  return listView;
}

// Puts exactly `wanted` into `parent`, in that order, moving only what is
// out of place and taking out the rest.
function arrangeChildren(parent, wanted) {
  let cursor = parent.firstChild;
  for (const node of wanted) {
    if (node === cursor) {
      cursor = cursor.nextSibling;
      continue;
    }
    parent.insertBefore(node, cursor);
  }
  while (cursor) {
    const next = cursor.nextSibling;
    parent.removeChild(cursor);
    cursor = next;
  }
}

// The conversation's row as it should read now, in the element already on
// screen for it: parts that read the same stay as they are.
function keptRow(view, channel) {
  const fresh = conversationRow(channel);
  const kept = view.rows.get(channel.id);
  if (!kept) {
    view.rows.set(channel.id, fresh);
    return fresh;
  }
  if (kept.className !== fresh.className) kept.className = fresh.className;
  const old = [...kept.childNodes];
  arrangeChildren(kept, [...fresh.childNodes].map((node, i) => (old[i] && old[i].isEqualNode(node) ? old[i] : node)));
  return kept;
}

export function renderSidebar() {
  const list = $('conversations');
  const focus = listFocus(list);
  const view = conversationList(list);
  const banner = notificationsOff() && !load(NOTIFICATIONS_OFF_DISMISSED, false) ? notificationsOffBanner() : null;
  arrangeChildren(list, [banner, ...view.groups.map((part) => part.node)].filter(Boolean));

  const filter = String(state.filter || '').trim().toLowerCase();
  const shown = sortedChannels().filter((channel) => !filter || channelTitleSync(channel).toLowerCase().includes(filter));
  const drawn = new Set();
  for (const part of view.groups) {
    const rows = shown.filter((channel) => channel.kind === part.group.kind).map((channel) => {
      drawn.add(channel.id);
      return keptRow(view, channel);
    });
    arrangeChildren(part.node, [part.head, ...rows, rows.length || filter ? null : part.empty].filter(Boolean));
  }
  for (const id of [...view.rows.keys()]) if (!drawn.has(id)) view.rows.delete(id);

  for (const channel of state.channels.values()) {
    if (metaLoading.has(channel.id) || !metaPending(channel)) continue;
    metaLoading.add(channel.id);
    Promise.resolve()
      .then(() => channelMeta(channel))
      .catch(() => null)
      .then(() => {
        metaLoading.delete(channel.id);
        renderSidebarSoon();
        if (state.active === channel.id) {
          renderHeader();
          links.renderComposerState();
          links.renderDetails();
        }
      });
  }

  restoreListFocus(list, focus);
  updateBadge();
}

// Where the keyboard focus is in the list, so that a drawing of the list
// (any live event makes one) does not take it away: the conversation's row,
// or the place of any other button.
function listFocus(list) {
  const focused = document.activeElement;
  if (!focused || focused === list || !list.contains(focused)) return null;
  if (focused.dataset.channel) return { channel: focused.dataset.channel };
  return { index: [...list.querySelectorAll('button')].indexOf(focused) };
}

function restoreListFocus(list, focus) {
  if (!focus) return;
  const buttons = [...list.querySelectorAll('button')];
  const target = focus.channel !== undefined
    ? buttons.find((b) => b.dataset.channel === focus.channel)
    : buttons[focus.index];
  if (target) target.focus({ preventScroll: true });
}

// Bursts of changes (live events, opened names) make one drawing.
export const renderSidebarSoon = debounce(renderSidebar, 30);

function conversationRow(channel) {
  let classes = 'conv-row';
  if (channel.id === state.active) classes += ' active';
  if (channel.unread > 0) classes += ' unread';
  if (effectiveNotify(channel) === 'none') classes += ' muted';
  let mark = null;
  if (channel.mentions > 0) mark = h('span', { class: 'badge', text: String(channel.mentions) });
  else if (channel.unread > 0) mark = h('span', { class: 'dot', role: 'img', 'aria-label': 'Unread' });
  return h('button', {
    class: classes,
    type: 'button',
    'data-channel': String(channel.id),
    // The row outlives this record: the handlers look up the latest one.
    onclick: () => selectChannel(channel.id),
    oncontextmenu: (event) => {
      event.preventDefault();
      openContextMenu(event, channelMenuItems(state.channels.get(channel.id) || channel));
    },
  },
  channel.kind === 'direct' ? avatar(otherMember(channel), 'sm') : h('span', { class: 'conv-hash' }, icon('hash')),
  h('span', { class: 'conv-name', text: channelTitleSync(channel) }),
  channel.call ? h('span', { class: 'conv-call', title: 'Call in progress' }, icon('phone')) : null,
  mark);
}

// ---------------------------------------------------------------- the row's menu

function channelMenuItems(channel) {
  const items = [
    { label: 'Open', icon: 'hash', action: () => selectChannel(channel.id) },
    {
      label: 'Details',
      action: () => {
        state.detailsOpen = true;
        selectChannel(channel.id);
        renderHeader();
        links.renderDetails();
      },
    },
  ];
  if (channel.unread > 0) items.push({ label: 'Mark as read', action: () => markChannelRead(channel) });
  if (channel.kind !== 'channel') return items;

  const own = channel.notify || 'default';
  items.push('-', { heading: 'Notifications' });
  for (const [level, label] of [
    ['default', 'My default (' + defaultLevelName(state.prefs.notify_default) + ')'],
    ['all', 'All messages'],
    ['mentions', 'Mentions only'],
    ['none', 'Nothing (mute)'],
  ]) {
    items.push({ label, checked: own === level, action: () => setChannelNotify(channel, level) });
  }
  items.push('-');
  if (channel.role === 'owner' && hasCurrentKey(channel)) {
    items.push({ label: 'Edit name and topic', action: () => links.renameDialog(channel) });
    items.push({ label: 'Add people', icon: 'plus', action: () => links.inviteDialog(channel) });
  }
  if (!channel.everyone) {
    items.push({ label: 'Leave ' + channelTitleSync(channel), danger: true, action: () => links.leaveChannel(channel) });
  }
  return items;
}

export async function setChannelNotify(channel, level) {
  try {
    const fresh = await B.api('PUT', 'channels/' + channel.id + '/notify', { notify: level });
    state.channels.set(fresh.id, decorate(fresh, state.channels.get(fresh.id)));
    renderSidebar();
    if (state.active === fresh.id) links.renderDetails();
  } catch (error) {
    if (!isCancelled(error)) toast(explain(error), 'error');
  }
}

export async function markChannelRead(channel) {
  const record = state.channels.get(channel.id) || channel;
  const last = record.last_message_id;
  if (!last) return;
  try {
    await B.api('POST', 'channels/' + record.id + '/read', { message: last });
    // The record may have been replaced while the mark was on its way.
    const latest = state.channels.get(record.id) || record;
    readAll(latest, last);
    renderSidebar();
  } catch (error) {
    if (!isCancelled(error)) toast(explain(error), 'error');
  }
}

// ---------------------------------------------------------------- dialogs

function matchesPerson(user, text) {
  return !text || ((user.name || '') + ' ' + (user.email || '')).toLowerCase().includes(text);
}

export function personText(name, line) {
  return h('span', { class: 'person-text' }, h('b', { text: name || '' }), h('span', { text: line || '' }));
}

export function newChannelDialog() {
  openDialog({
    title: 'New channel',
    render(body, close) {
      const name = h('input', { type: 'text', maxlength: 80, placeholder: 'incident-response', required: true, autocomplete: 'off' });
      const topic = h('input', { type: 'text', maxlength: 200, placeholder: 'What it is for (optional)', autocomplete: 'off' });
      const picker = peoplePicker([state.me.id]);
      const people = h('div', { class: 'field' }, h('span', { text: 'People' }), picker.node);
      const org = state.organization;
      let everyone = null;
      let everyoneRow = null;
      if (org && !org.personal) {
        everyone = h('input', { type: 'checkbox', onchange: () => { people.hidden = everyone.checked; } });
        everyoneRow = h('label', { class: 'check' }, everyone,
          'Everyone at ' + (org.name || '') + '. People who join later are added automatically.');
      }
      const error = h('p', { class: 'form-error', role: 'alert', hidden: true });
      const submit = h('button', { class: 'primary', type: 'submit', text: 'Create channel' });
      const form = h('form', {
        class: 'form',
        onsubmit: async (event) => {
          event.preventDefault();
          error.hidden = true;
          const chosenName = name.value.trim();
          if (!chosenName || submit.disabled) return;
          busy(submit, true, 'Encrypting…');
          try {
            const forEveryone = !!(everyone && everyone.checked);
            const members = forEveryone ? links.organizationMembers(org.id) : picker.selected();
            const channel = await links.createChannel('channel', members,
              { name: chosenName, topic: topic.value.trim() }, forEveryone ? { everyone: true } : {});
            close();
            selectChannel(channel.id);
          } catch (failure) {
            busy(submit, false);
            if (isCancelled(failure)) return;
            error.textContent = explain(failure);
            error.hidden = false;
          }
        },
      },
      h('label', { class: 'field' }, 'Name', name),
      h('label', { class: 'field' }, 'Topic', topic),
      everyoneRow,
      people,
      h('p', { class: 'form-note' }, icon('lock'),
        ' The name, topic and every message are encrypted. The server sees who is in the channel, not what it is called.'),
      error,
      h('div', { class: 'dialog-actions' },
        h('button', { class: 'secondary', type: 'button', text: 'Cancel', onclick: close }),
        submit));
      body.appendChild(form);
    },
  });
}

export function newDirectDialog() {
  openDialog({
    title: 'New message',
    render(body, close) {
      const search = h('input', { type: 'search', placeholder: 'Find a teammate', 'aria-label': 'Find a teammate', autocomplete: 'off' });
      const list = h('div', { class: 'people-list' });
      let opening = false;
      async function choose(user) {
        if (opening) return;
        opening = true;
        try {
          const channel = await links.openDirect(user.id);
          close();
          selectChannel(channel.id);
        } catch (error) {
          if (!isCancelled(error)) toast(explain(error), 'error');
        } finally {
          opening = false;
        }
      }
      function draw() {
        clear(list);
        const text = search.value.trim().toLowerCase();
        for (const user of state.users.values()) {
          if (user.id === state.me.id || !matchesPerson(user, text)) continue;
          list.appendChild(h('button', { class: 'person', type: 'button', disabled: !user.identity, onclick: () => choose(user) },
            avatar(user.id),
            personText(userName(user.id), user.identity ? user.email : 'Has not set up Kavri Chat yet')));
        }
      }
      search.addEventListener('input', draw);
      append(body, [search, list]);
      draw();
      Promise.resolve(refreshDirectory()).catch(() => {}).then(() => { if (list.isConnected) draw(); });
    },
  });
}

// The people picker: people of the directory by name, and anyone with an
// account by their full e-mail address. Lives as long as its dialog.
export function peoplePicker(exclude) {
  const excluded = new Set(exclude || []);
  const chosen = new Set();
  // Addresses looked up successfully or on their way; a failure forgets its own.
  const asked = new Set();
  const search = h('input', { type: 'search', placeholder: 'Name, or an email address', 'aria-label': 'Name, or an email address', autocomplete: 'off' });
  const status = h('p', { class: 'picker-status', role: 'status', hidden: true });
  const list = h('div', { class: 'people-list compact' });
  const node = h('div', { class: 'picker' }, search, status, list);
  const lookUpSoon = debounce(lookUp, 350);

  function showStatus(text) {
    status.textContent = text;
    status.hidden = !text;
  }

  function row(user) {
    const warned = user.trust === 'mismatch';
    const box = h('input', {
      type: 'checkbox',
      checked: chosen.has(user.id),
      disabled: warned,
      onchange: () => { if (box.checked) chosen.add(user.id); else chosen.delete(user.id); },
    });
    let line = user.email;
    if (!user.identity) line = 'Not in Kavri Chat yet: gets access when they first open it';
    else if (warned) line = 'Key warning: check their fingerprint';
    return h('label', { class: warned ? 'person disabled' : 'person' }, box, avatar(user.id), personText(userName(user.id), line));
  }

  // Typing starts the look-up of an address; the redraws that follow a
  // look-up or a directory refresh do not, or a failing address would be
  // asked for again and again.
  function draw(typed) {
    const text = search.value.trim().toLowerCase();
    const address = EMAIL_LIKE.test(text);
    if (address && typed) lookUpSoon(text);
    else if (!text) showStatus('');
    clear(list);
    const rows = [];
    for (const user of state.users.values()) {
      if (user.id === state.me.id || excluded.has(user.id)) continue;
      if (chosen.has(user.id) || matchesPerson(user, text)) rows.push(row(user));
    }
    if (!rows.length && text && !address) {
      list.appendChild(h('p', { class: 'people-none', text: 'Nobody by that name here. To reach someone at another company, type their full email address.' }));
    }
    append(list, rows);
  }

  async function lookUp(address) {
    if (asked.has(address)) return;
    asked.add(address);
    showStatus('Looking up ' + address + '…');
    try {
      const user = await B.api('POST', 'people', { email: address });
      state.users.set(user.id, user);
      await reviewPins();
      const known = state.users.get(user.id) || user;
      if (known.trust !== 'mismatch' && known.id !== state.me.id && !excluded.has(known.id)) chosen.add(known.id);
      showStatus(known.identity ? '' : (known.name || address) + ' has not opened Kavri Chat yet. Add them now and they get access when they do.');
    } catch (error) {
      asked.delete(address);
      showStatus(error && error.status === 404 ? 'No Kavri Chat account uses ' + address + '.' : explain(error));
    }
    if (node.isConnected) draw();
  }

  search.addEventListener('input', () => draw(true));
  search.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || !EMAIL_LIKE.test(search.value.trim().toLowerCase())) return;
    event.preventDefault();
    draw(true);
  });
  draw(false);
  Promise.resolve(refreshDirectory()).catch(() => {}).then(() => { if (node.isConnected) draw(); });
  return { node, selected: () => [...chosen] };
}

