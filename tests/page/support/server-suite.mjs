// The set-up most page test files share: one browser (pageSuite) and one
// devserver for the file, started before its first test and closed after its
// last, and the ways its tests open the page on that server.
//
//   import { serverSuite, server, ids, channels } from '../support/server-suite.mjs';
//   const { suite, withAda } = serverSuite({ demo: true, quiet: true });
//
// `server`, `ids` and `channels` are bindings this module sets before the
// file's first test (`ids` and `channels` those of the demo), so tests and
// the file's own helpers use them as they would their own variables.
import { before, after } from 'node:test';
import { pageSuite } from './suite.mjs';
import { startChatServer } from './chat-server.mjs';
import { signedInOptions } from './accounts.mjs';
import { startDemo, withPerson, settledLive, QUIET } from './views.mjs';

export let server = null;
export let ids = null;
export let channels = null;

// options: those of startChatServer (`demo: true` for devserver's demo), and
//   quiet: withAda's pages are QUIET (views.mjs) unless the test's options
//     give `beforeLoad` or `handlers` of their own, which replace QUIET's;
//   live: withAda waits until the live connection is open and what its
//     opening started has finished before the test's body runs;
//   pages: false for a file that opens no page (no browser is started);
//   prepare: async (server) => {} runs once the server is up, before the
//     first test (top-level `before` hooks of node:test start at once, side
//     by side, so a file's own hook cannot wait for this one).
// Returns {suite, withAda(options, body), openAsMe(person, extra)}:
//   withAda: Ada's page on the demo (views.mjs openAs) for the length of
//     body, closed however body ends; options may be left out;
//   openAsMe: a page signed in as a keyed person of devserver's test kit
//     (accounts.mjs signedInOptions) with no live connection, since a
//     catch-up would refresh the directory, review the pins and share keys on
//     its own under what the test counts; answers once the app shows with
//     my trust known.
export function serverSuite({ quiet = false, live = false, pages = true, prepare, ...serverOptions } = {}) {
  const suite = pages ? pageSuite() : null;
  before(async () => {
    server = serverOptions.demo ? await startDemo(serverOptions) : await startChatServer(serverOptions);
    if (server.demo) ({ ids, channels } = server.demo);
    if (prepare) await prepare(server);
  });
  after(() => server?.close());

  function withAda(options, body) {
    if (typeof options === 'function') [options, body] = [{}, options];
    const settled = live ? async (harness) => { await settledLive(harness.page); await body(harness); } : body;
    return withPerson(suite, server, 'ada', quiet ? { ...QUIET, ...options } : options, settled);
  }

  async function openAsMe(me, extra = {}) {
    const harness = await suite.open(await signedInOptions(server, me, { ...extra, handlers: { socket_connect: () => null, ...extra.handlers } }));
    await harness.page.waitForFunction(() => document.body.dataset.screen === 'app' && kavriTest.state.users.get(kavriTest.state.me.id).trust);
    return harness;
  }

  return { suite, withAda, openAsMe };
}
