// Signed-in pages against devserver: a person's keys kept on "this device"
// so that start-up opens them at once, and a sign-in completed the way the
// sign-in window completes it.
import { kavriCrypto, wrapVaultForHandoff } from '../../../devserver/lib/kcrypto.mjs';
import { DEVICE_SECRET, refuse } from './shell.mjs';

const API_PREFIX = '/api/chat/v1/';

// Page options for a person of devserver (a keyed person of the test kit)
// whose keys this device keeps: start-up goes straight to the app.
export async function signedInOptions(server, person, extra = {}) {
  const kept = await kavriCrypto().storeLocal(person.pkcs8, DEVICE_SECRET, person.id, person.idv);
  return {
    server: server.origin,
    token: person.token,
    ...extra,
    storage: { [`kavri-chat:keys:${server.origin}:${person.id}`]: kept, ...(extra.storage || {}) },
  };
}

const answered = new WeakSet();

// Completes the sign-in that the page started with link_start, as the
// sign-in window does: devserver's sign-in page with the address and
// password, then the `link` event with the code, the state and the vault key
// wrapped to the page's handoff key. link_finish makes the real code
// exchange and signs the stand-in in with the new device token.
// `handoff(value, {vaultPk})` may replace the handed-over value (null: none).
export async function completeSignIn({ shell, emit }, server, { email, password, handoff }) {
  const start = await shell.waitForCall('link_start', (call) => !answered.has(call), 15000);
  answered.add(start);
  const { challenge, state, vaultPk } = start.args;
  const form = new URLSearchParams({ challenge, state, device: 'Mac', email, password });
  if (vaultPk) form.set('vault_pk', vaultPk);
  const page = await fetch(new URL('/account/link/', server.origin), {
    method: 'POST',
    body: form,
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
  });
  if (page.status !== 303) throw new Error(`the sign-in page answered ${page.status}`);
  const done = new URL(page.headers.get('location'), server.origin);
  let vault = done.hash.startsWith('#vault=') ? done.hash.slice('#vault='.length) : '';
  if (handoff) vault = await handoff(vault, { vaultPk });

  shell.on('link_finish', async ({ code, verifier }) => {
    const reply = await fetch(new URL(API_PREFIX + 'link/exchange', server.origin), {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ code, device_name: 'Mac', verifier }),
    });
    const body = await reply.json();
    if (!reply.ok) return refuse(body.error.message);
    shell.token = body.token;
    return { user: body.user };
  });
  const payload = { code: done.searchParams.get('code'), state: done.searchParams.get('state') };
  if (vault) payload.vault = vault;
  await emit('link', payload);
  return payload;
}

// A handed-over value of `vaultBytes` for `email`, wrapped to `publicKey`
// (base64url SPKI): for handoffs meant for another address or another key.
export function handoffValue(vaultBytes, email, publicKey) {
  return wrapVaultForHandoff(vaultBytes, email, publicKey);
}
