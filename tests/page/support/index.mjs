// Page test harness: see tests/page/README.md.
export { launchBrowser, CHROMIUM, CHROMIUM_FLAGS } from './browser.mjs';
export { startAssetServer, contentSecurityPolicy } from './assets.mjs';
export { openPage, DEFAULTS } from './page.mjs';
export { ShellStandIn, refuse, apiPathOk, REASON_PHRASES, refusedText } from './shell.mjs';
export { startStubServer } from './stub-server.mjs';
export { loadScript } from './node-script.mjs';
export { pageSuite } from './suite.mjs';
export { startChatServer } from './chat-server.mjs';
export { waitUntil } from './wait.mjs';

// Handlers that keep start-up waiting for `config`: the page stays on its
// loading screen and asks the server nothing. For tests of other regions.
export const HOLD_START = Object.freeze({ config: () => new Promise(() => {}) });
export { signedInOptions, completeSignIn, handoffValue } from './accounts.mjs';
