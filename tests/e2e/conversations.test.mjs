// The conversation list and the timeline in the real program against
// devserver's demo: Ada signs in in the sign-in window, the list shows the
// demo conversations with their unread marks, and #general opens decrypted
// with its days, the "New" marker and system lines, paging back on scroll.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { programSuite, server, program } from './support/suite.mjs';
import { signInAs } from './support/signin.mjs';

programSuite({ server: { demo: true } });

// KAVRI_E2E_SHOTS=DIR keeps a picture of the window for a person to look at.
async function picture(name) {
  if (process.env.KAVRI_E2E_SHOTS) writeFileSync(join(process.env.KAVRI_E2E_SHOTS, name + '.png'), await program.screenshot());
}

test('signed in as Ada, the list shows the demo conversations and #general opens decrypted, paging back on scroll', async () => {
  await signInAs(program, 'ada@kavri.test', server.demo.password);
  // The names are opened after the list is first drawn.
  await program.waitFor('document.querySelectorAll("#conversations .conv-row").length === 3 && ' +
    '![...document.querySelectorAll(".conv-name")].some((n) => n.textContent === "Decrypting…")', 30000);
  // The newest conversation opens, and with the window focused it may be
  // read by now: every other one is marked unread.
  const rows = await program.exec(`return [...document.querySelectorAll('#conversations .conv-row')].map((row) =>
    row.querySelector('.conv-name').textContent + (row.classList.contains('active') ? ' (open)' : row.querySelector('.dot, .badge') ? ' *' : ''))`);
  assert.deepEqual([...rows].sort(), ['Grace Hopper (open)', 'design *', 'general *']);
  assert.deepEqual(await program.exec(`return [...document.querySelectorAll('.conv-group-head')].map((n) => n.firstChild.textContent)`),
    ['Channels', 'Direct messages']);

  await program.exec(`[...document.querySelectorAll('.conv-row')].find((r) => r.textContent.includes('general')).click(); return null;`);
  await program.waitFor('kavriTest.state.active === ' + server.demo.channels.general + ' && kavriTest.conv(kavriTest.state.active).loaded && document.querySelector("#timeline .new-marker")', 30000);
  await picture('general');
  const shown = await program.exec(`
    const timeline = document.getElementById('timeline');
    const next = document.querySelector('#timeline .new-marker').nextElementSibling;
    return {
      title: document.querySelector('#conv-title b').textContent,
      topic: document.querySelector('#conv-title .conv-sub').textContent,
      days: timeline.querySelectorAll('.day').length,
      systems: [...timeline.querySelectorAll('.system')].length,
      unreadable: timeline.querySelectorAll('.msg-text.warn, .msg-text.removed').length,
      afterMarker: next.querySelector('.msg-text').textContent,
      older: !!timeline.querySelector('.load-older'),
    };`);
  assert.deepEqual({ ...shown, days: shown.days >= 2, systems: shown.systems >= 1 }, {
    title: 'general',
    topic: 'Everything at Kavri Labs',
    days: true,
    systems: true,
    unreadable: 0,
    afterMarker: 'Hello everyone \u{1F44B}',
    older: true,
  });

  // Scrolling to the top loads the earlier pages, back to the channel's start.
  // Each page keeps the view where it was, so the scrolling goes on until
  // the start shows, as a person's would.
  await program.waitFor('(document.getElementById("timeline").scrollTop = 0, document.querySelector("#timeline .timeline-start"))', 60000);
  const history = await program.exec(`return {
    first: [...document.querySelectorAll('#timeline .system')][0].firstChild.textContent,
    welcome: [...document.querySelectorAll('#timeline .msg-text')][0].textContent,
    unreadable: document.querySelectorAll('#timeline .msg-text.warn, #timeline .msg-text.removed').length,
  }`);
  assert.deepEqual(history, {
    first: 'Ada Lovelace created this channel.',
    welcome: 'Welcome to Kavri Chat! This is the development server\u2019s demo data; every message here is end-to-end encrypted.',
    unreadable: 0,
  });
  await picture('general-start');
});
