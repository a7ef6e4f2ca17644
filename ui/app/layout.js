// The one-pane layout switch and the viewport height.

import { $ } from './base.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  renderSidebar: null, // sidebar
};

const phoneQuery = window.matchMedia('(max-width: 700px)');

export function isPhone() {
  return phoneQuery.matches;
}

export function setView(view) {
  document.body.dataset.view = view === 'conversation' ? 'conversation' : 'list';
}

export function showList() {
  setView('list');
  links.renderSidebar();
}

export function conversationVisible() {
  return !isPhone() || document.body.dataset.view === 'conversation';
}

export function fitViewport() {
  const viewport = window.visualViewport;
  const height = viewport ? viewport.height : window.innerHeight;
  document.documentElement.style.setProperty('--app-height', Math.round(height) + 'px');
  if ((viewport && viewport.offsetTop) || window.scrollX || window.scrollY) window.scrollTo(0, 0);
}

export function stickToBottom() {
  const timeline = $('timeline');
  timeline.scrollTop = timeline.scrollHeight;
}

// The root's data-platform. The key hints in the page say Ctrl, the key the
// shortcuts take here.
export function setPlatform(platform) {
  document.documentElement.dataset.platform = platform;
}
