// The one-pane layout switch and the viewport height.

const phoneQuery = window.matchMedia('(max-width: 700px)');

function isPhone() {
  return phoneQuery.matches;
}

function setView(view) {
  document.body.dataset.view = view === 'conversation' ? 'conversation' : 'list';
}

function showList() {
  setView('list');
  hooks.renderSidebar();
}

function conversationVisible() {
  return !isPhone() || document.body.dataset.view === 'conversation';
}

function fitViewport() {
  const viewport = window.visualViewport;
  const height = viewport ? viewport.height : window.innerHeight;
  document.documentElement.style.setProperty('--app-height', Math.round(height) + 'px');
  if ((viewport && viewport.offsetTop) || window.scrollX || window.scrollY) window.scrollTo(0, 0);
}

function stickToBottom() {
  const timeline = $('timeline');
  timeline.scrollTop = timeline.scrollHeight;
}

// The root's data-platform, and the key hints that depend on it: on Linux the
// shortcuts take Control, written "Ctrl"; elsewhere Command, written "⌘".
function setPlatform(platform) {
  document.documentElement.dataset.platform = platform;
  const control = platform === 'linux';
  const hint = document.querySelector('.sidebar-search kbd');
  if (hint) hint.textContent = control ? 'Ctrl K' : '⌘K';
  const settings = $('settings');
  if (settings) settings.title = control ? 'Settings (Ctrl+,)' : 'Settings (⌘,)';
}
