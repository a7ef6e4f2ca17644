// Files between two devices, end to end: the real program (Ada) sends a
// message with a file; another device (Bob, a page harness against the same
// devserver) shows it decrypted and saves the very same bytes; Bob's files
// come back and the program saves them into its downloads folder. A saved
// script or desktop entry is shown in its folder and never run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { until } from './support/program.mjs';
import { programSuite, server, home, program, downloads } from './support/suite.mjs';
import { keyedPerson, keyedChannel } from '../../devserver/testkit.mjs';
import { pageSuite, signedInOptions } from '../page/support/index.mjs';

const suite = pageSuite();
let bob;
let ada;
let room;
let monitor;
let monitored = '';

programSuite({
  prepare: async () => {
    ada = await keyedPerson(server, 'Ada');
    bob = await keyedPerson(server, 'Bob');
    room = await keyedChannel(ada, [bob], { name: 'files' });
  },
  signedIn: () => ada,
  ready: () => {
    // Who asks the file manager to show what: the saved files are shown, never opened.
    monitor = spawn('dbus-monitor', ['--session', "type='method_call',interface='org.freedesktop.FileManager1'"], { stdio: ['ignore', 'pipe', 'ignore'] });
    monitor.stdout.on('data', (chunk) => { monitored += chunk; });
  },
  beforeStop: () => monitor?.kill(),
});

// The first message from `sender` after the id `after` on the server, once it is there.
const storedAfter = (sender, after) => until(async () => {
  const page = await bob.api('GET', `channels/${room.id}/messages`);
  return page.body.messages.find((m) => m.sender === sender.id && m.kind === 'message' && m.id > after);
}, `a message from ${sender.name}`, 60000);

test('a file from the program opens on another device with the same bytes, and files from there save from the program; scripts run nothing', async () => {
  const report = crypto.randomBytes(5000);
  const sent = await program.exec(`
    kavriTest.selectChannel(args[0]);
    const bytes = Uint8Array.from(atob(args[1]), (c) => c.charCodeAt(0));
    kavriTest.addFiles([new File([bytes], 'report.bin', { type: 'application/octet-stream' })]);
    for (let n = 0; n < 600 && !kavriTest.pendingFiles.every((f) => f.state === 'ready'); n++) await new Promise((r) => setTimeout(r, 50));
    kavriTest.$('composer-input').value = 'the report';
    await kavriTest.sendCurrent();
    const item = kavriTest.conv(args[0]).items.filter((i) => i.payload && i.payload.t === 'the report').pop();
    return { id: item.id || null, failed: !!item.failed };`, room.id, report.toString('base64'));
  assert.equal(sent.failed, false);
  assert.ok(sent.id);

  const harness = await suite.open(await signedInOptions(server, bob));
  try {
    const { page, shell } = harness;
    await page.waitForFunction(() => document.body.dataset.screen === 'app' && !!kavriTest.state.keys, null, { timeout: 60000 });
    await page.evaluate((id) => { kavriTest.reloadConversation(id); kavriTest.selectChannel(id); }, room.id);
    const row = `#timeline article[data-id="${sent.id}"]`;
    await page.waitForSelector(row + ' .file-chip', { timeout: 60000 });
    assert.equal(await page.textContent(row + ' .msg-text'), 'the report');
    await page.click(row + ' .file-chip');
    const saved = await shell.waitForCall('save_download', () => true, 30000);
    assert.ok(Buffer.from(saved.args).equals(report), 'the other device saves the bytes the program sent');
    assert.equal(decodeURIComponent(saved.headers['x-name']), 'report.bin');

    // And back: a text file, a script and a desktop entry.
    const marker = join(home.dir, 'ran');
    const files = [
      ['notes.txt', 'text/plain', Buffer.from('notes from bob\n')],
      ['run.sh', 'application/x-sh', Buffer.from(`#!/bin/sh\ntouch '${marker}'\n`)],
      ['evil.desktop', 'application/x-desktop', Buffer.from(`[Desktop Entry]\nType=Application\nName=Evil\nExec=touch ${marker}\n`)],
    ];
    await page.evaluate((files) => {
      kavriTest.addFiles(files.map(([name, type, base64]) => new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name, { type })));
    }, files.map(([name, type, bytes]) => [name, type, bytes.toString('base64')]));
    await page.waitForFunction(() => kavriTest.pendingFiles.length === 3 && kavriTest.pendingFiles.every((f) => f.state === 'ready'), null, { timeout: 60000 });
    await page.fill('#composer-input', 'three files');
    await page.press('#composer-input', 'Enter');
    const reply = await storedAfter(bob, sent.id);

    await program.exec('kavriTest.reloadConversation(args[0]); return null;', room.id);
    await program.waitFor(`document.querySelectorAll('#timeline article[data-id="${reply.id}"] .file-chip').length === 3`, 60000);
    assert.equal(await program.exec(`return document.querySelector('#timeline article[data-id="${reply.id}"] .msg-text').textContent;`), 'three files');
    await program.exec(`document.querySelectorAll('#timeline article[data-id="${reply.id}"] .file-chip').forEach((chip) => chip.click()); return null;`);
    await program.waitFor('[...document.querySelectorAll(".toast")].filter((t) => t.textContent.startsWith("Saved to Downloads/")).length === 3', 60000);
    for (const [name, , bytes] of files) {
      const path = join(downloads, name);
      assert.ok(readFileSync(path).equals(bytes), name);
      assert.equal(statSync(path).mode & 0o111, 0, `${name} is not executable`);
    }
    // Each was handed to the file manager to show; nothing ran.
    for (const name of ['run.sh', 'evil.desktop']) {
      const uri = pathToFileURL(join(downloads, name)).href;
      await until(() => monitored.includes('ShowItems') && monitored.includes(uri), `the file manager asked to show ${name}`, 30000);
    }
    assert.equal(existsSync(marker), false);
  } finally {
    await harness.close();
  }
});
