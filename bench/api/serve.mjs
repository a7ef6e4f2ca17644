// Starts devserver for the API benchmark: one person with a device token and
// a conversation of their own. Prints one JSON line {url, token, device,
// user, channel}, then serves until stdin closes or a signal arrives.
import { startTestServer, person, channel } from '../../devserver/testkit.mjs';

const server = await startTestServer();
const ada = await person(server, 'Bench Ada');
const room = await channel(ada, []);
process.stdout.write(JSON.stringify({ url: server.url, token: ada.token, device: ada.device, user: ada.id, channel: room.id }) + '\n');

const stop = async () => {
  await server.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdin.on('end', stop);
process.stdin.resume();
