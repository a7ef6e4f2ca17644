// Ringing, starting, joining and leaving, against devserver's live socket,
// under a paused clock: nothing times out until the test moves the clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connect, keyedPerson, keyedChannel } from '../../../devserver/testkit.mjs';
import { callSuite, seen, sentFrames, waitFrame } from './support/index.mjs';

const suite = callSuite();

// Counts microphone requests, notes every tone the page plays and keeps
// its audio contexts.
async function probes(page) {
  await page.addInitScript(() => {
    window.__media = 0;
    window.__tones = [];
    window.__contexts = [];
    const Context = window.AudioContext;
    window.AudioContext = class extends Context {
      constructor(...args) {
        super(...args);
        window.__contexts.push(this);
      }
    };
    const devices = navigator.mediaDevices;
    const ask = devices.getUserMedia.bind(devices);
    devices.getUserMedia = (constraints) => { window.__media += 1; return ask(constraints); };
    const start = OscillatorNode.prototype.start;
    OscillatorNode.prototype.start = function (...args) {
      window.__tones.push(Math.round(this.frequency.value * 100) / 100);
      return start.apply(this, args);
    };
  });
}

const PAUSED = { installClock: true, now: '2026-06-17T09:00:00Z', beforeLoad: probes };

// Adjacent pairs of the join chime (523.25 then 783.99) and the leave chime.
async function chimes(page) {
  const tones = await page.evaluate(() => window.__tones);
  let join = 0;
  let leave = 0;
  for (let i = 0; i + 1 < tones.length; i++) {
    if (tones[i] === 523.25 && tones[i + 1] === 783.99) join += 1;
    if (tones[i] === 783.99 && tones[i + 1] === 523.25) leave += 1;
  }
  return { join, leave, tones };
}

const stageText = (page) => page.evaluate(() => (document.getElementById('call').hidden ? null : document.getElementById('call').innerText));
const live = (page) => page.waitForFunction(() => KavriCalls.diagnostics() && KavriCalls.diagnostics().live);
const noCall = (page) => page.waitForFunction(() => KavriCalls.diagnostics() === null && document.getElementById('call').hidden);
const toasted = (page, text) => page.waitForFunction((t) => window.__app.seen.toasts.some((x) => x.message === t), text);
const callOf = async (person, channel) => (await person.api('GET', `channels/${channel.id}`)).body.call;

// Polls a condition of the Node side (a server record) until it holds.
async function until(condition, timeout = 10000) {
  const end = Date.now() + timeout;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error('the condition did not come true');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

async function people(names) {
  return Promise.all(names.map((name) => keyedPerson(suite.server, name)));
}

test('the gallery takes the widest 16:9 tiles that fit; the clock counts minutes past the hour', async () => {
  const [ada, grace] = await people(['Ada Lovelace', 'Grace Hopper']);
  const general = await keyedChannel(ada, [grace]);
  const { page } = await suite.open(ada, { ...PAUSED, active: general.id, names: { [general.id]: 'general' } });
  await page.evaluate((id) => KavriCalls.start(id, false), general.id);
  await live(page);
  assert.equal(await page.locator('.call-title').textContent(), '#general');
  assert.equal(await page.locator('.call-clock').textContent(), '0:00');
  for (const [ms, text] of [[7000, '0:07'], [747000, '12:34'], [2911000, '61:05']]) {
    await page.clock.runFor(ms);
    assert.equal(await page.locator('.call-clock').textContent(), text);
  }

  // The gallery gets a fixed inner size (12 px padding each side) and
  // stand-in tiles, then a redraw.
  const size = (tiles, width, height) => page.evaluate(([n, w, h]) => {
    const grid = document.querySelector('.call-grid');
    while (grid.children.length < n) grid.append(document.createElement('div'));
    while (grid.children.length > n) grid.lastChild.remove();
    grid.style.flex = 'none';
    grid.style.width = w + 24 + 'px';
    grid.style.height = h + 'px';
  }, [tiles, width, height]);
  const tileVars = () => page.evaluate(() => {
    const grid = document.querySelector('.call-grid');
    return [grid.style.getPropertyValue('--tile-w'), grid.style.getPropertyValue('--tile-h')];
  });
  const layout = async (tiles, width, height) => {
    await size(tiles, width, height);
    await page.evaluate(() => KavriCalls.render());
    return tileVars();
  };
  // A change of size alone is seen by the gallery's size observer.
  await size(3, 1000, 500);
  await page.waitForFunction(() => document.querySelector('.call-grid').style.getPropertyValue('--tile-w') === '437px');
  assert.deepEqual(await tileVars(), ['437px', '246px']);
  assert.deepEqual(await layout(4, 1600, 400), ['394px', '221px']);
  assert.deepEqual(await layout(4, 800, 800), ['396px', '222px']);
  assert.deepEqual(await layout(1, 800, 800), ['800px', '450px']);
  // A gallery with no size keeps what it had.
  await layout(1, 800, 0);
  assert.deepEqual(await page.evaluate(() => {
    const grid = document.querySelector('.call-grid');
    return [grid.style.getPropertyValue('--tile-w'), grid.style.getPropertyValue('--tile-h'), grid.dataset.count];
  }), ['800px', '450px', '1']);
  // The tile takes the size the module set.
  await layout(1, 1000, 500);
  assert.deepEqual(await page.evaluate(() => {
    const box = document.querySelector('.tile-me').getBoundingClientRect();
    return [box.width, box.height];
  }), [888, 500]);
});

test('Start pressed twice opens the microphone once; another conversation asks to switch calls first', async () => {
  const [ada, grace] = await people(['Ada Lovelace', 'Grace Hopper']);
  const general = await keyedChannel(ada, [grace], { name: 'general' });
  const design = await keyedChannel(ada, [grace], { name: 'design' });
  const { page, shell } = await suite.open(ada, { ...PAUSED, active: general.id, names: { [general.id]: 'general', [design.id]: 'design' } });
  await page.evaluate((id) => { KavriCalls.start(id, false); KavriCalls.start(id, false); }, general.id);
  await live(page);
  const first = await callOf(ada, general);
  assert.equal(await page.evaluate(() => window.__media), 1);
  assert.deepEqual(sentFrames(shell).map((f) => f.type), ['call.start']);

  // The same conversation: nothing.
  await page.evaluate((id) => KavriCalls.start(id, true), general.id);
  assert.deepEqual((await seen(page)).confirms, []);

  // Another one: asked first; "no" keeps the call.
  page.evaluate((id) => KavriCalls.start(id, false), design.id);
  await page.waitForFunction(() => window.__app.seen.confirms.length === 1);
  assert.deepEqual(await page.evaluate(() => {
    const c = window.__app.seen.confirms[0];
    return [c.title, c.message, c.action];
  }), ['Switch calls', 'You are already on a call. Leave it and join this one?', 'Switch']);
  await page.evaluate(() => window.__app.seen.confirms[0].resolve(false));
  assert.equal(await page.evaluate(() => KavriCalls.inCall(window.__callFixture.active)), true);
  assert.deepEqual(sentFrames(shell).map((f) => f.type), ['call.start']);

  // "Switch" leaves this call and starts the other.
  page.evaluate((id) => KavriCalls.start(id, false), design.id);
  await page.waitForFunction(() => window.__app.seen.confirms.length === 2);
  await page.evaluate(() => window.__app.seen.confirms[1].resolve(true));
  await waitFrame(shell, 'call.start', (f) => f.channel === design.id);
  assert.deepEqual(sentFrames(shell).slice(1), [
    { type: 'call.leave', call: first.id },
    { type: 'call.start', channel: design.id, video: false, ref: 'call-2' },
  ]);
  await page.waitForFunction((id) => KavriCalls.inCall(id) && KavriCalls.diagnostics().live, design.id);
  assert.equal(await callOf(ada, general), null);
  assert.equal(await page.evaluate(() => window.__media), 2);
  // Folded into a bar with "Go to call": the call is not in the open conversation.
  assert.equal(await page.locator('#call').getAttribute('class'), 'call minimized');
  await page.getByRole('button', { name: 'Go to call' }).click();
  assert.equal(await page.locator('#call').getAttribute('class'), 'call');
});

test('a start left before its answer: the late answer is met with call.leave and nothing shows', async () => {
  const [ada, grace] = await people(['Ada Lovelace', 'Grace Hopper']);
  const general = await keyedChannel(ada, [grace]);
  const { page, shell } = await suite.open(ada, { ...PAUSED, active: general.id });
  suite.server.control.withhold({ type: 'call.start' });
  await page.evaluate((id) => KavriCalls.start(id, false), general.id);
  await waitFrame(shell, 'call.start');
  assert.match(await stageText(page), /Connecting…/);
  assert.match(await page.locator('.call-title').textContent(), / · connecting$/);
  await page.getByRole('button', { name: 'Leave call' }).click();
  await noCall(page);
  assert.equal(sentFrames(shell, 'call.leave').length, 0, 'no call id to leave yet');
  const started = await callOf(ada, general);
  assert.equal(suite.server.control.release(), 1);
  const left = await waitFrame(shell, 'call.leave');
  assert.deepEqual(left, { type: 'call.leave', call: started.id });
  await until(async () => (await callOf(ada, general)) === null);
  assert.equal(await stageText(page), null);
  assert.deepEqual((await seen(page)).toasts, []);
});

test('the connection drops before the answer: the start is given up with a toast; a joined call is joined again after a drop', async () => {
  const [ada, grace] = await people(['Ada Lovelace', 'Grace Hopper']);
  const general = await keyedChannel(ada, [grace]);
  const { page, shell } = await suite.open(ada, { ...PAUSED, active: general.id });
  suite.server.control.withhold({ type: 'call.start', times: 1 });
  await page.evaluate((id) => KavriCalls.start(id, false), general.id);
  await waitFrame(shell, 'call.start');
  suite.server.control.socket({ drop: true, device: ada.device });
  await toasted(page, 'Kavri Chat is reconnecting. Try the call again in a moment.');
  await noCall(page);
  assert.deepEqual((await seen(page)).errors, ['Kavri Chat is reconnecting. Try the call again in a moment.']);
  await page.clock.runFor(1000);
  await page.waitForFunction(() => window.__app.state.socket === 'open' && window.__app.seen.resyncs === 2);
  assert.equal(suite.server.control.release(), 1);
  assert.deepEqual(sentFrames(shell).map((f) => f.type), ['call.start']);

  // Now a call that is live, with Grace's device in it: a drop marks it, and
  // the next open joins it again under a new reference, with no second chime.
  await page.evaluate((id) => KavriCalls.start(id, false), general.id);
  await live(page);
  const call = await callOf(ada, general);
  const g = await connect(suite.server, grace.token);
  g.send({ type: 'call.join', call: call.id, ref: 'g-1' });
  await g.waitFor((e) => e.type === 'call.joined');
  await until(async () => (await chimes(page)).join === 2); // my join, and Grace arriving
  const before = await chimes(page);
  suite.server.control.socket({ drop: true, device: ada.device });
  await page.waitForFunction(() => window.__app.state.socket !== 'open');
  await page.clock.runFor(1000);
  const rejoin = await waitFrame(shell, 'call.join');
  assert.deepEqual(rejoin, { type: 'call.join', call: call.id, ref: 'call-3' });
  // The join answer offers to Grace's device again.
  const offer = await g.waitFor((e) => e.type === 'signal' && e.from_device === ada.device, { timeout: 10000 });
  assert.equal(offer.call, call.id);
  await live(page);
  assert.deepEqual((await callOf(ada, general)).participants.map((p) => p.device).sort(), [ada.device, grace.device].sort());
  assert.equal((await chimes(page)).join, before.join);
  assert.match(await stageText(page), /#/);
  g.close();
});

test('a direct call placed here rings out: not answered in 45 seconds it is left; declined, it is left', async () => {
  const [ada, grace] = await people(['Ada Lovelace', 'Grace Hopper']);
  const direct = await keyedChannel(ada, [grace], { kind: 'direct' });
  const g = await connect(suite.server, grace.token);
  // Without sounds the chimes stay silent; the ringback plays all the same.
  const { page, shell } = await suite.open(ada, { ...PAUSED, active: direct.id, prefs: { play_sound: false } });
  await page.evaluate((id) => KavriCalls.start(id, false), direct.id);
  await live(page);
  assert.equal(await page.locator('.call-title').textContent(), 'Grace Hopper');
  assert.equal(await page.locator('.call-waiting').textContent(), 'Ringing…');
  const ring = await g.waitFor((e) => e.type === 'call.ring');
  assert.deepEqual((await page.evaluate(() => window.__tones)).filter((f) => f === 440 || f === 480), [440, 480]);
  await page.clock.runFor(44999);
  assert.equal((await seen(page)).toasts.length, 0);
  assert.equal((await page.evaluate(() => window.__tones)).filter((f) => f === 440).length, 8, 'a burst every 6 s');
  await page.clock.runFor(1);
  await noCall(page);
  assert.deepEqual((await seen(page)).toasts, ["Grace Hopper didn't answer."]);
  assert.deepEqual(await waitFrame(shell, 'call.leave'), { type: 'call.leave', call: ring.call });
  await page.clock.runFor(12000);
  assert.equal((await page.evaluate(() => window.__tones)).filter((f) => f === 440).length, 8, 'the ringback stopped');
  assert.equal((await page.evaluate(() => window.__tones)).includes(523.25), false, 'no chime');

  // Declined on Grace's device: said, and left.
  await page.evaluate((id) => KavriCalls.start(id, true), direct.id);
  const second = await g.waitFor((e) => e.type === 'call.ring' && e.call !== ring.call);
  await live(page);
  g.send({ type: 'call.decline', call: second.call });
  await toasted(page, 'Grace Hopper declined.');
  await noCall(page);
  assert.deepEqual(await waitFrame(shell, 'call.leave', (f) => f.call === second.call), { type: 'call.leave', call: second.call });
  g.close();
});

test('incoming calls: the card and its ring, Decline, answered on another device, muted conversations, giving up', async () => {
  const [ada, grace, alan] = await people(['Ada Lovelace', 'Grace Hopper', 'Alan Turing']);
  const direct = await keyedChannel(grace, [ada], { kind: 'direct' });
  const general = await keyedChannel(alan, [ada, grace], { name: 'general' });
  const quiet = await keyedChannel(alan, [ada], { name: 'quiet' });
  const { page, shell } = await suite.open(ada, { ...PAUSED, active: null, names: { [general.id]: 'general', [quiet.id]: 'quiet' } });
  const [g, l] = await Promise.all([connect(suite.server, grace.token), connect(suite.server, alan.token)]);
  const rings = () => page.evaluate(() => window.__tones.filter((f) => f === 880).length);
  const cards = () => page.locator('.incoming').evaluateAll((els) => els.map((el) => [
    el.getAttribute('aria-label'), el.querySelector('strong').textContent, el.querySelector('strong + span').textContent]));

  g.send({ type: 'call.start', channel: direct.id, video: false, ref: 'g-1' });
  const fromGrace = (await g.waitFor((e) => e.type === 'call.joined')).call.id;
  await page.waitForFunction(() => document.querySelectorAll('.incoming').length === 1);
  assert.deepEqual(await cards(), [['Grace Hopper is calling', 'Grace Hopper is calling', 'Voice call']]);
  const card = page.getByRole('alertdialog', { name: 'Grace Hopper is calling' });
  assert.deepEqual(await card.getByRole('button').evaluateAll((els) => els.map((el) => [el.getAttribute('aria-label'), el.className])),
    [['Decline', 'round danger'], ['Join with audio', 'round ok'], ['Join with video', 'round ok']]);
  const note = await shell.waitForCall('notify');
  assert.deepEqual(note.args, { title: 'Grace Hopper is calling', body: 'Voice call', channel: direct.id, sound: true, kind: 'call' });
  await shell.waitForCall('attention');
  assert.equal(await rings(), 1);
  // The sounds' context runs while a sound plays, and only then.
  const soundRuns = (running) => page.waitForFunction((r) => window.__contexts.length === 1 &&
    (window.__contexts[0].state === 'running') === r, running);
  await soundRuns(true);

  // A second call rings alongside; the ring repeats while any card is left.
  l.send({ type: 'call.start', channel: general.id, video: true, ref: 'l-1' });
  const fromAlan = (await l.waitFor((e) => e.type === 'call.joined')).call.id;
  await page.waitForFunction(() => document.querySelectorAll('.incoming').length === 2);
  assert.deepEqual((await cards())[1], ['Alan Turing is calling', 'Alan Turing is calling', '#general · video call']);
  await page.clock.runFor(2200);
  assert.equal(await rings(), 2, 'one ring for both cards');

  // Declined here: the card goes and the server hears it.
  await card.getByRole('button', { name: 'Decline' }).click();
  assert.deepEqual(await waitFrame(shell, 'call.decline'), { type: 'call.decline', call: fromGrace });
  assert.equal(await page.locator('.incoming').count(), 1);
  await page.clock.runFor(2200);
  assert.equal(await rings(), 3, 'still ringing for Alan');

  // Answered on another of my devices: the call lists my user, the card goes,
  // the ring stops.
  const other = suite.server.control.issueToken(ada.id);
  const mine = await connect(suite.server, other.token);
  mine.send({ type: 'call.join', call: fromAlan, ref: 'o-1' });
  await page.waitForFunction(() => document.querySelectorAll('.incoming').length === 0);
  await page.clock.runFor(4400);
  assert.equal(await rings(), 3);
  await soundRuns(false);

  // A conversation set to "none" shows and rings nothing; a direct one always rings.
  await page.evaluate(() => { window.__app.state.prefs.notify_default = 'none'; });
  l.send({ type: 'call.start', channel: quiet.id, video: false, ref: 'l-2' });
  await l.waitFor((e) => e.type === 'call.joined' && e.ref === 'l-2');
  g.send({ type: 'call.leave', call: fromGrace });
  g.send({ type: 'call.start', channel: direct.id, video: true, ref: 'g-2' });
  await page.waitForFunction(() => document.querySelectorAll('.incoming').length === 1);
  assert.deepEqual(await cards(), [['Grace Hopper is calling', 'Grace Hopper is calling', 'Video call']]);
  await soundRuns(true);

  // Not answered: the card goes after 45 seconds, with the ring.
  await page.clock.runFor(45000);
  assert.equal(await page.locator('.incoming').count(), 0);
  const after = await rings();
  await page.clock.runFor(4400);
  assert.equal(await rings(), after);
  await soundRuns(false);
  assert.deepEqual(sentFrames(shell).map((f) => f.type), ['call.decline']);
  for (const s of [g, l, mine]) s.close();
});

test('without WebRTC nothing starts: the buttons say so, while cards still ring and Decline works', async () => {
  const [ada, grace] = await people(['Ada Lovelace', 'Grace Hopper']);
  const direct = await keyedChannel(grace, [ada], { kind: 'direct' });
  const { page, shell } = await suite.open(ada, {
    ...PAUSED,
    active: direct.id,
    beforeLoad: async (p) => {
      await probes(p);
      await p.addInitScript(() => { delete window.RTCPeerConnection; });
    },
  });
  const sentence = 'Calls are not available in this build of Kavri Chat.';
  assert.equal(await page.evaluate(() => KavriCalls.available), false);
  assert.equal(await page.evaluate(() => KavriCalls.unavailableText), sentence);
  await page.evaluate((id) => KavriCalls.start(id, true), direct.id);
  await toasted(page, sentence);
  assert.equal(await page.evaluate(() => window.__media), 0);

  const g = await connect(suite.server, grace.token);
  g.send({ type: 'call.start', channel: direct.id, video: false, ref: 'g-1' });
  const callId = (await g.waitFor((e) => e.type === 'call.joined')).call.id;
  const card = page.getByRole('alertdialog', { name: 'Grace Hopper is calling' });
  await card.waitFor();
  assert.equal(await page.evaluate(() => window.__tones.filter((f) => f === 880).length), 1);
  for (const name of ['Join with audio', 'Join with video']) {
    const button = card.getByRole('button', { name });
    assert.equal(await button.getAttribute('title'), sentence);
    await button.click();
  }
  assert.deepEqual((await seen(page)).errors, [sentence, sentence, sentence]);
  assert.equal(await page.evaluate(() => window.__media), 0);
  await card.getByRole('button', { name: 'Decline' }).click();
  assert.equal(await page.locator('.incoming').count(), 0);
  assert.deepEqual(await waitFrame(shell, 'call.decline'), { type: 'call.decline', call: callId });
  g.close();
});
