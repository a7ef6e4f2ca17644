// Load: theme first (before anything shows), then the Escape listener of the
// dialogs, the KavriApp global, the listeners, and start-up.

applyTheme();
systemDark.addEventListener('change', applyTheme);
document.addEventListener('keydown', onDialogKey);

// A member whose region is not built yet answers with a one-word failure.
function missing(name) {
  return function () {
    throw new Error('missing-' + name);
  };
}

// What the calls module reads from the page; it looks this up each time.
// Each region's function is taken by its own name (the page's files share
// one script scope, so a `const` counts as well as a declaration).
window.KavriApp = {
  state,
  h,
  icon,
  avatar: typeof avatar === 'function' ? avatar : missing('avatar'),
  toast,
  explain,
  userName: typeof userName === 'function' ? userName : missing('userName'),
  channelKey: typeof channelKey === 'function' ? channelKey : missing('channelKey'),
  publicKeys: typeof publicKeys === 'function' ? publicKeys : missing('publicKeys'),
  channelTitle: typeof channelTitleSync === 'function' ? channelTitleSync : missing('channelTitle'),
  otherMember: typeof otherMember === 'function' ? otherMember : missing('otherMember'),
  effectiveNotify: typeof effectiveNotify === 'function' ? effectiveNotify : missing('effectiveNotify'),
  selectChannel: typeof selectChannel === 'function' ? selectChannel : missing('selectChannel'),
  renderHeader: typeof renderHeader === 'function' ? renderHeader : missing('renderHeader'),
  stickToBottom,
  hasCurrentKey: typeof hasCurrentKey === 'function' ? hasCurrentKey : missing('hasCurrentKey'),
  confirmDialog,
  // Fetches a conversation again: a call signal sealed under a key newer than
  // the page holds (a rotation during the call) waits for it.
  refreshChannel: typeof refreshChannel === 'function' ? refreshChannel : missing('refreshChannel'),
};

wire();
start();
