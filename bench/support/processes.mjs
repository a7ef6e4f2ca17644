// What the benchmarks share about the processes they measure.
import { readFileSync, readdirSync } from 'node:fs';
import { spawn } from 'node:child_process';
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
