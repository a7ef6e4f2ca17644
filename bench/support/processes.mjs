// What the benchmarks share about the processes they measure.
import { readFileSync, readdirSync } from 'node:fs';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { assets } from '../../tools/join-ui.mjs';
import { programEnv } from '../../tests/e2e/support/program.mjs';

// WebKitGTK's own small browser: the bare engine the program is compared with.
export const minibrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

// The process and every descendant (the web and network processes).
export function tree(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (p) => { out.push(p); for (const c of children.get(p) || []) walk(c); };
  walk(pid);
  return out;
}

// Starts the program at `path` with its start-up trace on, its data in
// `home` and a chat server that is not there; answers the child and the
// milliseconds from the start to the page's first bridge call.
export async function toFirstBridgeCall(path, home) {
  const t0 = performance.now();
  const child = spawn(path, [], {
    env: programEnv({ XDG_DATA_HOME: home, KAVRI_CHAT_TRACE_START: '1', KAVRI_CHAT_BASE_URL: 'http://127.0.0.1:9/' }),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const ms = await new Promise((resolve, reject) => {
    let text = '';
    child.stderr.on('data', (d) => {
      text += d;
      if (text.includes('kavri-chat: first bridge call')) resolve(performance.now() - t0);
    });
    child.once('exit', () => reject(new Error(`the program ended: ${text}`)));
  });
  return { child, ms };
}

// Serves the page over loopback for the bare engine, with `standin` as the
// shell's script and the page's own security policy; a bridge call (to
// /__ipc/) calls `onCall` and answers null. Answers the server and the
// page's address.
export async function servePage(standin, config, onCall = () => {}) {
  const pages = assets();
  pages['index.html'] = pages['index.html'].replace('<script src="bridge.js">', '<script src="standin.js"></script>\n<script src="bridge.js">');
  pages['standin.js'] = standin;
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/__ipc/')) {
      onCall();
      res.end('null');
      return;
    }
    const name = req.url === '/' ? 'index.html' : req.url.slice(1);
    if (!(name in pages)) { res.statusCode = 404; res.end(); return; }
    const type = name.endsWith('.html') ? 'text/html' : name.endsWith('.css') ? 'text/css' : name.endsWith('.svg') ? 'image/svg+xml' : 'text/javascript';
    res.setHeader('content-type', type);
    res.setHeader('content-security-policy', `${config.csp} ${config.ipc_origin}`);
    res.end(pages[name]);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, url: `http://127.0.0.1:${server.address().port}/index.html` };
}
