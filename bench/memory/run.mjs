#!/usr/bin/env node
// Memory benchmark: the proportional set size (PSS) of the program and all
// its processes, signed in as Ada against devserver's demo, with #general
// open, with a conversation of 1,000 messages loaded whole, and after 10,000
// live arrivals into it; each against WebKitGTK's MiniBrowser showing a
// static copy of the same page (the same markup and styles, no scripts),
// measured in the same run. Both are read while both run: pages of the
// engine's libraries that the two map alike are then split between them the
// same way, where reading one alone would charge it all of them. The growth
// over the arrivals is also given as unique memory (USS) after against
// before, and over their second half.
// Run under an X display: `dbus-run-session -- xvfb-run -a node bench/memory/run.mjs`.
import { spawn } from 'node:child_process';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import { assets } from '../../tools/join-ui.mjs';
import { Program, tempHome, programEnv } from '../../tests/e2e/support/program.mjs';
import { signInAs } from '../../tests/e2e/support/signin.mjs';
import { startDemo } from '../../tests/page/support/views.mjs';
import { minibrowser, tree } from '../support/processes.mjs';

const LOADED = 1000;
const ARRIVALS = Number(process.argv[2]) || 10000;
const config = JSON.parse(readFileSync(new URL('../../config/app.json', import.meta.url), 'utf8'));
const settle = (ms) => new Promise((r) => setTimeout(r, ms));

// PSS and USS summed over the process and its descendants, in MiB, the
// PSS of the web processes (where the page lives) apart, `parts`: USS by
// kind of process (the program or browser, the web process, the network
// process), and `anon`: their anonymous memory (heaps, scripts, pictures),
// which no other process can share.
function memory(pid) {
  let pss = 0;
  let uss = 0;
  let web = 0;
  const parts = {};
  const anon = {};
  for (const p of tree(pid)) {
    try {
      const text = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text) || [0, 0])[1]);
      const own = field('Private_Clean') + field('Private_Dirty');
      pss += field('Pss');
      uss += own;
      const name = readFileSync(`/proc/${p}/comm`, 'utf8');
      if (name.startsWith('WebKitWebProces')) web += field('Pss');
      const kind = /WebKitWeb/.test(name) ? 'web' : /WebKitNet/.test(name) ? 'network' : p === pid ? 'ui' : 'other';
      parts[kind] = +((parts[kind] || 0) + own / 1024).toFixed(1);
      anon[kind] = +((anon[kind] || 0) + field('Anonymous') / 1024).toFixed(1);
    } catch { /* gone */ }
  }
  return { pss: +(pss / 1024).toFixed(1), uss: +(uss / 1024).toFixed(1), web: +(web / 1024).toFixed(1), parts, anon };
}

// The page as it stands, without its scripts: what the bare engine shows.
const SNAPSHOT = `const copy = document.documentElement.cloneNode(true);
  for (const s of copy.querySelectorAll('script')) s.remove();
  return '<!doctype html>\\n' + copy.outerHTML;`;

// MiniBrowser showing one static copy; once it has settled, `ours()` is
// read and then the bare engine. Answers both readings.
async function besideBareEngine(html, ours) {
  const pages = assets();
  pages['index.html'] = html;
  const server = http.createServer((req, res) => {
    const name = req.url === '/' ? 'index.html' : req.url.slice(1).split('?')[0];
    if (!(name in pages)) { res.statusCode = 404; res.end(); return; }
    const type = name.endsWith('.html') ? 'text/html' : name.endsWith('.css') ? 'text/css' : name.endsWith('.svg') ? 'image/svg+xml' : 'text/javascript';
    res.setHeader('content-type', type);
    res.setHeader('content-security-policy', `${config.csp} ${config.ipc_origin}`);
    res.end(pages[name]);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const home = mkdtempSync(join(tmpdir(), 'kavri-bench-'));
  const child = spawn(minibrowser, [`http://127.0.0.1:${server.address().port}/index.html`], {
    env: programEnv({ XDG_DATA_HOME: home, XDG_CACHE_HOME: home }), stdio: 'ignore',
  });
  try {
    // Settled: the web process is up and two readings a second apart agree.
    let last = null;
    for (let tries = 0; tries < 60; tries++) {
      await settle(1000);
      const now = memory(child.pid);
      if (tree(child.pid).length >= 3 && last && Math.abs(now.pss - last.pss) < last.pss * 0.01) break;
      last = now;
    }
    const mine = ours();
    return { ours: mine, bare: memory(child.pid) };
  } finally {
    for (const p of tree(child.pid).reverse()) { try { process.kill(p, 'SIGTERM'); } catch { /* gone */ } }
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    server.close();
    rmSync(home, { recursive: true, force: true });
  }
}

const server = await startDemo();
const { channels } = server.demo;
await server.control.seed({ channel: channels.design, count: LOADED - 2, days: 30, senders: [server.demo.ids.grace, server.demo.ids.ada] });
const home = tempHome();
let program = null;
const rows = [];
try {
  program = await Program.start({ dataHome: home.dir, env: { KAVRI_CHAT_BASE_URL: server.origin } });
  await signInAs(program, 'ada@kavri.test', server.demo.password);
  await program.command('POST', '/timeouts', { script: 1800000 });
  const measureHere = async (label) => {
    await program.exec('await new Promise((r) => setTimeout(r, 3000)); return null;');
    const { ours, bare } = await besideBareEngine(await program.exec(SNAPSHOT), () => memory(program.pid));
    // The rows in the document and the items the open conversation holds.
    const held = await program.exec(`const entry = kavriTest.conv(kavriTest.state.active);
      return [document.getElementById('timeline').childElementCount, entry ? entry.items.length : 0];`);
    const row = {
      label, timeline_rows: held[0], items_held: held[1], pss_mib: ours.pss, uss_mib: ours.uss, bare_pss_mib: bare.pss, ratio: +(ours.pss / bare.pss).toFixed(2),
      web_pss_mib: ours.web, bare_web_pss_mib: bare.web, web_ratio: +(ours.web / bare.web).toFixed(2),
    };
    console.log(JSON.stringify(row));
    rows.push(row);
    return { ...row, parts: ours.parts, bare_parts: bare.parts, anon: ours.anon, bare_anon: bare.anon };
  };

  await program.exec(`kavriTest.selectChannel(${channels.general}); return null;`);
  await program.waitFor(`kavriTest.conv(${channels.general}).loaded`, 60000);
  const opened = await measureHere('#general open');
  // Where the start-up difference lies: unique memory by kind of process.
  console.log(JSON.stringify({ label: '#general open, USS MiB by process', ours: opened.parts, bare: opened.bare_parts }));
  console.log(JSON.stringify({ label: '#general open, anonymous MiB by process', ours: opened.anon, bare: opened.bare_anon }));

  await program.exec(`kavriTest.selectChannel(${channels.design});
    await new Promise((r) => { const t = setInterval(() => { if (kavriTest.conv(kavriTest.state.active).loaded) { clearInterval(t); r(); } }, 50); });
    while (kavriTest.conv(kavriTest.state.active).hasMore) await kavriTest.loadOlder(kavriTest.state.active, false);
    kavriTest.stickToBottom();
    return null;`);
  const loaded = await measureHere(`${LOADED} messages loaded`);

  // The arrivals, made in the server and handed to the page as live events.
  await server.control.seed({ channel: channels.design, count: ARRIVALS, days: 0.01 });
  // A thousand at a time, each page of 200 as one burst.
  let added = 0;
  let half = null;
  for (let more = true; more;) {
    const step = await program.exec(`
      const channel = kavriTest.state.channels.get(${channels.design});
      let count = 0;
      let more = true;
      while (count < 1000 && more) {
        const after = kavriTest.conv(channel.id).lastId;
        const page = await kavriTest.B.api('GET', 'channels/' + channel.id + '/messages?after=' + after + '&limit=200');
        await Promise.all(page.messages.map((msg) => kavriTest.addMessage(channel, msg, true)));
        count += page.messages.length;
        more = page.has_more && page.messages.length > 0;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      }
      return { count, more };`);
    added += step.count;
    more = step.more;
    if (!half && more && added >= ARRIVALS / 2) half = await measureHere(`after ${added} live arrivals`);
  }
  const grown = await measureHere(`after ${added} live arrivals`);
  const growth = { label: 'growth over the arrivals', uss_ratio: +(grown.uss_mib / loaded.uss_mib).toFixed(2), pss_ratio: +(grown.pss_mib / loaded.pss_mib).toFixed(2) };
  console.log(JSON.stringify(growth));
  // Over the second half the window of rows is full and stays so: whatever
  // grows here grows with the count of messages.
  if (half) {
    console.log(JSON.stringify({ label: 'growth over the second half of the arrivals', uss_ratio: +(grown.uss_mib / half.uss_mib).toFixed(2), pss_ratio: +(grown.pss_mib / half.pss_mib).toFixed(2) }));
  }
} finally {
  await program?.stop();
  await server.close();
  home.cleanup();
}
process.exit(0);
