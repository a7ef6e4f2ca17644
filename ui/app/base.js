'use strict';
// The page's own script. Its sources are ui/app/*.js, joined in the order of
// ui/app/order.txt into one plain script, so every file shares one top-level
// scope: names declared here are visible to the files after it.

const B = window.KavriBridge;
const C = window.KavriCrypto;

// ---------------------------------------------------------------- elements

// h(tag, attributes, ...children): the one way the page makes elements.
// Attribute values null, undefined and false are skipped; `class` and `text`
// set the class name and text content; "onX" adds a listener for X; `dataset`
// copies data attributes; true gives an empty attribute; anything else is set
// as the attribute's text. Text never becomes markup.
function h(tag, attributes, ...children) {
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

function append(node, child) {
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

function $(id) {
  return document.getElementById(id);
}

function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

// busy(button, on, label): shows a button at work. The text to restore is the
// one it had before the first `on`; a second `on` only changes the label.
function busy(button, on, label) {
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
function deviceKind() {
  return (state.config && state.config.device_kind) || 'computer';
}

function thisDevice() {
  return 'this ' + deviceKind();
}

function onThisDevice() {
  return 'on ' + thisDevice();
}

// The system this program runs on, as sentences name it.
function systemName() {
  return 'your system';
}

function isWeb() {
  return !!(state.config && state.config.platform === 'web');
}

// ---------------------------------------------------------------- timing

// Trailing-edge debounce: runs once, `wait` ms after the latest call, with
// that call's arguments.
function debounce(fn, wait) {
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

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// "Yesterday" is the previous calendar day, found by calendar arithmetic, so
// days of 23 or 25 hours (daylight-saving changes) count right.
function dayLabel(date) {
  const now = new Date();
  if (sameDay(date, now)) return 'Today';
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1, 12);
  if (sameDay(date, yesterday)) return 'Yesterday';
  return dayFormat.format(date);
}

// Each format is made once: making one costs far more than using it.
const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: 'long', month: 'long', day: 'numeric' });
const timeFormat = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });

function formatBytes(size) {
  if (size < 1024) return size + ' B';
  if (size < 1024 * 1024) return Math.round(size / 1024) + ' KB';
  return (size / (1024 * 1024)).toFixed(1) + ' MB';
}

// ---------------------------------------------------------------- local storage

// Every key begins with "kavri-chat:" and holds JSON. Storage is a
// convenience: failures are ignored.
function store(key, value) {
  try {
    if (value === undefined) localStorage.removeItem(key);
    else localStorage.setItem(key, JSON.stringify(value));
  } catch (_) {
    // Storage full or unavailable: nothing to do.
  }
}

function load(key, fallback) {
  try {
    const text = localStorage.getItem(key);
    if (text === null || text === '') return fallback;
    return JSON.parse(text);
  } catch (_) {
    return fallback;
  }
}
