#!/usr/bin/env node
// Command line of the Kavri Chat development server.
//
//   node devserver/main.mjs [--port N] [--host H] [--demo] [--data FILE]
//                           [--control] [--second-port N] [--demo-password P]
//
// Prints the server's address on its first line. The control switches under
// /__control/ exist only with --control (or DEVSERVER_CONTROL=1).
import { parseArgs } from 'node:util';
import { startDevserver } from './server.mjs';

const USAGE =
  'usage: node devserver/main.mjs [--port N] [--host H] [--demo] [--data FILE] [--control] [--second-port N] [--demo-password P]';

function fail(message) {
  console.error(`devserver: ${message}\n${USAGE}`);
  process.exit(2);
}

let args;
try {
  args = parseArgs({
    options: {
      port: { type: 'string', default: '8787' },
      host: { type: 'string', default: '127.0.0.1' },
      'second-port': { type: 'string', default: '0' },
      demo: { type: 'boolean', default: false },
      data: { type: 'string' },
      control: { type: 'boolean', default: false },
      'demo-password': { type: 'string' },
      verbose: { type: 'boolean', default: false },
      help: { type: 'boolean', default: false },
    },
    strict: true,
  }).values;
} catch (error) {
  fail(error.message);
}
if (args.help) {
  console.log(USAGE);
  process.exit(0);
}

const port = Number(args.port);
const secondPort = Number(args['second-port']);
if (!Number.isInteger(port) || port < 0 || port > 65535) fail(`bad --port ${args.port}`);
if (!Number.isInteger(secondPort) || secondPort < 0 || secondPort > 65535) fail(`bad --second-port ${args['second-port']}`);

const control = args.control || process.env.DEVSERVER_CONTROL === '1';

let server;
try {
  server = await startDevserver({
    port,
    host: args.host,
    secondPort,
    data: args.data || null,
    demo: args.demo,
    control,
    demoPassword: args['demo-password'] || process.env.DEVSERVER_DEMO_PASSWORD || undefined,
    quiet: !args.verbose,
  });
} catch (error) {
  fail(error.message);
}

console.log(server.url);
if (server.demo) {
  if (server.demo.fromFile) {
    console.log(`demo data from ${args.data}; demo password: ${server.demo.password}`);
  } else {
    console.log(`demo people (password "${server.demo.password}"):`);
    for (const p of server.demo.people) {
      let note = '';
      if (!p.keys) note = ' (has not opened Kavri Chat yet)';
      else if (p.passwordChanged) note = ' (keys made under the former password below)';
      console.log(`  ${p.name} <${p.email}>${note}`);
    }
  }
  console.log(`former password of the person whose password changed: ${server.demo.formerPassword}`);
}
if (control) console.log(`control switches at ${server.url}__control/`);
if (args.data) console.log(`data kept in ${args.data}`);

let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  await server.close();
  process.exit(0);
}
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
