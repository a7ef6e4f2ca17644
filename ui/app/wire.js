// Every listener the page attaches outside the render functions.

import { state } from './state.js';
import { $, B } from './base.js';
import { dialogStack } from './dialogs.js';
import { fitViewport } from './layout.js';
import { keepDraft } from './composer.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  attachFiles: null, // composer addFiles
  closeMentionMenu: null, // composer
  composerInput: null, // composer
  composerKey: null, // composer
  hasOlder: null, // timeline () => {
  linkOutcome: null, // link onLink
  loadOlder: null, // timeline () => { if (state.active !== null) loadOlder(state.active
  openNewChannel: null, // sidebar newChannelDialog
  openNewMessage: null, // sidebar newDirectDialog
  openSettings: null, // settings
  readCheck: null, // unread maybeMarkRead
  refreshNotificationPermission: null, // unread
  renderSidebar: null, // sidebar
  send: null, // composer sendCurrent
  socketEvent: null, // sync onSocketEvent
  socketState: null, // sync onSocketState
};

function filesOf(transfer) {
  return transfer && transfer.files ? Array.from(transfer.files) : [];
}

export function wire() {
  const viewport = window.visualViewport;
  fitViewport();
  if (viewport) {
    viewport.addEventListener('resize', fitViewport);
    viewport.addEventListener('scroll', fitViewport);
  }
  window.addEventListener('resize', fitViewport);

  // A file or link dropped anywhere must never make the view load it. The
  // conversation takes drops for attaching; everywhere else they are refused.
  for (const type of ['dragover', 'drop']) {
    document.addEventListener(type, (event) => {
      event.preventDefault();
      if (event.dataTransfer && !$('conversation').contains(event.target)) event.dataTransfer.dropEffect = 'none';
    });
  }

  const input = $('composer-input');
  input.addEventListener('keydown', (event) => {
    links.composerKey(event);
  });
  input.addEventListener('input', () => {
    links.composerInput();
    keepDraft();
  });
  input.addEventListener('blur', () => setTimeout(() => links.closeMentionMenu(), 150));
  input.addEventListener('paste', (event) => {
    const files = filesOf(event.clipboardData);
    if (!files.length) return;
    event.preventDefault();
    links.attachFiles(files);
  });
  $('composer').addEventListener('submit', (event) => {
    event.preventDefault();
    links.send();
  });
  $('attach').addEventListener('click', () => $('file-input').click());
  $('file-input').addEventListener('change', () => {
    const chooser = $('file-input');
    links.attachFiles(Array.from(chooser.files || []));
    chooser.value = '';
  });

  // The drop overlay shows while a drag is over the conversation card. A
  // drag moving between the card's own parts enters the next part before it
  // leaves the last, so the overlay goes when every part entered has been
  // left (the pointer left the card, or the drag was cancelled over it), when
  // the drag enters anything outside the card, and when it ends anywhere.
  const conversation = $('conversation');
  let dragDepth = 0;
  const stopDropping = () => {
    dragDepth = 0;
    conversation.classList.remove('dropping');
  };
  conversation.addEventListener('dragenter', () => {
    dragDepth += 1;
    conversation.classList.add('dropping');
  });
  conversation.addEventListener('dragover', (event) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
    conversation.classList.add('dropping');
  });
  conversation.addEventListener('dragleave', () => {
    dragDepth -= 1;
    if (dragDepth <= 0) stopDropping();
  });
  document.addEventListener('dragenter', (event) => {
    if (!conversation.contains(event.target)) stopDropping();
  });
  document.addEventListener('dragend', stopDropping);
  document.addEventListener('drop', stopDropping);
  conversation.addEventListener('drop', (event) => {
    event.preventDefault();
    stopDropping();
    const files = filesOf(event.dataTransfer);
    if (files.length) links.attachFiles(files);
  });

  const timeline = $('timeline');
  timeline.addEventListener('scroll', () => {
    if (timeline.scrollTop < 60 && state.active !== null && links.hasOlder()) links.loadOlder();
    links.readCheck();
  });

  $('filter').addEventListener('input', () => {
    state.filter = $('filter').value;
    links.renderSidebar();
  });
  $('settings').addEventListener('click', () => links.openSettings());

  window.addEventListener('focus', () => links.readCheck());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') links.readCheck();
  });
  document.addEventListener('keydown', onShortcut);
  window.addEventListener('focus', () => links.refreshNotificationPermission());

  B.listen('socket', (payload) => guarded('socket', () => links.socketState(payload)));
  B.listen('chat', onChatEvent);
  B.listen('link', (payload) => guarded('link', () => links.linkOutcome(payload)));
  B.listen('menu', (id) => guarded('menu', () => onMenu(id)));
}

// Runs a native event's handler. A failure, thrown at once or from the
// promise the handler gives back, is a console warning and the event is
// dropped; the next event is handled as usual.
function guarded(what, handle) {
  const warn = (error) => console.warn('Kavri Chat: a native event could not be handled:', what, error);
  try {
    const result = handle();
    if (result && typeof result.then === 'function') result.then(undefined, warn);
  } catch (error) {
    warn(error);
  }
}

// Control (or Command) with k, n or ",", only while my keys are open and no
// dialog is.
function onShortcut(event) {
  if (!state.keys || dialogStack.length || !(event.ctrlKey || event.metaKey)) return;
  const key = typeof event.key === 'string' ? event.key.toLowerCase() : '';
  if (key === 'k') $('filter').focus();
  else if (key === 'n') links.openNewMessage();
  else if (key === ',') links.openSettings();
  else return;
  event.preventDefault();
}

function onChatEvent(payload) {
  let event = payload;
  try {
    if (typeof payload === 'string') event = JSON.parse(payload);
  } catch (_) {
    // The frame's text stays out of the console: it is the server's, not ours.
    console.warn('Kavri Chat: a live event did not parse and was dropped');
    return;
  }
  guarded('chat ' + (event && event.type), () => links.socketEvent(event));
}

// The menu's items (which carry Control+K, N and comma in the program) obey
// the rule of the keys: only while my keys are open and no dialog is.
function onMenu(id) {
  if (!state.keys || dialogStack.length) return undefined;
  if (id === 'settings') return links.openSettings();
  if (id === 'new-channel') return links.openNewChannel();
  if (id === 'new-message') return links.openNewMessage();
  if (id === 'find') $('filter').focus();
  return undefined;
}
