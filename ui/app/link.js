// Linking this device to an account: the one-time values of a sign-in, the
// sign-in window's outcome, the code exchange and the vault key the sign-in
// pages hand over, wrapped to a key that only this page holds.

import { B, C, thisDevice } from './base.js';
import { explain, failureMessage } from './failures.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  start: null, // start
};

const VERIFIER_BYTES = 48; // 64 base64url characters
const STATE_BYTES = 24; // 32 base64url characters

// The link in progress {verifier, state, resolve, reject}, or null. Page
// memory only: a reload forgets it.
let pendingLink = null;
// The vault key handed over at sign-in {email, key, hkdf}, or null.
export let handedVault = null;
// Why a handed-over key could not be used, or the empty text.
export let handoffProblem = '';

// Forgets the handed-over key (and, with `problem`, why it failed).
export function forgetHandoff({ problem = false } = {}) {
  handedVault = null;
  if (problem) handoffProblem = '';
}

// Starts a link; resolves once the code exchange and the handoff are done
// (start-up then runs again). `prompt` "login" makes the sign-in pages ask
// for the password again.
export async function linkThisMac(prompt) {
  const verifier = C.b64url(C.random(VERIFIER_BYTES));
  const challenge = C.b64url(await C.sha256(verifier));
  const link = { verifier, state: C.b64url(C.random(STATE_BYTES)), resolve: null, reject: null };
  // A later link replaces this one; its caller then waits for ever.
  pendingLink = link;
  const settled = new Promise((resolve, reject) => {
    link.resolve = resolve;
    link.reject = reject;
  });
  let vaultPk = '';
  try {
    vaultPk = await C.handoffStart();
  } catch (error) {
    // The sign-in goes on without a handoff; the key gate asks again later.
    console.warn('Kavri Chat: no handoff key', error);
  }
  try {
    await B.linkStart(challenge, link.state, vaultPk, prompt || '');
  } catch (error) {
    // No window opened: nothing will settle this link.
    link.resolve = null;
    link.reject = null;
    throw error;
  }
  return settled;
}

export async function onLink(payload) {
  const link = pendingLink;
  if (!link) return;
  const outcome = payload && typeof payload === 'object' ? payload : {};
  if (outcome.error !== undefined && outcome.error !== null) {
    pendingLink = null;
    if (link.reject) link.reject(new Error(String(outcome.error)));
    return;
  }
  if (outcome.state !== link.state) return; // another sign-in's outcome
  pendingLink = null;
  try {
    await B.linkFinish(outcome.code, link.verifier);
    await takeHandoff(outcome.vault);
  } catch (error) {
    if (link.reject) link.reject(error);
    return;
  }
  if (link.resolve) link.resolve();
  await links.start();
}


// Opens a handed-over vault value. A value that does not open never fails the
// link: the key gate says why instead.
async function takeHandoff(value) {
  if (!value) return;
  handoffProblem = '';
  try {
    const opened = await C.handoffOpen(value);
    if (opened) handedVault = opened;
  } catch (error) {
    console.warn('Kavri Chat: vault handoff failed', error);
    handoffProblem = failureMessage(error) === 'bad-handoff'
      ? 'Kavri handed a key over, but it was not wrapped for ' + thisDevice() + ' (the sign-in was started elsewhere, or started twice).'
      : 'Kavri handed a key over, but ' + thisDevice() + ' could not keep it: ' + explain(error);
  }
}
