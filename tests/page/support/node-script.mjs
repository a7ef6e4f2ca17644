// Runs one of the page's plain scripts in a fresh Node context, for unit
// tests outside a browser. `globals` become the context's globals (for
// example __KAVRI_SHELL__); the context is returned, so the script's global
// (KavriBridge, KavriCrypto) is a member of it. Objects made inside come from
// the context's own realm: compare errors by name and message, not instanceof.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const uiFolder = fileURLToPath(new URL('../../../ui/', import.meta.url));

export function loadScript(name, globals = {}) {
  const context = vm.createContext({
    console,
    crypto: globalThis.crypto,
    TextEncoder,
    TextDecoder,
    atob,
    btoa,
    setTimeout,
    clearTimeout,
    ...globals,
  });
  context.window = context;
  vm.runInContext(readFileSync(uiFolder + name, 'utf8'), context, { filename: name });
  return context;
}
