// The program's look, compared picture by picture with committed references
// (tests/e2e/references), light and dark, on devserver's demo: the gate; Ada
// in #general (her own and grouped messages, a mention, a reaction, a file,
// an image, a link card, system lines, days, the "New" marker and unread
// rows); the details panel; Settings; a conversation's context menu; an
// error toast; the whole app at the smallest window, 760 × 520, where
// nothing may be cut off.
//
// The window is grabbed from the X server. The program runs here with
// WebKitGTK's compositing off, for the same pixels on every run, and then
// WebDriver's screenshot waits for a drawing that a still page never makes
// (`make screens` takes WebDriver's pictures with compositing on). Before
// each picture the pointer leaves the window,
// the caret is hidden, animations have ended, and labels that follow the
// clock read a fixed text and are painted over. The demo is placed back from
// a fixed hour of the day and the program runs in UTC, so its days break in
// the same places at any hour (`KAVRI_TEST_CLOCK` in tests/run-all.sh runs
// the suite at another hour).
//
// `make references` writes new references after a deliberate change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { mainWindowId } from './support/program.mjs';
import { programSuite, server, program } from './support/suite.mjs';
import { signInAs } from './support/signin.mjs';
import { decodePng, mask, matchReference } from '../page/support/pictures.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const REFERENCES = join(here, 'references');

// The demo's present: the latest noon (UTC, the program's time zone) that has
// passed. Today's messages then begin at nine, the history's days break in
// the same places, and every picture is the same at any hour.
const HOUR = 3600 * 1000;
const DEMO_NOW = Date.now() - (((Date.now() - 12 * HOUR) % (24 * HOUR)) + 24 * HOUR) % (24 * HOUR);

programSuite({ server: { demo: true, demoNow: DEMO_NOW } });

// Makes the page still: live work settled, no caret, clock labels fixed,
// entrance animations over (endless ones, such as a spinner, are left
// alone), images decoded. Answers the boxes of the clock labels to paint
// over, in the page's pixels.
const STILL = `
  // In the app, what the live connection started has finished: catch-up, recounts.
  while (document.body.dataset.screen === 'app' && !(kavriTest.state.socket === 'open' && kavriTest.resyncsRunning === 0 && !kavriTest.countingMentions)) {
    await new Promise((done) => setTimeout(done, 50));
  }
  document.documentElement.style.caretColor = 'transparent';
  const clock = [...document.querySelectorAll('time, .day > span')];
  for (const node of document.querySelectorAll('.person-text span')) if (/^Last used /.test(node.textContent)) clock.push(node);
  for (const node of clock) node.textContent = node.matches('time') ? '00:00' : 'Day';
  await Promise.all([...document.images].map((image) => image.decode().catch(() => null)));
  for (;;) {
    const running = document.getAnimations().filter((a) => a.playState === 'running' && a.effect.getTiming().iterations !== Infinity);
    if (!running.length) break;
    await Promise.all(running.map((a) => a.finished.catch(() => null)));
  }
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  // Painted over where they show: inside their scrolling region and the
  // window, and not under a dialog or menu.
  const boxes = [];
  for (const node of clock) {
    let { left, top, right, bottom } = node.getBoundingClientRect();
    for (const outer of [node.closest('#timeline, #details, .dialog-body'), document.documentElement]) {
      if (!outer) continue;
      const edge = outer === document.documentElement ? { left: 0, top: 0, right: innerWidth, bottom: innerHeight } : outer.getBoundingClientRect();
      [left, top, right, bottom] = [Math.max(left, edge.left), Math.max(top, edge.top), Math.min(right, edge.right), Math.min(bottom, edge.bottom)];
    }
    if (right <= left || bottom <= top) continue;
    const seen = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
    if (seen && (node.contains(seen) || seen.contains(node))) boxes.push({ x: left, y: top, width: right - left, height: bottom - top });
  }
  return boxes;`;

// The window's picture (the page below the menu bar), with the clock labels
// painted over, compared with its reference.
async function looksRight(name) {
  execFileSync('xdotool', ['mousemove', '--sync', '1279', '1023']);
  let boxes = await program.exec(STILL);
  for (let attempt = 1; ; attempt++) {
    const picture = decodePng(execFileSync('/usr/bin/python3', [join(here, 'support', 'grab.py'), mainWindowId()]));
    // The page held still while it was grabbed: the same boxes after as before.
    const after = await program.exec(STILL);
    if (JSON.stringify(after) === JSON.stringify(boxes)) {
      const top = picture.height - await program.exec('return innerHeight;');
      mask(picture, boxes.map((box) => ({ ...box, y: box.y + top })));
      matchReference(REFERENCES, name, picture);
      return;
    }
    if (attempt === 5) throw new Error(`${name}: the page kept moving`);
    boxes = after;
  }
}

async function setTheme(theme) {
  await program.exec(`kavriTest.store(kavriTest.THEME_KEY, ${JSON.stringify(theme)}); kavriTest.applyTheme(); return null;`);
  await program.waitFor(`document.documentElement.dataset.theme === ${JSON.stringify(theme)}`);
}

const THEMES = ['light', 'dark'];

test('the gate, light and dark', async () => {
  await program.waitFor('document.body.dataset.screen === "gate" && !document.querySelector("#gate-card button").disabled', 60000);
  for (const theme of THEMES) {
    await setTheme(theme);
    await looksRight(`gate-${theme}`);
  }
  await setTheme('light');
});

test('Ada in #general, details, Settings, a context menu and an error toast, light and dark', async () => {
  // The page opens #general first, as the conversation it remembers: left to
  // itself it opens the newest, the direct one with Grace, whose unread mark
  // then goes or stays depending on whether its read mark lands before
  // #general is chosen.
  await program.exec(`kavriTest.store(kavriTest.ACTIVE_KEY + kavriTest.state.config.origin, ${server.demo.channels.general}); return null;`);
  await signInAs(program, 'ada@kavri.test', server.demo.password);
  await program.waitFor('document.querySelectorAll("#conversations .conv-row").length === 3 && ' +
    '![...document.querySelectorAll(".conv-name")].some((n) => n.textContent === "Decrypting…")', 30000);
  // Opened already: choosing it again would read it anew, without the marker.
  await program.waitFor(`kavriTest.state.active === ${server.demo.channels.general} && kavriTest.conv(kavriTest.state.active).loaded && document.querySelector("#timeline .new-marker")
    && !document.querySelector(".msg-image-wait") && document.querySelector(".link-card")`, 60000);
  // The timeline at its end: today's messages under the marker.
  const toEnd = 'kavriTest.stickToBottom(); document.activeElement.blur(); return null;';

  for (const theme of THEMES) {
    await setTheme(theme);
    await program.exec(toEnd);
    await looksRight(`general-${theme}`);
    // Further up: the day, the system lines, the marker of unread messages, grouped messages and a mention.
    await program.exec(`const marker = document.querySelector('#timeline .new-marker');
      const timeline = kavriTest.$('timeline');
      timeline.scrollTop += marker.getBoundingClientRect().top - timeline.getBoundingClientRect().top - timeline.clientHeight / 2;
      document.activeElement.blur(); return null;`);
    await looksRight(`general-unread-${theme}`);
    await program.exec(`const line = [...document.querySelectorAll('#timeline .system')].at(-1);
      const timeline = kavriTest.$('timeline');
      timeline.scrollTop += line.getBoundingClientRect().top - timeline.getBoundingClientRect().top - timeline.clientHeight / 3;
      return null;`);
    await looksRight(`general-history-${theme}`);

    await program.exec(`document.querySelector('#conv-actions [aria-label="Details"], #conv-actions .icon-button:last-child').click(); return null;`);
    await program.waitFor('!document.getElementById("details").hidden && document.querySelector("#details .member-row")');
    await program.exec(toEnd);
    await looksRight(`details-${theme}`);
    await program.exec(`document.querySelector('#details .details-head .icon-button').click(); return null;`);
    await program.waitFor('document.getElementById("details").hidden');

    await program.exec(`kavriTest.$('settings').click(); return null;`);
    await program.waitFor('document.querySelector(".dialog .settings")');
    await looksRight(`settings-${theme}`);
    await program.exec('kavriTest.dialogStack[kavriTest.dialogStack.length - 1](); return null;');
    await program.waitFor('!document.querySelector(".dialog")');

    await program.exec(`const row = [...document.querySelectorAll('.conv-row')].find((r) => r.textContent.includes('design'));
      const box = row.getBoundingClientRect();
      row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.x + 40, clientY: box.y + box.height / 2 }));
      return null;`);
    await program.waitFor('document.querySelector(".context-menu")');
    await looksRight(`context-menu-${theme}`);
    await program.exec('kavriTest.closeContextMenu(); return null;');

    // A copy of the toast stays until it is taken away (grabbing the window may outlast the toast).
    await program.exec(`kavriTest.toast('The file could not be downloaded. Try again in a moment.', 'error');
      const shown = kavriTest.$('toasts').lastElementChild; shown.replaceWith(shown.cloneNode(true)); return null;`);
    await program.waitFor('document.querySelector(".toast-error")');
    await looksRight(`toast-${theme}`);
    await program.exec(`for (const node of document.querySelectorAll('.toast')) node.remove(); return null;`);
  }
  await setTheme('light');
});

test('the smallest window, 760 × 520: nothing cut off, light and dark', async () => {
  await program.exec(`while (kavriTest.dialogStack.length) kavriTest.dialogStack.at(-1)();
    if (!kavriTest.$('details').hidden) document.querySelector('#details .details-head .icon-button').click(); return null;`);
  await program.command('POST', '/window/rect', { width: 760, height: 520 });
  await program.waitFor('innerWidth === 760');
  const cut = await program.exec(`
    const root = document.documentElement;
    const inside = (selector) => {
      const node = document.querySelector(selector);
      const box = node.getBoundingClientRect();
      return box.width > 0 && box.height > 0 && box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight ? null : selector;
    };
    return [root.scrollWidth > innerWidth && 'wider', root.scrollHeight > innerHeight && 'taller',
      inside('.conv-head'), inside('#composer'), inside('.sidebar-foot')].filter(Boolean);`);
  assert.deepEqual(cut, []);
  for (const theme of THEMES) {
    await setTheme(theme);
    await program.exec('kavriTest.stickToBottom(); document.activeElement.blur(); return null;');
    await looksRight(`small-${theme}`);
  }

  // Settings inside the window, its header shown and its body scrolling.
  await program.exec(`kavriTest.$('settings').click(); return null;`);
  await program.waitFor('document.querySelector(".dialog .settings")');
  await program.exec('for (const a of document.getAnimations()) if (a.effect.getTiming().iterations !== Infinity) a.finish(); return null;');
  const dialog = await program.exec(`
    const box = (selector) => { const b = document.querySelector(selector).getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; };
    const body = document.querySelector('.dialog-body');
    return { dialog: box('.dialog'), head: box('.dialog-head'), window: [innerWidth, innerHeight], scrolls: body.scrollHeight > body.clientHeight,
      overflow: getComputedStyle(body).overflowY };`);
  const [left, top, right, bottom] = dialog.dialog;
  assert.ok(left >= 0 && top >= 0 && right <= dialog.window[0] && bottom <= dialog.window[1], JSON.stringify(dialog));
  assert.ok(dialog.head[1] >= top && dialog.head[3] <= bottom, JSON.stringify(dialog));
  assert.ok(dialog.scrolls && dialog.overflow === 'auto', JSON.stringify(dialog));
  await program.exec('kavriTest.dialogStack[kavriTest.dialogStack.length - 1](); return null;');
  await setTheme('light');
});
