// node bench/render/run.mjs [rounds]: one live message into the open
// conversation, in the program's own WebKitGTK page (run under an X display).
// Measured from the addMessage call until its row is laid out: the page's
// work (merging, drawing, layout), the message's decryption apart, and the
// whole latency with the wait for the next frame; in a timeline of 3,000 loaded messages
// (markup, mentions, 200 reactions, files, 100 images, link cards) against
// the same message into an empty timeline in the same run.
import { startTestServer, keyedPerson, keyedChannel, uploadFile } from '../../devserver/testkit.mjs';
import { sealMessage } from '../../devserver/lib/seed.mjs';
import { messageView } from '../../devserver/lib/views.mjs';
import { pngImage } from '../../devserver/lib/png.mjs';
import { signedInProgram } from '../../tests/e2e/support/program.mjs';

const rounds = Number(process.argv[2]) || 25;
const WARM_UP = 5;
const LOADED = 3000;
const REACTIONS = 200;
const IMAGES = 100;

const server = await startTestServer();
const ada = await keyedPerson(server, 'Ada Lovelace');
const bob = await keyedPerson(server, 'Bob Hope');
const full = await keyedChannel(ada, [bob], { name: 'busy' });
const empty = await keyedChannel(ada, [bob], { name: 'quiet' });
for (const room of [full, empty]) server.keyring.addChannel(room.id, { key: room.keys.get(1), uid: room.uid, version: 1 });
for (const p of [ada, bob]) server.keyring.addPerson(p.id, { sign: p.keys.sign, idv: p.idv });

const start = Date.now() - 3 * 24 * 60 * 60 * 1000;
const at = (n) => start + n * 60 * 1000;
const seal = (room, sender, payload, n, kind = 'message', attachments = []) => sealMessage(server.db, server.keyring, {
  channel: server.db.channelById.get(room.id), sender: sender.id, payload, at: at(n), kind, attachments,
});

// The busy conversation: every tenth message carries a file, every thirtieth
// an image, every twenty-fifth a card; mentions and markup throughout.
const picture = pngImage(320, 200);
const images = [];
for (let n = 0; n < IMAGES; n++) images.push(await uploadFile(ada, full, picture, { name: `shot-${n}.png`, type: 'image/png' }));
const ids = [];
for (let n = 0; n < LOADED - REACTIONS; n++) {
  const sender = n % 3 ? bob : ada;
  const payload = { t: `Message ${n}: **bold**, \`code\`, _stress_ and https://example.com/${n}. @Ada Lovelace, see this.`, m: [ada.id], e: false };
  if (n % 10 === 0) payload.f = [{ id: '00000000-0000-4000-8000-' + String(n).padStart(12, '0'), n: `report-${n}.pdf`, s: 48213, y: 'application/pdf', k: '', h: '' }];
  if (n % 28 === 0 && images.length) payload.f = [images.pop()];
  if (n % 25 === 0) payload.lp = { u: `https://example.com/${n}`, t: `Page ${n}`, d: 'A page worth reading.', s: 'example.com' };
  ids.push((await seal(full, sender, payload, n)).id);
}
for (let n = 0; n < REACTIONS; n++) {
  const sender = n % 2 ? bob : ada;
  await seal(full, sender, { r: ['\u{1F44D}', '\u{1F389}', '\u2764\uFE0F'][n % 3], to: ids[ids.length - 1 - (n % 150)] }, LOADED + n, 'reaction');
}

const { program, home } = await signedInProgram(server, ada);
try {
  // Both conversations loaded whole, as many scrolled pages would leave them.
  const loaded = await program.exec(`
    const out = {};
    for (const id of args) {
      const channel = kavriTest.state.channels.get(id);
      const messages = [];
      for (let after = 0; ;) {
        const page = await kavriTest.B.api('GET', 'channels/' + id + '/messages?after=' + after + '&limit=200');
        messages.push(...page.messages);
        if (!page.has_more || !page.messages.length) break;
        after = page.messages[page.messages.length - 1].id;
      }
      const entry = kavriTest.conv(id);
      entry.items = await Promise.all(messages.map((m) => kavriTest.decryptMessage(channel, m)));
      for (const item of entry.items) kavriTest.index(entry, item);
      Object.assign(entry, { loaded: true, hasMore: false, lastId: messages.length ? messages[messages.length - 1].id : 0 });
      out[id] = entry.items.length;
    }
    return out;`, full.id, empty.id);
  // The live messages, from Bob, one per round and timeline, made once
  // the page holds the rest.
  const live = async (room, n) => messageView(await seal(room, bob, {
    t: `Live ${n}: did you see **this**? https://example.com/live @Ada Lovelace`, m: [ada.id], e: false,
  }, LOADED + REACTIONS + n));
  const arrivals = { full: [], empty: [] };
  for (let n = 0; n < WARM_UP + rounds; n++) {
    arrivals.full.push(await live(full, n));
    arrivals.empty.push(await live(empty, n));
  }


  // The page's modules call their own functions directly, so nothing here
  // can wrap them; the parts are told apart by time instead. The record's
  // decryption is timed on its own just before (the page decrypts it the
  // same way); merging is the rest of addMessage; drawing and layout run
  // from the start of the frame that draws the row (the time every
  // animation-frame callback of that frame is given) until the row is laid
  // out.
  const measure = async (room, records) => program.exec(`
    const [id, records, warmUp] = args;
    kavriTest.selectChannel(id);
    const timeline = document.getElementById('timeline');
    const channel = kavriTest.state.channels.get(id);
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 20)));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 200)));
    const results = [];
    for (const [n, record] of records.entries()) {
      const opening = performance.now();
      await kavriTest.decryptMessage(channel, record);
      const decrypting = performance.now() - opening;
      await frame();
      const begun = performance.now();
      const laidOut = new Promise((resolve) => {
        const watch = new MutationObserver(() => {
          const row = timeline.querySelector('article[data-id="' + record.id + '"]');
          if (!row) return;
          watch.disconnect();
          row.getBoundingClientRect();
          resolve(performance.now());
        });
        watch.observe(timeline, { childList: true });
      });
      await kavriTest.addMessage(channel, record, true);
      const merged = performance.now();
      const frameStart = new Promise((resolve) => requestAnimationFrame(resolve));
      const ended = await laidOut;
      // A row drawn before addMessage came back was drawn within it, and
      // counts with the merging.
      const drawnFrom = ended <= merged ? ended : Math.min(await frameStart, ended);
      const mergeWork = Math.max(0, Math.min(merged, ended) - begun - decrypting);
      if (n >= warmUp) {
        results.push({ latency: ended - begun, decrypt: decrypting, work: mergeWork + (ended - drawnFrom), merged: mergeWork, layout: ended - drawnFrom });
      }
      // Back to the timeline it was, for the next round.
      const entry = kavriTest.conv(id);
      const item = entry.byId.get(record.id);
      entry.items = entry.items.filter((i) => i !== item);
      entry.byId.delete(record.id);
      entry.byClient.delete(record.client_id);
      kavriTest.drawTimeline(true);
      await frame();
    }
    return results;`, room.id, records, WARM_UP);

  const median = (list) => {
    const sorted = [...list].sort((a, b) => a - b);
    const mid = sorted.length >> 1;
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  };
  const summary = (results) => ({
    render_ms: +median(results.map((r) => r.work)).toFixed(2),
    decrypt_ms: +median(results.map((r) => r.decrypt)).toFixed(2),
    latency_ms: +median(results.map((r) => r.latency)).toFixed(2),
    merge_ms: +median(results.map((r) => r.merged)).toFixed(2),
    draw_and_layout_ms: +median(results.map((r) => r.layout)).toFixed(2),
  });
  const busy = summary(await measure(full, arrivals.full));
  const quiet = summary(await measure(empty, arrivals.empty));
  const result = {
    loaded: loaded[full.id],
    rounds,
    full: busy,
    empty: quiet,
    render_ratio: +(busy.render_ms / Math.max(quiet.render_ms, 0.01)).toFixed(2),
    engine: await program.exec('return navigator.userAgent;'),
  };
  console.log(JSON.stringify(result, null, 2));
  if (busy.render_ms > 16) console.error(`render: ${busy.render_ms} ms into ${result.loaded} messages (above one frame, 16 ms)`);
} finally {
  await program.stop();
  home.cleanup();
  await server.close();
}
