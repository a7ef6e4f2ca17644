#!/usr/bin/env node
// Calls benchmark: the program's calls (its native engine) against Chromium's
// own WebRTC, in one run, on loopback. Ada calls Grace (in a headless
// Chromium) in a direct conversation and Grace joins, so that Grace's
// Chromium offers and Ada answers, with video both ways at 640 x 360 and 30
// frames a second; Ada is the program (its test camera and tone) or, for
// the baseline, a call page in a Chromium of her own whose fake camera plays
// the same frames (bench/calls/pattern.mjs). The program's call and the
// baseline's run at the same time, so that both meet the same load of this
// computer.
//
// Delay: from the moment a picture is captured to the moment Grace's screen
// shows it. Every frame carries its number in its pixels (the bars move 4
// pixels a frame); Grace's page reads the number of each frame it presents
// (requestVideoFrameCallback, at its expected display time) from one row
// of Ada's tile. The capture time of each numbered frame is the sender's
// own: in the program, the moment GStreamer releases the test camera's
// frame (the pipeline's base time plus the frame's running time, from the
// engine's debug log, which is on for this call only); in the baseline,
// the capture time Chromium gives each frame of its camera (`captureTime`
// of Ada's own preview; a frame the preview skipped takes the time between
// its neighbours). All times are this computer's monotonic clock; each
// page's clock is tied to it by the shortest of 20 round trips. Median and
// 90th percentile over three windows of 300 presented frames of each.
//
// CPU: the time on all CPUs of every process of Ada's side (the program
// with its web and network processes; the baseline's whole Chromium, held
// to every frame with maintain-framerate-and-resolution, as the program
// sends) over the same 20 s of both calls, as a share of one core.
//
// Memory: the anonymous memory (heaps, scripts, pictures) of the program
// and all its processes after its 1st and after its 20th call made and ended
// (Ada calls, Grace joins, both receive picture and sound, Grace hangs up,
// the program's peer is gone), each once two readings a second apart agree.
// No other process can share it, so it does not rise or fall with whatever
// else runs on the machine. USS and PSS are printed too, but both move with
// the other processes that map the same libraries (other WebKit processes):
// USS counts a library page only while no other process maps it, and PSS
// splits it among them.
//
// Run in a network namespace of its own with loopback up, under X:
//   unshare --net -- bash -c "ip link set lo up && exec dbus-run-session -- xvfb-run -a node bench/calls/run.mjs"
// (with --cpu-and-memory, the delay is left out)
import { readFileSync, readdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { keyedPerson, keyedChannel } from '../../devserver/testkit.mjs';
import { startChatServer } from '../../tests/page/support/chat-server.mjs';
import { launchBrowser } from '../../tests/page/support/browser.mjs';
import { MEDIA_FLAGS, keepConnections, openCallPage } from '../../tests/page/calls/support/index.mjs';
import { binary, signedInProgram } from '../../tests/e2e/support/program.mjs';
import { tree } from '../support/processes.mjs';
import { writeClip, readFrame, ROUND, FPS } from './pattern.mjs';

const PRESENTED = 300;
const WINDOWS = 3;
const CPU_MS = 20000;
const CALLS = 20;
const LONG = { timeout: 120000 };
const settle = (ms) => new Promise((r) => setTimeout(r, ms));
const monotonic = () => Number(process.hrtime.bigint()) / 1e6;
const tag = `${process.pid}`;
const clip = join(tmpdir(), `kavri-bench-calls-${tag}.y4m`);
const gstLog = join(tmpdir(), `kavri-bench-calls-${tag}.log`);

// --- Figures of processes ---------------------------------------------------

const TICK = 100; // clock ticks a second (USER_HZ)
function cpuTicks(pid) {
  const ticks = new Map();
  for (const p of tree(pid)) {
    try {
      const fields = readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ');
      ticks.set(p, Number(fields[11]) + Number(fields[12]));
    } catch { /* gone */ }
  }
  return ticks;
}

// A process's kind: the web engine's process name, Chromium's --type, or
// the name of the program or browser itself.
function kindOf(p) {
  try {
    const type = /--type=([a-z-]+)/.exec(readFileSync(`/proc/${p}/cmdline`, 'utf8').replace(/\0/g, ' '));
    return type ? type[1] : readFileSync(`/proc/${p}/comm`, 'utf8').trim();
  } catch { return 'gone'; }
}

// The share of one core the process tree used while `during` ran, in all
// and by kind of process.
async function cpuShare(pid, during) {
  const before = cpuTicks(pid);
  const t0 = monotonic();
  await during();
  const after = cpuTicks(pid);
  const seconds = (monotonic() - t0) / 1000;
  let used = 0;
  const parts = {};
  for (const [p, t] of after) {
    const share = (100 * (t - (before.get(p) || 0))) / TICK / seconds;
    used += share;
    const kind = kindOf(p);
    parts[kind] = +((parts[kind] || 0) + share).toFixed(1);
  }
  return { share: used, parts };
}

// The newest process this one started (the Chromium just launched).
function newestChild() {
  const children = tree(process.pid).filter((p) => p !== process.pid && Number(readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ')[1]) === process.pid);
  return Math.max(...children);
}

function rollup(pid, only, fields) {
  let kb = 0;
  for (const p of only ? [pid] : tree(pid)) {
    try {
      const text = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      for (const field of fields) kb += Number((new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text) || [0, 0])[1]);
    } catch { /* gone */ }
  }
  return kb / 1024;
}
const pss = (pid, only = false) => rollup(pid, only, ['Pss']);
const uss = (pid, only = false) => rollup(pid, only, ['Private_Clean', 'Private_Dirty']);
const anon = (pid, only = false) => rollup(pid, only, ['Anonymous']);

// Threads of the process and its descendants.
function threads(pid) {
  let count = 0;
  for (const p of tree(pid)) {
    try { count += readdirSync(`/proc/${p}/task`).length; } catch { /* gone */ }
  }
  return count;
}

async function settledAnon(pid) {
  let last = anon(pid);
  for (let tries = 0; tries < 30; tries++) {
    await settle(1000);
    const now = anon(pid);
    if (Math.abs(now - last) < last * 0.005) return now;
    last = now;
  }
  return last;
}

// --- Pages ---------------------------------------------------------------------


// Ties a page's performance.now() to this computer's monotonic clock: the
// offset to add, from the shortest of several round trips.
async function pageClock(page) {
  let best = null;
  for (let i = 0; i < 20; i++) {
    const a = monotonic();
    const p = await page.evaluate(() => performance.now());
    const b = monotonic();
    if (!best || b - a < best.width) best = { width: b - a, offset: (a + b) / 2 - p };
  }
  return best.offset;
}

// Runs in a page: reads the number of every frame a tile's video presents
// into window.__frames ({n, display, capture}, page times). `name` picks a
// remote person's tile; null picks this side's own.
function watchTile(read, name) {
  const frames = [];
  window.__frames = frames;
  const canvas = document.createElement('canvas');
  canvas.width = 640;
  canvas.height = 1;
  const find = () => {
    const tiles = [...document.querySelectorAll(name ? '.tile:not(.tile-me)' : '.tile-me')];
    const tile = tiles.find((t) => !name || t.querySelector('.tile-name').textContent === name);
    return tile ? tile.querySelector('video') : null;
  };
  let video = null;
  const step = (source) => (now, meta) => {
    if (source !== video) return;
    frames.push({ n: read(source, canvas, meta.width, meta.height), display: meta.expectedDisplayTime, capture: meta.captureTime ?? null });
    source.requestVideoFrameCallback(step(source));
  };
  // A tile drawn anew brings a new video element.
  setInterval(() => {
    const found = find();
    if (found && found !== video) {
      video = found;
      found.requestVideoFrameCallback(step(found));
    }
  }, 100);
}

async function watch(page, name) {
  await page.evaluate(`(${watchTile})(${readFrame}, ${JSON.stringify(name)})`);
}

// The frames the page has seen, in monotonic time.
async function framesOf(page, offset) {
  const frames = await page.evaluate(() => window.__frames.splice(0));
  return frames.map((f) => ({ n: f.n, display: f.display + offset, capture: f.capture === null ? null : f.capture + offset }));
}

// Grace's figures of what arrives from Ada on her newest connection.
function inbound(page) {
  return page.evaluate(async () => {
    const pc = window.__pcs[window.__pcs.length - 1];
    const out = { frames: 0, width: 0, fps: 0, audioPackets: 0 };
    if (!pc) return out;
    (await pc.getStats()).forEach((r) => {
      if (r.type !== 'inbound-rtp') return;
      if (r.kind === 'video') Object.assign(out, { frames: r.framesDecoded || 0, width: r.frameWidth || 0, fps: r.framesPerSecond || 0 });
      else out.audioPackets = r.packetsReceived || 0;
    });
    return out;
  });
}

// Waits until Grace decodes `more` frames from Ada beyond what she had.
async function flowing(grace, more = 60) {
  const from = (await inbound(grace.page)).frames;
  await grace.page.waitForFunction(async ([base, want]) => {
    const pc = window.__pcs[window.__pcs.length - 1];
    let frames = 0;
    let packets = 0;
    if (pc) (await pc.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') frames = r.framesDecoded || 0;
      if (r.type === 'inbound-rtp' && r.kind === 'audio') packets = r.packetsReceived || 0;
    });
    return frames >= base + want && packets > 0;
  }, [from, more], { ...LONG, polling: 250 });
}

// --- Delay -----------------------------------------------------------------------

// The capture time of every frame of the sender's run, numbered on from the
// first capture seen (the numbers in the pixels go round every 160 frames);
// a frame the sender's figures miss takes the time between its neighbours.
function captureClock(captures) {
  const known = [];
  let last = null;
  for (const c of [...captures].filter((c) => c.n >= 0).sort((a, b) => a.t - b.t)) {
    const index = last === null ? c.n : last.index + ((c.n - last.n + ROUND) % ROUND);
    if (last && index === last.index) continue;
    last = { index, n: c.n, t: c.t };
    known.push(last);
  }
  const at = (index) => {
    if (!known.length || index < known[0].index || index > known[known.length - 1].index) return null;
    let lo = 0;
    let hi = known.length - 1;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (known[mid].index <= index) lo = mid; else hi = mid;
    }
    const [a, b] = [known[lo], known[hi]];
    if (a.index === index) return a.t;
    if (b.index === index) return b.t;
    return a.t + ((b.t - a.t) * (index - a.index)) / (b.index - a.index);
  };
  return { at, last: known.length ? known[known.length - 1].index : -1 };
}

// Each presented frame against the newest capture of the same number before
// it; answers the delays in ms, and how many frames could not be read or
// fell outside the captures.
function delays(presented, captures) {
  const clock = captureClock(captures);
  const out = [];
  let unread = 0;
  let outside = 0;
  for (const p of presented) {
    if (p.n < 0) { unread++; continue; }
    let found = null;
    // The newest frame of that number captured before it was shown.
    for (let index = clock.last - ((clock.last - p.n + ROUND * ROUND) % ROUND); index >= 0; index -= ROUND) {
      const t = clock.at(index);
      if (t !== null && t <= p.display) { found = t; break; }
    }
    if (found === null) outside++;
    else out.push(p.display - found);
  }
  return { delays: out, unread, unmatched: outside };
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p90: at(0.9), count: sorted.length };
}

// Grace's presented frames of Ada, in monotonic time, once there are enough.
async function presentedFrames(grace, offset) {
  const out = [];
  await framesOf(grace.page, offset); // the frames before the window
  while (out.length < PRESENTED) {
    await settle(500);
    out.push(...(await framesOf(grace.page, offset)));
  }
  return out;
}

// The program's camera frames: number and release time, from the engine's
// debug log (base time plus the frame's running time, in ns of the
// monotonic clock).
function programCaptures(log) {
  const captures = [];
  let n = null;
  const time = (text) => {
    const [h, m, s] = text.split(':');
    return (Number(h) * 3600 + Number(m) * 60 + Number(s)) * 1000;
  };
  for (const line of readFileSync(log, 'utf8').split('\n')) {
    if (!line.includes('<camera-src>')) continue;
    let m = /Timestamp: (\d+:\d+:[\d.]+)/.exec(line);
    if (m) { n = Math.round((time(m[1]) * FPS) / 1000) % ROUND; continue; }
    m = /waiting for clock, base time (\d+:\d+:[\d.]+), stream_start (\d+:\d+:[\d.]+)/.exec(line);
    if (m && n !== null) { captures.push({ n, t: time(m[1]) + time(m[2]) }); n = null; }
  }
  return captures;
}

// --- One side of a call ------------------------------------------------------------

async function people(server) {
  const ada = await keyedPerson(server, 'Ada Lovelace');
  const grace = await keyedPerson(server, 'Grace Hopper');
  const direct = await keyedChannel(grace, [ada], { kind: 'direct' });
  return { ada, grace, direct };
}

// Ada starts a video call (`start`), Grace joins it from the ringing card,
// so that Grace's Chromium makes the offer and Ada answers it; `ready`
// waits for Ada's side; Grace's connection comes up and she decodes Ada's
// picture.
async function call(grace, start, ready) {
  await start();
  const card = grace.page.getByRole('alertdialog', { name: 'Ada Lovelace is calling' });
  await card.waitFor(LONG);
  await card.getByRole('button', { name: 'Join with video' }).click();
  await grace.page.waitForFunction(() => {
    const d = KavriCalls.diagnostics();
    return !!d && d.peers.length === 1 && d.peers[0].connection === 'connected';
  }, null, LONG);
  await ready();
  await flowing(grace);
}

async function hangUp(grace) {
  await grace.page.evaluate(() => KavriCalls.leave());
  await grace.page.waitForFunction(() => KavriCalls.diagnostics() === null);
}

// The baseline: Ada, in a call page of a Chromium of her own, calls Grace (in
// the peer browser). Answers {pid (Ada's Chromium), grace, ada, close()}.
async function chromiumCall(server, peerBrowser, { everyFrame = false } = {}) {
  const { ada, grace, direct } = await people(server);
  const browser = await launchBrowser([...MEDIA_FLAGS, `--use-file-for-fake-video-capture=${clip}`]);
  const pid = newestChild();
  let g = null;
  let a = null;
  const close = async () => {
    for (const h of [g, a]) await h?.close().catch(() => {});
    await browser.close();
  };
  try {
    g = await openCallPage(peerBrowser, server.origin, grace, { active: direct.id, beforeLoad: keepConnections });
    a = await openCallPage(browser, server.origin, ada, { active: direct.id, beforeLoad: keepConnections });
    await call(g, () => a.page.evaluate((id) => KavriCalls.start(id, true), direct.id), async () => {
      await a.page.waitForFunction(() => {
        const d = KavriCalls.diagnostics();
        return !!d && d.peers.length === 1 && d.peers[0].connection === 'connected';
      }, null, LONG);
      // For the CPU figures Chromium sends every frame, as the program does,
      // where it would lower the frame rate under this computer's load. The
      // delay is measured as Chromium sends by default.
      if (everyFrame) await a.page.evaluate(async () => {
        for (const pc of window.__pcs) {
          for (const sender of pc.getSenders()) {
            if (!sender.track || sender.track.kind !== 'video') continue;
            const parameters = sender.getParameters();
            parameters.degradationPreference = 'maintain-framerate-and-resolution';
            await sender.setParameters(parameters);
          }
        }
      });
    });
  } catch (error) {
    await close();
    throw error;
  }
  return { pid, grace: g, ada: a, close };
}

// Ada in the program, signed in as a new device; `env` adds to its
// environment. Answers as chromiumCall does, and calls again with `again()`.
async function programCall(server, peerBrowser, env) {
  const { ada, grace, direct } = await people(server);
  // The program paints as it chooses for this computer (the end-to-end
  // tests' own setting is left out).
  const signedIn = await signedInProgram(server, ada, { env: { KAVRI_CALLS_TEST_MEDIA: '1', WEBKIT_DISABLE_COMPOSITING_MODE: undefined, ...env } });
  const { program } = signedIn;
  let g = null;
  // A page that hangs keeps the driver from ending the session: the program
  // and its driver are then killed.
  const close = async () => {
    await g?.close().catch(() => {});
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(resolve, 60000, 'late'); });
    if (await Promise.race([program.stop().catch(() => {}), late]) === 'late') {
      for (const p of tree(program.pid).reverse()) {
        try { process.kill(p, 'SIGKILL'); } catch { /* gone */ }
      }
      program.driver.kill('SIGKILL');
    }
    clearTimeout(timer);
    signedIn.home.cleanup();
  };
  // The page's newest connection, kept to read the engine's figures. Only
  // the newest: keeping every call's would hold each call's objects in the
  // page, which the memory figures would count as the program's.
  const newest = 'window.__pcs[window.__pcs.length - 1]';
  // A wait runs inside the page, as one command of the driver, every `every`
  // ms. The web engine keeps memory for each request the page makes to the
  // program (about 10 KB each, until it levels off after some thousands),
  // so the measuring's own requests are kept few: the engine's figures are
  // asked for every half second, not every tenth.
  const inPage = async (body, what, ms, every = 100) => {
    const met = await program.exec(`const [ms, every] = args;
      const end = Date.now() + ms;
      for (;;) {
        try {
          if (await (async () => { ${body} })()) return true;
        } catch (_) { /* not yet */ }
        if (Date.now() > end) return false;
        await new Promise((r) => setTimeout(r, every));
      }`, ms, every);
    if (!met) throw new Error(`timed out waiting for ${what}`);
  };
  const start = () => program.exec('KavriCalls.start(args[0], true); return null;', direct.id);
  const ready = async () => {
    try {
      await inPage('const d = KavriCalls.diagnostics(); return !!d && d.peers.length === 1 && d.peers[0].connection === "connected";',
        'the program\'s call to connect', 120000);
      await inPage(`const f = await ${newest}.figures(); return f.videoFrames > 30 && f.audioBuffers > 20;`,
        'the program to receive Grace\'s picture and sound', 120000, 500);
    } catch (error) {
      const seen = await program.exec('return JSON.stringify(KavriCalls.diagnostics());').catch(() => '?');
      const figures = await program.exec(`return ${newest}.figures().then((f) => JSON.stringify(f), (e) => String(e));`).catch(() => '?');
      error.message += `\nthe program's call: ${seen}\nits figures: ${figures}\nwhat it wrote last:\n${program.stderr.split('\n').slice(-30).join('\n')}`;
      throw error;
    }
  };
  const again = () => call(g, start, ready);
  const ended = async () => {
    await inPage('return KavriCalls.diagnostics() === null;', 'the program\'s call to end', 60000);
    await inPage(`return ${newest}.figures().then(() => false, () => true);`, 'the program\'s peer to end', 60000, 500);
  };
  try {
    await program.exec(`window.__pcs = [];
      const Engine = window.RTCPeerConnection;
      window.RTCPeerConnection = class extends Engine {
        constructor(...args) { super(...args); window.__pcs = [this]; }
      };
      kavriTest.selectChannel(args[0]); return null;`, direct.id);
    await program.waitFor('kavriTest.state.socket === "open"', 60000);
    g = await openCallPage(peerBrowser, server.origin, grace, { active: direct.id, beforeLoad: keepConnections });
    await again();
  } catch (error) {
    await close();
    throw error;
  }
  return { pid: program.pid, grace: g, again, ended, close, stderr: () => program.stderr };
}

// --- Measures ----------------------------------------------------------------------

// Both calls at once, so that both meet the same load of this computer.
async function delayOfBoth(server, peerBrowser) {
  rmSync(gstLog, { force: true });
  const base = await chromiumCall(server, peerBrowser);
  let mine = null;
  try {
    mine = await programCall(server, peerBrowser, { GST_DEBUG: 'videotestsrc:5,basesrc:6', GST_DEBUG_FILE: gstLog, GST_DEBUG_NO_COLOR: '1' });
    await watch(base.ada.page, null);
    await watch(base.grace.page, 'Ada Lovelace');
    await watch(mine.grace.page, 'Ada Lovelace');
    const offsets = { ada: await pageClock(base.ada.page), grace: await pageClock(base.grace.page), mine: await pageClock(mine.grace.page) };
    const own = [];
    const windows = [];
    for (let w = 0; w < WINDOWS; w++) {
      const [seenBase, seenMine] = await Promise.all([presentedFrames(base.grace, offsets.grace), presentedFrames(mine.grace, offsets.mine)]);
      own.push(...(await framesOf(base.ada.page, offsets.ada)));
      const captures = own.filter((f) => f.capture !== null).map((f) => ({ n: f.n, t: f.capture }));
      if (!captures.length) throw new Error('Chromium gave no capture time for its camera\'s frames');
      windows.push({ base: delays(seenBase, captures), mine: delays(seenMine, programCaptures(gstLog)) });
    }
    const preview = summary(own.filter((f) => f.capture !== null).map((f) => f.display - f.capture));
    return { windows, preview };
  } finally {
    await base.close();
    await mine?.close();
    rmSync(gstLog, { force: true });
  }
}

const ratio = (a, b) => `${(a / b).toFixed(2)}x`;
const ms = (v) => `${v.toFixed(0)} ms`;

// CPU of both calls at once; then the program's first call ends and more
// follow, for its memory.
async function cpuAndMemory(server, peerBrowser) {
  const base = await chromiumCall(server, peerBrowser, { everyFrame: true });
  let mine = null;
  try {
    mine = await programCall(server, peerBrowser, {});
    const [baseCpu, mineCpu] = await Promise.all([cpuShare(base.pid, () => settle(CPU_MS)), cpuShare(mine.pid, () => settle(CPU_MS))]);
    const cpuBase = baseCpu.share;
    const cpuMine = mineCpu.share;
    const received = { base: await inbound(base.grace.page), mine: await inbound(mine.grace.page) };
    await base.close();
    const shape = (s) => `Grace receives ${s.width} px wide, ${s.fps} frames a second`;
    console.log(`CPU of Ada's side in a 1:1 video call, the same ${CPU_MS / 1000} s for both, share of one core:`);
    console.log(`  Chromium (all its processes): ${cpuBase.toFixed(1)} % (${shape(received.base)})`);
    console.log(`  program (all its processes):  ${cpuMine.toFixed(1)} % (${shape(received.mine)})`);
    console.log(`  ratio: ${ratio(cpuMine, cpuBase)} (goal at most 1.0x)`);
    console.log(`  by process, Chromium: ${JSON.stringify(baseCpu.parts)}; program: ${JSON.stringify(mineCpu.parts)}`);

    await hangUp(mine.grace);
    await mine.ended();
    const state = async () => ({ anon: await settledAnon(mine.pid), own: anon(mine.pid, true), uss: uss(mine.pid), pss: pss(mine.pid), threads: threads(mine.pid), ownThreads: readdirSync(`/proc/${mine.pid}/task`).length });
    const first = await state();
    let made = 1;
    let failure = null;
    try {
      for (; made < CALLS;) {
        // A call that has not ended after 4 minutes will not.
        let timer;
        await Promise.race([
          (async () => {
            await mine.again();
            await hangUp(mine.grace);
            await mine.ended();
          })(),
          new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error('the call did not end within 4 minutes')), 240000); }),
        ]).finally(() => clearTimeout(timer));
        made++;
        process.stderr.write(`call ${made} of ${CALLS} made and ended: ${threads(mine.pid)} threads, anonymous ${anon(mine.pid).toFixed(1)} MiB (own process ${anon(mine.pid, true).toFixed(1)} MiB)\n`);
      }
    } catch (error) {
      failure = error;
    }
    const last = await state();
    console.log('Memory of the program (anonymous, all its processes) after calls made and ended:');
    const figures = (m) => `${m.anon.toFixed(1)} MiB in ${m.threads} threads (the program's own process ${m.own.toFixed(1)} MiB in ${m.ownThreads}; the rest is its web and network processes; USS ${m.uss.toFixed(1)} MiB, PSS ${m.pss.toFixed(1)} MiB)`;
    console.log(`  after call 1: ${figures(first)}`);
    console.log(`  after call ${made}: ${figures(last)}`);
    console.log(`  ratio: ${ratio(last.anon, first.anon)} (goal at most 1.05x after call ${CALLS})`);
    if (failure) {
      console.log(`  the program's call ${made + 1} failed: ${failure.message}`);
      process.exitCode = 1;
    }
  } finally {
    await base.close().catch(() => {});
    await mine?.close();
  }
}

// --- The run ---------------------------------------------------------------------

async function main() {
  if (!existsSync(binary)) throw new Error(`build the program first (${binary})`);
  writeClip(clip);
  const server = await startChatServer();
  const peerBrowser = await launchBrowser([...MEDIA_FLAGS, `--use-file-for-fake-video-capture=${clip}`]);
  try {
    if (!process.argv.includes('--cpu-and-memory')) await measureDelay(server, peerBrowser);
    await cpuAndMemory(server, peerBrowser);
  } finally {
    await peerBrowser.close().catch(() => {});
    await server.close();
    rmSync(clip, { force: true });
  }
}

async function measureDelay(server, peerBrowser) {
  {
    const delay = await delayOfBoth(server, peerBrowser);
    console.log('Delay from capture to the other side\'s screen (Grace\'s Chromium shows Ada\'s picture; both calls at once):');
    const all = { base: { delays: [], unread: 0, unmatched: 0 }, mine: { delays: [], unread: 0, unmatched: 0 } };
    const line = (d) => {
      const s = summary(d.delays);
      return `median ${ms(s.median)}, 90th percentile ${ms(s.p90)} (${s.count} frames; ${d.unread} unread, ${d.unmatched} without a capture)`;
    };
    delay.windows.forEach((w, i) => {
      for (const side of ['base', 'mine']) {
        all[side].delays.push(...w[side].delays);
        all[side].unread += w[side].unread;
        all[side].unmatched += w[side].unmatched;
      }
      console.log(`  window ${i + 1}: Chromium to Chromium ${line(w.base)}; program to Chromium ${line(w.mine)}; ratio ${ratio(summary(w.mine.delays).median, summary(w.base.delays).median)}`);
    });
    const b = summary(all.base.delays);
    const p = summary(all.mine.delays);
    console.log(`  all: Chromium to Chromium ${line(all.base)}`);
    console.log(`  all: program to Chromium  ${line(all.mine)}`);
    console.log(`  ratio (median): ${ratio(p.median, b.median)} (goal at most 1.2x); 90th percentile: ${ratio(p.p90, b.p90)}`);
    console.log(`  (Chromium's Ada shows her own frame ${ms(delay.preview.median)} after its capture, median)`);
  }
}

main().then(() => process.exit(process.exitCode ?? 0), (error) => {
  console.error(error.stack || error);
  process.exit(1);
});
