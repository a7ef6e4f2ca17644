// Start-up: from a blank document to the app, and back to a gate screen
// whenever the page cannot go on. `start` may run again at any time (a retry,
// a finished sign-in, keys replaced elsewhere).

const ACTIVE_KEY = 'kavri-chat:active:';
const SIGNED_OUT_COPY_START = 'Encrypted chat and calls for your Kavri organization. Sign in with your Kavri account to link ';
const TYPING_TICK_MS = 1000;
const GATE_FOCUS_MS = 30;

// The app has been entered once in this page's life: the live socket and the
// typing tick are running.
let started = false;

// Runs of `start` are numbered. Work begun under one run stops at its next
// step once a later run has begun: it then changes neither `state` nor the
// screen, so the run that began last decides what shows.
let startRun = 0;

function superseded(run) {
  return run !== startRun;
}

// A person without a name of their own goes by their address.
function userName(id) {
  const user = state.users.get(id);
  if (!user) return 'Former staff member';
  return (typeof user.name === 'string' && user.name.trim()) || user.email || 'Former staff member';
}

// Every time the page replaces a channel record with a fresh one from the
// server, the mention count it keeps itself carries over, and so does where
// the "New" marker was put when the conversation was opened. The server's
// unread count holds every message up to the last one the record names, so
// a live arrival up to there is counted already (`unreadThrough`); the
// mentions counted by the last recount reach `mentionsThrough`.
function decorate(channel, previous) {
  channel.mentions = previous && typeof previous.mentions === 'number' ? previous.mentions : 0;
  channel.unreadThrough = Number(channel.last_message_id) || 0;
  channel.mentionsThrough = previous ? Number(previous.mentionsThrough) || 0 : 0;
  if (previous && previous.unreadMarkerFrom !== undefined) channel.unreadMarkerFrom = previous.unreadMarkerFrom;
  return channel;
}

function environmentLabel() {
  return (state.config && state.config.environment) || '';
}

function serverFooter() {
  const label = environmentLabel();
  return label ? 'Server: ' + label : '';
}

// The gate screen: one card over the whole window. Gives `setError`, which
// fills the card's error line (an empty message hides it).
function showGate(options) {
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

function gateButton(text, classes, onclick) {
  return h('button', { class: classes, type: 'button', text, onclick });
}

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
        handedVault = null;
        handoffProblem = '';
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

async function start() {
  const run = ++startRun;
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
function inBackground(what, work) {
  Promise.resolve().then(work).catch((error) => console.warn('Kavri Chat: ' + what + ' failed', error));
}

async function enterApp() {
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
    inBackground('connecting', () => hooks.connectSocket());
    setInterval(() => hooks.tickTyping(), TYPING_TICK_MS);
  } else if (state.socket === 'closed' && !hooks.reconnectPending()) {
    inBackground('connecting', () => hooks.connectSocket());
  }

  await reviewPins();
  if (superseded(run)) return;
  hooks.renderMe();
  try {
    hooks.renderSidebar();
    if (isPhone()) {
      showList();
    } else {
      const remembered = load(ACTIVE_KEY + state.config.origin, null);
      if (remembered !== null && state.channels.has(remembered)) {
        await hooks.selectChannel(remembered);
      } else {
        const first = hooks.sortedChannels()[0];
        if (first) await hooks.selectChannel(first.id);
        else hooks.renderEmptyConversation();
      }
    }
  } catch (error) {
    console.error('Kavri Chat: the conversation list did not render', error);
    toast('Part of Kavri Chat did not load: ' + explain(error), 'error');
  }
  if (superseded(run)) return;

  inBackground('reading the notification permission', () => hooks.refreshNotificationPermission());
  inBackground('counting mentions', () => hooks.countUnreadMentions());
  inBackground('catching up', () => hooks.catchUpAfterKeys());
  for (const channel of state.channels.values()) {
    if (channel.rotation_needed) inBackground('scheduling a key rotation', () => hooks.scheduleRotation(channel.id));
  }
  inBackground('filling the everyone-channels', () => hooks.fillEveryoneChannels());
  inBackground('sharing keys with the invited', () => hooks.shareWithInvitedEverywhere());
}

// Requests of the directory in flight are shared: two refreshes asked for at
// once send one GET.
let directoryRefresh = null;

function refreshDirectory() {
  if (directoryRefresh) return directoryRefresh;
  directoryRefresh = (async () => {
    try {
      const answer = await B.api('GET', 'directory');
      for (const user of (answer && answer.users) || []) state.users.set(user.id, user);
      hooks.peopleChanged();
    } catch (_) {
      return; // the users already known stay usable
    } finally {
      directoryRefresh = null;
    }
    await reviewPins();
  })();
  return directoryRefresh;
}

async function signOutAndReload() {
  forgetDrafts();
  try {
    await B.signOut();
  } catch (_) {
    // Reloading signs the page out all the same.
  }
  window.location.reload();
}

// My keys were replaced from another device: start over with the new ones.
async function checkMyKeys() {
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
