// explain, the error report and toasts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, refuse, waitUntil, HOLD_START } from '../support/index.mjs';

const suite = pageSuite();
const GENERAL = 'Something went wrong on our side, and the Kavri team has been told.';
const OFFLINE = 'Kavri Chat cannot reach its server. Check your connection.';
const WITH_REFERENCE = /^Something went wrong on our side, and the Kavri team has been told\. Reference: ([0-9A-HJKMNP-TV-Z]{5}-[0-9A-HJKMNP-TV-Z]{5})\.$/;

const reports = (shell) => shell.callsOf('api').filter((call) => call.args.path === 'errors');

// Lets a moment pass in the page, so that a report that should not be made
// would have shown.
async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
}

// Waits until `count` reports reached the shell, then settles, so that one
// too many shows too; gives every report so far.
async function reported(page, shell, count) {
  await waitUntil(() => reports(shell).length >= count, { what: `${count} error reports` });
  await settle(page);
  return reports(shell);
}

test('explain words each kind of failure and reports only the unexpected ones', async () => {
  await suite.withPage({
    handlers: {
      ...HOLD_START,
      // A server answer with an envelope, one without, and native refusals.
      api: (args) => {
        if (args.path === 'errors') return { status: 204, body: null };
        if (args.path === 'people') return { status: 404, body: { error: { code: 'not_found', message: 'No Kavri Chat account uses ana@example.com.' } } };
        if (args.path === 'html') return { status: 502, body: null };
        if (args.path === 'gone') return { status: 0, body: { error: { code: 'offline', message: OFFLINE } } };
        return refuse('That request is not allowed.');
      },
      open_external: () => refuse('That link is not a web address.'),
    },
  }, async ({ page, shell }) => {
    const worded = await page.evaluate(async () => {
      const of = (promise) => promise.then(() => 'resolved', (error) => kavriTest.explain(error));
      return {
        server: await of(kavriTest.B.api('POST', 'people', { email: 'ana@example.com' })),
        noEnvelope: await of(kavriTest.B.api('GET', 'html')),
        offline: await of(kavriTest.B.api('GET', 'gone')),
        offlineCode: kavriTest.explain({ code: 'offline', message: 'whatever' }),
        forPeople: await of(kavriTest.B.openExternal('nope')),
        nothing: kavriTest.explain(undefined),
      };
    });
    assert.deepEqual(worded, {
      server: 'No Kavri Chat account uses ana@example.com.',
      noEnvelope: 'Kavri Chat cannot reach its server.',
      offline: OFFLINE,
      offlineCode: OFFLINE,
      forPeople: 'That link is not a web address.',
      nothing: GENERAL,
    });
    await settle(page);
    assert.equal(reports(shell).length, 0, 'sentences meant for people are not reported');
  });
});

test('an unexpected failure shows the general sentence with a fresh reference and is reported once', async () => {
  const kinds = [
    ['developer sentence', 'kavriTest.B.api("GET", "refused")', 'Error', 'Error: That request is not allowed.'],
    ['one-word code', 'Promise.reject(new Error("bad-signature"))', 'Error', 'Error: bad-signature'],
    ['programming fault', 'Promise.resolve().then(() => null.length)', 'TypeError', null],
    ['outside the app', 'Promise.reject(new Error("Kavri Chat runs inside its desktop app."))', 'Error', 'Error: Kavri Chat runs inside its desktop app.'],
    ['a bare value', 'Promise.reject({ odd: true })', 'Error', 'Error: [object Object]'],
  ];
  await suite.withPage({
    handlers: { ...HOLD_START, api: (args) => (args.path === 'errors' ? { status: 204, body: null } : refuse('That request is not allowed.')) },
  }, async ({ page, shell }) => {
    const seen = new Set();
    for (const [label, failure, kind, detail] of kinds) {
      const before = reports(shell).length;
      const shown = await page.evaluate(`(${failure}).then(() => 'resolved', (error) => kavriTest.explain(error))`);
      const match = WITH_REFERENCE.exec(shown);
      assert.ok(match, `${label}: ${shown}`);
      assert.ok(!seen.has(match[1]), 'references are made afresh');
      seen.add(match[1]);
      const made = (await reported(page, shell, before + 1)).slice(before);
      assert.equal(made.length, 1, `${label} is reported exactly once`);
      const { method, body } = made[0].args;
      assert.equal(method, 'POST');
      assert.equal(body.reference, match[1]);
      assert.equal(body.kind, kind);
      if (detail) assert.equal(body.detail, detail);
      else assert.match(body.detail, /^TypeError: /);
      assert.equal(body.message_shown, GENERAL);
      assert.equal(body.source, 'desktop');
      assert.equal(body.where, '');
      assert.equal(typeof body.stack, 'string');
    }
  });
});

test('a failed report is dropped without a sign', async () => {
  await suite.withPage({ server: null }, async ({ page, shell }) => {
    const shown = await page.evaluate(() => kavriTest.explain(new Error('bad-handoff')));
    assert.match(shown, WITH_REFERENCE);
    assert.equal((await reported(page, shell, 1)).length, 1);
    assert.equal(await page.locator('#toasts .toast').count(), 0);
  });
});

test('a failure quoting opened text is reported under a one-word code only', async () => {
  await suite.withPage({ handlers: { ...HOLD_START, api: () => ({ status: 204, body: null }) } }, async ({ page, shell }) => {
    const shown = await page.evaluate(() => {
      const failures = [];
      try { JSON.parse('meet me at the "secret" harbour'); } catch (error) { failures.push(error); }
      try { JSON.parse('{"t": "launch codes 1234'); } catch (error) { failures.push(error); }
      const quoting = new TypeError('"my password is hunter2" cannot be parsed as a URL.');
      quoting.stack = 'TypeError: "my password is hunter2" cannot be parsed as a URL.\n    at openLink (http://127.0.0.1/app.js:10:5)';
      failures.push(quoting);
      failures.push(new RangeError('line one\nhunter2 on line two'));
      return failures.map((error) => kavriTest.explain(error));
    });
    for (const sentence of shown) assert.match(sentence, WITH_REFERENCE);
    const bodies = (await reported(page, shell, 4)).map((call) => call.args.body);
    assert.equal(bodies.length, 4);
    assert.deepEqual(bodies.map((body) => body.detail), [
      'SyntaxError: syntax-error',
      'SyntaxError: syntax-error',
      'TypeError: quoted-text',
      'RangeError: multiline-text',
    ]);
    const sent = JSON.stringify(bodies);
    for (const secret of ['secret', 'harbour', 'launch', '1234', 'hunter2']) assert.ok(!sent.includes(secret), `${secret} stays on the page`);
    assert.match(bodies[2].stack, /at openLink/, 'the stack frames are kept');
  });
});

test('explain never fails, whatever it is given', async () => {
  await suite.withPage({ handlers: { ...HOLD_START, api: () => ({ status: 204, body: null }) } }, async ({ page }) => {
    const shown = await page.evaluate(() => [
      'plain text', 42, {}, { status: 500 }, { status: 500, message: '' }, Object.create(null), new DOMException('', 'OperationError'),
    ].map((value) => kavriTest.explain(value)));
    for (const sentence of shown) assert.equal(typeof sentence, 'string');
    assert.equal(shown[3], GENERAL);
    assert.equal(shown[4], GENERAL);
    assert.match(shown[6], WITH_REFERENCE);
  });
});

test('toasts stack, fade at 4.2 seconds and leave at 4.6', async () => {
  await suite.withPage({ handlers: HOLD_START, installClock: true }, async ({ page }) => {
    await page.evaluate(() => { kavriTest.toast('Saved.'); kavriTest.toast('It failed.', 'error'); });
    const toasts = page.locator('#toasts > .toast');
    assert.equal(await toasts.count(), 2);
    assert.deepEqual(await toasts.evaluateAll((nodes) => nodes.map((n) => [n.className, n.getAttribute('role'), n.textContent])),
      [['toast', 'status', 'Saved.'], ['toast toast-error', 'status', 'It failed.']]);
    await page.clock.runFor(4199);
    assert.equal(await page.locator('#toasts > .leaving').count(), 0);
    await page.clock.runFor(1);
    assert.equal(await page.locator('#toasts > .leaving').count(), 2);
    await page.clock.runFor(399);
    assert.equal(await toasts.count(), 2);
    await page.clock.runFor(1);
    assert.equal(await toasts.count(), 0);
  });
});

test('a toast shows member text as text, never as markup', async () => {
  await suite.withPage({ handlers: HOLD_START }, async ({ page }) => {
    const html = await page.evaluate(() => kavriTest.toast('<img src=x onerror=alert(1)>').innerHTML);
    assert.equal(html, '&lt;img src=x onerror=alert(1)&gt;');
  });
});
