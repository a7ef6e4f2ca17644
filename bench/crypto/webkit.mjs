// node bench/crypto/webkit.mjs [--quick]: the same measurement inside the
// program's own WebKitGTK page (run under an X display). The measuring code
// travels as the automation script: the page's policy evaluates no text.
import { readFileSync } from 'node:fs';
import { Program, tempHome } from '../../tests/e2e/support/program.mjs';

const measure = readFileSync(new URL('measure.js', import.meta.url), 'utf8');
const quick = process.argv.includes('--quick');
const home = tempHome();
const program = await Program.start({ dataHome: home.dir });
try {
  const result = await program.exec(`${measure}
    const r = await window.KavriCryptoBench.run(window.KavriCrypto, ${JSON.stringify(quick ? { rounds: 1, ms: 100 } : {})});
    r.engine = navigator.userAgent;
    return r;`);
  console.log(JSON.stringify(result, null, 2));
  for (const [name, ratio] of [['seal', result.seal_ratio], ['open', result.open_ratio]]) {
    if (ratio < 0.9) console.error(`${name}: ${ratio} of the bare operations' rate (under 0.9)`);
  }
} finally {
  await program.stop();
  home.cleanup();
}
