// The shell's page interface, published before the page's scripts run, in
// the main frame of the app's origin only. Calls travel as POST requests to
// the IPC origin; events arrive through a function the shell calls with the
// event's name and its payload as JSON text.
(() => {
  'use strict';
  const IPC = '@IPC_ORIGIN@/';
  const listeners = new Map();
  let nextId = 1;

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  function invoke(command, args, options) {
    const query = new URLSearchParams();
    let body;
    if (isBytes(args)) {
      body = args;
      query.set('raw', '1');
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
    }
    const headers = options && options.headers;
    if (headers) {
      const pairs = headers instanceof Headers ? headers.entries() : Object.entries(headers);
      for (const [name, value] of pairs) query.set('h-' + String(name).toLowerCase(), String(value));
    }
    const search = query.toString();
    const url = IPC + encodeURIComponent(String(command)) + (search ? '?' + search : '');
    return fetch(url, { method: 'POST', body, cache: 'no-store', credentials: 'omit' }).then(
      async (response) => {
        if (!response.ok) throw await response.text();
        switch (response.headers.get('x-kavri-kind')) {
          case 'json': return JSON.parse(await response.text());
          case 'text': return response.text();
          case 'bytes': return response.arrayBuffer();
          default: return null;
        }
      },
      (error) => { throw String((error && error.message) || error); });
  }

  function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event: String(event), handler });
    return Promise.resolve(() => { listeners.delete(id); });
  }

  function deliver(event, payloadText) {
    let payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    for (const { event: name, handler } of Array.from(listeners.values())) {
      if (name !== event) continue;
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  }

  // `calls`: this program runs calls on its own engine (the call_* commands).
  Object.defineProperty(window, '@SHELL_GLOBAL@', { value: Object.freeze({ invoke, listen, calls: true }) });
  Object.defineProperty(window, '__KAVRI_SHELL_EMIT__', { value: deliver });
})();
