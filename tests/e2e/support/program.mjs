// Drives the real program under Xvfb through WebKitWebDriver: starts the
// driver with the program's environment, opens a session on the program
// (which it starts with --automation), and speaks the W3C WebDriver calls
// the tests need.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir, hostname } from 'node:os';
import { join, dirname, basename } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import { kavriCrypto } from '../../../devserver/lib/kcrypto.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const binary = process.env.KAVRI_CHAT_BINARY || join(root, 'build', 'kavri-chat');
// The same program built with an update key (whose secret half nobody keeps).
export const keyedBinary = join(dirname(binary), 'kavri-chat-testkey');

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// The environment of the program under test: its own data folder, no proxy,
// not an AppImage unless a test says so, and the time zone UTC, so that the
// days it draws fall the same way on every machine.
export function programEnv(extra = {}) {
  const env = { ...process.env };
  for (const key of Object.keys(env)) {
    if (/_proxy$/i.test(key) || ['APPIMAGE', 'APPDIR', 'KAVRI_UPDATES_URL'].includes(key)) delete env[key];
  }
  return {
    ...env,
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    GTK_A11Y: 'none',
    NO_AT_BRIDGE: '1',
    TZ: 'UTC',
    ...extra,
  };
}

// This computer's name as the program should give it: the pretty host name
// of /etc/machine-info (which systemd's hostnamed also answers from), else
// the host name. Only plain forms of the file are read here.
export function thisComputerName() {
  let pretty = '';
  try {
    for (const line of readFileSync('/etc/machine-info', 'utf8').split('\n')) {
      const m = /^\s*PRETTY_HOSTNAME\s*=\s*(.*?)\s*$/.exec(line);
      if (m) pretty = m[1].replace(/^(["'])(.*)\1$/, '$2');
    }
  } catch { /* no file */ }
  const name = (pretty.trim() || hostname()).trim().replace(/\s+/g, ' ');
  return name && !/^localhost(\.localdomain)?$/i.test(name) ? [...name].slice(0, 64).join('').trim() : 'Linux computer';
}

export function tempHome(prefix = 'kavri-e2e-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  // The engine's own processes may still be writing their website data for a
  // moment after the program has gone: a removal that meets a folder filled
  // again meanwhile tries again.
  return { dir, cleanup: () => rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }) };
}

// Whether the X display answers now, for an error about a program that
// could not open it.
function displayState(env) {
  try {
    const size = execFileSync('xdotool', ['getdisplaygeometry'], { env, encoding: 'utf8', timeout: 10000, stdio: ['ignore', 'pipe', 'pipe'] });
    return `\n(display ${env.DISPLAY} answers now: ${size.trim()})`;
  } catch (error) {
    return `\n(display ${env.DISPLAY} does not answer now: ${String(error.stderr || error.message).trim()})`;
  }
}

// Waits for a condition, never for a time: calls `check` (which may be
// async) every 100 ms until it gives a truthy value, which is returned. The
// limit only ends a broken test; a busy machine may take seconds.
export async function until(check, what = 'the condition', ms = 30000) {
  if (typeof what !== 'string' || typeof ms !== 'number') throw new TypeError('until(check, what, ms)');
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function waitForPort(port, ms = 30000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on ${port}`);
}

export class Program {
  constructor(driver, port, sessionId, env, output, path = binary) {
    this.driver = driver;
    this.port = port;
    this.sessionId = sessionId;
    this.env = env;
    // The program the driver started for this session (its child; the
    // kernel keeps 15 characters of a command's name).
    this.pid = childOf(driver.pid, basename(path).slice(0, 15));
    this.output = output;
  }

  // What the driver and the program it started wrote to standard error.
  get stderr() { return this.output.text; }

  // Starts the driver and a session on the program. `dataHome` becomes
  // XDG_DATA_HOME; `env` adds variables; `program` replaces the binary;
  // `wrap` is a command that runs the driver (and so the program), given
  // the driver's command line as its last arguments; it must exec it.
  // `target` (host:port of a program already running with --automation and
  // WEBKIT_INSPECTOR_SERVER, whose process id is `pid`) opens the session on
  // that program instead of starting one.
  static async start({ dataHome, env = {}, args = [], program: path = binary, wrap = [], target, pid } = {}) {
    if (!target && !existsSync(path)) throw new Error(`build the program first: ${path}`);
    const port = await freePort();
    const programEnvironment = programEnv({ XDG_DATA_HOME: dataHome, ...env });
    const command = ['WebKitWebDriver', `--port=${port}`, '--host=127.0.0.1', ...(target ? [`--target=${target}`] : [])];
    const driver = spawn([...wrap, ...command][0], [...wrap, ...command].slice(1), {
      env: programEnvironment,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    const output = { text: '' };
    // A program that could not start ends the wait for its session at once.
    const gaveUp = new AbortController();
    const giveUpOn = 'Kavri Chat failed to start:';
    driver.stderr.on('data', (d) => {
      const from = Math.max(0, output.text.length - giveUpOn.length);
      output.text += d;
      if (process.env.KAVRI_E2E_VERBOSE) process.stderr.write(d);
      // Only the new text (and the end of the old, where the words may
      // begin) is looked at: the driver can write megabytes.
      if (output.text.includes(giveUpOn, from)) gaveUp.abort();
    });
    await waitForPort(port);
    const body = {
      capabilities: {
        alwaysMatch: {
          ...(target ? {} : { 'webkitgtk:browserOptions': { binary: path, args: ['--automation', ...args] } }),
          // Scripts that move files of many megabytes take a while on a busy machine.
          timeouts: { script: 300000 },
        },
      },
    };
    // The driver answers only once the program has started and connected;
    // a program that died on the way leaves the request open for ever, so
    // the error carries what the driver and the program wrote.
    let res;
    try {
      res = await fetch(`http://127.0.0.1:${port}/session`, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
        signal: AbortSignal.any([AbortSignal.timeout(280000), gaveUp.signal]),
      });
    } catch (error) {
      driver.kill();
      throw new Error(`no session (${error.name}); the driver and program wrote:\n${output.text.slice(-4000)}${displayState(programEnvironment)}`);
    }
    const json = await res.json();
    if (!res.ok) {
      driver.kill();
      throw new Error(`no session: ${JSON.stringify(json)}`);
    }
    const program = new Program(driver, port, json.value.sessionId, programEnvironment, output, path);
    if (target) program.pid = pid;
    await program.waitFor('document.readyState === "complete" && !!window.KavriBridge');
    return program;
  }

  async command(method, path, body) {
    const res = await fetch(`http://127.0.0.1:${this.port}/session/${this.sessionId}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  // Runs a script in the page; it may return a promise, whose value comes back.
  exec(script, ...args) {
    return this.command('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1];
        Promise.resolve().then(() => (async (...args) => { ${script} })(...Array.from(arguments).slice(0, -1)))
          .then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String(e && e.message || e) }));`,
      args,
    }).then((r) => {
      if (!r.ok) throw new Error(r.error);
      return r.value;
    });
  }

  async waitFor(expression, ms = 60000) {
    const end = Date.now() + ms;
    let last;
    while (Date.now() < end) {
      try {
        if (await this.command('POST', '/execute/sync', { script: `return !!(${expression});`, args: [] })) return;
      } catch (e) {
        last = e;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(`timed out waiting for ${expression}${last ? `: ${last.message}` : ''}`);
  }

  // The window's picture as PNG bytes.
  async screenshot() {
    return Buffer.from(await this.command('GET', '/screenshot'), 'base64');
  }

  url() { return this.command('GET', '/url'); }
  navigate(url) { return this.command('POST', '/url', { url }); }

  // Ends the session and waits for the program to end (the driver ends it;
  // one that outlives its session is ended by its id). A program left
  // running keeps the application's name on the session bus, and the next
  // start there would only show its window and never open a session.
  async stop() {
    // The web engine's processes outlive the program for a moment, still
    // writing to its data folder: they are waited for too, so that the
    // folder can be removed once stop() is done. A program that no longer
    // answers is ended by signals: stop() itself never waits without end.
    const helpers = this.pid ? descendants(this.pid) : [];
    try {
      await fetch(`http://127.0.0.1:${this.port}/session/${this.sessionId}`, { method: 'DELETE', signal: AbortSignal.timeout(60000) });
    } catch { /* the driver may be gone, or stuck with the program */ }
    if (this.pid) {
      const ended = () => !running(this.pid);
      try {
        await until(ended, 'the program to end', 20000);
      } catch {
        try { process.kill(this.pid, 'SIGTERM'); } catch { /* already gone */ }
        try {
          await until(ended, 'the program to end', 60000);
        } catch {
          try { process.kill(this.pid, 'SIGKILL'); } catch { /* already gone */ }
          await until(ended, 'the program to end', 30000);
        }
      }
    }
    const gone = () => helpers.every((helper) => !sameProcess(helper));
    try {
      await until(gone, 'the program\'s web processes to end', 30000);
    } catch {
      for (const helper of helpers) {
        try { if (sameProcess(helper)) process.kill(helper.pid, 'SIGKILL'); } catch { /* already gone */ }
      }
      await until(gone, 'the program\'s web processes to end', 30000);
    }
    this.driver.kill();
    await new Promise((r) => (this.driver.exitCode !== null ? r() : this.driver.once('exit', r)));
  }
}

// The id of the child of `parent` whose command is `name`, or 0.
function childOf(parent, name) {
  try {
    const out = execFileSync('ps', ['-o', 'pid=,comm=', '--ppid', String(parent)], { encoding: 'utf8' });
    const line = out.split('\n').map((l) => l.trim().split(/\s+/)).find(([, comm]) => comm === name);
    return line ? Number(line[0]) : 0;
  } catch {
    return 0;
  }
}

// Every process below `parent`, children first, as {pid, start}.
export function descendants(parent) {
  const found = [];
  let level = [parent];
  while (level.length) {
    const next = [];
    for (const pid of level) {
      try {
        const out = execFileSync('ps', ['-o', 'pid=', '--ppid', String(pid)], { encoding: 'utf8' });
        next.push(...out.split('\n').map((l) => Number(l.trim())).filter((n) => n > 0));
      } catch { /* none */ }
    }
    found.push(...next);
    level = next;
  }
  return found.map((pid) => ({ pid, start: startOf(pid) })).filter((p) => p.start !== null);
}

// When a process started (in clock ticks since boot), or null once it is
// gone: with its id, it names one process even after the id is used again.
function startOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    if (/^\d+ \(.*\) Z /.test(stat)) return null;
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
  } catch {
    return null;
  }
}

const sameProcess = (helper) => startOf(helper.pid) === helper.start;

// True while the process runs (an ended child its parent has not yet
// collected counts as ended).
function running(pid) {
  try {
    return !/^\d+ \(.*\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

// X11 helpers: the program's window `main`, real key presses and the
// window manager's close control.

export function mainWindowId() {
  const out = execFileSync('xdotool', ['search', '--name', '^Kavri Chat$'], { encoding: 'utf8' }).trim();
  // GTK makes a few X windows per toplevel; the last listed is the frame.
  const ids = out.split('\n').filter(Boolean);
  if (!ids.length) throw new Error('window main not found');
  return ids[ids.length - 1];
}

export function pressKeys(keys) {
  const id = mainWindowId();
  // Focusing fails while the window is unmapped; the keys then go nowhere.
  try { execFileSync('xdotool', ['windowfocus', '--sync', id], { stdio: 'ignore', timeout: 3000 }); } catch { /* hidden */ }
  execFileSync('xdotool', ['key', '--clearmodifiers', keys]);
}

export function closeControl() {
  execFileSync(join(root, 'build', 'kavri_xclose'), [mainWindowId()]);
}

// The titles of the top-level windows whose title matches `pattern`.
export function windowTitles(pattern) {
  let ids = [];
  try {
    ids = execFileSync('xdotool', ['search', '--name', pattern], { encoding: 'utf8' }).trim().split('\n').filter(Boolean);
  } catch { /* none */ }
  return ids.map((id) => execFileSync('xdotool', ['getwindowname', id], { encoding: 'utf8' }).trim());
}

export function isViewable() {
  const info = execFileSync('xwininfo', ['-id', mainWindowId()], { encoding: 'utf8' });
  return /Map State: IsViewable/.test(info);
}

// The program signed in to `server` as a keyed person of devserver's test
// kit: a stored session, a device secret with the person's keys kept under
// it, and a downloads folder of its own. Start-up opens the app at once.
// Answers {program, home, downloads, options}; stop the program and clean up
// the home. `options` start the program again on the same session and keys
// (Program.start). `home` may name a tempHome() to use.
export async function signedInProgram(server, person, { env = {}, program: path = binary, wrap = [], home = tempHome() } = {}) {
  const data = join(home.dir, 'data');
  const folder = join(data, 'chat.kavri.desktop');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'sessions.json'), JSON.stringify({
    [server.origin]: { token: person.token, device: String(person.device), user: person.id },
  }, null, 2), { mode: 0o600 });
  const secret = randomBytes(32).toString('base64');
  writeFileSync(join(folder, 'device.key'), secret, { mode: 0o600 });
  const config = join(home.dir, 'config');
  const downloads = join(home.dir, 'Downloads');
  mkdirSync(config);
  writeFileSync(join(config, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  const options = { dataHome: data, program: path, wrap, env: { KAVRI_CHAT_BASE_URL: server.origin, XDG_CONFIG_HOME: config, ...env } };
  const program = await Program.start(options);
  try {
    await program.waitFor('document.body.dataset.screen === "gate" || document.body.dataset.screen === "app"', 60000);
    const kept = await kavriCrypto().storeLocal(person.pkcs8, secret, person.id, person.idv);
    // Kept as the program keeps them once it has unlocked them, then start-up runs again.
    await program.exec('kavriTest.store(kavriTest.KEYS_KEY + kavriTest.state.config.origin + ":" + kavriTest.state.me.id, args[0]); await kavriTest.start(); return null;', kept);
    await program.waitFor('document.body.dataset.screen === "app" && !!kavriTest.state.keys', 60000);
  } catch (error) {
    await program.stop();
    home.cleanup();
    throw error;
  }
  return { program, home, downloads, options };
}
