#!/usr/bin/env node
// Start-up benchmark: from process start to the page's first bridge call,
// and the peak memory of the program with its web processes, side by side
// with WebKitGTK's MiniBrowser opening the same page (served over loopback
// with a stand-in for the shell, whose first call the server sees).
// Run under an X display: `dbus-run-session -- xvfb-run -a node bench/startup/run.mjs [ROUNDS]`.
// With KAVRI_BENCH_BEFORE naming another build's program (an earlier
// commit's build/kavri-chat), each round runs it too, and the ratio of this
// build to that one is reported as well.
import { spawn } from 'node:child_process';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { programEnv } from '../../tests/e2e/support/program.mjs';
import { minibrowser, servePage, toFirstBridgeCall, tree } from '../support/processes.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const binary = join(root, 'build', 'kavri-chat');
const config = JSON.parse(readFileSync(join(root, 'config', 'app.json'), 'utf8'));
const rounds = Number(process.argv[2] || 5);

// Sum of each process's peak resident size, in MiB.
function peakMemory(pid) {
  let kib = 0;
  for (const p of tree(pid)) {
    try {
      const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${p}/status`, 'utf8'));
      if (m) kib += Number(m[1]);
    } catch { /* gone */ }
  }
  return kib / 1024;
}

const settle = (ms) => new Promise((r) => setTimeout(r, ms));

async function stop(child) {
  const pids = tree(child.pid).reverse();
  for (const p of pids) { try { process.kill(p, 'SIGTERM'); } catch { /* gone */ } }
  await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
  await settle(300);
}

const before = process.env.KAVRI_BENCH_BEFORE || '';

async function runProgram(path = binary) {
  const home = mkdtempSync(join(tmpdir(), 'kavri-bench-'));
  const { child, ms } = await toFirstBridgeCall(path, home);
  await settle(1500);
  const mib = peakMemory(child.pid);
  await stop(child);
  rmSync(home, { recursive: true, force: true });
  return { ms, mib };
}

// The same page for MiniBrowser, with a stand-in shell whose calls reach us.
const standin = `window.${config.shell_global} = { invoke: (c) => fetch('/__ipc/' + c, { method: 'POST' }).then(() => null), listen: () => Promise.resolve(() => {}) };`;
let firstCall = null;
const { server, url: pageUrl } = await servePage(standin, config, () => {
  if (firstCall) firstCall(performance.now());
  firstCall = null;
});

async function runMiniBrowser() {
  const home = mkdtempSync(join(tmpdir(), 'kavri-bench-'));
  const t0 = performance.now();
  const seen = new Promise((resolve) => { firstCall = resolve; });
  const child = spawn(minibrowser, [pageUrl], { env: programEnv({ XDG_DATA_HOME: home, XDG_CACHE_HOME: home }), stdio: 'ignore' });
  const ms = (await seen) - t0;
  await settle(1500);
  const mib = peakMemory(child.pid);
  await stop(child);
  rmSync(home, { recursive: true, force: true });
  return { ms, mib };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ours = [];
const theirs = [];
const earlier = [];
await runProgram();  // warm the caches of both once
await runMiniBrowser();
if (before) await runProgram(before);
for (let i = 0; i < rounds; i++) {
  ours.push(await runProgram());
  theirs.push(await runMiniBrowser());
  if (before) earlier.push(await runProgram(before));
}
server.close();

const o = { ms: median(ours.map((r) => r.ms)), mib: median(ours.map((r) => r.mib)) };
const m = { ms: median(theirs.map((r) => r.ms)), mib: median(theirs.map((r) => r.mib)) };
console.log(`rounds: ${rounds} (medians)`);
console.log(`start to first bridge call: Kavri Chat ${o.ms.toFixed(0)} ms, MiniBrowser ${m.ms.toFixed(0)} ms, ratio ${(o.ms / m.ms).toFixed(2)} (aim <= 1.20)`);
console.log(`peak memory with web processes: Kavri Chat ${o.mib.toFixed(0)} MiB, MiniBrowser ${m.mib.toFixed(0)} MiB, ratio ${(o.mib / m.mib).toFixed(2)} (aim <= 1.20)`);
if (before) {
  const b = { ms: median(earlier.map((r) => r.ms)), mib: median(earlier.map((r) => r.mib)) };
  console.log(`start to first bridge call against the earlier build: ${o.ms.toFixed(0)} ms against ${b.ms.toFixed(0)} ms, ratio ${(o.ms / b.ms).toFixed(2)}`);
}
