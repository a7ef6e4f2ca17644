// node bench/keys/run.mjs [--quick]: filling an everyone-channel with 200
// newcomers × 3 key versions, against as many bare wrapKey calls measured in
// the same run, in the page as the program joins it (headless Chromium).
// A shell inside the page answers the fill's one request at once, so the
// figure is the page's own work; the native road of a request is measured by
// bench/api. Prints the ratio of the times.
import { launchBrowser, openPage } from '../../tests/page/support/index.mjs';

const NEWCOMERS = 200;
const VERSIONS = 3;
const CHANNEL = 7;
const quick = process.argv.includes('--quick');
const rounds = quick ? 2 : 7;

// The shell's page interface, answered in the page: start-up waits for
// `config` for ever; the fill's request is counted, turned into text as the
// bridge sends it, and answered with the channel with nobody missing.
function inPageShell(channelId) {
  window.__benchPosted = 0;
  const shell = {
    invoke(command, args) {
      if (command === 'config') return new Promise(() => {});
      if (command === 'api' && args.method === 'POST' && args.path === 'channels/' + channelId + '/members') {
        JSON.stringify(args.body);
        window.__benchPosted += args.body.members.reduce((n, member) => n + member.envelopes.length, 0);
        return Promise.resolve({ status: 200, body: { id: channelId, missing_members: [] } });
      }
      return Promise.resolve(null);
    },
    listen: () => Promise.resolve(() => {}),
  };
  Object.defineProperty(window, '__KAVRI_SHELL__', { value: Object.freeze(shell) });
}

const browser = await launchBrowser();
try {
  const harness = await openPage(browser, {
    now: null,
    shell: false,
    beforeLoad: (page) => page.addInitScript(inPageShell, CHANNEL),
  });
  const { page } = harness;
  await page.evaluate(async ([newcomers, versions, channelId]) => {
    const subtle = crypto.subtle;
    const b64 = kavriTest.C.internals.b64;
    const pair = async () => {
      const ecdh = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
      const sign = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
      const spki = async (key) => b64(new Uint8Array(await subtle.exportKey('spki', key)));
      return { ecdh, sign, record: { version: 1, ecdh: await spki(ecdh.publicKey), sign: await spki(sign.publicKey) } };
    };
    const me = await pair();
    kavriTest.state.config = { origin: 'http://bench.test', platform: 'linux' };
    kavriTest.state.me = { id: 1, name: 'Owner', org: 1 };
    kavriTest.state.identity = { version: 1 };
    kavriTest.state.keys = { ecdh: me.ecdh.privateKey, sign: me.sign.privateKey, record: me.record };
    kavriTest.state.users = new Map([[1, { id: 1, name: 'Owner', org: 1, identity: me.record }]]);
    for (let i = 0; i < newcomers; i++) {
      const id = 100 + i;
      kavriTest.state.users.set(id, { id, name: 'Newcomer ' + i, org: 1, identity: (await pair()).record });
    }
    await kavriTest.reviewPins();
    const keys = [];
    for (let v = 1; v <= versions; v++) keys.push(await kavriTest.C.newChannelKey());
    window.__bench = { keys, recipients: [] };
    for (const user of kavriTest.state.users.values()) {
      if (user.id !== 1) window.__bench.recipients.push({ id: user.id, ecdh: (await kavriTest.C.importPublic(user.identity)).ecdh });
    }
    window.__bench.record = () => ({
      id: channelId, uid: 'bench-channel', kind: 'channel', everyone: true, role: 'owner', key_version: versions,
      members: [{ user: 1, role: 'owner', needs_key: false, awaiting_keys: [] }],
      envelopes: [{ version: versions, recipient_identity_version: 1 }],
      missing_members: [...kavriTest.state.users.keys()].filter((id) => id !== 1),
    });
  }, [NEWCOMERS, VERSIONS, CHANNEL]);

  const fill = () => page.evaluate(async () => {
    const record = window.__bench.record();
    kavriTest.state.channels = new Map([[record.id, record]]);
    kavriTest.state.channelKeys = new Map([[record.id, new Map(window.__bench.keys.map((key, i) => [i + 1, Promise.resolve(key)]))]]);
    const start = performance.now();
    await kavriTest.addMissingMembers(record.id);
    return performance.now() - start;
  });
  const bare = () => page.evaluate(async () => {
    const { keys, recipients } = window.__bench;
    const start = performance.now();
    for (const recipient of recipients) {
      for (let v = 1; v <= keys.length; v++) {
        await kavriTest.C.wrapKey({
          channelKey: keys[v - 1], channelId: 'bench-channel', version: v, recipientId: recipient.id, recipientIdv: 1,
          recipientEcdh: recipient.ecdh, wrapperIdv: 1, signPrivate: kavriTest.state.keys.sign,
        });
      }
    }
    return performance.now() - start;
  });

  // Alternating, so that the machine's changing load hits both alike.
  const filled = [];
  const wrapped = [];
  await fill(); // warms the caches both sides share
  for (let i = 0; i < rounds; i++) {
    wrapped.push(await bare());
    filled.push(await fill());
  }
  const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const expected = NEWCOMERS * VERSIONS * (rounds + 1);
  const answered = await page.evaluate(() => window.__benchPosted);
  if (answered !== expected) throw new Error(`the fills posted ${answered} envelopes, not ${expected}`);
  const ratio = Math.round((median(filled) / median(wrapped)) * 1000) / 1000;
  const result = {
    newcomers: NEWCOMERS, versions: VERSIONS, rounds,
    fill_ms: Math.round(median(filled)), bare_wraps_ms: Math.round(median(wrapped)), ratio,
  };
  console.log(JSON.stringify(result, null, 2));
  if (ratio > 1.2) console.error(`filling takes ${ratio}× the bare wraps (aim: 1.2× at most)`);
  await harness.close();
} finally {
  await browser.close();
}
