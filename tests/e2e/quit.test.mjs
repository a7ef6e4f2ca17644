// Quit from the menu while the live socket is open and busy and a request
// waits for a server that does not answer: the process ends cleanly, with
// status 0 and nothing from GTK, GLib or WebKit on standard error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { binary, pressKeys } from './support/program.mjs';
import { programSuite, server, home, program } from './support/suite.mjs';
import { person } from '../../devserver/testkit.mjs';

const wait = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(check, ms = 20000, what = 'condition') {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const value = await check();
    if (value) return value;
    await wait(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

let files;
let ada;

programSuite({
  prepare: async () => {
    ada = await person(server, 'Ada Quits');
    const data = join(home.dir, 'data', 'chat.kavri.desktop');
    mkdirSync(data, { recursive: true });
    writeFileSync(join(data, 'sessions.json'), JSON.stringify({
      [server.origin]: { token: ada.token, device: ada.device, user: ada.id },
    }));
    // The driver starts this wrapper, which keeps the program's exit status,
    // process id and standard error.
    files = { status: join(home.dir, 'status'), stderr: join(home.dir, 'stderr'), pid: join(home.dir, 'pid') };
    const wrapper = join(home.dir, 'kavri-chat-watched');
    writeFileSync(wrapper, `#!/bin/sh
"${binary}" "$@" 2>"${files.stderr}" &
echo $! >"${files.pid}"
wait $!
echo $? >"${files.status}"
`);
    chmodSync(wrapper, 0o755);
    return {
      dataHome: join(home.dir, 'data'),
      env: { KAVRI_CHAT_BASE_URL: server.url },
      program: wrapper,
    };
  },
  beforeStop: () => {
    if (files && existsSync(files.pid) && !existsSync(files.status)) {
      try { process.kill(Number(readFileSync(files.pid, 'utf8')), 'SIGKILL'); } catch { /* gone */ }
    }
  },
});

test('Quit with a live socket and a stalled request exits 0 without warnings', async () => {
  server.control.fault({ method: 'GET', path: 'channels', delay_ms: 600000 });
  await program.exec(`
    await window.__KAVRI_SHELL__.listen('socket', (e) => { window.socketState = e.payload.state; });
    await window.__KAVRI_SHELL__.invoke('socket_connect', {});
    return null;`);
  await program.waitFor(`window.socketState === 'open'`);
  await program.exec(`window.__KAVRI_SHELL__.invoke('api', { method: 'GET', path: 'channels', body: null }); return null;`);
  await until(() => server.control.requests({ method: 'GET' }).some((r) => r.path === '/api/chat/v1/channels'),
    20000, 'the stalled request');
  assert.equal(server.control.openSockets(), 1);

  // Server events keep coming while the program quits.
  const flood = setInterval(() => {
    for (let i = 0; i < 10; i += 1) {
      server.control.push({ user: ada.id, event: { type: 'presence', user: ada.id, online: i % 2 === 0 } });
    }
  }, 10);
  // So do the page's requests.
  await program.exec(`
    const again = () => window.__KAVRI_SHELL__.invoke('api', { method: 'GET', path: 'devices', body: null }).then(again, again);
    for (let i = 0; i < 8; i += 1) again();
    return null;`);
  let status;
  try {
    await wait(300);
    pressKeys('ctrl+q');
    status = await until(() => existsSync(files.status) && readFileSync(files.status, 'utf8').trim(),
      30000, 'the program to end');
  } finally {
    clearInterval(flood);
  }
  const stderr = readFileSync(files.stderr, 'utf8');
  assert.equal(status, "0", stderr);
  // The web process looks for an accessibility bus whenever it likes; this
  // test session has none, which says nothing about quitting.
  const ours = stderr.split('\n').filter((line) => !/Can't connect to a11y bus/.test(line)).join('\n');
  assert.doesNotMatch(ours, /WARNING|CRITICAL|Gtk-|GLib-|WebKit|terminate|Segmentation/i, stderr);
  await until(() => server.control.openSockets() === 0, 20000, 'the socket to close');
});
