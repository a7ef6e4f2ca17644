// Pictures of the real program for a person to look at after changing the
// look: `make screens` runs this under Xvfb. devserver's demo, Ada signed in
// through the sign-in window, then the welcome gate, #general, its details,
// Settings and the smallest window, each in light and dark, written by
// WebDriver's screenshot into build/screens/.
//
// The program runs as people run it, with WebKitGTK's compositing on: with it
// off (as the end-to-end tests run it, for steady pixels) WebKitGTK answers a
// screenshot only after its next drawing, which a still page never makes.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Program, tempHome } from '../tests/e2e/support/program.mjs';
import { signInAs } from '../tests/e2e/support/signin.mjs';
import { startDevserver } from '../devserver/server.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = join(root, 'build', 'screens');
mkdirSync(out, { recursive: true });

const server = await startDevserver({ port: 0, demo: true });
const home = tempHome('kavri-screens-');
const program = await Program.start({
  dataHome: home.dir,
  env: { KAVRI_CHAT_BASE_URL: server.origin, WEBKIT_DISABLE_COMPOSITING_MODE: '0' },
});

const THEMES = ['light', 'dark'];
const written = [];

async function setTheme(theme) {
  await program.exec(`kavriTest.store(kavriTest.THEME_KEY, ${JSON.stringify(theme)}); kavriTest.applyTheme(); return null;`);
  await program.waitFor(`document.documentElement.dataset.theme === ${JSON.stringify(theme)}`);
}

// The pointer away from the window (no hover tool bars), entrance
// animations over and images decoded, then the picture.
async function shoot(name) {
  execFileSync('xdotool', ['mousemove', '--sync', '1279', '1023']);
  await program.exec(`await Promise.all([...document.images].map((image) => image.decode().catch(() => null)));
    for (const a of document.getAnimations()) if (a.effect.getTiming().iterations !== Infinity) a.finish();
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    return null;`);
  const file = join(out, `${name}.png`);
  writeFileSync(file, await program.screenshot());
  written.push(file);
}

// Each screen is opened, pictured in both themes, and closed again.
async function inBothThemes(name, open, close) {
  for (const theme of THEMES) {
    await open();
    await setTheme(theme);
    await shoot(`${name}-${theme}`);
    if (close) await close();
  }
}

try {
  await program.waitFor('document.body.dataset.screen === "gate" && !document.querySelector("#gate-card button").disabled');
  await inBothThemes('gate', async () => {});

  await setTheme('light');
  await signInAs(program, 'ada@kavri.test', server.demo.password);
  await program.waitFor('document.querySelectorAll("#conversations .conv-row").length === 3 && ' +
    '![...document.querySelectorAll(".conv-name")].some((n) => n.textContent === "Decrypting…")');
  await program.exec(`[...document.querySelectorAll('.conv-row')].find((r) => r.textContent.includes('general')).click(); return null;`);
  await program.waitFor(`kavriTest.state.active === ${server.demo.channels.general} && kavriTest.conv(kavriTest.state.active).loaded && !document.querySelector(".msg-image-wait")`);
  await inBothThemes('general', () => program.exec('kavriTest.stickToBottom(); document.activeElement.blur(); return null;'));

  await inBothThemes('details',
    async () => {
      await program.exec(`document.querySelector('#conv-actions [aria-label="Details"], #conv-actions .icon-button:last-child').click(); return null;`);
      await program.waitFor('!document.getElementById("details").hidden && document.querySelector("#details .member-row")');
      await program.exec('kavriTest.stickToBottom(); return null;');
    },
    async () => {
      await program.exec(`document.querySelector('#details .details-head .icon-button').click(); return null;`);
      await program.waitFor('document.getElementById("details").hidden');
    });

  await inBothThemes('settings',
    async () => {
      await program.exec(`kavriTest.$('settings').click(); return null;`);
      await program.waitFor('document.querySelector(".dialog .settings")');
    },
    async () => {
      await program.exec('kavriTest.dialogStack[kavriTest.dialogStack.length - 1](); return null;');
      await program.waitFor('!document.querySelector(".dialog")');
    });

  await program.command('POST', '/window/rect', { width: 760, height: 520 });
  await program.waitFor('innerWidth === 760');
  await inBothThemes('small', () => program.exec('kavriTest.stickToBottom(); return null;'));

  console.log(`Pictures of the program, light and dark:\n${written.join('\n')}`);
} finally {
  await program.stop();
  await server.close();
  home.cleanup();
}
