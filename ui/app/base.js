// Helpers every region uses: making elements, the bridge and the crypto
// library, storage, dates and texts.

import { state } from './state.js';

export const B = window.KavriBridge;
export const C = window.KavriCrypto;

// ---------------------------------------------------------------- elements

// h(tag, attributes, ...children): the one way the page makes elements.
// Attribute values null, undefined and false are skipped; `class` and `text`
// set the class name and text content; "onX" adds a listener for X; `dataset`
// copies data attributes; true gives an empty attribute; anything else is set
// as the attribute's text. Text never becomes markup.
export function h(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) {
      if (typeof value === 'function') node.addEventListener(key.slice(2), value);
    } else if (key === 'style') {
      throw new Error('inline-style'); // the security policy refuses style attributes: use node.style
    }
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children) append(node, child);
  return node;
}

export function append(node, child) {
  if (child === null || child === undefined || child === false) return node;
  if (Array.isArray(child)) {
    for (const item of child) append(node, item);
  } else if (typeof child === 'string' || typeof child === 'number') {
    node.appendChild(document.createTextNode(String(child)));
  } else {
    node.appendChild(child);
  }
  return node;
}

export function $(id) {
  return document.getElementById(id);
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

// busy(button, on, label): shows a button at work. The text to restore is the
// one it had before the first `on`; a second `on` only changes the label.
export function busy(button, on, label) {
  if (!button) return;
  if (on) {
    if (button.dataset.label === undefined) button.dataset.label = button.textContent;
    button.textContent = label || 'Working…';
    button.disabled = true;
  } else {
    if (button.dataset.label !== undefined) {
      button.textContent = button.dataset.label;
      delete button.dataset.label;
    }
    button.disabled = false;
  }
}

// ---------------------------------------------------------------- device words

// The word for this device in sentences: the config's, else "computer".
export function deviceKind() {
  return (state.config && state.config.device_kind) || 'computer';
}

export function thisDevice() {
  return 'this ' + deviceKind();
}

export function onThisDevice() {
  return 'on ' + thisDevice();
}

// The system this program runs on, as sentences name it.
export function systemName() {
  return 'your system';
}

export function isWeb() {
  return !!(state.config && state.config.platform === 'web');
}

// ---------------------------------------------------------------- timing

// Trailing-edge debounce: runs once, `wait` ms after the latest call, with
// that call's arguments.
export function debounce(fn, wait) {
  let timer = null;
  return function (...args) {
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      fn.apply(this, args);
    }, wait);
  };
}

// ---------------------------------------------------------------- dates and sizes

export function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// "Yesterday" is the previous calendar day, found by calendar arithmetic, so
// days of 23 or 25 hours (daylight-saving changes) count right.
export function dayLabel(date) {
  const now = new Date();
  if (sameDay(date, now)) return 'Today';
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1, 12);
  if (sameDay(date, yesterday)) return 'Yesterday';
  return dayFormat.format(date);
}

// Each format is made once: making one costs far more than using it.
const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: 'long', month: 'long', day: 'numeric' });
export const timeFormat = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });

export function formatBytes(size) {
  if (size < 1024) return size + ' B';
  if (size < 1024 * 1024) return Math.round(size / 1024) + ' KB';
  return (size / (1024 * 1024)).toFixed(1) + ' MB';
}

// ---------------------------------------------------------------- local storage

// Every key begins with "kavri-chat:" and holds JSON. Storage is a
// convenience: failures are ignored.
export function store(key, value) {
  try {
    if (value === undefined) localStorage.removeItem(key);
    else localStorage.setItem(key, JSON.stringify(value));
  } catch (_) {
    // Storage full or unavailable: nothing to do.
  }
}

export function load(key, fallback) {
  try {
    const text = localStorage.getItem(key);
    if (text === null || text === '') return fallback;
    return JSON.parse(text);
  } catch (_) {
    return fallback;
  }
}

// Characters that reorder what follows them: a name could show "txt.exe" as
// "exe.txt".
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

// A file's name as shown and as saved.
export function cleanName(name) {
  return (typeof name === 'string' ? name : '').replace(BIDI_CONTROLS, '');
}

// A link as messages show it and as the composer previews it.
export const LINK_SOURCE = '(?<![A-Za-z0-9_])https?://[^\\s<>"\')\\]]+';

export const LINK_TAIL = /[.,;:!?]+$/;
