// The launcher entry's signals on the test's session bus, as the desktop's
// dock hears them.
import { spawn } from 'node:child_process';

// Every launcher count signalled from now on, in order.
export function watchLauncher() {
  const monitor = spawn('dbus-monitor', ['--session', "type='signal',interface='com.canonical.Unity.LauncherEntry'"], { stdio: ['ignore', 'pipe', 'ignore'] });
  let text = '';
  monitor.stdout.on('data', (chunk) => { text += chunk.toString('utf8'); });
  return {
    counts: () => [...text.matchAll(/string "count"\s+variant\s+int64 (-?\d+)/g)].map((m) => Number(m[1])),
    uris: () => [...text.matchAll(/member=Update\s+string "([^"]*)"/g)].map((m) => m[1]),
    stop: () => monitor.kill(),
  };
}
