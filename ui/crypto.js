// Kavri Chat cryptography library: the global KavriCrypto.
//
// Password derivation, vault-key handoff, the derived identity, private keys
// kept under the vault key, a former passphrase or the device secret,
// channel-key envelopes, sealed items and encrypted files. Web Cryptography
// only; IndexedDB for the one pending handoff key. Every label, parameter and
// encoding here is part of the stored and exchanged formats: a change is a
// new version, never an edit.
(function (root) {
  "use strict";

  const webcrypto = root.crypto;
  const subtle = webcrypto.subtle;

  // ---- Constants and labels -------------------------------------------------

  const PBKDF2_ITERATIONS = 600000;
  const PASSWORD_ALG = "kavri-password/v1";
  const PASSWORD_SALT = "lumo/keyphrase/w5|";
  const AUTH_INFO = "kavri/auth/v1";
  const VAULT_INFO = "kavri/vault/v1";
  const IDENTITY_ALG = "kavri-identity/v1";
  const IDENTITY_ECDH_INFO = "kavri/identity/ecdh-p256/v1";
  const IDENTITY_SIGN_INFO = "kavri/identity/ecdsa-p256/v1";
  const HANDOFF_INFO = "kavri/vault-handoff/v1";
  const LEGACY_ALG = "PBKDF2-SHA256";
  const VAULT_SEAL_LABEL = "kavri-chat/identity/v2|";
  const LEGACY_SEAL_LABEL = "dasku/identity/v1|";
  const DEVICE_SEAL_LABEL = "dasku/device/v1|";
  const WRAP_LABEL = "dasku/wrap/v1|";
  const ENVELOPE_LABEL = "dasku/envelope/v1";
  const DB_NAME = "kavri-chat";
  const DB_VERSION = 1;
  const STORE = "keys";
  const HANDOFF_KEY = "handoff";

  const IV_BYTES = 12;
  const SLICE = 32768;
  const EMPTY = new Uint8Array(0);

  // P-256 group order n. The derived scalar is d = (S mod (n - 1)) + 1.
  const P256_N = BigInt("0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  // DER PrivateKeyInfo of a P-256 key holding only its 32-byte scalar, which
  // follows this prefix; the engine computes the public point on import.
  const PKCS8_SCALAR_PREFIX = hexBytes(
    "3041020100301306072a8648ce3d020106082a8648ce3d030107042730250201010420");

  const ECDH = { name: "ECDH", namedCurve: "P-256" };
  const ECDSA = { name: "ECDSA", namedCurve: "P-256" };
  const ECDSA_SHA256 = { name: "ECDSA", hash: "SHA-256" };

  // ---- Encodings ------------------------------------------------------------

  const encoder = new TextEncoder();
  const decoder = new TextDecoder();

  function utf8(text) {
    return encoder.encode(String(text));
  }

  function text(bytes) {
    return decoder.decode(bytes);
  }

  function hexBytes(hex) {
    const out = new Uint8Array(hex.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
    return out;
  }

  function hex(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i++) s += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16);
    return s;
  }

  // Bytes of a Uint8Array, any other typed array or view, or an ArrayBuffer
  // (also one made in another realm).
  function bytesOf(value) {
    if (value instanceof Uint8Array) return value;
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    if (value && Object.prototype.toString.call(value) === "[object ArrayBuffer]") return new Uint8Array(value);
    if (value == null) return EMPTY;
    throw new TypeError("bytes expected");
  }

  function concat(...parts) {
    let length = 0;
    const views = parts.map(bytesOf);
    for (const v of views) length += v.length;
    const out = new Uint8Array(length);
    let at = 0;
    for (const v of views) {
      out.set(v, at);
      at += v.length;
    }
    return out;
  }

  const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const B64_VALUE = new Int16Array(128).fill(-1);
  for (let i = 0; i < B64.length; i++) B64_VALUE[B64.charCodeAt(i)] = i;

  // Standard base64 with "=" padding.
  function b64(value) {
    const bytes = bytesOf(value);
    // The binary text is built in slices (argument lists have limits), then
    // encoded in one piece so that no padding lands inside the result.
    let binary = "";
    for (let i = 0; i < bytes.length; i += SLICE) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + SLICE));
    }
    return root.btoa(binary);
  }

  function b64url(value) {
    return b64(value).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  function badBase64() {
    const message = "The string to be decoded is not correctly encoded.";
    return typeof root.DOMException === "function"
      ? new root.DOMException(message, "InvalidCharacterError")
      : new Error(message);
  }

  // Bytes of a base64 or base64url text: the web platform's forgiving decoder
  // (ASCII white space ignored, padding optional) after "-" and "_" are read
  // as "+" and "/". An absent value is zero bytes.
  function unb64(value) {
    if (value == null) return new Uint8Array(0);
    let s = String(value).replace(/[\t\n\f\r ]/g, "").replace(/-/g, "+").replace(/_/g, "/");
    if (s.length % 4 === 0) s = s.replace(/==?$/, "");
    if (s.length % 4 === 1) throw badBase64();
    const out = new Uint8Array(Math.floor((s.length * 3) / 4));
    let acc = 0;
    let bits = 0;
    let at = 0;
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i);
      const v = c < 128 ? B64_VALUE[c] : -1;
      if (v < 0) throw badBase64();
      acc = ((acc << 6) | v) & 0xffffff;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out[at++] = (acc >> bits) & 0xff;
      }
    }
    return out;
  }

  // ---- Random values, digests, ids ------------------------------------------

  function random(n) {
    const out = new Uint8Array(n);
    if (n <= 65536) return webcrypto.getRandomValues(out);
    for (let i = 0; i < n; i += 65536) webcrypto.getRandomValues(out.subarray(i, Math.min(n, i + 65536)));
    return out;
  }

  async function sha256(value) {
    const data = typeof value === "string" ? utf8(value) : bytesOf(value);
    return new Uint8Array(await subtle.digest("SHA-256", data));
  }

  function uuid() {
    if (typeof webcrypto.randomUUID === "function") {
      try {
        return webcrypto.randomUUID();
      } catch (_) {
        // Not offered here (for example outside a secure context).
      }
    }
    const b = random(16);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = hex(b);
    return h.slice(0, 8) + "-" + h.slice(8, 12) + "-" + h.slice(12, 16) + "-" + h.slice(16, 20) + "-" + h.slice(20);
  }

  // ---- Errors ---------------------------------------------------------------

  function codeError(code) {
    const e = new Error(code);
    e.code = code;
    return e;
  }

  // ---- Signatures -----------------------------------------------------------

  async function sign(privateKey, message) {
    return b64(await subtle.sign(ECDSA_SHA256, privateKey, utf8(message)));
  }

  async function verify(publicKey, message, signature) {
    try {
      const sig = unb64(signature);
      if (sig.length !== 64) return false;
      return await subtle.verify(ECDSA_SHA256, publicKey, sig, utf8(message));
    } catch (_) {
      return false;
    }
  }

  // ---- Key import -----------------------------------------------------------

  const publicCache = new Map();

  async function importPublic(record) {
    const cacheKey = record.ecdh + "|" + record.sign;
    const cached = publicCache.get(cacheKey);
    if (cached) return cached;
    const [ecdh, signKey] = await Promise.all([
      subtle.importKey("spki", unb64(record.ecdh), ECDH, true, []),
      subtle.importKey("spki", unb64(record.sign), ECDSA, true, ["verify"]),
    ]);
    const pair = { ecdh, sign: signKey };
    publicCache.set(cacheKey, pair);
    return pair;
  }

  async function keysFrom(pkcs8) {
    const [ecdh, signKey] = await Promise.all([
      subtle.importKey("pkcs8", unb64(pkcs8.ecdh), ECDH, false, ["deriveBits"]),
      subtle.importKey("pkcs8", unb64(pkcs8.sign), ECDSA, false, ["sign"]),
    ]);
    return { ecdh, sign: signKey };
  }

  // The private key pair text in its one written form: ecdh, then sign.
  function pairJson(pkcs8) {
    return JSON.stringify({ ecdh: pkcs8.ecdh, sign: pkcs8.sign });
  }

  async function openPair(plain) {
    const parsed = JSON.parse(text(plain));
    const pkcs8 = { ecdh: parsed.ecdh, sign: parsed.sign };
    return { pkcs8, keys: await keysFrom(pkcs8) };
  }

  // ---- AES-GCM helpers ------------------------------------------------------

  async function gcmSeal(key, plain, aad) {
    const iv = random(IV_BYTES);
    const params = { name: "AES-GCM", iv };
    if (aad !== undefined) params.additionalData = utf8(aad);
    const ct = new Uint8Array(await subtle.encrypt(params, key, plain));
    return { iv, ct };
  }

  async function gcmOpen(key, iv, ct, aad) {
    const params = { name: "AES-GCM", iv };
    if (aad !== undefined) params.additionalData = utf8(aad);
    return new Uint8Array(await subtle.decrypt(params, key, ct));
  }

  function splitBlob(blob) {
    return { iv: blob.subarray(0, IV_BYTES), ct: blob.subarray(IV_BYTES) };
  }

  async function hkdfBits(hkdfKey, salt, info) {
    return new Uint8Array(
      await subtle.deriveBits({ name: "HKDF", hash: "SHA-256", salt, info: utf8(info) }, hkdfKey, 256));
  }

  async function importVault(raw) {
    const [key, hkdf] = await Promise.all([
      subtle.importKey("raw", raw, { name: "AES-GCM" }, false, ["encrypt", "decrypt"]),
      subtle.importKey("raw", raw, "HKDF", false, ["deriveBits"]),
    ]);
    return { key, hkdf };
  }

  // ---- E-mail and password --------------------------------------------------

  // Trimmed of ECMAScript white space and line ends (tab, line tabulation,
  // form feed, U+FEFF, every Zs space, LF, CR, U+2028, U+2029), then lowered by
  // the locale-independent default case mapping.
  function normalEmail(value) {
    return String(value == null ? "" : value).trim().toLowerCase();
  }

  async function passwordKeys(email, password, iterations) {
    const count = iterations || PBKDF2_ITERATIONS;
    const secret = utf8(String(password == null ? "" : password).normalize("NFKC"));
    const salt = utf8(PASSWORD_SALT + normalEmail(email));
    const base = await subtle.importKey("raw", secret, "PBKDF2", false, ["deriveBits"]);
    const root32 = new Uint8Array(
      await subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt, iterations: count }, base, 256));
    const rootKey = await subtle.importKey("raw", root32, "HKDF", false, ["deriveBits"]);
    root32.fill(0);
    secret.fill(0);
    const [auth, vaultRaw] = await Promise.all([
      hkdfBits(rootKey, EMPTY, AUTH_INFO),
      hkdfBits(rootKey, EMPTY, VAULT_INFO),
    ]);
    const vault = await importVault(vaultRaw);
    vaultRaw.fill(0);
    return {
      auth: b64url(auth),
      vault: vault.key,
      hkdf: vault.hkdf,
      kdf: { alg: PASSWORD_ALG, iterations: count },
    };
  }

  // ---- Derived identity -----------------------------------------------------

  // The P-256 scalar of a 32-byte seed: (S mod (n - 1)) + 1, 32 bytes big-endian.
  function scalarOfSeed(seed) {
    const s = BigInt("0x" + (hex(bytesOf(seed)) || "0"));
    const d = (s % (P256_N - 1n)) + 1n;
    return hexBytes(d.toString(16).padStart(64, "0"));
  }

  // One derived key pair: the seed's scalar imported through PKCS#8 (the
  // engine computes the public point), then described as a JSON Web Key and
  // imported again so that the exported PKCS#8 and SPKI are the engine's own
  // full forms.
  async function pairOfSeed(seed, algorithm, privateUsages, publicUsages) {
    const d = scalarOfSeed(seed);
    const info = concat(PKCS8_SCALAR_PREFIX, d);
    d.fill(0);
    const bare = await subtle.importKey("pkcs8", info, ECDSA, true, ["sign"]);
    info.fill(0);
    const jwk = await subtle.exportKey("jwk", bare);
    const priv = await subtle.importKey(
      "jwk", { kty: "EC", crv: "P-256", d: jwk.d, x: jwk.x, y: jwk.y }, algorithm, true, privateUsages);
    const pub = await subtle.importKey(
      "jwk", { kty: "EC", crv: "P-256", x: jwk.x, y: jwk.y }, algorithm, true, publicUsages);
    const [pkcs8, spki] = await Promise.all([subtle.exportKey("pkcs8", priv), subtle.exportKey("spki", pub)]);
    return { pkcs8: b64(pkcs8), spki: b64(spki) };
  }

  async function derivedPair(hkdfKey, info, algorithm, privateUsages, publicUsages) {
    const seed = await hkdfBits(hkdfKey, EMPTY, info);
    try {
      return await pairOfSeed(seed, algorithm, privateUsages, publicUsages);
    } finally {
      seed.fill(0);
    }
  }

  async function deriveIdentity(hkdfKey) {
    const ecdh = await derivedPair(hkdfKey, IDENTITY_ECDH_INFO, ECDH, ["deriveBits"], []);
    const signPair = await derivedPair(hkdfKey, IDENTITY_SIGN_INFO, ECDSA, ["sign"], ["verify"]);
    return {
      record: { ecdh: ecdh.spki, sign: signPair.spki, sealed: "", kdf: { alg: IDENTITY_ALG } },
      pkcs8: { ecdh: ecdh.pkcs8, sign: signPair.pkcs8 },
    };
  }

  function sameKeys(a, b) {
    return !!a && !!b && a.ecdh === b.ecdh && a.sign === b.sign;
  }

  function isLegacy(record) {
    return !!(record && record.kdf && record.kdf.alg === LEGACY_ALG);
  }

  async function fingerprint(record) {
    const digest = await sha256(concat(unb64(record.ecdh), unb64(record.sign)));
    return hex(digest.subarray(0, 16)).match(/.{4}/g).join(" ");
  }

  // ---- Older identity records -----------------------------------------------

  async function unlockIdentity(record, vaultKey, userId) {
    if (isLegacy(record)) throw codeError("legacy-passphrase");
    const { iv, ct } = splitBlob(unb64(record.sealed));
    let plain;
    try {
      plain = await gcmOpen(vaultKey, iv, ct, VAULT_SEAL_LABEL + userId);
    } catch (_) {
      throw codeError("wrong-password");
    }
    return openPair(plain);
  }

  async function unlockLegacy(record, passphrase, userId) {
    const kdf = record.kdf || {};
    const base = await subtle.importKey(
      "raw", utf8(String(passphrase == null ? "" : passphrase).normalize("NFKC")), "PBKDF2", false, ["deriveKey"]);
    const key = await subtle.deriveKey(
      { name: "PBKDF2", hash: "SHA-256", salt: unb64(kdf.salt), iterations: kdf.iterations },
      base, { name: "AES-GCM", length: 256 }, false, ["decrypt"]);
    const { iv, ct } = splitBlob(unb64(record.sealed));
    let plain;
    try {
      plain = await gcmOpen(key, iv, ct, LEGACY_SEAL_LABEL + userId);
    } catch (_) {
      throw codeError("wrong-passphrase");
    }
    return openPair(plain);
  }

  // ---- Keys kept under the device secret ------------------------------------

  function deviceKey(secret) {
    return subtle.importKey("raw", unb64(secret), { name: "AES-GCM" }, false, ["encrypt", "decrypt"]);
  }

  function deviceAad(userId, version) {
    return DEVICE_SEAL_LABEL + userId + "|" + version;
  }

  async function storeLocal(pkcs8, secret, userId, version) {
    const key = await deviceKey(secret);
    const { iv, ct } = await gcmSeal(key, utf8(pairJson(pkcs8)), deviceAad(userId, version));
    return { v: version, blob: b64(concat(iv, ct)) };
  }

  async function loadLocal(kept, secret, userId) {
    const key = await deviceKey(secret);
    const { iv, ct } = splitBlob(unb64(kept.blob));
    const plain = await gcmOpen(key, iv, ct, deviceAad(userId, kept.v));
    return openPair(plain);
  }

  // ---- IndexedDB ------------------------------------------------------------

  // One transaction on the "keys" store with at most one request; gives the
  // request's result once the transaction completes. The database is closed
  // in every case.
  function withStore(mode, run) {
    return new Promise((resolve, reject) => {
      const idb = root.indexedDB;
      if (!idb) {
        reject(new Error("IndexedDB is not available"));
        return;
      }
      let req;
      try {
        req = idb.open(DB_NAME, DB_VERSION);
      } catch (e) {
        reject(e);
        return;
      }
      req.onupgradeneeded = () => {
        const db = req.result;
        if (!db.objectStoreNames.contains(STORE)) db.createObjectStore(STORE);
      };
      req.onerror = () => reject(req.error);
      req.onsuccess = () => {
        const db = req.result;
        let request = null;
        let tx;
        try {
          tx = db.transaction(STORE, mode);
          request = run(tx.objectStore(STORE)) || null;
        } catch (e) {
          db.close();
          reject(e);
          return;
        }
        tx.oncomplete = () => {
          db.close();
          resolve(request ? request.result : undefined);
        };
        tx.onerror = tx.onabort = () => {
          db.close();
          reject(tx.error || (request && request.error) || new Error("IndexedDB transaction failed"));
        };
      };
    });
  }

  // ---- Vault-key handoff ----------------------------------------------------

  let pendingHandoff = null;
  let handoffSerial = 0;

  function isPrivateEcdhKey(key) {
    return !!key && typeof key === "object" && key.type === "private" &&
      !!key.algorithm && key.algorithm.name === "ECDH";
  }

  async function handoffStart() {
    const serial = ++handoffSerial;
    const pair = await subtle.generateKey(ECDH, false, ["deriveBits"]);
    const pk = b64url(await subtle.exportKey("spki", pair.publicKey));
    // Only the most recent start is kept, also when two overlap.
    if (serial !== handoffSerial) return pk;
    try {
      await withStore("readwrite", (s) => s.put({ key: pair.privateKey, at: Date.now() }, HANDOFF_KEY));
    } catch (_) {
      // Kept in memory only.
    }
    if (serial === handoffSerial) pendingHandoff = pair.privateKey;
    return pk;
  }

  async function storedHandoffKey() {
    if (!root.indexedDB) return null;
    const entry = await withStore("readonly", (s) => s.get(HANDOFF_KEY));
    return entry && isPrivateEcdhKey(entry.key) ? entry.key : null;
  }

  async function handoffKek(privateKey, epk) {
    const peer = await subtle.importKey("spki", epk, ECDH, true, []);
    const shared = await subtle.deriveBits({ name: "ECDH", public: peer }, privateKey, 256);
    const base = await subtle.importKey("raw", shared, "HKDF", false, ["deriveKey"]);
    return subtle.deriveKey(
      { name: "HKDF", hash: "SHA-256", salt: await sha256(epk), info: utf8(HANDOFF_INFO) },
      base, { name: "AES-GCM", length: 256 }, false, ["decrypt"]);
  }

  async function handoffOpen(value) {
    if (!value) return null;
    const fields = String(value).split(".");
    if (fields.length !== 4) throw codeError("bad-handoff");
    const privateKey = pendingHandoff || (await storedHandoffKey());
    if (!privateKey) throw codeError("bad-handoff");
    const email = normalEmail(text(unb64(fields[0])));
    const epk = unb64(fields[1]);
    const iv = unb64(fields[2]);
    const ct = unb64(fields[3]);
    const kek = await handoffKek(privateKey, epk);
    let raw;
    try {
      raw = await gcmOpen(kek, iv, ct, HANDOFF_INFO + "|" + email);
    } catch (_) {
      throw codeError("bad-handoff");
    }
    pendingHandoff = null;
    withStore("readwrite", (s) => s.delete(HANDOFF_KEY)).catch(() => {});
    const vault = await importVault(raw);
    raw.fill(0);
    return { email, key: vault.key, hkdf: vault.hkdf };
  }

  // ---- Channel keys and envelopes -------------------------------------------

  function newChannelKey() {
    return subtle.generateKey({ name: "AES-GCM", length: 256 }, true, ["encrypt", "decrypt"]);
  }

  function envelopeInfo(channelId, version, recipientId, recipientIdv) {
    return WRAP_LABEL + channelId + "|" + version + "|" + recipientId + "|" + recipientIdv;
  }

  function envelopeSigned(channelId, env) {
    return [
      ENVELOPE_LABEL, channelId, env.version, env.recipient, env.recipient_identity_version,
      env.wrapper_identity_version, env.epk, env.iv, env.wrapped,
    ].join("|");
  }

  async function wrapKek(shared, epk, info) {
    const base = await subtle.importKey("raw", shared, "HKDF", false, ["deriveKey"]);
    return subtle.deriveKey(
      { name: "HKDF", hash: "SHA-256", salt: await sha256(epk), info: utf8(info) },
      base, { name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
  }

  async function wrapKey(o) {
    const info = envelopeInfo(o.channelId, o.version, o.recipientId, o.recipientIdv);
    const eph = await subtle.generateKey(ECDH, false, ["deriveBits"]);
    const epk = new Uint8Array(await subtle.exportKey("spki", eph.publicKey));
    const shared = await subtle.deriveBits({ name: "ECDH", public: o.recipientEcdh }, eph.privateKey, 256);
    const kek = await wrapKek(shared, epk, info);
    const raw = new Uint8Array(await subtle.exportKey("raw", o.channelKey));
    const { iv, ct } = await gcmSeal(kek, raw, info);
    raw.fill(0);
    const envelope = {
      version: o.version,
      recipient: o.recipientId,
      recipient_identity_version: o.recipientIdv,
      wrapper_identity_version: o.wrapperIdv,
      epk: b64(epk),
      iv: b64(iv),
      wrapped: b64(ct),
    };
    envelope.signature = await sign(o.signPrivate, envelopeSigned(o.channelId, envelope));
    return envelope;
  }

  async function unwrapKey(o) {
    const env = o.envelope;
    const signed = envelopeSigned(o.channelId, Object.assign({}, env, { recipient: o.recipientId }));
    if (!(await verify(o.wrapperSign, signed, env.signature))) throw codeError("bad-envelope-signature");
    const info = envelopeInfo(o.channelId, env.version, o.recipientId, env.recipient_identity_version);
    const epk = unb64(env.epk);
    const peer = await subtle.importKey("spki", epk, ECDH, true, []);
    const shared = await subtle.deriveBits({ name: "ECDH", public: peer }, o.myEcdh, 256);
    const kek = await wrapKek(shared, epk, info);
    const raw = await gcmOpen(kek, unb64(env.iv), unb64(env.wrapped), info);
    try {
      return await subtle.importKey("raw", raw, { name: "AES-GCM" }, true, ["encrypt", "decrypt"]);
    } finally {
      raw.fill(0);
    }
  }

  // ---- Sealed items ---------------------------------------------------------

  function contentAad(kind, channelId, version, senderId, senderIdv, itemId) {
    return [
      "dasku/" + kind + "/v1", channelId, version, senderId, senderIdv, itemId == null ? "" : itemId,
    ].join("|");
  }

  async function seal(o) {
    const context = contentAad(o.kind, o.channelId, o.version, o.senderId, o.senderIdv, o.itemId);
    const iv = random(IV_BYTES);
    const encrypted = subtle.encrypt(
      { name: "AES-GCM", iv, additionalData: utf8(context) }, o.key, utf8(JSON.stringify(o.payload)));
    // The IV's text is written while the engine encrypts.
    const ivText = b64(iv);
    const ctText = b64(await encrypted);
    return { iv: ivText, ct: ctText, sig: await sign(o.signPrivate, context + "|" + ivText + "|" + ctText) };
  }

  async function open(o) {
    const context = contentAad(o.kind, o.channelId, o.version, o.senderId, o.senderIdv, o.itemId);
    const verified = verify(o.signPublic, context + "|" + o.iv + "|" + o.ct, o.sig);
    // While the engine checks the signature, the texts are decoded (nothing
    // is decrypted before the check holds; a decoding failure counts only
    // after it).
    let iv;
    let ct;
    let undecodable = null;
    try {
      iv = unb64(o.iv);
      ct = unb64(o.ct);
    } catch (e) {
      undecodable = e;
    }
    const aad = utf8(context);
    if (!(await verified)) throw codeError("bad-signature");
    if (undecodable) throw undecodable;
    const plain = await subtle.decrypt({ name: "AES-GCM", iv, additionalData: aad }, o.key, ct);
    return JSON.parse(text(new Uint8Array(plain)));
  }

  // ---- Files ----------------------------------------------------------------

  async function encryptFile(value) {
    const key = await subtle.generateKey({ name: "AES-GCM", length: 256 }, true, ["encrypt", "decrypt"]);
    const { iv, ct } = await gcmSeal(key, bytesOf(value));
    const data = concat(iv, ct);
    const raw = new Uint8Array(await subtle.exportKey("raw", key));
    return { data, key: b64(raw), sha: b64(await sha256(data)) };
  }

  async function decryptFile(blob, keyText, digest) {
    const bytes = bytesOf(blob);
    if (digest) {
      if (b64(await sha256(bytes)) !== digest) throw codeError("file-changed");
    }
    const key = await subtle.importKey("raw", unb64(keyText), { name: "AES-GCM" }, false, ["decrypt"]);
    const { iv, ct } = splitBlob(bytes);
    return gcmOpen(key, iv, ct);
  }

  // ---- The published object -------------------------------------------------

  const api = {
    b64url,
    random,
    sha256,
    uuid,
    normalEmail,
    passwordKeys,
    handoffStart,
    handoffOpen,
    deriveIdentity,
    sameKeys,
    isLegacy,
    unlockIdentity,
    unlockLegacy,
    keysFrom,
    storeLocal,
    loadLocal,
    importPublic,
    fingerprint,
    newChannelKey,
    wrapKey,
    unwrapKey,
    seal,
    open,
    encryptFile,
    decryptFile,
  };
  // Internal helpers for the library's own tests; not part of the interface.
  Object.defineProperty(api, "internals", {
    enumerable: false,
    value: Object.freeze({ b64, unb64, sign, verify, scalarOfSeed, pairOfSeed, envelopeSigned, contentAad }),
  });
  root.KavriCrypto = Object.freeze(api);
})(typeof globalThis !== "undefined" ? globalThis : self);
