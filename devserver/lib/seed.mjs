// Sealed messages in bulk: a conversation with a long history from several
// senders over several days, sealed with the page's own library as the
// program seals them. Only conversations whose key this server was given (the
// demonstration's, or ones a test kit registered) can be seeded.
import { kavriCrypto } from './kcrypto.mjs';
import { HttpError } from './api.mjs';

const DAY_MS = 24 * 60 * 60 * 1000;
const MAX_SEEDED = 20000;

// Keys this server holds in memory only: channel keys by channel id, and the
// signing keys of people by user id. Never written to the data file.
export class Keyring {
  constructor() {
    this.channels = new Map();
    this.people = new Map();
  }

  // key: the channel key (an AES-GCM CryptoKey); uid: the channel's uid.
  addChannel(channelId, { key, uid, version = 1 }) {
    this.channels.set(channelId, { key, uid, version });
  }

  // sign: the person's ECDSA signing key (a private CryptoKey); idv: the
  // identity version it belongs to.
  addPerson(userId, { sign, idv }) {
    this.people.set(userId, { sign, idv });
  }
}

// One sealed message of kind "message" (or "reaction") from `sender`, as the
// program would post it; stored with the time `at` (milliseconds) and the
// client id given, or a new one.
export async function sealMessage(db, keyring, { channel, sender, payload, at, kind = 'message', attachments = [], clientId = kavriCrypto().uuid() }) {
  const kc = kavriCrypto();
  const room = keyring.channels.get(channel.id);
  const person = keyring.people.get(sender);
  const full = { ...payload, ts: at };
  const sealed = await kc.seal({
    key: room.key,
    kind: 'msg',
    channelId: room.uid,
    version: room.version,
    senderId: sender,
    senderIdv: person.idv,
    itemId: clientId,
    payload: full,
    signPrivate: person.sign,
  });
  return db.addMessage({
    channel: channel.id,
    client_id: clientId,
    sender,
    sender_identity_version: person.idv,
    key_version: room.version,
    kind,
    ...sealed,
    attachments,
    notify: { m: Array.isArray(full.m) ? full.m : [], e: !!full.e },
    created_at: new Date(at).toISOString(),
  });
}

const LINES = [
  'Morning! Picking up where we left off yesterday.',
  'The build is green again.',
  'Can someone look at the flaky test in the sync suite?',
  'On it.',
  'Found it: a timer that assumed a quiet machine.',
  'Nice catch.',
  'Draft of the release notes is in the shared folder.',
  'I left a few comments on the wording.',
  'Lunch?',
  'Back in ten.',
  'Does anyone remember why we pinned that version?',
  'It broke key export on older systems. Still does.',
  'Let\u2019s keep it then, with a note.',
  'Shipping the beta to the team this afternoon.',
  'Thanks, everyone. Good week.',
];

// `count` messages over `days` days ending at `end` (ms, default now), from
// `senders` (user ids; default every member whose key this server holds),
// a sender keeping the word for one to three messages in a row.
export async function seedMessages(db, keyring, { channel: channelId, count, days = 5, senders, end = Date.now() } = {}) {
  const channel = db.channelById.get(Number(channelId));
  if (!channel) throw new HttpError(404, 'not_found', 'No such conversation.');
  if (!keyring.channels.has(channel.id)) throw new HttpError(409, 'no_key', 'This server does not hold that conversation\u2019s key.');
  const n = Number(count);
  if (!Number.isInteger(n) || n < 1 || n > MAX_SEEDED) throw new HttpError(400, 'bad_request', `count must be a whole number from 1 to ${MAX_SEEDED}.`);
  const span = Number(days) * DAY_MS;
  if (!(span > 0)) throw new HttpError(400, 'bad_request', 'days must be above 0.');
  const wanted = Array.isArray(senders) ? senders.map(Number) : channel.members.map((m) => m.user);
  const people = wanted.filter((id) => keyring.people.has(id) && db.member(channel, id));
  if (!people.length) throw new HttpError(409, 'no_key', 'This server holds no member\u2019s signing key for that conversation.');

  const start = Number(end) - span;
  const step = span / n;
  let turn = 0;
  let left = 0;
  let first = null;
  let last = null;
  for (let i = 0; i < n; i++) {
    if (left === 0) {
      turn = (turn + 1) % people.length;
      left = 1 + (i % 3);
    }
    left -= 1;
    const message = await sealMessage(db, keyring, {
      channel,
      sender: people[turn],
      payload: { t: `${LINES[i % LINES.length]} (${i + 1} of ${n})`, m: [], e: false },
      at: Math.round(start + step * (i + 1)),
    });
    first = first || message;
    last = message;
  }
  return { channel: channel.id, count: n, first: first.id, last: last.id };
}
