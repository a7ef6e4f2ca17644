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
  // The two characters of every 12-bit group, so that three bytes make two
  // look-ups and one join.
  const B64_PAIRS = [];
  for (let i = 0; i < 4096; i++) B64_PAIRS.push(B64[i >> 6] + B64[i & 63]);
  // The value of every character a decoded text may hold: both alphabets;
  // -1 for any other.
  const B64_VALUE = new Int8Array(128).fill(-1);
  for (let i = 0; i < B64.length; i++) B64_VALUE[B64.charCodeAt(i)] = i;
  B64_VALUE[45] = 62; // "-"
  B64_VALUE[95] = 63; // "_"
  // Up to this many bytes (IVs, signatures, keys, digests) the tables are the
  // quicker; longer runs go through the engine's own encoder.
  const B64_TABLE_LIMIT = 96;

  // Standard base64 with "=" padding.
  function b64(value) {
    const bytes = bytesOf(value);
    const n = bytes.length;
    if (n > B64_TABLE_LIMIT) {
      // The binary text is built in slices (argument lists have limits),
      // then encoded in one piece so that no padding lands inside the result.
      let binary = "";
      for (let i = 0; i < n; i += SLICE) {
        binary += String.fromCharCode.apply(null, bytes.subarray(i, i + SLICE));
      }
      return root.btoa(binary);
    }
    const whole = n - (n % 3);
    let s = "";
    for (let i = 0; i < whole; i += 3) {
      const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      s += B64_PAIRS[v >> 12] + B64_PAIRS[v & 4095];
    }
    if (n - whole === 1) {
      s += B64_PAIRS[bytes[whole] << 4] + "==";
    } else if (n - whole === 2) {
      const v = (bytes[whole] << 10) | (bytes[whole + 1] << 2);
      s += B64_PAIRS[v >> 6] + B64[v & 63] + "=";
    }
    return s;
  }

  const B64_CODES = new Uint8Array(64);
  for (let i = 0; i < 64; i++) B64_CODES[i] = B64.charCodeAt(i);

  // Writes the base64 text of `bytes` (as b64 gives it) into `out` from
  // `at`, as ASCII bytes; gives the index after it.
  function b64Into(bytes, out, at) {
    const n = bytes.length;
    const whole = n - (n % 3);
    for (let i = 0; i < whole; i += 3) {
      const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      out[at] = B64_CODES[v >> 18];
      out[at + 1] = B64_CODES[(v >> 12) & 63];
      out[at + 2] = B64_CODES[(v >> 6) & 63];
      out[at + 3] = B64_CODES[v & 63];
      at += 4;
    }
    if (n > whole) {
      const v = (bytes[whole] << 16) | (n - whole === 2 ? bytes[whole + 1] << 8 : 0);
      out[at] = B64_CODES[v >> 18];
      out[at + 1] = B64_CODES[(v >> 12) & 63];
      out[at + 2] = n - whole === 2 ? B64_CODES[(v >> 6) & 63] : 61;
      out[at + 3] = 61;
      at += 4;
    }
    return at;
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
  // (ASCII white space ignored, padding optional) with "-" and "_" read as
  // "+" and "/". An absent value is zero bytes. Padding is taken only at
  // the end of a text whose length (white space left out) is a multiple of
  // four: at most two signs, with nothing but white space after them.
  function unb64(value) {
    if (value == null) return new Uint8Array(0);
    const s = String(value);
    const n = s.length;
    // Room for the bytes of a text without white space; trailing signs carry none.
    let room = n;
    if (room > 0 && s.charCodeAt(room - 1) === 61) room--;
    if (room > 0 && s.charCodeAt(room - 1) === 61) room--;
    let out = new Uint8Array((room * 3) >> 2);
    let at = 0;
    let i = 0;
    // Whole groups of four plain characters, while there are any; the first
    // group holding anything else goes to the careful loop below.
    for (const whole = room - (room % 4); i < whole; i += 4) {
      const a = s.charCodeAt(i);
      const b = s.charCodeAt(i + 1);
      const c = s.charCodeAt(i + 2);
      const d = s.charCodeAt(i + 3);
      if ((a | b | c | d) >= 128) break;
      const va = B64_VALUE[a];
      const vb = B64_VALUE[b];
      const vc = B64_VALUE[c];
      const vd = B64_VALUE[d];
      if ((va | vb | vc | vd) < 0) break;
      const v = (va << 18) | (vb << 12) | (vc << 6) | vd;
      out[at++] = v >> 16;
      out[at++] = (v >> 8) & 0xff;
      out[at++] = v & 0xff;
    }
    let acc = 0;
    let bits = 0;
    let count = i; // characters other than white space
    let padding = 0;
    for (; i < n; i++) {
      const c = s.charCodeAt(i);
      if (c === 32 || c === 10 || c === 13 || c === 9 || c === 12) continue;
      count++;
      if (c === 61) {
        padding++;
        continue;
      }
      const v = c < 128 ? B64_VALUE[c] : -1;
      if (v < 0 || padding > 0) throw badBase64();
      acc = ((acc << 6) | v) & 0xffffff;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out[at++] = (acc >> bits) & 0xff;
      }
    }
    if (padding > 0 && (padding > 2 || count % 4 !== 0)) throw badBase64();
    if ((count - padding) % 4 === 1) throw badBase64();
    // White space made the room larger than the bytes.
    if (at < out.length) out = out.slice(0, at);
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
    let bytes;
    try {
      bytes = utf8(message);
    } catch (_) {
      return false;
    }
    return verifyBytes(publicKey, bytes, signature);
  }

  async function verifyBytes(publicKey, bytes, signature) {
    try {
      const sig = unb64(signature);
      if (sig.length !== 64) return false;
      return await subtle.verify(ECDSA_SHA256, publicKey, sig, bytes);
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

  // The number of bytes `utf8` gives for a text (a lone surrogate becomes
  // the three bytes of U+FFFD).
  function utf8Length(value) {
    let n = value.length;
    for (let i = 0; i < value.length; i++) {
      const c = value.charCodeAt(i);
      if (c < 0x80) continue;
      if (c < 0x800) {
        n += 1;
      } else if (c >= 0xd800 && c < 0xdc00 && i + 1 < value.length &&
          (value.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
        n += 2;
        i++;
      } else {
        n += 2;
      }
    }
    return n;
  }

  // Writes the UTF-8 bytes of a text into `out` from `at`; gives the index
  // after them, or -1 when they do not all fit (what did fit is cleared).
  function utf8Fit(value, out, at) {
    const done = encoder.encodeInto(value, at === 0 ? out : out.subarray(at));
    if (done.read === value.length) return at + done.written;
    out.fill(0, at, at + done.written);
    return -1;
  }

  // A buffer that seal and open reuse for the bytes they hand to the engine,
  // which takes its own copy during each call: everything is written into it
  // right before the call that reads it (never across an await, so that
  // overlapping seals and opens do not meet in it), and a plaintext is
  // cleared right after. Longer runs get a buffer of their own.
  let scratch = new Uint8Array(1024);
  const SCRATCH_LIMIT = 65536;

  function scratchOf(length) {
    if (length <= scratch.length) return scratch;
    if (length > SCRATCH_LIMIT) return new Uint8Array(length);
    scratch = new Uint8Array(Math.max(length, 2 * scratch.length));
    return scratch;
  }

  // The signed text of a sealed item is its context (the encryption's
  // additional data), "|", the IV's text, "|" and the ciphertext's text.
  async function seal(o) {
    const context = contentAad(o.kind, o.channelId, o.version, o.senderId, o.senderIdv, o.itemId);
    const json = String(JSON.stringify(o.payload));
    const iv = random(IV_BYTES);
    let buffer = scratch;
    let aadLength = utf8Fit(context, buffer, 0);
    let plainEnd = aadLength < 0 ? -1 : utf8Fit(json, buffer, aadLength);
    if (plainEnd < 0) {
      aadLength = utf8Length(context);
      buffer = scratchOf(aadLength + utf8Length(json));
      utf8Fit(context, buffer, 0);
      plainEnd = utf8Fit(json, buffer, aadLength);
    }
    const plain = buffer.subarray(aadLength, plainEnd);
    let encrypted;
    try {
      encrypted = subtle.encrypt(
        { name: "AES-GCM", iv, additionalData: buffer.subarray(0, aadLength) }, o.key, plain);
    } finally {
      plain.fill(0);
    }
    const ivText = b64(iv);
    const ct = new Uint8Array(await encrypted);
    const signedLength = aadLength + 2 + ivText.length + 4 * Math.ceil(ct.length / 3);
    buffer = scratchOf(signedLength);
    utf8Fit(context, buffer, 0);
    buffer[aadLength] = 124; // "|"
    const ctAt = utf8Fit(ivText, buffer, aadLength + 1) + 1;
    buffer[ctAt - 1] = 124;
    b64Into(ct, buffer, ctAt);
    const ctText = decoder.decode(buffer.subarray(ctAt, signedLength));
    const signature = subtle.sign(ECDSA_SHA256, o.signPrivate, buffer.subarray(0, signedLength));
    return { iv: ivText, ct: ctText, sig: b64(await signature) };
  }

  async function open(o) {
    const context = contentAad(o.kind, o.channelId, o.version, o.senderId, o.senderIdv, o.itemId);
    const message = context + "|" + o.iv + "|" + o.ct;
    let buffer = scratch;
    let length = utf8Fit(message, buffer, 0);
    if (length < 0) {
      buffer = scratchOf(utf8Length(message));
      length = utf8Fit(message, buffer, 0);
    }
    const verified = verifyBytes(o.signPublic, buffer.subarray(0, length), o.sig);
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
    if (!(await verified)) throw codeError("bad-signature");
    if (undecodable) throw undecodable;
    buffer = scratch;
    let aadLength = utf8Fit(context, buffer, 0);
    if (aadLength < 0) {
      buffer = scratchOf(utf8Length(context));
      aadLength = utf8Fit(context, buffer, 0);
    }
    const plain = await subtle.decrypt(
      { name: "AES-GCM", iv, additionalData: buffer.subarray(0, aadLength) }, o.key, ct);
    return JSON.parse(decoder.decode(plain));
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
