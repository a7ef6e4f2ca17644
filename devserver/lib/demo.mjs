// Demonstration data: a few people with known passwords, channels, a direct
// conversation, messages sealed with the page's own library, a reaction and
// a file.
import { newMember } from './db.mjs';
import { kavriCrypto } from './kcrypto.mjs';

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

const MINUTE = 60 * 1000;

export async function createDemo({ db, signin, password }) {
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
  }
  let clock = Date.now() - 3 * 60 * MINUTE;
  const tick = (minutes) => {
    clock += minutes * MINUTE;
    return clock;
  };

  async function makeChannel({ kind, owner, members, name = '', topic = '', everyone = false }) {
    const uid = kc.uuid();
    const key = await kc.newChannelKey();
    const channel = db.addChannel({ uid, kind, org: org.id, everyone });
    channel.created_at = new Date(tick(1)).toISOString();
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
    const at = tick(minutes);
    const clientId = kc.uuid();
    const full = kind === 'message' ? { t: payload.t, m: payload.m ?? [], e: payload.e ?? false, ts: at, ...payload.extra } : { ...payload, ts: at };
    const sealed = await kc.seal({
      key: room.key,
      kind: 'msg',
      channelId: room.uid,
      version: 1,
      senderId: sender.user.id,
      senderIdv: sender.idv,
      itemId: clientId,
      payload: full,
      signPrivate: sender.priv.sign,
    });
    return db.addMessage({
      channel: room.channel.id,
      client_id: clientId,
      sender: sender.user.id,
      sender_identity_version: sender.idv,
      key_version: 1,
      kind,
      ...sealed,
      attachments,
      notify: { m: full.m ?? [], e: !!full.e },
      created_at: new Date(at).toISOString(),
    });
  }

  const { ada, grace, alan, margaret, katherine } = people;

  const general = await makeChannel({
    kind: 'channel',
    owner: ada,
    members: [grace, alan, katherine],
    name: 'general',
    topic: 'Everything at Kavri Labs',
    everyone: true,
  });
  const welcome = await post(general, ada, {
    t: 'Welcome to Kavri Chat! This is the development server\u2019s demo data; every message here is end-to-end encrypted.',
  });
  await post(general, grace, { t: 'Hello everyone \ud83d\udc4b' });
  await post(general, grace, { r: '\ud83d\udc4d', to: welcome.id }, { kind: 'reaction', minutes: 1 });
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
  // Ada has read up to the welcome; the rest shows as unread for her.
  db.member(general.channel, ada.user.id).last_read_id = welcome.id;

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
