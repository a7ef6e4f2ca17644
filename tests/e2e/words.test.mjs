// The words of the real program on this computer: the gate, the app, the
// details panel and every Settings tab speak of "this computer" and never of
// another desktop's system or keys; the sign-in links this computer under
// its own name; the application menu, as the desktop's accessibility tree
// shows it, holds no item that only other desktops carry out.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { tempHome, keyedBinary, until, thisComputerName } from './support/program.mjs';
import { programSuite, server, program } from './support/suite.mjs';
import { signInAs } from './support/signin.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const menuScript = join(here, 'support', 'menu.py');
// The program names itself by its application id, as its window class does.
const { identifier } = JSON.parse(readFileSync(join(here, '..', '..', 'config', 'app.json'), 'utf8'));
// Words of another desktop: its name, its folders and settings, its key sign.
const FOREIGN = /\bMac\b|macOS|Applications|System Settings|⌘/;


// The accessibility bus of this file's own: the program's and the reader's,
// whatever other programs on this display did with theirs.
let a11y;

programSuite({
  server: { demo: true },
  prepare: () => {
    // The registry the bus starts finds the bus through the same variable.
    const folder = tempHome('kavri-a11y-');
    const address = `unix:path=${join(folder.dir, 'bus')}`;
    const pid = execFileSync('dbus-daemon', ['--config-file=/usr/share/defaults/at-spi2/accessibility.conf',
      `--address=${address}`, '--fork', '--print-pid=1'], { encoding: 'utf8', env: { ...process.env, AT_SPI_BUS_ADDRESS: address } }).trim();
    a11y = { address, pid: Number(pid), folder };
    return {
      program: keyedBinary,
      // Update checks possible, so that Settings shows its About tab too
      // (an http update server makes any check fail at once); the
      // accessibility bridge on, so that the menu can be read.
      env: {
        KAVRI_CHAT_BASE_URL: server.origin, APPIMAGE: '', KAVRI_UPDATES_URL: 'http://127.0.0.1:9/',
        NO_AT_BRIDGE: undefined, GTK_A11Y: undefined, AT_SPI_BUS_ADDRESS: a11y.address,
      },
    };
  },
});

// Once the program has gone.
after(async () => {
  if (a11y) {
    process.kill(a11y.pid);
    a11y.folder.cleanup();
  }
});

// Every text, title, label, placeholder and alternative text of the page
// (shown or not) that holds a foreign word, with where it was found.
const foreignWords = (where) => program.exec(`
  const foreign = new RegExp(args[0]);
  const found = [];
  if (foreign.test(document.title)) found.push('title: ' + document.title);
  const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let node = walker.currentNode; node; node = walker.nextNode()) {
    if (node.nodeType === Node.TEXT_NODE) {
      if (foreign.test(node.nodeValue)) found.push(node.nodeValue);
      continue;
    }
    for (const name of ['title', 'aria-label', 'placeholder', 'alt', 'value']) {
      const value = node.getAttribute(name);
      if (value && foreign.test(value)) found.push(name + ': ' + value);
    }
  }
  return found.map((text) => args[1] + ': ' + text);`, FOREIGN.source, where);

test('the gate speaks of this computer', async () => {
  await program.waitFor('document.body.dataset.screen === "gate" && !document.querySelector("#gate-card button").disabled', 60000);
  assert.match(await program.exec('return document.getElementById("gate-card").textContent'), /link this computer;/);
  assert.deepEqual(await foreignWords('gate'), []);
});

test('the menu holds no item of another desktop; labels, shortcuts and greyed-out items as made', () => {
  let menus;
  try {
    menus = JSON.parse(execFileSync('/usr/bin/python3', [menuScript, identifier],
      { encoding: 'utf8', timeout: 120000, env: { ...process.env, AT_SPI_BUS_ADDRESS: a11y.address } }));
  } catch (error) {
    throw new Error(`menu.py: status ${error.status}, signal ${error.signal}: ${error.stderr}`);
  }
  const item = (name, keys = '', enabled = true) => ({ name, enabled, keys });
  assert.deepEqual(menus, [
    { name: 'Kavri Chat', items: [item('About Kavri Chat'), '-', item('Settings\u2026', '<Primary>comma'), '-', item('Quit', '<Primary>q')] },
    {
      name: 'File',
      items: [item('New Message', '<Primary>n'), item('New Channel', '<Primary><Shift>n'), '-',
        item('Find a Conversation', '<Primary>k'), '-', item('Close Window', '<Primary>w')],
    },
    {
      name: 'Edit',
      items: [item('Undo', '<Primary>z', false), item('Redo', '<Primary>y', false), '-',
        item('Cut', '<Primary>x'), item('Copy', '<Primary>c'), item('Paste', '<Primary>v'), item('Select All', '<Primary>a')],
    },
    { name: 'View', items: [item('Toggle Full Screen', '', false)] },
    { name: 'Window', items: [item('Minimize', '<Primary>m', false), item('Zoom', '', false), '-', item('Kavri Chat', '<Primary>0')] },
    { name: 'Help', items: [item('Check for Updates\u2026')] },
  ]);
});

test('signed in: the device is recorded under this computer\u2019s name; the app, details and every Settings tab speak of this computer', async () => {
  const name = thisComputerName();
  await signInAs(program, 'ada@kavri.test', server.demo.password);
  await program.waitFor('kavriTest.state.active !== null', 60000);
  const ada = server.demo.ids.ada;
  assert.ok(server.db.devicesOf(ada).some((d) => d.name === name), JSON.stringify(server.db.devicesOf(ada).map((d) => d.name)));
  assert.deepEqual(await program.exec('return [document.querySelector(".sidebar-search kbd").textContent, kavriTest.$("settings").title]'),
    ['Ctrl K', 'Settings (Ctrl+,)']);
  const found = await foreignWords('app');

  await program.exec('kavriTest.state.detailsOpen = true; kavriTest.renderHeader(); kavriTest.renderDetails(); return null;');
  await program.waitFor('!kavriTest.$("details").hidden && kavriTest.$("details").textContent.length > 0', 30000);
  found.push(...await foreignWords('details'));

  await program.exec('kavriTest.openSettings("notifications"); return null;');
  const tabs = await program.exec('return [...document.querySelectorAll(".settings-nav button")].map((b) => b.dataset.tab)');
  assert.deepEqual(tabs, ['notifications', 'appearance', 'security', 'devices', 'about']);
  const ready = {
    notifications: '!!document.querySelector(".settings-pane .callout")',
    devices: 'document.querySelectorAll(".device-row").length > 0 && !!document.querySelector(".settings-pane .dialog-actions")',
  };
  const panes = {};
  for (const tab of tabs) {
    await program.exec('document.querySelector(`.settings-nav button[data-tab="${args[0]}"]`).click(); return null;', tab);
    await program.waitFor(`document.querySelector(".settings-pane").dataset.tab === ${JSON.stringify(tab)} && (${ready[tab] || 'true'})`, 30000);
    panes[tab] = await program.exec('return document.querySelector(".settings-pane").textContent');
    found.push(...await foreignWords(`Settings ${tab}`));
  }
  assert.deepEqual(found, []);
  assert.match(panes.notifications, /This build of Kavri Chat shows no desktop notifications\./);
  assert.match(panes.appearance, /Light or dark with your system, switching when it does\. The default\./);
  assert.match(panes.appearance, /Kept on this computer only\./);
  assert.ok(panes.devices.includes(`${name} (this computer)`), panes.devices);
  assert.match(panes.devices, /Sign out of this computer/);
});
