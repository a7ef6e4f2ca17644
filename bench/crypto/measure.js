// Throughput of sealed messages against the bare Web Cryptography operations
// they are made of, measured in one run. A plain script: defines the global
// KavriCryptoBench, so it runs in Node (bench/crypto/node.mjs) and in a page
// (bench/crypto/page.html) alike.
(function (root) {
  "use strict";

  const PAYLOAD_BYTES = 200;
  const ECDSA_SHA256 = { name: "ECDSA", hash: "SHA-256" };

  function now() {
    return root.performance && root.performance.now ? root.performance.now() : Date.now();
  }

  // Runs the two in alternating slices of about SLICE_MS each (long enough
  // for the coarse clocks of browsers) for about `rounds` × `ms` in all,
  // timing each side's slices separately, so that changes in the machine's
  // speed (other work, frequency scaling) hit both alike. The per-side figure
  // is the median of its slice rates.
  const SLICE_MS = 25;

  async function slice(op) {
    const start = now();
    let n = 0;
    let elapsed;
    do {
      for (let i = 0; i < 4; i++) await op();
      n += 4;
      elapsed = now() - start;
    } while (elapsed < SLICE_MS);
    return (n * 1000) / elapsed;
  }

  async function compare(library, bare, rounds, ms) {
    const lib = [];
    const base = [];
    const until = now() + rounds * ms;
    let first = true;
    do {
      if (first) base.push(await slice(bare));
      lib.push(await slice(library));
      if (!first) base.push(await slice(bare));
      first = !first;
    } while (now() < until || lib.length < 5);
    const l = median(lib);
    const b = median(base);
    return { library: Math.round(l), bare: Math.round(b), ratio: Math.round((l / b) * 1000) / 1000 };
  }

  function median(values) {
    const s = values.slice().sort((a, b) => a - b);
    return s[Math.floor(s.length / 2)];
  }

  async function run(C, options) {
    const o = Object.assign({ rounds: 10, ms: 400, iterations: 600000 }, options || {});
    const subtle = root.crypto.subtle;
    const enc = new TextEncoder();

    // Keys: a derived identity (a cheap derivation; the full one is timed below).
    const pk = await C.passwordKeys("bench@example.com", "bench password", 1000);
    const id = await C.deriveIdentity(pk.hkdf);
    const keys = await C.keysFrom(id.pkcs8);
    const pub = await C.importPublic(id.record);
    const key = await C.newChannelKey();

    const text = "x".repeat(PAYLOAD_BYTES);
    const fields = { key, kind: "msg", channelId: "6f1c2f9e-8a47-4d2b-9c55-0d3e5b7a1f20", version: 3, senderId: 1234, senderIdv: 2 };
    const itemId = "0b8e7d3c-1f2a-4c5b-8d6e-9f0a1b2c3d4e";
    const sealed = await C.seal(Object.assign({ itemId, payload: { t: text }, signPrivate: keys.sign }, fields));

    // The same work without the library: one sign and one encryption of a
    // text of the same size; one verify and one decryption.
    const context = ["dasku/msg/v1", fields.channelId, 3, 1234, 2, itemId].join("|");
    const aad = enc.encode(context);
    const body = enc.encode(JSON.stringify({ t: text }));
    const iv = root.crypto.getRandomValues(new Uint8Array(12));
    const ct = new Uint8Array(await subtle.encrypt({ name: "AES-GCM", iv, additionalData: aad }, key, body));
    const signedText = enc.encode(context + "|" + sealed.iv + "|" + sealed.ct);
    const sig = await subtle.sign(ECDSA_SHA256, keys.sign, signedText);

    // Option records are made once, as the bare side's parameters are.
    const sealOptions = Object.assign({ itemId, payload: { t: text }, signPrivate: keys.sign }, fields);
    const openOptions = Object.assign({ itemId, signPublic: pub.sign }, fields, sealed);

    const sealRate = await compare(
      () => C.seal(sealOptions),
      async () => {
        const fresh = root.crypto.getRandomValues(new Uint8Array(12));
        await subtle.encrypt({ name: "AES-GCM", iv: fresh, additionalData: aad }, key, body);
        await subtle.sign(ECDSA_SHA256, keys.sign, signedText);
      },
      o.rounds, o.ms);

    const openRate = await compare(
      () => C.open(openOptions),
      async () => {
        await subtle.verify(ECDSA_SHA256, pub.sign, sig, signedText);
        await subtle.decrypt({ name: "AES-GCM", iv, additionalData: aad }, key, ct);
      },
      o.rounds, o.ms);

    // One identity derivation as the page runs it: the password keys at the
    // full iteration count, then the two key pairs.
    const t0 = now();
    const full = await C.passwordKeys("bench@example.com", "bench password", o.iterations);
    const t1 = now();
    await C.deriveIdentity(full.hkdf);
    const t2 = now();

    return {
      payload_bytes: PAYLOAD_BYTES,
      seal_per_second: sealRate.library,
      bare_sign_encrypt_per_second: sealRate.bare,
      seal_ratio: sealRate.ratio,
      open_per_second: openRate.library,
      bare_verify_decrypt_per_second: openRate.bare,
      open_ratio: openRate.ratio,
      pbkdf2_iterations: o.iterations,
      password_keys_ms: Math.round(t1 - t0),
      derive_identity_ms: Math.round(t2 - t1),
      identity_total_ms: Math.round(t2 - t0),
    };
  }

  root.KavriCryptoBench = { run };
})(typeof globalThis !== "undefined" ? globalThis : self);
