// Load: theme first (before anything shows), then the Escape listener of the
// dialogs, the KavriApp global, the listeners, and start-up.

applyTheme();
systemDark.addEventListener('change', applyTheme);
document.addEventListener('keydown', onDialogKey);

// What the calls module reads from the page; it looks this up each time.
window.KavriApp = {
  state,
  h,
  icon,
  avatar,
  toast,
  explain,
  userName,
  channelKey,
  publicKeys,
  channelTitle: channelTitleSync,
  otherMember,
  effectiveNotify,
  selectChannel,
  renderHeader,
  stickToBottom,
  hasCurrentKey,
  confirmDialog,
  // Fetches a conversation again: a call signal sealed under a key newer than
  // the page holds (a rotation during the call) waits for it.
  refreshChannel,
};

wire();
start();
