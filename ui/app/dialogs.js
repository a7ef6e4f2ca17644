// Modal dialogs and context menus.

import { $, append, h } from './base.js';
import { icon } from './icons.js';

// Close functions of the open dialogs, newest last.
export const dialogStack = [];
let dialogCount = 0;
// The open context menu: {node, close}, or null.
let openMenu = null;

export function openDialog(options) {
  const { title = '', wide = false, render, onClose } = options || {};
  const titleId = 'dialog-title-' + ++dialogCount;
  const body = h('div', { class: 'dialog-body' });
  let closed = false;
  function close() {
    if (closed) return;
    closed = true;
    backdrop.remove();
    const at = dialogStack.lastIndexOf(close);
    if (at >= 0) dialogStack.splice(at, 1);
    if (onClose) onClose();
  }
  const panel = h('div', { class: wide ? 'dialog dialog-wide' : 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId },
    h('div', { class: 'dialog-head' },
      h('h2', { id: titleId, text: title }),
      h('button', { class: 'icon-button', type: 'button', 'aria-label': 'Close', title: 'Close', onclick: close }, icon('close'))),
    body);
  const backdrop = h('div', {
    class: 'dialog-backdrop',
    onmousedown: (event) => { if (event.target === backdrop) close(); },
  }, panel);
  $('dialogs').appendChild(backdrop);
  dialogStack.push(close);
  if (render) render(body, close);
  setTimeout(() => {
    if (closed) return;
    const first = panel.querySelector('input, textarea, select, button.primary');
    if (first) first.focus();
  }, 30);
  return close;
}

// A yes-or-no dialog: true when the action is pressed, false when closed any
// other way; it settles once.
export function confirmDialog(title, message, action, tone) {
  return new Promise((resolve) => {
    let answer = false;
    openDialog({
      title,
      render(body, close) {
        append(body, typeof message === 'string' ? h('p', { class: 'dialog-copy', text: message }) : message);
        append(body, h('div', { class: 'dialog-actions' },
          h('button', { class: 'secondary', type: 'button', text: 'Cancel', onclick: close }),
          h('button', {
            class: tone === 'danger' ? 'danger' : 'primary',
            type: 'button',
            text: action,
            onclick: () => { answer = true; close(); },
          })));
      },
      onClose: () => resolve(answer),
    });
  });
}

// One document-wide listener: Escape closes the newest dialog. An open
// context menu takes Escape first (its own listener).
export function onDialogKey(event) {
  if (event.key !== 'Escape' || openMenu || !dialogStack.length) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  dialogStack[dialogStack.length - 1]();
}

export function closeContextMenu() {
  if (openMenu) openMenu.close();
}

// Items: "-" (a separator), {heading}, or {label, action, icon, checked,
// danger, disabled}. Choosing an item closes the menu, then runs its action.
export function openContextMenu(event, items) {
  closeContextMenu();
  if (event && event.preventDefault) event.preventDefault();
  const menu = h('div', { class: 'context-menu', role: 'menu' });
  for (const item of items || []) {
    if (item === '-') {
      menu.appendChild(h('div', { class: 'context-sep', role: 'separator' }));
    } else if (item && item.heading !== undefined) {
      menu.appendChild(h('div', { class: 'context-heading', text: item.heading }));
    } else if (item) {
      let classes = 'context-item';
      if (item.checked) classes += ' checked';
      if (item.danger) classes += ' danger';
      menu.appendChild(h('button', {
        class: classes,
        type: 'button',
        role: item.checked !== undefined ? 'menuitemcheckbox' : 'menuitem',
        'aria-checked': item.checked !== undefined ? String(!!item.checked) : null,
        disabled: !!item.disabled,
        onclick: () => {
          closeContextMenu();
          if (item.action) item.action();
        },
      }, item.icon ? icon(item.icon) : h('span', { class: 'icon-slot' }), h('span', { text: item.label })));
    }
  }
  document.body.appendChild(menu);

  const margin = 8;
  const x = event && typeof event.clientX === 'number' ? event.clientX : 0;
  const y = event && typeof event.clientY === 'number' ? event.clientY : 0;
  const box = menu.getBoundingClientRect();
  let left = x;
  let top = y;
  if (left + box.width > window.innerWidth - margin) left = window.innerWidth - margin - box.width;
  if (top + box.height > window.innerHeight - margin) top = window.innerHeight - margin - box.height;
  menu.style.left = Math.max(margin, left) + 'px';
  menu.style.top = Math.max(margin, top) + 'px';

  const onPress = (press) => { if (!menu.contains(press.target)) close(); };
  const onKey = (key) => {
    if (key.key !== 'Escape') return;
    key.preventDefault();
    key.stopPropagation(); // Escape closes the menu only, not a dialog under it
    close();
  };
  function close() {
    if (!openMenu || openMenu.node !== menu) return;
    openMenu = null;
    menu.remove();
    document.removeEventListener('mousedown', onPress, true);
    document.removeEventListener('keydown', onKey, true);
    window.removeEventListener('blur', close);
    window.removeEventListener('resize', close);
  }
  openMenu = { node: menu, close };
  document.addEventListener('mousedown', onPress, true);
  document.addEventListener('keydown', onKey, true);
  window.addEventListener('blur', close);
  window.addEventListener('resize', close);

  const first = menu.querySelector('button:not([disabled])');
  if (first) first.focus();
  return menu;
}

export function isCancelled(error) {
  return !!error && error.message === 'cancelled';
}
