// The live demo companion: Grace is online, answers what Ada writes to her,
// and now and then writes in #general, every third time mentioning Ada; all
// of it sealed so that Ada's keys open it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startTestServer, call, connect } from '../testkit.mjs';
import { kavriCrypto } from '../lib/kcrypto.mjs';

async function unlock(kc, email, password) {
  const { hkdf } = await kc.passwordKeys(email, password);
  const { record, pkcs8 } = await kc.deriveIdentity(hkdf);
  return { record, keys: await kc.keysFrom(pkcs8) };
}

// Opens a message of a demo conversation with the key the server keeps for it.
async function openMessage(server, kc, message, signPublic) {
  const room = server.keyring.channels.get(message.channel);
  return kc.open({
    key: room.key, kind: 'msg', channelId: room.uid, version: message.key_version, senderId: message.sender,
    senderIdv: message.sender_identity_version, itemId: message.client_id, iv: message.iv, ct: message.ct, sig: message.sig,
    signPublic,
  });
}

test('the companion answers Ada in their direct conversation and writes in #general, sometimes mentioning her', async () => {
  const kc = kavriCrypto();
  const server = await startTestServer({ demo: true, companion: { replyAfterMs: [20, 60], postEveryMs: [40, 80] } });
  try {
    assert.equal(server.companion, true);
    const { ids, channels, password } = server.demo;
    const ada = server.control.issueToken(ids.ada, 'Mac');
    const socket = await connect(server, ada.token);
    const grace = await kc.importPublic((await unlock(kc, 'grace@kavri.test', password)).record);
    const me = await unlock(kc, 'ada@kavri.test', password);
    const fromGrace = (channel) => (e) => e.type === 'message' && e.channel === channel && e.message.sender === ids.grace;

    // She types, then answers.
    const room = server.keyring.channels.get(channels.direct);
    const clientId = crypto.randomUUID();
    const sealed = await kc.seal({
      key: room.key, kind: 'msg', channelId: room.uid, version: 1, senderId: ids.ada, senderIdv: 1,
      itemId: clientId, payload: { t: 'Are you there?', m: [], e: false, ts: Date.now() }, signPrivate: me.keys.sign,
    });
    const from = socket.events.length;
    const posted = await call(server, ada.token, 'POST', `channels/${channels.direct}/messages`, {
      client_id: clientId, key_version: 1, sender_identity_version: 1, ...sealed, attachments: [], kind: 'message', notify: { m: [], e: false },
    });
    assert.equal(posted.status, 200);
    await socket.waitFor((e) => e.type === 'typing' && e.channel === channels.direct && e.user === ids.grace, { from });
    const reply = await socket.waitFor(fromGrace(channels.direct), { from });
    const answer = await openMessage(server, kc, reply.message, grace.sign);
    assert.equal(typeof answer.t, 'string');
    assert.ok(answer.t.length > 0);

    // #general: three of hers, the third mentions Ada, each opens.
    const said = [];
    for (let n = 0; n < 3; n++) {
      const event = await socket.waitFor((e) => fromGrace(channels.general)(e) && !said.includes(e));
      said.push(event);
    }
    const payloads = await Promise.all(said.map((e) => openMessage(server, kc, e.message, grace.sign)));
    assert.deepEqual(payloads.map((p) => p.m), [[], [], [ids.ada]]);
    assert.ok(payloads[2].t.startsWith('@Ada Lovelace '));
    socket.close();
  } finally {
    await server.close();
  }
});

test('without the demo people the companion stays quiet', async () => {
  const server = await startTestServer({ companion: true });
  try {
    assert.equal(server.companion, false);
  } finally {
    await server.close();
  }
});
