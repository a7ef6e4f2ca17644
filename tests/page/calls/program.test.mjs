// The program calls standards-following WebRTC peers: Ada in the real
// program (under Xvfb through WebKitWebDriver, its calls on the native engine
// with test sources in place of devices: a tone, moving colour bars, and a
// white page with a ball for the shared screen) and Grace and Alan in
// Chromium pages, all through devserver, on loopback inside this suite's
// network namespace. The program answers and makes offers; sound and picture
// go both ways; mute, camera off and screen sharing reach the other side;
// hanging up ends the call on both sides; a channel call holds three.
import { test, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { keyedPerson, keyedChannel } from '../../../devserver/testkit.mjs';
import { binary, signedInProgram, until } from '../../e2e/support/program.mjs';
import { callSuite } from './support/index.mjs';

const suite = callSuite();
const LONG = { timeout: 90000 };
const POLL = { ...LONG, polling: 250 };
// Until the program's peers are connected: on two busy cores a call of three
// once took over 90 s, its first two peers given up and made again.
const CONNECT_MS = 240000;
const runnable = !!process.env.DISPLAY && existsSync(binary);
const why = 'needs a display and the built program';

let people = null;
let signedIn = null;
let ready = null;

// The people, their conversations and Ada's program, made once for the file
// (after the suite's server has started).
const setUp = async () => {
  ready ??= makePeople();
  await ready;
  // A test that failed half-way leaves no call behind for the next.
  await signedIn.program.exec('KavriCalls.leave(); return null;');
  await signedIn.program.waitFor('KavriCalls.diagnostics() === null');
};

async function makePeople() {
  const ada = await keyedPerson(suite.server, 'Ada Lovelace');
  const grace = await keyedPerson(suite.server, 'Grace Hopper');
  const alan = await keyedPerson(suite.server, 'Alan Turing');
  people = {
    ada,
    grace,
    alan,
    answered: await keyedChannel(grace, [ada], { kind: 'direct' }),
    offered: await keyedChannel(grace, [ada], { kind: 'direct' }),
    general: await keyedChannel(grace, [ada, alan], { name: 'general' }),
  };
  // The program paints as it does for people on this computer: it chooses
  // between the engine's compositing and painting without it (without a
  // GPU, as here, the latter; the end-to-end tests' own setting is left out).
  signedIn = await signedInProgram(suite.server, ada, { env: { KAVRI_CALLS_TEST_MEDIA: '1', WEBKIT_DISABLE_COMPOSITING_MODE: undefined } });
  // Ada's peer connections, kept for their figures, and her audio contexts.
  await signedIn.program.exec(`
    window.__pcs = [];
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = class extends Native {
      constructor(...args) { super(...args); window.__pcs.push(this); }
    };
    window.__contexts = [];
    const Context = window.AudioContext;
    window.AudioContext = class extends Context {
      constructor(...args) { super(...args); window.__contexts.push(this); }
    };
    (${recordStory})();
    return null;`);
  await signedIn.program.waitFor('kavriTest.state.socket === "open"');
}

after(async () => {
  await signedIn?.program.stop().catch(() => {});
  signedIn?.home.cleanup();
});

// A Chromium page keeping its peer connections in window.__pcs;
// window.__connectionTo(device) is the open one to that device (the call
// lists its peers in the order their connections were made).
const keepConnections = (page) => page.addInitScript(() => {
  window.__pcs = [];
  window.__connectionTo = (device) => {
    const d = KavriCalls.diagnostics();
    const index = d ? d.peers.findIndex((p) => p.device === device) : -1;
    return index < 0 ? null : window.__pcs.filter((pc) => pc.connectionState !== 'closed')[index] || null;
  };
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.__pcs.push(this);
    }

    async setRemoteDescription(d) {
      window.__remote = d.sdp;
      try {
        return await super.setRemoteDescription(d);
      } catch (error) {
        window.__refused = { error: String(error), sdp: d.sdp };
        throw error;
      }
    }

    async setLocalDescription(...args) {
      try {
        return await super.setLocalDescription(...args);
      } catch (error) {
        window.__refused = { error: String(error), sdp: window.__remote };
        throw error;
      }
    }
  };
});

// What happened to a page's call, kept for a test that fails: each change
// of its call's state, every toast it showed (a toast is gone after a few
// seconds), every ringing card and every request for the microphone and
// camera, at the wall clock's time, so that the
// pages' stories and the test's own steps line up.
const clock = () => new Date().toISOString().slice(11, 22);
function recordStory() {
  const at = () => new Date().toISOString().slice(11, 22);
  window.__story = [];
  const note = (what) => {
    window.__story.push([at(), what]);
    if (window.__story.length > 60) window.__story.splice(0, 10);
  };
  const devices = navigator.mediaDevices;
  if (devices && devices.getUserMedia) {
    const ask = devices.getUserMedia.bind(devices);
    devices.getUserMedia = (constraints) => {
      const what = Object.keys(constraints || {}).filter((k) => constraints[k]).join('+');
      note('media asked: ' + what);
      return ask(constraints).then((stream) => {
        note('media given: ' + what);
        return stream;
      }, (error) => {
        note(`media refused: ${what}: ${error && error.name} ${error && error.message}`);
        throw error;
      });
    };
  }
  // A page whose scripts did not run for a while says so.
  let beat = Date.now();
  setInterval(() => {
    const now = Date.now();
    if (now - beat > 3000) note(`no script ran for ${((now - beat) / 1000).toFixed(1)} s`);
    beat = now;
  }, 500);
  let last = '';
  setInterval(() => {
    if (typeof KavriCalls === 'undefined') return;
    const d = KavriCalls.diagnostics();
    const now = d ? `call ${d.call} live ${d.live} peers ${d.peers.map((p) => p.connection).join(',')}` : 'no call';
    if (now !== last) note(last = now);
  }, 250);
  const watch = () => new MutationObserver((changes) => {
    for (const change of changes) {
      for (const node of change.addedNodes) {
        if (!node.classList) continue;
        if (node.classList.contains('toast')) note('toast: ' + node.textContent);
        if (node.classList.contains('incoming')) note('card: ' + node.getAttribute('aria-label'));
      }
    }
  }).observe(document.body, { childList: true, subtree: true });
  if (document.body) watch();
  else document.addEventListener('DOMContentLoaded', watch);
}
const story = (page) => (page ? page.evaluate(() => window.__story) : signedIn.program.exec('return window.__story;'));
// The program's last lines of output, for a test that fails.
const lastOutput = () => `\nwhat the program wrote last:\n${signedIn.program.stderr.split('\n').slice(-20).join('\n')}`;

async function openPage(person, active) {
  const harness = await suite.open(person, { active, beforeLoad: (page) => Promise.all([keepConnections(page), page.addInitScript(recordStory)]) });
  harness.page.setDefaultTimeout(60000);
  return harness.page;
}

// What a Chromium page receives from Ada, from its own statistics: the one
// connection to Ada's device.
const fromAda = (page) => page.evaluate(async (device) => {
  const out = { audioPackets: 0, audioLevel: 0, framesDecoded: 0 };
  const pc = window.__connectionTo(device);
  if (!pc) return out;
  (await pc.getStats()).forEach((r) => {
    if (r.type !== 'inbound-rtp') return;
    if (r.kind === 'audio') {
      out.audioPackets += r.packetsReceived || 0;
      out.audioLevel = Math.max(out.audioLevel, r.audioLevel || 0);
    } else {
      out.framesDecoded += r.framesDecoded || 0;
    }
  });
  return out;
}, String(people.ada.device));

// What a Chromium page sends to Ada, from its own statistics.
const toAda = (page) => page.evaluate(async (device) => {
  const pc = window.__connectionTo(device);
  if (!pc) return null;
  const out = { connection: pc.connectionState, sent: [] };
  (await pc.getStats()).forEach((r) => {
    if (r.type === 'outbound-rtp') out.sent.push({ kind: r.kind, ssrc: r.ssrc, packets: r.packetsSent, frames: r.framesEncoded ?? null });
  });
  return out;
}, String(people.ada.device));

// The sound Grace hears from Ada: the mean level over each quarter second
// (from the audio energy Chromium adds up as it plays), so that one loud or
// quiet moment does not decide.
const soundFromAda = (page) => page.evaluate(async (device) => {
  const pc = window.__connectionTo(device);
  if (!pc) return null;
  const read = async () => {
    let out = null;
    (await pc.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'audio') {
        out = { energy: r.totalAudioEnergy || 0, seconds: r.totalSamplesDuration || 0, packets: r.packetsReceived || 0, level: r.audioLevel ?? null };
      }
    });
    return out;
  };
  const first = await read();
  await new Promise((resolve) => setTimeout(resolve, 250));
  const second = await read();
  if (!first || !second) return null;
  const seconds = second.seconds - first.seconds;
  return {
    level: seconds > 0 ? Math.sqrt((second.energy - first.energy) / seconds) : null,
    packets: second.packets - first.packets,
    audioLevel: second.level,
    connection: pc.connectionState,
  };
}, String(people.ada.device));

async function graceHears(page, heard, what) {
  let last = null;
  await until(async () => {
    last = await soundFromAda(page);
    return !!last && last.level !== null && heard(last.level);
  }, what, 90000).catch(async (error) => {
    error.message += `: Grace last heard ${JSON.stringify(last)}; the program's connections: ${JSON.stringify(await adaFigures())}`;
    error.message += `; its controls: ${JSON.stringify(await signedIn.program.exec(
      'return [...document.querySelectorAll(".call-controls button")].map((b) => b.getAttribute("aria-label") + (b.getAttribute("aria-pressed") === "true" ? " (on)" : ""));'))}`;
    throw told(error);
  });
}

// The program's engine figures of each of its open connections.
const adaFigures = () => signedIn.program.exec(
  'return Promise.all(window.__pcs.filter((pc) => !pc.closed).map((pc) => pc.figures()));');

// The picture in the tile of `name`, read back with drawImage: the mean
// brightness and a coarse row of column brightnesses (to see it move), or
// null while the tile shows no picture. Runs in the page and in the program.
function tilePicture(name) {
  const tile = [...document.querySelectorAll('.tile:not(.tile-me)')]
    .find((t) => t.querySelector('.tile-name').textContent.startsWith(name));
  // The program's engine draws on a canvas that the tile shows; a browser
  // plays a video.
  const source = tile && [...tile.querySelectorAll('canvas, video')].find((el) => !el.hidden);
  if (!source) return null;
  const canvas = document.createElement('canvas');
  canvas.width = 64;
  canvas.height = 36;
  const context = canvas.getContext('2d');
  context.drawImage(source, 0, 0, 64, 36);
  const data = context.getImageData(0, 0, 64, 36).data;
  const columns = new Array(16).fill(0);
  let sum = 0;
  for (let i = 0; i < data.length; i += 4) {
    const value = (data[i] + data[i + 1] + data[i + 2]) / 3;
    sum += value;
    columns[Math.floor(((i / 4) % 64) / 4)] += value;
  }
  return { brightness: sum / (data.length / 4), columns: columns.map((c) => Math.round(c / (36 * 4))) };
}

// What the program's connections decoded, and what its tiles show.
const programPictures = () => signedIn.program.exec(`return {
  pcs: window.__pcs.map((pc) => ({ closed: pc.closed, pictures: pc.pictures.map((p) => ({ frames: p.frames, waiting: p.waitingForKey, decoder: p.decoder && p.decoder.state, track: p.track.readyState + (p.track.muted ? ' muted' : '') })) })),
  tiles: [...document.querySelectorAll('.tile')].map((t) => { const c = t.querySelector('canvas'); return { name: t.querySelector('.tile-name').textContent, canvas: c ? { hidden: c.hidden, width: c.width } : null, video: t.querySelector('video').hidden ? 'hidden' : 'shown' }; }),
};`);

const inPage = (page) => Object.assign((name) => page.evaluate(tilePicture, name), { page });

// What a Chromium page's tiles show, and what each of its connections
// received and decoded.
const pagePictures = (page) => page.evaluate(async () => ({
  peers: (KavriCalls.diagnostics() || { peers: [] }).peers,
  tiles: [...document.querySelectorAll('.tile')].map((t) => {
    const v = t.querySelector('video');
    const track = v && v.srcObject && v.srcObject.getVideoTracks()[0];
    return {
      name: t.querySelector('.tile-name').textContent,
      video: v ? { hidden: v.hidden, ready: v.readyState, width: v.videoWidth, track: track ? track.readyState + (track.muted ? ' muted' : '') : null } : null,
    };
  }),
  pcs: await Promise.all(window.__pcs.map(async (pc) => {
    const video = [];
    (await pc.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') {
        video.push({ ssrc: r.ssrc, received: r.framesReceived, decoded: r.framesDecoded, keys: r.keyFramesDecoded, plis: r.pliCount, width: r.frameWidth });
      }
    });
    return { state: pc.connectionState, directions: pc.getTransceivers().map((t) => `${t.receiver.track.kind} ${t.currentDirection}`), video };
  })),
}));
const inProgram = (name) => signedIn.program.exec(`return (${tilePicture})(args[0]);`, name);

// Waits until the tile of `name` shows a picture whose brightness passes
// `bright`, and that then moves.
async function seesMovingPicture(read, name, bright, what) {
  let last = null;
  const look = async (check) => {
    last = await read(name);
    return !!last && bright(last.brightness) && check(last);
  };
  try {
    await until(() => look(() => true), what, 90000);
    const first = last.columns.join();
    await until(() => look((picture) => picture.columns.join() !== first), what + ' moving', 90000);
  } catch (error) {
    error.message += ': the tile showed ' + JSON.stringify(last);
    if (read === inProgram) error.message += '; the program\'s pictures: ' + JSON.stringify(await programPictures());
    if (read.page) error.message += '; the page\'s pictures: ' + JSON.stringify(await pagePictures(read.page));
    throw told(error);
  }
}

// Ada's picture in a Chromium page: her camera's colour bars, or her screen,
// a white page.
const CAMERA = (b) => b > 30 && b < 170;
const SCREEN = (b) => b > 200;
const DARK = (b) => b < 3;
// Grace's and Alan's fake camera: a white bar moving over black.
const FAKE_CAMERA = (b) => b > 10;

// What a failure's report adds goes into the error's message. Playwright
// fixes an error's stack text (which the test runner prints) when it makes
// the error, so the stack is written again with the whole message.
function told(error) {
  const frames = String(error.stack || '').split('\n').filter((line) => /^\s+at /.test(line));
  error.stack = [`${error.name}: ${error.message}`, ...frames].join('\n');
  return error;
}

// The test's own steps, at the wall clock's time.
const steps = [];
const step = (what) => steps.push([clock(), what]);
beforeEach(() => { steps.length = 0; });

// A connection that did not come up: what each side holds, and what
// Chromium refused, added to the error.
const explain = (page) => async (error) => {
  error.message += '; the program: ' + JSON.stringify(await signedIn.program.exec(
    'return [KavriCalls.diagnostics(), window.__pcs.map((pc) => [pc.signalingState, pc.localDescription && pc.localDescription.type])];'));
  error.message += '; Chromium: ' + JSON.stringify(await page.evaluate(() => [KavriCalls.diagnostics(), window.__refused || null]));
  error.message += `\nthe program's story: ${JSON.stringify(await story())}\nthe page's story: ${JSON.stringify(await story(page))}`;
  error.message += `\nthe test's steps: ${JSON.stringify(steps)}`;
  error.message += lastOutput();
  throw told(error);
};

const connectedTo = (count) => `(() => { const d = KavriCalls.diagnostics(); return !!d && d.peers.length === ${count} && d.peers.every((p) => p.connection === "connected"); })()`;

async function pageConnected(page, count) {
  await page.waitForFunction((n) => {
    const d = KavriCalls.diagnostics();
    return !!d && d.peers.length === n && d.peers.every((p) => p.connection === 'connected');
  }, count, LONG).catch(async (error) => {
    error.message += `; this page's connections: ${JSON.stringify(await page.evaluate(() => [KavriCalls.diagnostics(),
      window.__pcs.map((pc) => [pc.connectionState, pc.iceConnectionState, pc.signalingState])]))}`;
    return explain(page)(error);
  });
}

// Ada's sound and picture reach a page: Chromium decodes her frames and hears her tone.
async function hearsAndSeesAda(page) {
  await page.waitForFunction(async (device) => {
    const pc = window.__connectionTo(device);
    if (!pc) return false;
    let frames = 0;
    let level = 0;
    (await pc.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') frames += r.framesDecoded || 0;
      if (r.type === 'inbound-rtp' && r.kind === 'audio') level = Math.max(level, r.audioLevel || 0);
    });
    return frames > 30 && level > 0.05;
  }, String(people.ada.device), POLL);
  await seesMovingPicture(inPage(page), 'Ada Lovelace', CAMERA, 'Ada\'s picture');
}

// The program receives every peer's sound and picture: its engine's figures
// grow, and its tiles draw the decoded pictures.
async function adaHearsAndSees(names, pages = []) {
  let figures = null;
  await until(async () => {
    figures = await adaFigures();
    return figures.length === names.length &&
      figures.every((f) => f.videoFrames > 30 && f.audioBuffers > 20 && f.audioLevel > -50);
  }, 'the program to receive every picture and sound', 90000).catch(async (error) => {
    error.message += `: its connections' figures ${JSON.stringify(figures)}; its call ${JSON.stringify(await signedIn.program.exec('return KavriCalls.diagnostics();'))}`;
    for (const page of pages) error.message += `; a page sends ${JSON.stringify(await toAda(page))}`;
    error.message += lastOutput();
    throw told(error);
  });
  for (const name of names) await seesMovingPicture(inProgram, name, FAKE_CAMERA, `${name}'s picture in the program`);
  // Every tile shows the canvas the engine draws on: no tile starts a media
  // player of the web engine's own, whose threads outlived the call.
  const players = await signedIn.program.exec(
    'return [...document.querySelectorAll(".tile video, .tile audio")].filter((el) => el.srcObject).length;');
  assert.equal(players, 0);
}

// The pictures' canvases in the program's call: marked as seen, or whether
// every one was seen in an earlier call (the engine's pictures take over
// the canvases of pictures that ended).
let marked = false;
const markCanvases = async () => {
  marked = await signedIn.program.exec(`const all = document.querySelectorAll('.call-grid canvas');
    for (const c of all) c.dataset.earlierCall = '1';
    return all.length > 0;`);
};
const canvasesFromEarlierCall = () => signedIn.program.exec(`const all = [...document.querySelectorAll('.call-grid canvas')];
  return all.length > 0 && all.every((c) => c.dataset.earlierCall === '1');`);

const click = (label) => signedIn.program.exec(
  `document.querySelector('.call-controls button[aria-label="${label}"]').click(); return null;`);

const joinFromCard = (caller) => signedIn.program.exec(`
  const card = document.querySelector('[role=alertdialog][aria-label="${caller} is calling"]');
  const button = card && card.querySelector('button[aria-label="Join with video"]');
  if (button) button.click();
  return !!button;`);

test('Ada in the program rings Grace, who answers: both hear and see each other; mute and camera off reach Grace; Grace hangs up', { skip: !runnable && why }, async () => {
  await setUp();
  const { program } = signedIn;
  const g = await openPage(people.grace, people.answered.id);

  assert.equal(await program.exec('return KavriCalls.available'), true);
  await program.exec('kavriTest.selectChannel(args[0]); return null;', people.answered.id);
  step('Ada rings');
  await program.exec('KavriCalls.start(args[0], true); return null;', people.answered.id);
  const card = g.getByRole('alertdialog', { name: 'Ada Lovelace is calling' });
  await card.waitFor(LONG).catch(explain(g));
  step('the card is at Grace\'s');
  await card.getByRole('button', { name: 'Join with video' }).click().catch(explain(g));
  step('Grace has clicked "Join with video"');

  await program.waitFor(connectedTo(1), CONNECT_MS).catch(explain(g));
  await pageConnected(g, 1);
  await hearsAndSeesAda(g);
  await adaHearsAndSees(['Grace Hopper'], [g]);
  await markCanvases();

  // Mute in the program: Grace hears silence, then the tone again.
  await click('Mute');
  await graceHears(g, (level) => level < 0.01, 'silence from Ada after Mute');
  await click('Unmute');
  await graceHears(g, (level) => level > 0.05, 'Ada\'s tone again after Unmute');

  // Camera off in the program: Ada's picture goes dark at Grace's; on again, the bars are back.
  await click('Camera');
  let seen = null;
  await until(async () => { seen = await inPage(g)('Ada Lovelace'); return !!seen && DARK(seen.brightness); }, 'Ada\'s picture to go dark', 60000)
    .catch(async (error) => {
      error.message += `: the tile showed ${JSON.stringify(seen)}; Grace received ${JSON.stringify(await fromAda(g))}`;
      error.message += `; the program's senders: ${JSON.stringify(await adaFigures())}`;
      throw told(error);
    });
  await click('Camera');
  await seesMovingPicture(inPage(g), 'Ada Lovelace', CAMERA, 'Ada\'s picture again');

  // Grace hangs up: the call is over in the program too, and its peer ends.
  await g.getByRole('button', { name: 'Leave call' }).click();
  await program.waitFor('KavriCalls.diagnostics() === null', 60000);
  await until(async () => (await adaFigures()).length === 0, 'the program\'s peer to end', 60000);
  assert.equal(await g.evaluate(() => KavriCalls.diagnostics()), null);
  // Once the leave chime has played, no audio context runs (a running one
  // costs a share of a core while nothing plays).
  await program.waitFor('window.__contexts.length > 0 && window.__contexts.every((c) => c.state !== "running")', 60000)
    .catch(async (error) => {
      error.message += `: the contexts are ${JSON.stringify(await program.exec('return window.__contexts.map((c) => [c.state, c.currentTime, c.sampleRate]);'))}`;
      throw told(error);
    });
});

test('Grace rings Ada and the program joins with its own offer; Ada shares her screen; Ada hangs up', { skip: !runnable && why }, async () => {
  await setUp();
  const { program } = signedIn;
  const g = await openPage(people.grace, people.offered.id);
  await program.exec('kavriTest.selectChannel(args[0]); return null;', people.offered.id);

  await g.evaluate((id) => KavriCalls.start(id, true), people.offered.id);
  await until(() => joinFromCard('Grace Hopper'), 'Grace\'s call to ring in the program', 90000);

  await program.waitFor(connectedTo(1), CONNECT_MS).catch(explain(g));
  await pageConnected(g, 1);
  await hearsAndSeesAda(g);
  await adaHearsAndSees(['Grace Hopper'], [g]);
  if (marked) assert.equal(await canvasesFromEarlierCall(), true, 'the second call draws on the first call\'s canvases');

  // Ada shares her screen: it takes her camera's place at Grace's, and her
  // camera comes back when she stops.
  assert.equal(await program.exec('return !!document.querySelector(\'.call-controls button[aria-label="Share screen"]\')'), true);
  await click('Share screen');
  await seesMovingPicture(inPage(g), 'Ada Lovelace', SCREEN, 'Ada\'s screen at Grace\'s');
  // The page learns that the screen is shared once the engine's answer has
  // reached it, which on a busy machine may come after Grace sees it.
  await program.waitFor('document.querySelector(\'.call-controls button[aria-label="Share screen"]\').title === "Stop sharing"', 60000)
    .catch(async (error) => {
      error.message += `; the program's story: ${JSON.stringify(await story())}`;
      throw told(error);
    });
  await click('Share screen');
  await seesMovingPicture(inPage(g), 'Ada Lovelace', CAMERA, 'Ada\'s camera after sharing');
  const stats = await fromAda(g);
  assert.ok(stats.audioPackets > 0 && stats.framesDecoded > 0);

  // Ada hangs up: the direct call ends at Grace's too.
  await click('Leave call');
  await program.waitFor('KavriCalls.diagnostics() === null', 60000);
  await g.waitForFunction(() => KavriCalls.diagnostics() === null, null, LONG);
  await until(async () => (await adaFigures()).length === 0, 'the program\'s peer to end', 60000);
});

test('a channel call of three: Grace and Alan in Chromium, Ada joining from the program', { skip: !runnable && why }, async () => {
  await setUp();
  const { program } = signedIn;
  const g = await openPage(people.grace, people.general.id);
  const a = await openPage(people.alan, people.general.id);
  await program.exec('kavriTest.selectChannel(args[0]); return null;', people.general.id);

  await g.evaluate((id) => KavriCalls.start(id, true), people.general.id);
  const card = a.getByRole('alertdialog', { name: 'Grace Hopper is calling' });
  await card.waitFor(LONG).catch(async (error) => {
    error.message += `\nGrace's story: ${JSON.stringify(await story(g))}\nAlan's story: ${JSON.stringify(await story(a))}`;
    throw told(error);
  });
  await card.getByRole('button', { name: 'Join with video' }).click();
  // The call rings in the program as it rings at Alan's. A ring lasts 45 s,
  // and on a busy machine Grace and Alan may take longer to connect: then
  // Ada joins the call from the program as it goes on, not from the card.
  await until(() => program.exec('return !!document.querySelector(\'[role=alertdialog][aria-label="Grace Hopper is calling"]\');'),
    'the channel call to ring in the program', 90000).catch(async (error) => {
    error.message += `\nthe program's story: ${JSON.stringify(await story())}\nGrace's story: ${JSON.stringify(await story(g))}`;
    throw told(error);
  });
  await pageConnected(g, 1);
  if (!await joinFromCard('Grace Hopper')) await program.exec('KavriCalls.start(args[0], true); return null;', people.general.id);

  await program.waitFor(connectedTo(2), CONNECT_MS).catch(explain(g));
  await pageConnected(g, 2);
  await pageConnected(a, 2);
  await hearsAndSeesAda(g);
  await hearsAndSeesAda(a);
  await adaHearsAndSees(['Grace Hopper', 'Alan Turing'], [g, a]);

  // Ada leaves: Grace and Alan stay in the call with each other.
  await click('Leave call');
  await program.waitFor('KavriCalls.diagnostics() === null', 60000);
  await g.waitForFunction(() => KavriCalls.diagnostics().peers.length === 1, null, LONG);
  await a.waitForFunction(() => KavriCalls.diagnostics().peers.length === 1, null, LONG);
  await until(async () => (await adaFigures()).length === 0, 'the program\'s peers to end', 60000);
});
