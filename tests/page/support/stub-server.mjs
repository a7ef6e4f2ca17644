// A tiny chat server for page tests that need the shell's forwarding but not
// a whole devserver: answers routes the test sets, records every request, and
// keeps live sockets at /api/chat/v1/ws.
import { createServer } from 'node:http';
import { WebSocketServer } from 'ws';

const PREFIX = '/api/chat/v1/';

// routes: {"METHOD path": reply} where path is below the API prefix (query
// included) and reply is {status, body} (body: JSON value, Buffer or text),
// or a function (request) -> reply. Unknown routes answer 404 in the error
// envelope.
export async function startStubServer(routes = {}) {
  const requests = [];
  const sockets = new Set();
  const table = new Map(Object.entries(routes));
  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const raw = Buffer.concat(chunks);
    const url = new URL(req.url, 'http://stub');
    const path = url.pathname.startsWith(PREFIX) ? url.pathname.slice(PREFIX.length) + url.search : null;
    let body = raw;
    if ((req.headers['content-type'] || '').startsWith('application/json')) {
      try { body = JSON.parse(raw.toString('utf8')); } catch (_) { body = raw.toString('utf8'); }
    }
    const request = { method: req.method, path, headers: req.headers, body, raw: raw.toString('utf8') };
    requests.push(request);
    let reply = table.get(`${req.method} ${path}`);
    if (typeof reply === 'function') reply = await reply(request);
    if (!reply) reply = { status: 404, body: { error: { code: 'not_found', message: 'Not found.' } } };
    const status = reply.status || 200;
    if (reply.body === undefined || reply.body === null) {
      res.writeHead(status);
      res.end();
    } else if (Buffer.isBuffer(reply.body) || typeof reply.body === 'string') {
      res.writeHead(status, { 'content-type': reply.type || 'application/octet-stream' });
      res.end(reply.body);
    } else {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(reply.body));
    }
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    if (new URL(req.url, 'http://stub').pathname !== PREFIX + 'ws') return socket.destroy();
    requests.push({ method: 'WS', path: 'ws', headers: req.headers });
    wss.handleUpgrade(req, socket, head, (ws) => {
      sockets.add(ws);
      ws.received = [];
      ws.on('message', (data) => ws.received.push(data.toString('utf8')));
      ws.on('close', () => sockets.delete(ws));
    });
  });
  // Idle connections stay open until the client closes them (no race with a
  // request sent on one as the server would close it).
  server.keepAliveTimeout = 0;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    requests,
    sockets,
    route(key, reply) { table.set(key, reply); },
    // Sends one server event (an object, written as JSON) to every socket.
    push(frame) { for (const ws of sockets) ws.send(typeof frame === 'string' ? frame : JSON.stringify(frame)); },
    closeSockets(code = 1000, reason = '') { for (const ws of sockets) ws.close(code, reason); },
    close() {
      for (const ws of sockets) ws.terminate();
      wss.close();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
