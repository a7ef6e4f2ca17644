// Makes the fixed vectors of crypto-vectors.mjs with Node's own crypto module,
// independently of ui/crypto.js: node tests/page/unit/make-crypto-vectors.mjs
// prints them as JSON. Every input is fixed, so the output is the same on
// every run; the signatures differ (ECDSA is randomised) but stay valid.
import crypto from "node:crypto";

const b64 = (b) => Buffer.from(b).toString("base64");
const N = BigInt("0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
const SPKI_PREFIX = Buffer.from("3059301306072a8648ce3d020106082a8648ce3d030107034200", "hex");
const hkdf = (ikm, salt, info) => Buffer.from(crypto.hkdfSync("sha256", ikm, salt, Buffer.from(info), 32));
const sha = (b) => crypto.createHash("sha256").update(b).digest();
const gcm = (key, iv, plain, aad) => {
  const c = crypto.createCipheriv("aes-256-gcm", key, iv);
  if (aad !== undefined) c.setAAD(Buffer.from(aad));
  return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
};
const fixed = (label, n) => sha(Buffer.from("kavri-test-vector|" + label)).subarray(0, n);

function pairOfScalar(d) {
  const dBytes = Buffer.from(d.toString(16).padStart(64, "0"), "hex");
  const ecdh = crypto.createECDH("prime256v1");
  ecdh.setPrivateKey(dBytes);
  const point = ecdh.getPublicKey();
  const jwk = {
    kty: "EC", crv: "P-256",
    d: dBytes.toString("base64url"),
    x: point.subarray(1, 33).toString("base64url"),
    y: point.subarray(33).toString("base64url"),
  };
  const priv = crypto.createPrivateKey({ key: jwk, format: "jwk" });
  return { d: dBytes, point, spki: Buffer.concat([SPKI_PREFIX, point]), priv };
}
const scalarOfSeed = (seed) => (BigInt("0x" + seed.toString("hex")) % (N - 1n)) + 1n;

function passwordRoot(email, password, iterations) {
  const salt = Buffer.from("lumo/keyphrase/w5|" + email.trim().toLowerCase());
  return crypto.pbkdf2Sync(Buffer.from(password.normalize("NFKC")), salt, iterations, 32, "sha256");
}

const EMAIL = " Alice.Émile@Example.COM\n";
const PASSWORD = "Pässwörd ﬁne 7"; // NFC, with a ligature that NFKC unfolds
const root = passwordRoot(EMAIL, PASSWORD, 600000);
const auth = hkdf(root, Buffer.alloc(0), "kavri/auth/v1");
const vault = hkdf(root, Buffer.alloc(0), "kavri/vault/v1");
const root1000 = passwordRoot(EMAIL, PASSWORD, 1000);
const auth1000 = hkdf(root1000, Buffer.alloc(0), "kavri/auth/v1");

const ecdhPair = pairOfScalar(scalarOfSeed(hkdf(vault, Buffer.alloc(0), "kavri/identity/ecdh-p256/v1")));
const signPair = pairOfScalar(scalarOfSeed(hkdf(vault, Buffer.alloc(0), "kavri/identity/ecdsa-p256/v1")));
const record = { ecdh: b64(ecdhPair.spki), sign: b64(signPair.spki), sealed: "", kdf: { alg: "kavri-identity/v1" } };
const fingerprint = sha(Buffer.concat([ecdhPair.spki, signPair.spki])).subarray(0, 16).toString("hex").match(/.{4}/g).join(" ");

// A second, random-looking identity whose private keys are sealed in the older forms.
const oldEcdh = pairOfScalar(BigInt("0x" + fixed("old-ecdh", 32).toString("hex")));
const oldSign = pairOfScalar(BigInt("0x" + fixed("old-sign", 32).toString("hex")));
const oldPkcs8 = {
  ecdh: b64(oldEcdh.priv.export({ format: "der", type: "pkcs8" })),
  sign: b64(oldSign.priv.export({ format: "der", type: "pkcs8" })),
};
const oldJson = Buffer.from(JSON.stringify(oldPkcs8));
const USER = 42;
const vaultIv = fixed("vault-iv", 12);
const vaultRecord = {
  version: 1, ecdh: b64(oldEcdh.spki), sign: b64(oldSign.spki),
  sealed: b64(Buffer.concat([vaultIv, gcm(vault, vaultIv, oldJson, "kavri-chat/identity/v2|" + USER)])),
  kdf: { alg: "kavri-password/v1", iterations: 600000 },
};
const LEGACY_PASSPHRASE = "ﬁsh and chips"; // NFKC: "fish and chips"
const legacySalt = fixed("legacy-salt", 16);
const legacyKey = crypto.pbkdf2Sync(Buffer.from(LEGACY_PASSPHRASE.normalize("NFKC")), legacySalt, 1000, 32, "sha256");
const legacyIv = fixed("legacy-iv", 12);
const legacyRecord = {
  version: 1, ecdh: b64(oldEcdh.spki), sign: b64(oldSign.spki),
  sealed: b64(Buffer.concat([legacyIv, gcm(legacyKey, legacyIv, oldJson, "dasku/identity/v1|" + USER)])),
  kdf: { alg: "PBKDF2-SHA256", salt: b64(legacySalt), iterations: 1000 },
};
const deviceSecret = b64(fixed("device-secret", 32));
const deviceIv = fixed("device-iv", 12);
const deviceKept = {
  v: 3,
  blob: b64(Buffer.concat([deviceIv, gcm(fixed("device-secret", 32), deviceIv, oldJson, "dasku/device/v1|" + USER + "|3")])),
};

// Channel key envelope: wrapped to the derived ECDH key, signed by the derived ECDSA key.
const CHANNEL = "3f0c1a52-6d1e-4b8a-9c3e-2f6a7b8c9d0e";
const channelKey = fixed("channel-key", 32);
const eph = crypto.createECDH("prime256v1");
eph.setPrivateKey(fixed("ephemeral", 32));
const epk = Buffer.concat([SPKI_PREFIX, eph.getPublicKey()]);
const shared = eph.computeSecret(ecdhPair.point);
const wrapInfo = `dasku/wrap/v1|${CHANNEL}|2|${USER}|1`;
const kek = hkdf(shared, sha(epk), wrapInfo);
const envIv = fixed("envelope-iv", 12);
const envelope = {
  version: 2, recipient: USER, recipient_identity_version: 1, wrapper_identity_version: 1,
  epk: b64(epk), iv: b64(envIv), wrapped: b64(gcm(kek, envIv, channelKey, wrapInfo)),
};
const signText = (t) => b64(crypto.sign("sha256", Buffer.from(t), { key: signPair.priv, dsaEncoding: "ieee-p1363" }));
envelope.signature = signText(["dasku/envelope/v1", CHANNEL, 2, USER, 1, 1, envelope.epk, envelope.iv, envelope.wrapped].join("|"));
envelope.wrapped_by = USER;

function sealItem(label, kind, itemId, payload) {
  const context = [`dasku/${kind}/v1`, CHANNEL, 2, USER, 1, itemId].join("|");
  const iv = fixed(label, 12);
  const item = { iv: b64(iv), ct: b64(gcm(channelKey, iv, Buffer.from(JSON.stringify(payload)), context)) };
  item.sig = signText(context + "|" + item.iv + "|" + item.ct);
  return { kind, itemId, payload, context, item };
}
const items = [
  sealItem("msg-iv", "msg", "0b8e7d3c-1f2a-4c5b-8d6e-9f0a1b2c3d4e", { t: "Grüße aus Zürich 👋", ts: 1700000000000, m: [7] }),
  sealItem("meta-iv", "meta", "", { name: "général", topic: "" }),
  sealItem("signal-iv", "signal", "call-9|dev-a|dev-b", { s: "offer", ts: 1, d: "v=0" }),
];

const fileKey = fixed("file-key", 32);
const fileIv = fixed("file-iv", 12);
const filePlain = Buffer.from("Kavri file body\n\u00e9\n");
const fileBlob = Buffer.concat([fileIv, gcm(fileKey, fileIv, filePlain)]);

console.log(JSON.stringify({
  email: EMAIL, password: PASSWORD, auth: auth.toString("base64url"), auth1000: auth1000.toString("base64url"),
  record, fingerprint, user: USER,
  oldPkcs8, vaultRecord, legacyPassphrase: LEGACY_PASSPHRASE, legacyRecord, deviceSecret, deviceKept,
  channel: CHANNEL, channelKey: b64(channelKey), envelope, items,
  file: { plain: b64(filePlain), blob: b64(fileBlob), key: b64(fileKey), sha: b64(sha(fileBlob)) },
}, null, 2));
