// Ringing: the cards of incoming calls, and the outgoing ring of a direct
// call placed here until someone answers.

import { B, RINGBACK_REPEAT_MS, RING_MS, UNAVAILABLE, app, available, channelOf, ignore, isDirect, otherName, session } from './shared.js';
import { repeating, ringbackBurst, silence, startRing, stopRing } from './sounds.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  join: null, // session
  leave: null, // session
};

export const incoming = new Map(); // call id -> {card, channel, timer}

export function onRing(event) {
  const A = app();
  const channel = channelOf(event.channel);
  if (!channel || !event.call) return;
  if (session && session.callId === event.call) return;
  if (incoming.has(event.call)) return;
  if (A.effectiveNotify(channel) === 'none') return;
  const stack = document.getElementById('incoming');
  if (!stack) return;

  const caller = A.userName(event.from);
  const kind = event.video ? 'video call' : 'voice call';
  const where = isDirect(channel)
    ? (event.video ? 'Video call' : 'Voice call')
    : '#' + A.channelTitle(channel) + ' · ' + kind;
  const callId = event.call;
  const joinButton = (video) => {
    const label = video ? 'Join with video' : 'Join with audio';
    return A.h('button', {
      type: 'button',
      class: 'round ok',
      title: available ? label : UNAVAILABLE,
      'aria-label': label,
      onclick: () => {
        if (!available) return A.toast(UNAVAILABLE, 'error');
        dismiss(callId);
        links.join(event.channel, callId, video);
      },
    }, A.icon(video ? 'video' : 'phone'));
  };
  const card = A.h('div', { class: 'incoming', role: 'alertdialog', 'aria-label': caller + ' is calling' },
    A.avatar(event.from),
    A.h('div', { class: 'incoming-text' },
      A.h('strong', { text: caller + ' is calling' }),
      A.h('span', { text: where })),
    A.h('div', { class: 'incoming-actions' },
      A.h('button', {
        type: 'button', class: 'round danger', title: 'Decline', 'aria-label': 'Decline', onclick: () => decline(callId),
      }, A.icon('leave')),
      joinButton(false),
      joinButton(true)));
  stack.append(card);
  incoming.set(callId, { card, channel: event.channel, timer: setTimeout(() => dismiss(callId), RING_MS) });
  startRing();
  ignore(B.notify({ title: caller + ' is calling', body: where, channel: event.channel, sound: true, kind: 'call' }));
  ignore(B.attention());
}

export function dismiss(callId) {
  const entry = incoming.get(callId);
  if (!entry) return;
  clearTimeout(entry.timer);
  entry.card.remove();
  incoming.delete(callId);
  if (incoming.size === 0) stopRing();
}

function decline(callId) {
  dismiss(callId);
  ignore(B.socketSend({ type: 'call.decline', call: callId }));
}

export function startOutgoingRing(s) {
  if (s.ringing) return;
  s.ringing = {
    timer: setTimeout(() => unanswered(s), RING_MS),
    tone: repeating(ringbackBurst, RINGBACK_REPEAT_MS),
  };
}

export function stopOutgoingRing(s) {
  if (!s.ringing) return;
  clearTimeout(s.ringing.timer);
  silence(s.ringing.tone);
  s.ringing = null;
}

function unanswered(s) {
  if (session !== s || !s.ringing) return;
  const channel = channelOf(s.channelId);
  app().toast((channel ? otherName(channel) : 'They') + " didn't answer.");
  links.leave();
}
