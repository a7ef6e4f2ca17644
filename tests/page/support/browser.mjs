// One headless Chromium per test file.
import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
];

// Playwright starts every launch on a new, empty user-data-dir of its own
// (and removes it on close); each test then opens its own context.
export function launchBrowser(extraFlags = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_FLAGS, ...extraFlags],
    env: browserEnv(process.env),
    // A busy machine may take long to start a browser.
    timeout: 120000,
  });
}

// The browser's environment: without proxies, and without the X display or
// Wayland socket that the program under test may be drawing on. Headless
// Chromium needs neither, yet it opens an X display given one, and waited on
// it while the program drew a call on the same busy display.
function browserEnv(env) {
  const out = {};
  for (const [key, value] of Object.entries(env)) {
    if (!/_proxy$/i.test(key) && !['DISPLAY', 'WAYLAND_DISPLAY', 'XAUTHORITY'].includes(key)) out[key] = value;
  }
  return out;
}
