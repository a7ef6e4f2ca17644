#!/usr/bin/env node
// Two more demo people for trying calls next to `make demo`: Grace Hopper and
// Alan Turing, each in a Chromium window of their own with a fake camera and
// microphone, signed in to the same local server as the program and running
// the page as the program runs it (the page harness's stand-in of the native
// shell forwards its commands to the server). They can call each other, and
// a call they start in #general rings in the program too, and Ada in the
// program (started by `make demo`, with test media on a computer without a
// camera) can call either of them.
//
//   node tools/demo-calls.mjs [--port N] [--password P] [--headless]
//
// Each window signs in as a new device, as the program's sign-in window
// does, with the demo password; the devices are signed out again when the
// windows close (Ctrl+C here, or closing both windows).
import { createHash, randomBytes } from 'node:crypto';
import net from 'node:net';
import { parseArgs } from 'node:util';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { kavriCrypto } from '../devserver/lib/kcrypto.mjs';
import { openPage } from '../tests/page/support/page.mjs';
import { signedInOptions } from '../tests/page/support/accounts.mjs';
import { CHROMIUM, CHROMIUM_FLAGS } from '../tests/page/support/browser.mjs';

const API = '/api/chat/v1/';
export const DEMO_PEOPLE = ['grace', 'alan'];
export const DEVICE_NAME = 'Demo calls';
// Fake camera and microphone without permission prompts, ICE allowed on
// loopback, and sound (the ring) before anyone clicks.
export const MEDIA_FLAGS = [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--allow-loopback-in-peer-connection',
  '--autoplay-policy=no-user-gesture-required',
];

const b64url = (bytes) => Buffer.from(bytes).toString('base64url');

async function json(reply, what) {
  const body = await reply.json().catch(() => null);
  if (!reply.ok) throw new Error(`${what}: ${(body && body.error && body.error.message) || `HTTP ${reply.status}`}`);
  return body;
}

// A new device of the person, the way the sign-in window makes one: the
// sign-in page with the address and password, then the code exchange.
export async function signIn(origin, email, password) {
  const verifier = b64url(randomBytes(32));
  const challenge = createHash('sha256').update(verifier, 'utf8').digest('base64url');
  const form = new URLSearchParams({ challenge, state: b64url(randomBytes(16)), device: DEVICE_NAME, email, password });
  const page = await fetch(new URL('/account/link/', origin), {
    method: 'POST',
    body: form,
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
  });
  if (page.status !== 303) throw new Error(`${email} could not sign in (the sign-in page answered ${page.status}); is the demo password right?`);
  const code = new URL(page.headers.get('location'), origin).searchParams.get('code');
  const done = await json(await fetch(new URL(API + 'link/exchange', origin), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ code, device_name: DEVICE_NAME, verifier }),
  }), `${email} could not sign in`);
  return { token: done.token, device: done.device, id: done.user, name: done.me.name };
}

function api(origin, token, method, path) {
  return fetch(new URL(API + path, origin), { method, headers: { authorization: `Bearer ${token}` } });
}

// The person's keys as the program derives them from the password, at the
// identity version the server holds; null when the password no longer makes
// them (the page then shows its gate instead).
async function keysFor(origin, person, email, password) {
  const boot = await json(await api(origin, person.token, 'GET', 'bootstrap'), 'bootstrap');
  if (!boot.identity) return null;
  const kc = kavriCrypto();
  const { hkdf } = await kc.passwordKeys(email, password);
  const derived = await kc.deriveIdentity(hkdf);
  return { pkcs8: derived.pkcs8, idv: boot.identity.version };
}

// Opens the windows. Answers {browser, people: [{who, name, harness}], close()}.
// `headless` is for tests; `flags` adds Chromium switches.
export async function openDemoCalls({ origin, password = 'kavri-demo-password', people = DEMO_PEOPLE, headless = false, flags = [] }) {
  const signedIn = [];
  const signOut = () => Promise.all(signedIn.map((p) => api(origin, p.token, 'DELETE', `devices/${p.device}`).catch(() => null)));
  let browser = null;
  try {
    for (const who of people) {
      const email = `${who}@kavri.test`;
      const person = await signIn(origin, email, password);
      signedIn.push(person);
      Object.assign(person, { who, email }, await keysFor(origin, person, email, password));
    }
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless,
      args: [...CHROMIUM_FLAGS.filter((f) => f !== '--headless'), ...MEDIA_FLAGS, ...flags],
      timeout: 120000,
      // Ctrl+C ends the demo here, which signs the devices out once the
      // windows are closed; Playwright's own handlers would end the process
      // as soon as the browser is gone, leaving the devices signed in.
      handleSIGINT: false,
      handleSIGTERM: false,
      handleSIGHUP: false,
    });
    const opened = [];
    for (const person of signedIn) {
      // A window of its own size, unless headless; times in this computer's
      // time zone, as the program shows them (the test pages keep a fixed one).
      const options = {
        server: origin,
        token: person.token,
        now: null,
        timezoneId: Intl.DateTimeFormat().resolvedOptions().timeZone,
        ...(headless ? {} : { viewport: null }),
      };
      const harness = await openPage(browser, person.pkcs8 ? await signedInOptions({ origin }, person, options) : options);
      opened.push({ who: person.who, name: person.name, harness });
    }
    let closing = null;
    const close = () => {
      closing ??= (async () => {
        await browser.close().catch(() => {});
        for (const { harness } of opened) {
          harness.shell.closeSocket();
          await harness.site.close().catch(() => {});
        }
        await signOut();
      })();
      return closing;
    };
    return { browser, people: opened, close };
  } catch (error) {
    if (browser) await browser.close().catch(() => {});
    await signOut();
    throw error;
  }
}

function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

async function main() {
  const { values } = parseArgs({
    options: {
      port: { type: 'string', default: process.env.KAVRI_DEMO_PORT || '8787' },
      password: { type: 'string', default: process.env.DEVSERVER_DEMO_PASSWORD || 'kavri-demo-password' },
      headless: { type: 'boolean', default: false },
    },
  });
  const origin = `http://127.0.0.1:${values.port}`;
  if (!(await listening(Number(values.port)))) {
    console.error(`Nothing answers at ${origin}. Start the demo first (make demo), then run make demo-calls in another terminal.`);
    process.exit(1);
  }
  if (!values.headless && !process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
    console.error('The demo windows need a display.');
    process.exit(1);
  }
  const demo = await openDemoCalls({ origin, password: values.password, headless: values.headless });
  for (const { name, harness } of demo.people) {
    await harness.page.waitForFunction(() => document.body.dataset.screen === 'app' || document.body.dataset.screen === 'gate', null, { timeout: 120000 });
    const screen = await harness.page.evaluate(() => document.body.dataset.screen);
    console.log(`${name}: ${screen === 'app' ? 'signed in' : 'shows the ' + screen + ' screen'}`);
  }
  const stop = async () => {
    await demo.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  process.on('SIGHUP', stop);
  demo.browser.on('disconnected', stop);
  // Both windows closed by hand: the demo is over.
  let left = demo.people.length;
  for (const { harness } of demo.people) harness.page.on('close', () => { if (--left === 0) stop(); });
  // Said only once Ctrl+C is handled: a Ctrl+C right after it still signs out.
  console.log('Start a call from either window (or from the program); a call in #general rings everyone. Ctrl+C ends the demo.');
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  main().catch((error) => {
    console.error(error.message || error);
    process.exit(1);
  });
}
