// The page's cryptography library (ui/crypto.js) under Node: the fixed
// vectors and format cases of crypto-vectors.mjs, plus what only Node can set
// up: fresh loads of the script in separate contexts and a stand-in IndexedDB.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import vm from "node:vm";
import { CASES, vectorContext, VECTORS as V, wrapHandoff as wrapVault } from "./crypto-vectors.mjs";
import { waitUntil } from "../support/wait.mjs";

const SOURCE = fs.readFileSync(new URL("../../../ui/crypto.js", import.meta.url), "utf8");
const FILE = "ui/crypto.js";

// One fresh load of the script in a context of its own; `extra` adds globals.
// Values made in another context are compared by their JSON text.
const plain = (v) => JSON.parse(JSON.stringify(v));

function freshLoad(extra = {}) {
  const sandbox = {
    crypto: globalThis.crypto, btoa, atob, TextEncoder, TextDecoder, DOMException, Date,
    ...extra,
  };
  vm.createContext(sandbox);
  vm.runInContext(SOURCE, sandbox, { filename: FILE });
  return sandbox.KavriCrypto;
}

vm.runInThisContext(SOURCE, { filename: FILE });
const C = globalThis.KavriCrypto;

test("the published members", () => {
  assert.deepEqual(Object.keys(C), [
    "b64url", "random", "sha256", "uuid", "normalEmail", "passwordKeys", "handoffStart", "handoffOpen",
    "deriveIdentity", "sameKeys", "isLegacy", "unlockIdentity", "unlockLegacy", "keysFrom", "storeLocal",
    "loadLocal", "importPublic", "fingerprint", "newChannelKey", "wrapKey", "unwrapKey", "seal", "open",
    "encryptFile", "decryptFile",
  ]);
  assert.ok(Object.isFrozen(C));
});

test("also loads through new Function with a page-like self", () => {
  const self = { crypto: globalThis.crypto, btoa, atob };
  new Function("globalThis", "self", SOURCE)(undefined, self);
  assert.equal(typeof self.KavriCrypto.seal, "function");
});

test("vectors and formats", async (t) => {
  const ctx = vectorContext(C, globalThis.crypto.subtle);
  for (const [name, run] of CASES) await t.test(name, () => run(ctx));
});

test("what one load seals, a fresh load of the script opens", async () => {
  const a = freshLoad();
  const b = freshLoad();
  assert.notEqual(a, b);
  const kept = await a.storeLocal(V.oldPkcs8, V.deviceSecret, 9, 2);
  assert.deepEqual(plain((await b.loadLocal(kept, V.deviceSecret, 9)).pkcs8), V.oldPkcs8);

  const pkA = await a.passwordKeys(V.email, V.password, 1000);
  const pkB = await b.passwordKeys(V.email.trim(), V.password.normalize("NFD"), 1000);
  assert.equal(pkA.auth, pkB.auth);
  const idA = await a.deriveIdentity(pkA.hkdf);
  const idB = await b.deriveIdentity(pkB.hkdf);
  assert.deepEqual(plain(idA), plain(idB));
  assert.equal(await a.fingerprint(idA.record), await b.fingerprint(idB.record));

  const keysA = await a.keysFrom(idA.pkcs8);
  const pubB = await b.importPublic(idA.record);
  const channelKey = await a.newChannelKey();
  const env = JSON.parse(JSON.stringify(await a.wrapKey({
    channelKey, channelId: "c-1", version: 1, recipientId: 5, recipientIdv: 1,
    recipientEcdh: await a.importPublic(idA.record).then((k) => k.ecdh), wrapperIdv: 1, signPrivate: keysA.sign,
  })));
  const keysB = await b.keysFrom(idB.pkcs8);
  const keyB = await b.unwrapKey({ envelope: env, channelId: "c-1", recipientId: 5, myEcdh: keysB.ecdh, wrapperSign: pubB.sign });
  const item = JSON.parse(JSON.stringify(await a.seal({
    key: channelKey, kind: "msg", channelId: "c-1", version: 1, senderId: 5, senderIdv: 1, itemId: "i",
    payload: { t: "über" }, signPrivate: keysA.sign,
  })));
  assert.deepEqual(plain(await b.open({ ...item, key: keyB, kind: "msg", channelId: "c-1", version: 1, senderId: 5, senderIdv: 1, itemId: "i", signPublic: pubB.sign })), { t: "über" });

  const file = await a.encryptFile(new TextEncoder().encode("x"));
  assert.equal(new TextDecoder().decode(await b.decryptFile(file.data, file.key, file.sha)), "x");
});

// ---- A stand-in IndexedDB: one database of out-of-line keys, events fired later ----

function fakeIndexedDB({ failOpen = false } = {}) {
  const databases = new Map();
  const later = (fn) => setTimeout(fn, 0);
  const stats = { opens: 0, closes: 0 };
  const idb = {
    stats,
    databases,
    open(name, version) {
      const req = {};
      stats.opens++;
      later(() => {
        if (failOpen) {
          req.error = new Error("open failed");
          req.onerror && req.onerror();
          return;
        }
        let db = databases.get(name);
        const isNew = !db;
        if (isNew) {
          db = { version, stores: new Map() };
          databases.set(name, db);
        }
        const handle = {
          objectStoreNames: { contains: (s) => db.stores.has(s) },
          createObjectStore: (s) => db.stores.set(s, new Map()),
          close: () => stats.closes++,
          transaction(storeName, mode) {
            const tx = {};
            const store = db.stores.get(storeName);
            const request = (fn) => {
              const r = {};
              later(() => {
                r.result = fn();
                later(() => tx.oncomplete && tx.oncomplete());
              });
              return r;
            };
            tx.objectStore = () => ({
              get: (k) => request(() => store.get(k)),
              put: (v, k) => {
                assert.equal(mode, "readwrite");
                return request(() => void store.set(k, v));
              },
              delete: (k) => {
                assert.equal(mode, "readwrite");
                return request(() => void store.delete(k));
              },
            });
            return tx;
          },
        };
        req.result = handle;
        if (isNew && req.onupgradeneeded) req.onupgradeneeded();
        req.onsuccess && req.onsuccess();
      });
      return req;
    },
  };
  return idb;
}

function wrapHandoff(pk, email, vaultRaw) {
  return wrapVault(globalThis.crypto.subtle, pk, vaultRaw, email);
}

test("the pending handoff key survives a reload through IndexedDB and is deleted once used", async () => {
  const idb = fakeIndexedDB();
  const before = Date.now();
  const pk = await freshLoad({ indexedDB: idb }).handoffStart();
  const entry = idb.databases.get("kavri-chat").stores.get("keys").get("handoff");
  assert.equal(entry.key.type, "private");
  assert.equal(entry.key.extractable, false);
  assert.ok(entry.at >= before && entry.at <= Date.now());

  const raw = crypto.getRandomValues(new Uint8Array(32));
  const value = await wrapHandoff(pk, "carol@example.com", raw);
  const reloaded = freshLoad({ indexedDB: idb });
  const opened = await reloaded.handoffOpen(value);
  assert.equal(opened.email, "carol@example.com");
  // The entry is deleted after the key opened, without being waited for,
  // and every database opened on the way is closed.
  const store = idb.databases.get("kavri-chat").stores.get("keys");
  await waitUntil(() => !store.has("handoff") && idb.stats.opens === idb.stats.closes, { what: "the deletion" });
  await assert.rejects(freshLoad({ indexedDB: idb }).handoffOpen(value), { message: "bad-handoff" });
});

test("the latest of two overlapping handoff starts stays pending", async () => {
  const idb = fakeIndexedDB();
  const K = freshLoad({ indexedDB: idb });
  const [first, second] = await Promise.all([K.handoffStart(), K.handoffStart()]);
  const raw = crypto.getRandomValues(new Uint8Array(32));
  await assert.rejects(freshLoad({ indexedDB: idb }).handoffOpen(await wrapHandoff(first, "a@b", raw)), { message: "bad-handoff" });
  await assert.rejects(K.handoffOpen(await wrapHandoff(first, "a@b", raw)), { message: "bad-handoff" });
  assert.equal((await freshLoad({ indexedDB: idb }).handoffOpen(await wrapHandoff(second, "a@b", raw))).email, "a@b");
});

test("without IndexedDB, or when it fails, the handoff lives in memory", async () => {
  const raw = crypto.getRandomValues(new Uint8Array(32));
  for (const extra of [{}, { indexedDB: fakeIndexedDB({ failOpen: true }) }]) {
    const K = freshLoad(extra);
    const pk = await K.handoffStart();
    const value = await wrapHandoff(pk, "dan@example.com", raw);
    if (!extra.indexedDB) await assert.rejects(freshLoad(extra).handoffOpen(value), { message: "bad-handoff" });
    assert.equal((await K.handoffOpen(value)).email, "dan@example.com");
  }
  // A reading failure of the stored entry passes through as it is.
  await assert.rejects(freshLoad({ indexedDB: fakeIndexedDB({ failOpen: true }) }).handoffOpen("a.b.c.d"), { message: "open failed" });
});

test("malformed input fails cleanly with the platform's error", async () => {
  const pk = await C.passwordKeys("x@y", "p", 1000);
  await assert.rejects(C.unlockIdentity({ sealed: "***", kdf: { alg: "kavri-password/v1" } }, pk.vault, 1), (e) => e.name === "InvalidCharacterError");
  await assert.rejects(C.loadLocal({ v: 1, blob: "AAAA" }, "not base64!", 1), (e) => e.name === "InvalidCharacterError");
  await assert.rejects(C.importPublic({ ecdh: "AAAA", sign: "AAAA" }));
  await assert.rejects(C.keysFrom({ ecdh: V.record.ecdh, sign: V.record.sign }));
  await assert.rejects(C.fingerprint({ ecdh: "%", sign: "" }), (e) => e.name === "InvalidCharacterError");
  assert.match(await C.fingerprint({ ecdh: "", sign: "" }), /^([0-9a-f]{4} ){7}[0-9a-f]{4}$/);
});
