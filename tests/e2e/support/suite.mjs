// The set-up most end-to-end files share: devserver, a home of the file's own
// and the program on it (at its gate, or signed in with the person's keys),
// started before the file's first test and all ended after its last.
//
//   import { programSuite, server, home, program } from './support/suite.mjs';
//   programSuite({ server: { demo: true }, signedIn: 'ada' });
//
// `server`, `home`, `program`, `downloads`, `ids` and `channels` are bindings
// this module sets before the file's first test (`ids` and `channels` those of
// the demo), so tests and the file's own helpers use them as they would their
// own variables; a test that starts the program again calls startProgram().
import { before, after } from 'node:test';
import { startDevserver } from '../../../devserver/server.mjs';
import { keysOf } from '../../page/support/views.mjs';
import { Program, signedInProgram, tempHome } from './program.mjs';

export let server = null;
export let home = null;
export let program = null;
export let downloads = null;
export let ids = null;
export let channels = null;

// The options the program was last started with (Program.start's).
let started = null;

// options:
//   server: devserver's options (a port of its own and the test switches are
//     always on; `demo: true` for the demo), or false for none;
//   signedIn: the program starts signed in as this person, with a stored
//     session and the person's keys kept on this device (signedInProgram): a
//     keyed person of devserver's test kit, or the name of a demo person
//     ('ada'); or a function giving either once the server is up;
//   prepare: async () => {} runs once the server and the home are there and
//     before the program starts; what it answers is merged into the program's
//     options (Program.start's: env, dataHome, program, args, wrap; for a
//     signed-in program env, program and wrap);
//   ready: async () => {} runs once the program has started;
//   beforeStop: async () => {} runs first after the file's last test, while
//     the program still runs;
//   start: false leaves starting the program to the tests (startProgram).
// node:test starts a file's top-level `before` hooks at once, side by side,
// so what must follow this set-up goes into prepare or ready; `after` hooks
// run in turn, a file's own after these.
export function programSuite({ server: serverOptions = {}, signedIn, prepare, ready, beforeStop, start = true } = {}) {
  before(async () => {
    if (serverOptions) {
      server = await startDevserver({ port: 0, ...serverOptions, control: true });
      if (server.demo) {
        server.pkcs8 = {};
        ({ ids, channels } = server.demo);
      }
    }
    home = tempHome();
    const options = (prepare && (await prepare())) || {};
    if (signedIn) {
      const person = await personOf(typeof signedIn === 'function' ? await signedIn() : signedIn);
      const { env, program: path, wrap } = options;
      const signed = await signedInProgram(server, person, { env, program: path, wrap, home });
      ({ program, downloads } = signed);
      started = signed.options;
    } else if (start) {
      await startProgram(options);
    }
    if (ready) await ready();
  });

  after(async () => {
    if (beforeStop) await beforeStop();
    await stopProgram();
    await server?.close();
    home?.cleanup();
  });
}

// Starts the program on the file's home and server, stopping one that runs;
// with no options, as it was started last.
export async function startProgram(options) {
  await stopProgram();
  if (options || !started) {
    const base = server ? { KAVRI_CHAT_BASE_URL: server.origin } : {};
    started = { dataHome: home.dir, ...options, env: { ...base, ...options?.env } };
  }
  program = await Program.start(started);
  return program;
}

export async function stopProgram() {
  const running = program;
  program = null;
  await running?.stop();
}

// A demo person by name: a new device of theirs, and their keys.
async function personOf(who) {
  if (typeof who !== 'string') return who;
  const id = ids[who];
  return { ...server.control.issueToken(id, 'End-to-end test'), id, idv: 1, pkcs8: await keysOf(server, who) };
}
