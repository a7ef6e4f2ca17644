// The gate: the one card shown over the whole window whenever the page
// cannot show the app, and the numbering of start-up runs that decides
// which run may still change it.

import { state } from './state.js';
import { $, clear, h } from './base.js';

// Runs of `start` are numbered. Work begun under one run stops at its next
// step once a later run has begun: it then changes neither `state` nor the
// screen, so the run that began last decides what shows.
export let startRun = 0;

export function superseded(run) {
  return run !== startRun;
}

export function environmentLabel() {
  return (state.config && state.config.environment) || '';
}

export function serverFooter() {
  const label = environmentLabel();
  return label ? 'Server: ' + label : '';
}

// The gate screen: one card over the whole window. Gives `setError`, which
// fills the card's error line (an empty message hides it).
export function showGate(options) {
  const { title = '', copy = '', render, footer = '' } = options || {};
  document.body.dataset.screen = 'gate';
  $('shell').hidden = true;
  $('gate').hidden = false;
  const card = clear($('gate-card'));
  const error = h('div', { class: 'gate-error', role: 'alert', hidden: true });
  const setError = (message) => {
    error.textContent = message || '';
    error.hidden = !message;
  };
  card.appendChild(h('div', { class: 'gate-mark' }, h('img', { src: 'mark.svg', alt: '' })));
  card.appendChild(h('h1', { text: title }));
  if (copy) card.appendChild(h('p', { class: 'gate-copy', text: copy }));
  if (render) render(card, setError);
  card.appendChild(error);
  if (footer) card.appendChild(h('p', { class: 'gate-foot' }, footer));
  setTimeout(() => {
    const first = card.querySelector('input, button');
    if (first && error.isConnected) first.focus();
  }, GATE_FOCUS_MS);
  return setError;
}

export function gateButton(text, classes, onclick) {
  return h('button', { class: classes, type: 'button', text, onclick });
}

const GATE_FOCUS_MS = 30;

// Begins a new run of `start`: work of the runs before stops at its next step.
export function beginRun() {
  startRun += 1;
  return startRun;
}
