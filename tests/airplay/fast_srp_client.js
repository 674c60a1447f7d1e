// The sender's side of one SRP-6a exchange (SHA-512, 3072-bit group) as
// fast-srp-hap computes it, for fixed inputs. fast-srp-hap hashes A, B and S
// padded to 384 bytes.
//
//   node fast_srp_client.js      stdin: JSON {salt_hex, B_hex, pin, a_hex, user?}
//                                stdout: JSON {A, M1, M2, K, S} in hexadecimal
"use strict";
const { SRP, SrpClient } = require("fast-srp-hap");

let input = "";
process.stdin.on("data", (chunk) => { input += chunk; });
process.stdin.on("end", () => {
    const p = JSON.parse(input);
    const client = new SrpClient(SRP.params.hap, Buffer.from(p.salt_hex, "hex"), Buffer.from(p.user || "Pair-Setup"),
                                 Buffer.from(p.pin), Buffer.from(p.a_hex, "hex"));
    client.setB(Buffer.from(p.B_hex, "hex"));
    const hex = (b) => Buffer.from(b).toString("hex");
    process.stdout.write(JSON.stringify({ A: hex(client.computeA()), M1: hex(client.computeM1()), M2: hex(client._M2),
                                          K: hex(client.computeK()), S: hex(client._S) }) + "\n");
});
