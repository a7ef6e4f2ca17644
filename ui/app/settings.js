// Settings: one wide dialog with a column of tabs. Notifications and their
// per-channel levels, the theme, my fingerprint, the linked devices with
// signing them (or this one) out, and the update check where this copy can
// update itself. Every tab is drawn from `state` when it is shown.

import { state } from './state.js';
import { B, append, busy, clear, deviceKind, h, sameDay, store, systemName, thisDevice, timeFormat } from './base.js';
import { icon } from './icons.js';
import { explain, toast } from './failures.js';
import { confirmDialog, openDialog } from './dialogs.js';
import { THEME_KEY, applyTheme, themeChoice } from './theme.js';
import { channelTitleSync, fingerprintOf, myRecord } from './trust.js';
import { environmentLabel } from './gate.js';
import { localKeysKey } from './keys.js';
import { MALFORMED_ANSWER } from './composer.js';
import { refreshNotificationPermission, turnOnNotifications } from './unread.js';
import { personText, renderSidebar, setChannelNotify, sortedChannels } from './sidebar.js';
import { notifyOptions } from './details.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  signOutAndReload: null, // start
};

// Hosts whose copies never check for updates themselves.
const HOSTS_WITHOUT_UPDATE_CHECK = ['macos', 'web', 'ios', 'android'];

const SETTINGS_TABS = [
  { id: 'notifications', label: 'Notifications', icon: 'bell', render: renderNotificationSettings },
  { id: 'appearance', label: 'Appearance', icon: 'sun', render: renderAppearanceSettings },
  { id: 'security', label: 'Security', icon: 'shield', render: renderSecuritySettings },
  { id: 'devices', label: 'Devices', icon: 'user', render: renderDeviceSettings },
  { id: 'about', label: 'About', icon: 'info', render: renderAboutSettings },
];

const NOTIFY_DEFAULTS = [
  ['mentions', 'Mentions and direct messages', 'When someone @mentions you or @channel, and every direct message. Recommended.'],
  ['all', 'All messages', 'Every message in every conversation, unless you change a conversation in its Details.'],
  ['none', 'Direct messages only', 'Only direct messages, which always notify. Unread counts still show.'],
];

const BANNER_CHOICES = [
  ['show_preview', 'Show message text', 'Off shows "New encrypted message" instead, so nothing readable appears on screen.'],
  ['play_sound', 'Play sounds', 'Notification sounds, and a chime when you or anyone else joins or leaves a call.'],
];

const THEME_CHOICES = [
  ['system', 'Match system', () => 'Light or dark with ' + systemName() + ', switching when it does. The default.'],
  ['light', 'Light', () => 'White paper, black ink.'],
  ['dark', 'Dark', () => 'Black throughout.'],
];

const PERMISSION_CARDS = {
  granted: {
    title: 'Notifications are on',
    text: 'Banners show for what you choose below, with Kavri Chat in front or not.',
  },
  denied: {
    title: 'Notifications are off for Kavri Chat',
    text: "Your system keeps Kavri Chat from showing banners. Allow notifications for Kavri Chat in your system's settings.",
  },
  default: {
    title: "Notifications aren't on yet",
    text: 'Allow them to get banners for new messages and calls.',
  },
  // Nothing to act on: one calm sentence.
  unsupported: {
    title: 'This build of Kavri Chat shows no desktop notifications.',
  },
};

// The update check in flight, shared by every drawing of the About tab.
let updateCheck = null;

function offersUpdateCheck() {
  const config = state.config;
  return !!config && config.updates === true && !HOSTS_WITHOUT_UPDATE_CHECK.includes(config.platform);
}

const monthDayFormat = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });

// The clock time for a moment of today, the month and day for another day,
// nothing for no time.
export function shortTime(iso) {
  if (!iso) return '';
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  return sameDay(date, new Date()) ? timeFormat.format(date) : monthDayFormat.format(date);
}

// ---------------------------------------------------------------- the dialog

export function openSettings(tab) {
  openDialog({
    title: 'Settings',
    wide: true,
    render(body) {
      const tabs = SETTINGS_TABS.filter((entry) => entry.id !== 'about' || offersUpdateCheck());
      const pane = h('div', { class: 'settings-pane' });
      const nav = h('nav', { class: 'settings-nav' }, tabs.map((entry) =>
        h('button', { type: 'button', dataset: { tab: entry.id }, onclick: () => showTab(nav, pane, tabs, entry.id) },
          icon(entry.icon), entry.label)));
      body.appendChild(h('div', { class: 'settings' }, nav, pane));
      showTab(nav, pane, tabs, tab || 'notifications');
    },
  });
}

function showTab(nav, pane, tabs, id) {
  const shown = tabs.find((entry) => entry.id === id && entry.id !== 'devices') || tabs.find((entry) => entry.id === 'devices');
  for (const button of nav.children) button.classList.toggle('active', button.dataset.tab === shown.id);
  pane.dataset.tab = shown.id;
  clear(pane);
  shown.render(pane);
}

// Draws a tab again, while the pane still shows it.
function redrawTab(pane, id, render) {
  if (!pane.isConnected || pane.dataset.tab !== id) return;
  clear(pane);
  render(pane);
}

// Saved only when the answer holds the preferences with the change in them.
// An answer without them saves nothing: the tab is drawn again, so its
// controls show the preferences in force, and an error says so.
async function savePrefs(change, redraw) {
  let prefs;
  try {
    prefs = await B.api('PUT', 'prefs', change);
  } catch (error) {
    toast(explain(error), 'error');
    return;
  }
  if (!prefs || typeof prefs !== 'object' || Array.isArray(prefs) || !Object.keys(change).every((key) => key in prefs)) {
    toast(explain(new Error(MALFORMED_ANSWER)), 'error');
    if (redraw) redraw();
    return;
  }
  state.prefs = prefs;
  renderSidebar();
  toast('Saved.');
}

function settingsChoice(type, name, value, checked, label, note, onchange) {
  return h('label', { class: 'choice' },
    h('input', { type, name, value, checked, onchange: (event) => onchange(event.target) }),
    h('b', { text: label }),
    h('small', { text: note }));
}

function formNote(text) {
  return h('p', { class: 'form-note', text });
}

// ---------------------------------------------------------------- notifications

function renderNotificationSettings(pane) {
  const rerender = () => redrawTab(pane, 'notifications', renderNotificationSettings);
  let card = notificationStatusCard(rerender);
  pane.appendChild(card);
  Promise.resolve().then(refreshNotificationPermission).catch(() => {}).then(() => {
    if (!card.isConnected) return;
    const fresh = notificationStatusCard(rerender);
    card.replaceWith(fresh);
    card = fresh;
  });

  pane.appendChild(h('h3', { text: 'Notify me about' }));
  for (const [value, label, text] of NOTIFY_DEFAULTS) {
    pane.appendChild(settingsChoice('radio', 'notify_default', value, state.prefs.notify_default === value, label, text,
      () => savePrefs({ notify_default: value }, rerender)));
  }
  pane.appendChild(h('h3', { text: 'Banners' }));
  for (const [key, label, text] of BANNER_CHOICES) {
    pane.appendChild(settingsChoice('checkbox', key, 'on', !!state.prefs[key], label, text, (box) => savePrefs({ [key]: box.checked }, rerender)));
  }
  pane.appendChild(formNote('Direct messages always notify you and their calls always ring; other calls ring unless the conversation is set to Nothing.'));

  pane.appendChild(h('h3', { text: 'Channels with their own setting' }));
  const own = sortedChannels().filter((channel) => channel.kind === 'channel' && channel.notify && channel.notify !== 'default');
  if (!own.length) pane.appendChild(formNote('None. Every channel follows your choice above.'));
  for (const channel of own) {
    const title = channelTitleSync(channel);
    const select = h('select', {
      'aria-label': 'Notifications for ' + title,
      onchange: async () => {
        await setChannelNotify(channel, select.value);
        rerender();
      },
    }, notifyOptions().map(([value, text]) => h('option', { value, selected: value === channel.notify, text })));
    pane.appendChild(h('div', { class: 'notify-row' }, h('span', {}, '#', h('b', { text: title })), select));
  }
  pane.appendChild(formNote('Give a channel its own setting from its Details, or by right-clicking it in the list.'));
}

export function notificationStatusCard(rerender) {
  const permission = state.notificationPermission;
  const card = PERMISSION_CARDS[permission] || { title: 'Checking notifications…' };
  let action = null;
  if (permission === 'granted') {
    action = h('button', {
      class: 'secondary small',
      type: 'button',
      text: 'Send a test notification',
      onclick: () => {
        B.notify({ title: 'Kavri Chat', body: 'Notifications are working.', channel: 0, sound: state.prefs.play_sound !== false })
          .catch(() => {});
        toast('Sent. It should appear in a moment.');
      },
    });
  } else if (permission === 'denied') {
    action = h('button', { class: 'secondary small', type: 'button', text: 'Open settings', onclick: turnOnNotifications });
  } else if (permission === 'default') {
    action = h('button', {
      class: 'primary small',
      type: 'button',
      text: 'Allow notifications',
      onclick: async () => {
        await turnOnNotifications();
        rerender();
      },
    });
  }
  const calm = permission === 'granted' || permission === 'unknown' || permission === 'unsupported';
  return h('div', { class: calm ? 'callout' : 'callout warn', role: 'status' },
    icon(permission === 'granted' ? 'bell' : 'bellOff'),
    h('div', { class: 'callout-text' },
      h('b', { text: card.title }),
      card.text ? h('span', { text: card.text }) : null,
      action ? h('div', { class: 'callout-actions' }, action) : null));
}

// ---------------------------------------------------------------- appearance and security

function renderAppearanceSettings(pane) {
  pane.appendChild(h('h3', { text: 'Theme' }));
  const current = themeChoice();
  for (const [value, label, text] of THEME_CHOICES) {
    pane.appendChild(settingsChoice('radio', 'theme', value, current === value, label, text(), () => {
      store(THEME_KEY, value);
      applyTheme();
    }));
  }
  pane.appendChild(formNote('Kept on ' + thisDevice() + ' only.'));
}

function renderSecuritySettings(pane) {
  // My fingerprint comes from the keys this device holds, never from what
  // the server lists for me.
  const fingerprint = h('code', { class: 'fingerprint-large' });
  const held = myRecord();
  if (held) fingerprintOf(held).then((text) => { fingerprint.textContent = text; }, () => {});
  append(pane, [
    h('h3', { text: 'Your fingerprint' }),
    formNote('Teammates compare this with what their Kavri Chat shows for you.'),
    fingerprint,
    h('h3', { text: 'Your password' }),
    formNote('Your Kavri password seals these keys. Change it in Kavri Zelvane; the next time a device signs in, Kavri Chat asks for the previous password once and carries the keys over.'),
    h('h3', { text: 'What the server can see' }),
    h('ul', { class: 'plain-list' },
      h('li', { text: 'Who is in each conversation, and when messages and calls happen.' }),
      h('li', { text: 'Never message text, file contents, channel names or topics, your password, or your keys.' }),
      h('li', { text: 'Call audio and video go directly between devices, encrypted end to end.' })),
  ]);
}

// ---------------------------------------------------------------- devices

function renderDeviceSettings(pane) {
  const list = h('div', { class: 'device-list' }, formNote('Loading…'));
  append(pane, [h('h3', { text: 'Linked devices' }), list]);
  const rerender = () => redrawTab(pane, 'devices', renderDeviceSettings);
  B.api('GET', 'devices').then((answer) => {
    clear(list);
    for (const device of (answer && answer.devices) || []) list.appendChild(deviceRow(device, rerender));
  }, (error) => {
    clear(list);
    list.appendChild(formNote(explain(error)));
  }).then(() => {
    if (!pane.isConnected) return;
    pane.appendChild(h('div', { class: 'dialog-actions left' },
      h('button', { class: 'danger', type: 'button', text: 'Sign out of ' + thisDevice(), onclick: signOutHere })));
    const version = state.config && state.config.version;
    if (version) {
      const environment = environmentLabel();
      pane.appendChild(formNote('Kavri Chat ' + version + (environment ? ' · ' + environment : '')));
    }
  });
}

export function deviceRow(device, rerender) {
  const name = String(device.name || '');
  return h('div', { class: 'device-row' },
    personText(device.current ? name + ' (' + thisDevice() + ')' : name, 'Last used ' + shortTime(device.last_seen_at || device.created_at)),
    device.current ? null : h('button', {
      class: 'secondary small',
      type: 'button',
      text: 'Sign out',
      onclick: async () => {
        const confirmed = await confirmDialog('Sign out ' + name, 'It has to sign in again, and needs your password to read anything.', 'Sign out', 'danger');
        if (!confirmed) return;
        try {
          await B.api('DELETE', 'devices/' + encodeURIComponent(device.id));
          rerender();
        } catch (error) {
          toast(explain(error), 'error');
        }
      },
    }));
}

async function signOutHere() {
  const confirmed = await confirmDialog('Sign out of Kavri Chat',
    'This ' + deviceKind() + ' forgets your keys. Signing in again asks for your password.', 'Sign out', 'danger');
  if (!confirmed) return;
  // The keys sealed under this device's secret go first; signing out
  // forgets the account's drafts. Other accounts' entries, the trust pins
  // and the theme stay.
  store(localKeysKey(), undefined);
  await links.signOutAndReload();
}

// ---------------------------------------------------------------- about

function renderAboutSettings(pane) {
  const version = (state.config && state.config.version) || 'unknown';
  const button = h('button', { class: 'secondary', type: 'button', text: 'Check for Updates', onclick: () => checkUpdatesNow(button) });
  append(pane, [
    h('h3', { text: 'Kavri Chat' }),
    formNote('Version ' + version + '. Kavri Chat checks for updates on its own every few hours; check now to get a new version straight away.'),
    button,
  ]);
  if (updateCheck) followCheck(button);
}

// One check at a time; the native side reports what it found in a dialog of
// its own.
function checkUpdatesNow(button) {
  if (!updateCheck) {
    updateCheck = B.checkForUpdates().then(() => {}, (error) => toast(explain(error), 'error')).then(() => { updateCheck = null; });
  }
  followCheck(button);
}

function followCheck(button) {
  busy(button, true, 'Checking…');
  updateCheck.then(() => busy(button, false));
}

