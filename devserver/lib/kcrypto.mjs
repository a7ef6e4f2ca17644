// The page's own cryptography library (ui/crypto.js), loaded into Node, and
// the two things the sign-in pages do on the service's side: deriving the
// vault key from an address and password, and wrapping it for the handoff key
// the program sent.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { webcrypto, pbkdf2, hkdf } from 'node:crypto';
import { promisify } from 'node:util';

const pbkdf2Async = promisify(pbkdf2);
const hkdfAsync = promisify(hkdf);
const subtle = webcrypto.subtle;

export const CRYPTO_JS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui/crypto.js');

// Parameters the sign-in pages share with the program's password derivation.
const PBKDF2_ITERATIONS = 600000;
const PASSWORD_SALT = 'lumo/keyphrase/w5|';
const VAULT_INFO = 'kavri/vault/v1';
const HANDOFF_INFO = 'kavri/vault-handoff/v1';

let loaded = null;

// KavriCrypto from ui/crypto.js, evaluated once in this process.
export function kavriCrypto() {
  if (loaded) return loaded;
  if (!globalThis.crypto) globalThis.crypto = webcrypto;
  const text = fs.readFileSync(CRYPTO_JS, 'utf8');
  vm.runInThisContext(text, { filename: CRYPTO_JS });
  if (!globalThis.KavriCrypto || typeof globalThis.KavriCrypto.deriveIdentity !== 'function') {
    throw new Error(`${CRYPTO_JS} did not define KavriCrypto`);
  }
  loaded = globalThis.KavriCrypto;
  return loaded;
}

export function normalEmail(email) {
  return kavriCrypto().normalEmail(email);
}

// The 32 raw bytes of the account's vault key: PBKDF2 of the password, then
// HKDF with the vault label. The program derives the same bytes (and never
// sees them); the tests check the two against each other.
export async function vaultKeyBytes(email, password, iterations = PBKDF2_ITERATIONS) {
  const secret = Buffer.from(String(password ?? '').normalize('NFKC'), 'utf8');
  const salt = Buffer.from(PASSWORD_SALT + normalEmail(email), 'utf8');
  const root = await pbkdf2Async(secret, salt, iterations, 32, 'sha256');
  const vault = Buffer.from(await hkdfAsync('sha256', root, Buffer.alloc(0), VAULT_INFO, 32));
  root.fill(0);
  return vault;
}

// The derived identity of a vault key: {record, pkcs8}.
export async function identityOfVault(vaultBytes) {
  const kc = kavriCrypto();
  const hkdfKey = await subtle.importKey('raw', vaultBytes, 'HKDF', false, ['deriveBits', 'deriveKey']);
  return kc.deriveIdentity(hkdfKey);
}

function b64url(bytes) {
  return Buffer.from(bytes).toString('base64url');
}

function fromB64(text) {
  return Buffer.from(String(text).replace(/-/g, '+').replace(/_/g, '/'), 'base64');
}

// The handoff value for a vault key: e-mail, ephemeral public key, IV and
// ciphertext, each base64url, joined by ".".
export async function wrapVaultForHandoff(vaultBytes, email, handoffPublicKey) {
  const address = normalEmail(email);
  const peer = await subtle.importKey('spki', fromB64(handoffPublicKey), { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  const eph = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
  const epk = new Uint8Array(await subtle.exportKey('spki', eph.publicKey));
  const shared = await subtle.deriveBits({ name: 'ECDH', public: peer }, eph.privateKey, 256);
  const base = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
  const salt = new Uint8Array(await subtle.digest('SHA-256', epk));
  const kek = await subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt, info: Buffer.from(HANDOFF_INFO, 'utf8') },
    base,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt'],
  );
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const ct = await subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: Buffer.from(`${HANDOFF_INFO}|${address}`, 'utf8') },
    kek,
    vaultBytes,
  );
  return [b64url(Buffer.from(address, 'utf8')), b64url(epk), b64url(iv), b64url(new Uint8Array(ct))].join('.');
}

// Random key pairs of an identity that was not derived from a password, as
// records from before derived identities hold them: {record: {ecdh, sign}
// (base64 SPKI), pkcs8: {ecdh, sign} (base64 PKCS#8)}.
export async function randomIdentity() {
  const pair = async (algorithm, usages) => {
    const keys = await subtle.generateKey({ name: algorithm, namedCurve: 'P-256' }, true, usages);
    return {
      spki: Buffer.from(await subtle.exportKey('spki', keys.publicKey)).toString('base64'),
      pkcs8: Buffer.from(await subtle.exportKey('pkcs8', keys.privateKey)).toString('base64'),
    };
  };
  const ecdh = await pair('ECDH', ['deriveBits']);
  const sign = await pair('ECDSA', ['sign', 'verify']);
  return { record: { ecdh: ecdh.spki, sign: sign.spki }, pkcs8: { ecdh: ecdh.pkcs8, sign: sign.pkcs8 } };
}

const VAULT_SEAL_LABEL = 'kavri-chat/identity/v2|';
const PASSPHRASE_SEAL_LABEL = 'dasku/identity/v1|';

async function sealPrivateKeys(aesKey, pkcs8, label, userId) {
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const plain = Buffer.from(JSON.stringify({ ecdh: pkcs8.ecdh, sign: pkcs8.sign }), 'utf8');
  const ct = await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: Buffer.from(label + userId, 'utf8') }, aesKey, plain);
  return Buffer.concat([iv, Buffer.from(ct)]).toString('base64');
}

// The `sealed` and `kdf` of private keys kept under the vault key of a
// password.
export async function sealUnderVault(pkcs8, vaultBytes, userId) {
  const key = await subtle.importKey('raw', vaultBytes, 'AES-GCM', false, ['encrypt']);
  return {
    sealed: await sealPrivateKeys(key, pkcs8, VAULT_SEAL_LABEL, userId),
    kdf: { alg: 'kavri-password/v1', iterations: PBKDF2_ITERATIONS },
  };
}

// The `sealed` and `kdf` of private keys kept under a separate passphrase,
// as the product's former name kept them.
export async function sealUnderPassphrase(pkcs8, passphrase, userId, iterations = PBKDF2_ITERATIONS) {
  const salt = webcrypto.getRandomValues(new Uint8Array(16));
  const bits = await pbkdf2Async(Buffer.from(String(passphrase).normalize('NFKC'), 'utf8'), salt, iterations, 32, 'sha256');
  const key = await subtle.importKey('raw', bits, 'AES-GCM', false, ['encrypt']);
  bits.fill(0);
  return {
    sealed: await sealPrivateKeys(key, pkcs8, PASSPHRASE_SEAL_LABEL, userId),
    kdf: { alg: 'PBKDF2-SHA256', salt: Buffer.from(salt).toString('base64'), iterations },
  };
}
