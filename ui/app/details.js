// The details panel of the open conversation, and the actions that start
// there: its notification level, renaming, adding and removing people,
// leaving, and verifying a person's fingerprint. Dialogs work on the
// freshest record of the channel when they submit.

import { state } from './state.js';
import { $, B, append, busy, clear, deviceKind, h } from './base.js';
import { icon } from './icons.js';
import { avatar, userName } from './people.js';
import { explain, toast } from './failures.js';
import { confirmDialog, isCancelled, openDialog } from './dialogs.js';
import { NO_CURRENT_KEY, channelKey, channelMeta, channelTitleSync, channelTopic, hasCurrentKey, hasKeys, isMe, markVerified, reviewPins, sealMeta, wrapFor } from './trust.js';
import { renderHeader } from './timeline.js';
import { defaultLevelName, peoplePicker, personText, setChannelNotify } from './sidebar.js';
import { removeChannelLocally } from './sync.js';
import { confirmNewKeys, ensureRotated, heldVersions, keepChannel, keysUnconfirmed, range, redrawChannel, restoreAccess, rotateKey, untrustedMembers } from './channels.js';

const notifyLabel = defaultLevelName;

export function notifyOptions() {
  return [
    ['default', 'Use my default (' + notifyLabel(state.prefs.notify_default) + ')'],
    ['all', 'All messages'],
    ['mentions', 'Mentions and direct messages'],
    ['none', 'Nothing'],
  ];
}

function levelSelect(channel, label) {
  const own = channel.notify || 'default';
  return h('select', {
    'aria-label': label,
    onchange: (event) => setChannelNotify(channel, event.target.value),
  }, notifyOptions().map(([value, text]) => h('option', { value, selected: value === own, text })));
}

function freshChannel(channel) {
  return state.channels.get(channel.id) || channel;
}

function organizationName(channel) {
  return (channel.organization && channel.organization.name) || 'the organization';
}

// ---------------------------------------------------------------- drawing

export function renderDetails() {
  const panel = $('details');
  const channel = state.active !== null ? state.channels.get(state.active) : null;
  if (!state.detailsOpen || !channel) {
    panel.hidden = true;
    return;
  }
  panel.hidden = false;
  clear(panel);
  const isChannel = channel.kind === 'channel';
  const owner = channel.role === 'owner';
  const holds = hasCurrentKey(channel);
  append(panel, [
    h('div', { class: 'details-head' },
      h('h2', { text: 'Details' }),
      h('button', {
        class: 'icon-button',
        type: 'button',
        title: 'Close details',
        'aria-label': 'Close details',
        onclick: () => {
          state.detailsOpen = false;
          renderHeader();
          renderDetails();
        },
      }, icon('close'))),
    isChannel ? aboutSection(channel, owner && holds) : null,
    detailsSection('Notifications', isChannel
      ? levelSelect(channel, 'Notifications for this conversation')
      : h('p', { class: 'details-copy', text: 'Direct messages always notify you, and their calls always ring.' })),
    peopleSection(channel, owner, holds),
    encryptionSection(channel),
    isChannel ? leaveSection(channel) : null,
  ]);
}

function detailsSection(title, ...content) {
  return h('section', { class: 'details-section' }, title ? h('h3', { text: title }) : null, content);
}

function aboutSection(channel, mayEdit) {
  const topic = channelTopic(channel);
  return detailsSection('About',
    h('p', { class: 'details-name', text: channelTitleSync(channel) }),
    h('p', { class: 'details-copy', text: topic || 'No topic' }),
    channel.everyone
      ? h('p', { class: 'details-copy' }, h('span', { class: 'tag ok', text: 'Everyone at ' + organizationName(channel) }),
        ' New people are added as they set up Kavri Chat.')
      : null,
    mayEdit ? h('button', { class: 'secondary small', type: 'button', text: 'Edit name and topic', onclick: () => renameDialog(channel) }) : null);
}

function detailsTag(classes, text) {
  return h('span', { class: 'tag ' + classes, text });
}

// Held in by an everyone-channel: a person of its organization.
function heldIn(channel, userId) {
  const user = state.users.get(userId);
  return !!(channel.everyone && user && channel.organization && user.org === channel.organization.id);
}

function memberRow(channel, member, owner, holds) {
  const me = isMe(member.user);
  const user = state.users.get(member.user);
  const trust = user ? user.trust : undefined;
  const name = userName(member.user);
  let role = member.role === 'owner' ? 'Owner' : 'Member';
  const tools = [];
  const owed = Array.isArray(member.awaiting_keys) && member.awaiting_keys.length > 0;
  if (member.needs_key && owed && !me && trust !== 'reset' && trust !== 'mismatch') {
    // Invited and waiting: an owner's program shares the keys by itself.
    role += user && user.identity ? ' · getting access' : ' · gets access when they first open Kavri Chat';
  } else if (member.needs_key && !me && hasKeys(member.user) && holds) {
    tools.push(h('button', { class: 'secondary small', type: 'button', text: 'Restore access', onclick: () => restoreAccess(channel, member.user) }));
  } else if (member.needs_key && !me) {
    tools.push(detailsTag('warn', 'Locked'));
  }
  if (trust === 'mismatch') tools.push(detailsTag('danger', 'Key warning'));
  if (owner && channel.kind === 'channel' && !me && !heldIn(channel, member.user)) {
    tools.push(h('button', {
      class: 'icon-button small',
      type: 'button',
      title: 'Remove',
      'aria-label': 'Remove ' + name,
      onclick: () => removeMember(channel, member.user),
    }, icon('close')));
  }
  return h('div', { class: 'member-row' },
    avatar(member.user, 'sm'),
    personText(name + (me ? ' (you)' : ''), role),
    tools.length ? h('div', { class: 'member-tools' }, tools) : null);
}

function peopleSection(channel, owner, holds) {
  const members = channel.members || [];
  return detailsSection('People · ' + members.length,
    members.map((member) => memberRow(channel, member, owner, holds)),
    owner && holds && channel.kind === 'channel'
      ? h('button', { class: 'secondary small', type: 'button', onclick: () => inviteDialog(channel) }, icon('plus'), 'Add people')
      : null);
}

function encryptionSection(channel) {
  const rows = [];
  for (const member of channel.members || []) {
    const user = state.users.get(member.user);
    if (!user || !user.fingerprint) continue;
    let tool = null;
    if (!isMe(user.id)) {
      tool = user.trust === 'verified'
        ? detailsTag('ok', 'Verified')
        : h('button', {
          class: 'link small',
          type: 'button',
          text: user.trust === 'mismatch' || user.trust === 'reset' ? 'Review' : 'Verify',
          onclick: () => verifyDialog(user),
        });
    }
    rows.push(h('div', { class: 'fingerprint-row' }, h('span', { text: userName(user.id) }), h('code', { text: user.fingerprint }), tool));
  }
  return detailsSection('Encryption',
    h('p', {
      class: 'details-copy',
      text: 'Key version ' + channel.key_version + '. Compare fingerprints with a teammate in person or on a call to be sure nobody is in the middle.',
    }),
    rows);
}

function leaveSection(channel) {
  return detailsSection(null, channel.everyone
    ? h('p', { class: 'details-copy', text: 'This channel includes everyone at ' + organizationName(channel) + ', so it cannot be left.' })
    : h('button', { class: 'danger-link', type: 'button', text: 'Leave channel', onclick: () => leaveChannel(channel) }));
}

// ---------------------------------------------------------------- actions

// A dialog's form: its fields, a note, then Cancel and the submit button,
// which shows `waiting` while `submit` runs. A failure keeps the dialog open
// with the button restored; "cancelled" shows nothing.
function dialogForm(close, fields, label, waiting, submit) {
  const button = h('button', { class: 'primary', type: 'submit', text: label });
  return h('form', {
    class: 'form',
    onsubmit: async (event) => {
      event.preventDefault();
      if (button.disabled) return;
      busy(button, true, waiting);
      try {
        if ((await submit()) !== false) close();
        else busy(button, false);
      } catch (error) {
        busy(button, false);
        if (!isCancelled(error)) toast(explain(error), 'error');
      }
    },
  }, fields, h('div', { class: 'dialog-actions' },
    h('button', { class: 'secondary', type: 'button', text: 'Cancel', onclick: close }),
    button));
}

export function renameDialog(channel) {
  openDialog({
    title: 'Name and topic',
    render(body, close) {
      const name = h('input', { type: 'text', maxlength: 80, required: true, autocomplete: 'off' });
      const topic = h('input', { type: 'text', maxlength: 200, autocomplete: 'off' });
      Promise.resolve(channelMeta(freshChannel(channel))).catch(() => null).then((meta) => {
        // What the person typed meanwhile stays.
        if (!meta || name.value || topic.value) return;
        name.value = meta.name;
        topic.value = meta.topic;
      });
      body.appendChild(dialogForm(close, [
        h('label', { class: 'field' }, 'Name', name),
        h('label', { class: 'field' }, 'Topic', topic),
      ], 'Save', 'Encrypting…', async () => {
        const chosen = { name: name.value.trim(), topic: topic.value.trim() };
        if (!chosen.name) return false;
        const current = await ensureRotated(freshChannel(channel));
        const key = await channelKey(current, current.key_version);
        if (!key) throw new Error(NO_CURRENT_KEY);
        const meta = await sealMeta(current, key, current.key_version, chosen);
        const answer = keepChannel(await B.api('PATCH', 'channels/' + current.id, { key_version: current.key_version, meta }));
        await channelMeta(answer);
        redrawChannel(answer.id);
      }));
    },
  });
}

export function inviteDialog(channel) {
  openDialog({
    title: 'Add people',
    render(body, close) {
      const picker = peoplePicker((freshChannel(channel).members || []).map((member) => member.user));
      const history = h('input', { type: 'checkbox', checked: true });
      body.appendChild(dialogForm(close, [
        picker.node,
        h('label', { class: 'check' }, history, 'Let them read earlier messages'),
        h('p', { class: 'form-note' }, icon('lock'), ' Your ' + deviceKind() +
          ' shares the channel key with each person you add, encrypted to their own key. Someone who has not opened Kavri Chat yet gets it when they do.'),
      ], 'Add', 'Sharing keys…', async () => {
        const chosen = picker.selected();
        if (!chosen.length) return false;
        // Keys that changed since this device trusted them are confirmed
        // before anything is wrapped to them.
        const unconfirmed = chosen.map((id) => state.users.get(id)).filter((user) => user && user.identity && keysUnconfirmed(user));
        if (unconfirmed.length) await confirmNewKeys(unconfirmed);
        const current = freshChannel(channel);
        const earlier = history.checked;
        const held = await heldVersions(current, earlier ? range(1, current.key_version) : [current.key_version]);
        const members = [];
        for (const id of chosen) {
          if (!hasKeys(id)) {
            // The server keeps what they are owed until they set up.
            members.push({ user: id, history: earlier });
            continue;
          }
          const envelopes = [];
          for (const { version, key } of held) envelopes.push(await wrapFor(id, current, key, version));
          members.push({ user: id, envelopes });
        }
        const answer = keepChannel(await B.api('POST', 'channels/' + current.id + '/members', { members }));
        redrawChannel(answer.id);
      }));
    },
  });
}

async function removeMember(channel, userId) {
  const confirmed = await confirmDialog('Remove ' + userName(userId),
    'They stop receiving messages at once. Your ' + deviceKind() +
    ' makes a new channel key and shares it with everyone else, so nothing sent from now on can be read with the key they had.',
    'Remove', 'danger');
  if (!confirmed) return;
  try {
    const current = freshChannel(channel);
    const untrusted = untrustedMembers(current, userId);
    if (untrusted.length) await confirmNewKeys(untrusted);
    await rotateKey(current, userId);
  } catch (error) {
    if (!isCancelled(error)) toast(explain(error), 'error');
  }
}

export async function leaveChannel(channel) {
  const confirmed = await confirmDialog('Leave ' + channelTitleSync(channel),
    'You lose access to its messages on every device. Someone has to add you again to come back.', 'Leave', 'danger');
  if (!confirmed) return;
  try {
    await B.api('DELETE', 'channels/' + channel.id + '/members/' + state.me.id, {});
    removeChannelLocally(channel.id, 'You left the channel.');
  } catch (error) {
    toast(explain(error), 'error');
  }
}

function verifyText(user) {
  const name = userName(user.id);
  if (user.trust === 'mismatch') {
    return 'The server handed out different keys for ' + name + ' without a reset. That should never happen. ' +
      'Do not share anything with them until the fingerprint below matches what they see on their own ' + deviceKind() + '.';
  }
  if (user.trust === 'reset') return name + ' reset their keys. Check the new fingerprint with them before trusting it.';
  return 'Ask ' + name + ' to open Settings, Security in Kavri Chat and read out their fingerprint. If it matches, mark them verified.';
}

export function verifyDialog(user) {
  openDialog({
    title: 'Verify ' + userName(user.id),
    render(body, close) {
      append(body, [
        h('p', { class: 'dialog-copy', text: verifyText(user) }),
        h('code', { class: 'fingerprint-large', text: user.fingerprint || '' }),
        h('div', { class: 'dialog-actions' },
          h('button', { class: 'secondary', type: 'button', text: 'Not now', onclick: close }),
          h('button', {
            class: 'primary',
            type: 'button',
            text: 'It matches',
            onclick: () => {
              // The keys shown are the ones verified, even if the directory
              // has replaced the record meanwhile.
              markVerified(user);
              close();
              renderDetails();
              if (state.users.get(user.id) !== user) reviewPins().then(renderDetails);
            },
          })),
      ]);
    },
  });
}

