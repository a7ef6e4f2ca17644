// The launcher of `make demo-calls`: two demo people signed in to the demo
// server as new devices, each page entering the app with its keys; a call
// one starts in #general rings the other, who answers with video: both see
// each other, mute shows, leaving keeps the other in the channel's call; the
// devices are gone again once the demo ends. Without a server it says what
// to start first.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../../e2e/support/program.mjs';
import { serverSuite, server } from '../support/server-suite.mjs';
import { cameraClip } from './support/index.mjs';
import { openDemoCalls, DEVICE_NAME } from '../../../tools/demo-calls.mjs';

const TOOL = fileURLToPath(new URL('../../../tools/demo-calls.mjs', import.meta.url));
// The small camera clip of the calls suite, so that the call fits on a busy machine.
const CLIP = join(tmpdir(), `kavri-demo-calls-${process.pid}.y4m`);
const LONG = { timeout: 90000 };
serverSuite({ demo: true, pages: false });
before(() => cameraClip(CLIP));
after(() => rmSync(CLIP, { force: true }));

// Waits until the tile of `name` shows live video with frames.
const seesVideo = (page, name) => page.waitForFunction((n) => {
  const tile = [...document.querySelectorAll('.tile:not(.tile-me)')].find((t) => t.querySelector('.tile-name').textContent === n);
  const video = tile && tile.querySelector('video');
  return !!video && !video.hidden && video.videoWidth > 0;
}, name, LONG);

const demoDevices = () => [...server.db.deviceById.values()].filter((d) => d.name === DEVICE_NAME).length;

test('two demo people sign in as new devices and call each other in #general; ending signs them out', async () => {
  const { ids, channels, password } = server.demo;
  const demo = await openDemoCalls({ origin: server.origin, password, headless: true, flags: [`--use-file-for-fake-video-capture=${CLIP}`] });
  try {
    assert.deepEqual(demo.people.map((p) => [p.who, p.name]), [['grace', 'Grace Hopper'], ['alan', 'Alan Turing']]);
    assert.equal(demoDevices(), 2);
    for (const { harness } of demo.people) {
      await harness.page.waitForFunction(() => document.body.dataset.screen === 'app' && !!kavriTest.state.keys && kavriTest.state.socket === 'open');
    }
    const [grace, alan] = demo.people.map((p) => p.harness.page);
    assert.equal(await grace.evaluate(() => kavriTest.state.me.id), ids.grace);
    await grace.evaluate((id) => KavriCalls.start(id, true), channels.general);
    await grace.waitForFunction(() => KavriCalls.diagnostics() && KavriCalls.diagnostics().live);
    const card = alan.getByRole('alertdialog', { name: 'Grace Hopper is calling' });
    await card.waitFor();
    assert.match(await card.innerText(), /#general · video call/);

    await card.getByRole('button', { name: 'Join with video' }).click();
    await seesVideo(grace, 'Alan Turing');
    await seesVideo(alan, 'Grace Hopper');
    await alan.getByRole('button', { name: 'Mute' }).click();
    await alan.waitForFunction(() => document.querySelector('.tile-me .tile-name').textContent === 'You (muted)');
    await grace.getByRole('button', { name: 'Leave call' }).click();
    await alan.waitForFunction(() => KavriCalls.diagnostics() && KavriCalls.diagnostics().peers.length === 0, null, LONG);
    assert.equal(await grace.evaluate(() => KavriCalls.diagnostics()), null);
  } finally {
    await demo.close();
  }
  assert.equal(demoDevices(), 0);
});

test('Ctrl+C ends the launcher cleanly and signs its devices out', async () => {
  const child = spawn(process.execPath, [TOOL, '--port', new URL(server.origin).port, '--password', server.demo.password, '--headless'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  await new Promise((resolve, reject) => {
    child.stdout.on('data', () => { if (out.includes('Ctrl+C ends the demo')) resolve(); });
    child.on('exit', () => reject(new Error(`the launcher ended early: ${out}`)));
  });
  assert.equal(demoDevices(), 2);
  child.kill('SIGINT');
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.equal(demoDevices(), 0);
});

test('without a server the launcher says to start the demo first', async () => {
  const port = await freePort();
  const child = spawn(process.execPath, [TOOL, '--port', String(port)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let text = '';
  child.stderr.on('data', (d) => { text += d; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 1);
  assert.match(text, new RegExp(`Nothing answers at http://127\\.0\\.0\\.1:${port}\\. Start the demo first \\(make demo\\)`));
});
