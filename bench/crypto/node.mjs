// node bench/crypto/node.mjs [--quick]: sealed messages per second against
// the bare Web Cryptography operations, and one identity derivation.
import fs from "node:fs";
import vm from "node:vm";

const here = new URL(".", import.meta.url);
vm.runInThisContext(fs.readFileSync(new URL("../../ui/crypto.js", here), "utf8"), { filename: "ui/crypto.js" });
vm.runInThisContext(fs.readFileSync(new URL("measure.js", here), "utf8"), { filename: "bench/crypto/measure.js" });

const quick = process.argv.includes("--quick");
const result = await globalThis.KavriCryptoBench.run(globalThis.KavriCrypto, quick ? { rounds: 1, ms: 100 } : {});
result.engine = `node ${process.version}`;
console.log(JSON.stringify(result, null, 2));
for (const [name, ratio] of [["seal", result.seal_ratio], ["open", result.open_ratio]]) {
  if (ratio < 0.9) console.error(`${name}: ${ratio} of the bare operations' rate (under 0.9)`);
}
