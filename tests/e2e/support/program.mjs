// Drives the real program under Xvfb through WebKitWebDriver: starts the
// driver with the program's environment, opens a session on the program
// (which it starts with --automation), and speaks the W3C WebDriver calls
// the tests need.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const binary = process.env.KAVRI_CHAT_BINARY || join(root, 'build', 'kavri-chat');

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

// The environment of the program under test: its own data folder, no proxy.
export function programEnv(extra = {}) {
  const env = { ...process.env };
  for (const key of Object.keys(env)) {
    if (/_proxy$/i.test(key)) delete env[key];
  }
  return {
    ...env,
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    GTK_A11Y: 'none',
    NO_AT_BRIDGE: '1',
    ...extra,
  };
}

export function tempHome(prefix = 'kavri-e2e-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

async function waitForPort(port, ms = 10000) {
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
  constructor(driver, port, sessionId, env) {
    this.driver = driver;
    this.port = port;
    this.sessionId = sessionId;
    this.env = env;
  }

  // Starts the driver and a session on the program. `dataHome` becomes
  // XDG_DATA_HOME; `env` adds variables; `executable` stands in for the
  // program (a wrapper that watches it, for example).
  static async start({ dataHome, env = {}, args = [], executable = binary } = {}) {
    if (!existsSync(binary)) throw new Error(`build the program first: ${binary}`);
    const port = await freePort();
    const programEnvironment = programEnv({ XDG_DATA_HOME: dataHome, ...env });
    const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env: programEnvironment,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    driver.stderr.on('data', (d) => { if (process.env.KAVRI_E2E_VERBOSE) process.stderr.write(d); });
    await waitForPort(port);
    const body = {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary: executable, args: ['--automation', ...args] } },
      },
    };
    const res = await fetch(`http://127.0.0.1:${port}/session`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) {
      driver.kill();
      throw new Error(`no session: ${JSON.stringify(json)}`);
    }
    const program = new Program(driver, port, json.value.sessionId, programEnvironment);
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

  async waitFor(expression, ms = 15000) {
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

  url() { return this.command('GET', '/url'); }
  navigate(url) { return this.command('POST', '/url', { url }); }

  async stop() {
    try {
      await fetch(`http://127.0.0.1:${this.port}/session/${this.sessionId}`, { method: 'DELETE' });
    } catch { /* the driver may be gone */ }
    this.driver.kill();
    await new Promise((r) => (this.driver.exitCode !== null ? r() : this.driver.once('exit', r)));
  }
}

// X11 helpers: the program's window `main`, real key presses and the
// window manager's close control.
import { execFileSync } from 'node:child_process';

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

export function isViewable() {
  const info = execFileSync('xwininfo', ['-id', mainWindowId()], { encoding: 'utf8' });
  return /Map State: IsViewable/.test(info);
}
