// Installing the program like a Linux application: the install step lays
// out the program, a valid desktop entry, the icons and valid metainfo below
// DESTDIR; the installed program runs with the build folder out of sight;
// uninstall takes it all away again. And `make appimage`'s image starts the
// program and shows the gate, here without FUSE (extract-and-run).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Program, tempHome, mainWindowId } from './support/program.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = join(root, 'build');
const app = JSON.parse(readFileSync(join(root, 'config', 'app.json'), 'utf8'));
const prefix = /CMAKE_INSTALL_PREFIX:PATH=(.*)/.exec(readFileSync(join(build, 'CMakeCache.txt'), 'utf8'))[1];

let stage;
before(() => {
  stage = tempHome('kavri-install-');
  execFileSync('cmake', ['--install', build, '--strip'], { env: { ...process.env, DESTDIR: stage.dir }, stdio: 'ignore' });
});
after(() => stage?.cleanup());

const installed = (path) => join(stage.dir, prefix, path);

function files(dir) {
  return readdirSync(dir, { recursive: true }).filter((f) => statSync(join(dir, f)).isFile()).sort();
}

// A PNG's width and height, from its header.
function pngSize(file) {
  const bytes = readFileSync(file);
  assert.equal(bytes.toString('latin1', 1, 4), 'PNG', file);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

test('the install lays out the program, a valid desktop entry, icons and valid metainfo', () => {
  const desktop = installed(join('share', 'applications', app.desktop_file));
  const metainfo = installed(join('share', 'metainfo', `${app.identifier}.metainfo.xml`));
  // Each validator fails (non-zero) on an error; the test fails with its words.
  execFileSync('desktop-file-validate', [desktop]);
  execFileSync('appstreamcli', ['validate', '--no-net', '--pedantic', metainfo], { encoding: 'utf8' });

  const entry = Object.fromEntries(readFileSync(desktop, 'utf8').split('\n').filter((l) => l.includes('='))
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  assert.equal(entry.Name, app.product);
  assert.equal(entry.Exec, join(prefix, 'bin', 'kavri-chat'));
  assert.ok(statSync(join(stage.dir, entry.Exec)).mode & 0o111, 'the entry starts the installed program');
  assert.equal(entry.StartupWMClass, app.identifier);
  assert.equal(entry.Categories, 'Network;InstantMessaging;Chat;');

  const info = readFileSync(metainfo, 'utf8');
  assert.match(info, new RegExp(`<release version="${app.version.replace(/\./g, '\\.')}" date="${app.release_date}"/>`));
  assert.match(info, new RegExp(`<launchable type="desktop-id">${app.desktop_file}</launchable>`));
  assert.match(info, /<image>https:\/\/[^<]+\/general-light\.png<\/image>/);

  const icons = installed(join('share', 'icons', 'hicolor'));
  assert.ok(existsSync(join(icons, 'scalable', 'apps', `${entry.Icon}.svg`)));
  for (const size of [16, 24, 32, 48, 64, 128, 256, 512]) {
    assert.deepEqual(pngSize(join(icons, `${size}x${size}`, 'apps', `${entry.Icon}.png`)), [size, size]);
  }
});

test('the installed program starts with the build folder out of sight, and its window names its desktop entry', async () => {
  const home = tempHome();
  // The build folder is covered by an empty one in a mount namespace of the program's own.
  const wrap = ['unshare', '-m', '--', 'sh', '-c', 'mount -t tmpfs none "$0" && exec "$@"', build];
  const program = await Program.start({ dataHome: home.dir, program: installed(join('bin', 'kavri-chat')), wrap });
  try {
    await program.waitFor('document.body.dataset.screen === "gate"');
    const wmClass = execFileSync('xprop', ['-id', mainWindowId(), 'WM_CLASS'], { encoding: 'utf8' });
    assert.equal(wmClass.trim(), `WM_CLASS(STRING) = "${app.identifier}", "${app.identifier}"`);
  } finally {
    await program.stop();
    home.cleanup();
  }
});

test('uninstall removes every file the install laid down', () => {
  assert.ok(files(stage.dir).length > 10);
  execFileSync('ninja', ['-C', build, 'uninstall'], { env: { ...process.env, DESTDIR: stage.dir }, stdio: 'ignore' });
  assert.deepEqual(files(stage.dir), []);
});

test('make appimage makes an image that shows the gate, also run without FUSE', async () => {
  execFileSync('ninja', ['-C', build, 'appimage'], { stdio: 'ignore' });
  const image = join(build, `Kavri_Chat-${app.version}-x86_64.AppImage`);
  const home = tempHome();
  const program = await Program.start({ dataHome: home.dir, program: image, env: { APPIMAGE_EXTRACT_AND_RUN: '1' } });
  try {
    await program.waitFor('document.body.dataset.screen === "gate"');
    const config = await program.exec('return await window.__KAVRI_SHELL__.invoke("config", {})');
    assert.equal(config.version, app.version);
  } finally {
    await program.stop();
    home.cleanup();
  }
});
