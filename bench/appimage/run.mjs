#!/usr/bin/env node
// AppImage benchmark: the AppImage's size and its start (process start to
// the page's first bridge call) against the installed program's, in one run:
// both made from build/kavri-chat, the install stripped as `make install`
// strips it. The AppImage runs as a person runs it (FUSE, where there is FUSE).
// Run under an X display: `dbus-run-session -- xvfb-run -a node bench/appimage/run.mjs [ROUNDS]`.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { programEnv } from '../../tests/e2e/support/program.mjs';
import { toFirstBridgeCall, tree } from '../support/processes.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = join(root, 'build');
const rounds = Number(process.argv[2] || 5);
const work = mkdtempSync(join(tmpdir(), 'kavri-bench-appimage-'));

const image = join(work, 'Kavri_Chat.AppImage');
execFileSync(join(root, 'tools', 'make-appimage.sh'),
  [join(build, 'kavri-chat'), join(build, 'kavri-appimage-runtime'), join(build, 'packaging'), image], { stdio: 'ignore' });
const stage = join(work, 'stage');
execFileSync('cmake', ['--install', build, '--strip', '--prefix', '/usr'], { env: { ...process.env, DESTDIR: stage }, stdio: 'ignore' });
const installed = join(stage, 'usr', 'bin', 'kavri-chat');

function treeSize(dir) {
  let bytes = 0;
  for (const f of readdirSync(dir, { recursive: true })) {
    const s = statSync(join(dir, f));
    if (s.isFile()) bytes += s.size;
  }
  return bytes;
}

async function start(path) {
  const home = mkdtempSync(join(work, 'home-'));
  const { child, ms } = await toFirstBridgeCall(path, home);
  // The image's runtime passes SIGTERM on to the program and unmounts.
  const pids = path === image ? [child.pid] : tree(child.pid).reverse();
  for (const p of pids) { try { process.kill(p, 'SIGTERM'); } catch { /* gone */ } }
  await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
  await new Promise((r) => setTimeout(r, 300));
  rmSync(home, { recursive: true, force: true });
  return ms;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ours = [], theirs = [];
await start(installed);  // warm the caches once
await start(image);
for (let i = 0; i < rounds; i++) {
  theirs.push(await start(installed));
  ours.push(await start(image));
}
const imageSize = statSync(image).size, installSize = treeSize(stage), programSize = statSync(installed).size;
rmSync(work, { recursive: true, force: true });

const mib = (b) => (b / 1048576).toFixed(1);
console.log(`rounds: ${rounds} (medians)`);
console.log(`size: AppImage ${mib(imageSize)} MiB, installed tree ${mib(installSize)} MiB (program ${mib(programSize)} MiB), ratio ${(imageSize / installSize).toFixed(2)}`);
console.log(`start to first bridge call: AppImage ${median(ours).toFixed(0)} ms, installed ${median(theirs).toFixed(0)} ms, ratio ${(median(ours) / median(theirs)).toFixed(2)} (aim <= 1.30)`);
