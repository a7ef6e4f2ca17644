// node:test glue: one browser per test file, one page (context) per test.
import { before, after } from 'node:test';
import { launchBrowser } from './browser.mjs';
import { openPage } from './page.mjs';

// Call at the top of a test file. Returns {open(options), withPage(options, body)}.
// withPage opens a page, runs body(harness) and closes it; close() fails the
// test on any security policy violation or uncaught page error. Pages a test
// left open are closed after the file, so a failed test never keeps the run
// from ending.
export function pageSuite() {
  let browser = null;
  const open = new Set();
  before(async () => { browser = await launchBrowser(); });
  after(async () => {
    for (const harness of open) await harness.close().catch(() => {});
    if (browser) await browser.close();
  });
  async function openTracked(options) {
    const harness = await openPage(browser, options);
    const close = harness.close;
    harness.close = () => { open.delete(harness); return close(); };
    open.add(harness);
    return harness;
  }
  return {
    open: openTracked,
    async withPage(options, body) {
      if (typeof options === 'function') [options, body] = [{}, options];
      return holding(await openTracked(options), body);
    },
  };
}

// Runs `body` with an open page and closes the page however `body` ends; a
// failure of the body is the one reported.
export async function holding(harness, body) {
  try {
    await body(harness);
  } catch (error) {
    await harness.close().catch(() => {});
    throw error;
  }
  await harness.close();
}
