// Load: theme first (before anything shows), then the Escape listener of the
// dialogs, the KavriApp global, the listeners, and start-up.

applyTheme();
systemDark.addEventListener('change', applyTheme);
document.addEventListener('keydown', onDialogKey);

// A member the page does not have yet answers with a one-word failure.
function missing(name) {
  return function () {
    throw new Error('missing-' + name);
  };
}

function pageFunction(name) {
  const found = globalThis[name];
  return typeof found === 'function' ? found : missing(name);
}

// What the calls module reads from the page; it looks this up each time.
window.KavriApp = {
  state,
  h,
  icon,
  avatar: pageFunction('avatar'),
  toast,
  explain,
  userName: pageFunction('userName'),
  channelKey: pageFunction('channelKey'),
  publicKeys: pageFunction('publicKeys'),
  channelTitle: pageFunction('channelTitleSync'),
  otherMember: pageFunction('otherMember'),
  effectiveNotify: pageFunction('effectiveNotify'),
  selectChannel: pageFunction('selectChannel'),
  renderHeader: pageFunction('renderHeader'),
  stickToBottom,
  hasCurrentKey: pageFunction('hasCurrentKey'),
  confirmDialog,
};

wire();
start();
