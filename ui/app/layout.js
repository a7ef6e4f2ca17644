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

// The root's data-platform. The key hints in the page say Ctrl, the key the
// shortcuts take here.
function setPlatform(platform) {
  document.documentElement.dataset.platform = platform;
}
