// Demonstration data: a few people with known passwords, channels, a direct
// conversation, messages sealed with the page's own library, a reaction and
// a file, an image and a link with its preview card. #general holds more than a page of history over several days, with
// system lines of several kinds.
import { newMember } from './db.mjs';
import { kavriCrypto } from './kcrypto.mjs';
import { sealMessage } from './seed.mjs';
import { pngImage } from './png.mjs';

// The demo accounts' password; a setting (--demo-password or
// DEVSERVER_DEMO_PASSWORD), this value when none is given.
export const DEFAULT_DEMO_PASSWORD = 'kavri-demo-password';

// The password that one demo person had when their keys were made; they have
// the demo password now, so the program asks them once for this one.
export function formerDemoPassword(password) {
  return `before-${password}`;
}

const PEOPLE = [
  { key: 'ada', name: 'Ada Lovelace', email: 'ada@kavri.test', identity: true },
  { key: 'grace', name: 'Grace Hopper', email: 'grace@kavri.test', identity: true },
  { key: 'alan', name: 'Alan Turing', email: 'alan@kavri.test', identity: true },
  // Has an account but has never opened Kavri Chat: no keys yet.
  { key: 'margaret', name: 'Margaret Hamilton', email: 'margaret@kavri.test', identity: false },
  // Changed her password after her keys were made.
  { key: 'katherine', name: 'Katherine Johnson', email: 'katherine@kavri.test', identity: true, passwordChanged: true },
];

// The name of every demo person's other device.
export const OTHER_DEVICE = 'iPhone';

const MINUTE = 60 * 1000;
const DAY = 24 * 60 * MINUTE;

// #general's earlier days: who speaks, then the minutes since the line before.
const HISTORY = [
  ['grace', 'Morning! Coffee machine on the third floor is fixed.', 90],
  ['alan', 'Finally.', 2],
  ['ada', 'Standup moved to 10:30 today.', 40],
  ['grace', 'Works for me.', 3],
  ['alan', 'Same.', 1],
  ['ada', 'Reminder: the design review is on Thursday.', 180],
  ['grace', 'I will bring the new sidebar mock-ups.', 4],
  ['grace', 'And the dark theme, if it is ready by then.', 1],
  ['alan', 'Who owns the release checklist this time?', 240],
  ['ada', 'I do. I will post it here when it is done.', 6],
  ['alan', 'Thanks!', 1],
  ['grace', 'Heads up: the staging server restarts at five.', 300],
  ['ada', 'Noted.', 3],
  ['alan', 'The key export bug is fixed on main.', 600],
  ['grace', 'Nice work.', 2],
  ['ada', 'That one took a while.', 2],
  ['alan', 'It was a timer that assumed a quiet machine.', 4],
  ['ada', 'Good morning, everyone.', 660],
  ['grace', 'Morning!', 1],
  ['alan', 'Morning.', 2],
  ['ada', 'Release checklist is up in the shared folder.', 50],
  ['grace', 'Looks complete to me.', 30],
  ['alan', 'I added the signing step.', 10],
  ['ada', 'Perfect.', 2],
  ['grace', 'Lunch?', 120],
  ['alan', 'Yes, give me five minutes.', 1],
  ['ada', 'Go ahead without me.', 3],
  ['grace', 'The contrast fix for the sidebar is merged.', 200],
  ['ada', 'Looks much better.', 15],
  ['alan', 'Agreed.', 2],
  ['grace', 'Anyone seen the new build times?', 420],
  ['alan', 'Twelve minutes. Down from twenty.', 3],
  ['grace', 'Wow.', 1],
  ['ada', 'The cache finally works.', 2],
  ['ada', 'Morning. Quick call about the beta in a bit?', 560],
  ['grace', 'Sure.', 2],
  ['alan', 'Notes from the call are in the folder.', 30],
  ['ada', 'Thanks, Alan.', 4],
  ['grace', 'Beta invitations go out on Monday.', 90],
  ['ada', 'I will write the announcement.', 5],
  ['alan', 'Let me know if you want a second pair of eyes.', 3],
  ['ada', 'Will do.', 1],
  ['grace', 'Office closes early on Friday.', 150],
  ['alan', 'Good to know.', 20],
  ['ada', 'Draft announcement is ready for review.', 240],
  ['grace', 'Reading it now.', 6],
  ['grace', 'Two small comments, otherwise great.', 9],
  ['ada', 'Fixed both.', 12],
  ['alan', 'Ship it.', 2],
  ['ada', 'Done. Have a good evening, everyone.', 60],
  ['grace', 'You too!', 1],
  ['alan', 'Good night.', 2],
  ['grace', 'Morning. Reading the beta feedback now.', 600],
  ['alan', 'Mostly about the onboarding so far.', 25],
  ['ada', 'Let us collect it in one list.', 5],
  ['grace', 'Started one in the folder.', 3],
  ['alan', 'Added mine.', 40],
  ['ada', 'Thanks. We can go through it together tomorrow.', 30],
];

// System lines between the history's lines: [after line n, record, minutes
// since the line before].
const HISTORY_EVENTS = [
  [3, (p) => ({ event: 'member_added', by: p.ada.user.id, user: p.alan.user.id }), 1],
  [16, (p) => ({ event: 'renamed', by: p.ada.user.id }), 1],
  [34, (p) => ({ event: 'call_started', by: p.ada.user.id, video: true }), 1],
  [35, (p) => ({ event: 'call_ended', by: p.ada.user.id, video: true, seconds: 754 }), 12],
  [43, (p) => ({ event: 'call_started', by: p.grace.user.id, video: false }), 1],
  [44, (p) => ({ event: 'call_ended', by: p.grace.user.id, video: false, seconds: 95 }), 1],
];

// `now` is the demo's present (ms since the epoch): today's messages begin
// three hours before it, and #general's history four days before it.
export async function createDemo({ db, signin, keyring, password, now = Date.now() }) {
  const kc = kavriCrypto();
  const org = db.addOrg({ name: 'Kavri Labs' });
  const people = {};
  const former = formerDemoPassword(password);
  for (const p of PEOPLE) {
    const made = p.passwordChanged ? former : password;
    const { user, keys } = await signin.createAccount({ name: p.name, email: p.email, password: made, org: org.id, identity: p.identity });
    if (p.passwordChanged) await signin.setPassword(user, password);
    people[p.key] = {
      user,
      idv: keys ? 1 : 0,
      priv: keys ? await kc.keysFrom(keys.pkcs8) : null,
      pub: keys ? await kc.importPublic(keys.record) : null,
    };
    if (keys) {
      keyring.addPerson(user.id, { sign: people[p.key].priv.sign, idv: 1 });
      // A second linked device, last used two days ago, so that Devices has
      // one to sign out. Its token is never handed out.
      const { device } = db.addDevice({ user: user.id, name: OTHER_DEVICE });
      device.created_at = new Date(now - 30 * DAY).toISOString();
      device.last_seen_at = new Date(now - 2 * DAY).toISOString();
    }
  }
  let clock = now - 3 * 60 * MINUTE;
  const tick = (minutes) => {
    clock += minutes * MINUTE;
    return clock;
  };

  async function makeChannel({ kind, owner, members, name = '', topic = '', everyone = false }) {
    const uid = kc.uuid();
    const key = await kc.newChannelKey();
    const channel = db.addChannel({ uid, kind, org: org.id, everyone });
    channel.created_at = new Date(tick(1)).toISOString();
    keyring.addChannel(channel.id, { key, uid, version: 1 });
    const all = [owner, ...members.filter((m) => m !== owner)];
    for (const p of all) {
      const member = newMember(p.user.id, p === owner ? 'owner' : 'member');
      channel.members.push(member);
      if (!p.pub) {
        member.awaiting_keys = [1];
        continue;
      }
      const env = await kc.wrapKey({
        channelKey: key,
        channelId: uid,
        version: 1,
        recipientId: p.user.id,
        recipientIdv: p.idv,
        recipientEcdh: p.pub.ecdh,
        wrapperIdv: owner.idv,
        signPrivate: owner.priv.sign,
      });
      channel.envelopes.push({ ...env, wrapped_by: owner.user.id });
    }
    if (kind === 'channel') {
      const sealed = await kc.seal({
        key,
        kind: 'meta',
        channelId: uid,
        version: 1,
        senderId: owner.user.id,
        senderIdv: owner.idv,
        itemId: '',
        payload: { name, topic },
        signPrivate: owner.priv.sign,
      });
      channel.meta = { v: 1, by: owner.user.id, idv: owner.idv, ...sealed };
      db.addMessage({
        channel: channel.id,
        client_id: null,
        sender: owner.user.id,
        sender_identity_version: 0,
        key_version: 1,
        kind: 'system',
        system: { event: 'created', by: owner.user.id },
        created_at: channel.created_at,
      });
    }
    return { channel, key, uid };
  }

  async function post(room, sender, payload, { kind = 'message', minutes = 3, attachments = [] } = {}) {
    const full = kind === 'message' ? { t: payload.t, m: payload.m ?? [], e: payload.e ?? false, ...payload.extra } : payload;
    return sealMessage(db, keyring, { channel: room.channel, sender: sender.user.id, payload: full, at: tick(minutes), kind, attachments });
  }

  function systemLine(room, system, minutes = 1) {
    return db.addMessage({
      channel: room.channel.id,
      client_id: null,
      sender: system.by ?? 0,
      sender_identity_version: 0,
      key_version: 1,
      kind: 'system',
      system,
      created_at: new Date(tick(minutes)).toISOString(),
    });
  }

  const { ada, grace, alan, margaret, katherine } = people;

  // #general began some days ago; Ada has read everything before today.
  clock = now - 4 * DAY;
  const general = await makeChannel({
    kind: 'channel',
    owner: ada,
    members: [grace, alan, katherine],
    name: 'general',
    topic: 'Everything at Kavri Labs',
    everyone: true,
  });
  let lastRead = await post(general, ada, {
    t: 'Welcome to Kavri Chat! This is the development server\u2019s demo data; every message here is end-to-end encrypted.',
  });
  for (const [i, [who, t, minutes]] of HISTORY.entries()) {
    lastRead = await post(general, people[who], { t }, { minutes });
    for (const [after, make, minutes] of HISTORY_EVENTS) if (after === i) systemLine(general, make(people), minutes);
  }
  clock = Math.max(clock, now - 3 * 60 * MINUTE);
  await post(general, grace, { t: 'Hello everyone \ud83d\udc4b' });
  await post(general, alan, { t: `@Ada Lovelace could you share the kickoff notes?`, m: [ada.user.id] });

  const notes = Buffer.from(
    'Kickoff notes\n\n- Ship the desktop client\n- Keep every key on the device\n- Calls go device to device\n',
    'utf8',
  );
  const enc = await kc.encryptFile(notes);
  const blob = db.addAttachment({ channel: general.channel.id, uploader: ada.user.id, bytes: Buffer.from(enc.data) });
  const withFile = await post(
    general,
    ada,
    {
      t: 'Here they are.',
      extra: { f: [{ id: blob.id, n: 'kickoff-notes.txt', s: notes.length, y: 'text/plain', k: enc.key, h: enc.sha }] },
    },
    { attachments: [blob.id] },
  );
  blob.message = withFile.id;
  await post(general, grace, { r: '\ud83d\udc4d', to: withFile.id }, { kind: 'reaction', minutes: 1 });

  // An image, shown in the message, and a link with the preview card its
  // sender's program fetched before sending.
  const mockup = pngImage(640, 360);
  const encImage = await kc.encryptFile(mockup);
  const image = db.addAttachment({ channel: general.channel.id, uploader: grace.user.id, bytes: Buffer.from(encImage.data) });
  const withImage = await post(
    general,
    grace,
    {
      t: 'The new sidebar colours, as promised.',
      extra: { f: [{ id: image.id, n: 'sidebar-colours.png', s: mockup.length, y: 'image/png', k: encImage.key, h: encImage.sha }] },
    },
    { attachments: [image.id] },
  );
  image.message = withImage.id;
  await post(general, alan, {
    t: 'For the docs, we use the reserved example address: https://example.com/',
    extra: {
      lp: {
        u: 'https://example.com/',
        t: 'Example Domain',
        d: 'This domain is for use in documentation examples without needing permission.',
        s: 'example.com',
      },
    },
  });
  // Ada has read up to today; today's messages show as unread for her.
  db.member(general.channel, ada.user.id).last_read_id = lastRead.id;

  const design = await makeChannel({
    kind: 'channel',
    owner: grace,
    members: [ada],
    name: 'design',
    topic: 'Look and feel of the desktop app',
  });
  await post(design, grace, { t: 'Dark theme first draft is in. Thoughts?' });
  await post(design, ada, { t: 'Looks great. The sidebar could use a little more contrast.' });

  const direct = await makeChannel({ kind: 'direct', owner: ada, members: [grace] });
  await post(direct, ada, { t: 'Do you have a minute for a quick call later?' });
  await post(direct, grace, { t: 'Sure, after lunch works.' });

  db.changed();
  return {
    password,
    formerPassword: former,
    org: org.name,
    people: PEOPLE.map((p) => ({ name: p.name, email: p.email, keys: p.identity, passwordChanged: !!p.passwordChanged })),
    ids: Object.fromEntries(Object.entries(people).map(([k, v]) => [k, v.user.id])),
    channels: { general: general.channel.id, design: design.channel.id, direct: direct.channel.id },
    margaret: margaret.user.id,
  };
}
