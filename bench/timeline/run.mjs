#!/usr/bin/env node
// Timeline benchmark: a conversation of 1,000 sealed messages seeded in
// devserver, opened as Ada in the real program's WebKitGTK and in Chromium:
// the time to the first page drawn and to every page drawn (paging back),
// each as a ratio to the bare opening of the same messages in the same run,
// and the drawings that a burst of 100 arrivals makes.
// Run under an X display: `dbus-run-session -- xvfb-run -a node bench/timeline/run.mjs [ROUNDS] [webkit|chromium]`
// (both engines when none is named).
import { readFileSync } from 'node:fs';
import { Program, tempHome } from '../../tests/e2e/support/program.mjs';
import { signInAs } from '../../tests/e2e/support/signin.mjs';
import { launchBrowser, openPage } from '../../tests/page/support/index.mjs';
import { startDemo, openAs } from '../../tests/page/support/views.mjs';

const measure = readFileSync(new URL('measure.js', import.meta.url), 'utf8');
const rounds = Number(process.argv[2] || 3);
const only = (process.argv[3] || '').toLowerCase();
const MESSAGES = 1000;
const BURST = 100;
const GUIDE_MS = 300;

async function seeded() {
  const server = await startDemo();
  const channel = server.demo.channels.design;
  // #design holds two messages of the demo; these make it 1,000.
  await server.control.seed({ channel, count: MESSAGES - 2, days: 30, senders: [server.demo.ids.grace, server.demo.ids.ada] });
  return { server, channel };
}

function report(engine, open, burst) {
  const row = { engine, ...open, ...burst };
  console.log(JSON.stringify(row));
  return row;
}

async function inChromium() {
  const { server, channel } = await seeded();
  const browser = await launchBrowser();
  try {
    const harness = await openAs({ open: (options) => openPage(browser, options) }, server, 'ada', { now: null });
    const run = (call) => harness.page.evaluate(`${measure}\n;${call}`);
    const open = await run(`KavriTimelineBench.open(${channel}, ${rounds})`);
    await server.control.seed({ channel, count: BURST, days: 0.01 });
    const burst = await run(`KavriTimelineBench.burst(${channel})`);
    await harness.close();
    return report('Chromium', open, burst);
  } finally {
    await browser.close();
    await server.close();
  }
}

async function inWebKit() {
  const { server, channel } = await seeded();
  const home = tempHome();
  let program = null;
  try {
    program = await Program.start({ dataHome: home.dir, env: { KAVRI_CHAT_BASE_URL: server.origin } });
    await signInAs(program, 'ada@kavri.test', server.demo.password);
    await program.command('POST', '/timeouts', { script: 900000 });
    const run = (call) => program.exec(`${measure}\n;return await ${call};`);
    const open = await run(`KavriTimelineBench.open(${channel}, ${rounds})`);
    await server.control.seed({ channel, count: BURST, days: 0.01 });
    const burst = await run(`KavriTimelineBench.burst(${channel})`);
    return report('WebKitGTK', open, burst);
  } finally {
    await program?.stop();
    await server.close();
    home.cleanup();
  }
}

if (only !== 'webkit') await inChromium();
if (only === 'chromium') process.exit(0);
const webkit = await inWebKit();
console.log(`WebKitGTK: the first page of ${webkit.messages} messages drawn in ${webkit.first_page_ms} ms ` +
  `(guide: under ${GUIDE_MS} ms); a burst of ${webkit.arrivals} arrivals drawn ${webkit.burst_drawings} time(s)`);
if (webkit.first_page_ms >= GUIDE_MS) console.error(`the timeline opened in ${webkit.first_page_ms} ms, above the ${GUIDE_MS} ms guide`);
process.exit(0);
