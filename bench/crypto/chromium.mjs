// node bench/crypto/chromium.mjs [--quick]: the page measurement of page.html
// in headless Chromium, served from 127.0.0.1.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { launchBrowser } from '../../tests/page/support/index.mjs';

const ROOT = new URL('../../', import.meta.url);
const SERVED = ['/ui/crypto.js', '/bench/crypto/page.html', '/bench/crypto/measure.js', '/bench/crypto/page.js'];
const server = createServer((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  if (!SERVED.includes(path)) {
    res.writeHead(404);
    return res.end();
  }
  res.writeHead(200, { 'content-type': path.endsWith('.html') ? 'text/html; charset=utf-8' : 'text/javascript; charset=utf-8' });
  res.end(readFileSync(new URL('.' + path, ROOT)));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  const quick = process.argv.includes('--quick') ? '?quick' : '';
  await page.goto(`http://127.0.0.1:${server.address().port}/bench/crypto/page.html${quick}`);
  await page.waitForFunction(() => document.title.startsWith('{'), null, { timeout: 180000 });
  console.log(JSON.stringify(JSON.parse(await page.title()), null, 2));
} finally {
  await browser.close();
  server.close();
}
