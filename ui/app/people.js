// People as the page shows them: names, avatars, and the marks the page
// keeps on channel records it receives.

import { state } from './state.js';
import { h } from './base.js';
import { icon } from './icons.js';

// A person without a name of their own goes by their address.
export function userName(id) {
  const user = state.users.get(id);
  if (!user) return 'Former staff member';
  return (typeof user.name === 'string' && user.name.trim()) || user.email || 'Former staff member';
}

function hueOf(userId) {
  const number = parseInt(String(userId), 10);
  return Number.isFinite(number) ? Math.abs(number) % 8 : 0;
}

export function avatar(userId, size) {
  const user = state.users.get(userId);
  let classes = 'avatar';
  if (size === 'sm' || size === 'xl') classes += ' avatar-' + size;
  classes += ' hue-' + hueOf(userId);
  return h('span', { class: classes, 'aria-hidden': 'true' },
    user ? user.initials || '' : '?',
    state.online.has(userId) ? h('span', { class: 'presence' }) : null);
}

export const KAVRI_AI = 'Kavri AI';

export function isMine(item) {
  return !!state.me && item.sender === state.me.id;
}

export function aiAvatar(size) {
  return h('span', { class: size ? 'avatar avatar-ai avatar-' + size : 'avatar avatar-ai', 'aria-hidden': 'true' }, icon('sparkle'));
}
