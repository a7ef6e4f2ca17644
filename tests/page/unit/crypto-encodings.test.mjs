// The page library's base64 and text helpers against Node's own: Buffer for
// the bytes and texts, and atob (the web platform's forgiving decoder) for
// which texts are refused.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import vm from "node:vm";

const sandbox = { crypto: globalThis.crypto, btoa, atob, TextEncoder, TextDecoder, DOMException };
vm.createContext(sandbox);
vm.runInContext(fs.readFileSync(new URL("../../../ui/crypto.js", import.meta.url), "utf8"), sandbox);
const C = sandbox.KavriCrypto;
const { b64, unb64 } = C.internals;

// Every length from 0 to 40 (each remainder mod 3 many times), lengths around
// the point where the encoder changes method, and a long one.
const LENGTHS = [...Array(41).keys(), 3071, 3072, 3073, 3074, 3075, 100001];

function bytesOf(length, seed) {
  const out = new Uint8Array(length);
  let x = seed + 1;
  for (let i = 0; i < length; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

test("base64 out matches Buffer's for every length, from any kind of bytes", () => {
  for (const length of LENGTHS) {
    for (const bytes of [bytesOf(length, length), new Uint8Array(length).fill(0xff), new Uint8Array(length)]) {
      const want = Buffer.from(bytes).toString("base64");
      assert.equal(b64(bytes), want, `length ${length}`);
      assert.equal(C.b64url(bytes), Buffer.from(bytes).toString("base64url"), `url, length ${length}`);
      // A view into a larger buffer, and the bare ArrayBuffer.
      const wide = new Uint8Array(length + 7);
      wide.set(bytes, 3);
      assert.equal(b64(wide.subarray(3, 3 + length)), want, `view, length ${length}`);
      assert.equal(b64(bytes.slice().buffer), want, `buffer, length ${length}`);
    }
  }
  assert.equal(b64(new Uint16Array([0x4241, 0x0043])), "QUJDAA==", "other typed arrays give their bytes");
});

test("base64 in reads both alphabets, white space and missing padding like Buffer", () => {
  for (const length of LENGTHS) {
    const bytes = bytesOf(length, 7 * length);
    const want = Array.from(bytes);
    const std = Buffer.from(bytes).toString("base64");
    const url = Buffer.from(bytes).toString("base64url");
    const spaced = std.replace(/(.{5})/g, "$1\n").replace(/(.{3})/g, " $1\t") + "\r\f ";
    for (const [form, text] of [["standard", std], ["url", url], ["unpadded", std.replace(/=+$/, "")], ["spaced", spaced]]) {
      const got = unb64(text);
      assert.deepEqual(Array.from(got), want, `${form}, length ${length}`);
      assert.equal(got.buffer.byteLength, length, `${form}, length ${length}: no spare room`);
    }
  }
});

test("base64 in refuses exactly what the platform's decoder refuses", () => {
  const texts = [
    "", "A", "AB", "ABC", "ABCD", "AB=", "AB==", "ABC=", "ABC==", "AB===", "A===", "====", "==", "=", "AB=D",
    "AB==CD==", "ABCD=", "ABCD==", "AB= =", "AB =\n=", " A B C D ", "AB==\n", "AB*D", "AB.D", "QUJD\u00e9",
    "QUJD\u{1F600}", "QUJD\u0000", "QU\u00a0JD", "QUJDRA", "QUJDRA=", "QUJDRA==", "QUJDRA===", "-_-_", "+/+/",
    "-_-_AD4", "QUJ\u000bD",
  ];
  for (const text of texts) {
    let want;
    try {
      want = Array.from(Buffer.from(atob(text.replace(/-/g, "+").replace(/_/g, "/")), "latin1"));
    } catch (e) {
      want = e.name;
    }
    let got;
    try {
      got = Array.from(unb64(text));
    } catch (e) {
      got = e.name;
    }
    assert.deepEqual(got, want, JSON.stringify(text));
  }
  assert.equal(unb64(null).length, 0);
  assert.deepEqual(Array.from(unb64({ toString: () => "QUJD" })), [65, 66, 67], "other values are read as their text");
});

test("sealed items carry every kind of text through UTF-8 as Buffer writes it", async () => {
  const subtle = globalThis.crypto.subtle;
  const sign = await subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign", "verify"]);
  const key = await C.newChannelKey();
  const texts = ["", "a", "über", "日本語", "\u{1F600} \u{10FFFF}", "\u2028\u2029\ufeff", "x".repeat(5000) + "é"];
  // Ids with every width of character, and lone surrogates (written as U+FFFD).
  const ids = ["i", "i-\u00e9", "i-\u{1F600}", "\ud800", "i-\udc00", "\ud83d", "日本"];
  for (const [i, t] of texts.entries()) {
    const fields = { key, kind: "msg", channelId: `c-${ids[(i + 3) % ids.length]}`, version: 1, senderId: 2, senderIdv: 1, itemId: ids[i] };
    const item = await C.seal({ ...fields, payload: { t }, signPrivate: sign.privateKey });
    const context = C.internals.contentAad("msg", fields.channelId, 1, 2, 1, fields.itemId);
    const signed = Buffer.from(context + "|" + item.iv + "|" + item.ct, "utf8");
    assert.ok(await subtle.verify({ name: "ECDSA", hash: "SHA-256" }, sign.publicKey, Buffer.from(item.sig, "base64"), signed), `signature over ${JSON.stringify(t).slice(0, 20)}`);
    const plain = await subtle.decrypt(
      { name: "AES-GCM", iv: Buffer.from(item.iv, "base64"), additionalData: Buffer.from(context, "utf8") }, key,
      Buffer.from(item.ct, "base64"));
    assert.equal(Buffer.from(plain).toString("hex"), Buffer.from(JSON.stringify({ t }), "utf8").toString("hex"));
    assert.deepEqual(JSON.parse(JSON.stringify(await C.open({ ...fields, ...item, signPublic: sign.publicKey }))), { t });
  }
});

test("overlapping seals and opens of texts of every size each open to their own payload", async () => {
  const subtle = globalThis.crypto.subtle;
  const sign = await subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign", "verify"]);
  const key = await C.newChannelKey();
  const fields = { key, kind: "msg", channelId: "c", version: 1, senderId: 2, senderIdv: 1 };
  // Sizes on both sides of the seal's reused buffer, which grows, and past its limit.
  const sizes = [0, 1, 2, 3, 500, 1000, 1100, 3000, 70000, 200000, 5, 40];
  const payloads = sizes.map((n, i) => ({ t: "é".repeat(i % 2) + "x".repeat(n), i }));
  const items = await Promise.all(payloads.map((payload, i) =>
    C.seal({ ...fields, itemId: `i${i}`, payload, signPrivate: sign.privateKey })));
  const together = await Promise.all(items.map((item, i) =>
    C.open({ ...fields, itemId: `i${i}`, ...item, signPublic: sign.publicKey })));
  for (const [i, item] of items.entries()) {
    assert.deepEqual(JSON.parse(JSON.stringify(together[i])), payloads[i], `item ${i}, opened alongside the others`);
    assert.equal(item.ct, Buffer.from(item.ct, "base64").toString("base64"), `item ${i}: canonical base64`);
    assert.equal(Buffer.from(item.ct, "base64").length, Buffer.byteLength(JSON.stringify(payloads[i])) + 16);
    const opened = await C.open({ ...fields, itemId: `i${i}`, ...item, signPublic: sign.publicKey });
    assert.deepEqual(JSON.parse(JSON.stringify(opened)), payloads[i], `item ${i}`);
  }
});

test("no plaintext stays in the buffers a seal hands to the engine, also when a text outgrows the reused one", async () => {
  const subtle = globalThis.crypto.subtle;
  const sign = await subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign", "verify"]);
  const key = await C.newChannelKey();
  const fields = { key, kind: "msg", channelId: "c", version: 1, senderId: 2, senderIdv: 1, signPrivate: sign.privateKey };
  const handed = new Set();
  const encrypt = subtle.encrypt;
  subtle.encrypt = function (params, k, data) {
    handed.add(data.buffer);
    handed.add(params.additionalData.buffer);
    return encrypt.call(this, params, k, data);
  };
  try {
    // Small texts first, so that the reused buffer is among those seen; then
    // texts that fill it only in part before they are found too long.
    for (const n of [10, 900, 1000, 1500, 5000, 70000, 20]) {
      await C.seal({ ...fields, itemId: `i${n}`, payload: { t: "q".repeat(n) } });
    }
  } finally {
    subtle.encrypt = encrypt;
  }
  for (const buffer of handed) {
    assert.ok(!Buffer.from(buffer).includes("qqqq"), `a buffer of ${buffer.byteLength} bytes still holds plaintext`);
  }
});
