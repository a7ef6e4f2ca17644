// KavriBridge: the page's only way out of the webview.
//
// Every network call and every desktop action goes through the native side,
// which holds the device token; the page never sees it. This script wraps the
// shell's page interface (window.__KAVRI_SHELL__, published before any page
// script runs) with one function per native command, plus `invoke` to call a
// command by name and `listen` for the native events. It loads first, so the
// other scripts can rely on `KavriBridge` (they call it `B`).
(function () {
  'use strict';

  // Read once: a shell that appears later is not used.
  const shell = globalThis.__KAVRI_SHELL__ || null;

  const OUTSIDE_APP = 'Kavri Chat runs inside its desktop app.';
  const NO_SERVER = 'Kavri Chat cannot reach its server.';

  // The shell rejects with plain texts; the page wants errors that carry them.
  function asError(reason) {
    return typeof reason === 'string' ? new Error(reason) : reason;
  }

  function invoke(command, args, options) {
    if (!shell) return Promise.reject(new Error(OUTSIDE_APP));
    let pending;
    try {
      pending = shell.invoke(command, args === undefined || args === null ? {} : args, options);
    } catch (thrown) {
      return Promise.reject(asError(thrown));
    }
    return Promise.resolve(pending).then(null, (reason) => { throw asError(reason); });
  }

  function listen(name, handler) {
    if (!shell) return Promise.resolve(function () {});
    try {
      return shell.listen(name, (event) => handler(event == null ? undefined : event.payload));
    } catch (thrown) {
      return Promise.reject(asError(thrown));
    }
  }

  // An error made from an ApiResult outside 200-299. The server's envelope is
  // {"error": {"message", "code", "details"}}; the native side writes the same
  // envelope for "no answer" (status 0) and "nobody signed in" (401).
  function apiError(status, body) {
    const envelope = body !== null && typeof body === 'object' ? body.error : undefined;
    const source = envelope !== null && typeof envelope === 'object' ? envelope : {};
    const message = typeof source.message === 'string' && source.message ? source.message : NO_SERVER;
    const error = new Error(message);
    error.status = status;
    error.code = typeof source.code === 'string' && source.code
      ? source.code
      : (status ? 'http_' + status : 'offline');
    error.details = source.details !== null && typeof source.details === 'object' ? source.details : {};
    return error;
  }

  function apiBody(result) {
    const reply = result !== null && typeof result === 'object' ? result : {};
    const status = typeof reply.status === 'number' ? reply.status : 0;
    if (status >= 200 && status < 300) return reply.body === undefined ? null : reply.body;
    throw apiError(status, reply.body === undefined ? null : reply.body);
  }

  // Raw answers arrive as an ArrayBuffer; callers always get a Uint8Array,
  // an empty one for an empty file.
  function bytes(answer) {
    if (answer instanceof Uint8Array) return answer;
    if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
    if (Object.prototype.toString.call(answer) === '[object ArrayBuffer]') return new Uint8Array(answer);
    if (Array.isArray(answer)) return Uint8Array.from(answer);
    return new Uint8Array(0);
  }

  const bridge = {
    available: shell !== null,
    invoke,
    listen,

    config: () => invoke('config'),
    api: (method, path, body) =>
      invoke('api', { method, path, body: body === undefined ? null : body }).then(apiBody),
    upload: (channelId, data) =>
      invoke('upload', data, { headers: { 'x-channel': String(channelId) } }).then(apiBody),
    download: (id) => invoke('download', { id }).then(bytes),
    linkStart: (challenge, state, vaultPk, prompt) =>
      invoke('link_start', { challenge, state, vaultPk: vaultPk || '', prompt: prompt || '' }),
    linkFinish: (code, verifier) => invoke('link_finish', { code, verifier }),
    signOut: () => invoke('sign_out'),
    deviceSecret: () => invoke('device_secret'),
    socketConnect: () => invoke('socket_connect'),
    socketSend: (frame) => invoke('socket_send', { text: JSON.stringify(frame) }),
    notify: (note) => invoke('notify', note),
    notificationPermission: () => invoke('notification_permission'),
    requestNotifications: () => invoke('notification_request'),
    openNotificationSettings: () => invoke('notification_settings'),
    setBadge: (count) => invoke('set_badge', { count }),
    attention: () => invoke('attention'),
    setTheme: (choice) => (shell ? invoke('set_theme', { choice }) : Promise.resolve()),
    openExternal: (url) => invoke('open_external', { url }),
    linkPreview: (url) => (shell ? invoke('link_preview', { url }) : Promise.resolve(null)),
    saveDownload: (name, data) =>
      invoke('save_download', data, { headers: { 'x-name': encodeURIComponent(String(name)) } }),
    showWindow: () => invoke('show_window'),
    checkForUpdates: () => invoke('check_for_updates'),

    // The program's own calls engine (used when the webview has no WebRTC);
    // `available` when the shell has one.
    calls: Object.freeze({
      available: !!(shell && shell.calls === true),
      media: (audio, video) => invoke('call_media', { audio: !!audio, video: !!video }),
      enable: (audio, video) => invoke('call_enable', { audio: !!audio, video: !!video }),
      open: (peer, ice) => invoke('call_peer_open', { peer, ice: ice || [] }),
      offer: (peer, audio, video) => invoke('call_peer_offer', { peer, audio: !!audio, video: !!video }),
      remote: (peer, description, audio, video) => invoke('call_peer_remote',
        { peer, type: description.type, sdp: description.sdp, audio: !!audio, video: !!video }),
      answer: (peer) => invoke('call_peer_answer', { peer }),
      candidate: (peer, candidate, mline) => invoke('call_peer_candidate', { peer, candidate, mline }),
      keyFrame: (peer) => invoke('call_peer_key_frame', { peer }),
      figures: (peer) => invoke('call_peer_figures', { peer }),
      close: (peer) => invoke('call_peer_close', { peer }),
      screen: (on) => invoke('call_screen', { on: !!on }),
      end: () => invoke('call_end'),
    }),
  };

  globalThis.KavriBridge = Object.freeze(bridge);
})();
