// Serves the page's eight assets, joined as the build joins them, from
// 127.0.0.1 with the program's exact content security policy.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { assets } from '../../../tools/join-ui.mjs';

const configPath = fileURLToPath(new URL('../../../config/app.json', import.meta.url));

// The policy the program sends with every asset: the configured policy
// followed by the bridge's origin.
export function contentSecurityPolicy() {
  const app = JSON.parse(readFileSync(configPath, 'utf8'));
  return app.csp + ' ' + app.ipc_origin;
}

const TYPES = {
  html: 'text/html; charset=utf-8',
  js: 'text/javascript; charset=utf-8',
  css: 'text/css; charset=utf-8',
  svg: 'image/svg+xml',
};

// options.override: {name: text} replaces or adds assets (for fixtures).
export async function startAssetServer(options = {}) {
  const files = { ...assets(), ...(options.override || {}) };
  const policy = contentSecurityPolicy();
  const requests = [];
  const server = createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname.slice(1)) || 'index.html';
    requests.push(name);
    if (!Object.prototype.hasOwnProperty.call(files, name)) {
      res.writeHead(404, { 'content-security-policy': policy, 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'content-type': TYPES[name.split('.').pop()] || 'application/octet-stream',
      'content-security-policy': policy,
      'cache-control': 'no-store',
    });
    res.end(files[name]);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: origin + '/index.html',
    policy,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
