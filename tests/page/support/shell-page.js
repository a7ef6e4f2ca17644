// The stand-in for the shell's page interface, put into the page before its
// scripts run (Playwright addInitScript). Calls go to the test's Node side
// through the binding __kavriShellCall; events come back through
// __kavriShellEmit. Rejections are plain texts, raw bytes arrive as an
// ArrayBuffer, as from the real shell.
(() => {
  const listeners = new Map();
  let nextId = 1;

  function toBase64(data) {
    const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function fromBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  }

  const shell = {
    invoke(command, args, options) {
      const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      const body = raw ? { bytes: toBase64(args) } : { json: args === undefined ? null : JSON.parse(JSON.stringify(args)) };
      const headers = options && options.headers ? { ...options.headers } : null;
      return window.__kavriShellCall(String(command), body, headers).then((reply) => {
        if ('error' in reply) return Promise.reject(reply.error);
        if ('bytes' in reply) return fromBase64(reply.bytes);
        return reply.value === undefined ? null : reply.value;
      });
    },
    listen(event, callback) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      return Promise.resolve(() => { listeners.get(event).delete(id); });
    },
  };

  Object.defineProperty(window, '__KAVRI_SHELL__', { value: Object.freeze(shell), enumerable: false });
  Object.defineProperty(window, '__kavriShellEmit', {
    value(event, payload) {
      const callbacks = listeners.get(event);
      if (!callbacks) return 0;
      for (const callback of [...callbacks.values()]) {
        try {
          callback({ event, id: 0, payload });
        } catch (error) {
          setTimeout(() => { throw error; });
        }
      }
      return callbacks.size;
    },
  });
  Object.defineProperty(window, '__kavriShellListening', {
    value: (event) => (listeners.get(event) ? listeners.get(event).size : 0),
  });
})();
