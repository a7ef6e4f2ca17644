// Start-up: from a blank document to the app, and back to a gate screen
// whenever the page cannot go on. `start` may run again at any time (a retry,
// a finished sign-in, keys replaced elsewhere).

import { state } from './state.js';
import { decorate } from './counts.js';
import { $, B, busy, deviceKind, h, load, onThisDevice, thisDevice } from './base.js';
import { explain, failureMessage, toast } from './failures.js';
import { isPhone, setPlatform, showList } from './layout.js';
import { loadPins, reviewPins } from './trust.js';
import { beginRun, environmentLabel, gateButton, serverFooter, showGate, startRun, superseded } from './gate.js';
import { forgetHandoff, linkThisMac } from './link.js';
import { keptVault, resolveKeys, restoreLocalKeys, showNeedsKey } from './keys.js';
import { ACTIVE_KEY } from './timeline.js';
import { forgetDrafts } from './composer.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  catchUpAfterKeys: null, // sync
  connectSocket: null, // sync
  countUnreadMentions: null, // unread
  fillEveryoneChannels: null, // channels
  reconnectPending: null, // sync () => reconnectTimer !== null
  refreshNotificationPermission: null, // unread
  renderEmptyConversation: null, // timeline
  renderMe: null, // sidebar
  renderSidebar: null, // sidebar
  scheduleRotation: null, // channels
  selectChannel: null, // timeline
  shareWithInvitedEverywhere: null, // channels
  sortedChannels: null, // sidebar
  tickTyping: null, // timeline
};

const SIGNED_OUT_COPY_START = 'Encrypted chat and calls for your Kavri organization. Sign in with your Kavri account to link ';
const TYPING_TICK_MS = 1000;

// The app has been entered once in this page's life: the live socket and the
// typing tick are running.
export let started = false;

function showSignedOut(message) {
  const run = startRun;
  const setError = showGate({
    title: 'Welcome to Kavri Chat',
    copy: SIGNED_OUT_COPY_START + thisDevice() + '; your encryption key comes along, so there is nothing else to unlock.',
    render(card, setError) {
      const button = gateButton('Sign in to Kavri Chat', 'primary wide', async () => {
        setError('');
        busy(button, true, 'Waiting for sign-in…');
        try {
          await linkThisMac();
        } catch (error) {
          if (superseded(run)) return;
          busy(button, false);
          setError(failureMessage(error) === 'cancelled' ? '' : explain(error));
        }
      });
      card.appendChild(button);
    },
    footer: serverFooter(),
  });
  if (message) setError(message);
}

function showStartFailure(error) {
  console.error('Kavri Chat: start-up failed', error);
  leaveCall();
  showGate({
    title: 'Kavri Chat could not open',
    copy: explain(error),
    render(card) {
      card.appendChild(gateButton('Try again', 'primary wide', () => start()));
      card.appendChild(gateButton('Sign in to Kavri again', 'link', () => {
        forgetHandoff({ problem: true });
        showNeedsKey('Kavri Chat could not open with the keys ' + onThisDevice() + ' (' + explain(error) + ').');
      }));
    },
    footer: serverFooter(),
  });
}

// The calls module may not be loaded, or may have nothing to leave.
function leaveCall() {
  const calls = window.KavriCalls;
  if (!calls || typeof calls.leave !== 'function') return;
  Promise.resolve().then(() => calls.leave()).catch((error) => console.warn('Kavri Chat: leaving the call failed', error));
}

export async function start() {
  const run = beginRun();
  document.body.dataset.screen = 'loading';
  let config;
  try {
    config = await B.config();
  } catch (error) {
    if (!superseded(run)) showGate({ title: 'Kavri Chat', copy: explain(error) });
    return;
  }
  if (superseded(run)) return;
  state.config = config;
  if (config && config.environment) document.body.dataset.environment = config.environment;
  setPlatform((config && config.platform) || 'linux');
  if (!config || !config.signed_in) {
    showSignedOut();
    return;
  }

  let boot;
  try {
    boot = await B.api('GET', 'bootstrap');
  } catch (error) {
    if (superseded(run)) return;
    if (error && error.status === 401) {
      try {
        await B.signOut();
      } catch (_) {
        // Signed out or not, the person signs in again.
      }
      if (!superseded(run)) showSignedOut('This ' + deviceKind() + ' was signed out. Sign in again to keep chatting.');
      return;
    }
    showGate({
      title: 'Kavri Chat',
      copy: explain(error),
      render: (card) => card.appendChild(gateButton('Try again', 'primary wide', () => start())),
    });
    return;
  }
  if (superseded(run)) return;

  try {
    applyBootstrap(boot);
    state.pins = loadPins();
    if (state.identity && (await restoreLocalKeys())) {
      if (!superseded(run)) await enterApp();
      return;
    }
    if (superseded(run)) return;
    const vault = keptVault();
    if (!vault) {
      showNeedsKey();
      return;
    }
    await resolveKeys(vault);
  } catch (error) {
    if (!superseded(run)) showStartFailure(error);
  }
}

function applyBootstrap(boot) {
  if (!boot || typeof boot !== 'object' || !boot.me) throw new Error('bad-bootstrap');
  state.me = boot.me;
  state.identity = boot.identity || null;
  state.device = boot.device;
  state.prefs = boot.prefs || state.prefs;
  state.organization = boot.organization || null;
  state.ice = boot.ice_servers || [];
  state.limits = boot.limits || state.limits;
  state.ai = !!(boot.ai && boot.ai.available === true);
  state.users = new Map((boot.users || []).map((user) => [user.id, user]));
  state.online = new Set(boot.online || []);
  state.channels = new Map((boot.channels || []).map((channel) => [channel.id, decorate(channel)]));
}

// Runs `work` without waiting for it; a failure, thrown or rejected, is
// written to the console only.
export function inBackground(what, work) {
  Promise.resolve().then(work).catch((error) => console.warn('Kavri Chat: ' + what + ' failed', error));
}

export async function enterApp() {
  const run = startRun;
  document.body.dataset.screen = 'app';
  const label = environmentLabel();
  const brand = $('brand');
  if (label && brand && !brand.querySelector('.env-tag')) brand.appendChild(h('span', { class: 'env-tag', text: label }));
  $('gate').hidden = true;
  $('shell').hidden = false;

  // The live connection first, so the connecting spinner never shows with
  // nothing trying to connect.
  if (!started) {
    started = true;
    inBackground('connecting', () => links.connectSocket());
    setInterval(() => links.tickTyping(), TYPING_TICK_MS);
  } else if (state.socket === 'closed' && !links.reconnectPending()) {
    inBackground('connecting', () => links.connectSocket());
  }

  await reviewPins();
  if (superseded(run)) return;
  links.renderMe();
  try {
    links.renderSidebar();
    if (isPhone()) {
      showList();
    } else {
      const remembered = load(ACTIVE_KEY + state.config.origin, null);
      if (remembered !== null && state.channels.has(remembered)) {
        await links.selectChannel(remembered);
      } else {
        const first = links.sortedChannels()[0];
        if (first) await links.selectChannel(first.id);
        else links.renderEmptyConversation();
      }
    }
  } catch (error) {
    console.error('Kavri Chat: the conversation list did not render', error);
    toast('Part of Kavri Chat did not load: ' + explain(error), 'error');
  }
  if (superseded(run)) return;

  inBackground('reading the notification permission', () => links.refreshNotificationPermission());
  inBackground('counting mentions', () => links.countUnreadMentions());
  inBackground('catching up', () => links.catchUpAfterKeys());
  for (const channel of state.channels.values()) {
    if (channel.rotation_needed) inBackground('scheduling a key rotation', () => links.scheduleRotation(channel.id));
  }
  inBackground('filling the everyone-channels', () => links.fillEveryoneChannels());
  inBackground('sharing keys with the invited', () => links.shareWithInvitedEverywhere());
}

export async function signOutAndReload() {
  forgetDrafts();
  try {
    await B.signOut();
  } catch (_) {
    // Reloading signs the page out all the same.
  }
  window.location.reload();
}

// My keys were replaced from another device: start over with the new ones.
export async function checkMyKeys() {
  let answer;
  try {
    answer = await B.api('GET', 'directory');
  } catch (_) {
    return; // the next event checks again
  }
  const mine = ((answer && answer.users) || []).find((user) => state.me && user.id === state.me.id);
  if (!mine || !mine.identity) return;
  if (state.identity && mine.identity.version === state.identity.version) return;
  state.keys = null;
  leaveCall();
  await start();
}
