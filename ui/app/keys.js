// My account keys: the vault key handed over at sign-in, the identity derived
// from it, registering or checking it against the server's record, carrying
// older keys over once, and keeping the opened keys sealed under the device
// secret so that later launches open them without asking.
//
// `state.keys` holds the private key objects {ecdh, sign} and, once they are
// mine for good, `record`: {version, ecdh, sign}, the public halves of those
// very keys. Wrapping to myself, my pin and my fingerprint come from
// `record`, never from what the server says my keys are.

import { state } from './state.js';
import { decorate } from './counts.js';
import { B, C, busy, deviceKind, h, load, onThisDevice, store } from './base.js';
import { explain, failureMessage, toast } from './failures.js';
import { channelKey, storePins, wrapFor } from './trust.js';
import { gateButton, showGate, startRun, superseded } from './gate.js';
import { forgetHandoff, handedVault, handoffProblem, linkThisMac } from './link.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  enterApp: null, // start
  sortedChannels: null, // sidebar
};

export const KEYS_KEY = 'kavri-chat:keys:';
const IDENTITY_KDF = { alg: 'kavri-identity/v1' };

export const NEEDS_KEY_COPY = 'Kavri Chat needs the key that unlocks your messages, and Kavri did not have it to hand over. ' +
  'Sign in to Kavri once more with your password, and it will. Signed in with a passkey? Set a password in Kavri Zelvane first.';
const NEEDS_KEY_AGAIN = ' Sign in to Kavri once more with your password to hand the key over again.';
const RECOVERY_COPY = 'Your encryption keys come from the password you had before. Enter that previous password once and every ' +
  'conversation is carried over to the keys your new password makes. If your username changed instead, enter your password ' +
  'and the username you used before. If you no longer know it, you can start over with new keys.';
const RECOVERY_NOTE = 'If the password Kavri has for you is not the one these keys were sealed with, sign in to Kavri again ' +
  'with your current password and try once more.';
const RESET_COPY = 'New keys cannot read anything sent before. Each channel appears locked until a teammate in it restores ' +
  'your access, and they will see that your keys changed. Your direct messages need the other person to restore them too.';

export function localKeysKey() {
  return KEYS_KEY + state.config.origin + ':' + state.me.id;
}

// The handed-over vault key {key, hkdf}, only when it is the signed-in
// person's.
export function keptVault() {
  if (!handedVault || !state.me) return null;
  if (handedVault.email !== C.normalEmail(state.me.email)) return null;
  return { key: handedVault.key, hkdf: handedVault.hkdf };
}

// ---------------------------------------------------------------- public halves

function base64Bytes(text) {
  const binary = atob(String(text).replace(/-/g, '+').replace(/_/g, '/'));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function base64Text(bytes) {
  const padded = C.b64url(bytes).replace(/-/g, '+').replace(/_/g, '/');
  return padded + '='.repeat((4 - (padded.length % 4)) % 4);
}

// The public key (base64 SPKI) of a base64 PKCS#8 private key.
async function publicHalf(pkcs8, algorithm, usages) {
  const subtle = crypto.subtle;
  const privateKey = await subtle.importKey('pkcs8', base64Bytes(pkcs8), algorithm, true, usages);
  const { kty, crv, x, y } = await subtle.exportKey('jwk', privateKey);
  const publicKey = await subtle.importKey('jwk', { kty, crv, x, y }, algorithm, true, algorithm.name === 'ECDSA' ? ['verify'] : []);
  return base64Text(new Uint8Array(await subtle.exportKey('spki', publicKey)));
}

// The record {version, ecdh, sign} of the private keys this device holds.
async function heldRecord(pkcs8, version) {
  const [ecdh, sign] = await Promise.all([
    publicHalf(pkcs8.ecdh, { name: 'ECDH', namedCurve: 'P-256' }, ['deriveBits']),
    publicHalf(pkcs8.sign, { name: 'ECDSA', namedCurve: 'P-256' }, ['sign']),
  ]);
  return { version, ecdh, sign };
}

// ---------------------------------------------------------------- registering and adopting

function keysRefused() {
  return new Error('The server did not keep the keys made ' + onThisDevice() + ', so Kavri Chat did not use them.');
}

// Publishes the derived record (replacing my keys when `reset`). The answer is
// taken only when it holds the very keys that were sent.
async function registerIdentity(derived, reset) {
  const { ecdh, sign } = derived.record;
  const body = reset
    ? { reset: true, ecdh, sign, sealed: '', kdf: IDENTITY_KDF }
    : { ecdh, sign, sealed: '', kdf: IDENTITY_KDF };
  const answer = await B.api('POST', 'identity', body);
  if (!answer || !C.sameKeys(answer, derived.record) || !Number.isSafeInteger(answer.version) || answer.version < 1) {
    throw keysRefused();
  }
  return answer;
}

// Takes keys into use and keeps them on this device. `record` is my identity
// record on the server; it must carry the public halves of `pkcs8`, or
// nothing is taken. Answers false when a later start-up run took over.
async function adoptKeys(record, pkcs8, keys) {
  const run = startRun;
  const held = await heldRecord(pkcs8, record.version);
  if (!C.sameKeys(record, held)) throw keysRefused();
  const fingerprint = await C.fingerprint(held);
  let kept = null;
  let keepFailure = null;
  try {
    kept = await C.storeLocal(pkcs8, await B.deviceSecret(), state.me.id, record.version);
  } catch (error) {
    keepFailure = error;
  }
  if (superseded(run)) return false;

  state.identity = record;
  state.keys = { ecdh: keys.ecdh, sign: keys.sign, record: held };
  state.channelKeys.clear();
  if (kept) store(localKeysKey(), kept);
  const mine = state.users.get(state.me.id);
  if (mine) mine.identity = { version: held.version, ecdh: held.ecdh, sign: held.sign };
  state.pins[state.me.id] = { v: held.version, fp: fingerprint, verified: true };
  storePins();
  if (keepFailure) {
    console.warn('Kavri Chat: the keys could not be kept', keepFailure);
    toast('Your keys could not be kept ' + onThisDevice() + ', so the next launch signs in to Kavri again. ' + explain(keepFailure), 'error');
  }
  return true;
}

// Opens the keys kept under the device secret; true when they are open.
export async function restoreLocalKeys() {
  const run = startRun;
  const entry = localKeysKey();
  const kept = load(entry, null);
  if (!kept || !state.identity || kept.v !== state.identity.version) return false;
  try {
    const opened = await C.loadLocal(kept, await B.deviceSecret(), state.me.id);
    const held = await heldRecord(opened.pkcs8, kept.v);
    if (superseded(run)) return false;
    state.keys = { ecdh: opened.keys.ecdh, sign: opened.keys.sign, record: held };
    state.channelKeys.clear();
    return true;
  } catch (error) {
    if (superseded(run)) return false;
    console.warn('Kavri Chat: the keys kept ' + onThisDevice() + ' did not open', error);
    store(entry, undefined);
    return false;
  }
}

// ---------------------------------------------------------------- what a vault key leads to

export async function resolveKeys(vault) {
  const run = startRun;
  const derived = await C.deriveIdentity(vault.hkdf);
  if (superseded(run)) return;
  const server = state.identity;
  if (!server || C.sameKeys(server, derived.record)) {
    const record = server || (await registerIdentity(derived, false));
    if (superseded(run)) return;
    if (await adoptKeys(record, derived.pkcs8, await C.keysFrom(derived.pkcs8))) await links.enterApp();
    return;
  }
  if (C.isLegacy(server)) {
    showMigrate(vault);
    return;
  }
  if (server.sealed) {
    let opened;
    try {
      opened = await C.unlockIdentity(server, vault.key, state.me.id);
    } catch (error) {
      if (failureMessage(error) !== 'wrong-password') throw error;
      if (!superseded(run)) showRecovery(vault);
      return;
    }
    if (!superseded(run)) await migrateKeys(opened, derived);
    return;
  }
  showRecovery(vault);
}

// The previous identity's {pkcs8, keys}, opened with a previous password
// under my address and, when given, a former one.
async function openPrevious(password, formerEmail) {
  const record = state.identity;
  const addresses = [state.me.email];
  if (formerEmail && C.normalEmail(formerEmail) !== C.normalEmail(state.me.email)) addresses.push(formerEmail);
  for (const address of addresses) {
    const keys = await C.passwordKeys(address, password);
    if (record.sealed) {
      try {
        return await C.unlockIdentity(record, keys.vault, state.me.id);
      } catch (error) {
        if (failureMessage(error) !== 'wrong-password') throw error;
        continue;
      }
    }
    const derived = await C.deriveIdentity(keys.hkdf);
    if (C.sameKeys(derived.record, record)) return { pkcs8: derived.pkcs8, keys: await C.keysFrom(derived.pkcs8) };
  }
  throw new Error('wrong-password');
}

// Replaces my identity with the derived one and carries every channel key
// the previous keys open over to it.
async function migrateKeys(opened, derived) {
  const run = startRun;
  const previousVersion = state.identity ? state.identity.version : 0;
  const before = state.keys;
  const previous = { ecdh: opened.keys.ecdh, sign: opened.keys.sign };
  // Channel keys are unwrapped with the previous keys; no key opened under
  // them is reused under the new ones.
  state.keys = previous;
  state.channelKeys.clear();
  const putBack = () => {
    if (state.keys !== previous) return;
    state.keys = before;
    state.channelKeys.clear();
  };

  const carried = [];
  try {
    for (const channel of links.sortedChannels()) {
      const versions = [];
      for (let version = 1; version <= channel.key_version; version++) {
        const key = await channelKey(channel, version);
        if (key) versions.push({ version, key });
      }
      if (versions.length) carried.push({ id: channel.id, versions });
    }
    if (superseded(run)) return putBack();
    const record = await registerIdentity(derived, true);
    if (superseded(run)) return putBack();
    if (!(await adoptKeys(record, derived.pkcs8, await C.keysFrom(derived.pkcs8)))) return putBack();
  } catch (error) {
    putBack();
    throw error;
  }

  let failed = 0;
  for (const { id, versions } of carried) {
    const channel = state.channels.get(id);
    try {
      const envelopes = [];
      for (const { version, key } of versions) envelopes.push(await wrapFor(state.me.id, channel, key, version));
      const fresh = await B.api('POST', 'channels/' + id + '/envelopes', { envelopes });
      if (superseded(run)) return;
      state.channels.set(fresh.id, decorate(fresh, state.channels.get(fresh.id)));
    } catch (error) {
      if (superseded(run)) return;
      failed++;
      console.warn('Kavri Chat: the keys of conversation ' + id + ' could not be carried over', error);
    }
  }
  if (superseded(run)) return;
  await links.enterApp();
  if (failed) {
    toast(failed + ' conversation' + (failed === 1 ? '' : 's') + ' could not be carried over (keys from version ' +
      previousVersion + '). Someone in each can restore your access.', 'error');
  } else if (carried.length) {
    toast('Your conversations were carried over to your new keys.');
  }
}

// ---------------------------------------------------------------- gates

function passwordField(placeholder, autocomplete) {
  return h('input', {
    type: 'password',
    required: true,
    placeholder,
    'aria-label': placeholder,
    autocomplete: autocomplete || 'current-password',
  });
}

// A gate form: its fields, then a full-width submit button that shows
// `waiting` while `submit` runs. `submit` answers the sentence to show for a
// failure it knows; other failures are explained.
function gateForm(run, setError, fields, label, waiting, submit, known) {
  const button = h('button', { class: 'primary wide', type: 'submit', text: label });
  const form = h('form', {
    class: 'gate-form',
    onsubmit: async (event) => {
      event.preventDefault();
      if (button.disabled) return;
      setError('');
      busy(button, true, waiting);
      try {
        await submit();
      } catch (error) {
        if (superseded(run)) return;
        busy(button, false);
        setError(known[failureMessage(error)] || explain(error));
      }
    },
  }, fields, button);
  return form;
}

export function showNeedsKey(note) {
  const run = startRun;
  const problem = note || handoffProblem;
  showGate({
    title: 'One more step',
    copy: problem ? problem + NEEDS_KEY_AGAIN : NEEDS_KEY_COPY,
    render(card, setError) {
      const button = gateButton('Sign in to Kavri with your password', 'primary wide', async () => {
        setError('');
        busy(button, true, 'Waiting for Kavri…');
        try {
          await B.signOut(); // ends this device's earlier link
        } catch (_) {
          // Signed out already, or not: the sign-in links it afresh.
        }
        try {
          await linkThisMac('login');
        } catch (error) {
          if (superseded(run)) return;
          busy(button, false);
          setError(failureMessage(error) === 'cancelled' ? '' : explain(error));
        }
      });
      card.appendChild(button);
    },
  });
}

function showRecovery(vault) {
  const run = startRun;
  showGate({
    title: 'Your password changed',
    copy: RECOVERY_COPY,
    render(card, setError) {
      const password = passwordField('Previous password');
      const former = h('input', {
        type: 'email',
        placeholder: 'Username you used before (only if it changed)',
        'aria-label': 'Username you used before, only if it changed',
        autocomplete: 'off',
        autocapitalize: 'off',
        spellcheck: 'false',
      });
      card.appendChild(gateForm(run, setError, [password, former], 'Carry my keys over', 'Opening keys…', async () => {
        const opened = await openPrevious(password.value, former.value.trim());
        const derived = await C.deriveIdentity(vault.hkdf);
        if (!superseded(run)) await migrateKeys(opened, derived);
      }, { 'wrong-password': 'That password does not open your keys either.' }));
      card.appendChild(gateButton('Start over with new keys', 'link', () => showReset(vault)));
      card.appendChild(gateButton('Sign in to Kavri again', 'link', () => {
        forgetHandoff();
        showNeedsKey(RECOVERY_NOTE);
      }));
    },
  });
}

function showMigrate(vault) {
  const run = startRun;
  showGate({
    title: 'Move your keys to your password',
    copy: 'Your encryption keys were sealed with a separate passphrase. Enter it one last time; from now on your ' +
      'Kavri Chat password unlocks them, and nothing asks for it again on this ' + deviceKind() + '.',
    render(card, setError) {
      const passphrase = passwordField('Previous passphrase');
      card.appendChild(gateForm(run, setError, [passphrase], 'Move my keys', 'Opening keys…', async () => {
        const opened = await C.unlockLegacy(state.identity, passphrase.value, state.me.id);
        const derived = await C.deriveIdentity(vault.hkdf);
        if (!superseded(run)) await migrateKeys(opened, derived);
      }, { 'wrong-passphrase': 'That passphrase does not unlock your keys.' }));
      card.appendChild(gateButton('I forgot my passphrase', 'link', () => showReset(vault)));
    },
  });
}

function showReset(vault) {
  const run = startRun;
  showGate({
    title: 'Start over with new keys',
    copy: RESET_COPY,
    render(card, setError) {
      const button = gateButton('Replace my keys', 'danger wide', async () => {
        setError('');
        busy(button, true, 'Replacing keys…');
        try {
          const derived = await C.deriveIdentity(vault.hkdf);
          const record = await registerIdentity(derived, true);
          if (superseded(run)) return;
          if (await adoptKeys(record, derived.pkcs8, await C.keysFrom(derived.pkcs8))) await links.enterApp();
        } catch (error) {
          if (superseded(run)) return;
          busy(button, false);
          setError(explain(error));
        }
      });
      card.appendChild(button);
      card.appendChild(gateButton('Back', 'link', async () => {
        try {
          await resolveKeys(vault);
        } catch (error) {
          if (!superseded(run)) showNeedsKey(explain(error));
        }
      }));
    },
  });
}
