// The page's composition root: it imports every module, puts in place the
// functions each module calls in the regions above it (its `links`), gives
// tests their one handle, and starts the page.

import * as state from './state.js';
import * as base from './base.js';
import * as icons from './icons.js';
import * as people from './people.js';
import * as counts from './counts.js';
import * as failures from './failures.js';
import * as dialogs from './dialogs.js';
import * as layout from './layout.js';
import * as theme from './theme.js';
import * as trust from './trust.js';
import * as gate from './gate.js';
import * as link from './link.js';
import * as keys from './keys.js';
import * as timeline from './timeline.js';
import * as messages from './messages.js';
import * as composer from './composer.js';
import * as unread from './unread.js';
import * as sidebar from './sidebar.js';
import * as sync from './sync.js';
import * as channels from './channels.js';
import * as details from './details.js';
import * as settings from './settings.js';
import * as start from './start.js';
import * as wire from './wire.js';

// ---------------------------------------------------------------- wiring

Object.assign(layout.links, {
  renderSidebar: sidebar.renderSidebar,
});
Object.assign(trust.links, {
  peopleChanged: timeline.peopleChanged,
});
Object.assign(link.links, {
  start: start.start,
});
Object.assign(keys.links, {
  enterApp: start.enterApp,
  sortedChannels: sidebar.sortedChannels,
});
Object.assign(timeline.links, {
  addReaction: messages.addReaction,
  countArrival: unread.countArrival,
  fetchNewer: sync.fetchNewer,
  maybeNotify: unread.maybeNotify,
  messageNode: messages.messageNode,
  newChannelDialog: sidebar.newChannelDialog,
  newDirectDialog: sidebar.newDirectDialog,
  openSince: sync.openSince,
  readCheck: unread.maybeMarkRead,
  removeChannelLocally: sync.removeChannelLocally,
  renderComposerState: composer.renderComposerState,
  renderDetails: details.renderDetails,
  renderSidebar: sidebar.renderSidebar,
  renderSidebarSoon: sidebar.renderSidebarSoon,
  socketMark: sync.socketMark,
  windowFocused: unread.windowFocused,
});
Object.assign(messages.links, {
  deliver: composer.deliver,
  editMessage: composer.editMessage,
  retryKavriAI: composer.retryKavriAI,
  retrySend: composer.retrySend,
});
Object.assign(composer.links, {
  ensureRotated: channels.ensureRotated,
  openSince: sync.openSince,
  refreshChannel: sync.refreshChannel,
  renderSidebarSoon: sidebar.renderSidebarSoon,
  socketMark: sync.socketMark,
});
Object.assign(unread.links, {
  renderSidebar: sidebar.renderSidebar,
  renderSidebarSoon: sidebar.renderSidebarSoon,
});
Object.assign(sidebar.links, {
  createChannel: channels.createChannel,
  inviteDialog: details.inviteDialog,
  leaveChannel: details.leaveChannel,
  openDirect: channels.openDirect,
  organizationMembers: channels.organizationMembers,
  renameDialog: details.renameDialog,
  renderComposerState: composer.renderComposerState,
  renderDetails: details.renderDetails,
});
Object.assign(sync.links, {
  checkMyKeys: start.checkMyKeys,
  fillEveryoneChannels: channels.fillEveryoneChannels,
  inBackground: start.inBackground,
  renderComposerState: composer.renderComposerState,
  renderDetails: details.renderDetails,
  scheduleRotation: channels.scheduleRotation,
  shareWithInvited: channels.shareWithInvited,
  shareWithInvitedEverywhere: channels.shareWithInvitedEverywhere,
  signOutAndReload: start.signOutAndReload,
});
Object.assign(channels.links, {
  renderDetails: details.renderDetails,
});
Object.assign(settings.links, {
  signOutAndReload: start.signOutAndReload,
});
Object.assign(start.links, {
  catchUpAfterKeys: sync.catchUpAfterKeys,
  connectSocket: sync.connectSocket,
  countUnreadMentions: unread.countUnreadMentions,
  fillEveryoneChannels: channels.fillEveryoneChannels,
  reconnectPending: sync.reconnectPending,
  refreshNotificationPermission: unread.refreshNotificationPermission,
  renderEmptyConversation: timeline.renderEmptyConversation,
  renderMe: sidebar.renderMe,
  renderSidebar: sidebar.renderSidebar,
  scheduleRotation: channels.scheduleRotation,
  selectChannel: timeline.selectChannel,
  shareWithInvitedEverywhere: channels.shareWithInvitedEverywhere,
  sortedChannels: sidebar.sortedChannels,
  tickTyping: timeline.tickTyping,
});
Object.assign(wire.links, {
  attachFiles: composer.addFiles,
  closeMentionMenu: composer.closeMentionMenu,
  composerInput: composer.composerInput,
  composerKey: composer.composerKey,
  hasOlder: timeline.hasOlder,
  linkOutcome: link.onLink,
  loadOlder: timeline.loadOlderOfOpen,
  openNewChannel: sidebar.newChannelDialog,
  openNewMessage: sidebar.newDirectDialog,
  openSettings: settings.openSettings,
  readCheck: unread.maybeMarkRead,
  refreshNotificationPermission: unread.refreshNotificationPermission,
  renderSidebar: sidebar.renderSidebar,
  send: composer.sendCurrent,
  socketEvent: sync.onSocketEvent,
  socketState: sync.onSocketState,
});

// ---------------------------------------------------------------- the test handle

// Tests and benches reach the page only through `window.kavriTest`: every
// module's exports by name, read live, and `standIn(name, fn)`, which puts
// `fn` in the place of one of the links above (in every module that calls
// it) and gives back the function it replaced.
const modules = { state, base, icons, people, counts, failures, dialogs, layout, theme, trust, gate, link, keys, timeline, messages, composer, unread, sidebar, sync, channels, details, settings, start, wire };
const handle = {};
for (const module of Object.values(modules)) {
  for (const key of Object.keys(module)) {
    if (key !== 'links') Object.defineProperty(handle, key, { get: () => module[key], enumerable: true });
  }
}
handle.standIn = (name, fn) => {
  let previous;
  for (const module of Object.values(modules)) {
    if (!module.links || !(name in module.links)) continue;
    if (previous === undefined) previous = module.links[name];
    module.links[name] = fn;
  }
  if (previous === undefined) throw new Error('No module calls ' + name + ' through its links.');
  return previous;
};
// A page binding cannot be set from outside its module: setting one
// through the handle is a mistake in the test, said at once.
window.kavriTest = new Proxy(Object.freeze(handle), {
  set(_target, name) {
    throw new TypeError('kavriTest.' + String(name) + ' cannot be set; use standIn or a function of its module.');
  },
});

// ---------------------------------------------------------------- start

theme.applyTheme();
theme.systemDark.addEventListener('change', theme.applyTheme);
document.addEventListener('keydown', dialogs.onDialogKey);

// What the calls module reads from the page; it looks this up each time.
window.KavriApp = {
  state: state.state,
  h: base.h,
  icon: icons.icon,
  avatar: people.avatar,
  toast: failures.toast,
  explain: failures.explain,
  userName: people.userName,
  channelKey: trust.channelKey,
  publicKeys: trust.publicKeys,
  channelTitle: trust.channelTitleSync,
  otherMember: trust.otherMember,
  effectiveNotify: unread.effectiveNotify,
  selectChannel: timeline.selectChannel,
  renderHeader: timeline.renderHeader,
  stickToBottom: layout.stickToBottom,
  hasCurrentKey: trust.hasCurrentKey,
  confirmDialog: dialogs.confirmDialog,
  // Fetches a conversation again: a call signal sealed under a key newer than
  // the page holds (a rotation during the call) waits for it.
  refreshChannel: sync.refreshChannel,
};

wire.wire();
start.start();
