// A stand-in for the page application around the calls module: the
// KavriApp members the module reads, backed by devserver through the shell
// stand-in and by real keys opened with crypto.js, and the part of live sync
// that reaches the module (socket state, call events, refreshing a
// conversation). The test hands in the person as window.__callFixture:
// {me: user id, device, idv, pkcs8, names: {channel id: title}, active,
// prefs}. What the page showed (toasts, confirmations asked) and did
// (refreshes, resyncs) is kept in window.__app.seen.
(function () {
  'use strict';
  const B = globalThis.KavriBridge;
  const C = globalThis.KavriCrypto;
  const fx = globalThis.__callFixture;

  const state = {
    me: { id: fx.me },
    device: fx.device,
    identity: { version: fx.idv },
    keys: null,
    prefs: { notify_default: 'mentions', show_preview: true, play_sound: true, ...(fx.prefs || {}) },
    users: new Map(),
    channels: new Map(),
    active: fx.active ?? null,
    ice: [],
    pins: {},
    socket: 'closed',
    channelKeys: new Map(),
  };
  const seen = { toasts: [], confirms: [], refreshes: 0, resyncs: 0 };

  // The page's own element and icon builders (ui/app/base.js and icons.js,
  // loaded before this script).
  const h = globalThis.h;
  const icon = globalThis.icon;

  function userName(id) {
    const user = state.users.get(id);
    return user ? user.name : 'Former staff member';
  }

  function avatar(id, size) {
    const user = state.users.get(id);
    return h('span', { class: 'avatar' + (size ? ' avatar-' + size : ''), 'aria-hidden': 'true', text: user ? user.initials : '?' });
  }

  function toast(message, tone) {
    seen.toasts.push({ message, tone: tone || '' });
    document.getElementById('toasts').append(h('div', { class: 'toast' + (tone === 'error' ? ' toast-error' : ''), role: 'status', text: message }));
  }

  function confirmDialog(title, message, action) {
    return new Promise((resolve) => seen.confirms.push({ title, message, action, resolve }));
  }

  const otherMember = (channel) => (channel.members.find((m) => m.user !== state.me.id) || channel.members[0]).user;
  const channelTitle = (channel) => (channel.kind === 'direct' ? userName(otherMember(channel)) : (fx.names || {})[channel.id] || 'Locked channel');
  const effectiveNotify = (channel) => {
    if (channel.kind === 'direct') return 'all';
    return channel.notify === 'default' || !channel.notify ? state.prefs.notify_default : channel.notify;
  };
  const hasCurrentKey = (channel) => channel.envelopes.some((e) => e.version === channel.key_version && e.recipient_identity_version === state.identity.version);

  const identities = new Map();
  async function publicKeys(userId, version) {
    const user = state.users.get(userId);
    let record = user && user.identity && user.identity.version === version ? user.identity : null;
    if (!record) {
      const tag = userId + ':' + version;
      if (!identities.has(tag)) identities.set(tag, B.api('GET', `identities/${userId}/${version}`).catch(() => null));
      record = await identities.get(tag);
    }
    if (!record) throw new Error('unknown-key');
    return C.importPublic(record);
  }

  function channelKey(channel, version) {
    let bucket = state.channelKeys.get(channel.id);
    if (!bucket) state.channelKeys.set(channel.id, (bucket = new Map()));
    if (bucket.has(version)) return bucket.get(version);
    const envelope = channel.envelopes.find((e) => e.version === version && e.recipient_identity_version === state.identity.version);
    if (!envelope) return Promise.resolve(null);
    const pending = publicKeys(envelope.wrapped_by, envelope.wrapper_identity_version)
      .then((wrapper) => C.unwrapKey({ envelope, channelId: channel.uid, recipientId: state.me.id, myEcdh: state.keys.ecdh, wrapperSign: wrapper.sign }))
      .catch((error) => { console.warn('stand-in: unwrap failed', error); return null; });
    bucket.set(version, pending);
    return pending;
  }

  function renderHeader() {}
  function stickToBottom() { const t = document.getElementById('timeline'); t.scrollTop = t.scrollHeight; }
  function selectChannel(id) { state.active = id; KavriCalls.render(); renderHeader(); }

  async function refreshChannel(id) {
    seen.refreshes += 1;
    const fresh = await B.api('GET', `channels/${id}`);
    const old = state.channels.get(id);
    if (!old || old.key_version !== fresh.key_version || old.envelopes.length !== fresh.envelopes.length) state.channelKeys.delete(id);
    state.channels.set(id, fresh);
    return fresh;
  }

  // The part of live sync that reaches the calls module.
  function onSocketEvent(event) {
    switch (event.type) {
      case 'call': {
        const channel = state.channels.get(event.channel);
        if (channel) channel.call = event.call;
        KavriCalls.onCallState(event);
        return;
      }
      case 'call.ring':
      case 'call.declined':
      case 'call.joined':
      case 'signal':
        KavriCalls.onEvent(event);
        return;
      case 'error':
        if (!KavriCalls.onError(event)) toast(event.message || 'Something went wrong.', 'error');
        return;
      case 'channel.changed':
        // A test may keep the page on the record it has (a change it has not heard of yet).
        if (!window.__app.holdChanges) refreshChannel(event.channel).catch(() => {});
        return;
      default:
    }
  }

  // After a drop the conversation records (their calls among them) are
  // fetched again.
  async function resync() {
    const list = await B.api('GET', 'channels');
    for (const channel of list.channels) state.channels.set(channel.id, channel);
    seen.resyncs += 1;
  }

  function onSocketState(payload) {
    state.socket = payload.state;
    if (payload.state === 'open') {
      resync().catch(() => {});
      KavriCalls.socketBack();
    }
    else if (payload.state === 'closed') {
      KavriCalls.socketLost();
      setTimeout(connect, 1000);
    }
  }

  function connect() {
    state.socket = 'connecting';
    B.socketConnect().catch((error) => onSocketState({ state: 'closed', code: 1006, reason: error.message }));
  }

  window.KavriApp = {
    state, h, icon, avatar, toast, explain: (e) => String(e && e.message), userName, channelKey, publicKeys, channelTitle,
    otherMember, effectiveNotify, selectChannel, renderHeader, stickToBottom, hasCurrentKey, confirmDialog, refreshChannel,
  };
  window.__app = { state, seen, ready: false, refreshChannel };

  (async () => {
    state.keys = await C.keysFrom(fx.pkcs8);
    const [directory, list, bootstrap] = await Promise.all([B.api('GET', 'directory'), B.api('GET', 'channels'), B.api('GET', 'bootstrap')]);
    for (const user of directory.users) {
      state.users.set(user.id, user);
      if (user.identity) state.pins[user.id] = { v: user.identity.version, fp: '', verified: false };
    }
    for (const channel of list.channels) state.channels.set(channel.id, channel);
    state.ice = bootstrap.ice_servers || [];
    B.listen('socket', onSocketState);
    B.listen('chat', (text) => onSocketEvent(typeof text === 'string' ? JSON.parse(text) : text));
    connect();
    if (state.active !== null) KavriCalls.render();
    window.__app.ready = true;
  })().catch((error) => { window.__app.failed = String(error && error.stack || error); });
})();
