// Opens the page as the program shows it: the joined assets under the real
// security policy, the shell stand-in in place before bridge.js runs, a
// fixed clock, locale and time zone, and every policy violation recorded.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { startAssetServer } from './assets.mjs';
import { ShellStandIn } from './shell.mjs';

const SHELL_SCRIPT = readFileSync(fileURLToPath(new URL('./shell-page.js', import.meta.url)), 'utf8');

// Reports securitypolicyviolation events to the test through a binding.
const VIOLATION_SCRIPT = `(() => {
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__kavriViolation({
      directive: event.violatedDirective || event.effectiveDirective,
      blocked: String(event.blockedURI || ''),
      sample: String(event.sample || ''),
      source: String(event.sourceFile || ''),
      line: event.lineNumber || 0,
    });
  }, true);
})();`;

export const DEFAULTS = {
  locale: 'en-US',
  timezoneId: 'Europe/Berlin',
  // Wednesday 17 June 2026, 11:00 in Berlin.
  now: '2026-06-17T09:00:00Z',
  viewport: { width: 1120, height: 760 },
};

// options:
//   shell: false for a page without the shell (default: the stand-in);
//   server, token, config: passed to ShellStandIn (see shell.mjs);
//   handlers: {command: fn} answers to replace (ShellStandIn.on);
//   now: the fixed time (Date or ISO text), or null for the real clock;
//   installClock: true to install Playwright's fake timers, paused at `now`:
//     no timer fires until the test drives the clock (page.clock.runFor);
//   locale, timezoneId, colorScheme ('light' | 'dark'), viewport;
//   storage: {key: value} put into localStorage (as JSON) before load;
//   assets: {name: text} replaced in the served assets;
//   beforeLoad: async (page) => {} run after the init scripts, before load;
//   timeout: Playwright's action time-out in ms (default 30000);
//   allowPageErrors: true to keep uncaught page errors from failing close().
// Returns {page, context, shell, violations, pageErrors, consoleMessages,
//   emit(event, payload), close()}. close() throws when the page broke the
//   security policy or threw an uncaught error.
export async function openPage(browser, options = {}) {
  const settings = { ...DEFAULTS, ...options };
  const site = await startAssetServer({ override: settings.assets });
  const context = await browser.newContext({
    locale: settings.locale,
    timezoneId: settings.timezoneId,
    colorScheme: settings.colorScheme || 'light',
    viewport: settings.viewport,
    serviceWorkers: 'block',
  });
  // Limits that only end a broken test: a busy machine may take many
  // seconds for one step.
  context.setDefaultTimeout(settings.timeout || 30000);
  context.setDefaultNavigationTimeout(60000);
  // The page may reach only its own assets; anything else is refused.
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(site.origin + '/') || url.startsWith('data:') || url.startsWith('blob:')) return route.continue();
    return route.abort('blockedbyclient');
  });

  const violations = [];
  const pageErrors = [];
  const consoleMessages = [];
  const page = await context.newPage();
  page.on('console', (message) => {
    const entry = { type: message.type(), text: message.text() };
    consoleMessages.push(entry);
    if (/Content Security Policy/i.test(entry.text)) violations.push({ console: entry.text });
    // Under Playwright's clock a timer that throws is caught and logged
    // instead of reaching the page's error handling: count it as uncaught.
    else if (entry.type === 'error' && entry.text.includes('ClockController.')) pageErrors.push(entry.text.split('\n')[0]);
  });
  page.on('pageerror', (error) => pageErrors.push(error));
  await page.exposeFunction('__kavriViolation', (violation) => violations.push(violation));
  await page.addInitScript(VIOLATION_SCRIPT);

  let shell = null;
  if (settings.shell !== false) {
    shell = new ShellStandIn({ server: settings.server, token: settings.token, config: settings.config });
    shell.page = page;
    for (const [command, fn] of Object.entries(settings.handlers || {})) shell.on(command, fn);
    await page.exposeFunction('__kavriShellCall', (command, body, headers) => shell.handle(command, body, headers));
    await page.addInitScript(SHELL_SCRIPT);
  }
  if (settings.storage) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem('__kavriSeeded')) return;
      sessionStorage.setItem('__kavriSeeded', '1');
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, JSON.stringify(value));
    }, settings.storage);
  }
  try {
    if (settings.now !== null) {
      const now = new Date(settings.now);
      if (settings.installClock) {
        // Installed a minute early: the installed clock runs until paused,
        // and pausing may only move it forward, even on a slow machine.
        await page.clock.install({ time: new Date(now.getTime() - 60000) });
        await page.clock.pauseAt(now);
      } else await page.clock.setFixedTime(now);
    }
    if (settings.beforeLoad) await settings.beforeLoad(page);
    await page.goto(site.url);
    await page.waitForFunction(() => document.readyState === 'complete');
  } catch (error) {
    if (shell) shell.closeSocket();
    await context.close().catch(() => {});
    await site.close();
    throw error;
  }

  return {
    page,
    context,
    shell,
    site,
    violations,
    pageErrors,
    consoleMessages,
    emit: (event, payload) => shell.emit(event, payload),
    async close() {
      if (shell) shell.closeSocket();
      await context.close().catch(() => {});
      await site.close();
      const problems = [];
      if (violations.length) problems.push('security policy violations: ' + JSON.stringify(violations));
      if (pageErrors.length && !settings.allowPageErrors) problems.push('uncaught page errors: ' + pageErrors.map(String).join('; '));
      if (problems.length) throw new Error(problems.join('\n'));
    },
  };
}
