// Fixed vectors of the page's cryptography formats, made independently with
// Node's crypto module by make-crypto-vectors.mjs; see the cases below.
export const VECTORS = {
  "email": " Alice.Émile@Example.COM\n",
  "password": "Pässwörd ﬁne 7",
  "auth": "uZJXNOBui5hauWeh2pvZwjQ0W4KvnI4t9Eeil6iXw1A",
  "auth1000": "Y3QqbcYqSDRU614SdkyC3lsCIrqJb-wPIIY5ys54fYM",
  "record": {
    "ecdh": "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAETUTw0CobHAXAYqPn+TLR/W+li50GSCyhh0SvVEh/5U2f/b2hp0vMvISeFBxuDaMeeHM+u0ew/nMUuU6nA60StA==",
    "sign": "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAETuyp6K+7XAsGcZ4GKmh4nm4dQRPIAz3hpA0D/emgsOH+86XF9r/fnNFDcwPrxa5HsG8E58YQsQFk1324RQGd+Q==",
    "sealed": "",
    "kdf": {
      "alg": "kavri-identity/v1"
    }
  },
  "fingerprint": "5933 052a 3285 336a 1985 dfd7 e61c 7103",
  "user": 42,
  "oldPkcs8": {
    "ecdh": "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgIkzvzMJ+nj+VcuXykq019qCNQ1ZI+bmKeqhfhXOZgRehRANCAATKGLhSl3hcVlkESWYlTrB/J26hLI5+Q4IwL7Kt054NAap6m/4RJj5qOyubRdssIQsBVeLugmRJHez9M2CviSz0",
    "sign": "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgwwzsILzHk14vtK6yp1Ph0qGDMpLNkZmIqRXZNGLT3kWhRANCAARtkOaPcqMWogZ1vCWr8jB73C0kTDEE3BB+ns/mNak0s2/7jhExOmgc7UTZp/LOxMw+8aKjsbKQgPDvEJOfV3bp"
  },
  "vaultRecord": {
    "version": 1,
    "ecdh": "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEyhi4Upd4XFZZBElmJU6wfyduoSyOfkOCMC+yrdOeDQGqepv+ESY+ajsrm0XbLCELAVXi7oJkSR3s/TNgr4ks9A==",
    "sign": "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEbZDmj3KjFqIGdbwlq/Iwe9wtJEwxBNwQfp7P5jWpNLNv+44RMTpoHO1E2afyzsTMPvGio7GykIDw7xCTn1d26Q==",
    "sealed": "nD+q/kOwR5VHxXGEABFsWXfo4+T1SzVU/+62oC1pFapWYWHLt+YBJwK7FcyDhPjHOVkDMTXe2JdJDUXdZFAG2ana6xq4qrRwF+Yv3qIBhjxaEU8dV/KdP1NmrNWzKZRFbE/Dc1DBfgC5sNi0WyLDTQASGGdEq5nVKcmbdFWH+u9EdaEahQLH8VvcM/sJypSDck7JNvu0d7mLOeqnr7R6IGg+69m1YiJ7T6+zUEvl0PB5VLDMC+4ja20IBlXY/ky4oZu8omqvk68DvvarVJbK5VXGLu2JwVh7ATaa1j1lgrCzmyqikHyMviaR/1qQbesRFGNo06cwMeJj/6xIBpPNiP76j4DFjwQlAWD3V0CuFX+gHGFsSLrOnUEqtn0IEXoPwGrvDu/cX7/BIoyTa8lyh8RrOxYOWSCE4aDhVSdhX8jvMG1wkD6HWXHbvnXktarBC+ITDSIR2R3lNpqDm5lKkrkifSbfhAgvVt5DNfj08yjEpPY1F3u/J2WEIshp7rvUpLvnJTy87BmnaPhGg7wqGaEjI7kmM4gTdf9lR3hnAi2D",
    "kdf": {
      "alg": "kavri-password/v1",
      "iterations": 600000
    }
  },
  "legacyPassphrase": "ﬁsh and chips",
  "legacyRecord": {
    "version": 1,
    "ecdh": "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEyhi4Upd4XFZZBElmJU6wfyduoSyOfkOCMC+yrdOeDQGqepv+ESY+ajsrm0XbLCELAVXi7oJkSR3s/TNgr4ks9A==",
    "sign": "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEbZDmj3KjFqIGdbwlq/Iwe9wtJEwxBNwQfp7P5jWpNLNv+44RMTpoHO1E2afyzsTMPvGio7GykIDw7xCTn1d26Q==",
    "sealed": "c4TevPIXNDrKJL97zg/vVfayVrjd6jEKz58JJgdLL5vrjuxEiNjRk6NTyQvzEV6Wo/xaI8LSjhKrjR0Hq9PokpDWoZjsOybkIxHkWCd5wf/hl/AVhyXomsXz52yf4KVM27K1krg64xg1YPwCwaVCfdKnkKoI4c1F0vLyS6ldDkngiOZeSQpu6bIs6sPJTd8r8eYAikRnZxiFSM0f57+GayuZjD1ZbVslZT8Gs0mCz6sLUhKOSddVhYGAbN6z7h45b2py2cbMnTVCzFw+Nz+yt2JPqycnCdKe92qlQ7iZWqLGL8fHB4g5zVACBGOKWrqyo+8ZZDpoSt+twATwXzHWTZjuHMitx6tDtv38FTJg3ibhDFMEkrz9XeGT2LGqdarn8inbmMrEEV2ItzBm6LstGfWL1DEJCs1qIELyvlU72IxH4iuvMWSwkLPcc+gtzkmFb3uCry3ipJejpUv+WCDW6ofIg7dQsDblwjOr34Lyx5T8UmGIk6hg2Tn81LLnUiW+gDONXf/NQ/Zx2ZsRvTJ2TMxKM4R2E4JIZSDZ5f+uP3a0",
    "kdf": {
      "alg": "PBKDF2-SHA256",
      "salt": "ngpsqGB2HHfBOGUWDCtW/A==",
      "iterations": 1000
    }
  },
  "deviceSecret": "12XBB4jojcrARFOHBpODzcPjXQsHmEuBZcQ8clsleFs=",
  "deviceKept": {
    "v": 3,
    "blob": "XitDxTy+/pCZFWAIGqSSourBP6ZH7TZSV1zqUGW/q0u0Q7EgpOrXe0wOL2aXIsg/3zJoFgb7BpwyI+CAURrjgA6GVf+wEPch82Qdh1dV6TLrpb76dOOf6/HqlbOf3k9CZwcF5ytecpLk8RODXO7mCk4f37iW+U6O/zlG6cTceAoBFFpyFrguG1xGBEQhEeM6MHGHePrOP1BFOJ7d2XfGZpMrtZwpUMbuJHpub2dOWfPHPkrm8ZWxZa1D91l1LQTrp9smkwwBl/oEChcrmJmXuzl5GKL3/w71OXf6QEHMROT+HgSl4H7L8809Vg5gZYWVjLxFhMjRPTn3xc61sh4LFKKhbi+yvKlcsqNAR0rqMuVfJdH8QuIKoHOa1acMuc27ikVJw335ml4MK4IbaSVsGB0LfhTvaYi9ItqicsN7h4ZuCb6TpE74UFheY4TEBiOShNZ81mh13HcJRGk9iycSafhddQ9JKcoKB2urn++WI3MedVJZw4AWIpOwDGnkBaFSEhxhR/m5yLuxVro3tavrZrAc7+EPLvBd5v/9YtG6E2ZI"
  },
  "channel": "3f0c1a52-6d1e-4b8a-9c3e-2f6a7b8c9d0e",
  "channelKey": "lRXOiGj+P3ZiuEAMsNFnyJMXpF+UCN4sRc1ccFp7veQ=",
  "envelope": {
    "version": 2,
    "recipient": 42,
    "recipient_identity_version": 1,
    "wrapper_identity_version": 1,
    "epk": "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEjrXDIL73MgIefYlLFddi2PQ49CAl9KU5kBv8DPXk3swzVKp2KWuds7xRDKnW6ghB6t7UJ6YSe3VgevbtKTJOKA==",
    "iv": "W8ED+zLLmNdasigS",
    "wrapped": "d4q1KbzM2U6TQCmt98FpqeXg+kR9DnEJHm5WxsoCffooJHhGFeFb+bVkMMyHzk+k",
    "signature": "RAJ1re4OWXu9ikFcLxqJVjlTYDakvxlSbT/J7KdThJD1InEFk/SURM63+FljOdXCyYojf4VoGhM+NuTErNVHWw==",
    "wrapped_by": 42
  },
  "items": [
    {
      "kind": "msg",
      "itemId": "0b8e7d3c-1f2a-4c5b-8d6e-9f0a1b2c3d4e",
      "payload": {
        "t": "Grüße aus Zürich 👋",
        "ts": 1700000000000,
        "m": [
          7
        ]
      },
      "context": "dasku/msg/v1|3f0c1a52-6d1e-4b8a-9c3e-2f6a7b8c9d0e|2|42|1|0b8e7d3c-1f2a-4c5b-8d6e-9f0a1b2c3d4e",
      "item": {
        "iv": "RdR9K1GJVUH91ovC",
        "ct": "r0jWpnKs8H2DaNX09yCp/ouPlkOPcV96UJRvfwucAHAa2ioDzA/T1weAKyhiSWv7YU5B7KMMa2NKCpbpCGgcfLK0fDq09c3ZomDU",
        "sig": "MtAS0MtJKzUmRWxeUHT3X8IDK49VWTNSJxY+Wk5DbF6BScVowdF7yXnEgKM2c2iuZQ5PDHBBeYsTACg6ut9JHQ=="
      }
    },
    {
      "kind": "meta",
      "itemId": "",
      "payload": {
        "name": "général",
        "topic": ""
      },
      "context": "dasku/meta/v1|3f0c1a52-6d1e-4b8a-9c3e-2f6a7b8c9d0e|2|42|1|",
      "item": {
        "iv": "qb8e4zNhZac17Cii",
        "ct": "AVsPvQKuS7zMjhRdvj7ZPSeP2abFhjLYOeFbXFtWJOvM2zD2Kfb8sibQ40YRi7Q=",
        "sig": "VpNTy0gv1PW91iEM/l3yyJC3vLMz3GERba8AzgqSe+ezLZ2SvxK7n6V9lfQ0Xot/G9CVxiew6wg9cnsVv9DJxQ=="
      }
    },
    {
      "kind": "signal",
      "itemId": "call-9|dev-a|dev-b",
      "payload": {
        "s": "offer",
        "ts": 1,
        "d": "v=0"
      },
      "context": "dasku/signal/v1|3f0c1a52-6d1e-4b8a-9c3e-2f6a7b8c9d0e|2|42|1|call-9|dev-a|dev-b",
      "item": {
        "iv": "lUsNEXNizoYOQLq7",
        "ct": "wJe8VuXKuj2tExBCJc6RkFyczycMVOZqVfB03nU7C2RlnQkW+QgsQY5H4Xh0sg==",
        "sig": "lUA7IpfYRYVhzUhm9oQTcdXBRT0AaTWnxAS4kJe7oqyMGKqgg1mEHjei2HM8IPC424dunjuZNCndOXd8BaLz9Q=="
      }
    }
  ],
  "file": {
    "plain": "S2F2cmkgZmlsZSBib2R5CsOpCg==",
    "blob": "ejhzPRZ8gOb/of2Evvu+OeyIAnwzBiXT7Um/95bi/yePXwDviKXy6/bVKolLP2g=",
    "key": "B76jWtP1RzkxijYQCHMaVgPQST65CwugzH59XZtVehc=",
    "sha": "JZWHGKJCvKzO2T2rETvF7siCS92tOr9JxjM9AhCOMr0="
  }
};

// ---- Small assertion helpers (no Node modules: this file also runs in a page) ----

function fail(message) {
  throw new Error(message);
}

function eq(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) fail(`${what}: expected ${e}, got ${a}`);
}

function ok(value, what) {
  if (!value) fail(what);
}

async function rejectsWith(promise, code, what) {
  let result;
  try {
    result = await promise;
  } catch (e) {
    if (code !== undefined && (!e || e.message !== code)) fail(`${what}: expected "${code}", got "${e && e.message}"`);
    return e;
  }
  fail(`${what}: expected a failure${code ? ` "${code}"` : ""}, got ${JSON.stringify(result)}`);
}

const enc = new TextEncoder();
const dec = new TextDecoder();

function u8(b64text) {
  const bin = atob(b64text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function tob64(bytes) {
  let s = "";
  const b = new Uint8Array(bytes);
  for (let i = 0; i < b.length; i++) s += String.fromCharCode(b[i]);
  return btoa(s);
}

// The sign-in pages' side of the vault handoff: the raw vault key wrapped to
// the handoff public key. A case may bind (`aadEmail`) or carry
// (`fieldEmail`) another address than the one it wraps for.
export async function wrapHandoff(subtle, pk, vaultRaw, email, aadEmail = email, fieldEmail = email) {
  const b64url = (bytes) => tob64(bytes).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  const peer = await subtle.importKey("spki", u8(pk.replace(/-/g, "+").replace(/_/g, "/") + "=".repeat((4 - (pk.length % 4)) % 4)),
    { name: "ECDH", namedCurve: "P-256" }, false, []);
  const eph = await subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, true, ["deriveBits"]);
  const epk = new Uint8Array(await subtle.exportKey("spki", eph.publicKey));
  const shared = await subtle.deriveBits({ name: "ECDH", public: peer }, eph.privateKey, 256);
  const base = await subtle.importKey("raw", shared, "HKDF", false, ["deriveKey"]);
  const kek = await subtle.deriveKey({ name: "HKDF", hash: "SHA-256", salt: await subtle.digest("SHA-256", epk),
    info: enc.encode("kavri/vault-handoff/v1") }, base, { name: "AES-GCM", length: 256 }, false, ["encrypt"]);
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
  const ct = await subtle.encrypt({ name: "AES-GCM", iv, additionalData: enc.encode("kavri/vault-handoff/v1|" + aadEmail) }, kek, vaultRaw);
  return [b64url(enc.encode(fieldEmail)), tob64(epk), b64url(iv), tob64(ct)].join(".");
}

const V = VECTORS;
const ECDSA_SHA256 = { name: "ECDSA", hash: "SHA-256" };

// Work shared by the cases: the 600000-iteration derivation runs once.
function context(C, subtle) {
  const memo = new Map();
  const once = (name, make) => {
    if (!memo.has(name)) memo.set(name, make());
    return memo.get(name);
  };
  const ctx = {
    C,
    subtle,
    password: () => once("password", () => C.passwordKeys(V.email, V.password)),
    identity: () => once("identity", async () => C.deriveIdentity((await ctx.password()).hkdf)),
    privateKeys: () => once("private", async () => C.keysFrom((await ctx.identity()).pkcs8)),
    publicKeys: () => once("public", () => C.importPublic(V.record)),
    channelKey: () =>
      once("channel", () => subtle.importKey("raw", u8(V.channelKey), "AES-GCM", true, ["encrypt", "decrypt"])),
    other: () => once("other", () => C.keysFrom(V.oldPkcs8)),
    otherPublic: () => once("otherPublic", () => C.importPublic(V.vaultRecord)),
  };
  return ctx;
}

function openOptions(ctx, it, key, signPublic, change = {}) {
  return Object.assign(
    {
      key, kind: it.kind, channelId: V.channel, version: 2, senderId: V.user, senderIdv: 1,
      itemId: it.itemId, iv: it.item.iv, ct: it.item.ct, sig: it.item.sig, signPublic,
    },
    change);
}

// ---- The cases ----

export const CASES = [
  ["normalEmail trims every white space and line end and lowers by the full case mapping", async ({ C }) => {
    const table = [
      [" Alice@Example.COM ", "alice@example.com"],
      ["\t\n\r\v\f\uFEFF\u00A0\u2003\u3000\u2028\u2029bob@x.io\u202F\u205F\n", "bob@x.io"],
      ["Ünïcödé@X.DE", "ünïcödé@x.de"],
      ["İ@x", "i\u0307@x"],
      ["STRASSE@x", "strasse@x"],
      ["a b@x", "a b@x"],
      ["\u200Bzw@x", "\u200Bzw@x"],
      ["", ""],
      [undefined, ""],
      [null, ""],
    ];
    for (const [input, want] of table) eq(C.normalEmail(input), want, `normalEmail(${JSON.stringify(input)})`);
  }],

  ["password derivation gives the fixed auth key at 600000 iterations", async (ctx) => {
    const pk = await ctx.password();
    eq(pk.auth, V.auth, "auth");
    eq(pk.auth.length, 43, "auth length");
    eq(pk.kdf, { alg: "kavri-password/v1", iterations: 600000 }, "kdf");
    eq([pk.vault.type, pk.vault.extractable, pk.vault.algorithm.name, [...pk.vault.usages].sort()],
      ["secret", false, "AES-GCM", ["decrypt", "encrypt"]], "vault key");
    eq([pk.hkdf.extractable, pk.hkdf.algorithm.name, [...pk.hkdf.usages]], [false, "HKDF", ["deriveBits"]], "hkdf key");
  }],

  ["address case and white space, and the password's Unicode form, give the same keys", async ({ C }) => {
    const decomposed = V.password.normalize("NFD");
    ok(decomposed !== V.password, "the password has a decomposed form");
    for (const [email, password] of [[V.email, V.password], ["alice.émile@example.com", decomposed],
      ["ALICE.ÉMILE@EXAMPLE.COM\u3000", V.password.normalize("NFKC")]]) {
      eq((await C.passwordKeys(email, password, 1000)).auth, V.auth1000, `auth of ${JSON.stringify(email)}`);
    }
    eq((await C.passwordKeys(V.email, V.password, 1000)).kdf.iterations, 1000, "given count");
    ok((await C.passwordKeys(V.email, V.password + "!", 1000)).auth !== V.auth1000, "other password differs");
    ok((await C.passwordKeys("bob@example.com", V.password, 1000)).auth !== V.auth1000, "other address differs");
  }],

  ["derived identity has the fixed record and fingerprint, the same on every run", async (ctx) => {
    const { C } = ctx;
    const id = await ctx.identity();
    eq(id.record, V.record, "record");
    eq(Object.keys(id.record), ["ecdh", "sign", "sealed", "kdf"], "record member order");
    eq(Object.keys(id.pkcs8), ["ecdh", "sign"], "pkcs8 member order");
    eq(u8(id.record.ecdh).length, 91, "SPKI length");
    const again = await C.deriveIdentity((await ctx.password()).hkdf);
    eq(again, id, "second derivation");
    eq(await C.fingerprint(id.record), V.fingerprint, "fingerprint");
    ok(C.sameKeys(id.record, { version: 4, ecdh: V.record.ecdh, sign: V.record.sign }), "sameKeys");
    ok(!C.sameKeys(id.record, null) && !C.sameKeys(undefined, id.record), "sameKeys with an absent record");
    ok(!C.sameKeys(id.record, { ecdh: V.record.ecdh, sign: V.vaultRecord.sign }), "sameKeys with another sign key");
    // The derived private keys belong to the record's public keys.
    const priv = await ctx.privateKeys();
    const pub = await ctx.publicKeys();
    const sig = await ctx.subtle.sign(ECDSA_SHA256, priv.sign, enc.encode("x"));
    ok(await ctx.subtle.verify(ECDSA_SHA256, pub.sign, sig, enc.encode("x")), "derived sign pair matches");
    eq([priv.ecdh.extractable, priv.sign.extractable, [...priv.ecdh.usages], [...priv.sign.usages]],
      [false, false, ["deriveBits"], ["sign"]], "private key objects");
  }],

  ["the scalar of a seed is (S mod (n - 1)) + 1", async ({ C, subtle }) => {
    const { scalarOfSeed, pairOfSeed } = C.internals;
    const hexOf = (b) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
    const seedOf = (h) => Uint8Array.from(h.match(/../g), (x) => parseInt(x, 16));
    const n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
    const nMinus = (k) => (BigInt("0x" + n) - BigInt(k)).toString(16).padStart(64, "0");
    const one = "0".repeat(63) + "1";
    eq(hexOf(scalarOfSeed(new Uint8Array(32))), one, "zero seed");
    eq(hexOf(scalarOfSeed(seedOf(nMinus(1)))), one, "seed n - 1");
    eq(hexOf(scalarOfSeed(seedOf(nMinus(2)))), nMinus(1), "seed n - 2");
    eq(hexOf(scalarOfSeed(new Uint8Array(32).fill(0xff))),
      (((2n ** 256n - 1n) % (BigInt("0x" + n) - 1n)) + 1n).toString(16).padStart(64, "0"), "all-ones seed");
    const g = await pairOfSeed(new Uint8Array(32), { name: "ECDSA", namedCurve: "P-256" }, ["sign"], ["verify"]);
    eq(g.spki, "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEaxfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpZP40Li/hp/m47n60p8D54WK84zV2sxXs7LtkBoN79R9Q==",
      "public key of d = 1 is G");
    const top = await pairOfSeed(seedOf(nMinus(2)), { name: "ECDH", namedCurve: "P-256" }, ["deriveBits"], []);
    const jwk = await subtle.exportKey("jwk", await subtle.importKey("spki", u8(top.spki), { name: "ECDH", namedCurve: "P-256" }, true, []));
    // (n - 1)·G = -G: the x of G and the y of G negated.
    eq(jwk.x, "axfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpY", "x of -G");
    eq(jwk.y, "sBy9HAHlgGVxGBS1g_Bh6dQxzKmUzqExNEm_l8hArgo", "y of -G");
  }],

  ["encodings: standard base64 out; both alphabets, white space and missing padding in", async ({ C }) => {
    const { b64, unb64 } = C.internals;
    const bytes = Uint8Array.from([0xfb, 0xff, 0xbf, 0x00, 0x3e]);
    eq(b64(bytes), "+/+/AD4=", "b64");
    eq(C.b64url(bytes), "-_-_AD4", "b64url");
    for (const t of ["+/+/AD4=", "-_-_AD4", "-_-_AD4=", " +/+/\nAD4= ", "+/+/AD4", "-/+_AD4"]) {
      eq(Array.from(unb64(t)), Array.from(bytes), `unb64(${JSON.stringify(t)})`);
    }
    eq(unb64(undefined).length, 0, "absent decodes to zero bytes");
    eq(unb64("").length, 0, "empty decodes to zero bytes");
    for (const t of ["A", "AAAAA", "AB*D", "AB=D", "A===", "AB=", "QUJD\u00e9", "AB==CD=="]) {
      let threw = false;
      try {
        unb64(t);
      } catch (_) {
        threw = true;
      }
      ok(threw, `unb64(${JSON.stringify(t)}) fails`);
    }
    const big = C.random(100000);
    eq(Array.from(unb64(b64(big))), Array.from(big), "large round trip");
    eq(C.random(0).length, 0, "random(0)");
    eq(C.random(70000).length, 70000, "random beyond one draw");
    eq(tob64(await C.sha256("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", "sha256 of text");
    eq(tob64(await C.sha256(enc.encode("abc").buffer)), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", "sha256 of bytes");
    for (let i = 0; i < 20; i++) {
      ok(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(C.uuid()), "uuid form");
    }
    ok(C.uuid() !== C.uuid(), "uuids differ");
  }],

  ["verify answers false, never throws, for bad signatures", async (ctx) => {
    const { verify, sign } = ctx.C.internals;
    const priv = await ctx.privateKeys();
    const pub = await ctx.publicKeys();
    const sig = await sign(priv.sign, "kavri text é");
    eq(sig.length, 88, "signature length");
    ok(await verify(pub.sign, "kavri text é", sig), "good signature");
    ok(await verify(pub.sign, "kavri text é", sig.replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "")), "base64url signature");
    for (const bad of ["", undefined, null, sig.slice(0, 40), "!!!not base64!!!", sig + "AAAA", 12345, {}]) {
      eq(await verify(pub.sign, "kavri text é", bad), false, `verify(${JSON.stringify(bad)})`);
    }
    eq(await verify(pub.sign, "kavri text e", sig), false, "other text");
    eq(await verify((await ctx.otherPublic()).sign, "kavri text é", sig), false, "other key");
    eq(await verify(null, "kavri text é", sig), false, "no key");
  }],

  ["importPublic caches by the record's key texts", async ({ C }) => {
    const a = await C.importPublic(V.record);
    const b = await C.importPublic({ version: 9, ecdh: V.record.ecdh, sign: V.record.sign });
    ok(a === b, "same cached object");
    eq([a.ecdh.algorithm.name, [...a.ecdh.usages], a.sign.algorithm.name, [...a.sign.usages]],
      ["ECDH", [], "ECDSA", ["verify"]], "public key objects");
    ok(a !== (await C.importPublic(V.vaultRecord)), "other record, other entry");
  }],

  ["a record sealed under the vault key opens, and fails with the right codes", async (ctx) => {
    const { C } = ctx;
    const vault = (await ctx.password()).vault;
    const opened = await C.unlockIdentity(V.vaultRecord, vault, V.user);
    eq(opened.pkcs8, V.oldPkcs8, "pkcs8");
    ok(opened.keys.ecdh && opened.keys.sign, "keys");
    eq(await C.unlockIdentity(V.vaultRecord, vault, String(V.user)).then((r) => r.pkcs8), V.oldPkcs8, "user id as text");
    await rejectsWith(C.unlockIdentity(V.vaultRecord, vault, V.user + 1), "wrong-password", "other user");
    const other = (await C.passwordKeys(V.email, "not the password", 1000)).vault;
    await rejectsWith(C.unlockIdentity(V.vaultRecord, other, V.user), "wrong-password", "other vault key");
    const sealed = u8(V.vaultRecord.sealed);
    sealed[20] ^= 1;
    await rejectsWith(C.unlockIdentity({ ...V.vaultRecord, sealed: tob64(sealed) }, vault, V.user), "wrong-password", "changed blob");
    // A passphrase record fails before any decryption, whatever it holds.
    await rejectsWith(C.unlockIdentity(V.legacyRecord, null, V.user), "legacy-passphrase", "passphrase record");
    ok(C.isLegacy(V.legacyRecord) && !C.isLegacy(V.vaultRecord) && !C.isLegacy(V.record) && !C.isLegacy(null), "isLegacy");
  }],

  ["a record of the former passphrase opens, NFKC-normalised, and fails with wrong-passphrase", async ({ C }) => {
    const opened = await C.unlockLegacy(V.legacyRecord, V.legacyPassphrase, V.user);
    eq(opened.pkcs8, V.oldPkcs8, "pkcs8");
    eq((await C.unlockLegacy(V.legacyRecord, "fish and chips", V.user)).pkcs8, V.oldPkcs8, "NFKC form");
    await rejectsWith(C.unlockLegacy(V.legacyRecord, "fish and chip", V.user), "wrong-passphrase", "wrong passphrase");
    await rejectsWith(C.unlockLegacy(V.legacyRecord, V.legacyPassphrase, V.user + 1), "wrong-passphrase", "other user");
    await rejectsWith(C.unlockLegacy({ ...V.legacyRecord, kdf: { ...V.legacyRecord.kdf, iterations: 1001 } },
      V.legacyPassphrase, V.user), "wrong-passphrase", "other iteration count");
  }],

  ["keys kept under the device secret open, and are bound to user and version", async ({ C, subtle }) => {
    const opened = await C.loadLocal(V.deviceKept, V.deviceSecret, V.user);
    eq(opened.pkcs8, V.oldPkcs8, "fixed blob opens");
    await rejectsWith(C.loadLocal({ ...V.deviceKept, v: 4 }, V.deviceSecret, V.user), undefined, "changed v");
    await rejectsWith(C.loadLocal(V.deviceKept, V.deviceSecret, V.user + 1), undefined, "other user");
    await rejectsWith(C.loadLocal(V.deviceKept, tob64(new Uint8Array(32)), V.user), undefined, "other secret");
    await rejectsWith(C.loadLocal(V.deviceKept, tob64(new Uint8Array(20)), V.user), undefined, "secret of 20 bytes");
    const kept = await C.storeLocal(V.oldPkcs8, V.deviceSecret, V.user, 5);
    eq(Object.keys(kept), ["v", "blob"], "members");
    eq(kept.v, 5, "v");
    eq((await C.loadLocal(kept, V.deviceSecret, V.user)).pkcs8, V.oldPkcs8, "round trip");
    // The written form: IV, then ciphertext of the pair's JSON with the fixed associated data.
    const blob = u8(kept.blob);
    const key = await subtle.importKey("raw", u8(V.deviceSecret), "AES-GCM", false, ["decrypt"]);
    const plain = await subtle.decrypt({ name: "AES-GCM", iv: blob.subarray(0, 12),
      additionalData: enc.encode(`dasku/device/v1|${V.user}|5`) }, key, blob.subarray(12));
    eq(dec.decode(plain), JSON.stringify({ ecdh: V.oldPkcs8.ecdh, sign: V.oldPkcs8.sign }), "plaintext");
  }],

  ["a fixed envelope unwraps to its channel key", async (ctx) => {
    const { C, subtle } = ctx;
    const key = await C.unwrapKey({ envelope: V.envelope, channelId: V.channel, recipientId: V.user,
      myEcdh: (await ctx.privateKeys()).ecdh, wrapperSign: (await ctx.publicKeys()).sign });
    eq(tob64(await subtle.exportKey("raw", key)), V.channelKey, "channel key");
    eq([...key.usages].sort(), ["decrypt", "encrypt"], "usages");
  }],

  ["every bound member of an envelope, changed, fails with bad-envelope-signature", async (ctx) => {
    const { C } = ctx;
    const myEcdh = (await ctx.privateKeys()).ecdh;
    const wrapperSign = (await ctx.publicKeys()).sign;
    const base = { envelope: V.envelope, channelId: V.channel, recipientId: V.user, myEcdh, wrapperSign };
    const other = (text) => {
      const b = u8(text);
      b[b.length - 1] ^= 1;
      return tob64(b);
    };
    const changes = [
      ["version", { envelope: { ...V.envelope, version: 3 } }],
      ["recipient_identity_version", { envelope: { ...V.envelope, recipient_identity_version: 2 } }],
      ["wrapper_identity_version", { envelope: { ...V.envelope, wrapper_identity_version: 2 } }],
      ["epk", { envelope: { ...V.envelope, epk: other(V.envelope.epk) } }],
      ["iv", { envelope: { ...V.envelope, iv: other(V.envelope.iv) } }],
      ["wrapped", { envelope: { ...V.envelope, wrapped: other(V.envelope.wrapped) } }],
      ["signature", { envelope: { ...V.envelope, signature: other(V.envelope.signature) } }],
      ["no signature", { envelope: { ...V.envelope, signature: undefined } }],
      ["channel uid", { channelId: "4f0c1a52-6d1e-4b8a-9c3e-2f6a7b8c9d0e" }],
      ["recipient", { recipientId: V.user + 1 }],
      ["wrapper's key", { wrapperSign: (await ctx.otherPublic()).sign }],
    ];
    for (const [what, change] of changes) {
      await rejectsWith(C.unwrapKey({ ...base, ...change }), "bad-envelope-signature", what);
    }
    // The envelope's own recipient member does not count: the caller's id does.
    const key = await C.unwrapKey({ ...base, envelope: { ...V.envelope, recipient: 7 } });
    ok(key, "recipient member is replaced by the caller's id");
  }],

  ["wrapKey writes the fixed member order and signed text, and unwraps only for its recipient", async (ctx) => {
    const { C, subtle } = ctx;
    const me = await ctx.privateKeys();
    const mePub = await ctx.publicKeys();
    const other = await ctx.other();
    const otherPub = await ctx.otherPublic();
    const channelKey = await C.newChannelKey();
    eq([channelKey.extractable, channelKey.algorithm.length, [...channelKey.usages].sort()], [true, 256, ["decrypt", "encrypt"]], "channel key");
    const env = await C.wrapKey({ channelKey, channelId: V.channel, version: 7, recipientId: 43, recipientIdv: 2,
      recipientEcdh: otherPub.ecdh, wrapperIdv: 1, signPrivate: me.sign });
    eq(Object.keys(env), ["version", "recipient", "recipient_identity_version", "wrapper_identity_version", "epk", "iv", "wrapped", "signature"], "members");
    eq([env.version, env.recipient, env.recipient_identity_version, env.wrapper_identity_version], [7, 43, 2, 1], "numbers");
    eq([u8(env.epk).length, u8(env.iv).length, u8(env.wrapped).length, u8(env.signature).length], [91, 12, 48, 64], "sizes");
    const signed = ["dasku/envelope/v1", V.channel, 7, 43, 2, 1, env.epk, env.iv, env.wrapped].join("|");
    ok(await subtle.verify(ECDSA_SHA256, mePub.sign, u8(env.signature), enc.encode(signed)), "signed text");
    const opened = await C.unwrapKey({ envelope: env, channelId: V.channel, recipientId: 43, myEcdh: other.ecdh, wrapperSign: mePub.sign });
    eq(tob64(await subtle.exportKey("raw", opened)), tob64(await subtle.exportKey("raw", channelKey)), "round trip");
    // Handed to another member (who could otherwise try to decrypt), it fails on the signature.
    await rejectsWith(C.unwrapKey({ envelope: env, channelId: V.channel, recipientId: V.user, myEcdh: me.ecdh, wrapperSign: mePub.sign }),
      "bad-envelope-signature", "another member");
    const env2 = await C.wrapKey({ channelKey, channelId: V.channel, version: 7, recipientId: 43, recipientIdv: 2,
      recipientEcdh: otherPub.ecdh, wrapperIdv: 1, signPrivate: me.sign });
    ok(env2.epk !== env.epk && env2.iv !== env.iv, "fresh ephemeral key and IV for every envelope");
  }],

  ["fixed sealed items of every kind open", async (ctx) => {
    const key = await ctx.channelKey();
    const pub = (await ctx.publicKeys()).sign;
    for (const it of V.items) {
      eq(await ctx.C.open(openOptions(ctx, it, key, pub)), it.payload, `${it.kind} item`);
    }
  }],

  ["a sealed item opened under any other bound field fails with bad-signature", async (ctx) => {
    const { C } = ctx;
    const key = await ctx.channelKey();
    const pub = (await ctx.publicKeys()).sign;
    const [msg, meta, signal] = V.items;
    const changes = [
      ["kind", { kind: "meta" }],
      ["channel uid", { channelId: "4f0c1a52-6d1e-4b8a-9c3e-2f6a7b8c9d0e" }],
      ["key version", { version: 3 }],
      ["sender", { senderId: V.user + 1 }],
      ["sender identity version", { senderIdv: 2 }],
      ["item id", { itemId: "0b8e7d3c-1f2a-4c5b-8d6e-9f0a1b2c3d4f" }],
      ["no item id", { itemId: undefined }],
      ["iv of another item", { iv: meta.item.iv }],
      ["ct of another item", { ct: meta.item.ct }],
      ["sig of another item", { sig: meta.item.sig }],
      ["other sender key", { signPublic: (await ctx.otherPublic()).sign }],
      ["no sig", { sig: "" }],
    ];
    for (const [what, change] of changes) {
      await rejectsWith(C.open(openOptions(ctx, msg, key, pub, change)), "bad-signature", what);
    }
    await rejectsWith(C.open(openOptions(ctx, meta, key, pub, { kind: "msg" })), "bad-signature", "meta as msg");
    await rejectsWith(C.open(openOptions(ctx, signal, key, pub, { itemId: "call-9|dev-b|dev-a" })), "bad-signature", "signal devices swapped");
    // A good signature over a ciphertext that the key does not open is the platform's error, not a forgery.
    const wrongKey = await C.newChannelKey();
    const e = await rejectsWith(C.open(openOptions(ctx, msg, wrongKey, pub)), undefined, "other channel key");
    ok(e.message !== "bad-signature", "other channel key is not bad-signature");
  }],

  ["seal writes the fixed associated data and signed text", async (ctx) => {
    const { C, subtle } = ctx;
    const key = await ctx.channelKey();
    const me = await ctx.privateKeys();
    const pub = (await ctx.publicKeys()).sign;
    const table = [
      ["msg", "c1d2", { t: "naïve ☕ 𝄞", ts: 5 }, `dasku/msg/v1|${V.channel}|2|42|1|c1d2`],
      ["meta", undefined, { name: "n", topic: "t" }, `dasku/meta/v1|${V.channel}|2|42|1|`],
      ["signal", "c|d1|d2", { s: "ice", ts: 2, c: { a: 1 } }, `dasku/signal/v1|${V.channel}|2|42|1|c|d1|d2`],
    ];
    for (const [kind, itemId, payload, aad] of table) {
      const item = await C.seal({ key, kind, channelId: V.channel, version: 2, senderId: 42, senderIdv: 1, itemId, payload, signPrivate: me.sign });
      eq(Object.keys(item), ["iv", "ct", "sig"], `${kind} members`);
      eq(u8(item.iv).length, 12, `${kind} iv`);
      ok(await subtle.verify(ECDSA_SHA256, pub, u8(item.sig), enc.encode(`${aad}|${item.iv}|${item.ct}`)), `${kind} signed text`);
      const plain = await subtle.decrypt({ name: "AES-GCM", iv: u8(item.iv), additionalData: enc.encode(aad) }, key, u8(item.ct));
      eq(dec.decode(plain), JSON.stringify(payload), `${kind} plaintext`);
      eq(await C.open({ key, kind, channelId: V.channel, version: 2, senderId: 42, senderIdv: 1, itemId, ...item, signPublic: pub }), payload, `${kind} round trip`);
    }
  }],

  ["files are bound by the digest of their blob", async ({ C }) => {
    const plain = await C.decryptFile(u8(V.file.blob), V.file.key, V.file.sha);
    eq(tob64(plain), V.file.plain, "fixed file");
    for (const digest of [undefined, "", null]) {
      eq(tob64(await C.decryptFile(u8(V.file.blob), V.file.key, digest)), V.file.plain, `digest ${JSON.stringify(digest)}`);
    }
    const otherDigest = V.file.sha.replace(/^./, (c) => (c === "A" ? "B" : "A"));
    await rejectsWith(C.decryptFile(u8(V.file.blob), V.file.key, otherDigest), "file-changed", "wrong digest on a good blob");
    const changed = u8(V.file.blob);
    changed[30] ^= 1;
    await rejectsWith(C.decryptFile(changed, V.file.key, V.file.sha), "file-changed", "changed blob");
    const e = await rejectsWith(C.decryptFile(changed, V.file.key, ""), undefined, "changed blob without a digest");
    ok(e.message !== "file-changed", "no digest, no file-changed");
    for (const size of [0, 1, 200000]) {
      const bytes = C.random(size);
      const f = await C.encryptFile(bytes);
      eq(f.data.length, size + 28, `blob of ${size}`);
      eq(f.sha, tob64(await C.sha256(f.data)), "digest");
      eq(u8(f.key).length, 32, "key");
      eq(tob64(await C.decryptFile(f.data, f.key, f.sha)), tob64(bytes), `round trip of ${size}`);
      eq(tob64(await C.decryptFile(f.data.buffer, f.key, f.sha)), tob64(bytes), `round trip of ${size} from a buffer`);
    }
  }],

  ["the vault-key handoff opens only for the latest start and the right address", async ({ C, subtle }) => {
    const vaultRaw = C.random(32);
    const wrap = (pk, email, aadEmail, fieldEmail) => wrapHandoff(subtle, pk, vaultRaw, email, aadEmail, fieldEmail);
    eq(await C.handoffOpen(""), null, "empty value");
    eq(await C.handoffOpen(undefined), null, "absent value");
    const first = await C.handoffStart();
    eq(first.length, 122, "public key length");
    ok(/^[A-Za-z0-9_-]+$/.test(first), "base64url");
    const stale = await wrap(first, "alice@example.com");
    const pk = await C.handoffStart();
    await rejectsWith(C.handoffOpen(stale), "bad-handoff", "wrapped to an earlier start");
    const good = await wrap(pk, "alice@example.com", "alice@example.com", "  Alice@Example.com ");
    await rejectsWith(C.handoffOpen(good.split(".").slice(0, 3).join(".")), "bad-handoff", "three fields");
    await rejectsWith(C.handoffOpen(good + ".AAAA"), "bad-handoff", "five fields");
    const f = good.split(".");
    await rejectsWith(C.handoffOpen([C.b64url(enc.encode("mallory@example.com")), f[1], f[2], f[3]].join(".")), "bad-handoff", "changed address");
    await rejectsWith(C.handoffOpen(await wrap(pk, "alice@example.com", "alice@example.com ")), "bad-handoff", "address not normalised by the sender");
    const opened = await C.handoffOpen(good);
    eq(opened.email, "alice@example.com", "normalised address");
    eq([opened.key.algorithm.name, opened.key.extractable, opened.hkdf.algorithm.name, opened.hkdf.extractable],
      ["AES-GCM", false, "HKDF", false], "vault key objects");
    // The handed vault key derives what the raw bytes derive.
    const expect = await C.deriveIdentity(await subtle.importKey("raw", vaultRaw, "HKDF", false, ["deriveBits"]));
    eq((await C.deriveIdentity(opened.hkdf)).record, expect.record, "same identity");
    // Once opened, the pending key is gone.
    await rejectsWith(C.handoffOpen(good), "bad-handoff", "second open");
  }],
];

// Runs every case against KavriCrypto; gives {passed, failed: [{name, error}]}.
// Usable in a page: `runCryptoVectors(window.KavriCrypto)`.
export async function runCryptoVectors(C, subtle = globalThis.crypto.subtle, only) {
  const ctx = context(C, subtle);
  const result = { passed: 0, failed: [] };
  for (const [name, run] of CASES) {
    if (only && !only(name)) continue;
    try {
      await run(ctx);
      result.passed++;
    } catch (e) {
      result.failed.push({ name, error: String((e && e.stack) || e) });
    }
  }
  return result;
}

export { context as vectorContext };
