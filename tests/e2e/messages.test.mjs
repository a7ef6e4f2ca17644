// Messages in the real program's WebKitGTK page: a picture from another
// device is decrypted and drawn; a reaction on it comes and goes while the
// view stays at the end (the row drawn again keeps the picture's height); a
// message with a mention and a picture of my own goes out and shows; asking
// the assistant shows the thinking row and then its answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { programSuite, server, program } from './support/suite.mjs';
import { keyedPerson, keyedChannel, sealedFiles } from '../../devserver/testkit.mjs';
import { pngImage } from '../../devserver/lib/png.mjs';

let ada;
let bob;
let room;

programSuite({
  prepare: async () => {
    ada = await keyedPerson(server, 'Ada Lovelace');
    bob = await keyedPerson(server, 'Bob Hope');
    room = await keyedChannel(ada, [bob], { name: 'pictures' });
  },
  signedIn: () => ada,
});

const row = (id) => `#timeline article[data-id="${id}"]`;
const fromEnd = 'const t = document.getElementById("timeline"); return t.scrollHeight - t.scrollTop - t.clientHeight;';

test('pictures, reactions, a mention and the assistant in the program\u2019s own page', async () => {
  const picture = await sealedFiles(bob, room, 'the mock-up', [{ bytes: pngImage(320, 480), name: 'mockup.png', type: 'image/png' }]);
  await program.exec('kavriTest.selectChannel(args[0]); return null;', room.id);
  await program.waitFor(`document.querySelector('${row(picture.id)} .msg-image img')?.naturalWidth === 320`);
  await program.waitFor(`(() => { ${fromEnd} })() < 2`);

  // A reaction draws the row again: the picture keeps its place and the
  // view stays at the end.
  await program.exec(`document.querySelector('${row(picture.id)} .react button').click();
    document.querySelector('${row(picture.id)} .react-picker button').click(); return null;`);
  await program.waitFor(`document.querySelector('${row(picture.id)} .reaction.mine .reaction-count')?.textContent === '1' &&
    !kavriTest.conv(${room.id}).items.some((i) => i.kind === 'reaction' && i.pending)`);
  await program.waitFor(`document.querySelector('${row(picture.id)} .msg-image img')?.complete`);
  assert.ok(await program.exec(fromEnd) < 2, 'the view stays at the end');
  await program.exec(`document.querySelector('${row(picture.id)} .reaction.mine').click(); return null;`);
  await program.waitFor(`!document.querySelector('${row(picture.id)} .reactions')`);

  // Mine: a mention and a picture.
  const sent = await program.exec(`
    kavriTest.addFiles([new File([Uint8Array.from(atob(args[0]), (c) => c.charCodeAt(0))], 'mine.png', { type: 'image/png' })]);
    for (let n = 0; n < 600 && !kavriTest.pendingFiles.every((f) => f.state === 'ready'); n++) await new Promise((r) => setTimeout(r, 50));
    kavriTest.$('composer-input').value = 'for @Bob Hope';
    await kavriTest.sendCurrent();
    const item = kavriTest.conv(args[1]).items.filter((i) => i.payload && i.payload.t === 'for @Bob Hope').pop();
    return { id: item.id || null, failed: !!item.failed, m: item.payload.m };`, pngImage(120, 80).toString('base64'), room.id);
  assert.deepEqual([sent.failed, sent.m], [false, [bob.id]]);
  await program.waitFor(`document.querySelector('${row(sent.id)} .msg-image img')?.naturalWidth === 120`);
  assert.equal(await program.exec(`return document.querySelector('${row(sent.id)} .mention').textContent;`), '@Bob Hope');

  // The assistant, held back a moment so that its thinking row shows.
  server.control.fault({ method: 'POST', path: 'ai/reply', delay_ms: 1500, times: 1 });
  await program.exec(`window.sawThinking = false;
    new MutationObserver((_, watch) => {
      if (!document.querySelector('#timeline article.ai .ai-thinking')) return;
      window.sawThinking = true;
      watch.disconnect();
    }).observe(document.getElementById('timeline'), { childList: true, subtree: true });
    kavriTest.$('composer-input').value = '@Kavri AI what is new?'; kavriTest.sendCurrent(); return null;`);
  await program.waitFor('window.sawThinking');
  await program.waitFor(`[...document.querySelectorAll('#timeline article.ai')].some((a) => a.dataset.id && a.querySelector('.msg-text') && !a.querySelector('.ai-thinking'))`);
  const asked = await program.exec(`return [...document.querySelectorAll('#timeline article.ai .ai-asked')].map((n) => n.textContent);`);
  assert.deepEqual(asked, ['asked by you']);
});
