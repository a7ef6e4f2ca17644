// Toasts, the wording of failures and the error report.

import { $, B, h } from './base.js';

const GENERAL_SENTENCE = 'Something went wrong on our side, and the Kavri team has been told.';
const OFFLINE_SENTENCE = 'Kavri Chat cannot reach its server. Check your connection.';
const REFERENCE_ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
// Texts that read like sentences but are meant for developers.
const DEVELOPER_SENTENCES = [
  'Refusing to keep',
  'Unknown command',
  'That request is not allowed',
  'Not used in a browser',
  'Kavri Chat runs inside its desktop app',
];

export function toast(message, tone) {
  const node = h('div', { class: tone === 'error' ? 'toast toast-error' : 'toast', role: 'status' }, message);
  $('toasts').appendChild(node);
  setTimeout(() => node.classList.add('leaving'), 4200);
  setTimeout(() => node.remove(), 4600);
  return node;
}

function failureName(error) {
  return error && typeof error === 'object' && typeof error.name === 'string' && error.name ? error.name : 'Error';
}

export function failureMessage(error) {
  if (error && typeof error === 'object' && 'message' in error) return String(error.message);
  return String(error);
}

function writtenForPeople(error) {
  if (!error || typeof error !== 'object' || error.name !== 'Error') return false;
  const message = typeof error.message === 'string' ? error.message : '';
  return /\s/.test(message) && !DEVELOPER_SENTENCES.some((start) => message.startsWith(start));
}

// The sentence to show for any failure. Server sentences and sentences for
// people are shown as they are; anything else is reported under a fresh
// reference and shown as the general sentence with that reference.
export function explain(error, where) {
  if (error === undefined || error === null) return GENERAL_SENTENCE;
  if (typeof error === 'object' && error.code === 'offline') return OFFLINE_SENTENCE;
  if (typeof error === 'object' && typeof error.status === 'number' && error.status !== 0) {
    return (typeof error.message === 'string' && error.message) || GENERAL_SENTENCE;
  }
  if (writtenForPeople(error)) return error.message;
  console.error('Kavri Chat:', error);
  const reference = reportError(error, GENERAL_SENTENCE, where);
  return GENERAL_SENTENCE + ' Reference: ' + reference + '.';
}

function newReference() {
  const random = crypto.getRandomValues(new Uint8Array(10));
  let reference = '';
  random.forEach((byte, i) => {
    if (i === 5) reference += '-';
    reference += REFERENCE_ALPHABET[byte % 32];
  });
  return reference;
}

// What of a failure may leave the page. A failure can quote the text it
// choked on: a JSON parse error of an opened message quotes the plaintext,
// and other platform errors quote their input. Such text never goes into a
// report; the failure is named by a one-word code instead.
function reportable(error) {
  const name = failureName(error);
  const message = failureMessage(error);
  const stack = error && typeof error === 'object' && typeof error.stack === 'string' ? error.stack : '';
  let withheld = '';
  if (name === 'SyntaxError') withheld = 'syntax-error';
  else if (/["'`\u2018\u2019\u201c\u201d]/.test(message)) withheld = 'quoted-text';
  else if (/[\r\n]/.test(message)) withheld = 'multiline-text';
  if (!withheld) return { name, message, stack };
  // Keep only the stack's frames ("    at f (file:1:2)" or "f@file:1:2"), never its message lines.
  const frames = stack.split('\n').filter((line) =>
    !line.includes(message) && (/^\s+at\s/.test(line) || /@\S*(:\d+:\d+|\[native code\])$/.test(line)));
  return { name, message: withheld, stack: frames.join('\n') };
}

// Sends the error report without waiting and returns its reference. A failed
// report is dropped: the person may be offline or signed out.
function reportError(error, shown, where) {
  const reference = newReference();
  try {
    const { name, message, stack } = reportable(error);
    const report = {
      reference,
      detail: name + ': ' + message,
      kind: name,
      message_shown: shown,
      stack,
      source: 'desktop',
      where: where || '',
    };
    B.api('POST', 'errors', report).catch(() => {});
  } catch (_) {
    // Reporting must never break the wording of a failure.
  }
  return reference;
}
