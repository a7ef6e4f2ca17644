// A connection that fails: ICE restarts once, and a second failure leaves
// the peer's tile saying so instead of "connecting" for ever; once it is
// connected again, a later failure gets its own restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keyedPerson, keyedChannel } from '../../../devserver/testkit.mjs';
import { callSuite, keepConnections } from './support/index.mjs';

const suite = callSuite();
const LONG = { timeout: 90000 };

test('a failed connection restarts ICE once, then its tile says it could not connect', async () => {
  const [ada, grace] = await Promise.all([keyedPerson(suite.server, 'Ada Lovelace'), keyedPerson(suite.server, 'Grace Hopper')]);
  const direct = await keyedChannel(ada, [grace], { kind: 'direct' });
  const a = (await suite.open(ada, { active: direct.id, beforeLoad: keepConnections })).page;
  const g = (await suite.open(grace, { active: direct.id })).page;

  await a.evaluate((id) => KavriCalls.start(id, false), direct.id);
  await g.getByRole('alertdialog', { name: 'Ada Lovelace is calling' }).getByRole('button', { name: 'Join with audio' }).click(LONG);
  await a.waitForFunction(() => KavriCalls.diagnostics().peers.some((p) => p.connection === 'connected'), null, LONG);

  // Ada's connection reports states the test chooses; restarts are counted.
  await a.evaluate(() => {
    const pc = window.__pcs[0];
    window.__restarts = 0;
    pc.restartIce = () => { window.__restarts++; };
    window.__report = (state) => {
      Object.defineProperty(pc, 'connectionState', { configurable: true, get: () => state });
      pc.onconnectionstatechange();
      return { restarts: window.__restarts, name: document.querySelector('.tile:not(.tile-me) .tile-name').textContent };
    };
  });
  const steps = [
    ['failed', 1, 'Grace Hopper · connecting'],
    ['failed', 1, 'Grace Hopper · could not connect'],
    ['connecting', 1, 'Grace Hopper · connecting'],
    ['failed', 1, 'Grace Hopper · could not connect'],
    ['connected', 1, 'Grace Hopper'],
    ['failed', 2, 'Grace Hopper · connecting'],
  ];
  for (const [state, restarts, name] of steps) {
    assert.deepEqual(await a.evaluate((s) => window.__report(s), state), { restarts, name }, state);
  }
});
