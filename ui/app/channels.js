// A channel's keys over its life: creating channels and direct
// conversations, replacing the key when someone leaves or is removed, sharing
// the key with people who could not receive it when they were added, and
// restoring access for a member whose keys changed.
//
// A key goes unasked only to people whose keys are trusted: a member who
// reset their keys waits for someone to confirm them, and one whose keys
// contradict this device's pin gets nothing. A key version whose copy for me
// came from a wrapper identity this page cannot find counts as not held: it
// is never shared on, rotated from or written under.

import { state } from './state.js';
import { B, C, deviceKind, h } from './base.js';
import { userName } from './people.js';
import { decorate } from './counts.js';
import { explain, toast } from './failures.js';
import { confirmDialog, isCancelled } from './dialogs.js';
import { NO_CURRENT_KEY, acceptNewKeys, channelKey, channelMeta, hasCurrentKey, hasKeys, isMe, refreshDirectory, sealMeta, wrapFor } from './trust.js';
import { renderHeader } from './timeline.js';
import { renderSidebar, renderSidebarSoon } from './sidebar.js';
import { refreshChannel } from './sync.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  renderDetails: null, // details
};

const ROTATION_DELAY_MS = 400;
const ROTATION_SPREAD_MS = 2400;
const ROTATION_RETRY_MS = 60000;

// Channel ids whose quiet rotation is scheduled or running.
export const rotating = new Set();
// Channel id -> the time (ms) before which no quiet rotation starts again.
export const rotationRetryAt = new Map();
// Channel id -> the running fill or share, so that one runs at a time.
export const filling = new Map();
const sharingInvited = new Map();

export function range(from, to) {
  const out = [];
  for (let i = from; i <= to; i++) out.push(i);
  return out;
}

function requestCode(error) {
  return error && typeof error === 'object' ? error.code : undefined;
}

// Stores a channel record the server answered, keeping the page's own marks,
// and gives the stored record.
export function keepChannel(fresh) {
  state.channels.set(fresh.id, decorate(fresh, state.channels.get(fresh.id)));
  return fresh;
}

export function redrawChannel(channelId) {
  renderSidebarSoon();
  if (state.active === channelId) {
    renderHeader();
    links.renderDetails();
  }
}

function cacheChannelKey(channelId, version, key) {
  let bucket = state.channelKeys.get(channelId);
  if (!bucket) {
    bucket = new Map();
    state.channelKeys.set(channelId, bucket);
  }
  bucket.set(version, Promise.resolve(key));
}

// The current key opens here: the record holds my copy and its wrapper's
// keys are known.
async function holdsCurrentKey(channel) {
  return hasCurrentKey(channel) && !!(await channelKey(channel, channel.key_version));
}

// Keys someone must confirm before a channel key goes to them unasked: a
// reset or a warning, judged from the pin as well, so that a record the
// directory just replaced counts before it is reviewed.
export function keysUnconfirmed(user) {
  if (user.trust === 'reset' || user.trust === 'mismatch') return true;
  const pin = state.pins[user.id];
  return !!(pin && user.identity && pin.v !== user.identity.version);
}

// Someone other than me a key can go to without asking anyone.
function readyForKey(userId) {
  const user = state.users.get(userId);
  return !!(user && user.identity && !isMe(userId) && !keysUnconfirmed(user));
}

// The keys of the versions given that this page can open, in order.
export async function heldVersions(channel, versions) {
  const held = [];
  for (const version of versions) {
    if (!Number.isSafeInteger(version) || version < 1 || version > channel.key_version) continue;
    const key = await channelKey(channel, version);
    if (key) held.push({ version, key });
  }
  return held;
}

// ---------------------------------------------------------------- creating

export function openDirect(userId) {
  for (const channel of state.channels.values()) {
    if (channel.kind === 'direct' && (channel.members || []).some((member) => member.user === userId)) {
      return Promise.resolve(channel);
    }
  }
  return createChannel('direct', [userId], null);
}

export async function createChannel(kind, memberIds, meta, options) {
  const uid = C.uuid();
  const key = await C.newChannelKey();
  const me = state.me.id;
  const members = [...new Set(memberIds || [])].filter((id) => id !== me);
  let holders = [me, ...members];
  if (kind !== 'direct') holders = holders.filter((id) => id === me || hasKeys(id));
  const draft = { uid };
  const envelopes = [];
  for (const id of holders) envelopes.push(await wrapFor(id, draft, key, 1));
  const body = { kind, uid, members, envelopes };
  if (options && options.everyone) body.everyone = true;
  if (meta && kind === 'channel') body.meta = await sealMeta(draft, key, 1, meta);
  const answer = await B.api('POST', 'channels', body);
  // The server may answer with a conversation that already existed; the key
  // made here is not its key.
  if (answer.uid === uid) cacheChannelKey(answer.id, 1, key);
  keepChannel(answer);
  renderSidebar();
  return answer;
}

export function organizationMembers(orgId) {
  const out = [];
  for (const user of state.users.values()) {
    if (user.org === orgId && readyForKey(user.id)) out.push(user.id);
  }
  return out;
}

// ---------------------------------------------------------------- rotating

export function scheduleRotation(channelId) {
  if (rotating.has(channelId)) return;
  if ((rotationRetryAt.get(channelId) || 0) > Date.now()) return;
  rotating.add(channelId);
  setTimeout(() => quietRotation(channelId), ROTATION_DELAY_MS + Math.random() * ROTATION_SPREAD_MS);
}

// Rotates only when nobody has to be asked about anything; otherwise the
// next write asks.
async function quietRotation(channelId) {
  try {
    const channel = state.channels.get(channelId);
    if (!channel || !channel.rotation_needed || untrustedMembers(channel).length) return;
    if (!(await holdsCurrentKey(channel))) return;
    await rotateKey(channel, null);
  } catch (error) {
    rotationRetryAt.set(channelId, Date.now() + ROTATION_RETRY_MS);
    if (requestCode(error) === 'key_changed') await refreshChannel(channelId);
    else console.warn('Kavri Chat: the key of conversation ' + channelId + ' could not be replaced', error);
  } finally {
    rotating.delete(channelId);
  }
}

export async function ensureRotated(channel) {
  if (!channel.rotation_needed) return channel;
  if (!(await holdsCurrentKey(channel))) throw new Error(NO_CURRENT_KEY);
  const untrusted = untrustedMembers(channel);
  if (untrusted.length) await confirmNewKeys(untrusted);
  try {
    return await rotateKey(channel, null);
  } catch (error) {
    if (requestCode(error) !== 'key_changed') throw error;
    return (await refreshChannel(channel.id)) || channel;
  }
}

export async function rotateKey(channel, removeUserId) {
  const me = state.me.id;
  const members = (channel.members || []).map((member) => member.user).filter((id) => id !== removeUserId);
  if (members.some((id) => id !== me && !hasKeys(id))) await refreshDirectory();
  const holders = members.filter((id) => id === me || hasKeys(id));

  const version = channel.key_version + 1;
  const key = await C.newChannelKey();
  const envelopes = [];
  for (const id of holders) envelopes.push(await wrapFor(id, channel, key, version));
  const rotation = { version, envelopes };
  if (channel.kind === 'channel') {
    const meta = await channelMeta(channel);
    if (!meta) throw new Error('The channel name could not be decrypted, so the key was not changed.');
    rotation.meta = await sealMeta(channel, key, version, meta);
  }
  const answer = removeUserId !== null && removeUserId !== undefined
    ? await B.api('DELETE', 'channels/' + channel.id + '/members/' + removeUserId, { rotation })
    : await B.api('POST', 'channels/' + channel.id + '/keys', rotation);
  keepChannel(answer);
  cacheChannelKey(answer.id, version, key);
  redrawChannel(answer.id);
  return answer;
}

// Members other than me (and the one left out) whose keys changed since this
// device trusted them, as user records in member order.
export function untrustedMembers(channel, excludeId) {
  const out = [];
  for (const member of channel.members || []) {
    if (isMe(member.user) || member.user === excludeId) continue;
    const user = state.users.get(member.user);
    if (user && keysUnconfirmed(user)) out.push(user);
  }
  return out;
}

export function fingerprintRow(user) {
  return h('div', { class: 'fingerprint-row' }, h('span', { text: userName(user.id) }), h('code', { text: user.fingerprint || '' }));
}

// Refuses people under a key warning; asks a person to accept the new keys
// of the others, and trusts exactly the keys that were shown.
export async function confirmNewKeys(people) {
  const warned = people.filter((user) => user.trust === 'mismatch');
  if (warned.length) {
    throw new Error('The keys the server gave for ' + warned.map((user) => userName(user.id)).join(', ') +
      ' changed without a reset. Check their fingerprint in Details before sharing anything.');
  }
  const text = people.map((user) => userName(user.id)).join(', ') + (people.length === 1 ? ' has' : ' have') +
    ' new keys. Check each fingerprint with them before your ' + deviceKind() + ' shares the channel key.';
  const confirmed = await confirmDialog('Keys changed',
    h('div', {}, h('p', { class: 'dialog-copy', text }), people.map(fingerprintRow)), 'Share the key');
  if (!confirmed) throw new Error('cancelled');
  for (const user of people) acceptNewKeys(user);
}

// ---------------------------------------------------------------- sharing

// One run per channel: a second call while one runs gives the running one.
function oncePerChannel(runs, channelId, work) {
  const running = runs.get(channelId);
  if (running) return running;
  const run = (async () => {
    try {
      await work();
    } catch (error) {
      // Another owner's page got there first, or keys changed meanwhile:
      // the next resync tries again.
      if (!error || error.status !== 409) console.warn('Kavri Chat: sharing the keys of conversation ' + channelId + ' failed', error);
    } finally {
      runs.delete(channelId);
    }
  })();
  runs.set(channelId, run);
  return run;
}

export function fillEveryoneChannels() {
  const runs = [];
  for (const channel of state.channels.values()) {
    if (channel.everyone && channel.role === 'owner' && (channel.missing_members || []).length) runs.push(addMissingMembers(channel.id));
  }
  return Promise.all(runs);
}

export function addMissingMembers(channelId) {
  return oncePerChannel(filling, channelId, async () => {
    let channel = state.channels.get(channelId);
    if (!channel || !(await holdsCurrentKey(channel))) return;
    const missing = channel.missing_members || [];
    if (missing.some((id) => !state.users.has(id))) await refreshDirectory();
    const ready = missing.filter(readyForKey);
    if (!ready.length) return;
    channel = state.channels.get(channelId) || channel;
    const held = await heldVersions(channel, range(1, channel.key_version));
    const members = [];
    for (const id of ready) {
      const envelopes = [];
      for (const { version, key } of held) envelopes.push(await wrapFor(id, channel, key, version));
      members.push({ user: id, envelopes });
    }
    keepChannel(await B.api('POST', 'channels/' + channelId + '/members', { members }));
    redrawChannel(channelId);
  });
}

function owesKeys(member) {
  return !isMe(member.user) && Array.isArray(member.awaiting_keys) && member.awaiting_keys.length > 0;
}

export function shareWithInvitedEverywhere() {
  const runs = [];
  for (const channel of state.channels.values()) {
    if (channel.role === 'owner' && (channel.members || []).some((member) => owesKeys(member) && hasKeys(member.user))) {
      runs.push(shareWithInvited(channel.id));
    }
  }
  return Promise.all(runs);
}

export function shareWithInvited(channelId) {
  return oncePerChannel(sharingInvited, channelId, async () => {
    const channel = state.channels.get(channelId);
    if (!channel || channel.role !== 'owner') return;
    const envelopes = [];
    for (const member of channel.members || []) {
      if (!owesKeys(member) || !readyForKey(member.user)) continue;
      for (const { version, key } of await heldVersions(channel, member.awaiting_keys)) {
        envelopes.push(await wrapFor(member.user, channel, key, version));
      }
    }
    // Versions this page never held stay owed, for an owner who has them.
    if (!envelopes.length) return;
    keepChannel(await B.api('POST', 'channels/' + channelId + '/envelopes', { envelopes }));
    redrawChannel(channelId);
  });
}

export async function restoreAccess(channel, userId) {
  const user = state.users.get(userId);
  const name = userName(userId);
  const confirmed = await confirmDialog('Restore access for ' + name, h('div', {},
    h('p', {
      class: 'dialog-copy',
      text: name + ' has new keys. Before you share this conversation with them, confirm the fingerprint below matches what they see in Kavri Chat under Settings, Security.',
    }),
    h('code', { class: 'fingerprint-large', text: (user && user.fingerprint) || '' })), 'Share with ' + name);
  if (!confirmed) return;
  try {
    if (user) acceptNewKeys(user);
    const current = state.channels.get(channel.id) || channel;
    const member = (current.members || []).find((m) => m.user === userId);
    const versions = member && Array.isArray(member.awaiting_keys) ? member.awaiting_keys : range(1, current.key_version);
    const envelopes = [];
    for (const { version, key } of await heldVersions(current, versions)) envelopes.push(await wrapFor(userId, current, key, version));
    keepChannel(await B.api('POST', 'channels/' + current.id + '/envelopes', { envelopes }));
    links.renderDetails();
    toast(name + ' can read this conversation again.');
  } catch (error) {
    if (!isCancelled(error)) toast(explain(error), 'error');
  }
}

