// devserver for page tests: a local chat server with its test switches, and
// a device token for one of its people.
import { startDevserver } from '../../../devserver/server.mjs';

// options: passed to startDevserver (demo, limits, aiAvailable, ...); control
// is always on. Returns the server; server.tokenFor(userId) issues a device
// token ({token, device, user}) without the sign-in pages.
export async function startChatServer(options = {}) {
  const server = await startDevserver({ port: 0, ...options, control: true });
  server.tokenFor = (user, name = 'Page test') => server.control.issueToken(user, name);
  return server;
}
