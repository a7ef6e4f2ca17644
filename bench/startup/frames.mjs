#!/usr/bin/env node
// First frames: from process start to the first frame on screen that shows
// the page's own look (its ground and mark: the loading look), and to the
// signed-in app screen (cards and the conversation list), for a person
// signed in to devserver's demo; beside WebKitGTK's MiniBrowser opening the
// same page (served over loopback with a stand-in for the shell) to its first
// drawn frame, the bare engine's start in the same run.
// The screen is watched from the X server (frames.py), as a person sees it.
// Run under an X display: `dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' node bench/startup/frames.mjs [ROUNDS]`.
// With KAVRI_BENCH_BEFORE naming another build's program (an earlier
// commit's build/kavri-chat), each round runs it too from the same data, and
// the ratio of this build to that one is reported as well.
import { spawn } from 'node:child_process';
import { readFileSync, mkdtempSync, rmSync, cpSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { binary, programEnv, signedInProgram } from '../../tests/e2e/support/program.mjs';
import { startDevserver } from '../../devserver/server.mjs';
import { keysOf } from '../../tests/page/support/views.mjs';
import { minibrowser, servePage, tree } from '../support/processes.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const config = JSON.parse(readFileSync(join(root, 'config', 'app.json'), 'utf8'));
const rounds = Number(process.argv[2] || 5);

const settle = (ms) => new Promise((r) => setTimeout(r, ms));

async function stop(child) {
  for (const p of tree(child.pid).reverse()) { try { process.kill(p, 'SIGTERM'); } catch { /* gone */ } }
  await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
  await settle(300);
}

// Starts the watcher, then the program; answers the seconds from the
// program's start to each sight the watcher reports.
async function watch(name, wantApp, launch) {
  const watcher = spawn('/usr/bin/python3', [join(here, 'frames.py'), name, ...(wantApp ? ['app'] : [])], { stdio: ['pipe', 'pipe', 'inherit'] });
  const seen = {};
  let text = '';
  const done = new Promise((resolve, reject) => {
    watcher.stdout.on('data', (d) => {
      text += d;
      for (const [, what, s] of text.matchAll(/^(page|app) ([\d.]+)$/gm)) seen[what] = Number(s) * 1000;
    });
    watcher.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`frames.py ended with ${code}`))));
  });
  await settle(300); // the watcher has loaded its libraries
  watcher.stdin.write('go\n');
  const child = launch();
  const timer = setTimeout(() => watcher.kill(), 120000);
  try {
    await done;
  } finally {
    clearTimeout(timer);
    await stop(child);
  }
  return seen;
}

// A person signed in once, through the program itself, with keys kept on
// this device: each round starts from a copy of that data folder.
const server = await startDevserver({ port: 0, demo: true, control: true });
server.pkcs8 = {};
const ada = server.control.issueToken(server.demo.ids.ada, 'Bench');
const prepared = await signedInProgram(server, { ...ada, id: server.demo.ids.ada, idv: 1, pkcs8: await keysOf(server, 'ada') });
await prepared.program.exec(`kavriTest.store(kavriTest.THEME_KEY, 'light'); kavriTest.applyTheme(); return null;`);
await prepared.program.stop();

const before = process.env.KAVRI_BENCH_BEFORE || '';

async function runProgram(path = binary) {
  const home = mkdtempSync(join(tmpdir(), 'kavri-bench-'));
  cpSync(join(prepared.home.dir, 'data'), home, { recursive: true });
  const seen = await watch('Kavri Chat', true, () => spawn(path, [], {
    env: programEnv({ XDG_DATA_HOME: home, XDG_CONFIG_HOME: join(prepared.home.dir, 'config'), KAVRI_CHAT_BASE_URL: server.origin }),
    stdio: 'ignore',
  }));
  rmSync(home, { recursive: true, force: true });
  return seen;
}

// The same page for MiniBrowser, with a stand-in shell that answers every
// call with nothing: the page draws its loading look and then a gate.
const standin = `window.${config.shell_global} = { invoke: () => Promise.resolve(null), listen: () => Promise.resolve(() => {}) };`;
const { server: pageServer, url: pageUrl } = await servePage(standin, config);

async function runMiniBrowser() {
  const home = mkdtempSync(join(tmpdir(), 'kavri-bench-'));
  const seen = await watch('Kavri Chat', false, () => spawn(minibrowser, [pageUrl], {
    env: programEnv({ XDG_DATA_HOME: home, XDG_CACHE_HOME: home }), stdio: 'ignore',
  }));
  rmSync(home, { recursive: true, force: true });
  return seen;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ours = [];
const theirs = [];
const earlier = [];
try {
  await runProgram(); // warm the caches of both once
  await runMiniBrowser();
  if (before) await runProgram(before);
  for (let i = 0; i < rounds; i++) {
    ours.push(await runProgram());
    theirs.push(await runMiniBrowser());
    if (before) earlier.push(await runProgram(before));
  }
} finally {
  pageServer.close();
  await server.close();
  prepared.home.cleanup();
}

const base = median(theirs.map((r) => r.page));
const look = median(ours.map((r) => r.page));
const app = median(ours.map((r) => r.app));
console.log(`rounds: ${rounds} (medians)`);
console.log(`start to the first frame of the page: MiniBrowser ${base.toFixed(0)} ms (the baseline)`);
console.log(`start to the first frame of the app's loading look: Kavri Chat ${look.toFixed(0)} ms, ratio ${(look / base).toFixed(2)}`);
console.log(`start to the signed-in app screen: Kavri Chat ${app.toFixed(0)} ms, ratio ${(app / base).toFixed(2)}`);
if (before) {
  const look0 = median(earlier.map((r) => r.page));
  const app0 = median(earlier.map((r) => r.app));
  console.log(`against the earlier build: loading look ${look.toFixed(0)} ms against ${look0.toFixed(0)} ms, ratio ${(look / look0).toFixed(2)}; signed-in app screen ${app.toFixed(0)} ms against ${app0.toFixed(0)} ms, ratio ${(app / app0).toFixed(2)}`);
}
